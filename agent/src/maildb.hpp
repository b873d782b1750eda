#pragma once
// The mail stack's lookups in MariaDB: the tables, the queries Postfix and Dovecot run on them
// (plain text, tested without a server), and the agent's own connection that writes them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layout.hpp"
#include "platform/error.hpp"

namespace drovanel::agent {

// The tables, created when missing (each statement stands alone: DDL commits by itself).
const std::vector<std::string>& mailDbSchema();
// The names of those tables.
const std::vector<std::string>& mailDbTables();

// One Postfix mysql: table: its name (the file under the layout's sql folder) and its query.
struct SqlMap {
  std::string name;
  std::string query;
};
// Postfix's tables. hostName takes the SRS addresses in as an alias domain unless it is a mail
// domain (or an alias domain) itself.
std::vector<SqlMap> postfixSqlMaps(const std::string& hostName);
// A table's file: the read-only account's login and the query.
std::string postfixSqlMapFile(const Layout& layout, const SqlMap& map, const std::string& password);
// Dovecot's passdb and userdb settings (one file for both).
std::string dovecotSqlConfig(const Layout& layout, const std::string& password);
// The read-only account's password as written in Dovecot's file ("" when there is none).
std::string readerPasswordIn(const std::string& dovecotSqlConfigText);

// A parameter of a statement: text or SQL NULL.
using SqlValue = std::optional<std::string>;
using SqlRow = std::vector<SqlValue>;

// The agent's connection to the mail database, as root over the local socket (root is who runs
// the agent, and MariaDB checks it by the socket's peer). Every value goes through a prepared
// statement's parameters.
class MailDb {
 public:
  ~MailDb();
  MailDb(const MailDb&) = delete;
  MailDb& operator=(const MailDb&) = delete;

  // database: "" to connect without one (before it exists).
  static Result<std::unique_ptr<MailDb>> open(const std::string& socket, const std::string& database,
                                             const std::string& user = "root", const std::string& password = "");

  Status execute(const std::string& sql, const SqlRow& params = {});
  Result<std::vector<SqlRow>> query(const std::string& sql, const SqlRow& params = {});
  Status begin();
  Status commit();
  void rollback();

 private:
  explicit MailDb(void* handle) : handle_(handle) {}
  void* handle_;  // MYSQL*
};

}  // namespace drovanel::agent
