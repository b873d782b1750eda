#include "http/server.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <list>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/worker_pool.hpp"
#include "platform/log.hpp"

namespace drovanel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::uint64_t kMaxBody = 1 << 20;      // request bodies over 1 MiB get 413
constexpr std::uint32_t kMaxHeader = 64 * 1024;  // request line and headers
// The most a connection holds of a request not yet parsed: the headers, with room for what
// follows them in the same reads.
constexpr std::size_t kMaxBuffered = kMaxHeader + 8 * 1024;
// The first read of a request.
constexpr std::size_t kFirstRead = 4096;
// Open connections up to which a new TLS connection keeps its record buffers between requests.
constexpr std::size_t kTlsConnectionsKeepingBuffers = 256;
// Connections beyond the cap that may be open for a moment: while an idle connection asked to
// make room is closing, or while a refused one gets its 503.
constexpr std::size_t kOverCap = 64;
constexpr std::size_t kRefusingMax = 64;
// How long a refused connection is given to read its 503 before it is closed.
constexpr auto kRefuseLinger = std::chrono::seconds(1);
constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 23\r\n"
    "Retry-After: 1\r\nConnection: close\r\n\r\n503 Service Unavailable";

struct WatchState;

// Connections of one I/O thread waiting for a request, longest waiting first: the ones closed to
// make room. One list per I/O thread, not one for the server: every request takes the lock twice
// (waiting, then not), and a lock shared by the threads would move between their caches at each
// request. Other threads take it only to close a connection when the server is full.
struct IdleList {
  std::mutex mu;
  std::list<std::weak_ptr<WatchState>> list;
};

// What every connection shares. The worker pool belongs to the Server, which outlives every
// connection: stop() drains the pool before the I/O context and its connections go away.
struct Shared {
  Handler root;
  std::function<bool(const Request&)> runInline;
  std::function<bool(const Request&)> stageWanted;
  Server::StageStart stageStart;
  WorkerPool* pool = nullptr;
  ServerLimits limits;
  std::shared_ptr<ManualClock> clock;  // null: the steady clock
  std::atomic<std::size_t> open{0};      // connections being served
  std::atomic<std::size_t> refusing{0};  // connections getting their 503
  // One per I/O thread, made before any connection and kept until the server goes.
  std::vector<std::unique_ptr<IdleList>> idle;

  bool closeLongestIdle();
};

// The time limits of a connection, all through one mechanism: one deadline per connection,
// armed before every wait on the client, and when it passes the socket is shut down, which ends
// the pending read or write with an error. Why one deadline and not a timeout per operation: it
// works the same under the plain socket and the TLS stream (whose reads and writes are composed
// of several on the socket); arming is a store, and the single timer is restarted only when a
// deadline moves earlier; a limit that spans many reads (all the headers, a whole body) is a
// deadline left where it is; and the same watch lets the server close an idle connection to
// make room. All its calls happen on the connection's own I/O thread, except the registry of
// idle connections, which is guarded by the Shared lock, and a ManualClock's wake, which posts.
struct WatchState {
  WatchState(tcp::socket& s, ManualClock* c) : timer(s.get_executor()), socket(&s), clock(c) {}
  asio::steady_timer timer;
  tcp::socket* socket;       // null once the connection is gone
  ManualClock* clock;        // null: the steady clock
  // Arming only moves the deadline; the timer is restarted only when it would wake too late.
  // A wait that wakes early waits again for the deadline; one that finds the watch disarmed stops.
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point waitingUntil;  // expiry of the pending wait
  unsigned waitGeneration = 0;                           // a replaced wait's completion does nothing
  bool armed = false;
  bool waiting = false;
  bool fired = false;
  bool idleNow = false;      // on the connection's thread: waiting for a request
  std::chrono::steady_clock::time_point armedAt;  // when the watch was last armed
  // The rest under the IdleList's lock.
  bool listed = false;       // in the IdleList
  std::chrono::steady_clock::time_point idleSince;
  std::list<std::weak_ptr<WatchState>>::iterator listedAt;
  // The connection's entry while it is not in the IdleList. The entry moves between the two
  // lists, so waiting for a request allocates nothing.
  std::list<std::weak_ptr<WatchState>> entry;

  std::chrono::steady_clock::time_point now() const {
    return clock ? clock->now() : std::chrono::steady_clock::now();
  }
  void fire() {
    if (socket == nullptr) return;
    fired = true;
    boost::system::error_code ec;
    socket->shutdown(tcp::socket::shutdown_both, ec);
    socket->cancel(ec);
  }
};

class Watchdog {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr time_point kNoCap = time_point::max();

