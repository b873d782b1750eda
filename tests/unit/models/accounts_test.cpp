// Users, sessions and password resets against a migrated throwaway database.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <regex>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "db/migrations.hpp"
#include "fixtures/mariadb.hpp"
#include "fixtures/tempdir.hpp"
#include "models/models.hpp"
#include "platform/crypto.hpp"

namespace drovanel::models {
namespace {

using testing::MariaDB;

// Fixture giving each test its own freshly migrated database, with file paths pointed under a
// temporary directory, so no test sees rows another one wrote.
class AccountsTest : public ::testing::Test {
 protected:
  // The pool must open and the migrations must succeed; either failure stops the test through
  // ASSERT before its body runs.
  void SetUp() override {
    setPaths(testing::pathsUnder(tmp_.path()));
    auto p = db::openPool(MariaDB::shared().freshDatabase());
    ASSERT_TRUE(p.ok()) << p.error().message();
    db_ = *p;
    ASSERT_TRUE(db::Migrate(*db_).ok());
  }

  // Creates a user with a fixed name and a fixed bcrypt-shaped hash; on failure it records a
  // non-fatal error and returns a default User, so the calling test goes on and fails at its own
  // checks.
  User user(const std::string& email) {
    auto u = CreateUser(*db_, "Ann", email, "$2a$10$hash");
    EXPECT_TRUE(u.ok()) << u.error().message();
    return u.ok() ? *u : User{};
  }

  // Runs a single-value query and reads its first column as a 64-bit integer; the statement must
  // return a row, as COUNT(*) does.
  std::int64_t count(const std::string& sql) { return db_->queryRow(sql)->int64(0); }

