#pragma once
// The wizard endpoints and the setup status, served by both routers.

#include <memory>

#include "agent/agent.hpp"
#include "http/request.hpp"
#include "setup/manager.hpp"

namespace drovanel::handlers {

class SetupHandler {
 public:
  SetupHandler(std::shared_ptr<setup::Manager> manager, std::shared_ptr<agent::Agent> agent)
      : manager_(std::move(manager)), agent_(std::move(agent)) {}

  // GET /api/setup/status
  void GetStatus(http::Request& req, http::Response& res);
  // POST /api/system/redownload-agent (main router, behind authentication)
  void RedownloadAgent(http::Request& req, http::Response& res);

 private:
  std::shared_ptr<setup::Manager> manager_;
  std::shared_ptr<agent::Agent> agent_;
};

std::shared_ptr<SetupHandler> NewSetupHandler(std::shared_ptr<setup::Manager> manager,
                                              std::shared_ptr<agent::Agent> agent);

}  // namespace drovanel::handlers
