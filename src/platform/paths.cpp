/*
 * Keeps one process-wide Paths record: fromSettings builds it, setPaths replaces it, and paths()
 * hands out a reference to that same record.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <mutex>


namespace drovanel {

namespace {
Paths& current() {
  static Paths p;
  return p;
}
}  // namespace

Paths Paths::fromSettings(const env::Settings& settings) {
  Paths p;
  const std::string root = settings.get("DROVANEL_TEST_ROOT");
  // Without a test root the defaults stand and the DROVANEL_TEST_ socket and port variables are
  // never read.
  if (root.empty()) return p;
  p.configDir = root + p.configDir;
  p.tmpDir = root + p.tmpDir;
  p.autoUpdateLock = root + p.autoUpdateLock;
  p.letsencryptLive = root + p.letsencryptLive;
  p.mysqlSocket = settings.get("DROVANEL_TEST_DB_SOCKET", root + p.mysqlSocket);
  // std::stoul throws on a value that is not a number.
  p.rootDbPort = static_cast<unsigned>(std::stoul(settings.get("DROVANEL_TEST_DB_PORT", "3306")));
  p.secondPort = static_cast<unsigned>(std::stoul(settings.get("DROVANEL_TEST_HTTP_PORT", "8081")));
  return p;
}

const Paths& paths() { return current(); }
void setPaths(Paths p) { current() = std::move(p); }

}  // namespace drovanel
