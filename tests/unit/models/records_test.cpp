// Host records, mail domains, Cloudflare tokens and relays against a migrated throwaway database.

#include <gtest/gtest.h>

#include <thread>
#include <nlohmann/json.hpp>

#include "db/migrations.hpp"
#include "fixtures/mariadb.hpp"
#include "fixtures/tempdir.hpp"
#include "models/models.hpp"

namespace drovanel::models {
namespace {

using testing::MariaDB;

// Collects a JSON object's keys in iteration order, so tests can compare both which fields are
// serialised and their sequence.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Fixture with a fresh migrated database per test and one user already created, whose ID the tests
// attach records to; the connection parameters are kept for the root reads in dump.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setPaths(testing::pathsUnder(tmp_.path()));
    // Kept so dump can name this test's database when reading through the shared root connection
    // rather than the pool.
    params_ = MariaDB::shared().freshDatabase();
    auto p = db::openPool(params_);
    ASSERT_TRUE(p.ok()) << p.error().message();
    db_ = *p;
    ASSERT_TRUE(db::Migrate(*db_).ok());
    auto u = CreateUser(*db_, "Ann", "ann@example.com", "h");
    ASSERT_TRUE(u.ok());
    userID_ = u->ID;
  }

  // Every value of every row of every table, as root sees it.
  std::string dump() {
    std::string all;
    for (const char* t : {"users", "sessions", "servers", "email_servers", "cloudflare", "outbound_relays",
                          "password_resets"}) {
      // Table names are qualified with this test's database because the query runs on the shared
      // root connection, not on the pool opened for this database.
      for (const auto& row : MariaDB::shared().query("SELECT * FROM " + params_.database + "." + t)) {
        // A SQL NULL is written as the text NULL and each value ends with a bar; the tests only
        // search this text for substrings.
        for (const auto& v : row) all += v.value_or("NULL") + "|";
      }
    }
    return all;
  }

  testing::TempDir tmp_;
  db::ConnParams params_;
  std::shared_ptr<db::Pool> db_;
  std::uint64_t userID_ = 0;
};

TEST_F(RecordsTest, HostRecordIsCreatedOnceAndUpdatedInPlace) {
  // No host record exists until the first CreateOrUpdateServer, and its absence is the NoRows
  // error.
  EXPECT_TRUE(GetServerByUserID(*db_, userID_).error().is(ErrorKind::NoRows));

  auto first = CreateOrUpdateServer(*db_, userID_, "mx1", "203.0.113.5");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->SetupStatus, "pending");
  ASSERT_TRUE(UpdateServerSetupStatus(*db_, first->ID, "complete").ok());
  EXPECT_EQ(GetServerByID(*db_, first->ID)->SetupStatus, "complete");

  // A second call for the same user updates the one row in place: the ID and the setup status set
  // in between are kept, while name and public IP take the new values.
  auto second = CreateOrUpdateServer(*db_, userID_, "mx2", "203.0.113.6");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Name, "mx2");
  EXPECT_EQ(second->PublicIP, "203.0.113.6");
  EXPECT_EQ(second->SetupStatus, "complete");
  EXPECT_EQ(db_->queryRow("SELECT COUNT(*) FROM servers")->int64(0), 1);

  EXPECT_EQ(keysOf(second->toJSON()), (std::vector<std::string>{"id", "name", "public_ip", "setup_status", "user_id",
                                                                "created_at", "updated_at"}));
}

// With the table dropped, the lookup before create-or-update fails; that failure comes back with
// the server's error code instead of being read as no record and followed by an insert.
TEST_F(RecordsTest, HostRecordLookupFailureIsNotTakenForAbsence) {
  ASSERT_TRUE(db_->exec("DROP TABLE servers").ok());
  auto s = CreateOrUpdateServer(*db_, userID_, "mx", "ip");
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().is(ErrorKind::NoRows));
  EXPECT_EQ(s.error().code(), 1146);  // no such table
}

