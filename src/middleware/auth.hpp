#pragma once
// Authentication of the main router's protected routes by the session cookie.

#include <chrono>
#include <functional>
#include <memory>

#include "http/request.hpp"
#include "models/session_user.hpp"
#include "models/user.hpp"
#include "platform/settings.hpp"

namespace drovanel::db {
class Pool;
}

namespace drovanel::middleware {

inline constexpr std::chrono::hours kDefaultSessionIdleTimeout{24};
// SESSION_IDLE_TIMEOUT as a duration of at least one second; unset or invalid: 24 hours.
std::chrono::seconds sessionIdleTimeout(const env::Settings& settings);

// Built once with the main router; RequireAuth's handlers run on many worker threads at once
// and share its session lookup, which puts the lookups of concurrent requests together.
class AuthMiddleware {
 public:
  AuthMiddleware(std::shared_ptr<db::Pool> db, const env::Settings& settings);

  // Passes the request on only when its first session_token cookie names a live session (not
  // older than 30 days, used within SESSION_IDLE_TIMEOUT) whose user can be read; the user then rides in the request for GetUser. Every failure,
  // a database outage included, gets the same 401.
  http::Handler RequireAuth(http::Handler next) const;

  // Starts the session lookup of a request that RequireAuth will see, before a handler thread
  // is taken for it: the row rides in the request, and RequireAuth uses it instead of looking
  // again. Returns false, and never calls `done`, when there is nothing to look up; otherwise
  // `done` is called once, on a lookup thread, when the row is in the request.
  bool prefetch(http::Request& req, std::function<void()> done) const;

 private:
  // Null without a database: every request is then unauthorized.
  std::shared_ptr<models::SessionUserLookup> sessions_;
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
