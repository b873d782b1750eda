#pragma once
// Authentication of the main router's protected routes. One place decides which credential a
// request presents (credentialOf); each kind of credential has its lookup, which may start as a
// stage before the handler thread is taken (AuthMiddleware::startLookup) so that the handler
// finds it done.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/request.hpp"
#include "middleware/session_lookup.hpp"
#include "models/user.hpp"
#include "platform/settings.hpp"

namespace drovanel::db {
class Pool;
}

namespace drovanel::middleware {

inline constexpr std::chrono::hours kDefaultSessionIdleTimeout{24};
// SESSION_IDLE_TIMEOUT as a duration of at least one second; unset or invalid: 24 hours.
std::chrono::seconds sessionIdleTimeout(const env::Settings& settings);

// What a request presents to say who it is.
struct Credential {
  enum class Kind { none, sessionCookie };
  Kind kind = Kind::none;
  std::string secret;  // the session token
  bool operator==(const Credential&) const = default;
};

// The credential that authenticates the request: its first session_token cookie, or none.
Credential credentialOf(const http::Request& req);

// How a request that reached a protected route was authenticated by token.
struct TokenAuth {
  std::uint64_t tokenID = 0;
  std::string scope;
};

}  // namespace drovanel::middleware

// The request's authentication slot, as this middleware fills it.
struct drovanel::http::Request::Authentication {
  // The credential a lookup started before the handler was for, and the row it found.
  middleware::Credential looked;
  std::optional<middleware::SessionLookup::Row> row;
  // The user RequireAuth authenticated.
  std::optional<models::User> user;
  // Whether that user is held for two-factor setup, when it was read with the session.
  std::optional<bool> heldForTwoFactorSetup;
  // Whether this request's mail domain must be proved before it reaches the mail stack, as the
  // settings said when the request came in (unset: the check applies).
  std::optional<bool> domainVerification;
  // The output file of a background agent job this request started: the account's turn of the
  // agent stays taken until that job ends.
  std::string agentJobFile;
  // The API token that authenticated the request instead of a session, when one did.
  std::optional<middleware::TokenAuth> token;
  // The account a sign-in attempt named, for the audit row of a request that has no session.
  std::optional<std::uint64_t> auditAccount;
};

namespace drovanel::middleware {

// Built once with the main router; RequireAuth's handlers run on many worker threads at once
// and share its session lookup, which puts the lookups of concurrent requests together.
class AuthMiddleware {
 public:
  AuthMiddleware(std::shared_ptr<db::Pool> db, const env::Settings& settings);

  // Passes the request on only when its credential names a live session (not older than 30
  // days, used within SESSION_IDLE_TIMEOUT) whose user can be read; the user then rides in the
  // request for GetUser. Every failure, a database outage included, gets the same 401.
  http::Handler RequireAuth(http::Handler next) const;

  // The stage before the handler: starts the lookup of the request's credential on the I/O
  // thread, without waiting. Returns false, and never calls `done`, when there is nothing to
  // look up; otherwise `done` is called once, on a lookup thread, when the row is in the
  // request's slot, and RequireAuth uses it instead of looking again.
  bool startLookup(http::Request& req, std::function<void()> done) const;

 private:
  // Null without a database: every request is then unauthorized.
  std::shared_ptr<SessionLookup> sessions_;
};

std::shared_ptr<AuthMiddleware> NewAuthMiddleware(std::shared_ptr<db::Pool> db, const env::Settings& settings);

// The user RequireAuth authenticated for this request (freshly read, hash included), or null
// for a request that did not pass through it.
const models::User* GetUser(const http::Request& req);
// Makes the user the request's authenticated one (for authentication other than the session).
void SetUser(http::Request& req, models::User user);

// The 401 of a protected route: text/plain with nosniff and {"error":"unauthorized"} and a
// line feed.
void writeUnauthorized(http::Response& res);

}  // namespace drovanel::middleware