  // `idle` is the list of the I/O thread that serves the connection.
  Watchdog(tcp::socket& socket, Shared& shared, IdleList& idle)
      : st_(std::make_shared<WatchState>(socket, shared.clock.get())), idle_(idle) {
    st_->entry.push_back(st_);
  }
  ~Watchdog() {
    setIdle(false);
    st_->socket = nullptr;
    st_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  time_point now() const { return st_->now(); }
  // The connection is closed once `limit` has passed from now, or at `cap` if that is sooner.
  void arm(std::chrono::milliseconds limit, time_point cap = kNoCap) {
    st_->armedAt = now();
    st_->deadline = std::min(st_->armedAt + limit, cap);
    st_->armed = true;
    if (st_->clock) st_->clock->noteDeadline(st_->deadline);
    if (!st_->waiting || st_->waitingUntil > st_->deadline) wait(st_);
  }
  void disarm() { st_->armed = false; }
  bool fired() const { return st_->fired; }

  // While idle, the connection may be closed to make room for a new one.
  void setIdle(bool idle) {
    if (st_->idleNow == idle) return;
    st_->idleNow = idle;
    std::lock_guard lock(idle_.mu);
    if (idle) {
      st_->listedAt = st_->entry.begin();
      st_->idleSince = st_->armedAt;
      idle_.list.splice(idle_.list.end(), st_->entry);
      st_->listed = true;
    } else if (st_->listed) {
      st_->entry.splice(st_->entry.end(), idle_.list, st_->listedAt);
      st_->listed = false;
    }
  }

 private:
  static void wait(const std::shared_ptr<WatchState>& st) {
    const unsigned generation = ++st->waitGeneration;
    st->waiting = true;
    st->waitingUntil = st->deadline;
    if (st->clock) {
      st->clock->wakeAt(st->deadline, [weak = std::weak_ptr<WatchState>(st), generation] {
        if (auto s = weak.lock()) asio::post(s->timer.get_executor(), [s, generation] { woke(s, generation); });
      });
      return;
    }
    st->timer.expires_at(st->deadline);
    st->timer.async_wait([st, generation](const boost::system::error_code&) { woke(st, generation); });
  }

  static void woke(const std::shared_ptr<WatchState>& st, unsigned generation) {
    if (generation != st->waitGeneration) return;
    st->waiting = false;
    if (st->socket == nullptr || !st->armed) return;
    if (st->now() >= st->deadline) {
      st->fire();
    } else {
      wait(st);
    }
  }

  std::shared_ptr<WatchState> st_;
  IdleList& idle_;
};

bool Shared::closeLongestIdle() {
  std::shared_ptr<WatchState> st;
  {
    // Every thread's list at once (always taken in the same order), so that the connection
    // waiting longest of them all is the one taken out.
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(idle.size());
    for (auto& l : idle) locks.emplace_back(l->mu);
    IdleList* from = nullptr;
    for (auto& l : idle) {
      while (!l->list.empty() && l->list.front().expired()) l->list.pop_front();
      if (l->list.empty()) continue;
      if (from == nullptr || l->list.front().lock()->idleSince < from->list.front().lock()->idleSince) from = l.get();
    }
    if (from != nullptr) {
      st = from->list.front().lock();
      st->listed = false;
      st->entry.splice(st->entry.end(), from->list, from->list.begin());
    }
  }
  if (!st) return false;
  // Closed on its own thread, and only if it is still waiting: it may have got a request since.
  asio::post(st->timer.get_executor(), [st] {
    if (st->idleNow) st->fire();
  });
  return true;
}

// Counts a connection as open for as long as it lives.
class OpenSlot {
 public:
  explicit OpenSlot(std::atomic<std::size_t>& count) : count_(count) {}
  ~OpenSlot() { --count_; }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

// A completion handler as a plain callable that any thread may call once: it resumes the
// awaiting coroutine on the coroutine's own executor.
template <class Handler>
std::function<void()> resumeOnOwnExecutor(Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  auto h = std::make_shared<Handler>(std::move(handler));
  return [h, ex]() { asio::post(ex, [h]() mutable { std::move (*h)(); }); };
}

// Runs work on a worker thread and resumes the awaiting coroutine on its own executor. With a
// stage, the stage starts first and its end hands the work to the worker itself: the I/O thread
// is not woken in between.
template <class Token>
auto asyncOnPool(WorkerPool& pool, const Server::StageStart* stage, Request& req, std::function<void()> work,
                 Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&pool, stage, &req](auto handler, std::function<void()> w) {
        std::function<void()> toWorker = [&pool, resume = resumeOnOwnExecutor(std::move(handler)),
                                          w = std::move(w)]() mutable {
          pool.submit([resume = std::move(resume), w = std::move(w)]() {
            w();
            resume();
          });
        };
        if (stage != nullptr) (*stage)(req, std::move(toWorker));
        else toWorker();
      },
      token, std::move(work));
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

const boost::system::error_category& beastHttpCategory() {
  return bhttp::make_error_code(bhttp::error::bad_method).category();
}

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(ssl::stream<tcp::socket>& s) { return s.next_layer(); }

// The Date header, formatted once per second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

// The client's address as the access log and handlers show it. Taken from what accept(2)
// returned, which spares a getpeername(2) per connection.
std::string remoteAddress(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// A character that a path segment or query may hold as it is: unreserved, sub-delims, ":", "@",
// "/" and "?". Not "%": an escape sends the target through the full parser.
constexpr std::array<bool, 256> kPlainTargetChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@/?")) t[c] = true;
  return t;
}();

// The common target needs no parser: "/" then plain characters, no escape, not "//" (which the
// full parser reads as an authority). Its path is the text before the first "?", the query the
// text after it.
bool plainOriginForm(std::string_view target) {
  if (target.empty() || target[0] != '/' || (target.size() > 1 && target[1] == '/')) return false;
  return std::all_of(target.begin(), target.end(), [](char c) { return kPlainTargetChars[static_cast<unsigned char>(c)]; });
}

// The path (percent-decoded, "/" when empty) and the raw query of a request target in origin or
// absolute form; false when it is neither, or when its path holds a NUL, which would end it early
// for whatever reads it as a C string (the file system).
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (plainOriginForm(target)) {
    const auto question = target.find('?');
    path = target.substr(0, question);
    rawQuery = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    return true;
  }
  if (auto url = boost::urls::parse_origin_form(target)) {
    path = url->path();
    rawQuery = std::string(url->encoded_query());
  } else if (auto abs = boost::urls::parse_absolute_uri(target)) {
    path = abs->path();
    rawQuery = std::string(abs->encoded_query());
  } else {
    return false;
  }
  if (path.empty()) path = "/";
  return path.find('\0') == std::string::npos;
}

