// Connection strings, the settings that make one, and the pool of connections.

#include "db/db.hpp"

#include <malloc.h>

#include <cctype>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "platform/duration.hpp"

namespace drovanel::db {

namespace {

// Builds the error that every parse failure in this file returns, so each message starts with the
// same prefix.
Error invalidDSN(std::string_view why) { return Error("invalid DSN: " + std::string(why)); }

// Returns -1 for any character that is not a hex digit. The callers test for a negative value and
// do not range-check the result.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query value ('+' is a blank) or of the database name (it is not).
Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // An escape needs two more characters after the '%'. For example, "a%4" has size 3; at i=1,
      // 1+2 >= 3, so it is rejected rather than read past the end.
      if (i + 2 >= s.size()) return invalidDSN("bad percent escape");
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return invalidDSN("bad percent escape");
      // For example, "%2F" gives hi=2 and lo=15, so 2*16+15 = 47, which is '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Together with the loop's ++i, this skips the '%' and both hex digits.
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Result<bool> parseBool(std::string_view key, std::string_view v) {
  // Only these spellings are accepted. Any other value, such as "yes" or "on", is an error and is
  // never read as false.
  if (v == "true" || v == "1" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "0" || v == "False" || v == "FALSE") return false;
  return invalidDSN(fmt::format("invalid bool value for {}: {}", key, v));
}

// A duration such as "30s", "1m30s" or "500ms", rounded up to whole seconds; not negative.
Result<unsigned> parseDurationSeconds(std::string_view key, std::string_view v) {
  auto d = platform::parseDuration(v);
  // The value is rejected when parseDuration fails or when the duration is negative.
  if (!d || d->count() < 0) return invalidDSN(fmt::format("invalid duration for {}: {}", key, v));
  // Rounds up, so "500ms" becomes 1 and "1m30s" becomes 90. A short non-zero limit therefore never
  // becomes 0, which the connection treats as "use the default".
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(*d).count();
  // Bounds the value before the narrowing cast below.
  if (seconds > 1'000'000'000) return invalidDSN(fmt::format("invalid duration for {}: {}", key, v));
  return static_cast<unsigned>(seconds);
}

Status applyParam(ConnParams& p, std::string_view key, std::string_view raw) {
  // Only the value is percent-decoded. The key is compared as written, so an escaped key lands in
  // the session-variable branch and fails its name check.
  auto value = unescape(raw, true);
  if (!value) return value.error();
  const std::string& v = *value;
  if (key == "parseTime") {
    // Times are always read as points in time; the option is only checked.
    if (auto b = parseBool(key, v); !b) return b.error();
  } else if (key == "loc") {
    // The session runs in UTC (see Connection::setupSession), so values are true UTC already.
  } else if (key == "charset") {
    // Keeps the first name of a list: "utf8mb4,utf8" gives "utf8mb4". With no comma, find returns
    // npos and substr keeps the whole value.
    p.charset = v.substr(0, v.find(','));
  } else if (key == "timeout") {
    auto s = parseDurationSeconds(key, v);
    if (!s) return s.error();
    p.connectTimeoutSec = *s;
  } else if (key == "readTimeout") {
    auto s = parseDurationSeconds(key, v);
    if (!s) return s.error();
    p.readTimeoutSec = *s;
  } else if (key == "writeTimeout") {
    auto s = parseDurationSeconds(key, v);
    if (!s) return s.error();
    p.writeTimeoutSec = *s;
  } else if (key == "clientFoundRows") {
    auto b = parseBool(key, v);
    if (!b) return b.error();
    p.clientFoundRows = *b;
  } else if (key == "tls") {
    // Stricter than parseBool: "True" or "TRUE" here is an unsupported tls value.
    if (v == "true" || v == "1") {
      p.tls = TLSMode::Verify;
    } else if (v == "skip-verify") {
      p.tls = TLSMode::SkipVerify;
    } else if (v == "preferred") {
      p.tls = TLSMode::Preferred;
    } else if (v == "false" || v == "0") {
      p.tls = TLSMode::Off;
    } else {
      return invalidDSN(fmt::format("unsupported tls value: {}", v));
    }
  } else if (key == "allowNativePasswords" || key == "allowCleartextPasswords" || key == "allowOldPasswords" ||
             key == "allowAllFiles" || key == "allowFallbackToPlaintext" || key == "checkConnLiveness" ||
             key == "columnsWithAlias" || key == "interpolateParams" || key == "multiStatements" ||
             key == "rejectReadOnly" || key == "maxAllowedPacket" || key == "collation" ||
             key == "serverPubKey" || key == "connectionAttributes") {
    // Options of other clients that change nothing here.
  } else {
    // Anything else names a session variable, set on every new connection.
    for (char c : key) {
      // The key becomes a session variable name, so only letters, digits and '_' pass. For
      // example, "sql_mode" is accepted and "sql-mode" is an error.
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
        return invalidDSN(fmt::format("invalid parameter name: {}", key));
      }
    }
    // Appended, not replaced: a key that is given twice yields two entries, in the order of the
    // string.
    p.sessionVariables.emplace_back(std::string(key), v);
  }
  return {};
}

// "host:port", "host", "[v6]:port" or "[v6]" into host and port.
Status splitHostPort(ConnParams& p, std::string_view addr) {
  std::string_view host = addr;
  std::string_view port;
  // Bracketed form, for example "[::1]:3307", gives host "::1" and port "3307".
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return invalidDSN(fmt::format("invalid address: {}", addr));
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalidDSN(fmt::format("invalid address: {}", addr));
      port = rest.substr(1);
    }
  } else if (const auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    // An unbracketed address with more than one colon, such as a bare "::1", is ambiguous and
    // rejected.
    if (addr.find(':') != colon) return invalidDSN(fmt::format("invalid address: {}", addr));
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  } else {
    // Applies only when the address has no colon at all. "db:" keeps an empty port, which fails
    // below.
    port = "3306";
  }
  unsigned n = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // Rejects an empty port, a non-number, trailing characters ("33x"), 0, and anything above 65535.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || n == 0 || n > 65535) {
    return invalidDSN(fmt::format("invalid port: {}", port));
  }
  // An empty host, as in ":3307", falls back to the loopback address.
  p.host = host.empty() ? "127.0.0.1" : std::string(host);
  p.port = n;
  return {};
}

}  // namespace

