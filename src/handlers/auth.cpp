#include "handlers/auth.hpp"

#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "handlers/device_cookie.hpp"
#include "handlers/twofactor.hpp"
#include "http/json.hpp"
#include "middleware/audit.hpp"
#include "middleware/auth.hpp"
#include "middleware/session_cookie.hpp"
#include "models/session.hpp"
#include "models/user.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/netaddr.hpp"

namespace drovanel::handlers {

namespace {

constexpr const char* kInvalidBody = "Invalid request body";
constexpr const char* kInvalidCredentials = "Invalid credentials";
constexpr const char* kResetSent = "If that email exists, a reset link has been sent";

const models::User& authenticatedUser(const http::Request& req) {
  const models::User* user = middleware::GetUser(req);
  if (user == nullptr) throw std::logic_error("account route reached without an authenticated user");
  return *user;
}

// A hash of a random password, compared against when a login names no account, so that an
// unknown address costs the same bcrypt work as a wrong password and timing tells nothing.
const std::string& decoyHash() {
  static const std::string hash = [] {
    auto secret = crypto::randomBytes(16);
    auto h = crypto::bcryptHash(secret ? crypto::hex(*secret) : std::string("x"));
    return h ? *h : std::string();
  }();
  return hash;
}

BoundedGate& loginGate() {
  static BoundedGate gate(kConcurrentLoginChecks);
  return gate;
}

bool passwordMatches(const std::string& hash, const std::string& password) {
  auto match = crypto::bcryptCompare(hash, password);
  return match.ok() && *match;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string trimmedEmail(std::string_view email) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!email.empty() && blank(email.front())) email.remove_prefix(1);
  while (!email.empty() && blank(email.back())) email.remove_suffix(1);
  return std::string(email);
}

}  // namespace

bool IsRegistrationAllowed(const env::Settings& settings) { return settings.registrationAllowed(); }

std::string sessionAddress(const std::string& remoteAddr) {
  if (remoteAddr.size() <= kSessionAddressMax) return remoteAddr;
  std::string addr = remoteAddr;
  if (addr.front() == '[') {
    if (auto close = addr.find(']'); close != std::string::npos) addr = addr.substr(1, close - 1);
  }
  if (addr.size() > kSessionAddressMax) addr.resize(kSessionAddressMax);
  return addr;
}

AuthHandler::AuthHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<env::SettingsStore> settings,
                         std::shared_ptr<LoginThrottle> throttle)
    : db_(std::move(db)),
      settings_(std::move(settings)),
      throttle_(throttle ? std::move(throttle) : std::make_shared<LoginThrottle>()) {}

std::shared_ptr<AuthHandler> NewAuthHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<env::SettingsStore> settings) {
  return std::make_shared<AuthHandler>(std::move(db), std::move(settings));
}

bool AuthHandler::issueSession(const http::Request& req, http::Response& res, std::uint64_t userID) {
  if (auto st = models::DeleteEndedUserSessions(*db_, userID, middleware::sessionIdleTimeout(*settings_->current()));
      !st) {
    logging::logf("issueSession: removing ended sessions of user {} failed: {}", userID, st.error().message());
  }
  auto session = models::CreateSession(*db_, userID, sessionAddress(req.remoteAddr));
  if (!session) return false;
  middleware::setSessionCookie(req, res, session->ID);
  return true;
}

void AuthHandler::Register(http::Request& req, http::Response& res) {
  if (!IsRegistrationAllowed(*settings_->current())) {
    http::writeError(res, 403, "Registration is disabled");
    return;
  }
  std::string name, email, password;
  if (!http::decodeJSON(req, {{"name", &name}, {"email", &email}, {"password", &password}})) {
    http::writeError(res, 400, kInvalidBody);
    return;
  }
  email = trimmedEmail(email);
  if (name.empty() || email.empty() || password.empty()) {
    http::writeError(res, 400, "Name, email, and password are required");
    return;
  }
  if (auto problem = models::newPasswordProblem(password)) {
    http::writeError(res, 400, *problem);
    return;
  }
  // A failed lookup counts as no user: the unique key still refuses a taken address below.
  if (models::GetUserByEmail(*db_, email).ok()) {
    http::writeError(res, 409, "Email already registered");
    return;
  }
  auto hash = crypto::bcryptHash(password);
  if (!hash) {
    http::writeError(res, 500, "Failed to hash password");
    return;
  }
  auto user = models::CreateUser(*db_, name, email, *hash);
  if (!user) {
    http::writeError(res, 500, "Failed to create user");
    return;
  }
  if (!issueSession(req, res, user->ID)) {
    http::writeError(res, 500, "Failed to create session");
    return;
  }
  http::writeJSON(res, 201, user->toJSON());
}