// Fills our Request from Beast's, taking its body; false when the target is not a valid request
// target.
bool toRequest(bhttp::request<bhttp::string_body>& in, Request& out) {
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  out.protocol = in.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  if (!splitTarget(out.target, out.path, out.rawQuery)) return false;
  for (const auto& f : in) out.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  out.host = std::string(in[bhttp::field::host]);
  out.body = std::move(in.body());
  return true;
}

// HTTP/1.1 requests name their Host, and the only transfer coding this server reads is chunked:
// anything else would be read differently by another server on the path.
bool acceptableFraming(const bhttp::request<bhttp::string_body>& h) {
  if (h.version() >= 11 && h.find(bhttp::field::host) == h.end()) return false;
  int codings = 0;
  for (const auto& f : h) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view v = f.value();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (++codings > 1 || !beast::iequals(v, "chunked")) return false;
  }
  return true;
}

// 1xx, 204 and 304 answers never carry a body, nor a length.
bool statusHasBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

bool carriesBody(const Request& req, const Response& res) { return statusHasBody(res.status) && req.method != "HEAD"; }

// The status line and headers of our Response, ready to send: its headers in their order and its
// fixed block, then Date unless it set one, Connection as keep-alive asks for the request's
// version, and the body's length (the length it would have for HEAD; none for statuses that never
// carry a body). A Content-Length or Connection of its own is left out.
// Written into `head`, which a connection keeps from one answer to the next: its room is
// allocated once per connection instead of once per answer.
void responseHead(const Response& res, unsigned version, bool keepAlive, std::string& head) {
  using namespace std::string_view_literals;
  head.clear();
  head.reserve(512);
  head += version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv;
  const fmt::format_int status(res.status);
  head.append(status.data(), status.size());
  head += ' ';
  head += bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  head += "\r\n"sv;
  bool hasDate = false;
  for (const auto& [name, value] : res.headers) {
    if (beast::iequals(name, "Content-Length"sv) || beast::iequals(name, "Connection"sv)) continue;
    hasDate = hasDate || beast::iequals(name, "Date"sv);
    head.append(name).append(": "sv).append(value).append("\r\n"sv);
  }
  head += res.fixedHeaders;
  if (!hasDate) head.append("Date: "sv).append(httpDate()).append("\r\n"sv);
  if (version >= 11 && !keepAlive) head += "Connection: close\r\n"sv;
  if (version < 11 && keepAlive) head += "Connection: keep-alive\r\n"sv;
  if (statusHasBody(res.status)) {
    const fmt::format_int length(res.bodySize());
    head.append("Content-Length: "sv).append(length.data(), length.size()).append("\r\n"sv);
  }
  head += "\r\n"sv;
}

std::string responseHead(const Response& res, unsigned version, bool keepAlive) {
  std::string head;
  responseHead(res, version, keepAlive, head);
  return head;
}

// Sends an answer's head and body piece by piece, each piece within the send time: a client that
// stops reading is dropped, one that reads slowly but steadily gets all of it. The two go out
// together where the transport allows (one send on a plain socket, one record over TLS).
template <class Stream>
awaitable<boost::system::error_code> writeAnswer(Stream& stream, std::string_view head, std::string_view body,
                                                 Watchdog& watch, std::chrono::milliseconds limit) {
  while (!head.empty() || !body.empty()) {
    watch.arm(limit);
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head.data(), head.size()),
                                                   asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await stream.async_write_some(pieces, tuple_awaitable);
    if (ec) co_return ec;
    const std::size_t fromHead = std::min(n, head.size());
    head.remove_prefix(fromHead);
    body.remove_prefix(n - fromHead);
  }
  watch.disarm();
  co_return boost::system::error_code{};
}

