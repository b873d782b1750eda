#include "middleware/tenancy.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "http/json.hpp"
#include "middleware/auth.hpp"

namespace drovanel::middleware {

namespace {
// The request-context key of the verification switch; only its address matters.
const char kVerificationKey = 0;
}  // namespace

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
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value != "off";
}

http::Middleware DomainVerification(std::shared_ptr<const env::SettingsStore> settings) {
  return [settings = std::move(settings)](http::Handler next) -> http::Handler {
    return [settings, next = std::move(next)](http::Request& req, http::Response& res) {
      req.setValue(&kVerificationKey, domainVerificationRequired(*settings->current()));
      next(req, res);
    };
  };
}

bool domainVerificationRequired(const http::Request& req) {
  const bool* required = req.value<bool>(&kVerificationKey);
  return required == nullptr || *required;
}

}  // namespace drovanel::middleware
