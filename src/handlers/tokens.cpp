/*
 * Creates, lists and revokes the API tokens of the authenticated user. Each handler takes that
 * user from the auth middleware and passes their id to the models layer. Create checks every field
 * before touching the database, and the plaintext token appears only in its 201 answer. List
 * returns each record's toJSON.
 */
#include "handlers/tokens.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "http/json.hpp"
#include "middleware/auth.hpp"
#include "models/api_token.hpp"
#include "platform/netaddr.hpp"

namespace drovanel::handlers {

namespace {

const models::User& authenticatedUser(const http::Request& req) {
  const models::User* user = middleware::GetUser(req);
  // These routes expect the auth middleware to have set a user. A missing user throws instead of
  // answering.
  if (user == nullptr) throw std::logic_error("token route reached without an authenticated user");
  return *user;
}

}  // namespace

void TokensHandler::Create(http::Request& req, http::Response& res) {
  const models::User& user = authenticatedUser(req);
  std::string name, scope;
  // The days value is held as Json so its type can be checked below, for example 1.5 or "30" is
  // refused. The default stays if the body leaves the field untouched.
  Json days = models::kApiTokenDefaultDays;
  std::vector<std::string> cidrs;
  if (!http::decodeJSON(req, {{"name", &name}, {"scope", &scope}, {"expires_in_days", &days},
                              {"allowed_cidrs", &cidrs}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  // size() counts bytes, so the 255 limit is on bytes of UTF-8, not on characters.
  if (name.empty() || name.size() > 255) {
    http::writeError(res, 400, "Name is required (at most 255 characters)");
    return;
  }
  if (scope != "read" && scope != "write") {
    http::writeError(res, 400, "Scope must be \"read\" or \"write\"");
    return;
  }
  // The value must be an integer from 1 to kApiTokenMaxDays before it is narrowed to int below.
  if (!days.is_number_integer() || days.get<std::int64_t>() < 1 ||
      days.get<std::int64_t>() > models::kApiTokenMaxDays) {
    http::writeError(res, 400, "expires_in_days must be a whole number from 1 to 365");
    return;
  }
  // The count is checked before any network is parsed.
  if (cidrs.size() > kMaxTokenNetworks) {
    http::writeError(res, 400, "At most 32 networks");
    return;
  }
  std::vector<std::string> networks;
  for (const auto& cidr : cidrs) {
    auto net = netaddr::parseNetwork(cidr);
    if (!net) {
      // The error echoes at most 64 bytes of the rejected entry.
      http::writeError(res, 400, "Invalid network: " + cidr.substr(0, 64));
      return;
    }
    // The parser's text form is stored rather than the raw string sent.
    networks.push_back(net->text());
  }
  auto created = models::CreateApiToken(*db_, user.ID, name, scope, networks, static_cast<int>(days.get<std::int64_t>()));
  if (!created) {
    http::writeError(res, 500, "Failed to create token");
    return;
  }
  const auto& t = created->record;
  // This answer is the only place the plaintext token is returned. List shows records only.
  http::writeJSON(res, 201,
                  Json{{"id", t.ID},
                       {"name", t.Name},
                       {"token", created->token},
                       {"scope", t.Scope},
                       {"expires_at", models::timeJSON(t.ExpiresAt)},
                       {"allowed_cidrs", t.AllowedCidrs}});
}

void TokensHandler::List(http::Request& req, http::Response& res) {
  auto tokens = models::ListApiTokens(*db_, authenticatedUser(req).ID);
  if (!tokens) {
    http::writeError(res, 500, "Failed to list tokens");
    return;
  }
  Json out = Json::array();
  for (const auto& t : *tokens) out.push_back(t.toJSON());
  http::writeJSON(res, 200, out);
}

void TokensHandler::Delete(http::Request& req, http::Response& res) {
  const models::User& user = authenticatedUser(req);
  auto id = http::urlParamUint64(req, "id");
  if (!id) {
    http::writeError(res, 400, "Invalid token ID");
    return;
  }
  // The delete is scoped by the user's id. An error answers 500, and false (no such token for this
  // user) answers 404.
  auto deleted = models::DeleteApiToken(*db_, user.ID, *id);
  if (!deleted) {
    http::writeError(res, 500, "Failed to revoke token");
    return;
  }
  if (!*deleted) {
    http::writeError(res, 404, "Token not found");
    return;
  }
  http::writeMessage(res, 200, "Token revoked");
}

}  // namespace drovanel::handlers
