/*
 * Manages TOTP two-factor sign-in for the authenticated user, with helpers for recovery codes,
 * code checks and otpauth URIs. Setup stores a freshly generated key, sealed, as pending. Enable
 * opens that key, verifies a first code, and stores the matched step together with hashes of new
 * recovery codes. Disable passes through the login throttle, then needs both the password and a
 * second factor, checked by checkSecondFactor. After a successful enable or disable, the user's
 * other sessions are ended and the current cookie's session is kept.
 */
#include "handlers/twofactor.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include "handlers/device_cookie.hpp"
#include "http/json.hpp"
#include "middleware/auth.hpp"
#include "middleware/session_cookie.hpp"
#include "models/session.hpp"
#include "models/user.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/netaddr.hpp"
#include "platform/totp.hpp"

namespace drovanel::handlers {

namespace {

constexpr const char* kInvalidBody = "Invalid request body";

const models::User& authenticatedUser(const http::Request& req) {
  const models::User* user = middleware::GetUser(req);
  if (user == nullptr) throw std::logic_error("two-factor route reached without an authenticated user");
  return *user;
}

std::int64_t unixNow() {
  // Seconds since the Unix epoch from the system clock, the time base handed to totp::verify.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whoever held a session before the change keeps none; the browser that made it does.
void endOtherSessions(db::Pool& db, const http::Request& req, std::uint64_t userID) {
  // The current cookie's value is passed so that this browser's session is kept. A failure is only
  // logged and does not change the answer.
  if (auto st = models::DeleteOtherUserSessions(db, userID, req.cookie(middleware::kSessionCookie).value_or(""));
      !st) {
    logging::logf("two-factor: ending the other sessions of user {} failed: {}", userID, st.error().message());
  }
}

// Spaces are skipped and any other non-digit rejects the code. For example, "123 456" counts 6
// digits and is compared with kDigits.
bool looksLikeTotp(std::string_view code) {
  std::size_t digits = 0;
  for (char c : code) {
    if (c == ' ') continue;
    if (c < '0' || c > '9') return false;
    ++digits;
  }
  return digits == static_cast<std::size_t>(totp::kDigits);
}

}  // namespace

// Spaces and hyphens are dropped and ASCII capitals are lowercased, so "ABCDE-FGHIJ" becomes
// "abcdefghij". Other characters pass unchanged.
std::string normalizeRecoveryCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == ' ' || c == '-') continue;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

Result<std::vector<std::string>> newRecoveryCodes() {
  std::vector<std::string> codes;
  for (int i = 0; i < kRecoveryCodeCount; ++i) {
    // 7 bytes hold 56 bits, which gives at least 11 base32 characters, so the 10 taken below (50
    // bits) are all data.
    auto bytes = crypto::randomBytes(7);
    if (!bytes) return bytes.error();
    std::string text = normalizeRecoveryCode(totp::base32Encode(*bytes).substr(0, 10));
    // The code is shown as two groups of five, for example "abcde-fghij". Normalizing removes the
    // hyphen again before hashing.
    codes.push_back(text.substr(0, 5) + "-" + text.substr(5, 5));
  }
  return codes;
}

Result<bool> checkSecondFactor(db::Pool& db, std::uint64_t userID, const models::TwoFactor& state,
                               std::string_view code, std::int64_t unixNow) {
  // A disabled state or a missing secret answers false, not an error.
  if (!state.enabled || !state.sealedSecret) return false;
  // Codes made of kDigits digits go to TOTP. Anything else, including digits of the wrong count,
  // is tried as a recovery code.
  if (looksLikeTotp(code)) {
    auto secret = crypto::openSecret(*state.sealedSecret);
    if (!secret) return secret.error();
    auto key = totp::base32Decode(*secret);
    if (!key) return Error("stored TOTP key is not base32");
    auto step = totp::verify(*key, code, unixNow);
    if (!step) return false;
    // A code whose step was used already (or an older one) is a replay.
    return models::ClaimTOTPStep(db, userID, *step);
  }
  const std::string normalized = normalizeRecoveryCode(code);
  // An input that normalizes to nothing is refused without a database call.
  if (normalized.empty()) return false;
  // The lookup hashes the normalized code, just as Enable does when storing it, so case, spaces
  // and hyphens do not matter.
  return models::UseRecoveryCode(db, userID, crypto::sha256Hex(normalized));
}

std::string otpauthUri(std::string_view account, std::string_view base32Secret) {
  const auto& unreserved = boost::urls::unreserved_chars;
  // Issuer and account are percent-encoded except for unreserved characters, so an '@' in the
  // email is encoded. The base32 secret goes in as is. The algorithm, digits and period in the URI
  // are fixed text.
  return "otpauth://totp/" + boost::urls::encode(kTotpIssuer, unreserved) + ":" +
         boost::urls::encode(account, unreserved) + "?secret=" + std::string(base32Secret) +
         "&issuer=" + boost::urls::encode(kTotpIssuer, unreserved) + "&algorithm=SHA1&digits=6&period=30";
}

TwoFactorHandler::TwoFactorHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<LoginThrottle> throttle)
    : db_(std::move(db)), throttle_(std::move(throttle)) {}

void TwoFactorHandler::Status(http::Request& req, http::Response& res) {
  const models::User& user = authenticatedUser(req);
  auto state = models::GetTwoFactor(*db_, user.ID);
  auto left = models::UnusedRecoveryCodes(*db_, user.ID);
  if (!state || !left) {
    http::writeError(res, 500, "Failed to read two-factor state");
    return;
  }
  http::writeJSON(res, 200,
                  Json{{"enabled", state->enabled}, {"required", state->required}, {"recovery_codes_left", *left}});
}

