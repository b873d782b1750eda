// Setup status detection: markers, settings, then a probe of the database.

#include <sys/stat.h>

#include <cerrno>

#include "db/db.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "setup/manager.hpp"
#include "setup/settings.hpp"

namespace drovanel::setup {

namespace {

// The panel database is usable: returns its pool, or nothing.
DB probeDatabase() {
  const std::string password = env::getEnv("DB_PASSWORD");
  db::ConnParams root;
  root.user = "root";
  root.password = password;
  root.host = paths().rootDbHost;
  root.port = paths().rootDbPort;
  auto rootConn = db::Connection::open(root);
  if (!rootConn || !(*rootConn)->ping()) return nullptr;

  const std::string name = env::getEnv("DB_NAME", "drovanel_email");
  auto schema = (*rootConn)->queryRow("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", name);
  if (!schema) return nullptr;

  db::ConnParams panel;
  panel.user = env::getEnv("DB_USER", "root");
  panel.password = password;
  panel.host = env::getEnv("DB_HOST", "127.0.0.1");
  const std::string port = env::getEnv("DB_PORT", "3306");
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

SetupStatus Manager::DetectStatus() {
  loadConfigFile();
  const std::string serverName = env::getEnv("SERVER_NAME");
  if (!serverName.empty()) SetServerInfo(serverName, env::getEnv("SERVER_IP"));

  auto decide = [&]() -> std::string {
    const bool insecure = IsInsecureAllowed();
    const bool complete = isSetupComplete();
    if (!insecure && !complete) {
      struct stat st {};
      const std::string marker = paths().inConfigDir(std::string(kUpdateCheckedMarker));
      if (::stat(marker.c_str(), &st) != 0 && errno == ENOENT) return std::string(kNeedsUpdate);
    }
    if (!insecure && !IsSSLConfigured()) return std::string(kNeedsSSL);
    if (!complete) return std::string(kNeedsSetup);
    DB pool = probeDatabase();
    if (!pool) return std::string(kNeedsDBSetup);
    auto count = pool->queryRow("SELECT COUNT(*) FROM users");
    if (!count) return std::string(kNeedsDBSetup);
    SetDB(pool);
    return count->int64(0) > 0 ? std::string(kReady) : std::string(kNeedsRegister);
  };
  const std::string status = decide();
  SetStatus(status);
  return status;
}

}  // namespace drovanel::setup
