// Schema creation and the column migration, each test on an empty database of its own.

#include "db/migrations.hpp"

#include <gtest/gtest.h>

#include "fixtures/mariadb.hpp"

namespace drovanel::db {
namespace {

using testing::MariaDB;

// Each test gets a database of its own from the shared server fixture, so table lists and schema
// dumps show only what that test and Migrate created.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp makes gtest skip the test body, so db_ is never used while still
    // null when the pool cannot be opened.
    params_ = MariaDB::shared().freshDatabase();
    auto p = openPool(params_);
    ASSERT_TRUE(p.ok()) << p.error().message();
    db_ = *p;
  }

  // Table names are read through the fixture's own connection, not db_, and are filtered by this
  // test's database and sorted by name, so they can be compared with a literal list.
  std::vector<std::string> tables() {
    std::vector<std::string> names;
    for (const auto& row : MariaDB::shared().query(
             "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + params_.database +
             "' ORDER BY TABLE_NAME")) {
      names.push_back(*row[0]);
    }
    return names;
  }

  // Column 1 of the single row that SHOW CREATE TABLE returns holds the full CREATE statement. The
  // statements are joined in table-name order, so two dumps differ only if a table's definition
  // changed.
  std::string schemaText() {
    std::string all;
    for (const auto& t : tables()) {
      all += MariaDB::shared().query("SHOW CREATE TABLE " + params_.database + "." + t)[0][1].value() + "\n";
    }
    return all;
  }

  ConnParams params_;
  std::shared_ptr<Pool> db_;
};

TEST_F(MigrateTest, CreatesTheTablesAndIsRepeatable) {
  ASSERT_TRUE(Migrate(*db_).ok());
  EXPECT_EQ(tables(), (std::vector<std::string>{"api_tokens", "audit_log", "backup_runs", "backup_settings", "cloudflare",
                                                "dns_checks", "domain_aliases", "email_servers", "host_relay", "mail_aliases",
                                                "outbound_relays", "password_resets", "recovery_codes", "servers", "sessions",
                                                "users"}));
  const std::string first = schemaText();
  // A second Migrate on the finished schema must succeed and leave every CREATE statement exactly
  // as the first run left it.
  ASSERT_TRUE(Migrate(*db_).ok());
  EXPECT_EQ(schemaText(), first);
}

TEST_F(MigrateTest, AddsSetupStatusToAnOldServersTable) {
  // Only the first schema statement runs here. It must create users, since the old servers table
  // references users(id) and a user is inserted below.
  ASSERT_TRUE(db_->exec(kSchemaStatements[0]).ok());
  // This servers table has no setup_status column. The row inserted below uses user_id 1, which
  // relies on the fresh database giving the first user id 1.
  ASSERT_TRUE(db_->exec("CREATE TABLE servers (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, name VARCHAR(255) NOT "
                        "NULL DEFAULT '', public_ip VARCHAR(45) NOT NULL DEFAULT '', user_id BIGINT UNSIGNED NOT NULL "
                        "UNIQUE, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT "
                        "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, FOREIGN KEY (user_id) REFERENCES users(id) ON "
                        "DELETE CASCADE)")
                  .ok());
  ASSERT_TRUE(db_->exec("INSERT INTO users (name, email, password) VALUES ('a', 'a@x', 'h')").ok());
  ASSERT_TRUE(db_->exec("INSERT INTO servers (name, user_id) VALUES ('old', 1)").ok());

  ASSERT_TRUE(Migrate(*db_).ok());
  auto row = db_->queryRow("SELECT name, setup_status FROM servers WHERE user_id = ?", 1);
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->text(0), "old");
  // The existing row survives the migration, and the added column holds 'pending' for it.
  EXPECT_EQ(row->text(1), "pending");
}

// An email_servers table whose id cannot be referenced makes the cloudflare statement fail.
TEST_F(MigrateTest, StopsAtTheFirstFailingStatement) {
  ASSERT_TRUE(db_->exec("CREATE TABLE email_servers (id INT PRIMARY KEY)").ok());
  ASSERT_TRUE(db_->exec("CREATE TABLE servers (id BIGINT UNSIGNED PRIMARY KEY)").ok());  // lacks setup_status

  auto s = Migrate(*db_);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().code(), 0) << s.error().message();
  // sessions and users exist but cloudflare and the tables after it do not. So the statements run
  // in order, the tables created before the failure are kept, and nothing after it runs.
  EXPECT_EQ(tables(), (std::vector<std::string>{"email_servers", "servers", "sessions", "users"}));
  // The column migration did not run either.
  EXPECT_EQ(db_->queryRow("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                          "TABLE_NAME = 'servers' AND COLUMN_NAME = 'setup_status'")
                ->int64(0),
            0);
}

TEST_F(MigrateTest, ColumnMigrationFailuresAreSilent) {
  // No such table: the probe finds no column, the ALTER fails, nothing is reported or thrown.
  addColumnIfNotExists(*db_, "missing", "c", "INT");
  ASSERT_TRUE(db_->exec("CREATE TABLE t (a INT)").ok());
  addColumnIfNotExists(*db_, "t", "b", "INT NOT NULL DEFAULT 3");
  addColumnIfNotExists(*db_, "t", "b", "INT NOT NULL DEFAULT 3");  // present now: nothing to do
  // The row is inserted only after the column exists and names only a, so b takes its default of
  // 3.
  ASSERT_TRUE(db_->exec("INSERT INTO t (a) VALUES (1)").ok());
  EXPECT_EQ(db_->queryRow("SELECT b FROM t")->int64(0), 3);
}

}  // namespace
}  // namespace drovanel::db
