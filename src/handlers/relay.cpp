#include "handlers/relay.hpp"

#include <nlohmann/json.hpp>

#include "handlers/domain_access.hpp"
#include "http/json.hpp"
#include "models/relay.hpp"
#include "platform/names.hpp"

namespace drovanel::handlers {

namespace {
constexpr DomainRoutes kRoutes = DomainRoutes::Relay;
constexpr std::size_t kMaxRelayPassword = 128;
constexpr std::size_t kMaxRelayUsername = 255;
}

std::shared_ptr<RelayHandler> NewRelayHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent) {
  return std::make_shared<RelayHandler>(std::move(db), std::move(agent));
}

void RelayHandler::GetRelayPage(http::Request& req, http::Response& res) {
  auto server = requireEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  auto relay = models::GetOutboundRelayByEmailServerID(*db_, server->ID);
  // The relay's JSON form carries no password.
  http::writeJSON(res, 200,
                  Json{{"email_server", server->toJSON()}, {"relay", relay ? relay->toJSON() : Json(nullptr)}});
}

std::optional<RelayFields> readRelayFields(const http::Request& req, http::Response& res) {
  RelayFields f;
  if (!http::decodeJSON(req, {{"smtp_endpoint", &f.endpoint}, {"smtp_username", &f.username}, {"smtp_password", &f.password}})) {
    http::writeError(res, 400, "Invalid request body");
    return std::nullopt;
  }
  if (f.endpoint.empty()) return RelayFields{};
  // The endpoint becomes a value of Postfix's relay maps and a key of its password map.
  if (!platform::isValidRelayEndpoint(f.endpoint)) {
    http::writeError(res, 400,
                     "Invalid SMTP endpoint: use a host or IP address with an optional port, such as "
                     "relay.example.com:587 or [relay.example.com]:587");
    return std::nullopt;
  }
  // The stored, encrypted password has to fit its column (255 characters).
  if (f.password.size() > kMaxRelayPassword) {
    http::writeError(res, 400, "SMTP password must be at most 128 bytes");
    return std::nullopt;
  }
  if (f.username.size() > kMaxRelayUsername) {
    http::writeError(res, 400, "SMTP username must be at most 255 bytes");
    return std::nullopt;
  }
  return f;
}

void RelayHandler::SaveRelay(http::Request& req, http::Response& res) {
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  if (!requireAgentSafeNames(*server, res)) return;
  auto fields = readRelayFields(req, res);
  if (!fields) return;

  // Held over the save and the apply, so the mail stack ends with the values stored last.
  auto lock = saves_.lock(std::to_string(server->ID));
  if (fields->endpoint.empty()) {
    if (auto st = models::DeleteOutboundRelay(*db_, server->ID); !st) {
      http::writeError(res, 500, "Failed to remove relay config");
      return;
    }
    auto applied = agent_->Run("setupOutboundRelay", {server->Domain, "", "", ""});
    if (!applied) {
      http::writeJSON(res, 200,
                      Json{{"relay", nullptr},
                           {"warning", "Removed but failed to apply on server: " + applied.error().message()}});
      return;
    }
    http::writeJSON(res, 200, Json{{"message", "Relay configuration removed"}, {"relay", nullptr}});
    return;
  }
  auto saved = models::SaveOutboundRelay(*db_, server->ID, fields->endpoint, fields->username, fields->password);
  if (!saved) {
    http::writeError(res, 500, "Failed to save relay config");
    return;
  }
  // The relay is keyed by the mail domain: only mail from that domain's senders uses it. The
  // password travels only inside the command on the agent's standard input.
  auto applied =
      agent_->Run("setupOutboundRelay", {server->Domain, fields->endpoint, fields->username, fields->password});
  if (!applied) {
    http::writeJSON(res, 200,
                    Json{{"relay", saved->toJSON()},
                         {"warning", "Saved but failed to apply on server: " + applied.error().message()}});
    return;
  }
  http::writeJSON(res, 200, Json{{"message", "Relay configuration saved and applied"}, {"relay", saved->toJSON()}});
}

}  // namespace drovanel::handlers
