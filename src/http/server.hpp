#pragma once
// The HTTP/1.1 server: plain and TLS listeners on one set of I/O threads, one coroutine per
// connection, and every request handed to a worker thread so that handlers may block.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/request.hpp"
#include "platform/error.hpp"

namespace drovanel::http {

struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

// What one client may hold of the server, and for how long. Every wait on a client is bounded:
// a connection that passes a limit is closed, so slow and idle clients cannot pile up.
struct ServerLimits {
  // From the first byte of a request (or from accepting the connection) to its last header.
  std::chrono::milliseconds headerTime{std::chrono::seconds(20)};
  // A keep-alive connection waiting for its next request.
  std::chrono::milliseconds idleTime{std::chrono::seconds(60)};
  // The TLS handshake of a new connection, and the closing exchange of one.
  std::chrono::milliseconds handshakeTime{std::chrono::seconds(10)};
  // A request body, or an answer, that makes no progress for this long (a client that does not
  // read): measured per piece written or read, so a large file on a slow line is not cut off.
  std::chrono::milliseconds sendTime{std::chrono::seconds(60)};
  // A whole request body, from its first byte to its last, however steadily it trickles in.
  // Request bodies are small (1 MiB at most), so this only ever ends a client holding the
  // connection open on purpose.
  std::chrono::milliseconds bodyTime{std::chrono::seconds(60)};
  // Open connections. Beyond it, the idle keep-alive connection waiting longest is closed to
  // make room; when none is idle, the new connection is answered 503 (TLS: closed) at once.
  std::size_t maxConnections = 4096;
};

// A clock that a test moves by hand, for the connections' time limits (Server::useClock): the
// limits are then checked when it moves instead of when real time passes. It starts at the
// steady clock's present and moves only when told. Thread-safe.
class ManualClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  time_point now() const;
  // Moves the clock on; every limit that has passed is enforced.
  void advance(std::chrono::milliseconds by);
  // The deadline a connection's limit was last set to, and how many times one was set: a test
  // waits on these to know the server has reached a wait before it moves the clock.
  time_point lastDeadline() const;
  std::uint64_t deadlinesSet() const;

  // For the server: a limit was set to `deadline`; `wake` is to be called (from any thread) once
  // the clock has reached `at`.
  void noteDeadline(time_point deadline);
  void wakeAt(time_point at, std::function<void()> wake);

 private:
  mutable std::mutex mu_;
  time_point now_ = std::chrono::steady_clock::now();
  time_point last_{};
  std::uint64_t set_ = 0;
  std::multimap<time_point, std::function<void()>> wakes_;
};

class Server {
 public:
  // ioThreads 0: one per core.
  explicit Server(Handler root, unsigned ioThreads = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (host empty: every interface) and starts accepting once the server runs.
  // Returns the bound port. Fails when the port text is invalid, the address is in use, or the
  // certificate or key cannot be loaded.
  Result<unsigned short> listen(const std::string& host, const std::string& port,
                                const std::optional<TlsFiles>& tls = std::nullopt);

  // Requests for which the predicate holds run on the I/O thread itself instead of a worker:
  // only for handlers that never block (the setup status, front-end files), where the two
  // thread hops would cost more than the work. Set before start().
  void runInlineWhen(std::function<bool(const Request&)> predicate);

  // A stage before the handler, for requests for which `wanted` holds: work that waits on
  // something else (a database lookup run by another thread). `start` begins it on the I/O
  // thread without blocking and calls `done` once, from any thread, when it is finished; `done`
  // hands the request straight to a handler thread. Set before start().
  using StageStart = std::function<void(Request&, std::function<void()> done)>;
  void stageBeforeHandler(std::function<bool(const Request&)> wanted, StageStart start);

  // Limits of every connection; set before listen().
  void setLimits(const ServerLimits& limits);
  // Measures the limits on `clock` instead of the steady clock (tests); set before listen().
  void useClock(std::shared_ptr<ManualClock> clock);

  // Starts the I/O threads and returns.
  void start();
  // Blocks the calling thread until stop().
  void wait();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovanel::http
