/*
 * Resolves the mail domain named by a request's {id} for the per-domain handlers.
 * requireEmailServer parses the id, reads the row and checks the owner, answering each failure
 * from the route family's row in answersOf. requireVerifiedEmailServer adds the ownership-proof
 * check on top of that lookup. isReservedDomain compares a normalised name with localhost and the
 * host's configured names.
 */
#include "handlers/domain_access.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "middleware/auth.hpp"
#include "middleware/tenancy.hpp"
#include "platform/names.hpp"

namespace drovanel::handlers {

namespace {

struct Answer {
  int status;
  const char* message;
};

// How one route family answers each way the lookup of {id} can fail.
struct LookupAnswers {
  Answer badID;       // {id} is not an unsigned 64-bit decimal number
  Answer missing;     // no such mail domain (the no-row error)
  Answer readFailed;  // any other failure of the read
  Answer otherOwner;  // it belongs to another user
};

// Every family's answers, side by side. The wordings differ between families on purpose (clients
// rely on each); the mailbox and monitoring routes do not tell the cases apart, and the relay
// routes do not tell another user's domain from a missing one.
const LookupAnswers& answersOf(DomainRoutes routes) {
  // Each family's four answers follow the field order badID, missing, readFailed, otherOwner. For
  // example, a Relay request for another user's domain gets 404 "Email server not found", while a
  // Mailboxes request with id "abc" gets 400 "Email server not found".
  static constexpr LookupAnswers kDistinct{
      {400, "Invalid ID"}, {404, "Email server not found"}, {404, "Email server not found"}, {403, "Forbidden"}};
  static constexpr LookupAnswers kAllNotFound{{400, "Email server not found"},
                                              {400, "Email server not found"},
                                              {400, "Email server not found"},
                                              {400, "Email server not found"}};
  static constexpr LookupAnswers kHideOwner{{400, "Invalid ID"},
                                            {404, "Email server not found"},
                                            {404, "Email server not found"},
                                            {404, "Email server not found"}};
  static constexpr LookupAnswers kDNS{
      {400, "invalid ID"}, {400, "email server not found"}, {400, "email server not found"}, {400, "forbidden"}};
  switch (routes) {
    case DomainRoutes::EmailServers:
    case DomainRoutes::Certificates:
      return kDistinct;
    case DomainRoutes::Mailboxes:
    case DomainRoutes::Monitoring:
      return kAllNotFound;
    case DomainRoutes::Relay:
      return kHideOwner;
    case DomainRoutes::DNS:
      return kDNS;
  }
  // Reached only when routes holds a value outside the six enumerators, since every case returns.
  throw std::logic_error("unknown route family");
}

}  // namespace

const models::User& currentUser(const http::Request& req) {
  const models::User* user = middleware::GetUser(req);
  if (user == nullptr) throw std::logic_error("protected route reached without an authenticated user");
  return *user;
}

std::optional<models::EmailServer> requireEmailServer(db::Pool& db, const http::Request& req, http::Response& res,
                                                      DomainRoutes routes) {
  const models::User& user = currentUser(req);
  const LookupAnswers& answers = answersOf(routes);
  // Writes the answer and yields an empty optional, so each check below answers and returns in one
  // statement.
  auto refuse = [&res](const Answer& a) {
    http::writeError(res, a.status, a.message);
    return std::nullopt;
  };
  auto id = http::urlParamUint64(req, "id");
  if (!id) return refuse(answers.badID);
  auto server = models::GetEmailServerByID(db, *id);
  // Only the no-row error counts as missing; any other read error takes the readFailed answer,
  // which some families word alike.
  if (!server) return refuse(server.error().is(ErrorKind::NoRows) ? answers.missing : answers.readFailed);
  // Ownership is checked only after a successful read, so an id that names no row answers missing
  // even for an administrator.
  if (server->UserID != user.ID && !user.isAdmin()) return refuse(answers.otherOwner);
  return std::move(*server);
}

std::optional<models::EmailServer> requireVerifiedEmailServer(db::Pool& db, const http::Request& req,
                                                              http::Response& res, DomainRoutes routes) {
  auto server = requireEmailServer(db, req, res, routes);
  // Runs only when the lookup succeeded, so its refusals come first. The 409 needs both an
  // unverified row and verification switched on for the request.
  if (server && !server->Verified && middleware::domainVerificationRequired(req)) {
    http::writeError(res, 409, kOwnershipNotVerified);
    return std::nullopt;
  }
  return server;
}

namespace {

// Drops every trailing dot and lowercases byte by byte, so "Mail.Example.COM.." becomes
// "mail.example.com". The unsigned char parameter keeps each byte in tolower's valid range.
std::string normalisedName(std::string_view name) {
  std::string out(name);
  while (!out.empty() && out.back() == '.') out.pop_back();
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

bool isReservedDomain(std::string_view domain, const env::Settings& settings) {
  const std::string name = normalisedName(domain);
  // A name made only of dots normalises to empty and is never reserved.
  if (name.empty()) return false;
  // The dot in ".localhost" leaves "mylocalhost" unreserved, while "a.localhost" and "LOCALHOST."
  // are reserved.
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  for (const char* key : {"SERVER_NAME", "SSL_DOMAIN"}) {
    const std::string own = normalisedName(settings.get(key));
    // An unset or empty setting is skipped, so it reserves nothing.
    if (!own.empty() && name == own) return true;
  }
  return false;
}

bool requireAgentSafeNames(const models::EmailServer& server, http::Response& res) {
  // The domain is checked first, so a row with both names invalid answers kInvalidDomain.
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
