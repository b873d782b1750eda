#pragma once
// What the per-mail-domain handlers share: the authenticated user, the one lookup of the mail
// domain named by {id} with the answers each route family gives when it cannot be used, and the
// JSON of a list of mail domains.

#include <optional>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "http/json.hpp"
#include "http/request.hpp"
#include "models/emailserver.hpp"
#include "models/user.hpp"
#include "platform/settings.hpp"

namespace drovanel::handlers {

// The families of routes under /api/email-servers/{id}. Each answers a mail domain it cannot use
// in its own words; domain_access.cpp holds all of them in one table.
enum class DomainRoutes {
  EmailServers,  // the mail domain itself and its setup
  Certificates,
  Mailboxes,
  Monitoring,
  Relay,
  DNS,
};

// The user that RequireAuth put into the request. The protected routes always have one; a
// request without one is a wiring fault, raised as an exception for the failure catcher.
const models::User& currentUser(const http::Request& req);

// The authenticated user's mail domain named by {id}, or nothing once the failure has been
// answered in the route family's words. Another user's domain is never returned to a user, so no
// handler can act on it by mistake; an administrator may open any account's domain.
std::optional<models::EmailServer> requireEmailServer(db::Pool& db, const http::Request& req, http::Response& res,
                                                      DomainRoutes routes);

inline constexpr const char* kOwnershipNotVerified = "Domain ownership not verified";
// As requireEmailServer, for a route that hands the domain to the mail stack: a domain whose
// owner has not proved control of it answers 409 {"error": "Domain ownership not verified"}
// (unless DOMAIN_VERIFICATION is off).
std::optional<models::EmailServer> requireVerifiedEmailServer(db::Pool& db, const http::Request& req,
                                                              http::Response& res, DomainRoutes routes);

// The host's own names, which no account may claim as a mail domain: SERVER_NAME, SSL_DOMAIN and
// localhost (with its subdomains); letter case and a final dot ignored.
bool isReservedDomain(std::string_view domain, const env::Settings& settings);

// The answers to names that the mail stack cannot take (400).
inline constexpr const char* kInvalidDomain = "Invalid domain name: use a domain such as example.com";
inline constexpr const char* kInvalidSubdomain = "Invalid subdomain: use a host name such as mail";

// True when the mail domain's stored names may be handed to the agent. A row stored before names
// were checked may hold anything: then it answers 400 with the message above and gives false.
bool requireAgentSafeNames(const models::EmailServer& server, http::Response& res);

// A JSON array of the records ([] when there are none).
Json emailServersJSON(const std::vector<models::EmailServer>& servers);

}  // namespace drovanel::handlers
