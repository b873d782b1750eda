/*
 * Turns ClamAV virus scanning on or off and reports its state. setAntivirus requires setupServer's
 * base, then re-plans setupServer's configuration with only the antivirus choice changed and
 * applies it. keepAntivirus then brings packages and services into line. When turning on, it
 * installs clamav-daemon, enables both services at boot, fetches signatures and starts clamd only
 * once signatures exist. When turning off, it stops both services and keeps them from starting at
 * boot. In check mode the same steps are only listed in a plan report, and antivirusState combines
 * the stored choice with package, signature and service probes for getAntivirus.
 */
#include "antivirus.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "apply.hpp"
#include "filter.hpp"
#include "host.hpp"
#include "plan.hpp"

namespace fs = std::filesystem;

namespace drovanel::agent {

namespace {

// freshclam downloads some 200 MB on its first run; past this the agent goes on without it.
constexpr std::chrono::minutes kFreshclamTimeout{10};

// Evaluates expr once and, when it holds an error, returns that error from the enclosing function;
// a success value is dropped, so it only suits steps whose result is not needed.
#define TRY(expr)               \
  do {                          \
    auto _r = (expr);           \
    if (!_r) return _r.error(); \
  } while (0)

// True only when dpkg-query runs, exits 0 and prints a status containing "install ok installed";
// any other status, an unknown package or a failure to run the query counts as absent.
bool installed(const std::string& name) {
  platform::ProcessSpec spec;
  spec.argv = {"dpkg-query", "-W", "-f=${Status}", name};
  auto r = platform::runProcess(spec);
  return r && r->exitCode == 0 && r->out.find("install ok installed") != std::string::npos;
}

// Installs clamd with the services of its scripts held: it starts once the agent says so.
Status installClamav(const Context& ctx) {
  // The hold is taken before apt-get, and a failing hold stops before anything is installed, so
  // the package's scripts cannot start its services during the install.
  ServiceStartsHeld held(ctx.layout.root + "/usr/sbin/policy-rc.d");
  TRY(held.hold());
  const std::vector<std::string> env{"DEBIAN_FRONTEND=noninteractive"};
  progress(std::string("Installing packages: ") + kClamavPackage);
  // A failed index update is only reported; the install is tried with the lists already on the
  // host.
  if (auto u = runMerged(env, {"apt-get", "update", "-q"}); !u) progress("apt-get update failed, using the package lists at hand");
  // --force-confold keeps configuration files already on the host when the package ships newer
  // ones.
  TRY(runMerged(env, {"apt-get", "install", "-y", "-q", "-o", "Dpkg::Options::=--force-confold", kClamavPackage}));
  progress("Packages installed");
  // The release is the result, so a failure to lift the hold is reported to the caller.
  return held.release();
}

// With systemd the unit's enabled state decides, and a failure to run systemctl reads as not
// enabled.
bool startsAtBoot(const Context& ctx, const Services& services, const std::string& name) {
  if (services.usesSystemd()) {
    auto r = platform::runProcess(platform::ProcessSpec{{"systemctl", "is-enabled", "--quiet", name}});
    return r && r->exitCode == 0;
  }
  std::error_code ec;
  // Without systemd, a service starts in runlevel 2 when a link there begins with S and ends with
  // its name; a missing directory only sets ec and yields false.
  for (const auto& e : fs::directory_iterator(ctx.layout.root + "/etc/rc2.d", ec)) {
    const std::string f = e.path().filename().string();
    if (f.starts_with("S") && f.ends_with(name)) return true;
  }
  return false;
}

Status setStartAtBoot(const Context& ctx, const Services& services, const std::string& name, bool on) {
  // Already as wanted: no command runs, so repeating the call changes nothing.
  if (startsAtBoot(ctx, services, name) == on) return {};
  if (services.usesSystemd()) {
    TRY(run({"systemctl", on ? "enable" : "disable", name}));
  } else if (exists(ctx.layout.root + "/etc/init.d/" + name)) {
    if (on) TRY(run({"update-rc.d", name, "defaults"}));
    TRY(run({"update-rc.d", name, on ? "enable" : "disable"}));
  }
  return {};
}

// One download of the signatures while freshclam's own service does not run (it holds the
// database's lock); a host without the internet gets none, which is reported, not a failure.
void fetchSignatures(const Services& services) {
  // freshclam run beside its own service would contend for the database lock, so the download is
  // left to that service.
  if (services.isRunning(kFreshclamService)) return;
  progress("Downloading the virus signatures (freshclam)");
  platform::ProcessSpec spec;
  spec.argv = {"freshclam", "--stdout"};
  spec.timeout = kFreshclamTimeout;
  auto r = platform::runProcess(spec);
  // Every failure, including the ten-minute timeout, is only reported; callers check the database
  // themselves afterwards.
  if (!r) progress("freshclam could not run: " + r.error().message());
  else if (r->exitCode != 0 || r->timedOut) progress(failureText("freshclam", *r, r->out + r->err));
}

}  // namespace

std::variant<Args, UsageError> parseAntivirusArgs(const std::vector<std::string>& a) {
  // Matched case-insensitively, so "ON", "True" and "1" all turn scanning on; any other word is a
  // usage error quoting it as given.
  std::string v = a[0];
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v == "on" || v == "1" || v == "true") return AntivirusArgs{true};
  if (v == "off" || v == "0" || v == "false") return AntivirusArgs{false};
  return UsageError{"antivirus: expected on or off, not " + shown(a[0])};
}

