#pragma once
// What every answer tells a browser about itself, and which browser requests are refused
// before any handler sees them.

#include <string_view>

#include "http/request.hpp"

namespace drovanel::http {

// Content-Security-Policy of every answer: the front-end is a bundle of its own files, with no
// inline script or style, and is never shown inside a frame.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
inline constexpr std::string_view kStrictTransportSecurity = "max-age=31536000";

// Adds X-Content-Type-Options, X-Frame-Options, Referrer-Policy and the Content-Security-Policy
// to every answer, Cache-Control: no-store to API answers, and Strict-Transport-Security to
// answers sent over TLS.
Handler securityHeaders(Handler next);

// A state-changing API request (any method but GET, HEAD and OPTIONS, under /api) whose Origin
// header, or without one its Referer, names another origin than the one the request reached
// (scheme from the listener, host and port from Host) is refused with 403, so that another site
// cannot make a signed-in browser act. Requests that carry neither header (non-browser clients)
// pass.
Handler crossOriginGuard(Handler next);

// The request came to the origin that the URL's scheme, host and port name.
bool sameOrigin(const Request& req, std::string_view url);

// "ip:port" or "[ip]:port" of a loopback address (127.0.0.0/8, ::1).
bool isLoopbackAddress(std::string_view remoteAddr);

}  // namespace drovanel::http
