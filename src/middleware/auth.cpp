#include "middleware/auth.hpp"

#include "middleware/session_cookie.hpp"
#include "models/session.hpp"
#include "models/session_user.hpp"
#include "platform/duration.hpp"
#include "platform/log.hpp"

namespace drovanel::middleware {

namespace {

// The request-context keys of the authenticated user and of a prefetched lookup; only their
// addresses matter.
const char kUserKey = 0;
const char kPrefetchedKey = 0;

// A lookup started before the handler: the token it was for, and its row.
struct Prefetched {
  std::string token;
  models::SessionUserLookup::Row row;
};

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
    const auto* pre = req.value<std::shared_ptr<const Prefetched>>(&kPrefetchedKey);
    auto found = pre && (*pre)->token == *token ? sessions->complete(*token, (*pre)->row) : sessions->find(*token);
    if (!found) {
      writeUnauthorized(res);
      return;
    }
    req.setValue(&kUserKey, std::move(found->user));
    next(req, res);
  };
}

bool AuthMiddleware::prefetch(http::Request& req, std::function<void()> done) const {
  auto token = req.cookie(kSessionCookie);
  if (!token || !sessions_) return false;
  const std::string key = *token;
  sessions_->lookup(key, [&req, key, done = std::move(done)](models::SessionUserLookup::Row row) {
    req.setValue(&kPrefetchedKey, std::make_shared<const Prefetched>(Prefetched{key, std::move(row)}));
    done();
  });
  return true;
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
void SetUser(http::Request& req, models::User user) { req.setValue(&kUserKey, std::move(user)); }

}  // namespace drovanel::middleware
