// The session lookups of authenticated requests against a migrated throwaway database: many
// lookups in one statement, and the stage before the handler whose row RequireAuth then uses.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "db/migrations.hpp"
#include "fixtures/mariadb.hpp"
#include "fixtures/tempdir.hpp"
#include "middleware/account_gate.hpp"
#include "middleware/auth.hpp"
#include "middleware/session_lookup.hpp"
#include "models/models.hpp"
#include "platform/crypto.hpp"

namespace drovanel::middleware {
namespace {

using namespace models;
using testing::MariaDB;

class SessionLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setPaths(testing::pathsUnder(tmp_.path()));
    auto p = db::openPool(MariaDB::shared().freshDatabase());
    ASSERT_TRUE(p.ok()) << p.error().message();
    db_ = *p;
    ASSERT_TRUE(db::Migrate(*db_).ok());
  }

  User user(const std::string& email) {
    auto u = CreateUser(*db_, "Ann", email, "$2a$10$hash");
    EXPECT_TRUE(u.ok()) << u.error().message();
    return u.ok() ? *u : User{};
  }

  std::int64_t count(const std::string& sql) { return db_->queryRow(sql)->int64(0); }

  testing::TempDir tmp_;
  std::shared_ptr<db::Pool> db_;
};

// Many threads look sessions up at once through one lookup that lets a single statement out at a
// time, so most statements carry several tokens: each thread still gets its own session's user,
// and only a live session is found.
TEST_F(SessionLookupTest, ConcurrentSessionLookupsEachGetTheirOwnUser) {
  struct Case {
    std::string token;
    std::uint64_t userID;  // 0: no live session
  };
  std::vector<Case> cases;
  for (const char* email : {"a@example.com", "b@example.com", "c@example.com"}) {
    User u = user(email);
    auto s = CreateSession(*db_, u.ID, "192.0.2.1:1");
    ASSERT_TRUE(s.ok());
    cases.push_back({s->ID, u.ID});
  }
  const auto aged = [&](const std::string& column, int minutes) {
    auto s = CreateSession(*db_, cases[0].userID, "192.0.2.1:2");
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(db_->exec("UPDATE sessions SET " + column + " = NOW() - INTERVAL ? MINUTE WHERE id = ?", minutes,
                          crypto::sha256Hex(s->ID))
                    .ok());
    return s->ID;
  };
  const std::string touched = aged("last_activity", 5);
  cases.push_back({touched, cases[0].userID});
  cases.push_back({aged("last_activity", 61), 0});           // idle past the hour allowed below
  cases.push_back({aged("created_at", 31 * 24 * 60), 0});    // older than a session lives
  cases.push_back({std::string(64, 'a'), 0});                 // never issued

  SessionLookup lookup(db_, std::chrono::hours(1), 1);
  constexpr int kThreads = 16, kRounds = 40;
  std::atomic<int> wrong{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const Case& c = cases[(t + i) % cases.size()];
        auto got = lookup.find(c.token);
        const bool right = c.userID == 0 ? !got.ok() && got.error().is(ErrorKind::NoRows)
                                         : got.ok() && got->user.ID == c.userID && got->session.UserID == c.userID &&
                                               got->session.ID == c.token && got->user.Password == "$2a$10$hash";
        if (!right) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto stats = lookup.stats();
  EXPECT_EQ(stats.lookups, std::uint64_t{kThreads * kRounds});
  EXPECT_LT(stats.statements, stats.lookups / 2);
  // The session last used five minutes ago was written back as used now.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE last_activity > NOW() - INTERVAL 1 MINUTE AND id = '" +
                  crypto::sha256Hex(touched) + "'"),
            1);
}

// Lookups started without waiting are each answered once, also those still queued when the
// lookup ends.
TEST_F(SessionLookupTest, StartedLookupsAreAllAnsweredBeforeTheLookupEnds) {
  User u = user("ann@example.com");
  auto s = CreateSession(*db_, u.ID, "192.0.2.1:1");
  ASSERT_TRUE(s.ok());
  std::atomic<int> found{0}, missing{0};
  {
    SessionLookup lookup(db_, std::chrono::hours(1));
    for (int i = 0; i < 50; ++i) {
      lookup.lookup(i % 2 == 0 ? s->ID : std::string(64, 'b'), [&](SessionLookup::Row row) {
        if (row.ok() && row->uint64(1) == u.ID) ++found;
        if (!row.ok() && row.error().is(ErrorKind::NoRows)) ++missing;
      });
    }
  }
  EXPECT_EQ(found.load(), 25);
  EXPECT_EQ(missing.load(), 25);
}

