// The first administrator, stored in a real, migrated panel database.

#include "setup/register.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/db.hpp"
#include "db/migrations.hpp"
#include "fixtures/mariadb.hpp"
#include "fixtures/tempdir.hpp"
#include "setup/settings.hpp"
#include "models/server.hpp"
#include "models/session.hpp"
#include "platform/crypto.hpp"

namespace setup = drovanel::setup;
namespace models = drovanel::models;
using ::testing::StartsWith;

namespace {

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths point into this test's own temporary directory, so any files registration writes do
    // not carry over into other tests.
    drovanel::setPaths(drovanel::testing::pathsUnder(dir.path()));
    // Each test gets its own empty database; a failed open or migration stops the test in SetUp,
    // before any registration runs.
    auto pool = drovanel::db::openPool(drovanel::testing::MariaDB::shared().freshDatabase());
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    db = *pool;
    // Migrate has to run before SetDB so that the users, servers and sessions tables exist when
    // RegisterAdmin and count() query them.
    ASSERT_TRUE(drovanel::db::Migrate(*db).ok());
    manager->SetDB(db);
    manager->SetStatus(setup::kNeedsRegister);
    // The stored server row in the first test is expected to carry exactly this name and address.
    manager->SetServerInfo("mx.example.com", "203.0.113.7");
  }
  // Reads column 0 of the single COUNT(*) row as a 64-bit integer. The table name is spliced into
  // the SQL text, so callers here pass only literal table names.
  std::int64_t count(const std::string& table) { return db->queryRow("SELECT COUNT(*) FROM " + table)->int64(0); }

  drovanel::testing::TempDir dir;
  std::shared_ptr<drovanel::db::Pool> db;
  // The manager starts with an empty settings store and no database. It gets its database only
  // through SetDB in SetUp; the test at 107 builds a manager that never does.
  std::shared_ptr<setup::Manager> manager = setup::NewManager(std::make_shared<drovanel::env::SettingsStore>());
};

}  // namespace

TEST_F(Registration, TheFirstAdministratorIsStoredRecordedAndLoggedIn) {
  auto r = setup::RegisterAdmin(*manager, {"Admin", "admin@example.com", "correct horse"}, "192.0.2.10:51234");
  // 201 means the admin was created. r.error is printed only if this assertion fails.
  ASSERT_EQ(r.status, 201) << r.error;
  EXPECT_EQ(manager->GetStatus(), setup::kReady);
  EXPECT_EQ(r.user.Email, "admin@example.com");
  // "$2a$10$" is the bcrypt prefix for the 2a variant with cost 10, so the password is stored
  // hashed rather than as plain text.
  EXPECT_THAT(r.user.Password, StartsWith("$2a$10$"));
  EXPECT_TRUE(*drovanel::crypto::bcryptCompare(r.user.Password, "correct horse"));

  // The server row is found through the new user's ID, which ties it to that account.
  auto server = models::GetServerByUserID(*db, r.user.ID);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(server->Name, "mx.example.com");
  EXPECT_EQ(server->PublicIP, "203.0.113.7");
  EXPECT_EQ(server->SetupStatus, "complete");

  auto session = models::GetSessionByToken(*db, r.sessionToken);
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session->UserID, r.user.ID);
  // The session keeps the remote address exactly as it was passed, port included.
  EXPECT_EQ(session->IPAddress, "192.0.2.10:51234");
  EXPECT_TRUE(setup::isAdminRegistered());

  // Done: the step is closed.
  auto again = setup::RegisterAdmin(*manager, {"Other", "other@example.com", "password123"}, "192.0.2.10:1");
  // After a success the status is kReady, so a second call gets 400 and adds no second user.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.error, "Registration not available at this stage");
  EXPECT_EQ(count("users"), 1);
}

