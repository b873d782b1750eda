#include "handlers/helpers.hpp"

#include "http/json.hpp"

namespace drovanel::handlers {

OwnedEmailServer loadOwnedEmailServer(db::Pool& db, const http::Request& req, const models::User& user,
                                      std::string_view param) {
  OwnedEmailServer out;
  auto id = http::urlParamUint64(req, param);
  if (!id) {
    out.outcome = Lookup::BadID;
    out.error = id.error();
    return out;
  }
  out.id = *id;
  auto server = models::GetEmailServerByID(db, *id);
  if (!server) {
    out.outcome = server.error().is(ErrorKind::NoRows) ? Lookup::NotFound : Lookup::DBError;
    out.error = server.error();
    return out;
  }
  if (server->UserID != user.ID) {
    out.outcome = Lookup::OtherOwner;
    return out;
  }
  out.outcome = Lookup::Found;
  out.server = std::move(*server);
  return out;
}

nlohmann::json agentOutputAsJSON(const std::string& output) {
  // The whole output must be one JSON value; anything after it makes it text.
  nlohmann::json parsed = nlohmann::json::parse(output, nullptr, false);
  if (parsed.is_discarded()) return output;
  return parsed;
}

}  // namespace drovanel::handlers
