// The database step against a real MariaDB whose root starts as on a fresh Debian host: it logs
// in through the Unix socket by its operating-system identity only, never over TCP.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "db/db.hpp"
#include "fixtures/mariadb.hpp"
#include "fixtures/stderr_capture.hpp"
#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "setup/manager.hpp"
#include "setup/provision.hpp"

namespace env = drovanel::env;
namespace setup = drovanel::setup;
using drovanel::db::ConnParams;
using drovanel::db::Connection;
using drovanel::testing::MariaDB;
using drovanel::testing::StderrCapture;
using drovanel::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const char* const kTouchedSettings[] = {"DB_PASSWORD", "DB_USER", "DB_NAME", "DB_HOST", "DB_PORT", "DATABASE_URL"};

int databaseCounter = 0;

class Provisioning : public ::testing::Test {
 protected:
  // The settings of the host under test; every Manager of a test shares them.
  std::shared_ptr<env::SettingsStore> settings_ = std::make_shared<env::SettingsStore>();

  static MariaDB& server() { return MariaDB::shared(); }

  void SetUp() override {
    for (const char* k : kTouchedSettings) settings_->unset(k);
    drovanel::Paths p = drovanel::testing::pathsUnder(dir.path());
    p.mysqlSocket = server().socketPath();
    p.rootDbHost = "127.0.0.1";
    p.rootDbPort = server().port();
    drovanel::setPaths(p);
    settings_->set("DB_HOST", "127.0.0.1");
    settings_->set("DB_PORT", std::to_string(server().port()));
    dbName = "panel_" + std::to_string(++databaseCounter);
    settings_->set("DB_NAME", dbName);
    ASSERT_TRUE(rootIsSocketOnly()) << "an earlier test left root changed";
  }

  void TearDown() override {
    resetRoot();
    server().exec("DROP DATABASE IF EXISTS " + drovanel::db::quoteIdentifier(dbName));
    for (const char* host : {"localhost", "127.0.0.1"}) server().exec(std::string("DROP USER IF EXISTS 'o\\'panel'@'") + host + "'");
    for (const char* k : kTouchedSettings) settings_->unset(k);
  }

  static bool login(const ConnParams& p) {
    auto c = Connection::open(p);
    return c && (*c)->ping().ok();
  }
  static ConnParams rootTCP(const std::string& password) {
    ConnParams p;
    p.user = "root";
    p.password = password;
    p.host = "127.0.0.1";
    p.port = server().port();
    return p;
  }
  static ConnParams rootSocket(const std::string& password) {
    ConnParams p = rootTCP(password);
    p.unixSocket = server().socketPath();
    return p;
  }
  static bool rootTakesOverTCP(const std::string& password) { return login(rootTCP(password)); }
  // As on a fresh host: the socket lets root in without a password, TCP does not.
  static bool rootIsSocketOnly() { return login(rootSocket("")) && !rootTakesOverTCP(""); }

  // Root back to socket-only login, whatever password the test gave it.
  void resetRoot() {
    std::vector<std::string> candidates = used;
    candidates.push_back("");
    candidates.push_back(settings_->current()->get("DB_PASSWORD"));
    for (const auto& pw : candidates) {
      auto c = Connection::open(rootSocket(pw));
      if (!c || !(*c)->ping()) continue;
      ASSERT_TRUE((*c)->exec("ALTER USER 'root'@'localhost' IDENTIFIED VIA unix_socket").ok());
      return;
    }
    FAIL() << "root could not be reset";
  }

  // The first column of the first row, as root over the socket with its current password.
  static std::string rootQuery(const std::string& password, const std::string& sql) {
    auto c = Connection::open(rootSocket(password));
    if (!c) return "open: " + c.error().message();
    auto row = (*c)->queryRow(sql);
    return row ? row->text(0) : "query: " + row.error().message();
  }

  // Gives root a password, as an earlier step would have.
  void giveRootPassword(const std::string& password) {
    used.push_back(password);
    server().exec("ALTER USER 'root'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD('" +
                  password + "')");
  }

  TempDir dir;
  std::string dbName;
  std::vector<std::string> used;  // passwords root may have been given
};

}  // namespace