TEST_F(RecordsTest, MailDomainsCountSeatsAndListNewestFirst) {
  auto none = GetEmailServersByUserID(*db_, userID_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  std::vector<std::uint64_t> ids;
  // Each new domain starts with zero seats and keeps the subdomain it was given.
  for (const char* d : {"a.example", "b.example", "c.example"}) {
    auto e = CreateEmailServer(*db_, d, "mail", userID_);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->NumSeats, 0);
    EXPECT_EQ(e->Subdomain, "mail");
    ids.push_back(e->ID);
  }
  // Rows made within one second have no order; give them distinct ages, the first the oldest.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Worked ages: with three domains, i = 0, 1, 2 set created_at back 3, 2 and 1 hours, so
    // a.example is oldest and c.example newest, which the listing must put first.
    ASSERT_TRUE(db_->exec("UPDATE email_servers SET created_at = DATE_SUB(NOW(), INTERVAL ? HOUR) WHERE id = ?",
                          static_cast<int>(ids.size() - i), ids[i])
                    .ok());
  }
  auto list = GetEmailServersByUserID(*db_, userID_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Domain, "c.example");
  EXPECT_EQ((*list)[2].Domain, "a.example");

  // Increments happen in the statement: concurrent ones are all kept.
  std::vector<std::thread> threads;
  // Eight unsynchronised threads each add one seat to the oldest domain; the final read must show
  // exactly 8.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(IncrementEmailServerSeats(*db_, ids[0]).ok()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(GetEmailServerByID(*db_, ids[0])->NumSeats, 8);
  // Besides its columns the serialised domain carries verified and verification keys, in this
  // fixed order.
  EXPECT_EQ(keysOf((*list)[0].toJSON()),
            (std::vector<std::string>{"id", "domain", "subdomain", "num_seats", "user_id", "created_at", "updated_at",
                                      "verified", "verification"}));
  EXPECT_TRUE(GetEmailServerByID(*db_, 999).error().is(ErrorKind::NoRows));
}

TEST_F(RecordsTest, TokenAndRelayAreSavedOncePerDomainAndNeverShown) {
  auto domain = CreateEmailServer(*db_, "example.com", "mail", userID_);
  ASSERT_TRUE(domain.ok());
  // Before anything is saved, both the token and the relay lookups for the domain are the NoRows
  // error.
  EXPECT_TRUE(GetCloudflareByEmailServerID(*db_, domain->ID).error().is(ErrorKind::NoRows));
  EXPECT_TRUE(GetOutboundRelayByEmailServerID(*db_, domain->ID).error().is(ErrorKind::NoRows));

  auto cf1 = SaveCloudflareToken(*db_, domain->ID, "cf-token-one");
  auto cf2 = SaveCloudflareToken(*db_, domain->ID, "cf-token-two");
  ASSERT_TRUE(cf1.ok() && cf2.ok()) << (cf1.ok() ? cf2.error().message() : cf1.error().message());
  // Saving again for the same domain keeps the row ID and replaces the key, so the second save
  // updates the first row rather than adding one.
  EXPECT_EQ(cf2->ID, cf1->ID);
  EXPECT_EQ(GetCloudflareByEmailServerID(*db_, domain->ID)->APIKey, "cf-token-two");
  // The API key itself is left out of the JSON; only identifiers and timestamps are serialised.
  EXPECT_EQ(keysOf(cf2->toJSON()), (std::vector<std::string>{"id", "email_server_id", "created_at", "updated_at"}));

  auto r1 = SaveOutboundRelay(*db_, domain->ID, "smtp.relay.example:587", "relay-user", "relay-pass-one");
  auto r2 = SaveOutboundRelay(*db_, domain->ID, "smtp.relay.example:2525", "relay-user2", "relay-pass-two");
  ASSERT_TRUE(r1.ok() && r2.ok());
  // The relay behaves the same way: same row, and endpoint, username and password all take the
  // second values.
  EXPECT_EQ(r2->ID, r1->ID);
  auto relay = GetOutboundRelayByEmailServerID(*db_, domain->ID);
  ASSERT_TRUE(relay.ok());
  EXPECT_EQ(relay->SMTPEndpoint, "smtp.relay.example:2525");
  EXPECT_EQ(relay->SMTPUsername, "relay-user2");
  EXPECT_EQ(relay->SMTPPassword, "relay-pass-two");
  EXPECT_EQ(keysOf(relay->toJSON()), (std::vector<std::string>{"id", "email_server_id", "smtp_endpoint",
                                                               "smtp_username", "created_at", "updated_at"}));
  // The password is readable on the struct but absent from the serialised relay.
  EXPECT_EQ(relay->toJSON().dump().find("relay-pass"), std::string::npos);
}

