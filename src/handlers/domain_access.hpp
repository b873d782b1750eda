#pragma once
// What the per-mail-domain handlers share on top of loadOwnedEmailServer: the authenticated user,
// the answers each area gives when the mail domain named by {id} cannot be used, and the JSON of
// a list of mail domains.

#include <optional>
#include <vector>

#include "db/db.hpp"
#include "http/json.hpp"
#include "http/request.hpp"
#include "models/emailserver.hpp"
#include "models/user.hpp"

namespace drovanel::handlers {

// How an area answers a failed lookup of the user's mail domain. The wordings differ between
// areas on purpose; each area names its own.
enum class LookupAnswers {
  // 400 "Invalid ID"; 404 "Email server not found" for a missing domain or a failed read;
  // 403 "Forbidden" for another user's domain.
  Distinct,
  // 400 "Email server not found" for every failure: the cases are not told apart.
  AllNotFound,
  // 400 "Invalid ID"; 404 "Email server not found" for a missing domain and another user's alike.
  HideOwner,
};

// The user that RequireAuth put into the request. The protected routes always have one; a
// request without one is a wiring fault, raised as an exception for the failure catcher.
const models::User& currentUser(const http::Request& req);

// The authenticated user's mail domain named by {id}, or nothing once the failure has been
// answered in the area's own words.
std::optional<models::EmailServer> requireEmailServer(db::Pool& db, const http::Request& req, http::Response& res,
                                                      LookupAnswers answers);

// The answers to names that the mail stack cannot take (400).
inline constexpr const char* kInvalidDomain = "Invalid domain name: use a domain such as example.com";
inline constexpr const char* kInvalidSubdomain = "Invalid subdomain: use a host name such as mail";

// True when the mail domain's stored names may be handed to the agent. A row stored before names
// were checked may hold anything: then it answers 400 with the message above and gives false.
bool requireAgentSafeNames(const models::EmailServer& server, http::Response& res);

// A JSON array of the records ([] when there are none).
Json emailServersJSON(const std::vector<models::EmailServer>& servers);

}  // namespace drovanel::handlers
