// Setup status detection: markers, settings, then a probe of the database.

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "db/db.hpp"
#include "platform/paths.hpp"
#include "setup/manager.hpp"
#include "setup/settings.hpp"
#include "platform/log.hpp"

namespace drovanel::setup {

namespace {

// The panel database is usable: returns its pool, or nothing.
DB probeDatabase(const env::Settings& settings) {
  const std::string password = settings.get("DB_PASSWORD");
  db::ConnParams root;
  root.user = "root";
  root.password = password;
  root.host = paths().rootDbHost;
  root.port = paths().rootDbPort;
  auto rootConn = db::Connection::open(root);
  if (!rootConn || !(*rootConn)->ping()) return nullptr;

  const std::string name = settings.get("DB_NAME", "drovanel_email");
  auto schema = (*rootConn)->queryRow("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", name);
  if (!schema) return nullptr;

  db::ConnParams panel;
  panel.user = settings.get("DB_USER", "root");
  panel.password = password;
  panel.host = settings.get("DB_HOST", "127.0.0.1");
  const std::string port = settings.get("DB_PORT", "3306");
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return nullptr;
  panel.port = static_cast<unsigned>(std::stoul(port));
  panel.database = name;
  auto pool = db::openPool(panel, 25, 5);
  if (!pool) return nullptr;
  auto count = (*pool)->queryRow("SELECT COUNT(*) FROM users");
  if (!count) return nullptr;
  return *pool;
}

}  // namespace

namespace {

struct Detection {
  SetupStatus status;
  DB db;  // the panel database, when the probe reached it
};

Detection detect(const env::Settings& settings) {
  const bool insecure = IsInsecureAllowed(settings);
  const bool complete = isSetupComplete();
  if (!insecure && !complete) {
    struct stat st {};
    const std::string marker = paths().inConfigDir(std::string(kUpdateCheckedMarker));
    if (::stat(marker.c_str(), &st) != 0 && errno == ENOENT) return {std::string(kNeedsUpdate), nullptr};
  }
  if (!insecure && !IsSSLConfigured(settings)) return {std::string(kNeedsSSL), nullptr};
  if (!complete) return {std::string(kNeedsSetup), nullptr};
  DB pool = probeDatabase(settings);
  if (!pool) return {std::string(kNeedsDBSetup), nullptr};
  auto count = pool->queryRow("SELECT COUNT(*) FROM users");
  if (!count) return {std::string(kNeedsDBSetup), nullptr};
  if (count->int64(0) == 0) return {std::string(kNeedsRegister), pool};
  // A host that has an administrator keeps its wizard closed from now on, also on a later
  // start while the database is down.
  if (auto st = MarkAdminRegistered(); !st) {
    logging::logf("Marking the administrator as registered failed: {}", st.error().message());
  }
  return {std::string(kReady), pool};
}

}  // namespace

SetupStatus Manager::DetectStatus() {
  // Values the KEY=VALUE loader could not take from the configuration file (it refuses a whole
  // file for one malformed line) are filled in literally and kept from now on.
  settingsStore()->update([](const env::Settings& s) { return withConfigFileValues(s); });
  const auto settings = this->settings();
  const std::string serverName = settings->get("SERVER_NAME");
  if (!serverName.empty()) SetServerInfo(serverName, settings->get("SERVER_IP"));
  Detection found = detect(*settings);
  std::unique_lock lock(mu_);
  if (found.db) db_ = std::move(found.db);
  status_ = found.status;
  return status_;
}

bool Manager::RetryDatabaseDetection() {
  if (GetStatus() != kNeedsDBSetup) return false;
  Detection found = detect(*settings());
  if (found.status == kNeedsDBSetup) return false;
  std::unique_lock lock(mu_);
  if (status_ != kNeedsDBSetup) return false;
  if (found.db) db_ = std::move(found.db);
  status_ = found.status;
  return true;
}

}  // namespace drovanel::setup
