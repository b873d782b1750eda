// The connection string, the connection and the pool, against a throwaway MariaDB.

#include "db/db.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <atomic>
#include <set>
#include <thread>

#include "fixtures/mariadb.hpp"
#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"

namespace drovanel::db {
namespace {

using testing::MariaDB;
using namespace std::chrono_literals;

// ---- connection strings ---------------------------------------------------------------------

struct DSNCase {
  const char* dsn;
  const char* user;
  const char* password;
  const char* host;
  unsigned port;
  const char* socket;
  const char* database;
};

TEST(ParseDSN, TakesEveryPartOfTheConnectionString) {
  const DSNCase cases[] = {
      {"root:@tcp(127.0.0.1:3306)/drovanel_email?parseTime=true", "root", "", "127.0.0.1", 3306, "", "drovanel_email"},
      {"u:p@tcp(db.example:3307)/x", "u", "p", "db.example", 3307, "", "x"},
      // The last '@' and the last '/' separate, so a password may contain them and ':'.
      {"u:p@ss:w/rd@tcp(h:1)/d", "u", "p@ss:w/rd", "h", 1, "", "d"},
      {"u@tcp(h)/d", "u", "", "h", 3306, "", "d"},
      {"u:p@tcp([::1]:3310)/d", "u", "p", "::1", 3310, "", "d"},
      {"/d", "", "", "127.0.0.1", 3306, "", "d"},
      {"u:p@/d", "u", "p", "127.0.0.1", 3306, "", "d"},
      {"u:p@unix(/run/mysqld/mysqld.sock)/d", "u", "p", "", 3306, "/run/mysqld/mysqld.sock", "d"},
      {"u:p@tcp(h:1)/", "u", "p", "h", 1, "", ""},
      {"u:p@tcp(h:1)/my%20db", "u", "p", "h", 1, "", "my db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto p = parseDSN(c.dsn);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->password, c.password);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->unixSocket, c.socket);
    EXPECT_EQ(p->database, c.database);
  }
}

TEST(ParseDSN, ReadsOptions) {
  auto p = parseDSN("u:p@tcp(h:1)/d?parseTime=true&loc=UTC&charset=latin1,utf8&timeout=1m30s&readTimeout=500ms"
                    "&writeTimeout=2s&clientFoundRows=true&tls=skip-verify&sql_mode=%27ANSI%27");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->charset, "latin1");
  EXPECT_EQ(p->connectTimeoutSec, 90u);
  EXPECT_EQ(p->readTimeoutSec, 1u);
  EXPECT_EQ(p->writeTimeoutSec, 2u);
  EXPECT_TRUE(p->clientFoundRows);
  EXPECT_EQ(p->tls, TLSMode::SkipVerify);
  ASSERT_EQ(p->sessionVariables.size(), 1u);
  EXPECT_EQ(p->sessionVariables[0].first, "sql_mode");
  EXPECT_EQ(p->sessionVariables[0].second, "'ANSI'");
}

TEST(ParseDSN, RefusesMalformedText) {
  const char* bad[] = {
      "",                                  // no slash at all
      "root:pw@tcp(127.0.0.1:3306)",       // no database part
      "u:p@tcp(h:1/d",                     // unterminated address
      "u:p@udp(h:1)/d",                    // unknown network
      "u:p@tcp(h:port)/d",                 // port not a number
      "u:p@tcp(h:70000)/d",                // port out of range
      "u:p@tcp(h:1)/d?parseTime=maybe",    // bad bool
      "u:p@tcp(h:1)/d?timeout=soon",       // bad duration
      "u:p@tcp(h:1)/d?timeout=-1s",        // a time limit below zero
      "u:p@tcp(h:1)/d?readTimeout=1.5.2s", // two fraction points
      "u:p@tcp(h:1)/d?tls=custom",         // no registered TLS configurations here
      "u:p@tcp(h:1)/d?noValue",            // parameter without '='
      "u:p@tcp(h:1)/d?bad;name=1",         // a session variable name that is not a name
      "u:p@tcp(h:1)/d%zz",                 // bad escape
  };
  for (const char* dsn : bad) {
    SCOPED_TRACE(dsn);
    auto p = parseDSN(dsn);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message().rfind("invalid DSN: ", 0), 0u) << p.error().message();
  }
}

TEST(ConnectionString, DefaultsWithoutSettings) {
  EXPECT_EQ(connectionString(env::Settings()), "root:@tcp(127.0.0.1:3306)/drovanel_email?parseTime=true");
}

TEST(ConnectionString, BuiltFromTheFiveSettingsUnescaped) {
  const env::Settings settings{
      {"DATABASE_URL", ""},  // empty counts as unset
      {"DB_USER", "panel"}, {"DB_PASSWORD", "p@ss/w:rd"}, {"DB_HOST", "10.0.0.5"}, {"DB_PORT", "3307"},
      {"DB_NAME", "mail"}};
  EXPECT_EQ(connectionString(settings), "panel:p@ss/w:rd@tcp(10.0.0.5:3307)/mail?parseTime=true");
  auto p = parseDSN(connectionString(settings));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->password, "p@ss/w:rd");
  EXPECT_EQ(p->database, "mail");
}

