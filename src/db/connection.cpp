// One MariaDB client connection over Connector/C: text statements, cached prepared statements,
// typed result rows.

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "db/db.hpp"

namespace drovanel::db {

namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// When the cache holds this many statements and a new text must be prepared, all cached ones are
// closed first.
constexpr std::size_t kMaxCachedStatements = 64;
// Text columns of prepared results start with a buffer of this many bytes; a longer value is
// fetched a second time at full size.
constexpr unsigned long kInitialTextBuffer = 256;

// call_once keeps mysql_library_init to a single run per process even when connections are opened
// from several threads.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Failures after which the connection cannot be used again.
bool isConnectionFailure(unsigned code) {
  // These codes mean the link itself is gone or out of step; noteFailure marks the connection
  // broken on them, while errors such as a syntax error or a duplicate key leave it usable.
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

// A null sqlstate prints as "HY000" and a null message as empty. ER_DUP_ENTRY alone gets
// ErrorKind::Duplicate, so callers can tell a unique-key conflict from other failures; the numeric
// code is kept in the error.
Error makeError(unsigned code, const char* sqlstate, const char* message) {
  const std::string text = fmt::format("Error {} ({}): {}", code, sqlstate ? sqlstate : "HY000", message ? message : "");
  return Error(text, code == ER_DUP_ENTRY ? ErrorKind::Duplicate : ErrorKind::Other, static_cast<int>(code));
}

// A zero date with a time part becomes that time of day counted from Time's epoch. Other values
// are read as a civil date and time with no zone, which matches the UTC session set by
// setupSession.
Time fromMysqlTime(const MYSQL_TIME& t) {
  if (t.year == 0 && t.month == 0 && t.day == 0) {
    return Time{} + hours(t.hour) + minutes(t.minute) + seconds(t.second) + microseconds(t.second_part);
  }
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(t.year)),
                                        std::chrono::month(t.month), std::chrono::day(t.day)};
  const auto day = std::chrono::sys_days(ymd);
  return Time(duration_cast<Time::duration>(day.time_since_epoch() + hours(t.hour) + minutes(t.minute) +
                                            seconds(t.second) + microseconds(t.second_part)));
}

// floor rounds toward earlier days, so a time before the epoch gets the previous day and a
// positive remainder. Example: 90061.5 s after the epoch gives one day after it, hour 1, minute 1,
// second 1, second_part 500000.
MYSQL_TIME toMysqlTime(Time t) {
  const auto us = duration_cast<microseconds>(t.time_since_epoch());
  auto day = std::chrono::floor<days>(us);
  const auto ymd = std::chrono::year_month_day(std::chrono::sys_days(day));
  auto rest = us - day;
  MYSQL_TIME m{};
  m.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  m.month = static_cast<unsigned>(ymd.month());
  m.day = static_cast<unsigned>(ymd.day());
  m.hour = static_cast<unsigned>(duration_cast<hours>(rest).count());
  rest -= duration_cast<hours>(rest);
  m.minute = static_cast<unsigned>(duration_cast<minutes>(rest).count());
  rest -= duration_cast<minutes>(rest);
  m.second = static_cast<unsigned>(duration_cast<seconds>(rest).count());
  rest -= duration_cast<seconds>(rest);
  m.second_part = static_cast<unsigned long>(rest.count());
  m.time_type = MYSQL_TIMESTAMP_DATETIME;
  return m;
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as the server writes DATE, DATETIME and TIMESTAMP text.
std::optional<Time> parseTimeText(std::string_view s) {
  // Fields are read with fixed widths 4, 2, 2, 2, 2, 2, each followed by its separator; reading
  // stops at the end of the string.
  unsigned v[6] = {0, 0, 0, 0, 0, 0};
  const std::size_t widths[6] = {4, 2, 2, 2, 2, 2};
  const char seps[6] = {'-', '-', ' ', ':', ':', '.'};
  std::size_t pos = 0;
  int fields = 0;
  for (int i = 0; i < 6; ++i) {
    if (pos + widths[i] > s.size()) break;
    auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + widths[i], v[i]);
    if (ec != std::errc() || p != s.data() + pos + widths[i]) return std::nullopt;
    pos += widths[i];
    fields = i + 1;
    if (pos == s.size()) break;
    // Between date and time a 'T' is accepted as well as a space.
    if (s[pos] != seps[i] && !(i == 2 && s[pos] == 'T')) return std::nullopt;
    ++pos;
  }
  // Only a bare date (3 fields) or a full date and time (6 fields) is accepted; "YYYY-MM-DD HH"
  // fails.
  if (fields != 3 && fields != 6) return std::nullopt;
  unsigned long micros = 0;
  // Only the first six fraction digits count and fewer are padded with zeros: ".5" gives 500000
  // µs, ".1234567" gives 123456.
  if (pos < s.size()) {
    std::string_view frac = s.substr(pos);
    std::string digits(frac.substr(0, 6));
    digits.resize(6, '0');
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + 6, micros);
    if (ec != std::errc()) return std::nullopt;
  }
  MYSQL_TIME t{};
  t.year = v[0];
  t.month = v[1];
  t.day = v[2];
  t.hour = v[3];
  t.minute = v[4];
  t.second = v[5];
  t.second_part = micros;
  return fromMysqlTime(t);
}

