#pragma once
// The session cookie "session_token", as issued at login and cleared at logout.

#include <string>

#include "http/request.hpp"

namespace drovanel::middleware {

inline constexpr const char* kSessionCookie = "session_token";

// session_token=<token>; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax, with Secure when the
// request arrived over TLS.
void setSessionCookie(const http::Request& req, http::Response& res, const std::string& token);
// session_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax (Secure over TLS).
void clearSessionCookie(const http::Request& req, http::Response& res);

}  // namespace drovanel::middleware