// A statement that fails gives every lookup its error, never a missing session's.
TEST_F(SessionLookupTest, FailedSessionLookupIsNotTakenForNoSession) {
  ASSERT_TRUE(db_->exec("DROP TABLE sessions").ok());
  SessionLookup lookup(db_, std::chrono::hours(1));
  auto got = lookup.find(std::string(64, 'a'));
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().is(ErrorKind::NoRows));
}

// The stage before the handler leaves the looked-up row in the request, and RequireAuth takes
// the user from it without a second statement; a request whose credential is not the one looked
// up (or that no stage saw) is looked up afresh.
TEST_F(SessionLookupTest, RequireAuthUsesTheRowTheStageLookedUp) {
  User ann = user("ann@example.com");
  User bob = user("bob@example.com");
  auto annSession = CreateSession(*db_, ann.ID, "192.0.2.1:1");
  auto bobSession = CreateSession(*db_, bob.ID, "192.0.2.1:2");
  ASSERT_TRUE(annSession.ok() && bobSession.ok());
  AuthMiddleware auth(db_, env::Settings());
  std::uint64_t seen = 0;
  const http::Handler handler = auth.RequireAuth([&](http::Request& req, http::Response&) {
    const User* u = GetUser(req);
    seen = u ? u->ID : 0;
  });
  const auto request = [](const std::string& token) {
    http::Request req;
    req.headers.emplace("Cookie", "session_token=" + token);
    return req;
  };

  struct Case {
    std::string lookedUp;  // empty: no stage
    std::string presented;
    std::uint64_t user;
  };
  const Case cases[] = {
      {annSession->ID, annSession->ID, ann.ID},
      {"", bobSession->ID, bob.ID},
      // The cookie changed after the stage: the row found for the other token is not used.
      {annSession->ID, bobSession->ID, bob.ID},
      {std::string(64, 'c'), annSession->ID, ann.ID},
      {annSession->ID, std::string(64, 'c'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lookedUp + " / " + c.presented);
    http::Request req = request(c.lookedUp.empty() ? c.presented : c.lookedUp);
    if (!c.lookedUp.empty()) {
      std::promise<void> looked;
      ASSERT_TRUE(auth.startLookup(req, [&] { looked.set_value(); }));
      looked.get_future().wait();
      ASSERT_TRUE(req.authentication && req.authentication->row);
    }
    req.headers.clear();
    req.headers.emplace("Cookie", "session_token=" + c.presented);
    http::Response res;
    seen = 0;
    handler(req, res);
    EXPECT_EQ(res.status, c.user == 0 ? 401 : 200);
    EXPECT_EQ(seen, c.user);
  }
  // Without a credential there is nothing to look up.
  http::Request none;
  EXPECT_FALSE(auth.startLookup(none, [] { FAIL() << "called"; }));
}

// The hold on an account that must set up two factors is read with the session, on every
// request: set by an administrator while the account is signed in, it applies to the next
// request; lifted once the account has a second factor, it applies no more.
TEST_F(SessionLookupTest, TheTwoFactorHoldIsReadWithEachRequestsSession) {
  User ann = user("ann@example.com");
  auto session = CreateSession(*db_, ann.ID, "192.0.2.1:1");
  ASSERT_TRUE(session.ok());
  AuthMiddleware auth(db_, env::Settings());
  const http::Middleware requireSession = [&auth](http::Handler next) { return auth.RequireAuth(std::move(next)); };
  const http::Handler handler = AccountAuth(db_, requireSession)([](http::Request&, http::Response& res) {
    res.status = 200;
  });
  const auto status = [&](const std::string& path, bool staged) {
    http::Request req;
    req.path = path;
    req.method = "GET";
    req.headers.emplace("Cookie", "session_token=" + session->ID);
    if (staged) {
      std::promise<void> looked;
      EXPECT_TRUE(auth.startLookup(req, [&] { looked.set_value(); }));
      looked.get_future().wait();
    }
    http::Response res;
    handler(req, res);
    return res.status;
  };
  const auto setHold = [&](int require, int enabled) {
    ASSERT_TRUE(db_->exec("UPDATE users SET require_2fa = ?, totp_enabled = ? WHERE id = ?", require, enabled, ann.ID)
                    .ok());
  };
  for (const bool staged : {true, false}) {
    SCOPED_TRACE(staged ? "looked up before the handler" : "looked up by RequireAuth");
    setHold(0, 0);
    EXPECT_EQ(status("/api/email-servers", staged), 200);
    setHold(1, 0);
    EXPECT_EQ(status("/api/email-servers", staged), 403);
    EXPECT_EQ(status("/api/auth/me", staged), 200);
    setHold(1, 1);
    EXPECT_EQ(status("/api/email-servers", staged), 200);
  }
}

}  // namespace
}  // namespace drovanel::middleware
