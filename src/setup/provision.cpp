#include "setup/provision.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "db/db.hpp"
#include "db/migrations.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "setup/settings.hpp"

namespace drovanel::setup {

namespace {

// Only one database step is at work at a time: two could leave root with one password and
// DB_PASSWORD with another.

// How root over TCP is shown in log lines: never with its password.
std::string rootDSNForLog() { return fmt::format("root:***@tcp({}:{})/", paths().rootDbHost, paths().rootDbPort); }

db::ConnParams rootOverTCP(std::string_view password) {
  db::ConnParams p;
  p.user = "root";
  p.password = std::string(password);
  p.host = paths().rootDbHost;
  p.port = paths().rootDbPort;
  return p;
}

db::ConnParams rootOverSocket(std::string_view password) {
  db::ConnParams p;
  p.user = "root";
  p.password = std::string(password);
  p.unixSocket = paths().mysqlSocket;
  return p;
}

using ConnPtr = std::unique_ptr<db::Connection>;

// The server's error for a statement that carried a secret, with the secret (as given and as
// written into the statement) masked, in case the server quoted the statement back.
Error maskSecret(const Error& e, std::string_view secret, std::string_view escaped) {
  if (secret.empty()) return e;
  std::string text = e.message();
  for (std::string_view s : {escaped, secret}) {
    for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3)) text.replace(pos, s.size(), "***");
  }
  return Error(std::move(text), e.kind(), e.code());
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A password given to root becomes DB_PASSWORD before the switch; the value before it, to put
// back when the switch does not happen after all.
struct SavedPassword {
  explicit SavedPassword(WizardState& w) : wizard(w) {}
  WizardState& wizard;
  std::optional<std::string> previous;
  bool saved = false;
  Error saveError;
  bool saveFailed = false;

  std::function<Status()> saver(std::string password) {
    return [this, password = std::move(password)]() -> Status {
      previous = wizard.settings()->current()->lookup("DB_PASSWORD");
      if (auto st = SaveEtcEnvValue(wizard, "DB_PASSWORD", password); !st) {
        saveFailed = true;
        saveError = st.error();
        return st;
      }
      saved = true;
      return {};
    };
  }

  // After a failed switch: root kept its old password, so DB_PASSWORD gets its old value too.
  void restoreUnlessChanged(const RootPasswordChange& change) {
    if (!saved || change.changed) return;
    if (auto st = SaveEtcEnvValue(wizard, "DB_PASSWORD", previous.value_or("")); !st) {
      logging::logf("[ConfigureRootPassword] Putting DB_PASSWORD back failed, it no longer matches root: {}",
                    st.error().message());
    }
  }
};

// CreateAppDatabase, Connect and Migrate; the handle once all three succeeded.
struct AppDatabase {
  std::shared_ptr<db::Pool> pool;
  std::string errorPrefix;
  Error error;
};

AppDatabase openAppDatabase(const env::Settings& settings) {
  if (auto st = CreateAppDatabase(settings); !st) return {nullptr, "Failed to create database: ", st.error()};
  auto pool = db::Connect(settings);
  if (!pool) return {nullptr, "Failed to connect to database: ", pool.error()};
  if (auto st = db::Migrate(**pool); !st) return {nullptr, "Failed to run migrations: ", st.error()};
  return {*pool, "", Error()};
}

}  // namespace

