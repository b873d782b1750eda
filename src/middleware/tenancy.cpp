/*
 * Guards protected routes. RequireAdmin answers 401 when no user is attached and 403 for a
 * non-administrator, and calls next only otherwise. DomainVerification reads the current settings
 * on each request and records in the request's authentication whether mail domains need a proof of
 * control. domainVerificationRequired(req) reads that flag back.
 */
#include "middleware/tenancy.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "http/json.hpp"
#include "middleware/auth.hpp"

namespace drovanel::middleware {

http::Handler RequireAdmin(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    const models::User* user = GetUser(req);
    if (user == nullptr) {
      writeUnauthorized(res);
      return;
    }
    if (!user->isAdmin()) {
      http::writeError(res, 403, kAdministratorOnly);
      return;
    }
    next(req, res);
  };
}

bool domainVerificationRequired(const env::Settings& settings) {
  std::string value = settings.get("DOMAIN_VERIFICATION");
  // Lower-casing first means "OFF" and "Off" also turn verification off.
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value != "off";
}

http::Middleware DomainVerification(std::shared_ptr<const env::SettingsStore> settings) {
  return [settings = std::move(settings)](http::Handler next) -> http::Handler {
    return [settings, next = std::move(next)](http::Request& req, http::Response& res) {
      // Settings are read again for each request, so a changed DOMAIN_VERIFICATION applies from
      // the next request; a request without authentication gets no flag.
      if (req.authentication) req.authentication->domainVerification = domainVerificationRequired(*settings->current());
      next(req, res);
    };
  };
}

bool domainVerificationRequired(const http::Request& req) {
  // Only a stored false gives false; a missing authentication or a missing flag both give true.
  return !req.authentication || !req.authentication->domainVerification || *req.authentication->domainVerification;
}

}  // namespace drovanel::middleware