// Sends an answer whose body is a kept-open file over a plain connection: the head with MSG_MORE,
// so that it leaves in one packet with the file's first bytes, then the body by sendfile(2),
// which moves the file's pages to the socket without the copy a write from our memory costs
// (a large front-end file is most of the work of serving it). The socket is non-blocking by the
// time the head has gone (Asio sets it for its first asynchronous operation), so a full socket
// buffer is waited for like any write. A file cut short on disk since it was read ends sendfile
// early: the rest comes from the copy in memory, so the answer keeps the length it announced.
awaitable<boost::system::error_code> writeFileAnswer(tcp::socket& socket, std::string_view head, const Response& res,
                                                     Watchdog& watch, std::chrono::milliseconds limit) {
  while (!head.empty()) {
    watch.arm(limit);
    auto [ec, n] = co_await socket.async_send(asio::buffer(head.data(), head.size()), MSG_MORE, tuple_awaitable);
    if (ec) co_return ec;
    head.remove_prefix(n);
  }
  off_t offset = static_cast<off_t>(res.sharedOffset);
  std::size_t left = res.sharedLength;
  while (left > 0) {
    const ssize_t n = ::sendfile(socket.native_handle(), res.sharedFile->fd(), &offset, left);
    if (n > 0) {
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch.arm(limit);
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, tuple_awaitable);
      if (ec) co_return ec;
      continue;
    }
    if (n < 0 && errno != EINVAL && errno != ENOSYS) {
      co_return boost::system::error_code(errno, boost::system::system_category());
    }
    break;  // the file ended early, or cannot be sent from: the rest from memory
  }
  co_return co_await writeAnswer(socket, {}, res.bodyView().substr(res.sharedLength - left), watch, limit);
}

// How reading a request ended: with a request, with nothing to say (the client went or passed a
// time limit), or with a refusal to send before closing.
enum class ReadEnd { request, closed, badRequest, tooLarge };

// What a parse or read error means for the client. A client that closes between or inside a
// request gets nothing; a body over the limit gets 413; any other malformed request (a chunk
// extension or trailer that outgrows the buffer among them) gets 400.
ReadEnd endFor(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return ReadEnd::tooLarge;
  if (ec.category() == beastHttpCategory() && ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message) {
    return ReadEnd::badRequest;
  }
  return ReadEnd::closed;
}

// The plain-text refusal of a request the server could not take; the connection closes after it.
template <class Stream>
awaitable<void> refuse(Stream& stream, Watchdog& watch, const ServerLimits& limits, ReadEnd end) {
  const bool tooLarge = end == ReadEnd::tooLarge;
  Response res;
  res.status = static_cast<int>(tooLarge ? bhttp::status::payload_too_large : bhttp::status::bad_request);
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = tooLarge ? "413 Request Entity Too Large" : "400 Bad Request";
  const std::string head = responseHead(res, 11, false);
  co_await writeAnswer(stream, head, res.body, watch, limits.sendTime);
}

// While a handler runs, notices a client that closes its connection: readable with nothing to
// read means the peer is gone. Pipelined data ends the watch without touching the data.
void watchForClose(tcp::socket& socket, std::shared_ptr<std::atomic<bool>> gone) {
  const int fd = socket.native_handle();
  socket.async_wait(tcp::socket::wait_read, [fd, gone](const boost::system::error_code& ec) {
    if (ec) return;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) gone->store(true);
  });
}

// The routers' failure catcher answers a handler's exception itself; one that still gets here
// (from the root handler's own code) is logged and answered 500 the same way.
void runHandler(Shared& shared, Request& req, Response& res) {
  try {
    shared.root(req, res);
  } catch (const std::exception& e) {
    logging::logf("panic: {} ({} {})", e.what(), req.method, req.path);
    res.reset();
    res.status = 500;
  } catch (...) {
    logging::logf("panic: unknown exception ({} {})", req.method, req.path);
    res.reset();
    res.status = 500;
  }
}

struct Exchange {
  Request req;
  Response res;
};

std::function<void()> makeTask(std::shared_ptr<Shared> shared, std::shared_ptr<Request> req,
                               std::shared_ptr<Response> res) {
  return [shared, req, res]() { runHandler(*shared, *req, *res); };
}

// The intermediate profile of current TLS guidance: TLS 1.2 only with forward-secret AEAD
// suites (no CBC, no SHA-1, no static RSA key exchange); TLS 1.3 keeps OpenSSL's suites.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

void offerSessionResumption(SSL_CTX* ctx);

Result<std::shared_ptr<ssl::context>> makeTlsContext(const TlsFiles& files) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression);
  offerSessionResumption(ctx->native_handle());
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(ctx->native_handle(), kTls12Ciphers) != 1) return Error("tls: cipher list refused");
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(files.certFile, ec);
  if (ec) return Error("tls: load certificate " + files.certFile + ": " + ec.message());
  ctx->use_private_key_file(files.keyFile, ssl::context::pem, ec);
  if (ec) return Error("tls: load key " + files.keyFile + ": " + ec.message());
  return ctx;
}