namespace {

constexpr const char* kStep = "[ConfigureRootPassword] ";

// True when root already takes the password over TCP.
bool rootTakesPasswordOverTCP(std::string_view password) {
  logging::logf("{}Trying TCP with password, DSN: {}", kStep, rootDSNForLog());
  auto tcp = db::Connection::open(rootOverTCP(password));
  if (!tcp) return false;
  if (auto ping = (*tcp)->ping(); !ping) {
    logging::logf("{}TCP with password failed: {}", kStep, ping.error().message());
    return false;
  }
  logging::logf("{}TCP with password succeeded, no changes needed", kStep);
  return true;
}

// Root over the Unix socket, which a fresh server lets in by the login's own identity: with the
// password first, then with none.
Result<ConnPtr> rootOverTheSocket(std::string_view password) {
  logging::logf("{}Trying socket with password", kStep);
  if (auto sock = db::Connection::open(rootOverSocket(password))) {
    if (auto ping = (*sock)->ping(); ping) {
      logging::logf("{}Socket with password succeeded, but TCP failed \u2014 need to switch auth plugin", kStep);
      return std::move(*sock);
    } else {
      logging::logf("{}Socket with password failed: {}", kStep, ping.error().message());
    }
  }
  logging::logf("{}Trying socket with blank password", kStep);
  auto blank = db::Connection::open(rootOverSocket(""));
  if (!blank) {
    logging::logf("{}Socket open failed: {}", kStep, blank.error().message());
    return Error::wrap("connect via socket", blank.error());
  }
  if (auto ping = (*blank)->ping(); !ping) {
    logging::logf("{}Socket ping failed: {}", kStep, ping.error().message());
    return Error::wrap("ping via socket", ping.error());
  }
  logging::logf("{}Socket with blank password succeeded", kStep);
  return std::move(*blank);
}

// Lets root@localhost in with the password as well and flushes privileges. The socket login by
// the operating-system identity stays: Debian's own maintenance of MariaDB (logrotate's
// mariadb-admin with debian.cnf, debian-start at every start) logs in as root that way, and
// fails with "Access denied" once it is gone.
Status switchRootToPassword(db::Connection& root, std::string_view password, RootPasswordChange& change) {
  logging::logf("{}Running: ALTER USER 'root'@'localhost' IDENTIFIED VIA unix_socket OR mysql_native_password "
                "USING PASSWORD('***')",
                kStep);
  const std::string escaped = root.escapeString(password);
  const std::string alter = "ALTER USER 'root'@'localhost' IDENTIFIED VIA unix_socket OR mysql_native_password USING "
                            "PASSWORD('" + escaped + "')";
  if (auto r = root.exec(alter); !r) {
    const Error e = maskSecret(r.error(), password, escaped);
    logging::logf("{}ALTER USER failed: {}", kStep, e.message());
    return Error::wrap("alter root user", e);
  }
  change.changed = true;
  logging::logf("{}ALTER USER succeeded", kStep);

  logging::logf("{}Running: FLUSH PRIVILEGES", kStep);
  if (auto r = root.exec("FLUSH PRIVILEGES"); !r) {
    logging::logf("{}FLUSH PRIVILEGES failed: {}", kStep, r.error().message());
    return Error::wrap("flush privileges", r.error());
  }
  logging::logf("{}FLUSH PRIVILEGES succeeded", kStep);
  return {};
}

// Checks that TCP takes the new password; the outcome is only logged.
void logTCPVerification(std::string_view password) {
  logging::logf("{}Verifying TCP with new password", kStep);
  auto verify = db::Connection::open(rootOverTCP(password));
  if (!verify) {
    logging::logf("{}TCP verification open FAILED: {}", kStep, verify.error().message());
  } else if (auto ping = (*verify)->ping(); !ping) {
    logging::logf("{}TCP verification FAILED: {}", kStep, ping.error().message());
  } else {
    logging::logf("{}TCP verification succeeded", kStep);
  }
}

}  // namespace

Status ConfigureRootPassword(std::string_view password, RootPasswordChange* change) {
  RootPasswordChange none;
  if (change == nullptr) change = &none;
  if (rootTakesPasswordOverTCP(password)) return {};
  auto root = rootOverTheSocket(password);
  if (!root) return root.error();
  if (password.empty()) {
    logging::logf("{}Refusing to set an empty root password", kStep);
    return Error("root password must not be empty");
  }
  if (change->beforeChange) {
    if (auto st = change->beforeChange(); !st) return st;
  }
  if (auto st = switchRootToPassword(**root, password, *change); !st) return st;
  root->reset();
  logTCPVerification(password);
  return {};
}

Status CreateAppDatabase(const env::Settings& settings) {
  const std::string name = settings.get("DB_NAME", "drovanel_email");
  const std::string user = settings.get("DB_USER", "root");
  const std::string password = settings.get("DB_PASSWORD");

  logging::logf("[CreateAppDatabase] Connecting as root via TCP, DSN: {}", rootDSNForLog());
  auto conn = db::Connection::open(rootOverTCP(password));
  if (!conn) {
    logging::logf("[CreateAppDatabase] Preparing the connection failed: {}", conn.error().message());
    return Error::wrap("connect as root", conn.error());
  }
  if (auto ping = (*conn)->ping(); !ping) {
    logging::logf("[CreateAppDatabase] Ping failed: {}", ping.error().message());
    return Error::wrap("connect as root", ping.error());
  }
  db::Connection& root = **conn;
  logging::logf("[CreateAppDatabase] TCP connection succeeded");
  logging::logf("[CreateAppDatabase] Creating database: {}", name);
  const std::string database = db::quoteIdentifier(name);
  if (auto r = root.exec("CREATE DATABASE IF NOT EXISTS " + database); !r) {
    logging::logf("[CreateAppDatabase] CREATE DATABASE failed: {}", r.error().message());
    return Error::wrap("create database", r.error());
  }
  logging::logf("[CreateAppDatabase] Database created");

  if (user == "root" || password.empty()) return {};

  const std::string escapedUser = root.escapeString(user);
  const std::string escapedPassword = root.escapeString(password);
  auto createUser = [&](std::string_view host) {
    return root.exec(fmt::format("CREATE USER IF NOT EXISTS '{}'@'{}' IDENTIFIED BY '{}'", escapedUser, host,
                                 escapedPassword));
  };
  auto grant = [&](std::string_view host) {
    return root.exec(fmt::format("GRANT ALL PRIVILEGES ON {}.* TO '{}'@'{}'", database, escapedUser, host));
  };
  if (auto r = createUser("localhost"); !r) {
    return Error::wrap("create user", maskSecret(r.error(), password, escapedPassword));
  }
  if (auto r = grant("localhost"); !r) return Error::wrap("grant privileges", r.error());
  // The user at 127.0.0.1 serves only servers that tell it from localhost; the panel goes on
  // without it, so these failures are logged.
  if (auto r = createUser("127.0.0.1"); !r) {
    logging::logf("[CreateAppDatabase] CREATE USER at 127.0.0.1 failed: {}",
                  maskSecret(r.error(), password, escapedPassword).message());
  }
  if (auto r = grant("127.0.0.1"); !r) {
    logging::logf("[CreateAppDatabase] GRANT at 127.0.0.1 failed: {}", r.error().message());
  }
  if (auto r = root.exec("FLUSH PRIVILEGES"); !r) {
    logging::logf("[CreateAppDatabase] FLUSH PRIVILEGES failed: {}", r.error().message());
  }
  return {};
}

