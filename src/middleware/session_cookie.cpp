/*
 * Builds the Set-Cookie header that stores the session token for 30 days (2592000 seconds) and the
 * header that removes it, with matching attributes.
 */
#include "middleware/session_cookie.hpp"

namespace drovanel::middleware {

void setSessionCookie(const http::Request& req, http::Response& res, const std::string& token) {
  std::string c = std::string(kSessionCookie) + "=" + token + "; Path=/; Max-Age=2592000; HttpOnly";
  if (req.tls) c += "; Secure";
  c += "; SameSite=Lax";
  res.addHeader("Set-Cookie", std::move(c));
}

void clearSessionCookie(const http::Request& req, http::Response& res) {
  // An empty value with Max-Age=0 makes the browser drop the cookie; the same Path and flags are
  // needed so that it replaces the cookie set at login.
  std::string c = std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly";
  if (req.tls) c += "; Secure";
  c += "; SameSite=Lax";
  res.addHeader("Set-Cookie", std::move(c));
}

}  // namespace drovanel::middleware