bool isIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool isTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_DATE ||
         t == MYSQL_TYPE_TIMESTAMP2 || t == MYSQL_TYPE_DATETIME2 || t == MYSQL_TYPE_NEWDATE;
}

bool isFloatType(enum_field_types t) { return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE; }

// A text-protocol cell converted to the type its column declares.
Value textCell(const MYSQL_FIELD& f, const char* data, unsigned long len) {
  if (data == nullptr) return std::monostate{};
  std::string_view s(data, len);
  if (isIntegerType(f.type)) {
    if (f.flags & UNSIGNED_FLAG) {
      std::uint64_t u = 0;
      if (std::from_chars(s.data(), s.data() + s.size(), u).ec == std::errc()) return u;
    } else {
      std::int64_t i = 0;
      if (std::from_chars(s.data(), s.data() + s.size(), i).ec == std::errc()) return i;
    }
  } else if (isFloatType(f.type)) {
    try {
      return std::stod(std::string(s));
    } catch (const std::exception&) {
    }
  } else if (isTimeType(f.type)) {
    if (auto t = parseTimeText(s)) return *t;
  }
  return std::string(s);
}

Error statementError(MYSQL_STMT* stmt) {
  return makeError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

// The parameters of one execution as Connector/C reads them. The binds point into the values
// and into this record, so both must outlive the execution.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
};

// The bind points straight into the Param's value and into the time and length slots of
// ParamBinds, so both must stay alive and unmoved until mysql_stmt_execute returns.
void bindParam(const Param& param, MYSQL_BIND& b, MYSQL_TIME& time, unsigned long& length) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          b.buffer_type = MYSQL_TYPE_NULL;
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(v.data());
          b.buffer_length = v.size();
          length = v.size();
          b.length = &length;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = const_cast<std::int64_t*>(&v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = const_cast<std::uint64_t*>(&v);
          // Without is_unsigned a value above INT64_MAX would reach the server as a negative
          // number.
          b.is_unsigned = 1;
        } else if constexpr (std::is_same_v<T, double>) {
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = const_cast<double*>(&v);
        } else {
          time = toMysqlTime(v);
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &time;
        }
      },
      param.value());
}

// The vectors are sized in full before any bind takes a pointer into them, and they never grow
// afterwards, so those pointers stay valid.
Status bindParams(MYSQL_STMT* stmt, std::span<const Param> params, ParamBinds& out) {
  if (params.empty()) return {};
  out.binds.assign(params.size(), MYSQL_BIND{});
  out.times.assign(params.size(), MYSQL_TIME{});
  out.lengths.assign(params.size(), 0);
  for (std::size_t i = 0; i < params.size(); ++i) bindParam(params[i], out.binds[i], out.times[i], out.lengths[i]);
  if (mysql_stmt_bind_param(stmt, out.binds.data()) != 0) return statementError(stmt);
  return {};
}

