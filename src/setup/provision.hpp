#pragma once
// The wizard's database step: give the MariaDB root account a password that works over TCP,
// create the panel's database (and its own user when one is configured), connect and migrate.
// The socket and the root TCP address come from paths(). Every call blocks on the database
// server: call from worker threads only.

#include <functional>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "platform/error.hpp"
#include "setup/manager.hpp"

namespace drovanel::setup {

// What the caller learns about a root password change besides success or failure.
struct RootPasswordChange {
  // Called once, just before root's authentication is changed (never when root already takes
  // the password over TCP). An error from it is returned as it is and nothing is changed.
  std::function<Status()> beforeChange;
  // Set once the ALTER USER has taken effect.
  bool changed = false;
};

// Makes root@localhost accept `password` over TCP: nothing to do when it already does; else,
// through the Unix socket (with the password, then without one), lets root in by
// mysql_native_password with it while keeping its unix_socket login, flushes privileges and
// checks TCP again (logged only).
// An empty password is never set: root would then take any local login over TCP.
// The log lines never show the password.
Status ConfigureRootPassword(std::string_view password, RootPasswordChange* change = nullptr);

// Creates DB_NAME if missing, as root over TCP with DB_PASSWORD; unless DB_USER is root or
// DB_PASSWORD is empty, also that user at localhost and 127.0.0.1 with every right on it.
Status CreateAppDatabase(const env::Settings& settings);

// 32 characters drawn uniformly from A-Z, a-z and 0-9 with random (the OS's CSPRNG).
Result<std::string> generateDBPassword(crypto::RandomSource& random = crypto::systemRandom());

struct DatabaseStep {
  enum class Outcome {
    WrongStatus,  // the status is not needs_db_setup (also after waiting for another request)
    Done,         // the manager holds the new database handle; status needs_register
    Failed,       // manual mode: `error` is the answer's error text
    NeedsManual,  // automatic mode failed: the operator has to give a password
  };
  Outcome outcome = Outcome::WrongStatus;
  std::string error;
};

// The manual mode with the operator's password. The password is saved as DB_PASSWORD before
// root is switched to it, so a password that cannot be saved (a line break) is refused before
// anything changes; when the switch then fails, the earlier DB_PASSWORD is put back.
DatabaseStep runManualDatabaseSetup(Manager& manager, std::string_view password);

// The automatic mode: DB_PASSWORD when root takes it, else a generated password, saved before
// root is switched to it (and the earlier value put back when the switch fails).
DatabaseStep runAutoDatabaseSetup(Manager& manager);

}  // namespace drovanel::setup