// The TLS context for new connections. A renewed certificate is picked up without a restart:
// at most once a second the two files are looked at, and when either changed a new context is
// loaded for the connections that follow. One that fails to load (a key that no longer matches
// while the pair is being replaced) leaves the previous context in use.
class TlsContextSource {
 public:
  TlsContextSource(TlsFiles files, std::shared_ptr<ssl::context> ctx)
      : files_(std::move(files)), ctx_(std::move(ctx)), identity_(identity()) {}

  std::shared_ptr<ssl::context> current() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now - checkedAt_ < std::chrono::seconds(1)) return ctx_;
    checkedAt_ = now;
    auto seen = identity();
    if (seen == identity_) return ctx_;
    identity_ = seen;
    if (auto fresh = makeTlsContext(files_)) ctx_ = std::move(*fresh);
    return ctx_;
  }

 private:
  // What identifies the files' contents cheaply: device, inode, size and change time of each.
  std::vector<long long> identity() const {
    std::vector<long long> out;
    for (const auto* path : {&files_.certFile, &files_.keyFile}) {
      struct stat st {};
      if (::stat(path->c_str(), &st) != 0) {
        out.insert(out.end(), {-1, -1, -1, -1, -1});
        continue;
      }
      out.insert(out.end(), {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                             static_cast<long long>(st.st_size), static_cast<long long>(st.st_ctim.tv_sec),
                             static_cast<long long>(st.st_ctim.tv_nsec)});
    }
    return out;
  }

  TlsFiles files_;
  std::mutex mu_;
  std::shared_ptr<ssl::context> ctx_;
  std::vector<long long> identity_;
  std::chrono::steady_clock::time_point checkedAt_{};
};

using Parser = bhttp::request_parser<bhttp::string_body>;

// Reads one request into the parser, each part within its time limit: a new connection has the
// header time for all of its headers, a kept-alive one the idle time for the first byte of the
// next request and then the header time; a body has the send time for each piece and the body
// time for all of it, so that neither a stalled nor a trickling client holds the connection.
template <class Stream>
awaitable<ReadEnd> readRequest(Stream& stream, beast::flat_buffer& buffer, Parser& parser, Watchdog& watch,
                               const ServerLimits& limits, bool first) {
  // Waiting for a request: may be closed sooner when the server is full and needs the room.
  if (buffer.size() == 0) {
    watch.arm(first ? limits.headerTime : limits.idleTime);
    watch.setIdle(true);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), tuple_awaitable);
    watch.setIdle(false);
    if (ec || watch.fired()) co_return ReadEnd::closed;
    buffer.commit(n);
  }
  if (!first) watch.arm(limits.headerTime);
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
  if (watch.fired()) co_return ReadEnd::closed;
  if (ec) co_return endFor(ec);
  if (!acceptableFraming(parser.get())) co_return ReadEnd::badRequest;
  if (auto len = parser.content_length(); len && *len > kMaxBody) co_return ReadEnd::tooLarge;
  if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), tuple_awaitable);
    if (wec) co_return ReadEnd::closed;
  }
  if (!parser.is_done()) {
    const auto bodyEnds = watch.now() + limits.bodyTime;
    do {
      watch.arm(limits.sendTime, bodyEnds);
      auto [bec, bn] = co_await bhttp::async_read_some(stream, buffer, parser, tuple_awaitable);
      if (watch.fired()) co_return ReadEnd::closed;
      if (bec) co_return endFor(bec);
    } while (!parser.is_done());
  }
  watch.disarm();
  co_return ReadEnd::request;
}

// Runs the request's handler on a worker, after the request's stage when it has one. While it
// runs there, a client that closes its connection is noticed (Request::clientGone).
template <class Stream>
awaitable<void> handOff(Stream& stream, std::shared_ptr<Shared> shared, std::shared_ptr<Request> req,
                        std::shared_ptr<Response> res, std::shared_ptr<std::atomic<bool>> gone) {
  const Server::StageStart* stage =
      shared->stageWanted && shared->stageWanted(*req) ? &shared->stageStart : nullptr;
  watchForClose(lowest(stream), std::move(gone));
  // A named task: GCC 12 mishandles temporaries with captures inside co_await expressions.
  std::function<void()> task = makeTask(shared, req, res);
  co_await asyncOnPool(*shared->pool, stage, *req, std::move(task), use_awaitable);
  boost::system::error_code cancelEc;
  lowest(stream).cancel(cancelEc);
}