  testing::TempDir tmp_;
  std::shared_ptr<db::Pool> db_;
};

TEST_F(AccountsTest, CreateUserReadsTheRowBack) {
  // Floored to whole seconds so that a CreatedAt without a fraction of a second is not earlier
  // than this moment when both fall in the same second.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  User u = user("ann@example.com");
  EXPECT_GT(u.ID, 0u);
  EXPECT_EQ(u.Email, "ann@example.com");
  EXPECT_EQ(u.Password, "$2a$10$hash");
  EXPECT_FALSE(u.EmailVerifiedAt.has_value());
  // Server time, labelled UTC correctly although the server runs at +05:00.
  EXPECT_GE(u.CreatedAt, before);
  EXPECT_LE(u.CreatedAt, std::chrono::system_clock::now());

  const Json j = u.toJSON();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The keys are compared as an ordered list, so both the field set and its order are fixed, and
  // no password key is among them.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "email", "email_verified_at", "created_at", "updated_at", "role"}));
  EXPECT_EQ(j["role"], "user");
  EXPECT_TRUE(j["email_verified_at"].is_null());
  // created_at serialises as a UTC timestamp with whole seconds and a trailing Z, with no fraction
  // and no offset.
  EXPECT_TRUE(std::regex_match(j["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(j.dump().find("$2a$"), std::string::npos);

  auto byEmail = GetUserByEmail(*db_, "ann@example.com");
  ASSERT_TRUE(byEmail.ok());
  EXPECT_EQ(byEmail->ID, u.ID);
}

// Lookups by email and by ID report a missing user as the NoRows error kind rather than as an
// empty User.
TEST_F(AccountsTest, AbsentUserIsTheNoRowError) {
  auto byEmail = GetUserByEmail(*db_, "nobody@example.com");
  ASSERT_FALSE(byEmail.ok());
  EXPECT_TRUE(byEmail.error().is(ErrorKind::NoRows));
  auto byID = GetUserByID(*db_, 999);
  ASSERT_FALSE(byID.ok());
  EXPECT_TRUE(byID.error().is(ErrorKind::NoRows));
}

TEST_F(AccountsTest, DuplicateEmailIsRefusedAndWritesNothing) {
  user("ann@example.com");
  auto again = CreateUser(*db_, "Other", "ann@example.com", "h");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(ErrorKind::Duplicate));
  // The database's own duplicate-key text is passed through in the message, and the refused insert
  // leaves the table at one user.
  EXPECT_NE(again.error().message().find("Duplicate entry"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(AccountsTest, UpdatesChangeTheRow) {
  User u = user("ann@example.com");
  // Both updates go through before the single read-back, so the row must hold the new name, email
  // and hash together.
  ASSERT_TRUE(UpdateUser(*db_, u.ID, "Anne", "anne@example.com").ok());
  ASSERT_TRUE(UpdateUserPassword(*db_, u.ID, "$2a$10$other").ok());
  auto got = GetUserByID(*db_, u.ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Name, "Anne");
  EXPECT_EQ(got->Email, "anne@example.com");
  EXPECT_EQ(got->Password, "$2a$10$other");
  EXPECT_TRUE(UpdateUser(*db_, 999, "x", "y").ok());  // no row matched is success
}

TEST_F(AccountsTest, SessionsAreFoundByTheirTokenWhichIsNotStored) {
  User u = user("ann@example.com");
  // Two sessions of one user differ only by client address, which is stored as given, port
  // included.
  auto s1 = CreateSession(*db_, u.ID, "192.0.2.1:5555");
  auto s2 = CreateSession(*db_, u.ID, "192.0.2.1:5556");
  ASSERT_TRUE(s1.ok() && s2.ok());
  const std::regex token("[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(s1->ID, token));
  EXPECT_NE(s1->ID, s2->ID);

  auto got = GetSessionByToken(*db_, s1->ID);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ID, s1->ID);
  EXPECT_EQ(got->UserID, u.ID);
  EXPECT_EQ(got->IPAddress, "192.0.2.1:5555");

  // The row holds the SHA-256 of the token, so a leaked table opens no session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = '" + s1->ID + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = '" + crypto::sha256Hex(s1->ID) + "'"), 1);
  // Presenting the stored hash as if it were a token fails as well, since the lookup hashes
  // whatever it is given before searching.
  EXPECT_TRUE(GetSessionByToken(*db_, crypto::sha256Hex(s1->ID)).error().is(ErrorKind::NoRows));

  ASSERT_TRUE(DeleteSession(*db_, s1->ID).ok());
  EXPECT_TRUE(DeleteSession(*db_, s1->ID).ok());  // not stored any more: still success
  EXPECT_TRUE(GetSessionByToken(*db_, s1->ID).error().is(ErrorKind::NoRows));
  EXPECT_TRUE(GetSessionByToken(*db_, s2->ID).ok());
  ASSERT_TRUE(DeleteUserSessions(*db_, u.ID).ok());
  EXPECT_TRUE(GetSessionByToken(*db_, s2->ID).error().is(ErrorKind::NoRows));
}

// Deleting a user takes the sessions, host record, mail domains and each domain's token and relay
// with it, while the other user's domain stays and the reset row, keyed by email address,
// survives.
TEST_F(AccountsTest, DeleteUserCascadesButLeavesPasswordResets) {
  User u = user("ann@example.com");
  User other = user("bob@example.com");
  auto session = CreateSession(*db_, u.ID, "a");
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(CreateOrUpdateServer(*db_, u.ID, "host", "203.0.113.5").ok());
  auto domain = CreateEmailServer(*db_, "example.com", "mail", u.ID);
  ASSERT_TRUE(domain.ok());
  ASSERT_TRUE(SaveCloudflareToken(*db_, domain->ID, "cf").ok());
  ASSERT_TRUE(SaveOutboundRelay(*db_, domain->ID, "smtp.example:587", "u", "p").ok());
  ASSERT_TRUE(CreateEmailServer(*db_, "other.example", "mail", other.ID).ok());
  ASSERT_TRUE(StorePasswordReset(*db_, "ann@example.com", "reset-token").ok());

  ASSERT_TRUE(DeleteUser(*db_, u.ID).ok());
  EXPECT_TRUE(GetSessionByToken(*db_, session->ID).error().is(ErrorKind::NoRows));
  EXPECT_TRUE(GetServerByUserID(*db_, u.ID).error().is(ErrorKind::NoRows));
  EXPECT_EQ(count("SELECT COUNT(*) FROM email_servers"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloudflare"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbound_relays"), 0);
  EXPECT_EQ(*GetPasswordReset(*db_, "reset-token"), "ann@example.com");
}

// A second reset for the same address replaces the first, so only the newest token works; other
// addresses keep theirs, and DeletePasswordReset clears by address.
TEST_F(AccountsTest, OnlyTheLatestResetTokenOfAnAddressCounts) {
  ASSERT_TRUE(StorePasswordReset(*db_, "ann@example.com", "first").ok());
  ASSERT_TRUE(StorePasswordReset(*db_, "ann@example.com", "second").ok());
  ASSERT_TRUE(StorePasswordReset(*db_, "bob@example.com", "bobs").ok());
  EXPECT_TRUE(GetPasswordReset(*db_, "first").error().is(ErrorKind::NoRows));
  EXPECT_EQ(*GetPasswordReset(*db_, "second"), "ann@example.com");
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_resets WHERE token = 'second'"), 0);  // stored hashed

  ASSERT_TRUE(DeletePasswordReset(*db_, "ann@example.com").ok());
  EXPECT_TRUE(GetPasswordReset(*db_, "second").error().is(ErrorKind::NoRows));
  EXPECT_EQ(*GetPasswordReset(*db_, "bobs"), "bob@example.com");
}

// The window is measured by the server's clock: strictly younger than one hour.
TEST_F(AccountsTest, ResetTokensExpireAfterOneHour) {
  struct Case {
    int ageMinutes;
    bool found;
  };
  // Each row is inserted directly, hashed as the store would hash it, with its age set by the
  // server's NOW(); the 59 and 60 minute cases sit on either side of the bound.
  for (Case c : {Case{0, true}, Case{59, true}, Case{60, false}, Case{61, false}}) {
    SCOPED_TRACE(c.ageMinutes);
    // Each age gets its own token so one case's row cannot answer another case's lookup.
    const std::string token = "token-" + std::to_string(c.ageMinutes);
    ASSERT_TRUE(db_->exec("INSERT INTO password_resets (email, token, created_at) VALUES (?, ?, "
                          "DATE_SUB(NOW(), INTERVAL ? MINUTE))",
                          "age@example.com", crypto::sha256Hex(token), c.ageMinutes)
                    .ok());
    auto got = GetPasswordReset(*db_, token);
    EXPECT_EQ(got.ok(), c.found);
    if (!c.found) {
      EXPECT_TRUE(got.error().is(ErrorKind::NoRows));
    }
  }
}

}  // namespace
}  // namespace drovanel::models
