// The schema of the panel's tables and its migration.

#include "db/migrations.hpp"

#include <string>

#include "db/account_schema.hpp"
#include "db/mail_admin_schema.hpp"
#include "platform/log.hpp"

namespace drovanel::db {

// Runs in array order: users comes first because sessions, servers and email_servers reference it,
// and email_servers precedes cloudflare and outbound_relays, which cascade from it. IF NOT EXISTS
// leaves an existing table as it stands, columns included, so any column it lacks must be added by
// the addColumnIfNotExists calls in Migrate.
const std::array<std::string_view, 7> kSchemaStatements = {
    "CREATE TABLE IF NOT EXISTS users (\n\t\t\tid BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,\n\t\t\tname VARCHAR(255) NOT NULL,\n\t\t\temail VARCHAR(255) NOT NULL UNIQUE,\n\t\t\tpassword VARCHAR(255) NOT NULL,\n\t\t\temail_verified_at TIMESTAMP NULL,\n\t\t\tcreated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n\t\t\tupdated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP\n\t\t)",
    "CREATE TABLE IF NOT EXISTS sessions (\n\t\t\tid VARCHAR(128) PRIMARY KEY,\n\t\t\tuser_id BIGINT UNSIGNED NOT NULL,\n\t\t\tip_address VARCHAR(45),\n\t\t\tlast_activity TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,\n\t\t\tFOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE\n\t\t)",
    "CREATE TABLE IF NOT EXISTS servers (\n\t\t\tid BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,\n\t\t\tname VARCHAR(255) NOT NULL DEFAULT '',\n\t\t\tpublic_ip VARCHAR(45) NOT NULL DEFAULT '',\n\t\t\tsetup_status VARCHAR(20) NOT NULL DEFAULT 'pending',\n\t\t\tuser_id BIGINT UNSIGNED NOT NULL UNIQUE,\n\t\t\tcreated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n\t\t\tupdated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,\n\t\t\tFOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE\n\t\t)",
    "CREATE TABLE IF NOT EXISTS email_servers (\n\t\t\tid BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,\n\t\t\tdomain VARCHAR(255) NOT NULL,\n\t\t\tsubdomain VARCHAR(255) NOT NULL DEFAULT 'mail',\n\t\t\tnum_seats INT NOT NULL DEFAULT 0,\n\t\t\tuser_id BIGINT UNSIGNED NOT NULL,\n\t\t\tcreated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n\t\t\tupdated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,\n\t\t\tFOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE\n\t\t)",
    "CREATE TABLE IF NOT EXISTS cloudflare (\n\t\t\tid BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,\n\t\t\tapi_key TEXT NOT NULL,\n\t\t\temail_server_id BIGINT UNSIGNED NOT NULL,\n\t\t\tcreated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n\t\t\tupdated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,\n\t\t\tFOREIGN KEY (email_server_id) REFERENCES email_servers(id) ON DELETE CASCADE\n\t\t)",
    "CREATE TABLE IF NOT EXISTS outbound_relays (\n\t\t\tid BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,\n\t\t\temail_server_id BIGINT UNSIGNED NOT NULL,\n\t\t\tsmtp_endpoint VARCHAR(255) NOT NULL DEFAULT '',\n\t\t\tsmtp_username VARCHAR(255) NOT NULL DEFAULT '',\n\t\t\tsmtp_password VARCHAR(255) NOT NULL DEFAULT '',\n\t\t\tcreated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n\t\t\tupdated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,\n\t\t\tFOREIGN KEY (email_server_id) REFERENCES email_servers(id) ON DELETE CASCADE\n\t\t)",
    "CREATE TABLE IF NOT EXISTS password_resets (\n\t\t\temail VARCHAR(255) NOT NULL,\n\t\t\ttoken VARCHAR(255) NOT NULL,\n\t\t\tcreated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n\t\t\tINDEX (email)\n\t\t)",
};

Status Migrate(Pool& db) {
  // Returns on the first failing statement, so later tables are not attempted. A rerun executes
  // the whole list again, and the tables already made are skipped by IF NOT EXISTS.
  for (std::string_view statement : kSchemaStatements) {
    if (auto r = db.exec(statement); !r) return r.error();
  }
  // Must follow the CREATE loop because ALTER needs the table. On a new database the CREATE
  // already has this column, so the call only alters a servers table that lacks it.
  addColumnIfNotExists(db, "servers", "setup_status", "VARCHAR(20) NOT NULL DEFAULT 'pending'");
  // A session's age limit counts from here; last_activity moves with use.
  addColumnIfNotExists(db, "sessions", "created_at", "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP");
  // migrateTenancy returns nothing: its failures are logged and Migrate goes on.
  migrateTenancy(db);
  // A failure here stops migration before dns_checks and the alias tables.
  if (auto st = MigrateAccountSecurity(db); !st) return st;
  // The last DNS verification of each mail domain, shown on the dashboard.
  if (auto r = db.exec(
          "CREATE TABLE IF NOT EXISTS dns_checks (\n\t\t\temail_server_id BIGINT UNSIGNED PRIMARY KEY,\n\t\t\t"
          "checked_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n\t\t\tall_pass TINYINT(1) NOT NULL DEFAULT 0,"
          "\n\t\t\tfailed INT NOT NULL DEFAULT 0,\n\t\t\tFOREIGN KEY (email_server_id) REFERENCES "
          "email_servers(id) ON DELETE CASCADE\n\t\t)");
      !r) {
    // dns_checks is keyed by email_server_id, so it holds one row per mail domain.
    return r.error();
  }
  // Comes after the CREATE loop because both alias tables reference email_servers.
  if (auto st = MigrateMailAliases(db); !st) return st;
  return {};
}

void migrateTenancy(Pool& db) {
  // Accounts of a database from before roles were all the host's; the oldest one keeps it.
  if (addColumnIfNotExists(db, "users", "role", "VARCHAR(16) NOT NULL DEFAULT 'user'")) {
    // Runs only when this call added the role column, so a later run never promotes anyone again.
    // ORDER BY id picks the lowest id: with accounts 3, 5 and 9, account 3 becomes admin; an empty
    // users table updates nothing.
    if (auto r = db.exec("UPDATE users SET role = 'admin' ORDER BY id LIMIT 1"); !r) {
      // Only logged: the role column now exists, so later runs skip this UPDATE as well.
      logging::logf("Migration: making the first account the administrator failed: {}", r.error().message());
    }
  }
  // Mail domains that exist already are live on the mail stack: they count as verified.
  addColumnIfNotExists(db, "email_servers", "verified", "TINYINT(1) NOT NULL DEFAULT 1");
  // Rows that exist when the column is added get the empty default token.
  addColumnIfNotExists(db, "email_servers", "verification_token", "VARCHAR(64) NOT NULL DEFAULT ''");
  // The host's default relay: one row (id 1), the password sealed like the domains' relays.
  if (auto r = db.exec(
          "CREATE TABLE IF NOT EXISTS host_relay (\n\t\t\tid TINYINT UNSIGNED PRIMARY KEY,\n\t\t\tsmtp_endpoint "
          "VARCHAR(255) NOT NULL DEFAULT '',\n\t\t\tsmtp_username VARCHAR(255) NOT NULL DEFAULT '',\n\t\t\t"
          "smtp_password VARCHAR(255) NOT NULL DEFAULT '',\n\t\t\tupdated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON "
          "UPDATE CURRENT_TIMESTAMP\n\t\t)");
      !r) {
    // Table creation failures in migrateTenancy are logged and the remaining steps still run.
    logging::logf("Migration: creating host_relay failed: {}", r.error().message());
  }
  // Backups: the one repository (id 1, its password and S3 secret sealed) and each run's record.
  if (auto r = db.exec(
          "CREATE TABLE IF NOT EXISTS backup_settings (id TINYINT UNSIGNED PRIMARY KEY, repository VARCHAR(512) NOT "
          "NULL, password TEXT NOT NULL, s3_key_id VARCHAR(128) NOT NULL DEFAULT '', s3_secret TEXT NOT NULL, "
          "schedule_time CHAR(5) NOT NULL DEFAULT '03:00', keep_daily INT NOT NULL DEFAULT 7, keep_weekly INT NOT "
          "NULL DEFAULT 4, keep_monthly INT NOT NULL DEFAULT 6, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON "
          "UPDATE CURRENT_TIMESTAMP)");
      !r) {
    logging::logf("Migration: creating backup_settings failed: {}", r.error().message());
  }
  // The composite index orders rows by kind and then by started_at.
  if (auto r = db.exec(
          "CREATE TABLE IF NOT EXISTS backup_runs (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, kind VARCHAR(16) "
          "NOT NULL, started_at DATETIME NOT NULL, finished_at DATETIME NULL, ok TINYINT(1) NULL, error TEXT NULL, "
          "INDEX (kind, started_at))");
      !r) {
    logging::logf("Migration: creating backup_runs failed: {}", r.error().message());
  }
}

bool addColumnIfNotExists(Pool& db, std::string_view table, std::string_view column, std::string_view definition) {
  // DATABASE() limits the lookup to the current schema; table and column are bound as parameters
  // here, unlike in the ALTER below.
  auto count = db.queryRow(
      "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND "
      "COLUMN_NAME = ?",
      table, column);
  // A failed lookup also returns false without trying the ALTER, so callers cannot tell it from a
  // column that already exists.
  if (!count || count->int64(0) > 0) return false;
  // Identifiers cannot be bound as parameters in DDL, so the parts are concatenated: ("sessions",
  // "created_at", "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP") gives ALTER TABLE sessions ADD
  // COLUMN created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP.
  const std::string alter =
      "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " + std::string(definition);
  // Statements that use the column fail later with the server's own message.
  if (auto r = db.exec(alter); !r) {
    logging::logf("Migration: adding column {}.{} failed: {}", table, column, r.error().message());
    // False here keeps migrateTenancy from running the administrator UPDATE on a column that was
    // not added.
    return false;
  }
  return true;
}

}  // namespace drovanel::db