std::string formatTime(Time t) {
  // The fraction of a second is dropped, not rounded.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Flooring to days keeps secs - day within one day, also before the epoch. For example, 90061 s
  // after the epoch is day 1 plus 3661 s, which gives 1970-01-02T01:01:01Z.
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string quoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    // For example, a`b becomes `a``b`.
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

// [user[:password]@][net[(addr)]]/dbname[?param1=value1&paramN=valueN]
// The last '/' separates the database name, so the password may contain '/', '@' and ':'.
Result<ConnParams> parseDSN(std::string_view dsn) {
  ConnParams p;
  p.host = "127.0.0.1";
  // Everything before this slash is credentials and address, everything after it is database name
  // and query.
  const auto slash = dsn.rfind('/');
  if (slash == std::string_view::npos) return invalidDSN("missing the slash separating the database name");

  const std::string_view left = dsn.substr(0, slash);
  std::string_view netAddr = left;
  // The last '@' ends the credentials, and the first ':' inside them ends the user. So
  // "u:p@ss@tcp(h)/d" gives user "u" and password "p@ss", but a user name cannot contain ':'.
  if (const auto at = left.rfind('@'); at != std::string_view::npos) {
    const std::string_view cred = left.substr(0, at);
    const auto colon = cred.find(':');
    p.user = std::string(cred.substr(0, colon));
    // Without a colon, the whole credential is the user and the password stays empty.
    if (colon != std::string_view::npos) p.password = std::string(cred.substr(colon + 1));
    netAddr = left.substr(at + 1);
  }

  std::string_view net = netAddr;
  std::string_view addr;
  if (const auto open = netAddr.find('('); open != std::string_view::npos) {
    if (netAddr.back() != ')') return invalidDSN("network address not terminated (missing closing brace)");
    net = netAddr.substr(0, open);
    // The length drops the '(' and the trailing ')': "tcp(db:3307)" gives addr "db:3307".
    addr = netAddr.substr(open + 1, netAddr.size() - open - 2);
  }
  if (net.empty() || net == "tcp" || net == "tcp4" || net == "tcp6") {
    if (!addr.empty()) {
      if (Status s = splitHostPort(p, addr); !s) return s.error();
    }
  } else if (net == "unix") {
    p.unixSocket = addr.empty() ? "/tmp/mysql.sock" : std::string(addr);
    // Clearing the host is what makes unixSocket the only route to the server.
    p.host.clear();
  } else {
    return invalidDSN(fmt::format("unknown network: {}", net));
  }

  std::string_view rest = dsn.substr(slash + 1);
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The database name keeps '+' literally, unlike query values.
  auto dbname = unescape(rest, false);
  if (!dbname) return dbname.error();
  p.database = *dbname;

  // Each "key=value" is applied in order, so a later option overrides an earlier one of the same
  // key. Empty items from "&&" or a trailing '&' are skipped.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    // The last item has no '&' after it, so the remaining query becomes empty and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return invalidDSN(fmt::format("parameter without a value: {}", item));
    if (Status s = applyParam(p, item.substr(0, eq), item.substr(eq + 1)); !s) return s.error();
  }
  return p;
}

