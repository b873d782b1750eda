// How the agent's cost grows with the host: observing the host, planning setupEmailServer and
// addUser, and the check-mode comparison of the plan with the files, on a temporary root that
// holds no domain, then 1,000 domains with 10 mailboxes each. Not a test: it prints figures.
// Usage: bench/agent_plan.sh [rounds, default 20]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apply.hpp"
#include "functions.hpp"
#include "plan.hpp"

using namespace drovanel::agent;
namespace fs = std::filesystem;

namespace {

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A host as setupServer and the given domains leave it: the maps, the passwd-files, a key file
// per domain, and the configuration files the planner would write (so the comparison reads
// them whole, as on a real host).
void populate(const Layout& l, int domains, int mailboxesPerDomain) {
  for (const auto& d : {l.postfixDir, l.dovecotPasswdDir, l.opendkimDir, l.vmail, l.letsencryptLive}) fs::create_directories(d);
  write(l.postfixConfigDir + "/main.cf", "");
  write(l.postfixConfigDir + "/master.cf", "");
  write(l.panelConfig, "SERVER_NAME=mail.bench.test\n");
  std::string map;
  for (int i = 0; i < domains; ++i) {
    const std::string d = fmt::format("d{}.test", i);
    map += d + " OK\n";
    std::string passwd;
    for (int u = 0; u < mailboxesPerDomain; ++u) {
      passwd += fmt::format("user{}@{}:{{SHA512-CRYPT}}$6$0123456789abcdef$ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVW::::::\n", u, d);
    }
    write(l.passwdFile(d), passwd);
    write(l.dkimKeyFile(d), "key");
  }
  write(l.domainsMap, map);
  Observed host = observe(l);
  auto p = plan(host, "setupServer", NoArgs{});
  for (const auto& f : p->files) write(f.path, f.content);
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timeMs(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void measure(const char* name, int domains, int mailboxes, int rounds) {
  char tmpl[] = "/tmp/drovanel-bench-agent.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  const Layout l = Layout::under(tmpl);
  populate(l, domains, mailboxes);
  const Args addDomain = DomainArgs{{"new.test"}, {"mail"}};
  const Args addUser = MailboxArgs{{domains ? "d0.test" : "new.test"}, {"newuser"}, {"pw"}};
  std::vector<double> observeMs, planDomainMs, planUserMs, checkDomainMs, checkUserMs;
  for (int r = 0; r < rounds; ++r) {
    Observed host;
    observeMs.push_back(timeMs([&] { host = observe(l); }));
    if (!domains) {  // addUser needs a domain: the empty host gets the one it adds
      host.domains.insert("new.test");
    }
    host.passwordHash = "{SHA512-CRYPT}$6$new";
    Plan pd, pu;
    planDomainMs.push_back(timeMs([&] { pd = *plan(host, "setupEmailServer", addDomain); }));
    planUserMs.push_back(timeMs([&] { pu = *plan(host, "addUser", addUser); }));
    // The comparison spawns postconf and asks init scripts for the services: a fixed cost.
    if (r < 3) {
      checkDomainMs.push_back(timeMs([&] { (void)apply(pd, l, true); }));
      checkUserMs.push_back(timeMs([&] { (void)apply(pu, l, true); }));
    }
  }
  std::printf("%-34s observe %8.2f ms | plan setupEmailServer %7.2f ms, addUser %7.2f ms | "
              "check-mode compare setupEmailServer %7.1f ms, addUser %7.1f ms\n",
              name, medianMs(observeMs), medianMs(planDomainMs), medianMs(planUserMs), medianMs(checkDomainMs),
              medianMs(checkUserMs));
  fs::remove_all(tmpl);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  std::printf("median of %d rounds\n", rounds);
  measure("empty host", 0, 0, rounds);
  measure("1,000 domains, 10,000 mailboxes", 1000, 10, rounds);
  return 0;
}
