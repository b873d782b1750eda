#pragma once
// The panel's MariaDB access: connection parameters parsed from the connection-string form,
// one connection (for provisioning code that talks to the server as root), and the shared pool
// that every handler uses. Every call here blocks on the network: never call it on an I/O thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/settings.hpp"

namespace drovanel::db {

// Points in time read from and written to the database, always UTC.
using Time = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z": UTC, to the second.
std::string formatTime(Time t);

// Time limits of every database connection, used where the connection string sets none: a
// database that stops answering gives an error after these, never a thread held for good.
inline constexpr unsigned kConnectTimeoutSec = 5;
inline constexpr unsigned kReadTimeoutSec = 10;
inline constexpr unsigned kWriteTimeoutSec = 10;
// How long a caller waits for a connection when all are busy before it gets an error.
inline constexpr std::chrono::milliseconds kAcquireTimeout{10000};
// Connections beyond the idle limit are closed once they have been idle this long, not at the
// moment they are released: under steady load they are wanted again at once.
inline constexpr std::chrono::milliseconds kSurplusIdleTime{3000};

enum class TLSMode { Off, Preferred, SkipVerify, Verify };

// Everything needed to reach one server. A non-empty unixSocket means the Unix socket;
// otherwise TCP to host:port (never the socket, even for "localhost").
struct ConnParams {
  std::string user;
  std::string password;
  std::string host;
  unsigned port = 3306;
  std::string database;
  std::string unixSocket;

  // Options of the connection string; the defaults are what a plain string gives.
  std::string charset = "utf8mb4";
  // Time limits in seconds; 0 means the defaults kConnectTimeoutSec, kReadTimeoutSec and
  // kWriteTimeoutSec above, so no connection ever waits without a limit.
  unsigned connectTimeoutSec = 0;
  unsigned readTimeoutSec = 0;
  unsigned writeTimeoutSec = 0;
  TLSMode tls = TLSMode::Off;
  bool clientFoundRows = false;
  // Unknown options of the connection string: session variables set on every new connection.
  std::vector<std::pair<std::string, std::string>> sessionVariables;
};

// Parses "user:password@tcp(host:port)/dbname?param=value&...", also "unix(/path)" and the
// defaults of an omitted part (tcp to 127.0.0.1:3306). Malformed text is an error, never a crash.
Result<ConnParams> parseDSN(std::string_view dsn);

// The connection string of the settings: DATABASE_URL when non-empty, otherwise
// "DB_USER:DB_PASSWORD@tcp(DB_HOST:DB_PORT)/DB_NAME?parseTime=true" with their defaults.
std::string connectionString(const env::Settings& settings);

// `name` as a backtick-quoted identifier, backticks inside doubled.
std::string quoteIdentifier(std::string_view name);

// One bound value of a prepared statement. Text is borrowed: it must outlive the call, which
// it does when values are passed straight to exec/query.
class Param {
 public:
  using Value = std::variant<std::monostate, std::string_view, std::int64_t, std::uint64_t, double, Time>;

  Param(std::nullptr_t) {}
  Param(std::string_view v) : v_(v) {}
  Param(const std::string& v) : v_(std::string_view(v)) {}
  Param(const char* v) : v_(std::string_view(v)) {}
  Param(bool v) : v_(std::int64_t{v ? 1 : 0}) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Param(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }
  Param(double v) : v_(v) {}
  Param(Time v) : v_(v) {}
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) v_ = Param(*v).v_;
  }

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// One column value of a result row.
using Value = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, Time>;

// A result row with typed getters. Integer and time columns arrive typed; the getters also
// convert text where that is unambiguous. NULL reads as the empty/zero value in the plain
// getters and as nullopt in the opt* ones. An index out of range is a programming fault.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& at(std::size_t i) const { return values_.at(i); }
  bool isNull(std::size_t i) const { return std::holds_alternative<std::monostate>(at(i)); }

  std::string text(std::size_t i) const;
  std::optional<std::string> optText(std::size_t i) const;
  std::int64_t int64(std::size_t i) const;
  std::uint64_t uint64(std::size_t i) const;
  std::optional<std::int64_t> optInt64(std::size_t i) const;
  double float64(std::size_t i) const;
  Time time(std::size_t i) const;
  std::optional<Time> optTime(std::size_t i) const;

 private:
  std::vector<Value> values_;
};

struct ExecResult {
  std::uint64_t affected = 0;
  std::uint64_t insertId = 0;
};

// The error of a single-row read that found no row (ErrorKind::NoRows).
Error noRows();