std::string connectionString(const env::Settings& settings) {
  std::string url = settings.get("DATABASE_URL");
  // A non-empty DATABASE_URL is returned unchanged and is not combined with the DB_ settings.
  if (!url.empty()) return url;
  // The values are inserted as they are, without percent-escaping, and parseDSN then parses the
  // result.
  return fmt::format("{}:{}@tcp({}:{})/{}?parseTime=true", settings.get("DB_USER", "root"), settings.get("DB_PASSWORD"),
                     settings.get("DB_HOST", "127.0.0.1"), settings.get("DB_PORT", "3306"),
                     settings.get("DB_NAME", "drovanel_email"));
}

// ---- Pool ----------------------------------------------------------------------------------

namespace {

// Clamps the limits so that at least one connection can open and idle never exceeds open. For
// example, maxOpen 0 becomes 1, maxIdle -3 becomes 0, and maxIdle 10 with maxOpen 4 becomes 4. The
// two time limits are not changed.
Pool::Limits sane(Pool::Limits l) {
  if (l.maxOpen < 1) l.maxOpen = 1;
  if (l.maxIdle < 0) l.maxIdle = 0;
  if (l.maxIdle > l.maxOpen) l.maxIdle = l.maxOpen;
  return l;
}

}  // namespace

Pool::Pool(ConnParams params, int maxOpen, int maxIdle) : Pool(std::move(params), Limits{maxOpen, maxIdle}) {}

Pool::Pool(ConnParams params, Limits limits) : params_(std::move(params)), limits_(sane(limits)) {
  // Started in the body, after every member it uses is initialised. The destructor must join it
  // before those members go.
  reaper_ = std::thread([this] { reap(); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so the reaper, which checks stopping_ while holding mu_, cannot miss it
    // between its check and its wait.
    stopping_ = true;
  }
  reaperWake_.notify_all();
  // The idle connections still held are closed afterwards, when the members are destroyed.
  reaper_.join();
}

Pool::Lease::~Lease() {
  // A moved-from Lease has a null pool_ and gives nothing back, so each connection is released
  // once.
  if (pool_ != nullptr && conn_) pool_->release(std::move(conn_));
}

Result<Pool::Lease> Pool::acquire() {
  std::unique_lock lock(mu_);
  // One deadline for the whole call, so repeated wake-ups never extend the wait beyond
  // acquireTimeout.
  const auto deadline = std::chrono::steady_clock::now() + limits_.acquireTimeout;
  bool counted = false;
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back().conn);
      idle_.pop_back();
      // The most recently released connection is tried first. A dead one frees its open slot and
      // the loop tries the next idle one.
      if (!conn->closedByServer() && !conn->broken()) return Lease(this, std::move(conn));
      // Closed by the server while idle: drop it and look further.
      --open_;
      ++staleClosed_;
      // The dead connection is destroyed outside the lock, so its teardown never blocks other
      // callers.
      lock.unlock();
      conn.reset();
      lock.lock();
    }
    if (open_ < limits_.maxOpen) break;
    ++waiting_;
    // counted makes an acquisition that waits several times count once in waitCount_.
    if (!counted) ++waitCount_;
    counted = true;
    // Wakes when a connection is released or a slot frees. got is false only when the deadline
    // passes with neither.
    const bool got = freed_.wait_until(lock, deadline, [&] { return !idle_.empty() || open_ < limits_.maxOpen; });
    --waiting_;
    if (!got) {
      ++waitTimeouts_;
      return Error(fmt::format("database: no free connection within {} ms ({} in use)",
                               limits_.acquireTimeout.count(), open_));
    }
  }
  // The slot is reserved before unlocking, so concurrent callers cannot open more than maxOpen
  // between them.
  ++open_;
  ++opened_;
  lock.unlock();

  // Opening happens outside the lock so a slow server never blocks other callers.
  auto conn = Connection::open(params_);
  // Connection::open and connect are both tried, and a failure of either ends in the same error
  // path.
  Status s = conn ? (*conn)->connect() : Status(conn.error());
  if (!s) {
    lock.lock();
    // Gives the reserved slot back and wakes one waiter, which can then try to open a connection
    // itself.
    --open_;
    lock.unlock();
    freed_.notify_one();
    return s.error();
  }
  return Lease(this, std::move(*conn));
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mu_);
  // A broken connection is never reused: it only frees its slot.
  if (conn->broken()) {
    --open_;
    lock.unlock();
    conn.reset();
  } else {
    idle_.push_back(IdleConnection{std::move(conn), std::chrono::steady_clock::now()});
    // The reaper needs waking only when a surplus begins: until then it waits without a
    // deadline, and afterwards it waits for the oldest idle connection to fall due, which a
    // newer one does not change. Waking it on every release under load would cost a context
    // switch and a round on the lock each time.
    const bool wake = static_cast<int>(idle_.size()) == limits_.maxIdle + 1;
    lock.unlock();
    // For example, with maxIdle 5, only the release that makes the sixth idle connection wakes the
    // reaper.
    if (wake) reaperWake_.notify_one();
  }
  // Either an idle connection or a free slot now exists, so one waiter can proceed.
  freed_.notify_one();
}

