#pragma once
// The HTTP/1.1 server: plain and TLS listeners on one set of I/O threads, one coroutine per
// connection, and every request handed to a worker thread so that handlers may block.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
  // Open connections. Beyond it, the idle keep-alive connection waiting longest is closed to
  // make room; when none is idle, the new connection is answered 503 (TLS: closed) at once.
  std::size_t maxConnections = 4096;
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

  // Work that a request for which `wanted` holds needs before its handler and that waits on
  // something else (a database lookup run by another thread): `start` begins it on the I/O
  // thread without blocking and calls `done` once, from any thread, when it is finished; only
  // then is a handler thread taken for the request. Set before start().
  using PrefetchStart = std::function<void(Request&, std::function<void()> done)>;
  void prefetchWhen(std::function<bool(const Request&)> wanted, PrefetchStart start);

  // Limits of every connection; set before listen().
  void setLimits(const ServerLimits& limits);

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
