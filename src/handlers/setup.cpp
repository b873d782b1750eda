#include "handlers/setup.hpp"

#include "http/json.hpp"
#include "setup/agent_install.hpp"

namespace drovanel::handlers {

std::shared_ptr<SetupHandler> NewSetupHandler(std::shared_ptr<setup::Manager> manager,
                                              std::shared_ptr<agent::Agent> agent) {
  return std::make_shared<SetupHandler>(std::move(manager), std::move(agent));
}

void SetupHandler::GetStatus(http::Request&, http::Response& res) {
  Json body;
  body["status"] = manager_->GetStatus();
  http::writeJSON(res, 200, body);
}

void SetupHandler::RedownloadAgent(http::Request&, http::Response& res) {
  if (auto st = setup::RedownloadAgent(); !st) {
    http::writeError(res, 500, "Failed to re-download agent: " + st.error().message());
    return;
  }
  http::writeMessage(res, 200, "Agent downloaded successfully");
}

}  // namespace drovanel::handlers