TEST(ConnectionString, DatabaseURLIsUsedVerbatim) {
  EXPECT_EQ(connectionString(env::Settings{{"DATABASE_URL", "a:b@tcp(h:1)/c"}, {"DB_USER", "ignored"}}), "a:b@tcp(h:1)/c");
}

TEST(ConnectionString, ConnectReportsAnUnparsableURL) {
  auto pool = Connect(env::Settings{{"DATABASE_URL", "not a connection string"}});
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().message(), "invalid DSN: missing the slash separating the database name");
}

// ---- against the server ---------------------------------------------------------------------

class DBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { params_ = new ConnParams(MariaDB::shared().freshDatabase()); }
  static void TearDownTestSuite() { delete params_; }

  std::shared_ptr<Pool> pool(Pool::Limits limits = {}) {
    auto p = openPool(*params_, limits);
    if (!p) ADD_FAILURE() << p.error().message();
    return p ? *p : nullptr;
  }

  static ConnParams* params_;
};
ConnParams* DBTest::params_ = nullptr;

TEST_F(DBTest, ValuesRoundTripThroughPreparedAndTextStatements) {
  auto db = pool();
  ASSERT_TRUE(db->exec("CREATE TABLE roundtrip (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, t TEXT NULL, "
                       "i BIGINT NULL, u BIGINT UNSIGNED NULL, d DOUBLE NULL, ts TIMESTAMP NULL, dt DATETIME NULL)")
                  .ok());
  const std::string big(10000, 'x');
  const std::string tricky = std::string("quote ' backslash \\ nul ") + '\0' + " \xc3\xa9";
  const Time when = std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + 23h + 59min + 58s;
  auto ins = db->exec("INSERT INTO roundtrip (t, i, u, d, ts, dt) VALUES (?, ?, ?, ?, ?, ?)", tricky,
                      std::int64_t{-42}, std::numeric_limits<std::uint64_t>::max(), 2.5, when, when);
  ASSERT_TRUE(ins.ok()) << ins.error().message();
  EXPECT_EQ(ins->affected, 1u);
  EXPECT_EQ(ins->insertId, 1u);
  ASSERT_TRUE(db->exec("INSERT INTO roundtrip (t, i, u, d, ts, dt) VALUES (?, ?, ?, ?, ?, ?)", big, nullptr,
                       std::optional<std::uint64_t>(), nullptr, nullptr, nullptr)
                  .ok());

  const char* select = "SELECT t, i, u, d, ts, dt FROM roundtrip WHERE id = ?";
  // With a value the statement is prepared; the same text with the id inlined goes as text.
  for (bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepared" : "text");
    auto r1 = prepared ? db->queryRow(select, 1) : db->queryRow("SELECT t, i, u, d, ts, dt FROM roundtrip WHERE id = 1");
    ASSERT_TRUE(r1.ok()) << r1.error().message();
    EXPECT_EQ(r1->text(0), tricky);
    EXPECT_EQ(r1->int64(1), -42);
    EXPECT_EQ(r1->uint64(2), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(r1->float64(3), 2.5);
    EXPECT_EQ(r1->time(4), when);
    EXPECT_EQ(r1->time(5), when);

    auto r2 = prepared ? db->queryRow(select, 2) : db->queryRow("SELECT t, i, u, d, ts, dt FROM roundtrip WHERE id = 2");
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2->text(0), big);
    for (std::size_t c = 1; c < 6; ++c) EXPECT_TRUE(r2->isNull(c)) << c;
    EXPECT_FALSE(r2->optTime(4).has_value());
    EXPECT_FALSE(r2->optText(1).has_value());
  }
}