void TwoFactorHandler::Setup(http::Request& req, http::Response& res) {
  const models::User& user = authenticatedUser(req);
  auto key = crypto::randomBytes(totp::kSecretBytes);
  if (!key) {
    http::writeError(res, 500, "Failed to create a key");
    return;
  }
  const std::string secret = totp::base32Encode(*key);
  auto sealed = crypto::sealSecret(secret);
  if (!sealed) {
    logging::logf("2fa setup: sealing the key failed: {}", sealed.error().message());
    http::writeError(res, 500, "Failed to store the key");
    return;
  }
  auto stored = models::StorePendingTOTPSecret(*db_, user.ID, *sealed);
  if (!stored) {
    http::writeError(res, 500, "Failed to store the key");
    return;
  }
  // A false result means the model refused to store the key, which answers 409 as already enabled.
  if (!*stored) {
    http::writeError(res, 409, "Two-factor authentication is already enabled");
    return;
  }
  // The secret is returned in plain text in this answer.
  http::writeJSON(res, 200, Json{{"secret", secret}, {"otpauth_uri", otpauthUri(user.Email, secret)}});
}

void TwoFactorHandler::Enable(http::Request& req, http::Response& res) {
  const models::User& user = authenticatedUser(req);
  std::string code;
  if (!http::decodeJSON(req, {{"code", &code}})) {
    http::writeError(res, 400, kInvalidBody);
    return;
  }
  auto state = models::GetTwoFactor(*db_, user.ID);
  if (!state) {
    http::writeError(res, 500, "Failed to read two-factor state");
    return;
  }
  // Checks run in order: already enabled gives 409, then setup not started gives 400.
  if (state->enabled) {
    http::writeError(res, 409, "Two-factor authentication is already enabled");
    return;
  }
  if (!state->sealedSecret) {
    http::writeError(res, 400, "Two-factor setup has not been started");
    return;
  }
  auto secret = crypto::openSecret(*state->sealedSecret);
  // A failure to open the secret and a failure to decode its base32 both end in the same 500.
  auto key = secret ? totp::base32Decode(*secret) : std::nullopt;
  if (!key) {
    http::writeError(res, 500, "Failed to read the key");
    return;
  }
  // On success verify yields the matched step, which EnableTwoFactor receives together with the
  // hashes.
  auto step = totp::verify(*key, code, unixNow());
  if (!step) {
    http::writeError(res, 400, "Invalid two-factor code");
    return;
  }
  auto codes = newRecoveryCodes();
  if (!codes) {
    http::writeError(res, 500, "Failed to create recovery codes");
    return;
  }
  std::vector<std::string> hashes;
  for (const auto& c : *codes) hashes.push_back(crypto::sha256Hex(normalizeRecoveryCode(c)));
  if (auto st = models::EnableTwoFactor(*db_, user.ID, *step, hashes); !st) {
    http::writeError(res, 500, "Failed to enable two-factor authentication");
    return;
  }
  endOtherSessions(*db_, req, user.ID);
  // The recovery codes are shown in plain text only in this answer.
  http::writeJSON(res, 200, Json{{"recovery_codes", *codes}});
}

void TwoFactorHandler::Disable(http::Request& req, http::Response& res) {
  const models::User& user = authenticatedUser(req);
  std::string password, code;
  if (!http::decodeJSON(req, {{"password", &password}, {"code", &code}})) {
    http::writeError(res, 400, kInvalidBody);
    return;
  }
  // As much a sign-in as the login itself: the same throttle holds guesses back.
  const LoginAttempt attempt{accountKey(user.ID, user.Email),
                             netaddr::clientNetwork(netaddr::hostOf(req.remoteAddr)), deviceOf(req, user.ID)};
  // A throttled attempt answers 429, with the wait's count as Retry-After.
  if (auto wait = throttle_->begin(attempt)) {
    res.setHeader("Retry-After", std::to_string(wait->count()));
    http::writeError(res, 429, "Too many attempts, try again later");
    return;
  }
  auto state = models::GetTwoFactor(*db_, user.ID);
  if (!state) {
    // From here on, every exit reports to the throttle. It is told abandoned where no guess was
    // judged, failed for a wrong password or code, and succeeded before disabling.
    throttle_->abandoned(attempt);
    http::writeError(res, 500, "Failed to read two-factor state");
    return;
  }
  if (!state->enabled) {
    throttle_->abandoned(attempt);
    http::writeError(res, 400, "Two-factor authentication is not enabled");
    return;
  }
  // A bcrypt error counts as a mismatch. The second factor is checked only after the password
  // matches, so a wrong password never claims a TOTP step or uses up a recovery code.
  auto matches = crypto::bcryptCompare(user.Password, password);
  bool ok = matches.ok() && *matches;
  if (ok) {
    auto second = checkSecondFactor(*db_, user.ID, *state, code, unixNow());
    if (!second) {
      throttle_->abandoned(attempt);
      http::writeError(res, 500, "Failed to check the code");
      return;
    }
    ok = *second;
  }
  if (!ok) {
    throttle_->failed(attempt);
    // One message covers both a wrong password and a wrong code, so the answer does not say which
    // one failed.
    http::writeError(res, 400, "Invalid password or two-factor code");
    return;
  }
  // The success is recorded before DisableTwoFactor runs, so a database failure after this point
  // still counts as a successful attempt.
  throttle_->succeeded(attempt);
  if (auto st = models::DisableTwoFactor(*db_, user.ID); !st) {
    http::writeError(res, 500, "Failed to disable two-factor authentication");
    return;
  }
  endOtherSessions(*db_, req, user.ID);
  http::writeMessage(res, 200, "Two-factor authentication disabled");
}

}  // namespace drovanel::handlers
