#pragma once
// The wizard endpoints and the setup status, served by both routers.

#include <memory>

#include "agent_client/agent.hpp"
#include "http/request.hpp"
#include "setup/manager.hpp"

namespace drovanel::handlers {

class SetupHandler {
 public:
  SetupHandler(std::shared_ptr<setup::Manager> manager, std::shared_ptr<agent_client::Agent> agent)
      : manager_(std::move(manager)), agent_(std::move(agent)) {}

  // GET /api/setup/status
  void GetStatus(http::Request& req, http::Response& res);

  // The wizard, served by the setup router without authentication.
  // POST /api/setup/update: the panel's package update in its transient unit.
  void StartPackageUpdate(http::Request& req, http::Response& res);
  // GET /api/setup/monitor-update: its output and exit code; on success the detected status.
  void MonitorPackageUpdate(http::Request& req, http::Response& res);
  // GET /api/setup/detect-ip: the host's public address from the IP-echo service.
  void DetectIP(http::Request& req, http::Response& res);
  // POST /api/setup/generate-ssl {domain, email}: certbot for the panel, in the background.
  void GenerateSSL(http::Request& req, http::Response& res);
  // GET /api/setup/monitor-ssl: its output and exit code; on success records the certificate,
  // moves to needs_setup and restarts the service.
  void MonitorSSLSetup(http::Request& req, http::Response& res);
  // POST /api/setup/run {name, public_ip}: the agent installs the mail stack.
  void RunSetup(http::Request& req, http::Response& res);
  // GET /api/setup/monitor: that run's output and the status.
  void MonitorSetup(http::Request& req, http::Response& res);
  // POST /api/setup/database {db_password} and POST /api/setup/auto-database.
  void SetupDatabase(http::Request& req, http::Response& res);
  void AutoSetupDatabase(http::Request& req, http::Response& res);
  // POST /api/setup/register {name, email, password}: the first administrator, logged in.
  void RegisterAdmin(http::Request& req, http::Response& res);

  // POST /api/system/redownload-agent (main router, behind authentication)
  void RedownloadAgent(http::Request& req, http::Response& res);

 private:
  std::shared_ptr<setup::Manager> manager_;
  std::shared_ptr<agent_client::Agent> agent_;
};

// Wraps the wizard's endpoints: once an administrator exists on this host they answer 403, so
// that a panel whose database is down at start-up never reopens the wizard to strangers.
http::Handler refuseOnceAdminRegistered(http::Handler next);

std::shared_ptr<SetupHandler> NewSetupHandler(std::shared_ptr<setup::Manager> manager,
                                              std::shared_ptr<agent_client::Agent> agent);

}  // namespace drovanel::handlers
