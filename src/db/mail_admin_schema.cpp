#include "db/mail_admin_schema.hpp"

#include <string_view>

namespace drovanel::db {

namespace {

// source: a local part of the domain, or "@" for the catch-all; destinations: a JSON array of
// addresses. A domain alias name is unique on the host, as a mail domain's is.
constexpr std::string_view kStatements[] = {
    "CREATE TABLE IF NOT EXISTS mail_aliases (\n\t\t\tid BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,\n\t\t\t"
    "email_server_id BIGINT UNSIGNED NOT NULL,\n\t\t\tsource VARCHAR(64) NOT NULL,\n\t\t\tdestinations TEXT NOT "
    "NULL,\n\t\t\tcreated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n\t\t\tUNIQUE KEY mail_aliases_source "
    "(email_server_id, source),\n\t\t\tFOREIGN KEY (email_server_id) REFERENCES email_servers(id) ON DELETE "
    "CASCADE\n\t\t)",
    "CREATE TABLE IF NOT EXISTS domain_aliases (\n\t\t\tid BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,\n\t\t\t"
    "email_server_id BIGINT UNSIGNED NOT NULL,\n\t\t\tdomain VARCHAR(255) NOT NULL UNIQUE,\n\t\t\tverified "
    "TINYINT(1) NOT NULL DEFAULT 0,\n\t\t\tverification_token VARCHAR(64) NOT NULL DEFAULT '',\n\t\t\tcreated_at "
    "TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n\t\t\tFOREIGN KEY (email_server_id) REFERENCES email_servers(id) ON "
    "DELETE CASCADE\n\t\t)",
};

}  // namespace

Status MigrateMailAliases(Pool& db) {
  for (std::string_view statement : kStatements) {
    if (auto r = db.exec(statement); !r) return r.error();
  }
  return {};
}

}  // namespace drovanel::db
