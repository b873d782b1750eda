#include "db/account_schema.hpp"

#include <array>
#include <string_view>

#include "db/migrations.hpp"
#include "platform/log.hpp"

namespace drovanel::db {

namespace {

// Audit rows keep no foreign key: they outlive the account they name.
constexpr std::array<std::string_view, 3> kTables = {
    "CREATE TABLE IF NOT EXISTS recovery_codes (\n"
    "  id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,\n"
    "  user_id BIGINT UNSIGNED NOT NULL,\n"
    "  code_hash CHAR(64) NOT NULL,\n"
    "  used_at TIMESTAMP NULL,\n"
    "  INDEX (user_id),\n"
    "  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE\n"
    ")",
    "CREATE TABLE IF NOT EXISTS api_tokens (\n"
    "  id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,\n"
    "  user_id BIGINT UNSIGNED NOT NULL,\n"
    "  name VARCHAR(255) NOT NULL,\n"
    "  token_hash CHAR(64) NOT NULL UNIQUE,\n"
    "  scope VARCHAR(8) NOT NULL,\n"
    "  allowed_cidrs TEXT NOT NULL,\n"
    "  expires_at TIMESTAMP NOT NULL,\n"
    "  last_used_at TIMESTAMP NULL,\n"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "  INDEX (user_id),\n"
    "  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE\n"
    ")",
    "CREATE TABLE IF NOT EXISTS audit_log (\n"
    "  id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,\n"
    "  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "  user_id BIGINT UNSIGNED NULL,\n"
    "  auth VARCHAR(32) NOT NULL DEFAULT '',\n"
    "  client_address VARCHAR(45) NOT NULL DEFAULT '',\n"
    "  action VARCHAR(255) NOT NULL,\n"
    "  target VARCHAR(512) NOT NULL DEFAULT '',\n"
    "  status INT NOT NULL,\n"
    "  INDEX (user_id, id),\n"
    "  INDEX (created_at)\n"
    ")",
};

}  // namespace

Status MigrateAccountSecurity(Pool& db) {
  for (std::string_view statement : kTables) {
    if (auto r = db.exec(statement); !r) return r.error();
  }
  // The pending or active TOTP key, sealed like the other stored secrets.
  addColumnIfNotExists(db, "users", "totp_secret", "TEXT NULL");
  addColumnIfNotExists(db, "users", "totp_enabled", "TINYINT(1) NOT NULL DEFAULT 0");
  // The last time step a code was accepted for: no code of it or before is taken again.
  addColumnIfNotExists(db, "users", "totp_last_step", "BIGINT NULL");
  addColumnIfNotExists(db, "users", "require_2fa", "TINYINT(1) NOT NULL DEFAULT 0");
  return {};
}

}  // namespace drovanel::db
