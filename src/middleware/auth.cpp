/*
 * Decides whether a protected request carries a live session and, if so, puts its user in the
 * request. credentialOf picks the session cookie; startLookup can start the session lookup before
 * a handler thread runs, storing the row in the request's slot, and RequireAuth then finishes from
 * that row instead of looking again when the credential is the same. GetUser and SetUser read and
 * write the user in the slot that token and audit code share.
 */
#include "middleware/auth.hpp"

#include "middleware/session_cookie.hpp"
#include "platform/duration.hpp"
#include "platform/log.hpp"

namespace drovanel::middleware {

void writeUnauthorized(http::Response& res) {
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  // Any Content-Length set earlier would not match the body that replaces it.
  res.removeHeader("Content-Length");
  res.status = 401;
  res.body = "{\"error\":\"unauthorized\"}\n";
}

Credential credentialOf(const http::Request& req) {
  // Only the session cookie counts; without it the kind stays none and the secret empty.
  if (auto token = req.cookie(kSessionCookie)) return {Credential::Kind::sessionCookie, std::move(*token)};
  return {};
}

AuthMiddleware::AuthMiddleware(std::shared_ptr<db::Pool> db, const env::Settings& settings) {
  // Without a database sessions_ stays null and RequireAuth refuses every request.
  if (db) sessions_ = std::make_shared<SessionLookup>(std::move(db), sessionIdleTimeout(settings));
}

http::Handler AuthMiddleware::RequireAuth(http::Handler next) const {
  return [sessions = sessions_, next = std::move(next)](http::Request& req, http::Response& res) {
    const Credential credential = credentialOf(req);
    if (credential.kind == Credential::Kind::none || !sessions) {
      writeUnauthorized(res);
      return;
    }
    // Any failed lookup (no live session, no user, or the database failing within its time
    // limits) answers 401.
    auto& slot = req.authentication;
    // The early row is used only when it was looked up for the same credential the request shows
    // now; otherwise the session is looked up here.
    const bool looked = slot && slot->row && slot->looked == credential;
    auto found = looked ? sessions->complete(credential.secret, *slot->row) : sessions->find(credential.secret);
    if (!found) {
      writeUnauthorized(res);
      return;
    }
    // The slot is missing when no early lookup ran; the hold is copied too, so admit need not read
    // it again.
    if (!slot) slot = std::make_shared<http::Request::Authentication>();
    slot->user = std::move(found->user);
    slot->heldForTwoFactorSetup = found->heldForTwoFactorSetup;
    next(req, res);
  };
}

bool AuthMiddleware::startLookup(http::Request& req, std::function<void()> done) const {
  Credential credential = credentialOf(req);
  // With nothing to look up it returns false without creating a slot or calling done.
  if (credential.kind == Credential::Kind::none || !sessions_) return false;
  auto slot = std::make_shared<http::Request::Authentication>();
  slot->looked = std::move(credential);
  req.authentication = slot;
  // The callback holds the slot by shared pointer, keeping it alive until the row is stored; done
  // runs only after that.
  sessions_->lookup(slot->looked.secret, [slot, done = std::move(done)](SessionLookup::Row row) {
    slot->row = std::move(row);
    done();
  });
  return true;
}

// A valid value is truncated to whole seconds; anything unparsable or under one second logs and
// falls back to 24 hours.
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

// Null unless some authentication stored a user: the session check, a token or SetUser.
const models::User* GetUser(const http::Request& req) {
  return req.authentication && req.authentication->user ? &*req.authentication->user : nullptr;
}
void SetUser(http::Request& req, models::User user) {
  if (!req.authentication) req.authentication = std::make_shared<http::Request::Authentication>();
  req.authentication->user = std::move(user);
}

}  // namespace drovanel::middleware