TEST_F(Provisioning, FreshRootIsSwitchedToAPasswordThatWorksOverTCP) {
  const std::string passwords[] = {"Plain-Passw0rd", R"(it's "quoted" \ back\\slash; DROP USER root; --)"};
  for (const std::string& pw : passwords) {
    SCOPED_TRACE(pw);
    used.push_back(pw);
    StderrCapture log;
    ASSERT_TRUE(setup::ConfigureRootPassword(pw).ok());
    const auto lines = log.stopLines();
    EXPECT_TRUE(rootTakesOverTCP(pw));
    // Root on the host keeps its socket login: Debian's own maintenance (logrotate's
    // mariadb-admin with debian.cnf, debian-start) logs in that way, without a password.
    EXPECT_TRUE(login(rootSocket("")));

    const std::string dsn = "root:***@tcp(127.0.0.1:" + std::to_string(server().port()) + ")/";
    const std::vector<std::string> expected = {
        "[ConfigureRootPassword] Trying TCP with password, DSN: " + dsn,
        "[ConfigureRootPassword] TCP with password failed: ",
        "[ConfigureRootPassword] Trying socket with password",
        "[ConfigureRootPassword] Socket with password succeeded, but TCP failed \u2014 need to switch auth plugin",
        "[ConfigureRootPassword] Running: ALTER USER 'root'@'localhost' IDENTIFIED VIA unix_socket OR "
        "mysql_native_password USING PASSWORD('***')",
        "[ConfigureRootPassword] ALTER USER succeeded",
        "[ConfigureRootPassword] Running: FLUSH PRIVILEGES",
        "[ConfigureRootPassword] FLUSH PRIVILEGES succeeded",
        "[ConfigureRootPassword] Verifying TCP with new password",
        "[ConfigureRootPassword] TCP verification succeeded",
    };
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], HasSubstr(expected[i]));
      EXPECT_THAT(lines[i], ::testing::Not(HasSubstr(pw)));
    }

    // Root already takes it: nothing changes.
    StderrCapture again;
    ASSERT_TRUE(setup::ConfigureRootPassword(pw).ok());
    EXPECT_THAT(again.stop(), HasSubstr("[ConfigureRootPassword] TCP with password succeeded, no changes needed"));
    resetRoot();
  }
}

TEST_F(Provisioning, RootWithAnUnknownPasswordIsLeftAlone) {
  giveRootPassword("someone-elses");
  StderrCapture log;
  auto st = setup::ConfigureRootPassword("mine-12345");
  const std::string text = log.stop();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("ping via socket: "));
  EXPECT_THAT(st.error().message(), HasSubstr("Access denied"));
  EXPECT_THAT(text, HasSubstr("[ConfigureRootPassword] Socket with password failed: "));
  EXPECT_THAT(text, HasSubstr("[ConfigureRootPassword] Socket ping failed: "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("mine-12345")));
  EXPECT_TRUE(rootTakesOverTCP("someone-elses"));
}

// An empty password would let any local account in as root over TCP.
TEST_F(Provisioning, AnEmptyPasswordIsNeverGivenToRoot) {
  auto st = setup::ConfigureRootPassword("");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "root password must not be empty");
  EXPECT_TRUE(rootIsSocketOnly());
}

TEST_F(Provisioning, AppDatabaseAndItsUserWithQuotingInNamesAndPassword) {
  const std::string pw = R"(pa'ss\word;"x)";
  giveRootPassword("root-pw-1");
  settings_->set("DB_PASSWORD", "root-pw-1");
  dbName = "panel`odd_" + std::to_string(databaseCounter);
  settings_->set("DB_NAME", dbName);

  // As root (the default user): the database only.
  ASSERT_TRUE(setup::CreateAppDatabase(*settings_->current()).ok());
  EXPECT_EQ(rootQuery("root-pw-1", "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + dbName + "'"),
            "1");
  EXPECT_EQ(rootQuery("root-pw-1", "SELECT COUNT(*) FROM mysql.user WHERE user NOT IN ('root', 'mysql', 'mariadb.sys', '')"),
            "0");

  // With a user of its own, which can then work in that database over TCP from both hosts.
  settings_->set("DB_USER", "o'panel");
  settings_->set("DB_PASSWORD", pw);
  resetRoot();
  used.push_back(pw);
  ASSERT_TRUE(setup::ConfigureRootPassword(pw).ok());
  ASSERT_TRUE(setup::CreateAppDatabase(*settings_->current()).ok());
  ConnParams panel;
  panel.user = "o'panel";
  panel.password = pw;
  panel.host = "127.0.0.1";
  panel.port = server().port();
  panel.database = dbName;
  auto conn = Connection::open(panel);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->exec("CREATE TABLE t (x INT)").ok());
  EXPECT_EQ(rootQuery(pw, "SELECT COUNT(*) FROM mysql.user WHERE user = 'o''panel' AND host IN ('localhost', '127.0.0.1')"),
            "2");

  // A user that exists already keeps its password; the database stays as it is.
  resetRoot();
  giveRootPassword("root-pw-2");
  settings_->set("DB_PASSWORD", "root-pw-2");
  ASSERT_TRUE(setup::CreateAppDatabase(*settings_->current()).ok());
  EXPECT_TRUE(login(panel));
  EXPECT_EQ(rootQuery("root-pw-2", "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_NAME = 't'"), "1");
}

