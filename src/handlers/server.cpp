/*
 * Serves the logged-in user's host record, either read together with the user's mail domains or
 * saved from a name and public address. Both handlers take the user from the request through
 * currentUser and work through the models layer on the shared database pool. The agent is not
 * used. A missing host row is not an error when reading: the answer then carries a null server and
 * an empty list.
 */
#include "handlers/server.hpp"

#include <nlohmann/json.hpp>

#include "handlers/domain_access.hpp"
#include "http/json.hpp"
#include "models/emailserver.hpp"
#include "models/server.hpp"

namespace drovanel::handlers {

std::shared_ptr<ServerHandler> NewServerHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent) {
  return std::make_shared<ServerHandler>(std::move(db), std::move(agent));
}

void ServerHandler::GetServer(http::Request& req, http::Response& res) {
  const auto& user = currentUser(req);
  auto server = models::GetServerByUserID(*db_, user.ID);
  if (!server) {
    // Any failure other than "no rows" answers 500. Only a missing row falls through to the empty
    // answer.
    if (!server.error().is(ErrorKind::NoRows)) {
      http::writeError(res, 500, "Failed to get server");
      return;
    }
    // Without a host record the mail domains are not read: the list stays empty.
    http::writeJSON(res, 200, Json{{"email_servers", Json::array()}, {"server", nullptr}});
    return;
  }
  // The mail domains are read only once a host record exists. A failure here still answers 500,
  // even though the host itself was found.
  auto servers = models::GetEmailServersByUserID(*db_, user.ID);
  if (!servers) {
    http::writeError(res, 500, "Failed to get email servers");
    return;
  }
  http::writeJSON(res, 200, Json{{"email_servers", emailServersJSON(*servers)}, {"server", server->toJSON()}});
}

void ServerHandler::CreateOrUpdateServer(http::Request& req, http::Response& res) {
  const auto& user = currentUser(req);
  std::string name, publicIP;
  if (!http::decodeJSON(req, {{"name", &name}, {"public_ip", &publicIP}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  // Empty values are refused with 400 before any database work, whether the field was sent empty
  // or left unset.
  if (name.empty() || publicIP.empty()) {
    http::writeError(res, 400, "Name and public IP are required");
    return;
  }
  auto saved = models::CreateOrUpdateServer(*db_, user.ID, name, publicIP);
  if (!saved) {
    http::writeError(res, 500, "Failed to save server");
    return;
  }
  // The answer is the record the model hands back after saving, not the values taken from the
  // request.
  http::writeJSON(res, 200, saved->toJSON());
}

}  // namespace drovanel::handlers