// exec, query and queryRow with their values as plain arguments, for any class that runs
// statements with a list of bound parameters (Connection and Pool).
template <class Self>
class StatementRunner {
 public:
  template <class... Args>
  Result<ExecResult> exec(std::string_view sql, const Args&... args) {
    const Param params[] = {Param(args)..., Param(nullptr)};
    return self().execParams(sql, std::span<const Param>(params, sizeof...(Args)));
  }
  template <class... Args>
  Result<std::vector<Row>> query(std::string_view sql, const Args&... args) {
    const Param params[] = {Param(args)..., Param(nullptr)};
    return self().queryParams(sql, std::span<const Param>(params, sizeof...(Args)));
  }
  // The first row, or the no-row error.
  template <class... Args>
  Result<Row> queryRow(std::string_view sql, const Args&... args) {
    const Param params[] = {Param(args)..., Param(nullptr)};
    return self().queryRowParams(sql, std::span<const Param>(params, sizeof...(Args)));
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// One client connection. Statements with values run as prepared statements (cached per
// connection); statements without values are sent as text. Not thread-safe: one user at a time.
class Connection : public StatementRunner<Connection> {
 public:
  // Prepares a connection from the parameters without touching the network; it connects on
  // first use (ping, exec, query). Fails only when the parameters cannot be used.
  static Result<std::unique_ptr<Connection>> open(const ConnParams& params);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects (and sets up the session) if not yet connected.
  Status connect();
  // Connects if not yet connected, then exchanges one request with the server.
  Status ping();


  Result<ExecResult> execParams(std::string_view sql, std::span<const Param> params);
  Result<std::vector<Row>> queryParams(std::string_view sql, std::span<const Param> params);
  Result<Row> queryRowParams(std::string_view sql, std::span<const Param> params);

  // `text` escaped for a quoted SQL string literal by the rules of this connection (its
  // character set and SQL mode); connects first if needed. Without a connection it falls back
  // to the client's standard rules.
  std::string escapeString(std::string_view text);

  // True once the connection failed in a way that makes it unusable (lost, out of sync).
  bool broken() const { return broken_; }
  // True when the server has closed this connection since its last use (restart, wait_timeout):
  // an idle connection has nothing to read, so anything readable means the end.
  bool closedByServer() const;
  bool connected() const { return connected_; }

 private:
  explicit Connection(ConnParams params);
  struct Impl;
  Status setupSession();
  void disconnect();
  Error lastError();
  void noteFailure(int code);
  Result<std::pair<ExecResult, std::vector<Row>>> run(std::string_view sql, std::span<const Param> params,
                                                      bool wantRows);
  Result<std::pair<ExecResult, std::vector<Row>>> runText(std::string_view sql, bool wantRows);
  Result<std::pair<ExecResult, std::vector<Row>>> runPrepared(std::string_view sql, std::span<const Param> params,
                                                              bool wantRows);

  ConnParams params_;
  std::unique_ptr<Impl> impl_;
  bool connected_ = false;
  bool broken_ = false;
};

// A pool of connections to one database, shared by every request: at most maxOpen open. A
// released connection stays open; once more than maxIdle are idle, those that stay unused for
// surplusIdleTime are closed (by the pool's own reaper thread), so a busy pool keeps its
// connections and a quiet one shrinks back to maxIdle. Connections are reused most recently
// released first, so the surplus is what load no longer needs. A caller that finds all
// connections busy waits for one, at most acquireTimeout. A connection that the server has
// closed is detected before reuse and replaced, so the pool recovers by itself after a server
// restart. Thread-safe. Leases must not outlive the pool.
class Pool : public StatementRunner<Pool> {
 public:
  struct Limits {
    int maxOpen = 25;
    int maxIdle = 5;
    std::chrono::milliseconds surplusIdleTime = kSurplusIdleTime;
    std::chrono::milliseconds acquireTimeout = kAcquireTimeout;
  };
  Pool(ConnParams params, int maxOpen, int maxIdle);
  Pool(ConnParams params, Limits limits);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection held for a sequence of statements; returned to the pool on destruction.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // Waits for a connection (opening a new one when fewer than maxOpen are open), at most the
  // acquire time-out.
  Result<Lease> acquire();

  Status ping();


  Result<ExecResult> execParams(std::string_view sql, std::span<const Param> params);
  Result<std::vector<Row>> queryParams(std::string_view sql, std::span<const Param> params);
  Result<Row> queryRowParams(std::string_view sql, std::span<const Param> params);

  struct Stats {
    int open = 0;
    int idle = 0;
    int waiting = 0;
    std::uint64_t opened = 0;         // connections opened since the pool was made
    std::uint64_t waitCount = 0;      // acquisitions that had to wait
    std::uint64_t waitTimeouts = 0;   // acquisitions that gave up waiting
    std::uint64_t maxIdleClosed = 0;  // surplus connections closed after staying idle
    std::uint64_t staleClosed = 0;    // idle connections found closed by the server
  };
  Stats stats() const;
  const ConnParams& params() const { return params_; }

 private:
  struct IdleConnection {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  void release(std::unique_ptr<Connection> conn);
  void reap();

  const ConnParams params_;
  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::condition_variable reaperWake_;
  // Oldest first: acquire takes from the back, the reaper closes from the front.
  std::deque<IdleConnection> idle_;
  int open_ = 0;
  int waiting_ = 0;
  bool stopping_ = false;
  std::uint64_t opened_ = 0;
  std::uint64_t waitCount_ = 0;
  std::uint64_t waitTimeouts_ = 0;
  std::uint64_t maxIdleClosed_ = 0;
  std::uint64_t staleClosed_ = 0;
  std::thread reaper_;
};

// A pool for the parameters, checked with one ping (within the connection time limits). The
// ping's error is returned unchanged.
Result<std::shared_ptr<Pool>> openPool(const ConnParams& params, int maxOpen = 25, int maxIdle = 5);
Result<std::shared_ptr<Pool>> openPool(const ConnParams& params, const Pool::Limits& limits);

// The panel's database from the settings (DATABASE_URL or the DB_ settings): a pool of at most
// 25 open and 5 idle connections, checked with one ping.
Result<std::shared_ptr<Pool>> Connect(const env::Settings& settings);

}  // namespace drovanel::db
