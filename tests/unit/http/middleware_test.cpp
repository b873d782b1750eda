// The access log line of a request, as it reaches standard output.

#include "http/middleware.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace http = drovanel::http;

namespace {

// Standard output goes to a file while the object lives.
class CapturedStdout {
 public:
  CapturedStdout() {
    // Output already buffered by stdio is flushed first, so it goes to the real stdout and not
    // into the capture file.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    std::FILE* f = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(f), STDOUT_FILENO);
    std::fclose(f);
  }
  ~CapturedStdout() {
    // Pending output must reach the capture file before descriptor 1 is pointed back at the saved
    // one.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::remove(path_.c_str());
  }
  // What was written once it holds `lines` lines, waiting up to two seconds for the log's batch.
  std::string lines(std::size_t lines) const {
    std::string text;
    // The file is read up to 200 times at 10 ms intervals, about two seconds in all. If fewer
    // lines arrive, whatever was read is returned so the assertion can show it. With 0 lines the
    // first read returns at once.
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(path_);
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }

 private:
  // The path includes the process id, so test processes running at the same time do not share a
  // capture file.
  std::string path_ = "/tmp/drovanel-middleware-test-" + std::to_string(::getpid());
  int saved_ = -1;
};

}  // namespace

TEST(RequestLogger, OneLinePerRequestWithURLClientStatusBytesAndTime) {
  struct Case {
    std::string method;
    bool tls;
    int status;
    std::string line;  // a pattern
  };
  // Each line has a date and time prefix, then the quoted method with the scheme chosen by tls
  // plus host and target, then the client address, a dash, the status, the body size and the time
  // taken.
  const std::string when = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  const std::string took = R"( in \d+(\.\d+)?(ns|µs|ms|s)\n)";
  // The HEAD case expects 0B even though the handler sets the five-byte body "hello".
  const Case cases[] = {
      {"GET", true, 200, when + R"("GET https://panel.example.com/api/x\?a=1 HTTP/1.1" from 192.0.2.1:5000 - 200 5B)" + took},
      {"HEAD", false, 404, when + R"("HEAD http://panel.example.com/api/x\?a=1 HTTP/1.1" from 192.0.2.1:5000 - 404 0B)" + took},
  };
  for (const auto& c : cases) {
    // A new capture for each case means each read sees only the line from that case.
    CapturedStdout out;
    auto h = http::requestLogger([&](http::Request&, http::Response& res) {
      res.status = c.status;
      res.body = "hello";
    });
    http::Request req;
    req.method = c.method;
    req.target = "/api/x?a=1";
    req.host = "panel.example.com";
    req.remoteAddr = "192.0.2.1:5000";
    req.tls = c.tls;
    http::Response res;
    h(req, res);
    const std::string text = out.lines(1);
    EXPECT_TRUE(std::regex_match(text, std::regex(c.line))) << text;
  }
}

// Lines are batched per thread; a flush (as at shutdown) must write every line logged so far,
// whole, including those of threads that have already ended.
TEST(RequestLogger, FlushWritesEveryLineWholeIncludingThoseOfEndedThreads) {
  CapturedStdout out;
  auto h = http::requestLogger([](http::Request&, http::Response& res) { res.body = "ok"; });
  constexpr int kThreads = 4;
  constexpr int kRequests = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h, t] {
      for (int i = 0; i < kRequests; ++i) {
        http::Request req;
        req.method = "GET";
        req.target = fmt::format("/t{}/{}", t, i);
        req.host = "panel.example.com";
        req.remoteAddr = "192.0.2.1:5000";
        http::Response res;
        h(req, res);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The flush comes after every worker thread has ended, so their batched lines must still be held
  // somewhere that the flush can reach.
  http::flushAccessLog();

  const std::string text = out.lines(0);  // read at once: nothing may still be on its way
  // The whole-line match catches a line cut short or mixed with another.
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "GET http://panel\.example\.com/t(\d)/(\d+) HTTP/1\.1" )"
                        R"(from 192\.0\.2\.1:5000 - 200 2B in \d+(\.\d+)?(ns|µs|ms|s))");
  std::vector<int> seen(kThreads * kRequests, 0);
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    // Each line marks the slot thread*300+request, so thread 2, request 5 marks slot 605.
    ++seen[std::stoi(m[1]) * kRequests + std::stoi(m[2])];
  }
  // Exactly 1200 slots seen once catches both a lost line and a line written twice.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kRequests);
}

TEST(RequestLogger, DurationsReadLikePrintfsShortestForm) {
  using std::chrono::nanoseconds;
  // Below 1000 ns the value is a whole number of ns; µs use 3 significant digits and ms and s use
  // 4. 999999 ns is 999.999 µs, which rounds to 1e+03µs as %g does. 999960000 ns is 999.96 ms,
  // which rounds to 1000ms.
  const std::pair<long long, std::string> examples[] = {
      {0, "0ns"},           {850, "850ns"},        {1000, "1µs"},          {12345, "12.3µs"},
      {999999, "1e+03µs"},  {1000000, "1ms"},      {2500000, "2.5ms"},     {4567000, "4.567ms"},
      {999960000, "1000ms"}, {1234000000, "1.234s"}, {98765432100, "98.77s"},
  };
  for (const auto& [ns, text] : examples) EXPECT_EQ(http::durationText(nanoseconds(ns)), text) << ns;

  // Against printf's %g on a sweep, leaving out exact halves (which %g rounds by the nearest
  // binary double instead).
  auto reference = [](long long ns) {
    // The unit is chosen from the raw nanosecond count before any rounding, which is why 999999
    // stays in µs.
    const double v = static_cast<double>(ns);
    if (ns < 1000) return fmt::format("{}ns", ns);
    if (ns < 1000000) return fmt::format("{:.3g}µs", v / 1e3);
    if (ns < 1000000000) return fmt::format("{:.4g}ms", v / 1e6);
    return fmt::format("{:.4g}s", v / 1e9);
  };
  auto isHalf = [](long long ns) {
    // A value whose remainder modulo 10, 100 and so on up to 100000 is exactly half of that power
    // sits on a rounding tie, so 12345 (remainder 5 modulo 10) is skipped.
    for (long long p = 10; p <= 100000; p *= 10) {
      if (ns % p == p / 2) return true;
    }
    return false;
  };
  std::vector<long long> sweep;
  for (long long ns = 0; ns < 120000; ++ns) sweep.push_back(ns);
  // Every value below 120000 ns is tested, then values growing by 0.07% each step up to 3e9, so
  // every unit is covered.
  for (double ns = 120000; ns < 3e9; ns *= 1.0007) sweep.push_back(static_cast<long long>(ns));
  int failures = 0;
  for (const long long ns : sweep) {
    if (isHalf(ns)) continue;
    const auto got = http::durationText(nanoseconds(ns));
    // Every mismatch is counted, but only the first five are reported, to keep the output short.
    if (got != reference(ns) && ++failures <= 5) ADD_FAILURE() << ns << ": " << got << " vs " << reference(ns);
  }
}