// A text column is fetched into a buffer of a first guess; a longer value is fetched again at its
// full length. Rows of mixed lengths in one result, each length around that guess, come whole.
TEST_F(DBTest, PreparedReadsGiveTextsOfEveryLengthWhole) {
  auto c = Connection::open(*params_);
  ASSERT_TRUE(c.ok());
  Connection& conn = **c;
  ASSERT_TRUE(conn.exec("CREATE TABLE texts (id INT PRIMARY KEY, a LONGTEXT, b VARCHAR(8))").ok());
  const std::size_t lengths[] = {0, 1, 255, 256, 257, 70000, 3, 256, 0};
  std::vector<std::string> stored;
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    std::string text(lengths[i], '\0');
    for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>('a' + (k + i) % 26);
    if (!text.empty()) text[text.size() / 2] = '\0';
    stored.push_back(text);
    ASSERT_TRUE(conn.exec("INSERT INTO texts (id, a, b) VALUES (?, ?, ?)", static_cast<std::int64_t>(i), text,
                          std::to_string(i))
                    .ok());
  }
  auto rows = conn.query("SELECT a, b FROM texts WHERE id >= ? ORDER BY id", 0);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), std::size(lengths));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].text(0), stored[i]) << "length " << lengths[i];
    EXPECT_EQ((*rows)[i].text(1), std::to_string(i)) << "the column after a long text, row " << i;
  }
}

// Prepared statements are cached per connection and the cache is emptied when full: statements
// from before and after that still run, with or without their rows being read.
TEST_F(DBTest, PreparedStatementsRunAgainAfterTheCacheIsEmptied) {
  auto c = Connection::open(*params_);
  ASSERT_TRUE(c.ok());
  Connection& conn = **c;
  auto statement = [](int n) { return "SELECT ? + " + std::to_string(n); };
  for (int round = 0; round < 2; ++round) {
    for (int n = 0; n < 150; ++n) {
      auto row = conn.queryRow(statement(n), 1);
      ASSERT_TRUE(row.ok()) << n << ": " << row.error().message();
      EXPECT_EQ(row->int64(0), n + 1);
      // The same statement with its rows left unread leaves it ready for the next run.
      ASSERT_TRUE(conn.exec(statement(n), 2).ok()) << n;
    }
  }
}

TEST_F(DBTest, ErrorsAreTellable) {
  auto db = pool();
  ASSERT_TRUE(db->exec("CREATE TABLE uniq (email VARCHAR(255) NOT NULL UNIQUE)").ok());
  ASSERT_TRUE(db->exec("INSERT INTO uniq (email) VALUES (?)", "a@example.com").ok());

  auto none = db->queryRow("SELECT email FROM uniq WHERE email = ?", "b@example.com");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(ErrorKind::NoRows));

  auto dup = db->exec("INSERT INTO uniq (email) VALUES (?)", "a@example.com");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().is(ErrorKind::Duplicate));
  EXPECT_EQ(dup.error().code(), 1062);
  EXPECT_NE(dup.error().message().find("Duplicate entry 'a@example.com'"), std::string::npos) << dup.error().message();

  auto syntax = db->query("SELEKT 1 FROM uniq WHERE email = ?", "x");
  ASSERT_FALSE(syntax.ok());
  EXPECT_TRUE(syntax.error().is(ErrorKind::Other));
  EXPECT_EQ(syntax.error().code(), 1064);

  auto count = db->queryRow("SELECT 1 FROM uniq WHERE email = ?", "a", "b");
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message(), "sql: expected 1 arguments, got 2");

  // A failed statement leaves the pool usable.
  EXPECT_TRUE(db->queryRow("SELECT COUNT(*) FROM uniq").ok());
}