// One connection: read a request, handle it, write its answer, for as long as the client keeps
// the connection and its time limits.
template <class Stream>
awaitable<void> serveConnection(Stream& stream, std::shared_ptr<Shared> shared, bool tls, Watchdog& watch,
                                tcp::endpoint peer) {
  const ServerLimits& limits = shared->limits;
  const std::string remote = remoteAddress(peer);
  // What a request holds unparsed at once is its headers, or the header line of one chunk, or
  // its trailer: the buffer is bounded, so a chunk extension or trailer that never ends is
  // refused instead of growing without end.
  beast::flat_buffer buffer(kMaxBuffered);
  // Set while a handler runs if the client closes the connection; cleared for each request. The
  // watch of one request is cancelled before the next request is read.
  const auto gone = std::make_shared<std::atomic<bool>>(false);
  std::string head;
  for (bool first = true;; first = false) {
    Parser parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxBody);
    ReadEnd end = co_await readRequest(stream, buffer, parser, watch, limits, first);
    auto exchange = std::make_shared<Exchange>();  // the two in one allocation
    std::shared_ptr<Request> req(exchange, &exchange->req);
    std::shared_ptr<Response> res(exchange, &exchange->res);
    if (end == ReadEnd::request && !toRequest(parser.get(), *req)) end = ReadEnd::badRequest;
    if (end != ReadEnd::request) {
      if (end != ReadEnd::closed) co_await refuse(stream, watch, limits, end);
      co_return;
    }
    req->remoteAddr = remote;
    req->tls = tls;
    gone->store(false);
    req->setGoneFlag(gone);

    // Requests that never block run on the I/O thread itself, the others on a worker.
    if (shared->runInline && shared->runInline(*req)) runHandler(*shared, *req, *res);
    else co_await handOff(stream, shared, req, res, gone);
    if (res->aborted) co_return;

    // A client that only shut down its sending side still reads: it gets its answer, and only
    // a failed write gives up on it.
    const bool keepAlive = parser.get().keep_alive();
    responseHead(*res, parser.get().version(), keepAlive, head);
    const std::string_view body = carriesBody(*req, *res) ? res->bodyView() : std::string_view();
    boost::system::error_code wec;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (res->sharedFile && !body.empty()) wec = co_await writeFileAnswer(stream, head, *res, watch, limits.sendTime);
      else wec = co_await writeAnswer(stream, head, body, watch, limits.sendTime);
    } else {
      wec = co_await writeAnswer(stream, head, body, watch, limits.sendTime);
    }
    if (wec || !keepAlive || gone->load()) co_return;
  }
}

awaitable<void> runPlainSession(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<Shared> shared, IdleList* idle) {
  OpenSlot slot(shared->open);
  Watchdog watch(socket, *shared, *idle);
  co_await serveConnection(socket, shared, false, watch, peer);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

// A name a Location may carry as it is: a host name or IPv4 address, or an IPv6 address in
// brackets, each with an optional port. Anything else in a Host header is refused rather than
// echoed into the answer.
bool plainHostHeader(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  std::string_view name = host;
  std::string_view port;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    name = host.substr(1, close - 1);
    if (name.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                            std::string_view::npos) {
      return false;
    }
  }
  return port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
}

// The address this end of the connection was reached at, as a Host header would name it.
std::string localHost(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.local_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  const std::string port = std::to_string(ep.port());
  return addr.is_v6() ? "[" + addr.to_string() + "]:" + port : addr.to_string() + ":" + port;
}

// A plain HTTP request that reached the TLS port (a bookmarked http:// address of a panel
// that has since moved to TLS) is sent to the same host, port and target over https. Its
// first bytes are already in `buffer`. The redirect is temporary: this port may serve plain
// HTTP again one day, and a browser would otherwise remember the redirect for good.
awaitable<void> redirectToHttps(tcp::socket& socket, beast::flat_buffer& buffer, Shared& shared, Watchdog& watch) {
  const ServerLimits& limits = shared.limits;
  Parser parser;
  parser.header_limit(kMaxHeader);
  parser.body_limit(kMaxBody);
  watch.arm(limits.headerTime);
  const ReadEnd end = co_await readRequest(socket, buffer, parser, watch, limits, true);
  if (end == ReadEnd::closed) co_return;
  const auto& in = parser.get();
  std::string host = end == ReadEnd::request ? std::string(in[bhttp::field::host]) : std::string();
  if (end == ReadEnd::request && host.empty() && in.version() < 11) host = localHost(socket);
  if (end != ReadEnd::request || !plainHostHeader(host)) {
    co_await refuse(socket, watch, limits, end == ReadEnd::tooLarge ? ReadEnd::tooLarge : ReadEnd::badRequest);
    co_return;
  }
  // The target as the client sent it, when it is a path; any other form starts again at "/".
  const std::string_view target = in.target();
  const std::string location =
      "https://" + host + std::string(target.starts_with('/') ? target : std::string_view("/"));
  Response res;
  res.status = static_cast<int>(bhttp::status::temporary_redirect);
  res.setHeader("Location", location);
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = "This port speaks HTTPS: " + location + "\n";
  const std::string head = responseHead(res, in.version(), false);
  const std::string_view body = in.method() == bhttp::verb::head ? std::string_view() : std::string_view(res.body);
  co_await writeAnswer(socket, head, body, watch, limits.sendTime);
}