// Output buffers of one result column of a prepared statement.
struct ColumnBuffer {
  enum_field_types kind = MYSQL_TYPE_STRING;
  bool isUnsigned = false;
  std::int64_t i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::vector<char> text;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

// The result columns of a statement, each fetched into a buffer of its declared type.
struct ResultColumns {
  std::vector<ColumnBuffer> cols;
  std::vector<MYSQL_BIND> binds;
};

// Integer columns of every width share one int64 buffer with the column's signedness copied; times
// go to a MYSQL_TIME and everything else to a text buffer.
Status bindResultColumns(MYSQL_STMT* stmt, MYSQL_RES* meta, ResultColumns& out) {
  const unsigned n = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  out.cols.assign(n, ColumnBuffer{});
  out.binds.assign(n, MYSQL_BIND{});
  for (unsigned c = 0; c < n; ++c) {
    ColumnBuffer& col = out.cols[c];
    MYSQL_BIND& b = out.binds[c];
    if (isIntegerType(fields[c].type)) {
      col.kind = MYSQL_TYPE_LONGLONG;
      col.isUnsigned = fields[c].flags & UNSIGNED_FLAG;
      b.buffer = &col.i;
      b.is_unsigned = col.isUnsigned;
    } else if (isFloatType(fields[c].type)) {
      col.kind = MYSQL_TYPE_DOUBLE;
      b.buffer = &col.d;
    } else if (isTimeType(fields[c].type)) {
      col.kind = MYSQL_TYPE_DATETIME;
      b.buffer = &col.t;
    } else {
      col.kind = MYSQL_TYPE_STRING;
      col.text.resize(kInitialTextBuffer);
      b.buffer = col.text.data();
      b.buffer_length = col.text.size();
    }
    b.buffer_type = col.kind;
    b.length = &col.length;
    b.is_null = &col.isNull;
    b.error = &col.error;
  }
  // With no result columns there is nothing to bind.
  if (n > 0 && mysql_stmt_bind_result(stmt, out.binds.data()) != 0) return statementError(stmt);
  return {};
}

// The value of column c of the row just fetched. A text longer than its buffer is fetched again
// into one of its full size.
Result<Value> columnValue(MYSQL_STMT* stmt, const ColumnBuffer& col, unsigned c) {
  // An unsigned column is read back from the bits of the int64 buffer, so its values above
  // INT64_MAX survive.
  if (col.isNull) return Value(std::monostate{});
  switch (col.kind) {
    case MYSQL_TYPE_LONGLONG:
      if (col.isUnsigned) return Value(static_cast<std::uint64_t>(col.i));
      return Value(col.i);
    case MYSQL_TYPE_DOUBLE:
      return Value(col.d);
    case MYSQL_TYPE_DATETIME:
      return Value(fromMysqlTime(col.t));
    default:
      break;
  }
  // length holds the value's full size even when the buffer truncated it. A 300-byte text leaves
  // 256 bytes in the buffer with length 300, so it is fetched again at offset 0 into a 300-byte
  // string.
  if (col.length <= col.text.size()) return Value(std::string(col.text.data(), col.length));
  std::string full(col.length, '\0');
  MYSQL_BIND b{};
  unsigned long len = 0;
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = full.data();
  b.buffer_length = full.size();
  b.length = &len;
  if (mysql_stmt_fetch_column(stmt, &b, c, 0) != 0) return statementError(stmt);
  return Value(std::move(full));
}

// Every row of a stored result, each value in its column's declared type.
Result<std::vector<Row>> fetchRows(MYSQL_STMT* stmt, MYSQL_RES* meta) {
  ResultColumns columns;
  if (Status st = bindResultColumns(stmt, meta, columns); !st) return st.error();
  std::vector<Row> rows;
  for (;;) {
    // MYSQL_DATA_TRUNCATED is neither MYSQL_NO_DATA nor 1, so a row with an over-long text goes on
    // to columnValue, which fetches that column again.
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return statementError(stmt);
    std::vector<Value> values;
    values.reserve(columns.cols.size());
    for (unsigned c = 0; c < columns.cols.size(); ++c) {
      auto value = columnValue(stmt, columns.cols[c], c);
      if (!value) return value.error();
      values.push_back(std::move(*value));
    }
    rows.emplace_back(std::move(values));
  }
  return rows;
}

}  // namespace

// ---- Row -----------------------------------------------------------------------------------

std::string Row::text(std::size_t i) const {
  // NULL reads as an empty string.
  return optText(i).value_or(std::string());
}