void AuthHandler::Login(http::Request& req, http::Response& res) {
  std::string email, password, code;
  if (!http::decodeJSON(req, {{"email", &email}, {"password", &password}, {"code", &code}})) {
    http::writeError(res, 400, kInvalidBody);
    return;
  }
  // Addresses are stored trimmed; the database compares them without letter case.
  email = trimmedEmail(email);
  auto user = models::GetUserByEmail(*db_, email);
  if (user) middleware::setAuditAccount(req, user->ID);
  // Every spelling of an account's address counts against the account, and every address of a
  // client's network against the network.
  const LoginAttempt attempt{accountKey(user ? std::optional(user->ID) : std::nullopt, email),
                             netaddr::clientNetwork(clientIP(req.remoteAddr)), user ? deviceOf(req, user->ID) : ""};
  // A throttled attempt gets the answer of a wrong password, as 429 with Retry-After: it tells
  // nothing about the account, whether it exists or what its password is.
  if (auto wait = throttle_->begin(attempt)) {
    res.setHeader("Retry-After", std::to_string(wait->count()));
    http::writeError(res, 429, kInvalidCredentials);
    return;
  }
  // The comparison itself waits for one of a few slots; networks without failures go first.
  if (!loginGate().enter(throttle_->clean(attempt.network), kLoginCheckWait)) {
    throttle_->abandoned(attempt);
    res.setHeader("Retry-After", "1");
    http::writeError(res, 503, "Too many logins at once, try again shortly");
    return;
  }
  bool matched = false;
  try {
    if (user) matched = passwordMatches(user->Password, password);
    // An unknown address costs the same bcrypt work, so the time taken does not tell which
    // addresses have accounts; the outcome means nothing.
    else (void)passwordMatches(decoyHash(), password);
  } catch (...) {
    loginGate().leave();
    throttle_->abandoned(attempt);
    throw;
  }
  loginGate().leave();
  if (!matched) {
    throttle_->failed(attempt);
    http::writeError(res, 401, kInvalidCredentials);
    return;
  }
  auto twoFactor = models::GetTwoFactor(*db_, user->ID);
  if (!twoFactor) {
    throttle_->abandoned(attempt);
    http::writeError(res, 500, "Failed to read two-factor state");
    return;
  }
  if (twoFactor->enabled) {
    if (code.empty()) {
      throttle_->abandoned(attempt);
      http::writeJSON(res, 401, Json{{"error", "Two-factor code required"}, {"mfa_required", true}});
      return;
    }
    auto second = checkSecondFactor(*db_, user->ID, *twoFactor, code, unixNow());
    if (!second) {
      throttle_->abandoned(attempt);
      http::writeError(res, 500, "Failed to check the code");
      return;
    }
    if (!*second) {
      throttle_->failed(attempt);
      http::writeError(res, 401, "Invalid two-factor code");
      return;
    }
  }
  throttle_->succeeded(attempt);
  if (!issueSession(req, res, user->ID)) {
    http::writeError(res, 500, "Failed to create session");
    return;
  }
  issueDeviceCookie(req, res, user->ID);
  http::writeJSON(res, 200, user->toJSON());
}

void AuthHandler::Logout(http::Request& req, http::Response& res) {
  if (auto token = req.cookie(middleware::kSessionCookie)) {
    // The cookie goes either way; a session row left behind stays valid until it ends.
    if (auto st = models::DeleteSession(*db_, *token); !st) {
      logging::logf("Logout: deleting the session failed: {}", st.error().message());
    }
  }
  middleware::clearSessionCookie(req, res);
  http::writeMessage(res, 200, "Logged out");
}

void AuthHandler::Me(http::Request& req, http::Response& res) {
  http::writeJSON(res, 200, authenticatedUser(req).toJSON());
}

void AuthHandler::GetProfile(http::Request& req, http::Response& res) {
  http::writeJSON(res, 200, authenticatedUser(req).toJSON());
}

