#pragma once
// The state of the mail services and the panel's package update on demand. Every operation
// blocks on child processes: it runs on a worker thread, never on an I/O thread.

#include <memory>
#include <string>

#include "agent_client/agent.hpp"
#include "http/request.hpp"
#include "platform/settings.hpp"

namespace drovanel::handlers {

// The systemd units whose state GET /api/system/status reports.
inline constexpr const char* kWatchedServices[] = {"postfix", "dovecot", "mariadb"};

// What `systemctl is-active` prints for the unit, trimmed; "inactive" when systemctl cannot be
// run or ends with a non-zero status (a stopped, failed or unknown unit).
std::string serviceState(const env::Settings& settings, const std::string& unit);

class SystemHandler {
 public:
  SystemHandler(std::shared_ptr<agent_client::Agent> agent, std::shared_ptr<env::SettingsStore> settings)
      : agent_(std::move(agent)), settings_(std::move(settings)) {}

  // GET /api/system/status: {"services": {"dovecot": ..., "mariadb": ..., "postfix": ...}}
  void GetStatus(http::Request& req, http::Response& res);
  // POST /api/system/update: starts the package update in its transient unit.
  void StartUpdate(http::Request& req, http::Response& res);
  // GET /api/system/update/monitor: the manual update's output and exit code (-1 while it runs).
  void MonitorUpdate(http::Request& req, http::Response& res);


 private:
  std::shared_ptr<agent_client::Agent> agent_;  // not used by these operations
  std::shared_ptr<env::SettingsStore> settings_;
};

std::shared_ptr<SystemHandler> NewSystemHandler(std::shared_ptr<agent_client::Agent> agent,
                                                std::shared_ptr<env::SettingsStore> settings);

}  // namespace drovanel::handlers