// Numbers become decimal text, a double in fmt's shortest form (0.5 gives "0.5"), and a time goes
// through formatTime.
std::optional<std::string> Row::optText(std::size_t i) const {
  const Value& v = at(i);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (auto u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (auto d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return formatTime(std::get<Time>(v));
}

// A double is truncated toward zero and a string is read as its leading integer ("12abc" gives
// 12). A string with no leading digits, or a time, gives 0 rather than empty.
std::optional<std::int64_t> Row::optInt64(std::size_t i) const {
  const Value& v = at(i);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto n = std::get_if<std::int64_t>(&v)) return *n;
  if (auto u = std::get_if<std::uint64_t>(&v)) return static_cast<std::int64_t>(*u);
  if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (auto s = std::get_if<std::string>(&v)) {
    std::int64_t n = 0;
    if (std::from_chars(s->data(), s->data() + s->size(), n).ec == std::errc()) return n;
  }
  return 0;
}

std::int64_t Row::int64(std::size_t i) const { return optInt64(i).value_or(0); }

// A string is parsed as unsigned and gives 0 when it cannot be; signed values are cast, so -1
// becomes 18446744073709551615, and NULL gives 0.
std::uint64_t Row::uint64(std::size_t i) const {
  const Value& v = at(i);
  if (auto u = std::get_if<std::uint64_t>(&v)) return *u;
  if (auto s = std::get_if<std::string>(&v)) {
    std::uint64_t n = 0;
    if (std::from_chars(s->data(), s->data() + s->size(), n).ec == std::errc()) return n;
    return 0;
  }
  return static_cast<std::uint64_t>(int64(i));
}

// A string that stod cannot read gives 0, and so do NULL and a time, through int64.
double Row::float64(std::size_t i) const {
  const Value& v = at(i);
  if (auto d = std::get_if<double>(&v)) return *d;
  if (auto s = std::get_if<std::string>(&v)) {
    try {
      return std::stod(*s);
    } catch (const std::exception&) {
      return 0;
    }
  }
  if (auto u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
  return static_cast<double>(int64(i));
}

// A string that is not a time text, or a number, gives Time{} rather than empty; only NULL gives
// empty.
std::optional<Time> Row::optTime(std::size_t i) const {
  const Value& v = at(i);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto t = std::get_if<Time>(&v)) return *t;
  if (auto s = std::get_if<std::string>(&v)) {
    if (auto t = parseTimeText(*s)) return *t;
  }
  return Time{};
}

Time Row::time(std::size_t i) const { return optTime(i).value_or(Time{}); }

// ErrorKind::NoRows lets a caller tell an empty result from a failed query.
Error noRows() { return Error("sql: no rows in result set", ErrorKind::NoRows); }

// ---- Connection ----------------------------------------------------------------------------

struct Connection::Impl {
  // Null whenever the connection is not open.
  MYSQL* mysql = nullptr;
  // Keyed by the full SQL text; the statements belong to mysql and are closed before it.
  std::unordered_map<std::string, MYSQL_STMT*> statements;

  void closeStatements() {
    for (auto& [sql, stmt] : statements) mysql_stmt_close(stmt);
    statements.clear();
  }

  // The statement for the text: the cached one, or prepared now and cached (the cache is
  // emptied when full).
  Result<MYSQL_STMT*> statementFor(std::string_view sql) {
    const std::string key(sql);
    if (auto it = statements.find(key); it != statements.end()) return it->second;
    MYSQL_STMT* stmt = mysql_stmt_init(mysql);
    if (stmt == nullptr) return makeError(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      Error e = statementError(stmt);
      mysql_stmt_close(stmt);
      return e;
    }
    if (statements.size() >= kMaxCachedStatements) closeStatements();
    statements.emplace(key, stmt);
    return stmt;
  }
};

// Nothing is opened here; connect runs on the first call that needs the server.
Connection::Connection(ConnParams params) : params_(std::move(params)), impl_(std::make_unique<Impl>()) {}

Connection::~Connection() { disconnect(); }

// Only checks that there is an address and sets up the library; no network traffic happens until
// first use.
Result<std::unique_ptr<Connection>> Connection::open(const ConnParams& params) {
  if (params.unixSocket.empty() && params.host.empty()) {
    return Error("no server address: neither a host nor a socket is given");
  }
  initLibrary();
  return std::unique_ptr<Connection>(new Connection(params));
}

// Prepared statements are closed before the handle they belong to. broken_ is left as it is, so a
// broken connection stays refused.
void Connection::disconnect() {
  if (impl_->mysql == nullptr) return;
  impl_->closeStatements();
  mysql_close(impl_->mysql);
  impl_->mysql = nullptr;
  connected_ = false;
}

Error Connection::lastError() {
  return makeError(mysql_errno(impl_->mysql), mysql_sqlstate(impl_->mysql), mysql_error(impl_->mysql));
}

// Once broken_ is set, connect refuses from then on, so the owner has to replace the connection.
void Connection::noteFailure(int code) {
  if (isConnectionFailure(static_cast<unsigned>(code))) broken_ = true;
}

// A broken connection fails at once with code 2006 (CR_SERVER_GONE_ERROR) without contacting the
// server; an open one returns success without doing anything.
Status Connection::connect() {
  if (broken_) return Error("Error 2006 (HY000): connection is broken", ErrorKind::Other, CR_SERVER_GONE_ERROR);
  if (connected_) return {};
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Error("out of memory for a database connection");
  impl_->mysql = m;
  const bool viaSocket = !params_.unixSocket.empty();
  unsigned protocol = viaSocket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (!params_.charset.empty()) mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, params_.charset.c_str());
  // A server that stops answering (frozen, unreachable) gives an error after these limits.
  unsigned connectTimeout = params_.connectTimeoutSec ? params_.connectTimeoutSec : kConnectTimeoutSec;
  unsigned readTimeout = params_.readTimeoutSec ? params_.readTimeoutSec : kReadTimeoutSec;
  unsigned writeTimeout = params_.writeTimeoutSec ? params_.writeTimeoutSec : kWriteTimeoutSec;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
  // Preferred tries TLS without enforcing it; every mode other than Off and Preferred enforces it,
  // and only Verify also checks the server's certificate.
  if (params_.tls != TLSMode::Off) {
    my_bool enforce = params_.tls != TLSMode::Preferred;
    my_bool verify = params_.tls == TLSMode::Verify;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  // With CLIENT_FOUND_ROWS the affected count is the number of rows matched rather than rows
  // actually changed.
  unsigned long flags = params_.clientFoundRows ? CLIENT_FOUND_ROWS : 0;
  const char* db = params_.database.empty() ? nullptr : params_.database.c_str();
  // Over a socket the host is null and the port 0, so the socket path is what the library uses.
  if (mysql_real_connect(m, viaSocket ? nullptr : params_.host.c_str(), params_.user.c_str(),
                         params_.password.c_str(), db, viaSocket ? 0 : params_.port,
                         viaSocket ? params_.unixSocket.c_str() : nullptr, flags) == nullptr) {
    Error e = lastError();
    mysql_close(m);
    impl_->mysql = nullptr;
    return e;
  }
  connected_ = true;
  // A failed session setup closes the handle, so the next call starts over with a fresh connect.
  if (Status s = setupSession(); !s) {
    disconnect();
    return s;
  }
  return {};
}

// TIMESTAMP values are read back as UTC, so the session must run in UTC: otherwise a server
// configured for local time would hand out local wall-clock values that we would mislabel.
Status Connection::setupSession() {
  std::string sql = "SET time_zone = '+00:00'";
  // Each variable is appended verbatim as "name = value", so the value must already be an SQL
  // literal; {sql_mode, 'ANSI'} gives "SET time_zone = '+00:00', sql_mode = 'ANSI'".
  for (const auto& [name, value] : params_.sessionVariables) sql += ", " + name + " = " + value;
  if (mysql_real_query(impl_->mysql, sql.data(), sql.size()) != 0) return lastError();
  return {};
}

// An idle connection has nothing to read, so a readable socket (end of stream or an unexpected
// packet), a poll error or a missing socket counts as closed. The zero timeout means the call
// never waits.
bool Connection::closedByServer() const {
  if (!connected_ || impl_->mysql == nullptr) return false;
  const int fd = static_cast<int>(mysql_get_socket(impl_->mysql));
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, 0);
  return n != 0;
}