// Closes idle connections beyond maxIdle once they have been idle for surplusIdleTime. The
// oldest idle connection is at the front; when it is not due yet, neither is any other.
void Pool::reap() {
  std::unique_lock lock(mu_);
  bool closedSome = false;
  while (!stopping_) {
    // No surplus: the reaper either returns memory once after closing some connections, or sleeps
    // until release or the destructor wakes it.
    if (static_cast<int>(idle_.size()) <= limits_.maxIdle) {
      if (closedSome) {
        // The closed connections' buffers are free now: their pages go back to the system instead
        // of staying resident in the allocator's arenas of the threads that used them.
        closedSome = false;
        // The lock is dropped during the trim so acquire and release are not held up.
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
        continue;
      }
      reaperWake_.wait(lock);
      continue;
    }
    // For example, with surplusIdleTime 3000 ms, a connection released at t is due at t+3 s.
    const auto due = idle_.front().since + limits_.surplusIdleTime;
    if (std::chrono::steady_clock::now() < due) {
      // Re-checked after waking, because acquire may have taken connections and ended the surplus
      // meanwhile.
      reaperWake_.wait_until(lock, due);
      continue;
    }
    std::unique_ptr<Connection> conn = std::move(idle_.front().conn);
    idle_.pop_front();
    --open_;
    ++maxIdleClosed_;
    closedSome = true;
    lock.unlock();
    // One connection is closed per round, outside the lock, and the freed slot is announced to any
    // waiter.
    conn.reset();
    freed_.notify_one();
    lock.lock();
  }
}

Pool::Stats Pool::stats() const {
  // All counters are read under one lock, so the snapshot is consistent.
  std::lock_guard lock(mu_);
  Stats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.waiting = waiting_;
  s.opened = opened_;
  s.waitCount = waitCount_;
  s.waitTimeouts = waitTimeouts_;
  s.maxIdleClosed = maxIdleClosed_;
  s.staleClosed = staleClosed_;
  return s;
}

Status Pool::ping() {
  auto lease = acquire();
  if (!lease) return lease.error();
  // The lease returns the connection to the pool when it goes out of scope. release drops it if
  // the ping broke it.
  return (*lease)->ping();
}

Result<ExecResult> Pool::execParams(std::string_view sql, std::span<const Param> params) {
  auto lease = acquire();
  if (!lease) return lease.error();
  // The lease stays alive until the statement has finished, then goes back to the pool.
  return (*lease)->execParams(sql, params);
}

Result<std::vector<Row>> Pool::queryParams(std::string_view sql, std::span<const Param> params) {
  auto lease = acquire();
  if (!lease) return lease.error();
  return (*lease)->queryParams(sql, params);
}

Result<Row> Pool::queryRowParams(std::string_view sql, std::span<const Param> params) {
  auto lease = acquire();
  if (!lease) return lease.error();
  return (*lease)->queryRowParams(sql, params);
}

Result<std::shared_ptr<Pool>> openPool(const ConnParams& params, int maxOpen, int maxIdle) {
  return openPool(params, Pool::Limits{maxOpen, maxIdle});
}

Result<std::shared_ptr<Pool>> openPool(const ConnParams& params, const Pool::Limits& limits) {
  // The connection that the ping opens stays in the pool as an idle connection.
  auto pool = std::make_shared<Pool>(params, limits);
  // On failure, the pool is destroyed here, which stops and joins its reaper.
  if (Status s = pool->ping(); !s) return s.error();
  return pool;
}

Result<std::shared_ptr<Pool>> Connect(const env::Settings& settings) {
  auto params = parseDSN(connectionString(settings));
  if (!params) return params.error();
  // The limits are fixed here. Only the timeouts and options in the connection string are
  // configurable.
  return openPool(*params, 25, 5);
}

}  // namespace drovanel::db
