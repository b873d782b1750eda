// The HTTP server on loopback: keep-alive, HEAD, limits, malformed requests, and handlers that
// block without holding up other connections.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <future>
#include <thread>

#include "fixtures/local_server.hpp"
#include "fixtures/tempdir.hpp"
#include "http/json.hpp"

namespace http = drovanel::http;
using drovanel::Json;
using drovanel::testing::LocalServer;

namespace {

// A raw TCP client: the tests need to see exactly what goes over the wire.
class RawClient {
 public:
  explicit RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() { ::close(fd_); }
  void send(const std::string& s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Reads one response: headers, then Content-Length bytes of body (none for HEAD).
  std::string readResponse(bool head = false) {
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return std::exchange(buf_, "");
    }
    const auto end = buf_.find("\r\n\r\n") + 4;
    std::size_t len = 0;
    auto cl = buf_.find("Content-Length: ");
    if (cl != std::string::npos && cl < end && !head) len = std::stoul(buf_.substr(cl + 16));
    while (buf_.size() < end + len) {
      if (!fill()) break;
    }
    std::string out = buf_.substr(0, end + len);
    buf_.erase(0, end + len);
    return out;
  }
  // True when the server closed the connection.
  bool closedByPeer() { return !fill(); }
  // Ends the sending side only; the client still reads.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

http::Handler echoHandler() {
  return [](http::Request& req, http::Response& res) {
    if (req.path == "/slow") std::this_thread::sleep_for(std::chrono::seconds(3));
    Json j;
    if (req.path != "/x") j["method"] = req.method;
    j["path"] = req.path;
    j["query"] = req.rawQuery;
    j["body_size"] = req.body.size();
    j["remote_is_loopback"] = req.remoteAddr.rfind("127.0.0.1:", 0) == 0;
    http::writeJSON(res, 200, j);
  };
}

}  // namespace

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  LocalServer srv(echoHandler(), LocalServer::Scheme::Http);
  RawClient c(srv.port());
  c.send("GET /a?x=1 HTTP/1.1\r\nHost: t\r\n\r\nGET /b%20c HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto r1 = c.readResponse();
  const auto r2 = c.readResponse();
  EXPECT_NE(r1.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(r1.find("\"path\":\"/a\""), std::string::npos);
  EXPECT_NE(r1.find("\"query\":\"x=1\""), std::string::npos);
  EXPECT_NE(r1.find("\"remote_is_loopback\":true"), std::string::npos);
  EXPECT_NE(r1.find("Date: "), std::string::npos);
  EXPECT_NE(r2.find("\"path\":\"/b c\""), std::string::npos);
}

TEST(Server, HeadCarriesTheLengthButNoBody) {
  LocalServer srv(echoHandler(), LocalServer::Scheme::Http);
  RawClient c(srv.port());
  c.send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\nGET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto head = c.readResponse(true);
  const auto get = c.readResponse();
  auto length = [](const std::string& r) { return r.substr(r.find("Content-Length: ") + 16, r.find("\r\n", r.find("Content-Length: ")) - r.find("Content-Length: ") - 16); };
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  EXPECT_EQ(length(head), length(get));
  EXPECT_NE(get.find("\"path\":\"/x\""), std::string::npos);
}

TEST(Server, RequestErrorsAreAnsweredAndCloseTheConnection) {
  struct Case {
    std::string request;
    std::string status;
  };
  const std::string big = std::to_string(1024 * 1024 + 1);
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: " + big + "\r\n\r\n", "HTTP/1.1 413"},
      {"POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\nxyz", "HTTP/1.1 413"},
      // A NUL in the decoded path; HTTP/1.1 without Host; transfer codings other than chunked.
      {"GET /app.js%00.html HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc", "HTTP/1.1 400"},
      {"POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
  };
  LocalServer srv(echoHandler(), LocalServer::Scheme::Http);
  for (const auto& c : cases) {
    RawClient client(srv.port());
    client.send(c.request);
    const auto r = client.readResponse();
    EXPECT_EQ(r.substr(0, 12), c.status) << c.request.substr(0, 40);
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST(Server, ChunkedBodiesAndExpectContinueAreRead) {
  LocalServer srv(echoHandler(), LocalServer::Scheme::Http);
  RawClient c(srv.port());
  c.send("POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_NE(c.readResponse().find("\"body_size\":5"), std::string::npos);
  c.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.readResponse().substr(0, 12), "HTTP/1.1 100");
  c.send("wxyz");
  EXPECT_NE(c.readResponse().find("\"body_size\":4"), std::string::npos);
}

TEST(Server, ABlockedHandlerDoesNotDelayOtherConnections) {
  LocalServer srv(echoHandler(), LocalServer::Scheme::Http);
  // Occupy more handlers than there are I/O threads and cores.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(srv.port()));
    slow.back()->send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  auto fast = std::async(std::launch::async, [&] {
    RawClient c(srv.port());
    c.send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
    return c.readResponse();
  });
  // The slow handlers sleep three seconds; the fast answer must arrive well before any of them.
  ASSERT_EQ(fast.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
  EXPECT_NE(fast.get().find("\"path\":\"/fast\""), std::string::npos);
  for (auto& s : slow) EXPECT_NE(s->readResponse().find("\"path\":\"/slow\""), std::string::npos);
}

TEST(Server, ClientThatDisconnectsMidRequestCostsNothing) {
  LocalServer srv(echoHandler(), LocalServer::Scheme::Http);
  {
    RawClient c(srv.port());
    c.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly-part");
  }
  RawClient c(srv.port());
  c.send("GET /after HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(c.readResponse().find("\"path\":\"/after\""), std::string::npos);
}

// HTTP/1.0 needs no Host.
TEST(Server, AnHTTP10RequestWithoutHostIsServed) {
  LocalServer srv(echoHandler(), LocalServer::Scheme::Http);
  RawClient c(srv.port());
  c.send("GET /old HTTP/1.0\r\n\r\n");
  EXPECT_NE(c.readResponse().find("\"path\":\"/old\""), std::string::npos);
}

// A client that shuts down its sending side after the request still reads the answer.
TEST(Server, AClientThatHalfClosesGetsItsAnswer) {
  LocalServer srv(echoHandler(), LocalServer::Scheme::Http);
  for (const std::string path : {"/half", "/slow"}) {
    RawClient c(srv.port());
    c.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    c.shutdownWrite();
    const auto r = c.readResponse();
    EXPECT_NE(r.find("HTTP/1.1 200 OK"), std::string::npos) << path;
    EXPECT_NE(r.find("\"path\":\"" + path + "\""), std::string::npos) << path;
  }
}

TEST(Server, ListenReportsABusyPortAndABadPortText) {
  LocalServer srv(echoHandler(), LocalServer::Scheme::Http);
  http::Server other(echoHandler(), 1);
  auto busy = other.listen("127.0.0.1", std::to_string(srv.port()));
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().message().find("address already in use"), std::string::npos);
  EXPECT_FALSE(other.listen("", "http").ok());
  EXPECT_FALSE(other.listen("", "70000").ok());
}

TEST(Server, TlsListenerServesTheSameHandler) {
  LocalServer srv(echoHandler(), LocalServer::Scheme::Https);
  const std::string cmd = "curl -sS --cacert " + srv.caFile() + " " + srv.localhostUrl() + "/tls 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_NE(out.find("\"path\":\"/tls\""), std::string::npos) << out;
}

