#include "handlers/domain_access.hpp"

#include <stdexcept>

#include "handlers/helpers.hpp"
#include "middleware/auth.hpp"
#include "platform/names.hpp"

namespace drovanel::handlers {

const models::User& currentUser(const http::Request& req) {
  const models::User* user = middleware::GetUser(req);
  if (user == nullptr) throw std::logic_error("protected route reached without an authenticated user");
  return *user;
}

std::optional<models::EmailServer> requireEmailServer(db::Pool& db, const http::Request& req, http::Response& res,
                                                      LookupAnswers answers) {
  OwnedEmailServer found = loadOwnedEmailServer(db, req, currentUser(req));
  if (found.outcome == Lookup::Found) return std::move(found.server);

  switch (answers) {
    case LookupAnswers::AllNotFound:
      http::writeError(res, 400, "Email server not found");
      break;
    case LookupAnswers::Distinct:
    case LookupAnswers::HideOwner:
      if (found.outcome == Lookup::BadID) {
        http::writeError(res, 400, "Invalid ID");
      } else if (found.outcome == Lookup::OtherOwner && answers == LookupAnswers::Distinct) {
        http::writeError(res, 403, "Forbidden");
      } else {
        http::writeError(res, 404, "Email server not found");
      }
      break;
  }
  return std::nullopt;
}

bool requireAgentSafeNames(const models::EmailServer& server, http::Response& res) {
  if (!platform::isValidDomainName(server.Domain)) {
    http::writeError(res, 400, kInvalidDomain);
    return false;
  }
  if (!platform::isValidHostName(server.Subdomain)) {
    http::writeError(res, 400, kInvalidSubdomain);
    return false;
  }
  return true;
}

Json emailServersJSON(const std::vector<models::EmailServer>& servers) {
  Json out = Json::array();
  for (const auto& s : servers) out.push_back(s.toJSON());
  return out;
}

}  // namespace drovanel::handlers