// The server runs at +05:00; timestamps must still come back as true UTC.
TEST_F(DBTest, TimestampsAreUTCWhateverTheServerZone) {
  auto db = pool();
  ASSERT_EQ(MariaDB::shared().queryValue("SELECT @@global.time_zone"), "+05:00");
  ASSERT_TRUE(db->exec("CREATE TABLE stamps (id INT PRIMARY KEY, at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)").ok());
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(db->exec("INSERT INTO stamps (id) VALUES (?)", 1).ok());
  const auto after = std::chrono::system_clock::now();
  auto row = db->queryRow("SELECT at FROM stamps WHERE id = ?", 1);
  ASSERT_TRUE(row.ok());
  EXPECT_GE(row->time(0), before);
  EXPECT_LE(row->time(0), after);
  // The instant stored is the instant read by root in the server's own zone, 5 hours ahead.
  const auto local = MariaDB::shared().queryValue("SELECT DATE_FORMAT(CONVERT_TZ(at, @@session.time_zone, '+00:00'), "
                                                  "'%Y-%m-%dT%H:%i:%sZ') FROM " + params_->database + ".stamps");
  EXPECT_EQ(local, formatTime(row->time(0)));
}

TEST(FormatTime, RFC3339ToTheSecond) {
  const Time t = std::chrono::sys_days(std::chrono::year(2006) / 1 / 2) + 15h + 4min + 5s + 999ms;
  EXPECT_EQ(formatTime(t), "2006-01-02T15:04:05Z");
}

// Eight callers share the pool; the distinct connection ids the server reports show how many
// connections were ever open. Once the callers stop, the pool shrinks back to its idle limit.
TEST_F(DBTest, PoolNeverOpensMoreThanItsLimitAndShrinksToItsIdleLimit) {
  struct Case {
    int maxOpen, maxIdle;
  };
  for (Case c : {Case{3, 3}, Case{4, 1}}) {
    SCOPED_TRACE(c.maxIdle);
    auto db = pool(Pool::Limits{c.maxOpen, c.maxIdle, 100ms});
    std::mutex mu;
    std::set<std::uint64_t> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto r = db->queryRow("SELECT CONNECTION_ID(), SLEEP(?)", 0.001);
          ASSERT_TRUE(r.ok()) << r.error().message();
          std::lock_guard lock(mu);
          ids.insert(r->uint64(0));
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(ids.size(), static_cast<std::size_t>(c.maxOpen));
    EXPECT_GT(db->stats().waitCount, 0u);
    EXPECT_TRUE(testing::waitFor([&] { return db->stats().open == c.maxIdle; }, 5s)) << db->stats().open;
    EXPECT_EQ(db->stats().idle, c.maxIdle);
  }
}

