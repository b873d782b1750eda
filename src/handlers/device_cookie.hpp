#pragma once
// The device cookie of OWASP's authentication guidance: after a successful sign-in a browser
// gets a long-lived cookie for that account (one per account and browser), sealed with the
// panel's secret key so that nobody can forge one. A sign-in that shows it is counted apart from
// other clients' failures on the account.

#include <cstdint>
#include <string>

#include "http/request.hpp"

namespace drovanel::handlers {

// "device_<user id>".
std::string deviceCookieName(std::uint64_t userID);
inline constexpr long kDeviceCookieMaxAge = 365L * 24 * 3600;

// The id of the request's valid device cookie for the account, or empty.
std::string deviceOf(const http::Request& req, std::uint64_t userID);
// Gives the browser a device cookie for the account unless it already has a valid one. A
// failure to seal one only means the browser goes without.
void issueDeviceCookie(const http::Request& req, http::Response& res, std::uint64_t userID);

}  // namespace drovanel::handlers