TEST_F(Provisioning, CreateAppDatabaseWithoutRootOverTCPFails) {
  settings_->set("DB_PASSWORD", "not-set-yet");
  StderrCapture log;
  auto st = setup::CreateAppDatabase(*settings_->current());
  const std::string text = log.stop();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("connect as root: "));
  EXPECT_THAT(text, HasSubstr("[CreateAppDatabase] Ping failed: "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("not-set-yet")));
}

TEST_F(Provisioning, AutomaticModeOnAFreshHost) {
  auto manager = setup::NewManager(settings_);
  manager->SetStatus(setup::kNeedsDBSetup);
  StderrCapture log;
  auto step = setup::runAutoDatabaseSetup(*manager);
  const std::string text = log.stop();
  ASSERT_EQ(step.outcome, setup::DatabaseStep::Outcome::Done) << text;

  const std::string pw = settings_->current()->get("DB_PASSWORD");
  ASSERT_EQ(pw.size(), 32u);
  EXPECT_TRUE(std::all_of(pw.begin(), pw.end(), [](unsigned char c) { return std::isalnum(c); }));
  EXPECT_EQ(drovanel::testing::readFile(drovanel::paths().configFile()), "DB_PASSWORD=" + pw + "\n");
  EXPECT_TRUE(rootTakesOverTCP(pw));
  EXPECT_TRUE(login(rootSocket("")));
  EXPECT_EQ(text.find(pw), std::string::npos);

  EXPECT_EQ(manager->GetStatus(), setup::kNeedsRegister);
  ASSERT_NE(manager->GetDB(), nullptr);
  auto users = manager->GetDB()->queryRow("SELECT COUNT(*) FROM users");
  ASSERT_TRUE(users.ok()) << users.error().message();
  EXPECT_EQ(users->int64(0), 0);

  // Done once: the next request finds the status moved on.
  EXPECT_EQ(setup::runAutoDatabaseSetup(*manager).outcome, setup::DatabaseStep::Outcome::WrongStatus);
}

TEST_F(Provisioning, AutomaticModeKeepsAWorkingPasswordAndWritesNothing) {
  giveRootPassword("works-already");
  settings_->set("DB_PASSWORD", "works-already");
  auto manager = setup::NewManager(settings_);
  manager->SetStatus(setup::kNeedsDBSetup);
  ASSERT_EQ(setup::runAutoDatabaseSetup(*manager).outcome, setup::DatabaseStep::Outcome::Done);
  EXPECT_FALSE(drovanel::testing::fileExists(drovanel::paths().configFile()));
  EXPECT_TRUE(rootTakesOverTCP("works-already"));
}

TEST_F(Provisioning, AutomaticModeAsksForTheManualStep) {
  auto manager = setup::NewManager(settings_);
  manager->SetStatus(setup::kNeedsDBSetup);

  // Root has a password nobody told the panel.
  giveRootPassword("unknown-1");
  dir.write("etc/drovanel-email/config", "DB_PASSWORD=stale\n", 0600);
  settings_->set("DB_PASSWORD", "stale");
  EXPECT_EQ(setup::runAutoDatabaseSetup(*manager).outcome, setup::DatabaseStep::Outcome::NeedsManual);
  EXPECT_EQ(drovanel::testing::readFile(drovanel::paths().configFile()), "DB_PASSWORD=stale\n");
  EXPECT_TRUE(rootTakesOverTCP("unknown-1"));
  resetRoot();

  // The generated password cannot be saved: root must not get it, or it would be stored nowhere.
  settings_->unset("DB_PASSWORD");
  dir.write("blocker", "a file where the configuration directory should be");
  drovanel::Paths p = drovanel::paths();
  p.configDir = dir.file("blocker/etc");
  drovanel::setPaths(p);
  StderrCapture log;
  EXPECT_EQ(setup::runAutoDatabaseSetup(*manager).outcome, setup::DatabaseStep::Outcome::NeedsManual);
  EXPECT_THAT(log.stop(), HasSubstr("AutoSetupDatabase: failed to save database password: create config dir"));
  EXPECT_TRUE(rootIsSocketOnly());
  EXPECT_EQ(manager->GetStatus(), setup::kNeedsDBSetup);
  EXPECT_EQ(manager->GetDB(), nullptr);
}