// Under sustained use by more callers than connections, every connection is reused: the
// server sees no connection opened after the pool has warmed up. When the load stops, the
// connections beyond the idle limit are closed once they have stayed idle a short time.
TEST_F(DBTest, PoolReusesConnectionsUnderLoadAndClosesTheSurplusAfterwards) {
  auto db = pool(Pool::Limits{25, 5, 300ms});
  auto serverConnections = [] {
    return std::stoull(MariaDB::shared().query("SHOW GLOBAL STATUS LIKE 'Connections'")[0][1].value_or("0"));
  };
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> statements{0}, failures{0};
  std::mutex mu;
  std::set<std::uint64_t> ids;
  std::vector<std::thread> callers;
  for (int t = 0; t < 40; ++t) {
    callers.emplace_back([&] {
      std::set<std::uint64_t> seen;
      while (!stop) {
        // Two statements per request, like a session and a user lookup.
        auto a = db->queryRow("SELECT CONNECTION_ID(), ?", 1);
        auto b = db->queryRow("SELECT ?", 2);
        if (a.ok() && b.ok()) {
          seen.insert(a->uint64(0));
          statements += 2;
        } else {
          ++failures;
        }
      }
      std::lock_guard lock(mu);
      ids.insert(seen.begin(), seen.end());
    });
  }
  // Warm-up: every connection the load wants is open.
  ASSERT_TRUE(testing::waitFor([&] { return db->stats().open == 25; }, 10s));
  const auto openedBefore = db->stats().opened;
  const auto serverBefore = serverConnections();
  const auto statementsBefore = statements.load();
  // A fixed amount of steady load, however long the machine takes for it.
  constexpr std::uint64_t kSteadyStatements = 2000;
  const bool ran = testing::waitFor([&] { return statements.load() - statementsBefore >= kSteadyStatements; }, 60s);
  const auto serverAfter = serverConnections();
  const auto stats = db->stats();
  stop = true;
  for (auto& t : callers) t.join();

  ASSERT_TRUE(ran) << statements.load() - statementsBefore << " statements";
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(stats.opened, openedBefore) << "connections opened during steady load";
  // The server's own count also holds the probe's connection and those of anything else that
  // talks to the shared test server meanwhile, so it only bounds the pool's figure above.
  EXPECT_GE(serverAfter - serverBefore, stats.opened - openedBefore);
  EXPECT_EQ(stats.maxIdleClosed, 0u);
  EXPECT_LE(ids.size(), 25u);

  // The surplus stays for its idle time, then goes; five remain and are used again.
  EXPECT_GT(db->stats().open, 5);
  ASSERT_TRUE(testing::waitFor([&] { return db->stats().open == 5; }, 5s)) << db->stats().open;
  EXPECT_EQ(db->stats().idle, 5);
  EXPECT_EQ(db->stats().maxIdleClosed, 20u);
  const auto openedAtRest = db->stats().opened;
  ASSERT_TRUE(db->queryRow("SELECT 1").ok());
  EXPECT_EQ(db->stats().opened, openedAtRest);
}

// With no idle connections allowed, a released connection still goes straight to a caller
// that waits for one instead of being closed and opened anew.
TEST_F(DBTest, CallerWaitsWhileAllConnectionsAreBusy) {
  auto db = pool(Pool::Limits{1, 0, 100ms});
  auto held = db->acquire();
  ASSERT_TRUE(held.ok());
  auto heldID = (*held)->queryRow("SELECT CONNECTION_ID()");
  ASSERT_TRUE(heldID.ok());
  std::atomic<bool> done{false};
  std::uint64_t waiterID = 0;
  std::thread waiter([&] {
    auto r = db->queryRow("SELECT CONNECTION_ID()");
    EXPECT_TRUE(r.ok());
    if (r.ok()) waiterID = r->uint64(0);
    done = true;
  });
  while (db->stats().waiting == 0) std::this_thread::yield();
  EXPECT_FALSE(done);
  { auto release = std::move(*held); }
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(waiterID, heldID->uint64(0));
  // Nobody wants it now: it is closed after its idle time.
  EXPECT_TRUE(testing::waitFor([&] { return db->stats().open == 0; }, 5s));
}

// A caller that finds every connection busy for longer than the acquire time-out gets an error.
TEST_F(DBTest, WaitingForABusyPoolHasATimeLimit) {
  auto db = pool(Pool::Limits{1, 1, kSurplusIdleTime, 200ms});
  auto held = db->acquire();
  ASSERT_TRUE(held.ok());
  const auto start = std::chrono::steady_clock::now();
  auto r = db->queryRow("SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(r.error().message().find("no free connection"), std::string::npos) << r.error().message();
  EXPECT_EQ(db->stats().waitTimeouts, 1u);
}

// A frozen server (the process stopped, its sockets still open) gives errors within the
// connection's time limits, to the callers using a connection and to those waiting for one,
// and the pool works again once the server runs.
TEST_F(DBTest, FrozenServerGivesErrorsWithinTheTimeLimits) {
  ConnParams p = *params_;
  p.connectTimeoutSec = 1;
  p.readTimeoutSec = 1;
  p.writeTimeoutSec = 1;
  auto made = openPool(p, Pool::Limits{3, 3, kSurplusIdleTime, 1500ms});
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto db = *made;
  auto frozen = MariaDB::shared().freeze();
  ASSERT_TRUE(frozen.frozen());

  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> errors{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      if (!db->queryRow("SELECT ?", 1).ok()) ++errors;
    });
  }
  for (auto& t : callers) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(errors, 8);
  EXPECT_LT(took, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  frozen.thaw();
  EXPECT_TRUE(testing::waitFor([&] { return db->queryRow("SELECT ?", 1).ok(); }, 10s));
}