Result<std::string> generateDBPassword(crypto::RandomSource& random) {
  std::string out;
  while (out.size() < 32) {
    auto bytes = random.bytes(64);
    if (!bytes) return bytes.error();
    for (unsigned char b : *bytes) {
      // 248 = 4 * 62: bytes at or above it are dropped so that every character is equally likely.
      if (b >= 248) continue;
      out += kAlphabet[b % kAlphabet.size()];
      if (out.size() == 32) break;
    }
  }
  return out;
}

DatabaseStep runManualDatabaseSetup(Manager& manager, std::string_view password) {
  std::lock_guard lock(manager.wizard().provisioning);
  if (manager.GetStatus() != kNeedsDBSetup) return {DatabaseStep::Outcome::WrongStatus, ""};
  auto failed = [](std::string_view prefix, const Error& e) {
    return DatabaseStep{DatabaseStep::Outcome::Failed, std::string(prefix) + e.message()};
  };

  SavedPassword saved{manager.wizard()};
  RootPasswordChange change;
  change.beforeChange = saved.saver(std::string(password));
  if (auto st = ConfigureRootPassword(password, &change); !st) {
    if (saved.saveFailed) return failed("Failed to save database password: ", saved.saveError);
    saved.restoreUnlessChanged(change);
    return failed("Failed to configure MariaDB root password: ", st.error());
  }
  if (!saved.saved) {
    if (auto st = SaveEtcEnvValue(manager.wizard(), "DB_PASSWORD", password); !st) {
      return failed("Failed to save database password: ", st.error());
    }
  }

  AppDatabase app = openAppDatabase(*manager.settings());
  if (!app.pool) return failed(app.errorPrefix, app.error);
  manager.SetDB(app.pool);
  manager.SetStatus(kNeedsRegister);
  return {DatabaseStep::Outcome::Done, ""};
}

DatabaseStep runAutoDatabaseSetup(Manager& manager) {
  std::lock_guard lock(manager.wizard().provisioning);
  if (manager.GetStatus() != kNeedsDBSetup) return {DatabaseStep::Outcome::WrongStatus, ""};
  const DatabaseStep manual{DatabaseStep::Outcome::NeedsManual, ""};

  bool configured = false;
  if (const std::string current = manager.settings()->get("DB_PASSWORD"); !current.empty()) {
    configured = ConfigureRootPassword(current).ok();
  }
  if (!configured) {
    auto generated = generateDBPassword();
    if (!generated) return manual;
    SavedPassword saved{manager.wizard()};
    RootPasswordChange change;
    change.beforeChange = saved.saver(*generated);
    if (auto st = ConfigureRootPassword(*generated, &change); !st) {
      if (saved.saveFailed) {
        logging::logf("AutoSetupDatabase: failed to save database password: {}", saved.saveError.message());
        return manual;
      }
      saved.restoreUnlessChanged(change);
      logging::logf("AutoSetupDatabase: auto-configure failed: {}", st.error().message());
      return manual;
    }
    if (!saved.saved && !SaveEtcEnvValue(manager.wizard(), "DB_PASSWORD", *generated)) return manual;
  }

  AppDatabase app = openAppDatabase(*manager.settings());
  if (!app.pool) {
    logging::logf("AutoSetupDatabase: {}{}", app.errorPrefix, app.error.message());
    return manual;
  }
  manager.SetDB(app.pool);
  manager.SetStatus(kNeedsRegister);
  return {DatabaseStep::Outcome::Done, ""};
}

}  // namespace drovanel::setup