awaitable<void> runTlsSession(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<Shared> shared,
                              std::shared_ptr<ssl::context> ctx, IdleList* idle) {
  OpenSlot slot(shared->open);
  ssl::stream<tcp::socket> stream(std::move(socket), *ctx);
  // The stream frees OpenSSL's record buffers (about 17 KB each way) whenever they are empty and
  // takes them again for the next record: two large allocations per request. While connections
  // are few, each keeps its buffers; beyond that, idle connections hold none.
  if (shared->open.load() <= kTlsConnectionsKeepingBuffers) {
    SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  }
  Watchdog watch(stream.next_layer(), *shared, *idle);
  watch.arm(shared->limits.handshakeTime);
  // The first bytes tell a TLS client (a handshake record, 0x16) from one speaking plain HTTP
  // (a method's letters). They are read here and handed to the handshake, which costs nothing
  // over letting the handshake read them itself.
  beast::flat_buffer first(kMaxBuffered);
  {
    auto [rec, n] = co_await stream.next_layer().async_read_some(first.prepare(kFirstRead), tuple_awaitable);
    if (rec || watch.fired()) co_return;
    first.commit(n);
  }
  const auto lead = static_cast<unsigned char>(*static_cast<const char*>(first.data().data()));
  if (lead >= 'A' && lead <= 'Z') {
    co_await redirectToHttps(stream.next_layer(), first, *shared, watch);
    if (watch.fired()) co_return;
    boost::system::error_code sec;
    stream.next_layer().shutdown(tcp::socket::shutdown_send, sec);
    co_return;
  }
  auto [ec, used] = co_await stream.async_handshake(ssl::stream_base::server, first.data(), tuple_awaitable);
  if (ec || watch.fired()) co_return;
  co_await serveConnection(stream, shared, true, watch, peer);
  if (watch.fired()) co_return;
  // A peer that closes without close_notify (ssl::error::stream_truncated) is common and harmless;
  // one that never answers it is given the handshake time.
  watch.arm(shared->limits.handshakeTime);
  co_await stream.async_shutdown(tuple_awaitable);
}

// A connection over the cap with nothing idle to close: a plain one is told so, a TLS one (which
// cannot be told without a handshake) is closed. What the client already sent is read and
// dropped before closing, since closing with unread data resets the connection and the client
// could lose the answer.
awaitable<void> refuseConnection(tcp::socket socket, std::shared_ptr<Shared> shared, IdleList* idle) {
  OpenSlot slot(shared->refusing);
  Watchdog watch(socket, *shared, *idle);
  watch.arm(kRefuseLinger);
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kTooManyConnections), tuple_awaitable);
  if (wec) co_return;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char sink[4096];
  for (;;) {
    auto [rec, rn] = co_await socket.async_read_some(asio::buffer(sink), tuple_awaitable);
    if (rec) co_return;
  }
}

// `idle` is the list of the I/O thread that runs the acceptor, and so its connections.
awaitable<void> acceptLoop(tcp::acceptor acceptor, std::shared_ptr<Shared> shared, std::shared_ptr<TlsContextSource> tls,
                           IdleList* idle) {
  // The TLS context for new connections, asked of the shared source at most once a second: the
  // source takes a lock that the accepting threads would otherwise share at every connection.
  std::shared_ptr<ssl::context> tlsContext;
  std::chrono::steady_clock::time_point tlsContextAt{};
  for (;;) {
    // A new connection lives on the I/O context of the acceptor that took it.
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor.async_accept(peer, tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and similar: wait a moment instead of spinning.
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(tuple_awaitable);
      continue;
    }
    boost::system::error_code ignored;
    // Over the cap: room is made by closing the connection idle longest; with none idle (or
    // too many already closing), the new one is refused at once and the accept loop goes on.
    const std::size_t open = ++shared->open;
    if (open > shared->limits.maxConnections &&
        (open > shared->limits.maxConnections + kOverCap || !shared->closeLongestIdle())) {
      --shared->open;
      if (!tls && shared->refusing.load() < kRefusingMax) {
        ++shared->refusing;
        auto ex = socket.get_executor();
        asio::co_spawn(ex, refuseConnection(std::move(socket), shared, idle), asio::detached);
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    if (tls) {
      const auto now = std::chrono::steady_clock::now();
      if (!tlsContext || now - tlsContextAt >= std::chrono::seconds(1)) {
        tlsContext = tls->current();
        tlsContextAt = now;
      }
      asio::co_spawn(ex, runTlsSession(std::move(socket), peer, shared, tlsContext, idle), asio::detached);
    }
    else asio::co_spawn(ex, runPlainSession(std::move(socket), peer, shared, idle), asio::detached);
  }
}

// Returning browsers skip the full handshake: TLS 1.3 session tickets (stateless, keys made
// by OpenSSL per listener) and, for TLS 1.2, a bounded server-side session cache as well.
constexpr long kTlsSessionCacheSize = 10000;
constexpr long kTlsSessionLifetimeSec = 3600;

void offerSessionResumption(SSL_CTX* ctx) {
  static const unsigned char kSessionContext[] = "drovanel-email";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx, kTlsSessionCacheSize);
  SSL_CTX_set_timeout(ctx, kTlsSessionLifetimeSec);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
}

}  // namespace