// wait_timeout and server restarts look alike to the client: the server closes an idle
// connection. The pool must notice and hand out a working one.
TEST_F(DBTest, ReplacesAConnectionTheServerClosed) {
  auto db = pool(Pool::Limits{5, 5});
  auto first = db->queryRow("SELECT CONNECTION_ID()");
  ASSERT_TRUE(first.ok());
  const std::string id = std::to_string(first->uint64(0));
  MariaDB::shared().exec("KILL CONNECTION " + id);
  while (!MariaDB::shared().queryValue("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = " + id).empty()) {
    std::this_thread::yield();
  }
  auto next = db->queryRow("SELECT CONNECTION_ID()");
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_NE(next->uint64(0), first->uint64(0));
  EXPECT_EQ(db->stats().open, 1);
}

TEST_F(DBTest, RecoversWhenTheServerRestarts) {
  auto db = pool();
  // Several idle connections, all of which the restart will close.
  {
    std::vector<Pool::Lease> leases;
    for (int i = 0; i < 4; ++i) leases.push_back(db->acquire().value());
  }
  ASSERT_EQ(db->stats().idle, 4);
  MariaDB::shared().stop();
  auto down = db->queryRow("SELECT 1");
  EXPECT_FALSE(down.ok());  // an error, not a hang
  MariaDB::shared().start();
  auto row = db->queryRow("SELECT ?", 7);
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->int64(0), 7);
  // The session of a replacement connection is set up again.
  auto tz = db->queryRow("SELECT @@session.time_zone");
  ASSERT_TRUE(tz.ok());
  EXPECT_EQ(tz->text(0), "+00:00");
}

TEST_F(DBTest, OpenPoolFailsWithTheServersError) {
  ConnParams wrong = *params_;
  wrong.password = "not-the-password";
  auto db = openPool(wrong);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().code(), 1045);
  EXPECT_NE(db.error().message().find("Access denied"), std::string::npos);
}

// Both forms of the settings reach the database. "localhost" means TCP here, as in the
// connection string, not the client library's default socket (where no server listens).
TEST_F(DBTest, ConnectUsesTheSettings) {
  const std::string port = std::to_string(params_->port);
  const std::vector<std::vector<std::pair<const char*, std::string>>> settings = {
      {{"DATABASE_URL", params_->user + ":" + params_->password + "@tcp(127.0.0.1:" + port + ")/" +
                            params_->database + "?parseTime=true"}},
      {{"DB_USER", params_->user},
       {"DB_PASSWORD", params_->password},
       {"DB_HOST", "localhost"},
       {"DB_PORT", port},
       {"DB_NAME", params_->database}},
  };
  for (const auto& vars : settings) {
    SCOPED_TRACE(vars.front().first);
    env::Settings::Map values;
    for (const auto& [k, v] : vars) values.emplace(k, v);
    auto db = Connect(env::Settings(std::move(values)));
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto row = (*db)->queryRow("SELECT DATABASE()");
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->text(0), params_->database);
  }
}

TEST(Connection, RootOverTheSocketEscapesByTheConnectionsRules) {
  auto& server = MariaDB::shared();
  auto conn = Connection::open(server.rootParams());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->ping().ok());
  const std::string nasty = "it's a \\ \"test\"; DROP TABLE x; --";
  auto row = (*conn)->queryRow("SELECT '" + (*conn)->escapeString(nasty) + "', CURRENT_USER()");
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->text(0), nasty);
  EXPECT_EQ(row->text(1), "root@localhost");
  EXPECT_EQ(quoteIdentifier("a`b"), "`a``b`");
}

TEST(Connection, OpenDoesNotTouchTheNetworkPingDoes) {
  ConnParams p;
  p.user = "root";
  p.host = "127.0.0.1";
  p.port = testing::freePort();  // nothing listens there
  auto conn = Connection::open(p);
  ASSERT_TRUE(conn.ok());
  auto ping = (*conn)->ping();
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(ping.error().code(), 2002);

  EXPECT_FALSE(Connection::open(ConnParams{}).ok());  // neither host nor socket
}

}  // namespace
}  // namespace drovanel::db
