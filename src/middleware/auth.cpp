#include "middleware/auth.hpp"

#include "middleware/session_cookie.hpp"
#include "models/session.hpp"
#include "models/session_user.hpp"
#include "platform/duration.hpp"
#include "platform/log.hpp"

namespace drovanel::middleware {

namespace {

// The request-context key of the authenticated user; only its address matters.
const char kUserKey = 0;

}  // namespace

void writeUnauthorized(http::Response& res) {
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.removeHeader("Content-Length");
  res.status = 401;
  res.body = "{\"error\":\"unauthorized\"}\n";
}

AuthMiddleware::AuthMiddleware(std::shared_ptr<db::Pool> db, const env::Settings& settings) {
  if (db) sessions_ = std::make_shared<models::SessionUserLookup>(std::move(db), sessionIdleTimeout(settings));
}

http::Handler AuthMiddleware::RequireAuth(http::Handler next) const {
  return [sessions = sessions_, next = std::move(next)](http::Request& req, http::Response& res) {
    auto token = req.cookie(kSessionCookie);
    if (!token || !sessions) {
      writeUnauthorized(res);
      return;
    }
    // Any failed lookup (no live session, no user, or the database failing within its time
    // limits) answers 401.
    auto found = sessions->find(*token);
    if (!found) {
      writeUnauthorized(res);
      return;
    }
    req.setValue(&kUserKey, std::move(found->user));
    next(req, res);
  };
}

std::chrono::seconds sessionIdleTimeout(const env::Settings& settings) {
  const std::string text = settings.get("SESSION_IDLE_TIMEOUT");
  if (text.empty()) return kDefaultSessionIdleTimeout;
  auto d = platform::parseDuration(text);
  if (!d || *d < std::chrono::seconds(1)) {
    logging::logf("SESSION_IDLE_TIMEOUT: invalid duration \"{}\", using {}", text,
                  platform::formatDuration(kDefaultSessionIdleTimeout));
    return kDefaultSessionIdleTimeout;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(*d);
}

std::shared_ptr<AuthMiddleware> NewAuthMiddleware(std::shared_ptr<db::Pool> db, const env::Settings& settings) {
  return std::make_shared<AuthMiddleware>(std::move(db), settings);
}

const models::User* GetUser(const http::Request& req) { return req.value<models::User>(&kUserKey); }

}  // namespace drovanel::middleware
