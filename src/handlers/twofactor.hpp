#pragma once
// Two-factor sign-in: enrolling a TOTP key, turning it on with a first code (which hands out the
// recovery codes), turning it off again with the password and a code, and an administrator's
// demand that an account use it. Blocks on the database; runs on worker threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/login_throttle.hpp"
#include "http/request.hpp"
#include "models/twofactor.hpp"

namespace drovanel::db {
class Pool;
}

namespace drovanel::handlers {

inline constexpr int kRecoveryCodeCount = 10;
inline constexpr const char* kTotpIssuer = "Drovanel";

// A recovery code as the user types it: letters in lower case, blanks and dashes dropped.
std::string normalizeRecoveryCode(std::string_view code);
// Ten fresh recovery codes ("xxxxx-xxxxx", 50 random bits each).
Result<std::vector<std::string>> newRecoveryCodes();

// The second factor of a sign-in: a TOTP code of the window around `unixNow` whose step was not
// used before, or an unused recovery code (used up by this). False for anything else.
Result<bool> checkSecondFactor(db::Pool& db, std::uint64_t userID, const models::TwoFactor& state,
                               std::string_view code, std::int64_t unixNow);

// The otpauth:// address an authenticator app enrols the key from.
std::string otpauthUri(std::string_view account, std::string_view base32Secret);

class TwoFactorHandler {
 public:
  TwoFactorHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<LoginThrottle> throttle);

  // GET /api/auth/2fa: {"enabled", "required", "recovery_codes_left"}
  void Status(http::Request& req, http::Response& res);
  // POST /api/auth/2fa/setup
  void Setup(http::Request& req, http::Response& res);
  // POST /api/auth/2fa/enable
  void Enable(http::Request& req, http::Response& res);
  // POST /api/auth/2fa/disable
  void Disable(http::Request& req, http::Response& res);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<LoginThrottle> throttle_;
};

}  // namespace drovanel::handlers