// Nothing that opens a session, resets a password or reaches Cloudflare or the relay is
// readable from the tables.
TEST_F(RecordsTest, NoTokenOrSecretIsStoredInTheClear) {
  auto domain = CreateEmailServer(*db_, "example.com", "mail", userID_);
  ASSERT_TRUE(domain.ok());
  auto session = CreateSession(*db_, userID_, "198.51.100.7:4000");
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(StorePasswordReset(*db_, "ann@example.com", "reset-token-4711").ok());
  ASSERT_TRUE(SaveCloudflareToken(*db_, domain->ID, "cf-secret-4711").ok());
  ASSERT_TRUE(SaveOutboundRelay(*db_, domain->ID, "smtp.example:587", "u", "relay-secret-4711").ok());

  // The dump is read through the root connection, so it shows the stored values exactly as the
  // database holds them.
  const std::string all = dump();
  for (const std::string& secret : {session->ID, std::string("reset-token-4711"), std::string("cf-secret-4711"),
                                    std::string("relay-secret-4711")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  // At least one stored value carries the sealed-value prefix, showing that secrets were sealed
  // rather than dropped.
  EXPECT_NE(all.find("enc:v1:"), std::string::npos);
}

TEST_F(RecordsTest, StoredSecretsReadSafely) {
  auto domain = CreateEmailServer(*db_, "example.com", "mail", userID_);
  ASSERT_TRUE(domain.ok());
  // A token saved before encryption was introduced reads as it stands.
  ASSERT_TRUE(db_->exec("INSERT INTO cloudflare (api_key, email_server_id) VALUES (?, ?)", "legacy-token", domain->ID)
                  .ok());
  EXPECT_EQ(GetCloudflareByEmailServerID(*db_, domain->ID)->APIKey, "legacy-token");

  // A stored value that does not authenticate is an error, never a wrong secret.
  auto relay = SaveOutboundRelay(*db_, domain->ID, "smtp.example:587", "u", "pw");
  ASSERT_TRUE(relay.ok());
  // Keeps the first 10 characters, which cover the 7-character prefix and 3 body characters,
  // replaces characters 11 to 14 with AAAA and keeps the rest, so only the encoded body is altered
  // and the prefix still marks it as sealed.
  ASSERT_TRUE(db_->exec("UPDATE outbound_relays SET smtp_password = CONCAT(SUBSTRING(smtp_password, 1, 10), 'AAAA', "
                        "SUBSTRING(smtp_password, 15)) WHERE id = ?",
                        relay->ID)
                  .ok());
  // Reading the altered row must fail as a whole rather than return a relay with a wrong password.
  EXPECT_FALSE(GetOutboundRelayByID(*db_, relay->ID).ok());

  // An empty relay password needs no key and stays empty.
  auto empty = SaveOutboundRelay(*db_, domain->ID, "smtp.example:25", "", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->SMTPPassword, "");
}

TEST_F(RecordsTest, DeletingADomainRemovesItsTokenAndRelay) {
  auto domain = CreateEmailServer(*db_, "example.com", "mail", userID_);
  ASSERT_TRUE(domain.ok());
  ASSERT_TRUE(SaveCloudflareToken(*db_, domain->ID, "cf").ok());
  ASSERT_TRUE(SaveOutboundRelay(*db_, domain->ID, "smtp.example:587", "u", "p").ok());
  // Deleting the domain removes its token and relay rows, after which both lookups are the NoRows
  // error.
  ASSERT_TRUE(DeleteEmailServer(*db_, domain->ID).ok());
  EXPECT_TRUE(GetCloudflareByEmailServerID(*db_, domain->ID).error().is(ErrorKind::NoRows));
  EXPECT_TRUE(GetOutboundRelayByEmailServerID(*db_, domain->ID).error().is(ErrorKind::NoRows));
  EXPECT_TRUE(DeleteEmailServer(*db_, domain->ID).ok());  // absent: still success
}

}  // namespace
}  // namespace drovanel::models
