// The world the browser tests click through: the real panel binary, started as a child process
// on free loopback ports against a throwaway MariaDB (root logs in through the Unix socket only,
// as on a fresh Debian host), with the fake platform tools first on PATH, the fake agent, a local
// IP-echo service, the fake Cloudflare API and a small DNS server.
//
// Prints one line of JSON with the addresses and directories the tests need, then serves until
// its standard input closes. When the panel asks systemd to restart it (after the panel's
// certificate), the harness does what systemd would: it ends the panel and starts it again, so
// the new process picks the certificate up and serves TLS on the same port. A test publishes a
// TXT record by appending "name<TAB>value" as a line to the file named dnsRecords: the DNS
// server answers it from then on, as a provider's would once the record is live.
//
//   browser_harness <front-end directory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/cloudflare_fake.hpp"
#include "fixtures/dns_server.hpp"
#include "fixtures/local_server.hpp"
#include "fixtures/mariadb.hpp"
#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"

extern char** environ;

namespace {

using namespace drovanel;
using namespace drovanel::testing;
using namespace std::chrono_literals;

// The host the browser tests use; its records live in the fake Cloudflare and DNS server.
constexpr const char* kDomain = "example.com";
constexpr const char* kPublicIP = "203.0.113.7";
constexpr const char* kCloudflareToken = "cf-test-token-0123456789";
constexpr const char* kDkimValue = "v=DKIM1; k=rsa; p=MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAtestkey0123456789";

// Settings of the system that the harness's own environment must not leak into the panel.
const char* const kSettings[] = {
    "PORT", "AGENT_PATH", "FRONTEND_PATH", "ALLOW_INSECURE", "SSL_CERT_FILE", "SSL_KEY_FILE", "SSL_DOMAIN",
    "ACME_SERVER_URL", "SERVER_NAME", "SERVER_IP", "DATABASE_URL", "DB_USER", "DB_PASSWORD", "DB_HOST", "DB_PORT",
    "DB_NAME", "AUTO_UPDATE_INTERVAL", "AGENT_DOWNLOAD_URL", "CA_BUNDLE_FILE", "CLOUDFLARE_API_URL", "IP_ECHO_URL",
    "AGENT_SIGNING_KEY", "ALLOW_REGISTRATION",
};

bool accepts(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The panel binary as a child process in its own working directory (no .env there).
class PanelProcess {
 public:
  PanelProcess(std::string workDir, std::string logFile, unsigned short port)
      : workDir_(std::move(workDir)), logFile_(std::move(logFile)), port_(port) {}
  ~PanelProcess() { stop(); }

  void start() {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec: the harness has threads.
      if (::chdir(workDir_.c_str()) != 0) ::_exit(127);
      const int log = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::close(0);
      char* argv[] = {const_cast<char*>(DROVANEL_BINARY), nullptr};
      ::execve(DROVANEL_BINARY, argv, environ);
      ::_exit(127);
    }
    pid_ = pid;
    bool died = false;
    waitFor(
        [&] {
          if (::waitpid(pid_, nullptr, WNOHANG) == pid_) died = true;
          return died || accepts(port_);
        },
        60s);
    if (died) {
      pid_ = -1;
      throw std::runtime_error("the panel ended at start-up; see " + logFile_);
    }
    if (!accepts(port_)) throw std::runtime_error("the panel did not start listening; see " + logFile_);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // The port is free once nothing accepts on it any more.
    waitFor([&] { return !accepts(port_); }, 10s);
  }

 private:
  std::string workDir_;
  std::string logFile_;
  unsigned short port_;
  pid_t pid_ = -1;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// How the fake agent answers each function: plausible output of the real one.
void writeAgentAnswers(const TempDir& dir) {
  auto answer = [&](const std::string& fn, const std::string& ext, const std::string& content) {
    dir.write("agent-answers/" + fn + "." + ext, content);
  };
  answer("setupServer", "stdout",
         "Installing postfix, dovecot-imapd, dovecot-lmtpd, opendkim, mariadb-server\n"
         "Configuring Postfix\nConfiguring Dovecot\nStarting services\nMail stack ready\n");
  answer("setupServer", "sleep", "1.5");
  answer("setupEmailServer", "stdout",
         "Adding example.com to Postfix virtual domains\nCreating DKIM key (selector mail)\n"
         "Reloading postfix and dovecot\nDomain example.com ready\n");
  answer("setupEmailServer", "sleep", "1");
  answer("setupEmailServerMultidomain", "stdout", "Domain ready (multi-domain)\n");
  answer("addUser", "stdout", "Mailbox created\n");
  answer("changePassword", "stdout", "Password changed\n");
  answer("listUsers", "stdout",
         R"({"domain":"example.com","users":[{"address":"info@example.com","user":"info","size_bytes":20480,)"
         R"("messages":3,"quota_mb":100,"used_bytes":20480},{"address":"sales@example.com","user":"sales",)"
         R"("size_bytes":0,"messages":0,"quota_mb":0,"used_bytes":0}]})");
  answer("setAliases", "stdout", "");
  answer("removeUser", "stdout", "Mailbox removed\n");
  answer("setQuota", "stdout", "Quota set\n");
  answer("getCertificates", "stdout",
         R"({"domain":"example.com","host":"mail.example.com","certificates":[{"name":"mail.example.com",)"
         R"("path":"/etc/letsencrypt/live/mail.example.com/fullchain.pem","names":"mail.example.com","issuer":"R11",)"
         R"("self_signed":false,"not_before":"2026-12-15T06:00:00Z","not_after":"2027-03-15T06:00:00Z",)"
         R"("days_left":89,"used_by":"postfix, dovecot"}]})");
  answer("createCertificate", "stdout", "Requesting a certificate for mail.example.com\nCertificate installed\n");
  answer("createCertificate", "sleep", "1");
  answer("healthcheck", "stdout",
         R"({"ok":true,"checked_at":"2026-12-15T07:00:00Z","services":[{"name":"postfix","state":"running"},)"
         R"({"name":"dovecot","state":"running"},{"name":"rspamd","state":"running"},)"
         R"({"name":"mariadb","state":"running"}],"ports":[{"port":25,"name":"smtp","listening":true},)"
         R"({"port":587,"name":"submission","listening":true},{"port":465,"name":"submissions","listening":true},)"
         R"({"port":143,"name":"imap","listening":true},{"port":993,"name":"imaps","listening":true},)"
         R"({"port":8891,"name":"dkim milter","listening":true}],"queue_size":0,"disk_path":"/var/vmail",)"
         R"("disk_free_bytes":21474836480,"disk_total_bytes":30064771072,"disk_free_percent":71,)"
         R"("certificates":[{"name":"default","days_left":3640,"not_after":"2036-12-12T06:00:00Z","self_signed":true},)"
         R"({"name":"mail.example.com","days_left":89,"not_after":"2027-03-15T06:00:00Z","self_signed":false}],)"
         R"("dkim":[{"domain":"example.com","selector":"mail","key_present":true}]})");
  answer("getDkimRecord", "stdout",
         std::string(R"({"domain":"example.com","selector":"mail","name":"mail._domainkey.example.com","value":")") +
             kDkimValue + "\"}");
  answer("downloadLogs", "stdout", "Dec 15 07:00:01 mail postfix/smtpd[123]: connect from localhost\n");
  answer("sendTest", "stdout", "queued as 4F2A1C\n");
  answer("getAntivirus", "stdout", R"({"enabled":false,"installed":false,"running":false,"signatures":false,"detail":""})");
  answer("setAntivirus", "stdout", "Installing packages: clamav-daemon\nclamd is running\nVirus scanning is on\n");
  answer("sendLimitHits", "stdout",
         R"({"domain":"example.com","hits":[{"mailbox":"info@example.com","time":"2026-12-15T06:30:00Z","limit":300}]})");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: browser_harness <front-end directory>\n";
    return 2;
  }
  const std::string frontend = std::filesystem::absolute(argv[1]).string();
  ::signal(SIGPIPE, SIG_IGN);
  try {
    // The panel runs as a child of this harness and inherits its environment, which is built here.
    for (const char* s : kSettings) ::unsetenv(s);
    TempDir dir;
    const std::string root = dir.file("root");
    const Paths paths = pathsUnder(root);
    std::filesystem::create_directories(paths.letsencryptLive);
    std::filesystem::create_directories(dir.file("run"));
    const std::string bin = installFakeTools(dir.path());
    writeAgentAnswers(dir);

    MariaDB mariadb;
    LocalServer echo([](http::Request&, http::Response& res) {
      res.setHeader("Content-Type", "application/json");
      res.body = std::string(R"({"ip":")") + kPublicIP + "\"}";
    });
    FakeCloudflare cloudflare;
    cloudflare.addToken(kCloudflareToken);
    cloudflare.addZone(kDomain);
    FakeDNSServer dns;
    // What the world sees of example.com: the host, MX and DKIM records are in place, SPF lists
    // the address, and DMARC is missing, so the verification has something to report.
    dns.addA(std::string("mail.") + kDomain, kPublicIP);
    dns.addMX(kDomain, 10, std::string("mail.") + kDomain);
    dns.addTXT(kDomain, {std::string("v=spf1 ip4:") + kPublicIP + " -all"});
    dns.addTXT(std::string("mail._domainkey.") + kDomain, {kDkimValue});

    const std::string trust = dir.write("trust.pem", readFile(echo.caFile()) + readFile(cloudflare.caFile()));
    const unsigned short port = freePort();
    const unsigned short plainPort = freePort();
    const std::map<std::string, std::string> settings = {
        {"PORT", std::to_string(port)},
        {"DROVANEL_TEST_HTTP_PORT", std::to_string(plainPort)},
        {"DROVANEL_TEST_ROOT", root},
        {"DROVANEL_TEST_DB_SOCKET", mariadb.socketPath()},
        {"DROVANEL_TEST_DB_PORT", std::to_string(mariadb.port())},
        {"DB_PORT", std::to_string(mariadb.port())},
        {"FRONTEND_PATH", frontend},
        {"AGENT_PATH", bin + "/fake-agent"},
        {"PATH", bin + ":" + testEnvironment().get("PATH", "/usr/bin:/bin")},
        {"FAKE_AGENT_LOG", dir.file("agent-commands.log")},
        {"FAKE_AGENT_DIR", dir.file("agent-answers")},
        {"FAKE_TOOLS_LOG", dir.file("tools.log")},
        {"FAKE_CERTBOT_LIVE_DIR", paths.letsencryptLive},
        {"IP_ECHO_URL", echo.url()},
        {"CA_BUNDLE_FILE", trust},
        {"CLOUDFLARE_API_URL", cloudflare.baseURL()},
        {"DROVANEL_TEST_DNS_SERVERS", dns.address()},
        {"CARES_HOSTS", dir.write("hosts", "127.0.0.1 localhost\n")},
        // Nothing listens there: a re-download fails at once with the client's error text.
        {"AGENT_DOWNLOAD_URL", "https://127.0.0.1:" + std::to_string(freePort()) + "/agent"},
        // A second account signs up as a user with its own domains.
        {"ALLOW_REGISTRATION", "true"},
    };
    for (const auto& [k, v] : settings) ::setenv(k.c_str(), v.c_str(), 1);

    PanelProcess panel(dir.file("run"), dir.file("panel.log"), port);
    panel.start();

    // systemd's part: "systemctl restart drovanel-email" ends the panel and starts it again.
    std::atomic<bool> done{false};
    std::mutex panelMu;
    const std::string dnsRecords = dir.write("dns-records", "");
    std::thread restarter([&] {
      const std::string restart = "systemctl\trestart\tdrovanel-email\n";
      std::size_t seen = 0;
      std::size_t published = 0;
      while (!done) {
        // Records the tests publish: every complete line not yet added.
        const std::string records = readFile(dnsRecords);
        for (auto end = records.find('\n', published); end != std::string::npos;
             published = end + 1, end = records.find('\n', published)) {
          const std::string line = records.substr(published, end - published);
          if (const auto tab = line.find('\t'); tab != std::string::npos) {
            dns.addTXT(line.substr(0, tab), {line.substr(tab + 1)});
          }
        }
        const std::size_t n = count(readFile(dir.file("tools.log")), restart);
        if (n > seen) {
          seen = n;
          std::lock_guard lock(panelMu);
          panel.stop();
          panel.start();
        }
        std::this_thread::sleep_for(50ms);
      }
    });

    nlohmann::json info = {
        {"url", "http://127.0.0.1:" + std::to_string(port)},
        {"port", port},
        {"plainUrl", "http://127.0.0.1:" + std::to_string(plainPort)},
        {"domain", kDomain},
        {"publicIP", kPublicIP},
        {"cloudflareToken", kCloudflareToken},
        {"agentDir", dir.file("agent-answers")},
        {"agentLog", dir.file("agent-commands.log")},
        {"toolsLog", dir.file("tools.log")},
        {"panelLog", dir.file("panel.log")},
        {"dnsRecords", dnsRecords},
        {"dir", dir.path()},
    };
    std::cout << info.dump() << std::endl;

    // Serve until the test runner closes our standard input.
    for (std::string line; std::getline(std::cin, line);) {
    }
    done = true;
    restarter.join();
    std::lock_guard lock(panelMu);
    panel.stop();
  } catch (const std::exception& e) {
    std::cerr << "browser_harness: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