// Connects first if needed, and a connection-level failure of the ping marks the connection
// broken.
Status Connection::ping() {
  if (Status s = connect(); !s) return s;
  if (mysql_ping(impl_->mysql) != 0) {
    Error e = lastError();
    noteFailure(e.code());
    return e;
  }
  return {};
}

// The library needs 2n+1 bytes of output. When a connection can be opened, its character set
// guides the escaping; otherwise escaping runs without one. Calling this may open the connection.
std::string Connection::escapeString(std::string_view text) {
  std::string out(text.size() * 2 + 1, '\0');
  unsigned long n;
  if (connect()) {
    n = mysql_real_escape_string(impl_->mysql, out.data(), text.data(), text.size());
  } else {
    n = mysql_escape_string(out.data(), text.data(), text.size());
  }
  out.resize(n);
  return out;
}

Result<ExecResult> Connection::execParams(std::string_view sql, std::span<const Param> params) {
  auto r = run(sql, params, false);
  if (!r) return r.error();
  return r->first;
}

Result<std::vector<Row>> Connection::queryParams(std::string_view sql, std::span<const Param> params) {
  auto r = run(sql, params, true);
  if (!r) return r.error();
  return std::move(r->second);
}

// Only the first row is kept; an empty result gives noRows.
Result<Row> Connection::queryRowParams(std::string_view sql, std::span<const Param> params) {
  auto rows = queryParams(sql, params);
  if (!rows) return rows.error();
  if (rows->empty()) return noRows();
  return std::move(rows->front());
}

