/*
 * Holds the mail database's schema and the text of the Postfix and Dovecot files that read it,
 * built from the Layout alone. It also wraps the MariaDB C client for the agent's own reads and
 * writes. The generated files name host paths, meaning the layout's root is cut off, and log in
 * with the read-only account; readerPasswordIn reads that password back from the Dovecot file. A
 * MailDb owns one MYSQL handle from open(). execute and query send values only as string
 * parameters of prepared statements, except execute without parameters, which sends the text as it
 * is. begin, commit and rollback run on that same connection.
 */
#include "maildb.hpp"

#include <mysql.h>

#include <cstring>

#include <fmt/format.h>

namespace drovanel::agent {

namespace {

// The connect and read limits, in seconds, that open gives the client.
constexpr unsigned kConnectTimeoutSeconds = 5;
constexpr unsigned kReadTimeoutSeconds = 60;

MYSQL* handle(void* h) { return static_cast<MYSQL*>(h); }

// The host's path of a file the layout puts under its root (configuration names host paths).
std::string hostPath(const Layout& layout, const std::string& path) { return path.substr(layout.root.size()); }

// The first line of every file generated here, so a hand edit is known to be lost on the next
// write.
const char* kHeader = "# Written by drovanel-agent, which rewrites this file whole: changes made here do not last.\n";

}  // namespace

const std::vector<std::string>& mailDbTables() {
  static const std::vector<std::string> tables = {"domains", "mailboxes", "aliases", "alias_domains"};
  return tables;
}

// IF NOT EXISTS lets each statement run again harmlessly; a table that exists is left as it is,
// even if its columns differ.
const std::vector<std::string>& mailDbSchema() {
  // Addresses compare without regard to letter case, as mail does; an alias's address is
  // "source@domain", or "@domain" for the catch-all, so Postfix finds both by the key it looks up.
  static const std::vector<std::string> schema = {
      "CREATE TABLE IF NOT EXISTS domains (\n"
      "  name VARCHAR(253) NOT NULL PRIMARY KEY\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci",
      "CREATE TABLE IF NOT EXISTS mailboxes (\n"
      "  address VARCHAR(320) NOT NULL PRIMARY KEY,\n"
      "  domain VARCHAR(253) NOT NULL,\n"
      "  local_part VARCHAR(64) NOT NULL,\n"
      "  password VARCHAR(255) NOT NULL,\n"
      "  quota_mb BIGINT UNSIGNED NOT NULL DEFAULT 0,\n"
      "  KEY mailboxes_domain (domain)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci",
      "CREATE TABLE IF NOT EXISTS aliases (\n"
      "  address VARCHAR(320) NOT NULL PRIMARY KEY,\n"
      "  domain VARCHAR(253) NOT NULL,\n"
      "  source VARCHAR(64) NOT NULL,\n"
      "  destinations TEXT NOT NULL,\n"
      "  KEY aliases_domain (domain)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci",
      "CREATE TABLE IF NOT EXISTS alias_domains (\n"
      "  alias VARCHAR(253) NOT NULL PRIMARY KEY,\n"
      "  domain VARCHAR(253) NOT NULL,\n"
      "  KEY alias_domains_domain (domain)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci",
  };
  return schema;
}

// The alias_domains query answers an alias only while the domain it points to is hosted. It also
// answers hostName, written into the query text between quotes, while no mail domain has that
// name. local_senders answers the key itself for an address that has a local part and belongs to a
// domain or an alias domain.
std::vector<SqlMap> postfixSqlMaps(const std::string& hostName) {
  // Postfix puts the quoted lookup key in place of %s. %u and %d are not used: Postfix skips a
  // query that names %u when the key has no local part, which is how it asks for "@domain".
  const std::string local = "SUBSTRING_INDEX('%s','@',1)";
  const std::string domain = "SUBSTRING_INDEX('%s','@',-1)";
  const std::string hasLocal = "LOCATE('@','%s') > 1";
  return {
      {"domains", "SELECT 'OK' FROM domains WHERE name = '%s'"},
      {"mailboxes", "SELECT CONCAT(domain, '/', local_part, '/') FROM mailboxes WHERE address = '%s'"},
      // A mailbox may send as itself.
      {"senders", "SELECT address FROM mailboxes WHERE address = '%s'"},
      {"alias_domains",
       "SELECT ad.alias FROM alias_domains ad JOIN domains d ON d.name = ad.domain WHERE ad.alias = '%s'"
       " UNION SELECT '%s' FROM DUAL WHERE '%s' = '" + hostName + "' AND NOT EXISTS (SELECT 1 FROM domains WHERE name = '%s')"},
      // Aliases and catch-alls; a mailbox maps to itself, so a domain's catch-all does not take
      // its mail; an address of an alias domain goes to the same name in its domain where that
      // name is a mailbox or an alias, and the alias domain's catch-all is its domain's.
      {"virtual",
       "SELECT destinations FROM aliases WHERE address = '%s'"
       " UNION ALL SELECT address FROM mailboxes WHERE address = '%s'"
       " UNION ALL SELECT CONCAT(" + local + ", '@', ad.domain) FROM alias_domains ad"
       " WHERE " + hasLocal + " AND ad.alias = " + domain +
       " AND (EXISTS (SELECT 1 FROM mailboxes m WHERE m.address = CONCAT(" + local + ", '@', ad.domain))"
       " OR EXISTS (SELECT 1 FROM aliases a WHERE a.address = CONCAT(" + local + ", '@', ad.domain)))"
       " UNION ALL SELECT a.destinations FROM aliases a JOIN alias_domains ad ON a.address = CONCAT('@', ad.domain)"
       " WHERE CONCAT('@', ad.alias) = '%s'"},
      // Mail from the hosted domains keeps its sender: this table answers first, with the
      // address itself, so only other senders (forwarded mail) reach the SRS daemon.
      {"local_senders",
       "SELECT '%s' FROM domains WHERE " + hasLocal + " AND name = " + domain +
       " UNION SELECT '%s' FROM alias_domains WHERE " + hasLocal + " AND alias = " + domain},
  };
}

// The tables' files differ only in their query, which goes on one line after "query = "; the login
// is the read-only account over the Unix socket.
std::string postfixSqlMapFile(const Layout& layout, const SqlMap& map, const std::string& password) {
  return fmt::format("{}hosts = unix:{}\nuser = {}\npassword = {}\ndbname = {}\nquery = {}\n", kHeader,
                     hostPath(layout, layout.mysqlSocket), layout.mailReader, password, layout.mailDatabase, map.query);
}

std::string dovecotSqlConfig(const Layout& layout, const std::string& password) {
  const std::string vmail = hostPath(layout, layout.vmail);
  return fmt::format(
      "{}"
      "driver = mysql\n"
      "connect = host={} dbname={} user={} password={}\n"
      "default_pass_scheme = SHA512-CRYPT\n"
      "password_query = SELECT address AS user, password FROM mailboxes WHERE address = '%u'\n"
      "# A mailbox without a quota has none: the NULL field is left out.\n"
      "user_query = SELECT CONCAT('{}/', domain, '/', local_part) AS home, 'vmail' AS uid, 'vmail' AS gid, "
      "IF(quota_mb > 0, CONCAT('*:storage=', quota_mb, 'M'), NULL) AS quota_rule FROM mailboxes WHERE address = '%u'\n"
      "iterate_query = SELECT address AS user FROM mailboxes\n",
      kHeader, hostPath(layout, layout.mysqlSocket), layout.mailDatabase, layout.mailReader, password, vmail);
}

// Looks only for a "connect = " line that follows a newline, which holds for the generated file
// because the header comes first. It takes the text after " password=" up to the next space.
std::string readerPasswordIn(const std::string& text) {
  const std::string key = " password=";
  auto connect = text.find("\nconnect = ");
  if (connect == std::string::npos) return "";
  auto end = text.find('\n', connect + 1);
  auto line = text.substr(connect + 1, end == std::string::npos ? std::string::npos : end - connect - 1);
  auto at = line.find(key);
  if (at == std::string::npos) return "";
  auto value = line.substr(at + key.size());
  value = value.substr(0, value.find(' '));
  // The agent makes it as hex; anything else was not made by it.
  for (char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return value.size() >= 32 ? value : "";
}

// ---- the connection --------------------------------------------------------------------------

MailDb::~MailDb() { mysql_close(handle(handle_)); }

Result<std::unique_ptr<MailDb>> MailDb::open(const std::string& socket, const std::string& database, const std::string& user,
                                            const std::string& password) {
  // The options are set before connecting, and utf8mb4 matches the tables' character set.
  MYSQL* h = mysql_init(nullptr);
  if (!h) return Error("MariaDB client: out of memory");
  unsigned connectTimeout = kConnectTimeoutSeconds, readTimeout = kReadTimeoutSeconds;
  mysql_optionsv(h, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(h, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // An empty password or database is passed as NULL, so the client logs in with no password and no
  // default database. With "localhost", the client uses the socket path.
  if (!mysql_real_connect(h, "localhost", user.c_str(), password.empty() ? nullptr : password.c_str(),
                          database.empty() ? nullptr : database.c_str(), 0, socket.c_str(), 0)) {
    // The message is built before mysql_close, because mysql_error reads from the handle.
    std::string message = fmt::format("connect to MariaDB as {} at {}: {}", user, socket, mysql_error(h));
    mysql_close(h);
    return Error(message);
  }
  // The MailDb takes over the handle, and its destructor closes it.
  return std::unique_ptr<MailDb>(new MailDb(h));
}

namespace {

// Closes the statement on every return path, errors after mysql_stmt_init included.
struct Stmt {
  MYSQL_STMT* s = nullptr;
  ~Stmt() {
    if (s) mysql_stmt_close(s);
  }
};

Error stmtError(MYSQL_STMT* s, const std::string& what) {
  return Error(fmt::format("MariaDB: {}: {}", what, mysql_stmt_error(s)));
}

Status prepareAndRun(MYSQL* h, Stmt& st, const std::string& sql, const SqlRow& params) {
  st.s = mysql_stmt_init(h);
  if (!st.s) return Error("MariaDB client: out of memory");
  if (mysql_stmt_prepare(st.s, sql.data(), sql.size()) != 0) return stmtError(st.s, "prepare");
  // The placeholders in the SQL must match the values one for one before anything is bound.
  if (mysql_stmt_param_count(st.s) != params.size()) return Error("MariaDB: a statement got the wrong number of values");
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  std::vector<my_bool> nulls(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::memset(&binds[i], 0, sizeof binds[i]);
    // Every value is bound as a string and NULL goes through is_null. The buffers point into
    // params, which outlives the statement's execution in this call.
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    nulls[i] = !params[i].has_value();
    binds[i].is_null = &nulls[i];
    if (params[i]) {
      binds[i].buffer = const_cast<char*>(params[i]->data());
      lengths[i] = params[i]->size();
      binds[i].buffer_length = lengths[i];
      binds[i].length = &lengths[i];
    }
  }
  // A statement with no placeholders is executed without binding.
  if (!binds.empty() && mysql_stmt_bind_param(st.s, binds.data()) != 0) return stmtError(st.s, "bind");
  if (mysql_stmt_execute(st.s) != 0) return stmtError(st.s, "execute");
  return {};
}

}  // namespace

Status MailDb::execute(const std::string& sql, const SqlRow& params) {
  if (params.empty()) {
    // Without parameters, the text is sent as it is.
    if (mysql_real_query(handle(handle_), sql.data(), sql.size()) != 0) return Error(fmt::format("MariaDB: {}", mysql_error(handle(handle_))));
    // A statement without parameters may still return rows (SHOW, a SELECT); they are not wanted.
    if (MYSQL_RES* res = mysql_store_result(handle(handle_))) mysql_free_result(res);
    return {};
  }
  Stmt st;
  return prepareAndRun(handle(handle_), st, sql, params);
}

Result<std::vector<SqlRow>> MailDb::query(const std::string& sql, const SqlRow& params) {
  Stmt st;
  if (auto r = prepareAndRun(handle(handle_), st, sql, params); !r) return r.error();
  my_bool updateMax = 1;
  // Set before mysql_stmt_store_result, so each field's max_length gives its longest value and the
  // buffers below can hold every row.
  mysql_stmt_attr_set(st.s, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
  if (mysql_stmt_store_result(st.s) != 0) return stmtError(st.s, "read");
  MYSQL_RES* meta = mysql_stmt_result_metadata(st.s);
  // A statement with no result set gives no rows.
  if (!meta) return std::vector<SqlRow>{};
  const unsigned columns = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<MYSQL_BIND> binds(columns);
  std::vector<std::string> buffers(columns);
  std::vector<unsigned long> lengths(columns);
  std::vector<my_bool> nulls(columns);
  for (unsigned i = 0; i < columns; ++i) {
    std::memset(&binds[i], 0, sizeof binds[i]);
    buffers[i].resize(fields[i].max_length + 1);
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    binds[i].buffer_length = buffers[i].size();
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
  }
  mysql_free_result(meta);
  if (columns > 0 && mysql_stmt_bind_result(st.s, binds.data()) != 0) return stmtError(st.s, "bind the result");
  std::vector<SqlRow> rows;
  while (true) {
    int rc = mysql_stmt_fetch(st.s);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return stmtError(st.s, "fetch");
    SqlRow row(columns);
    for (unsigned i = 0; i < columns; ++i) {
      // A NULL column stays an empty optional; the length is capped at the buffer's size.
      if (!nulls[i]) row[i] = std::string(buffers[i].data(), std::min<std::size_t>(lengths[i], buffers[i].size()));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Status MailDb::begin() { return execute("START TRANSACTION"); }
Status MailDb::commit() { return execute("COMMIT"); }
// Errors are ignored, so rollback can run on a path that is already failing.
void MailDb::rollback() { (void)execute("ROLLBACK"); }

}  // namespace drovanel::agent
