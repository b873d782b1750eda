// The panel binary itself: where its settings come from, which listeners it opens, and how it
// ends when it cannot serve or is stopped.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "fixtures/local_server.hpp"
#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"

using drovanel::testing::freePort;
using drovanel::testing::readFile;
using drovanel::testing::TempDir;

namespace {

// The panel binary run in a directory of its own, with DROVANEL_TEST_ROOT below it.
class PanelProcess {
 public:
  PanelProcess(const TempDir& dir, std::vector<std::pair<std::string, std::string>> envVars,
               std::vector<std::string> args = {})
      : dir_(dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(dir.path().c_str());
      int out = ::open(dir.file("stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(dir.file("stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      for (const char* k : {"PORT", "SSL_CERT_FILE", "SSL_KEY_FILE", "ALLOW_INSECURE", "AGENT_DOWNLOAD_URL",
                            "PLAIN_HTTP_ALLOW_REMOTE"})
        ::unsetenv(k);
      ::setenv("DROVANEL_TEST_ROOT", dir.file("root").c_str(), 1);
      for (const auto& [k, v] : envVars) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(DROVANEL_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(DROVANEL_BINARY, argv.data());
      ::_exit(127);
    }
  }
  ~PanelProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits until the standard error holds text (or the process ended); true when it does.
  bool waitForLog(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (stderrText().find(text) != std::string::npos) return true;
      if (!exited_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) noteExit(status);
      } else {
        return stderrText().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  int waitForExit() {
    if (!exited_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      noteExit(status);
    }
    return exitStatus_;
  }
  void sendSignal(int sig) { ::kill(pid_, sig); }
  // The signal that ended the process (waiting for its end), or 0 when it exited.
  int waitForEndingSignal() {
    waitForExit();
    return endingSignal_;
  }
  std::string stderrText() const { return readFile(dir_.file("stderr.log")); }

 private:
  void noteExit(int status) {
    exited_ = true;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    endingSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  const TempDir& dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
  int endingSignal_ = 0;
};

std::string curlOnce(const std::string& args) {
  FILE* p = ::popen(("curl -s -S -m 10 " + args + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The start-up lines are logged just before each listener binds, so a request sent right after
// them may still meet a closed port: a refused connection is tried again for a while.
std::string curl(const std::string& args) {
  std::string out;
  drovanel::testing::waitFor([&] {
    out = curlOnce(args);
    return out.rfind("curl: (7)", 0) != 0;
  }, std::chrono::seconds(15));
  return out;
}

// An IPv4 address of this host outside 127.0.0.0/8: a connection to it comes from it, so the
// panel sees a client that is not on loopback. Empty when the host has none.
std::string nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

TEST(Startup, TheEnvironmentBeatsDotEnvWhichBeatsTheConfigurationFile) {
  TempDir dir;
  const auto envPort = std::to_string(freePort()), dotPort = std::to_string(freePort()),
             cfgPort = std::to_string(freePort());
  dir.write(".env", "PORT=" + dotPort + "\n");
  dir.write("root/etc/drovanel-email/config", "PORT=" + cfgPort + "\n");
  {
    PanelProcess p(dir, {{"PORT", envPort}, {"DROVANEL_TEST_HTTP_PORT", std::to_string(freePort())}});
    EXPECT_TRUE(p.waitForLog("Server starting on :" + envPort + " (insecure)")) << p.stderrText();
  }
  {
    PanelProcess p(dir, {{"DROVANEL_TEST_HTTP_PORT", std::to_string(freePort())}});
    EXPECT_TRUE(p.waitForLog("Server starting on :" + dotPort + " (insecure)")) << p.stderrText();
    EXPECT_NE(p.stderrText().find("Setup status: needs_update"), std::string::npos);
  }
}

TEST(Startup, ServesTlsOnTheMainPortAndPlainHttpOnTheSecond) {
  TempDir dir;
  TempDir certDir;
  auto certs = drovanel::testing::makeTestCertificates(certDir.path());
  const auto mainPort = std::to_string(freePort()), plainPort = std::to_string(freePort());
  PanelProcess p(dir, {{"PORT", mainPort}, {"DROVANEL_TEST_HTTP_PORT", plainPort}, {"SSL_CERT_FILE", certs.certFile},
                       {"SSL_KEY_FILE", certs.keyFile}});
  ASSERT_TRUE(p.waitForLog("Server starting with TLS on :" + mainPort)) << p.stderrText();
  EXPECT_NE(p.stderrText().find("HTTP listener starting on :" + plainPort), std::string::npos);
  // Certificate present, no ".update_checked": the update step is still first.
  EXPECT_EQ(curl("--cacert " + certs.caFile + " https://localhost:" + mainPort + "/api/setup/status"),
            "{\"status\":\"needs_update\"}\n");
  EXPECT_EQ(curl("http://127.0.0.1:" + plainPort + "/api/setup/status"), "{\"status\":\"needs_update\"}\n");
}

// With TLS configured, the plain listener would carry passwords and cookies in the clear: it
// listens on loopback only, so no other host can even connect, unless PLAIN_HTTP_ALLOW_REMOTE
// opens it. TLS answers ask browsers to keep to HTTPS.
TEST(Startup, WithTLSThePlainListenerServesOnlyThisHostUnlessOpened) {
  // An address of this host other than 127.0.0.1: outside loopback where the host has one.
  std::string remote = nonLoopbackAddress();
  if (remote.empty()) remote = "127.0.0.2";
  TempDir certDir;
  auto certs = drovanel::testing::makeTestCertificates(certDir.path());
  for (const std::string allowRemote : {"", "TRUE"}) {
    TempDir dir;
    const auto mainPort = std::to_string(freePort()), plainPort = std::to_string(freePort());
    PanelProcess p(dir, {{"PORT", mainPort}, {"DROVANEL_TEST_HTTP_PORT", plainPort}, {"SSL_CERT_FILE", certs.certFile},
                         {"SSL_KEY_FILE", certs.keyFile}, {"PLAIN_HTTP_ALLOW_REMOTE", allowRemote}});
    ASSERT_TRUE(p.waitForLog("HTTP listener starting on :" + plainPort)) << p.stderrText();
    ASSERT_TRUE(p.waitForLog("Server starting with TLS on :" + mainPort)) << p.stderrText();
    EXPECT_EQ(curl("http://127.0.0.1:" + plainPort + "/api/setup/status"), "{\"status\":\"needs_update\"}\n");
    const std::string fromRemote = curlOnce("http://" + remote + ":" + plainPort + "/api/setup/status");
    if (allowRemote.empty()) {
      EXPECT_EQ(fromRemote.rfind("curl: (7)", 0), 0u) << fromRemote;  // nothing listens there
    } else {
      EXPECT_EQ(fromRemote, "{\"status\":\"needs_update\"}\n");
    }
    const std::string tlsHeaders = curl("-D - -o /dev/null --cacert " + certs.caFile + " https://localhost:" + mainPort + "/api/setup/status");
    EXPECT_NE(tlsHeaders.find("Strict-Transport-Security: max-age=31536000\r\n"), std::string::npos) << tlsHeaders;
    EXPECT_EQ(curl("-D - -o /dev/null http://127.0.0.1:" + plainPort + "/api/setup/status").find("Strict-Transport"),
              std::string::npos);
  }
}

TEST(Startup, OneCertificateFileMissingMeansPlainHttp) {
  TempDir dir;
  const auto mainPort = std::to_string(freePort());
  PanelProcess p(dir, {{"PORT", mainPort}, {"DROVANEL_TEST_HTTP_PORT", std::to_string(freePort())},
                       {"SSL_CERT_FILE", dir.write("cert.pem", "x")}, {"SSL_KEY_FILE", dir.file("absent.pem")}});
  ASSERT_TRUE(p.waitForLog("Server starting on :" + mainPort + " (insecure)")) << p.stderrText();
  EXPECT_EQ(curl("http://127.0.0.1:" + mainPort + "/api/setup/status"), "{\"status\":\"needs_update\"}\n");
}

TEST(Startup, AMainListenerThatCannotStartEndsTheProcessWithStatus1) {
  TempDir dir;
  const auto port = std::to_string(freePort());
  // Both listeners on one port: the second listener binds first, the main one fails.
  PanelProcess same(dir, {{"PORT", port}, {"DROVANEL_TEST_HTTP_PORT", port}});
  EXPECT_EQ(same.waitForExit(), 1);
  EXPECT_NE(same.stderrText().find("bind: address already in use"), std::string::npos) << same.stderrText();

  TempDir dir2;
  dir2.write("bad.pem", "not a certificate");
  PanelProcess badCert(dir2, {{"PORT", std::to_string(freePort())}, {"DROVANEL_TEST_HTTP_PORT", std::to_string(freePort())},
                              {"SSL_CERT_FILE", dir2.file("bad.pem")}, {"SSL_KEY_FILE", dir2.file("bad.pem")}});
  EXPECT_EQ(badCert.waitForExit(), 1);
}

TEST(Startup, OnlyAnExactFirstArgumentSelectsTheDownloadMode) {
  TempDir dir;
  // Nothing listens on the download address, so the download fails quickly.
  const std::string url = "https://127.0.0.1:" + std::to_string(freePort()) + "/agent";
  PanelProcess download(dir, {{"AGENT_DOWNLOAD_URL", url}}, {"download-agent", "extra", "args"});
  EXPECT_EQ(download.waitForExit(), 1);
  EXPECT_NE(download.stderrText().find("Downloading agent..."), std::string::npos);
  EXPECT_NE(download.stderrText().find("Failed to download agent: "), std::string::npos);

  TempDir dir2;
  const auto port = std::to_string(freePort());
  PanelProcess serve(dir2, {{"PORT", port}, {"DROVANEL_TEST_HTTP_PORT", std::to_string(freePort())}}, {"xdownload-agent"});
  EXPECT_TRUE(serve.waitForLog("Server starting on :" + port)) << serve.stderrText();
}

// One request over a socket of the test's own, read until the server closes: unlike a curl
// process, the caller goes on within microseconds of the answer.
void getAndClose(const std::string& port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

// The access log is written in batches a few milliseconds apart. Stopping the service (SIGTERM)
// right after some answers must not lose their lines, and the process still ends by the signal.
TEST(Startup, StoppingBySigtermKeepsTheAccessLogLinesOfAnsweredRequests) {
  TempDir dir;
  const std::string port = std::to_string(freePort());
  PanelProcess p(dir, {{"PORT", port}, {"DROVANEL_TEST_HTTP_PORT", std::to_string(freePort())}});
  ASSERT_TRUE(p.waitForLog("Server starting on :" + port));
  curl("http://127.0.0.1:" + port + "/api/setup/status");  // once the listener is up
  constexpr int kRequests = 5;
  for (int i = 0; i < kRequests; ++i) getAndClose(port, "/api/setup/status?n=" + std::to_string(i));
  p.sendSignal(SIGTERM);
  EXPECT_EQ(p.waitForEndingSignal(), SIGTERM);
  const std::string out = readFile(dir.file("stdout.log"));
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_NE(out.find("/api/setup/status?n=" + std::to_string(i) + " HTTP/1.1"), std::string::npos) << out;
  }
}
