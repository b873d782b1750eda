// The HTTP server on loopback: keep-alive, HEAD, limits, malformed requests, and handlers that
// block without holding up other connections. The time limits are measured on a clock the tests
// move by hand: no test waits for real time to pass.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sys/time.h>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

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
  int fd() const { return fd_; }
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
  // Reads (and keeps) whatever arrives until the server closes the connection: true, or the
  // limit passes first: false.
  bool closedWithin(std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char tmp[65536];
    for (;;) {
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n > 0) {
        buf_.append(tmp, static_cast<std::size_t>(n));
        continue;
      }
      return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
  }
  std::size_t received() const { return buf_.size(); }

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

// A server on loopback with limits of the test's choosing, measured on a clock of the test's.
class LimitedServer {
 public:
  LimitedServer(http::Handler h, http::ServerLimits limits, std::optional<http::TlsFiles> tls = std::nullopt)
      : server_(std::move(h), 1) {
    server_.setLimits(limits);
    server_.useClock(clock_);
    auto bound = server_.listen("127.0.0.1", "0", tls);
    if (!bound) throw std::runtime_error(bound.error().message());
    port_ = *bound;
    server_.start();
  }
  ~LimitedServer() { server_.stop(); }
  unsigned short port() const { return port_; }
  http::ManualClock& clock() { return *clock_; }
  // Waits until a limit of a connection is set to end `after` from the clock's present: the
  // server has reached that wait.
  bool limitSet(std::chrono::milliseconds after) {
    const auto at = clock_->now() + after;
    return drovanel::testing::waitFor([&] { return clock_->lastDeadline() == at; }, std::chrono::seconds(10));
  }

 private:
  std::shared_ptr<http::ManualClock> clock_ = std::make_shared<http::ManualClock>();
  http::Server server_;
  unsigned short port_ = 0;
};

// Distinct limits, so that a test can tell which one a connection waits on.
http::ServerLimits testLimits() {
  using namespace std::chrono_literals;
  http::ServerLimits l;
  l.headerTime = 20s;
  l.idleTime = 30s;
  l.handshakeTime = 10s;
  l.sendTime = 40s;
  l.bodyTime = 50s;
  return l;
}

// Holds the handlers of "/slow" until opened.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  std::atomic<int> waiting{0};
};