bool clamavSignaturesPresent(const std::string& dbDir) {
  // Each of main and daily needs one of its three forms: main.cvd with daily.cld passes, main.cvd
  // alone fails.
  for (const char* db : {"main", "daily"}) {
    bool found = false;
    for (const char* ext : {".cvd", ".cld", ".inc"}) found |= exists(dbDir + "/" + db + ext);
    if (!found) return false;
  }
  return true;
}

contract::AntivirusState antivirusState(const Layout& layout) {
  contract::AntivirusState s;
  s.enabled = parseAntivirusState(readFile(layout.antivirusState).value_or(""));
  s.installed = installed(kClamavPackage);
  s.signatures = clamavSignaturesPresent(layout.clamavDbDir);
  // clamd is only probed when its package is installed.
  s.running = s.installed && Services().isRunning(kClamdService);
  // A detail is set only when scanning is wanted, and names the first missing piece in the order
  // package, signatures, service.
  if (s.enabled) {
    if (!s.installed) s.detail = "clamav-daemon is not installed: turn virus scanning on again";
    else if (!s.signatures) s.detail = "no virus signatures yet: freshclam could not download them (it needs the internet)";
    else if (!s.running) s.detail = "clamd is not running";
  }
  return s;
}

Status keepAntivirus(const Context& ctx, bool on) {
  const bool present = installed(kClamavPackage);
  // Off with nothing installed leaves nothing to stop.
  if (!on && !present) return {};
  if (on && !present) TRY(installClamav(ctx));
  Services services;
  if (!on) {
    // Each service is stopped only if running, then kept from starting at boot.
    for (const char* name : {kClamdService, kFreshclamService}) {
      if (services.isRunning(name)) {
        TRY(services.stop(name));
        progress(std::string(name) + " stopped");
      }
      TRY(setStartAtBoot(ctx, services, name, false));
    }
    return {};
  }
  // Both services are enabled at boot before any download, and signatures are fetched only when
  // the database lacks them.
  for (const char* name : {kClamdService, kFreshclamService}) TRY(setStartAtBoot(ctx, services, name, true));
  if (!clamavSignaturesPresent(ctx.layout.clamavDbDir)) fetchSignatures(services);
  // freshclam keeps the signatures current; without the internet it only fails to.
  if (auto st = services.ensureRunning(kFreshclamService); !st) progress("freshclam's service did not start: " + st.error().message());
  // Checked again after freshclam: with no signatures clamd is not started, since its start
  // scripts need them, and the call still succeeds.
  if (!clamavSignaturesPresent(ctx.layout.clamavDbDir)) {
    progress("clamd waits for its virus signatures: once freshclam has them, setupServer (or turning scanning on again) starts it");
    return {};
  }
  TRY(services.ensureRunning(kClamdService));
  progress("clamd is running");
  return {};
}

Status setAntivirus(const Context& ctx, std::string_view fn, const Args& args) {
  const bool on = std::get<AntivirusArgs>(args).on;
  Observed host = observe(ctx.layout);
  // The base is Postfix's directory together with the mail database schema, as observe sets it.
  if (!host.basePresent) return Error("the mail server is not set up yet: run setupServer first");
  // wanted differs from the host only in the antivirus choice, so setupServer's plan carries the
  // filter settings for the new choice.
  Observed wanted = host;
  wanted.antivirus = on;
  // Check mode lists, in run order, the package install, setupServer's changes from apply in check
  // mode, and the clamd start or stop, then prints them as a plan report; nothing is changed.
  if (ctx.check) {
    std::vector<contract::PlannedChange> changes;
    const bool present = installed(kClamavPackage);
    if (on && !present) changes.push_back({"package", kClamavPackage, "install"});
    auto p = plan(wanted, "setupServer", NoArgs{});
    if (!p) return p.error();
    auto planned = apply(*p, ctx.layout, true);
    if (!planned) return planned.error();
    changes.insert(changes.end(), planned->begin(), planned->end());
    // clamd counts as running only when its package is installed.
    const bool running = present && Services().isRunning(kClamdService);
    if (on && !running) changes.push_back({"service", kClamdService, "start"});
    if (!on && running) changes.push_back({"service", kClamdService, "stop"});
    contract::PlanReport report{std::string(fn), !changes.empty(), std::move(changes)};
    std::cout << contract::print(report) << std::endl;
    return {};
  }
  // On: the scanner is installed before rspamd is told to use it, so a failed install changes
  // nothing. Off: rspamd stops asking clamd before clamd stops.
  if (on && !installed(kClamavPackage)) TRY(installClamav(ctx));
  TRY(planAndApply(ctx, "setupServer", NoArgs{}, std::move(wanted)));
  progress(on ? "rspamd scans every message with clamd" : "rspamd no longer scans for viruses");
  // Packages and services are brought into line only after the configuration has been applied.
  TRY(keepAntivirus(ctx, on));
  progress(on ? "Virus scanning is on" : "Virus scanning is off");
  return {};
}

Status getAntivirus(const Context& ctx, std::string_view, const Args&) {
  std::cout << contract::print(antivirusState(ctx.layout)) << std::endl;
  return {};
}

}  // namespace drovanel::agent