TEST_F(Provisioning, ManualModeAnswers) {
  auto manager = setup::NewManager(settings_);
  manager->SetStatus(setup::kNeedsDBSetup);

  // A line break cannot be stored in the configuration file: refused before root changes.
  auto step = setup::runManualDatabaseSetup(*manager, "two\nlines");
  EXPECT_EQ(step.outcome, setup::DatabaseStep::Outcome::Failed);
  EXPECT_EQ(step.error, "Failed to save database password: value for DB_PASSWORD contains a line break");
  EXPECT_TRUE(rootIsSocketOnly());

  step = setup::runManualDatabaseSetup(*manager, "");
  EXPECT_EQ(step.error, "Failed to configure MariaDB root password: root password must not be empty");
  EXPECT_TRUE(rootIsSocketOnly());

  // With a panel user of its own, the panel then works as that user.
  settings_->set("DB_USER", "o'panel");
  const std::string pw = R"(Op;er'at"or\1)";
  used.push_back(pw);
  step = setup::runManualDatabaseSetup(*manager, pw);
  ASSERT_EQ(step.outcome, setup::DatabaseStep::Outcome::Done) << step.error;
  EXPECT_EQ(manager->GetStatus(), setup::kNeedsRegister);
  ASSERT_NE(manager->GetDB(), nullptr);
  EXPECT_EQ(manager->GetDB()->params().user, "o'panel");
  EXPECT_EQ(settings_->current()->get("DB_PASSWORD"), pw);
  EXPECT_TRUE(rootTakesOverTCP(pw));

  // At any other status nothing is tried.
  EXPECT_EQ(setup::runManualDatabaseSetup(*manager, "other-pass").outcome, setup::DatabaseStep::Outcome::WrongStatus);
  EXPECT_TRUE(rootTakesOverTCP(pw));
}

TEST_F(Provisioning, ManualModeWithAnUnknownRootPassword) {
  giveRootPassword("unknown-2");
  auto manager = setup::NewManager(settings_);
  manager->SetStatus(setup::kNeedsDBSetup);
  auto step = setup::runManualDatabaseSetup(*manager, "a-guess-123");
  EXPECT_EQ(step.outcome, setup::DatabaseStep::Outcome::Failed);
  EXPECT_THAT(step.error, StartsWith("Failed to configure MariaDB root password: ping via socket: "));
  EXPECT_THAT(step.error, HasSubstr("Access denied"));
  EXPECT_EQ(manager->GetStatus(), setup::kNeedsDBSetup);
  EXPECT_FALSE(drovanel::testing::fileExists(drovanel::paths().configFile()));
}

// Two requests with different passwords at once: one does the step, the other then finds the
// status moved on, so root and DB_PASSWORD always agree.
TEST_F(Provisioning, OverlappingRequestsAreTakenOneAtATime) {
  auto manager = setup::NewManager(settings_);
  manager->SetStatus(setup::kNeedsDBSetup);
  used = {"first-password", "second-password"};
  std::atomic<int> done{0}, refused{0};
  std::vector<std::thread> threads;
  for (const std::string pw : {"first-password", "second-password"}) {
    threads.emplace_back([&, pw] {
      auto step = setup::runManualDatabaseSetup(*manager, pw);
      if (step.outcome == setup::DatabaseStep::Outcome::Done) ++done;
      if (step.outcome == setup::DatabaseStep::Outcome::WrongStatus) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(refused.load(), 1);
  EXPECT_TRUE(rootTakesOverTCP(settings_->current()->get("DB_PASSWORD")));
}

TEST(GeneratedPassword, ThirtyTwoLettersAndDigitsFreshEachTime) {
  auto a = setup::generateDBPassword();
  auto b = setup::generateDBPassword();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(std::all_of(a->begin(), a->end(), [](unsigned char c) { return std::isalnum(c); }));
  EXPECT_NE(*a, *b);
}

// Bytes from 248 up are dropped rather than folded onto the alphabet, which would make its first
// characters likelier than the rest.
TEST(GeneratedPassword, DropsTheBytesThatWouldBiasTheAlphabet) {
  class Chosen final : public drovanel::crypto::RandomSource {
   public:
    drovanel::Result<std::string> bytes(std::size_t n) override {
      std::string out;
      while (out.size() < n) out += std::string("\x00\x3d\x3e\xf7\xf8\xff", 6);
      return out.substr(0, n);
    }
  } chosen;
  auto pw = setup::generateDBPassword(chosen);
  ASSERT_TRUE(pw.ok());
  // 0 -> 'A', 61 -> '9', 62 -> 'A' again, 247 -> 247 % 62 = 61 -> '9'; 248 and 255 are dropped.
  EXPECT_EQ(*pw, "A9A9A9A9A9A9A9A9A9A9A9A9A9A9A9A9");
}