void AuthHandler::ChangePassword(http::Request& req, http::Response& res) {
  const models::User& user = authenticatedUser(req);
  std::string current, password;
  if (!http::decodeJSON(req, {{"current_password", &current}, {"password", &password}})) {
    http::writeError(res, 400, kInvalidBody);
    return;
  }
  // Checking the current password is a sign-in of its own: the login's throttle holds it.
  const LoginAttempt attempt{accountKey(user.ID, user.Email), netaddr::clientNetwork(clientIP(req.remoteAddr)),
                             deviceOf(req, user.ID)};
  if (auto wait = throttle_->begin(attempt)) {
    res.setHeader("Retry-After", std::to_string(wait->count()));
    http::writeError(res, 429, "Too many attempts, try again later");
    return;
  }
  if (!passwordMatches(user.Password, current)) {
    throttle_->failed(attempt);
    http::writeError(res, 400, "Current password is incorrect");
    return;
  }
  throttle_->succeeded(attempt);
  if (auto problem = models::newPasswordProblem(password)) {
    http::writeError(res, 400, *problem);
    return;
  }
  auto hash = crypto::bcryptHash(password);
  if (!hash) {
    http::writeError(res, 500, "Failed to hash password");
    return;
  }
  if (!models::UpdateUserPassword(*db_, user.ID, *hash)) {
    http::writeError(res, 500, "Failed to update password");
    return;
  }
  // Whoever knew the old password keeps no session of it; the browser that changed it does.
  if (auto st = models::DeleteOtherUserSessions(*db_, user.ID, req.cookie(middleware::kSessionCookie).value_or(""));
      !st) {
    logging::logf("ChangePassword: ending the other sessions of user {} failed: {}", user.ID, st.error().message());
  }
  http::writeMessage(res, 200, "Password updated");
}

void AuthHandler::UpdateProfile(http::Request& req, http::Response& res) {
  const models::User& user = authenticatedUser(req);
  std::string name, email;
  if (!http::decodeJSON(req, {{"name", &name}, {"email", &email}})) {
    http::writeError(res, 400, kInvalidBody);
    return;
  }
  email = trimmedEmail(email);
  if (name.empty() || email.empty()) {
    http::writeError(res, 400, "Name and email are required");
    return;
  }
  if (!models::UpdateUser(*db_, user.ID, name, email)) {
    http::writeError(res, 500, "Failed to update profile");
    return;
  }
  // The change is stored, but an answer without the user would tell the client nothing true.
  auto updated = models::GetUserByID(*db_, user.ID);
  if (!updated) {
    http::writeError(res, 500, "Failed to update profile");
    return;
  }
  http::writeJSON(res, 200, updated->toJSON());
}

void AuthHandler::ForgotPassword(http::Request& req, http::Response& res) {
  std::string email;
  if (!http::decodeJSON(req, {{"email", &email}})) {
    http::writeError(res, 400, kInvalidBody);
    return;
  }
  // The token is delivered by no channel of this service: it is only stored (hashed).
  if (models::GetUserByEmail(*db_, email).ok()) {
    // The answer is the same either way, so that it does not tell which addresses have accounts.
    auto token = models::generateToken();
    Status stored = token ? models::StorePasswordReset(*db_, email, *token) : Status(token.error());
    if (!stored) logging::logf("ForgotPassword: storing a reset token failed: {}", stored.error().message());
  }
  http::writeMessage(res, 200, kResetSent);
}

void AuthHandler::ResetPassword(http::Request& req, http::Response& res) {
  std::string token, password;
  if (!http::decodeJSON(req, {{"token", &token}, {"password", &password}})) {
    http::writeError(res, 400, kInvalidBody);
    return;
  }
  auto email = models::GetPasswordReset(*db_, token);
  if (!email) {
    http::writeError(res, 400, "Invalid or expired reset token");
    return;
  }
  auto user = models::GetUserByEmail(*db_, *email);
  if (!user) {
    http::writeError(res, 400, "User not found");
    return;
  }
  if (auto problem = models::newPasswordProblem(password)) {
    http::writeError(res, 400, *problem);
    return;
  }
  auto hash = crypto::bcryptHash(password);
  if (!hash) {
    http::writeError(res, 500, "Failed to hash password");
    return;
  }
  if (!models::UpdateUserPassword(*db_, user->ID, *hash)) {
    http::writeError(res, 500, "Failed to update password");
    return;
  }
  // The new password is in place; what is left behind is logged. A reset token that stays can be
  // used again until it expires, and an old session stays valid until it ends.
  if (auto st = models::DeletePasswordReset(*db_, *email); !st) {
    logging::logf("ResetPassword: deleting the used reset token failed: {}", st.error().message());
  }
  if (auto st = models::DeleteUserSessions(*db_, user->ID); !st) {
    logging::logf("ResetPassword: ending the sessions of user {} failed: {}", user->ID, st.error().message());
  }
  http::writeMessage(res, 200, "Password has been reset");
}

}  // namespace drovanel::handlers
