#pragma once
// The HTTP/1.1 server: plain and TLS listeners on one set of I/O threads, one coroutine per
// connection, and every request handed to a worker thread so that handlers may block.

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
