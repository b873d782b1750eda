#pragma once
// The two roles of the panel's accounts as the protected routes see them: host operations only
// for administrators, and whether a mail domain must be proved before it reaches the mail stack.

#include <memory>

#include "http/request.hpp"
#include "platform/settings.hpp"

namespace drovanel::middleware {

inline constexpr const char* kAdministratorOnly = "Administrator only";

// Behind RequireAuth: passes the request on only for an administrator; anyone else gets 403
// {"error": "Administrator only"}.
http::Handler RequireAdmin(http::Handler next);

// DOMAIN_VERIFICATION: anything but "off" (any letter case) keeps the proof of control on.
bool domainVerificationRequired(const env::Settings& settings);

// Puts into each request whether mail domains must be proved, as the settings say at that moment,
// for domainVerificationRequired(req).
http::Middleware DomainVerification(std::shared_ptr<const env::SettingsStore> settings);
// What DomainVerification put into the request; true for a request that did not pass through it.
bool domainVerificationRequired(const http::Request& req);

}  // namespace drovanel::middleware