// The empty-field cases all carry a valid password, so the required-field check must come before
// the length checks: "seven77" is 7 characters, one short of 8, and 73 'x' bytes is one over the
// 72-byte limit.
TEST_F(Registration, FormChecksInTheirOrder) {
  struct Case {
    setup::AdminForm form;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{"", "a@example.com", "password123"}, 400, "Name, email, and password are required"},
      {{"A", "", "password123"}, 400, "Name, email, and password are required"},
      {{"A", "a@example.com", ""}, 400, "Name, email, and password are required"},
      {{"A", "a@example.com", "seven77"}, 400, "Password must be at least 8 characters"},
      // bcrypt reads 72 bytes; a longer password is refused rather than cut.
      {{"A", "a@example.com", std::string(73, 'x')}, 400, "Password must be at most 72 bytes"},
  };
  for (const auto& c : cases) {
    auto r = setup::RegisterAdmin(*manager, c.form, "192.0.2.10:1");
    EXPECT_EQ(r.status, c.status) << c.form.password;
    EXPECT_EQ(r.error, c.error) << c.form.password;
  }
  // No refusal stores a user or moves the wizard away from kNeedsRegister.
  EXPECT_EQ(count("users"), 0);
  EXPECT_EQ(manager->GetStatus(), setup::kNeedsRegister);

  // Eight bytes is enough, also as four two-byte characters; 72 bytes is still hashed.
  int n = 0;
  // The second password has four characters of two bytes each, 8 bytes in all, so the minimum is
  // measured in bytes. 72 'y' bytes sits exactly at the upper limit.
  for (const std::string& pw : {std::string("eight888"), std::string("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), std::string(72, 'y')}) {
    // Each success stores a user and sets kReady, so both are undone before the next password is
    // tried.
    ASSERT_TRUE(db->exec("DELETE FROM users").ok());
    manager->SetStatus(setup::kNeedsRegister);
    // ++n makes each email distinct: a1, a2, a3.
    auto r = setup::RegisterAdmin(*manager, {"A", "a" + std::to_string(++n) + "@example.com", pw}, "192.0.2.10:1");
    EXPECT_EQ(r.status, 201) << r.error;
  }
}

TEST_F(Registration, NoDatabaseAndNoServerInformation) {
  // This manager never received SetDB, so registration fails with 500 before any check on the
  // form.
  auto bare = setup::NewManager(std::make_shared<drovanel::env::SettingsStore>());
  bare->SetStatus(setup::kNeedsRegister);
  auto r = setup::RegisterAdmin(*bare, {"A", "a@example.com", "password123"}, "192.0.2.10:1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error, "Database not available");

  // Only a name, no address: the user is created without a server row.
  manager->SetServerInfo("mx.example.com", "");
  r = setup::RegisterAdmin(*manager, {"A", "a@example.com", "password123"}, "192.0.2.10:1");
  ASSERT_EQ(r.status, 201) << r.error;
  EXPECT_EQ(count("servers"), 0);
}

// All or nothing: a registration that fails after storing the user takes it back, so that the
// operator's retry is not refused for a duplicate address.
TEST_F(Registration, ASessionFailureStoresNothingAndARetryWorks) {
  // Hiding the sessions table makes the session insert fail after the user (and server) rows have
  // already been written.
  ASSERT_TRUE(db->exec("RENAME TABLE sessions TO sessions_away").ok());
  auto r = setup::RegisterAdmin(*manager, {"A", "a@example.com", "password123"}, "192.0.2.10:1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error, "Failed to create session");
  // The status is unchanged and both tables are empty, so the rows written before the failure were
  // removed again.
  EXPECT_EQ(manager->GetStatus(), setup::kNeedsRegister);
  EXPECT_EQ(count("users"), 0);
  EXPECT_EQ(count("servers"), 0);
  EXPECT_FALSE(setup::isAdminRegistered());

  // With the table restored, the same email is accepted, which shows that no leftover user row
  // blocks it.
  ASSERT_TRUE(db->exec("RENAME TABLE sessions_away TO sessions").ok());
  r = setup::RegisterAdmin(*manager, {"A", "a@example.com", "password123"}, "192.0.2.10:1");
  EXPECT_EQ(r.status, 201) << r.error;
  EXPECT_EQ(count("users"), 1);
}

// Whatever the status says, the step never adds a second account next to a stored one.
TEST_F(Registration, AnyStoredAccountClosesTheStep) {
  // Inserting directly bypasses RegisterAdmin, so the status stays kNeedsRegister and only the
  // stored row can close the step.
  ASSERT_TRUE(db->exec("INSERT INTO users (name, email, password) VALUES ('Old', 'old@example.com', 'x')").ok());
  auto r = setup::RegisterAdmin(*manager, {"A", "a@example.com", "password123"}, "192.0.2.10:1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error, "Registration not available at this stage");
  EXPECT_EQ(count("users"), 1);
  EXPECT_EQ(count("sessions"), 0);
  EXPECT_EQ(manager->GetStatus(), setup::kNeedsRegister);
  EXPECT_TRUE(setup::isAdminRegistered());
}

// Four threads register different emails against one manager at the same time. Exactly one 201 and
// three 400s show that the check for an existing account and the insert do not interleave between
// callers.
TEST_F(Registration, OverlappingRegistrationsCreateOneAdministrator) {
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop variable changes; the counters are shared by
    // reference and are atomic.
    threads.emplace_back([&, i] {
      auto r = setup::RegisterAdmin(*manager, {"A", "admin" + std::to_string(i) + "@example.com", "password123"},
                                    "192.0.2.10:1");
      if (r.status == 201) ++created;
      if (r.status == 400) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(count("users"), 1);
}
