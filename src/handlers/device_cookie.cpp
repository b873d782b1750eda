/*
 * Reads and issues the per-account device cookie. Its value is sealed text with the secret prefix
 * cut off, so deviceOf puts the prefix back before opening it. issueDeviceCookie seals
 * "device:<user id>:" followed by a hex random nonce.
 */
#include "handlers/device_cookie.hpp"

#include "platform/crypto.hpp"
#include "platform/log.hpp"

namespace drovanel::handlers {

std::string deviceCookieName(std::uint64_t userID) { return "device_" + std::to_string(userID); }

std::string deviceOf(const http::Request& req, std::uint64_t userID) {
  auto cookie = req.cookie(deviceCookieName(userID));
  if (!cookie || cookie->empty()) return "";
  // Sealed text always has the prefix; a bare value would be read as plain text.
  auto plain = crypto::openSecret(std::string(crypto::kSecretPrefix) + *cookie);
  const std::string expected = "device:" + std::to_string(userID) + ":";
  // Rejects a cookie sealed for another account and one with nothing after the prefix: for user 7,
  // plaintext "device:7:" alone yields empty.
  if (!plain || !plain->starts_with(expected) || plain->size() == expected.size()) return "";
  return plain->substr(expected.size());
}

void issueDeviceCookie(const http::Request& req, http::Response& res, std::uint64_t userID) {
  if (!deviceOf(req, userID).empty()) return;
  auto nonce = crypto::randomBytes(16);
  if (!nonce) return;
  auto sealed = crypto::sealSecret("device:" + std::to_string(userID) + ":" + crypto::hex(*nonce));
  // The prefix is cut off below, so sealed text lacking it is dropped; only a sealing error is
  // logged.
  if (!sealed || !sealed->starts_with(crypto::kSecretPrefix)) {
    if (!sealed) logging::logf("device cookie: {}", sealed.error().message());
    return;
  }
  std::string cookie = deviceCookieName(userID) + "=" + sealed->substr(crypto::kSecretPrefix.size()) +
                       "; Path=/api; Max-Age=" + std::to_string(kDeviceCookieMaxAge) + "; HttpOnly; SameSite=Strict";
  // Secure only when the request came over TLS.
  if (req.tls) cookie += "; Secure";
  res.addHeader("Set-Cookie", std::move(cookie));
}

}  // namespace drovanel::handlers
