#pragma once
// The account API of the main router: registration, login and logout, one's own profile,
// password change and password reset. Every operation blocks on the database (and bcrypt); it
// runs on a worker thread, never on an I/O thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "handlers/login_throttle.hpp"
#include "http/request.hpp"
#include "platform/settings.hpp"

namespace drovanel::db {
class Pool;
}

namespace drovanel::handlers {

// ALLOW_REGISTRATION is "true" in any letter case. Every account can run host-wide operations,
// so self-registration after setup stays closed unless the operator opens it.
bool IsRegistrationAllowed(const env::Settings& settings);

// The sessions table keeps at most this many characters of the client's address.
inline constexpr std::size_t kSessionAddressMax = 45;
// The client's "ip:port" as stored with a new session: an address too long for the column
// (a full IPv6 address with its port, or one with a zone) loses its port, then its tail.
std::string sessionAddress(const std::string& remoteAddr);

class AuthHandler {
 public:
  AuthHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<env::SettingsStore> settings,
              std::shared_ptr<LoginThrottle> throttle = nullptr);

  // POST /api/auth/register (403 unless registration is open)
  void Register(http::Request& req, http::Response& res);
  // POST /api/auth/login
  void Login(http::Request& req, http::Response& res);
  // POST /api/logout
  void Logout(http::Request& req, http::Response& res);
  // GET /api/auth/me
  void Me(http::Request& req, http::Response& res);
  // PUT /api/password
  void ChangePassword(http::Request& req, http::Response& res);
  // GET /api/profile
  void GetProfile(http::Request& req, http::Response& res);
  // PATCH /api/profile
  void UpdateProfile(http::Request& req, http::Response& res);
  // POST /api/auth/forgot-password
  void ForgotPassword(http::Request& req, http::Response& res);
  // POST /api/auth/reset-password
  void ResetPassword(http::Request& req, http::Response& res);

  // The sign-in throttle, shared with the other places a password is checked.
  const std::shared_ptr<LoginThrottle>& throttle() const { return throttle_; }

 private:
  // CreateSession for the user and the issued cookie; false when the session could not be made.
  bool issueSession(const http::Request& req, http::Response& res, std::uint64_t userID);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<env::SettingsStore> settings_;
  std::shared_ptr<LoginThrottle> throttle_;
};

// bcrypt comparisons of logins that may run at once, and how long a login waits for its turn
// before it is answered 503.
inline constexpr std::size_t kConcurrentLoginChecks = 4;
inline constexpr std::chrono::seconds kLoginCheckWait{10};

std::shared_ptr<AuthHandler> NewAuthHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<env::SettingsStore> settings);

}  // namespace drovanel::handlers