// Answers what it was asked, as JSON. "/slow" waits for the gate, or without one until the
// client has closed the connection (at most ten seconds).
http::Handler echoHandler(Gate* gate = nullptr) {
  return [gate](http::Request& req, http::Response& res) {
    Json j;
    if (req.path == "/slow") {
      if (gate != nullptr) {
        ++gate->waiting;
        gate->open.wait();
      } else {
        j["gone"] = drovanel::testing::waitFor([&] { return req.clientGone(); }, std::chrono::seconds(10));
      }
    }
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

TEST(Server, TheTargetGivesThePathAndTheRawQuery) {
  struct Case {
    std::string target;
    std::string path, query;  // path empty: refused with 400
  };
  const Case cases[] = {
      {"/a/b?x=1&y=2", "/a/b", "x=1&y=2"},
      {"/a?b?c=/d", "/a", "b?c=/d"},
      {"/?", "/", ""},
      {"/-._~!$&'()*+,;=:@", "/-._~!$&'()*+,;=:@", ""},
      {"/a%20b/%41?q=%41", "/a b/A", "q=%41"},
      {"http://panel.example.com/p?q=1", "/p", "q=1"},
      {"/a#frag", "", ""},
      {"/a\"b", "", ""},
  };
  LocalServer srv(echoHandler(), LocalServer::Scheme::Http);
  for (const auto& c : cases) {
    RawClient client(srv.port());
    client.send("GET " + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto r = client.readResponse();
    SCOPED_TRACE(c.target);
    if (c.path.empty()) {
      EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 400");
      continue;
    }
    const auto body = Json::parse(r.substr(r.find("\r\n\r\n") + 4));
    EXPECT_EQ(body["path"], c.path);
    EXPECT_EQ(body["query"], c.query);
  }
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

// A chunk extension or a trailer that never ends is refused once it outgrows what a request may
// hold unparsed, instead of being kept without end.
TEST(Server, AnEndlessChunkExtensionOrTrailerIsRefused) {
  LocalServer srv(echoHandler(), LocalServer::Scheme::Http);
  const std::string endless(512 * 1024, 'x');
  for (const std::string start : {"5;ext=", "0\r\nX-Trailer: "}) {
    SCOPED_TRACE(start);
    RawClient c(srv.port());
    c.send("POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + start);
    // Sent in one go; once the server has closed, the rest is refused (an error, not a signal).
    for (std::size_t sent = 0; sent < endless.size();) {
      const ssize_t n = ::send(c.fd(), endless.data() + sent, endless.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(c.closedWithin(std::chrono::seconds(10)));
    // The answer, unless the close with unread data reset the connection before it was read.
    if (c.received() > 0) {
      EXPECT_EQ(c.readResponse().substr(0, 12), "HTTP/1.1 400");
    }
  }
}

TEST(Server, ABlockedHandlerDoesNotDelayOtherConnections) {
  Gate gate;
  LocalServer srv(echoHandler(&gate), LocalServer::Scheme::Http);
  // Occupy more handlers than there are I/O threads and cores.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(srv.port()));
    slow.back()->send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(drovanel::testing::waitFor([&] { return gate.waiting == 8; }, std::chrono::seconds(10)));
  // All eight still wait: the fast answer comes while they do.
  RawClient fast(srv.port());
  fast.send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(fast.readResponse().find("\"path\":\"/fast\""), std::string::npos);
  gate.opened.set_value();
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

// The answer's head is the server's own: the request's version, Connection as keep-alive needs
// it, the body's true length (none for 204 and 304), whatever the handler set for those two.
TEST(Server, TheAnswerHeadFollowsTheRequestAndTheStatus) {
  const http::Handler handler = [](http::Request& req, http::Response& res) {
    if (req.path == "/204") res.status = 204;
    if (req.path == "/304") res.status = 304;
    res.setHeader("Content-Length", "999");
    res.setHeader("Connection", "upgrade");
    res.fixedHeaders = "X-Fixed: 1\r\n";
    res.body = "abc";
  };
  struct Case {
    std::string request;
    std::string statusLine;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    bool kept;  // the connection serves another request
  };
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK", {"Content-Length: 3\r\n", "\r\nX-Fixed: 1\r\n"}, {"999", "Connection"}, true},
      {"GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", {"Connection: close\r\n"}, {},
       false},
      {"GET /x HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", {"Content-Length: 3\r\n"}, {"Connection"}, false},
      {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", {"Connection: keep-alive\r\n"}, {},
       true},
      {"GET /204 HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 204 No Content", {"Date: "}, {"Content-Length", "abc"}, true},
      {"GET /304 HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 304 Not Modified", {}, {"Content-Length", "abc"}, true},
  };
  LocalServer srv(handler, LocalServer::Scheme::Http);
  for (const auto& c : cases) {
    RawClient client(srv.port());
    client.send(c.request);
    const auto r = client.readResponse();
    SCOPED_TRACE(c.request);
    EXPECT_EQ(r.substr(0, r.find("\r\n")), c.statusLine);
    for (const auto& text : c.present) EXPECT_NE(r.find(text), std::string::npos) << text;
    for (const auto& text : c.absent) EXPECT_EQ(r.find(text), std::string::npos) << text;
    if (c.kept) {
      client.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
      const auto next = client.readResponse();
      EXPECT_EQ(next.substr(0, 15), "HTTP/1.1 200 OK");
      EXPECT_EQ(next.substr(next.size() - 3), "abc");
    } else {
      EXPECT_TRUE(client.closedWithin(std::chrono::seconds(5)));
    }
  }
}

// A request's stage runs elsewhere while its I/O thread goes on serving others; its handler
// runs once the stage is done and sees what it left in the request.
TEST(Server, AStageBeforeTheHandlerWaitsWithoutHoldingTheIOThread) {
  http::Server server([](http::Request& req, http::Response& res) { res.body = req.header("X-Staged") + "."; }, 1);
  std::mutex mu;
  http::Request* staged = nullptr;
  std::function<void()> finish;
  server.stageBeforeHandler([](const http::Request& req) { return req.path == "/staged"; },
                            [&](http::Request& req, std::function<void()> done) {
                              std::lock_guard lock(mu);
                              staged = &req;
                              finish = std::move(done);
                            });
  auto port = server.listen("127.0.0.1", "0");
  ASSERT_TRUE(port.ok());
  server.start();
  RawClient waiting(*port);
  waiting.send("GET /staged HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(drovanel::testing::waitFor([&] {
    std::lock_guard lock(mu);
    return staged != nullptr;
  }, std::chrono::seconds(10)));
  RawClient other(*port);
  other.send("GET /other HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto first = other.readResponse();
  EXPECT_EQ(first.substr(first.size() - 1), ".");
  pollfd p{waiting.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "answered before its stage was done";
  {
    std::lock_guard lock(mu);
    staged->headers.emplace("X-Staged", "staged");
  }
  finish();
  const auto second = waiting.readResponse();
  EXPECT_EQ(second.substr(second.size() - 7), "staged.");
  server.stop();
}

// HTTP/1.0 needs no Host.
TEST(Server, AnHTTP10RequestWithoutHostIsServed) {
  LocalServer srv(echoHandler(), LocalServer::Scheme::Http);
  RawClient c(srv.port());
  c.send("GET /old HTTP/1.0\r\n\r\n");
  EXPECT_NE(c.readResponse().find("\"path\":\"/old\""), std::string::npos);
}

// A client that shuts down its sending side after the request still reads the answer, also
// when the handler is still running as it does (and sees the client as gone).
TEST(Server, AClientThatHalfClosesGetsItsAnswer) {
  LocalServer srv(echoHandler(), LocalServer::Scheme::Http);
  for (const std::string path : {"/half", "/slow"}) {
    RawClient c(srv.port());
    c.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    c.shutdownWrite();
    const auto r = c.readResponse();
    EXPECT_NE(r.find("HTTP/1.1 200 OK"), std::string::npos) << path;
    EXPECT_NE(r.find("\"path\":\"" + path + "\""), std::string::npos) << path;
    if (path == "/slow") {
      EXPECT_NE(r.find("\"gone\":true"), std::string::npos) << r;
    }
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

// An answer whose body is kept in a file goes out whole over a plain connection: from the offset
// it names, and with the rest taken from memory when the file on disk holds less than it did
// when it was read. The connection stays usable for the next request.
TEST(Server, AFileBodyIsSentWholeFromItsOffset) {
  drovanel::testing::TempDir dir;
  std::string content;
  for (std::size_t i = 0; content.size() < 300000; ++i) content += std::to_string(i * 7919 % 100003) + ",";
  const auto shared = std::make_shared<const std::string>(content);
  dir.write("whole.txt", content);
  dir.write("short.txt", content.substr(0, 1000));  // cut short since it was read
  const auto openFile = [&](const std::string& name) {
    return std::make_shared<const http::OpenFile>(::open(dir.file(name).c_str(), O_RDONLY | O_CLOEXEC));
  };
  const auto whole = openFile("whole.txt");
  const auto cut = openFile("short.txt");
  LocalServer srv(
      [&](http::Request& req, http::Response& res) {
        if (req.path == "/whole") res.setSharedBody(shared, 0, content.size(), whole);
        if (req.path == "/range") res.setSharedBody(shared, 123457, 100000, whole);
        if (req.path == "/short") res.setSharedBody(shared, 0, content.size(), cut);
      },
      LocalServer::Scheme::Http);
  RawClient client(srv.port());
  const std::pair<std::string, std::string> cases[] = {
      {"/whole", content}, {"/range", content.substr(123457, 100000)}, {"/short", content}, {"/whole", content}};
  for (const auto& [path, expected] : cases) {
    client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = client.readResponse();
    const auto bodyAt = answer.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << path;
    EXPECT_TRUE(answer.substr(bodyAt + 4) == expected) << path << ": " << answer.size() - bodyAt - 4 << " bytes";
  }
  // HEAD carries no body, so the next answer on the connection is read from its own start.
  client.send("HEAD /whole HTTP/1.1\r\nHost: x\r\n\r\nGET /range HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client.readResponse(true).find("Content-Length: " + std::to_string(content.size())), std::string::npos);
  EXPECT_EQ(client.readResponse().substr(0, 15), "HTTP/1.1 200 OK");
}

// A bookmarked http:// address still works once the panel has moved to TLS on the same port:
// plain HTTP there is sent to the https:// address of the same host, port and target, and
// the TLS port goes on serving TLS.
TEST(Server, PlainHttpOnTheTlsPortIsSentToHttps) {
  LocalServer srv(echoHandler(), LocalServer::Scheme::Https);
  const std::string self = "127.0.0.1:" + std::to_string(srv.port());
  struct Case {
    std::string request;
    std::string status;    // the status line's code
    std::string location;  // empty: none
  };
  const Case cases[] = {
      {"GET /setup?step=2 HTTP/1.1\r\nHost: panel.example.com:8443\r\n\r\n", "307",
       "https://panel.example.com:8443/setup?step=2"},
      {"POST /api/auth/login HTTP/1.1\r\nHost: [::1]:8443\r\nContent-Length: 2\r\n\r\n{}", "307",
       "https://[::1]:8443/api/auth/login"},
      // Without a Host, the address the client reached.
      {"GET / HTTP/1.0\r\n\r\n", "307", "https://" + self + "/"},
      // A Host that is not a plain name is not echoed into a Location.
      {"GET / HTTP/1.1\r\nHost: evil.example/x?\r\n\r\n", "400", ""},
      {"GET / HTTP/1.1\r\n\r\n", "400", ""},
  };
  for (const auto& c : cases) {
    RawClient client(srv.port());
    client.send(c.request);
    const std::string answer = client.readResponse();
    EXPECT_EQ(answer.size() >= 12 ? answer.substr(9, 3) : "(dropped)", c.status) << c.request << "\n" << answer;
    if (!c.location.empty()) {
      EXPECT_NE(answer.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << answer;
    }
    EXPECT_TRUE(client.closedByPeer()) << c.request;
  }
  // TLS clients are served as before.
  const std::string cmd = "curl -sS --cacert " + srv.caFile() + " " + srv.localhostUrl() + "/after 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_NE(out.find("\"path\":\"/after\""), std::string::npos) << out;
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

// The header time runs from the start of a request to its last header, whatever arrives in
// between: a client that sends a little now and then is closed once it has passed.
TEST(ServerLimits, TheHeadersOfARequestHaveTheHeaderTimeInAll) {
  using namespace std::chrono_literals;
  LimitedServer srv(echoHandler(), testLimits());
  for (const bool inTime : {true, false}) {
    SCOPED_TRACE(inTime);
    RawClient c(srv.port());
    c.send("GET /slow-header HTTP/1.1\r\n");
    ASSERT_TRUE(srv.limitSet(20s));
    srv.clock().advance(19s);
    c.send("Host: t\r\n");
    if (inTime) {
      c.send("X-More: 1\r\n\r\n");
      EXPECT_NE(c.readResponse().find("\"path\":\"/slow-header\""), std::string::npos);
      ASSERT_TRUE(srv.limitSet(30s));  // waiting for its next request: no limit is set after this
    } else {
      srv.clock().advance(1s);
      EXPECT_TRUE(c.closedWithin(10s));
      EXPECT_EQ(c.received(), 0u);
    }
  }
}

TEST(ServerLimits, AnIdleKeepAliveConnectionIsClosedAfterTheIdleTime) {
  using namespace std::chrono_literals;
  LimitedServer srv(echoHandler(), testLimits());
  RawClient c(srv.port());
  c.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(c.readResponse().find("\"path\":\"/x\""), std::string::npos);
  // Within the idle time the connection still serves.
  ASSERT_TRUE(srv.limitSet(30s));
  srv.clock().advance(29s);
  c.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(c.readResponse().find("\"path\":\"/x\""), std::string::npos);
  ASSERT_TRUE(srv.limitSet(30s));
  srv.clock().advance(30s);
  EXPECT_TRUE(c.closedWithin(10s));
  EXPECT_EQ(c.received(), 0u);
}

// Each piece of a body re-arms the send time, but the body as a whole has the body time: a
// client that trickles a byte now and then is closed once that has passed.
TEST(ServerLimits, ATricklingBodyIsClosedAfterTheBodyTime) {
  using namespace std::chrono_literals;
  LimitedServer srv(echoHandler(), testLimits());
  RawClient c(srv.port());
  c.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\na");
  ASSERT_TRUE(srv.limitSet(40s));
  srv.clock().advance(30s);
  c.send("b");
  // Read and re-armed: the send time would end at 70 s, the body time ends it at 50 s.
  ASSERT_TRUE(srv.limitSet(20s));
  srv.clock().advance(20s);
  EXPECT_TRUE(c.closedWithin(10s));
  EXPECT_EQ(c.received(), 0u);
}

TEST(ServerLimits, AClientThatStopsReadingIsDroppedAfterTheSendTime) {
  using namespace std::chrono_literals;
  // Far more than the socket buffers of both ends hold.
  const std::string big(64 * 1024 * 1024, 'b');
  LimitedServer srv([&big](http::Request&, http::Response& res) {
    res.status = 200;
    res.body = big;
  }, testLimits());
  RawClient c(srv.port());
  c.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  // The client never reads. Each step moves the clock past the send time of the piece being
  // written: while the socket buffers still take pieces, the next one re-arms the limit; once
  // they are full, the server gives up. A byte the server has not read makes its close reset the
  // connection, which the client sees at once (a plain close would queue behind the answer).
  const auto hungUp = [&] {
    pollfd p{c.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
  ASSERT_TRUE(srv.limitSet(40s));
  c.send("X");
  for (int step = 0; step < 1000 && !hungUp(); ++step) {
    const auto set = srv.clock().deadlinesSet();
    srv.clock().advance(41s);
    ASSERT_TRUE(drovanel::testing::waitFor([&] { return hungUp() || srv.clock().deadlinesSet() != set; }, 10s));
  }
  EXPECT_TRUE(hungUp());
  EXPECT_TRUE(c.closedWithin(10s));
  EXPECT_LT(c.received(), big.size());
}

TEST(ServerLimits, ATlsClientThatNeverHandshakesIsClosed) {
  using namespace std::chrono_literals;
  drovanel::testing::TempDir dir;
  const auto certs = drovanel::testing::makeTestCertificates(dir.path());
  LimitedServer srv(echoHandler(), testLimits(), http::TlsFiles{certs.certFile, certs.keyFile});
  RawClient c(srv.port());
  ASSERT_TRUE(srv.limitSet(10s));
  srv.clock().advance(10s);
  EXPECT_TRUE(c.closedWithin(10s));
}

// At the cap, connections that are busy (here: their handlers wait) keep their place: a new one
// is answered 503 at once, and served again once one of them has gone.
TEST(ServerLimits, AtTheCapANewConnectionIsRefusedAndServedAgainBelowIt) {
  auto limits = testLimits();
  limits.maxConnections = 2;
  std::atomic<int> holding{0};
  std::promise<void> release1, release2;
  std::shared_future<void> gate1 = release1.get_future().share(), gate2 = release2.get_future().share();
  http::Handler echo = echoHandler();
  LimitedServer srv([&, echo](http::Request& req, http::Response& res) {
    if (req.path == "/hold1" || req.path == "/hold2") {
      ++holding;
      (req.path == "/hold1" ? gate1 : gate2).wait();
    }
    echo(req, res);
  }, limits);
  auto busy1 = std::make_unique<RawClient>(srv.port());
  RawClient busy2(srv.port());
  busy1->send("GET /hold1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  busy2.send("GET /hold2 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(drovanel::testing::waitFor([&] { return holding == 2; }, std::chrono::seconds(10)));

  RawClient third(srv.port());
  third.send("GET /third HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string refused = third.readResponse();
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503") << refused;
  EXPECT_NE(refused.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(third.closedWithin(std::chrono::seconds(10)));

  release1.set_value();
  EXPECT_NE(busy1->readResponse().find("\"path\":\"/hold1\""), std::string::npos);
  EXPECT_TRUE(busy1->closedWithin(std::chrono::seconds(10)));
  busy1.reset();
  // The server counts the connection as gone an instant after it has closed it.
  std::string served;
  ASSERT_TRUE(drovanel::testing::waitFor([&] {
    RawClient again(srv.port());
    again.send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n");
    served = again.readResponse();
    return served.rfind("HTTP/1.1 200", 0) == 0;
  }, std::chrono::seconds(10)));
  EXPECT_NE(served.find("\"path\":\"/again\""), std::string::npos);

  release2.set_value();
  EXPECT_NE(busy2.readResponse().find("\"path\":\"/hold2\""), std::string::npos);
}

// At the cap with idle keep-alive connections, the one idle longest makes room: a new client is
// served without waiting for the idle time.
TEST(ServerLimits, AtTheCapTheLongestIdleConnectionMakesRoom) {
  auto limits = testLimits();
  limits.maxConnections = 2;
  LimitedServer srv(echoHandler(), limits);
  RawClient idle1(srv.port());
  idle1.send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\n");
  idle1.readResponse();
  RawClient idle2(srv.port());
  idle2.send("GET /2 HTTP/1.1\r\nHost: t\r\n\r\n");
  idle2.readResponse();

  RawClient fresh(srv.port());
  fresh.send("GET /fresh HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(fresh.readResponse().find("\"path\":\"/fresh\""), std::string::npos);
  EXPECT_TRUE(idle1.closedWithin(std::chrono::seconds(10)));
  idle2.send("GET /2 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(idle2.readResponse().find("\"path\":\"/2\""), std::string::npos);
}