// Without parameters the text protocol runs and cells arrive as strings converted by textCell;
// with parameters a cached prepared statement runs with typed binds.
Result<std::pair<ExecResult, std::vector<Row>>> Connection::run(std::string_view sql, std::span<const Param> params,
                                                                bool wantRows) {
  if (Status s = connect(); !s) return s.error();
  if (params.empty()) return runText(sql, wantRows);
  return runPrepared(sql, params, wantRows);
}

Result<std::pair<ExecResult, std::vector<Row>>> Connection::runText(std::string_view sql, bool wantRows) {
  MYSQL* m = impl_->mysql;
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    Error e = lastError();
    noteFailure(e.code());
    return e;
  }
  std::pair<ExecResult, std::vector<Row>> out;
  // A null result with a non-zero field count means storing the result failed; with a zero count
  // the statement has no result set, and its affected rows and insert id are reported.
  MYSQL_RES* res = mysql_store_result(m);
  if (res == nullptr) {
    if (mysql_field_count(m) != 0) {
      Error e = lastError();
      noteFailure(e.code());
      return e;
    }
    out.first.affected = mysql_affected_rows(m);
    out.first.insertId = mysql_insert_id(m);
    return out;
  }
  // The result is stored and freed even when rows are not wanted, so no unread result is left
  // behind to put the next command out of sync.
  if (wantRows) {
    const unsigned n = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      const unsigned long* lengths = mysql_fetch_lengths(res);
      std::vector<Value> values;
      values.reserve(n);
      for (unsigned c = 0; c < n; ++c) values.push_back(textCell(fields[c], row[c], lengths[c]));
      out.second.emplace_back(std::move(values));
    }
  }
  mysql_free_result(res);
  return out;
}

Result<std::pair<ExecResult, std::vector<Row>>> Connection::runPrepared(std::string_view sql,
                                                                       std::span<const Param> params, bool wantRows) {
  // A prepare that failed at the connection level marks the connection broken.
  auto prepared = impl_->statementFor(sql);
  if (!prepared) {
    noteFailure(prepared.error().code());
    return prepared.error();
  }
  MYSQL_STMT* stmt = *prepared;

  const unsigned long expected = mysql_stmt_param_count(stmt);
  // Checked before binding; this error leaves the connection usable.
  if (expected != params.size()) {
    return Error(fmt::format("sql: expected {} arguments, got {}", expected, params.size()));
  }
  ParamBinds binds;
  if (Status st = bindParams(stmt, params, binds); !st) return st.error();
  if (mysql_stmt_execute(stmt) != 0) {
    Error e = statementError(stmt);
    noteFailure(e.code());
    return e;
  }

  std::pair<ExecResult, std::vector<Row>> out;
  // No metadata means the statement returns no rows, as with INSERT or UPDATE.
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) {
    out.first.affected = mysql_stmt_affected_rows(stmt);
    out.first.insertId = mysql_stmt_insert_id(stmt);
    return out;
  }
  // The result set is freed on every way out, so the cached statement can run again.
  struct ResultGuard {
    MYSQL_RES* meta;
    MYSQL_STMT* stmt;
    ~ResultGuard() {
      mysql_free_result(meta);
      mysql_stmt_free_result(stmt);
    }
  } guard{meta, stmt};

  // The whole result is buffered on the client before any row is fetched.
  if (mysql_stmt_store_result(stmt) != 0) {
    Error e = statementError(stmt);
    noteFailure(e.code());
    return e;
  }
  // The guard still frees the stored result on this path.
  if (!wantRows) return out;
  auto rows = fetchRows(stmt, meta);
  if (!rows) {
    noteFailure(rows.error().code());
    return rows.error();
  }
  out.second = std::move(*rows);
  return out;
}

}  // namespace drovanel::db
