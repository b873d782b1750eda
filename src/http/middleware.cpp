#include "http/middleware.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log.hpp"

namespace drovanel::http {

namespace {

// The access log: each thread appends its lines to a buffer of its own, and a writer thread
// collects every buffer a few milliseconds after the first line of a batch and writes them with
// one write(2). Why a buffer per thread: with one buffer under one lock the I/O and handler
// threads queued on that lock (a futex wait every few requests); a thread's own lock is only
// ever contended for the moment the writer empties it.
class AccessLog {
 public:
  AccessLog() { std::atexit([] { flushAccessLog(); }); }

  void write(std::string_view line) {
    Buffer& b = mine();
    {
      std::lock_guard lock(b.mu);
      b.text += line;
    }
    // Only the first line of a batch wakes the writer. The writer clears the flag before it
    // empties the buffers, so a line that misses this batch sees it cleared and starts the next.
    if (!pending_.load(std::memory_order_relaxed) && !pending_.exchange(true)) {
      std::call_once(started_, [this] { std::thread([this] { writerLoop(); }).detach(); });
      { std::lock_guard lock(wakeMu_); }
      wakeCv_.notify_one();
    }
  }

  // Writes everything logged so far, on the calling thread.
  void flush() {
    std::lock_guard writing(writeMu_);  // batches leave in the order they were collected
    std::string out;
    {
      std::lock_guard lock(registryMu_);
      for (auto it = buffers_.begin(); it != buffers_.end();) {
        Buffer& b = **it;
        bool orphaned = false;
        {
          std::lock_guard bl(b.mu);
          out += b.text;
          b.text.clear();
          if (b.text.capacity() > kKeptCapacity) std::string().swap(b.text);
          orphaned = !b.owned;
        }
        it = orphaned ? buffers_.erase(it) : it + 1;
      }
    }
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  static constexpr std::size_t kKeptCapacity = 64 * 1024;

  struct Buffer {
    std::mutex mu;
    std::string text;
    bool owned = true;  // false once its thread has ended: dropped after its last lines are out
  };
  // A thread's claim on its buffer; at the thread's end the buffer is left to the writer.
  struct Owner {
    std::shared_ptr<Buffer> buffer;
    ~Owner() {
      if (!buffer) return;
      std::lock_guard lock(buffer->mu);
      buffer->owned = false;
    }
  };

  Buffer& mine() {
    thread_local Owner owner;
    if (!owner.buffer) {
      owner.buffer = std::make_shared<Buffer>();
      std::lock_guard lock(registryMu_);
      buffers_.push_back(owner.buffer);
    }
    return *owner.buffer;
  }

  void writerLoop() {
    for (;;) {
      {
        std::unique_lock lock(wakeMu_);
        wakeCv_.wait(lock, [this] { return pending_.load(); });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pending_.store(false);
      flush();
    }
  }

  std::mutex registryMu_;
  std::vector<std::shared_ptr<Buffer>> buffers_;
  std::mutex writeMu_;
  std::atomic<bool> pending_{false};
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  std::once_flag started_;
};

AccessLog& accessLog() {
  static AccessLog* log = new AccessLog();  // lives as long as the process; its thread uses it
  return *log;
}

// "YYYY/MM/DD HH:MM:SS " in local time, formatted once a second per thread.
const std::string& timestamp() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

constexpr long long kPow10[] = {1, 10, 100, 1'000, 10'000, 100'000, 1'000'000};

// A status in at least three digits ("200", "042").
void appendStatus(std::string& out, int status) {
  if (status >= 0 && status < 1000) {
    const char digits[3] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                            static_cast<char>('0' + status % 10)};
    out.append(digits, 3);
  } else {
    const fmt::format_int text(status);
    out.append(text.data(), text.size());
  }
}

// A duration as the log shows it: "850ns", "12.3µs", "4.567ms", "1.234s": whole nanoseconds,
// microseconds to three significant digits, milliseconds and seconds to four, without trailing
// zeros. Below a second the digits are worked out in integers; printf's %g gives the same text
// but costs more than the rest of the line.
void appendDuration(std::string& out, std::chrono::nanoseconds d) {
  const long long ns = d.count();
  if (ns < 1000) {
    const fmt::format_int text(ns);
    out.append(text.data(), text.size()).append("ns");
    return;
  }
  const bool micro = ns < 1'000'000;
  if (ns < 1'000'000'000) {
    const int shift = micro ? 3 : 6;  // ns = value * 10^shift
    const int digits = micro ? 3 : 4;
    const int whole = ns < 10LL * kPow10[shift] ? 1 : ns < 100LL * kPow10[shift] ? 2 : 3;
    int fraction = digits - whole;
    const long long div = kPow10[shift - fraction];
    long long q = (ns + div / 2) / div;  // the value times 10^fraction, rounded
    if (q == kPow10[digits]) {           // rounded up to one more whole digit
      q /= 10;
      --fraction;
    }
    if (fraction >= 0) {
      while (fraction > 0 && q % 10 == 0) {
        q /= 10;
        --fraction;
      }
      const fmt::format_int text(q);
      const std::string_view t(text.data(), text.size());
      out += t.substr(0, t.size() - fraction);
      if (fraction > 0) {
        out += '.';
        out += t.substr(t.size() - fraction);
      }
      out += micro ? "µs" : "ms";
      return;
    }
  }
  const double v = static_cast<double>(ns);
  const auto to = std::back_inserter(out);
  if (micro) fmt::format_to(to, "{:.3g}µs", v / 1e3);
  else if (ns < 1'000'000'000) fmt::format_to(to, "{:.4g}ms", v / 1e6);
  else fmt::format_to(to, "{:.4g}s", v / 1e9);
}

}  // namespace

void flushAccessLog() { accessLog().flush(); }

std::string durationText(std::chrono::nanoseconds d) {
  std::string out;
  appendDuration(out, d);
  return out;
}

Handler requestLogger(Handler next) {
  static const bool colour = ::isatty(STDOUT_FILENO) != 0;
  return [next = std::move(next)](Request& req, Response& res) {
    const auto start = std::chrono::steady_clock::now();
    next(req, res);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::size_t bytes = req.method == "HEAD" ? 0 : res.bodySize();
    // Appended piece by piece into this thread's buffer: a format string read at run time costs
    // more than the line.
    thread_local std::string line;
    line.clear();
    line += timestamp();
    line += colour ? "\"\033[35m" : "\"";
    line += req.method;
    line += req.tls ? " https://" : " http://";
    line += req.host;
    line += req.target;
    line += ' ';
    line += req.protocol;
    line += colour ? "\033[0m\" from " : "\" from ";
    line += req.remoteAddr;
    line += " - ";
    if (colour) {
      line += res.status < 300 ? "\033[32m" : res.status < 400 ? "\033[36m" : res.status < 500 ? "\033[33m" : "\033[31m";
    }
    appendStatus(line, res.status);
    if (colour) line += "\033[0m";
    line += ' ';
    const fmt::format_int bytesText(bytes);
    line.append(bytesText.data(), bytesText.size());
    line += "B in ";
    appendDuration(line, took);
    line += '\n';
    accessLog().write(line);
    if (line.capacity() > 16 * 1024) std::string().swap(line);  // after a huge URL
  };
}

Handler failureCatcher(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    try {
      next(req, res);
    } catch (const std::exception& e) {
      logging::logf("panic: {} ({} {})", e.what(), req.method, req.path);
      res.reset();
      res.status = 500;
      if (req.header("Connection").find("pgrade") != std::string::npos) res.aborted = true;
    } catch (...) {
      logging::logf("panic: unknown exception ({} {})", req.method, req.path);
      res.reset();
      res.status = 500;
      if (req.header("Connection").find("pgrade") != std::string::npos) res.aborted = true;
    }
  };
}

}  // namespace drovanel::http