struct Server::Impl {
  // Declared before the I/O context so that it is destroyed after it.
  WorkerPool pool;
  // One I/O context per thread, each run by that thread alone: no lock is shared between the
  // I/O threads. Each accepts connections itself and serves those it accepted.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::shared_ptr<Shared> shared;
  std::vector<std::thread> threads;
  unsigned ioThreads = 1;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

Server::Server(Handler root, unsigned ioThreads) : impl_(std::make_unique<Impl>()) {
  impl_->shared = std::make_shared<Shared>();
  impl_->shared->root = std::move(root);
  impl_->shared->pool = &impl_->pool;
  impl_->ioThreads = ioThreads != 0 ? ioThreads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < impl_->ioThreads; ++i) {
    // Every socket and timer of a context is only ever worked by that context's thread (other
    // threads post to it), so its reactor needs no lock per socket operation: the hint drops
    // the lock and unlock of each read, write and wake-up. Posting keeps its lock.
    impl_->contexts.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    impl_->shared->idle.push_back(std::make_unique<IdleList>());
    impl_->guards.emplace_back(impl_->contexts.back()->get_executor());
  }
}

Server::~Server() { stop(); }

Result<unsigned short> Server::listen(const std::string& host, const std::string& port,
                                      const std::optional<TlsFiles>& tls) {
  const std::string addr = host + ":" + port;
  unsigned long portNumber = 0;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (portNumber = std::stoul(port)) > 65535) {
    return Error("listen tcp: address " + addr + ": invalid port");
  }

  std::shared_ptr<TlsContextSource> ctx;
  if (tls) {
    auto first = makeTlsContext(*tls);
    if (!first) return first.error();
    ctx = std::make_shared<TlsContextSource>(*tls, std::move(*first));
  }

  tcp::acceptor acceptor(*impl_->contexts.front());
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNumber));
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      ec.clear();
      if (acceptor.is_open()) acceptor.close(ec);
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(portNumber));
      acceptor.open(ep.protocol(), ec);
    }
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (ec) return Error("listen tcp " + addr + ": " + ec.message());
    ep = tcp::endpoint(a, static_cast<unsigned short>(portNumber));
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return Error("listen tcp " + addr + ": socket: " + ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return Error("listen tcp " + addr + ": bind: " + lowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp " + addr + ": listen: " + ec.message());
  const unsigned short bound = acceptor.local_endpoint().port();
  // Every I/O thread accepts from the one listening socket (each through a descriptor of its
  // own): a thread busy with handshakes does not hold up accepting, and the threads with room
  // take the new connections. The port stays this socket's alone.
  std::vector<std::pair<tcp::acceptor, std::size_t>> acceptors;  // with the index of its thread
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    const int fd = ::dup(acceptor.native_handle());
    if (fd < 0) break;
    tcp::acceptor extra(*impl_->contexts[i]);
    extra.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      break;
    }
    acceptors.emplace_back(std::move(extra), i);
  }
  acceptors.emplace_back(std::move(acceptor), 0);
  for (auto& [a, thread] : acceptors) {
    auto ex = a.get_executor();
    asio::co_spawn(ex, acceptLoop(std::move(a), impl_->shared, ctx, impl_->shared->idle[thread].get()), asio::detached);
  }
  return bound;
}

void Server::setLimits(const ServerLimits& limits) { impl_->shared->limits = limits; }

void Server::runInlineWhen(std::function<bool(const Request&)> predicate) {
  impl_->shared->runInline = std::move(predicate);
}

void Server::stageBeforeHandler(std::function<bool(const Request&)> wanted, StageStart start) {
  impl_->shared->stageWanted = std::move(wanted);
  impl_->shared->stageStart = std::move(start);
}

void Server::useClock(std::shared_ptr<ManualClock> clock) { impl_->shared->clock = std::move(clock); }

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::advance(std::chrono::milliseconds by) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    now_ += by;
    const auto end = wakes_.upper_bound(now_);
    for (auto it = wakes_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    wakes_.erase(wakes_.begin(), end);
  }
  for (auto& wake : due) wake();
}

ManualClock::time_point ManualClock::lastDeadline() const {
  std::lock_guard lock(mu_);
  return last_;
}

std::uint64_t ManualClock::deadlinesSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void ManualClock::noteDeadline(time_point deadline) {
  std::lock_guard lock(mu_);
  last_ = deadline;
  ++set_;
}

void ManualClock::wakeAt(time_point at, std::function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    if (at > now_) {
      wakes_.emplace(at, std::move(wake));
      return;
    }
  }
  wake();
}

void Server::start() {
  for (auto& ctx : impl_->contexts) impl_->threads.emplace_back([c = ctx.get()] { c->run(); });
}

void Server::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->stopped; });
}

void Server::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->guards.clear();
  for (auto& ctx : impl_->contexts) ctx->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  // Handlers still running post their completion to the stopped context; let them finish
  // before the context (and the connections waiting in it) is destroyed.
  impl_->pool.waitIdle();
  impl_->cv.notify_all();
}

}  // namespace drovanel::http