namespace {

std::string runCommand(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

// A returning client resumes its TLS session instead of a full handshake: by the server's
// session cache under TLS 1.2, by a session ticket under TLS 1.3.
TEST(Server, TlsSessionsAreResumed) {
  LocalServer srv(echoHandler(), LocalServer::Scheme::Https);
  const std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(srv.port());
  const std::string tls12 = runCommand("timeout 20 " + connect + " -tls1_2 -reconnect </dev/null 2>&1");
  std::size_t reused = 0;
  for (std::size_t at = tls12.find("\nReused,"); at != std::string::npos; at = tls12.find("\nReused,", at + 1)) ++reused;
  EXPECT_EQ(reused, 5u) << tls12;

  drovanel::testing::TempDir dir;
  const std::string session = dir.file("session.pem");
  runCommand("sleep 1 | timeout 10 " + connect + " -tls1_3 -sess_out " + session + " >/dev/null 2>&1");
  const std::string again = runCommand("sleep 1 | timeout 10 " + connect + " -tls1_3 -sess_in " + session + " 2>&1");
  EXPECT_NE(again.find("\nReused, TLSv1.3"), std::string::npos) << again;
}

namespace {

// Runs a command and gives its exit status and output.
std::pair<int, std::string> run(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string madeDir(const std::string& path) {
  std::filesystem::create_directories(path);
  return path;
}

// A TLS server whose certificate and key live in files of the test's own.
struct TlsFixture {
  drovanel::testing::TempDir dir;
  drovanel::testing::TestCertificates first = drovanel::testing::makeTestCertificates(madeDir(dir.path() + "/a"));
  http::Server server{echoHandler(), 1};
  unsigned short port = 0;

  TlsFixture() {
    install(first);
    auto bound = server.listen("127.0.0.1", "0", http::TlsFiles{dir.file("cert.pem"), dir.file("key.pem")});
    if (!bound) throw std::runtime_error(bound.error().message());
    port = *bound;
    server.start();
  }
  // Puts a certificate pair in place the way certbot renews: new files renamed over the old.
  void install(const drovanel::testing::TestCertificates& certs) {
    dir.write("cert.tmp", drovanel::testing::readFile(certs.certFile), 0600);
    dir.write("key.tmp", drovanel::testing::readFile(certs.keyFile), 0600);
    std::rename(dir.file("key.tmp").c_str(), dir.file("key.pem").c_str());
    std::rename(dir.file("cert.tmp").c_str(), dir.file("cert.pem").c_str());
  }
  bool trustedBy(const std::string& caFile) {
    return run("curl -sS -m 10 --cacert " + caFile + " https://localhost:" + std::to_string(port) + "/x").first == 0;
  }
};

}  // namespace

// TLS 1.2 offers only forward-secret AEAD suites: no CBC, no SHA-1.
TEST(Server, TlsOffersTheIntermediateProfileOnly) {
  TlsFixture tls;
  const std::pair<std::string, bool> cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},  {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA", false},        {"ECDHE-ECDSA-AES256-SHA384", false},
      {"ECDHE-ECDSA-AES256-SHA", false},
  };
  for (const auto& [cipher, accepted] : cases) {
    auto [status, out] = run("openssl s_client -connect 127.0.0.1:" + std::to_string(tls.port) +
                             " -tls1_2 -cipher " + cipher + " </dev/null");
    EXPECT_EQ(status == 0, accepted) << cipher << "\n" << out;
  }
  EXPECT_NE(run("openssl s_client -connect 127.0.0.1:" + std::to_string(tls.port) + " -tls1_1 </dev/null").first, 0);
}

// A renewed certificate serves the next connections without a restart.
TEST(Server, AReplacedCertificateIsPickedUpWithoutARestart) {
  TlsFixture tls;
  ASSERT_TRUE(tls.trustedBy(tls.first.caFile));
  const auto renewed = drovanel::testing::makeTestCertificates(madeDir(tls.dir.path() + "/b"));
  tls.install(renewed);
  EXPECT_TRUE(drovanel::testing::waitFor([&] { return tls.trustedBy(renewed.caFile); }, std::chrono::seconds(30)));
  EXPECT_FALSE(tls.trustedBy(tls.first.caFile));
}
