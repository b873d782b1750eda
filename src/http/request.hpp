#pragma once
// The small request/response interface that handlers, middleware and the router see. The
// Beast server in server.cpp fills a Request, calls the root handler on a worker thread, and
// sends the Response. Nothing here touches a socket, so every handler is testable without one.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovanel::http {

// Case-insensitive header names; several values per name keep their order.
struct CaseInsensitiveLess {
  using is_transparent = void;  // names are looked up as they are given, without a copy
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

class Request {
 public:
  std::string method;       // "GET", "POST", ...
  std::string target;       // the request target as sent: path and query, still escaped
  std::string path;         // the target's path, percent-decoded
  std::string rawQuery;     // the text after "?", still escaped
  std::string protocol = "HTTP/1.1";
  Headers headers;
  std::string body;
  std::string remoteAddr;   // "ip:port" of the client
  std::string host;         // the Host header
  bool tls = false;         // arrived over the TLS listener

  // The first value of a header, or empty.
  std::string header(std::string_view name) const;
  // The value of the first cookie with this name in the Cookie headers, if any.
  std::optional<std::string> cookie(std::string_view name) const;
  // A path parameter of the matched route ("id" for "{id}"), or empty when absent.
  std::string param(std::string_view name) const;
  // A query parameter, decoded, or empty.
  std::string queryParam(std::string_view name) const;

  // Who the request is from, as the authentication middleware found it: a slot whose type that
  // middleware defines (middleware/auth.hpp). Empty until the middleware (or the stage before
  // the handler that it owns) has looked.
  struct Authentication;
  std::shared_ptr<Authentication> authentication;

  // True once the client has closed its connection while the handler runs.
  bool clientGone() const { return gone_ && gone_->load(); }
  void setGoneFlag(std::shared_ptr<std::atomic<bool>> flag) { gone_ = std::move(flag); }

  std::map<std::string, std::string, std::less<>> params;  // filled by the router

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
};

// An open file descriptor, closed with its last owner.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  // A body shared with its owner instead of copied (a cached front-end file): when `shared` is
  // set, the answer carries `length` bytes of it from `offset`, and `body` is not sent.
  std::shared_ptr<const std::string> shared;
  std::size_t sharedOffset = 0;
  std::size_t sharedLength = 0;
  // The file the shared body was read from, when it is kept open: its bytes from offset 0 are
  // the shared body's, so a plain connection may send the body straight from the file.
  std::shared_ptr<const OpenFile> sharedFile;
  // Header lines already in wire form ("Name: value\r\n" each), sent after `headers`: a block
  // that many answers share, held in text that outlives them all. Set through setFixedHeaders,
  // so that a name in it is not also in `headers`.
  std::string_view fixedHeaders;

  void setSharedBody(std::shared_ptr<const std::string> data, std::size_t offset, std::size_t length,
                     std::shared_ptr<const OpenFile> file = nullptr) {
    body.clear();
    sharedFile = std::move(file);
    shared = std::move(data);
    sharedOffset = offset;
    sharedLength = length;
  }
  // The bytes the answer carries, whichever way it holds them.
  std::size_t bodySize() const { return shared ? sharedLength : body.size(); }
  std::string_view bodyView() const {
    return shared ? std::string_view(*shared).substr(sharedOffset, sharedLength) : std::string_view(body);
  }

  // Replaces every value of the header (in `headers`).
  void setHeader(std::string_view name, std::string value);
  void addHeader(std::string_view name, std::string value);
  void removeHeader(std::string_view name);
  // Sends the block after `headers`; it has the last word: a header it names leaves `headers`.
  void setFixedHeaders(std::string_view block);
  // The first value of the header, from `headers` or else from `fixedHeaders`; empty if absent.
  std::string header(std::string_view name) const;

  // Starts the answer afresh (used by the failure catcher).
  void reset() {
    status = 200;
    headers.clear();
    fixedHeaders = {};
    body.clear();
    shared.reset();
    sharedFile.reset();
    aborted = false;
  }

  // Set when the connection must be dropped without an answer (an upgrade request that failed).
  bool aborted = false;
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace drovanel::http
