#include "http/security.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>

#include "http/json.hpp"

namespace drovanel::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct Authority {
  std::string host;
  unsigned port = 0;
};

// The port text of a URL or Host header, or the scheme's default when empty; nothing when bad.
std::optional<unsigned> portOr(std::string_view text, bool tls) {
  if (text.empty()) return tls ? 443u : 80u;
  if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const unsigned port = static_cast<unsigned>(std::stoul(std::string(text)));
  if (port == 0 || port > 65535) return std::nullopt;
  return port;
}

// The host and port that the Host header names.
std::optional<Authority> requestAuthority(const Request& req) {
  if (req.host.empty()) return std::nullopt;
  auto a = boost::urls::parse_authority(req.host);
  if (!a || a->has_userinfo()) return std::nullopt;
  auto port = portOr(a->port(), req.tls);
  if (!port) return std::nullopt;
  return Authority{lower(a->encoded_host()), *port};
}

bool isApiPath(std::string_view path) { return path == "/api" || path.rfind("/api/", 0) == 0; }

}  // namespace

bool sameOrigin(const Request& req, std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->has_userinfo()) return false;
  const std::string scheme = lower(u->scheme());
  if (scheme != (req.tls ? "https" : "http")) return false;
  auto port = portOr(u->port(), req.tls);
  auto reached = requestAuthority(req);
  if (!port || !reached) return false;
  return lower(u->encoded_host()) == reached->host && *port == reached->port;
}

bool isLoopbackAddress(std::string_view remoteAddr) {
  std::string_view ip = remoteAddr;
  if (!ip.empty() && ip.front() == '[') {
    const auto close = ip.find(']');
    if (close == std::string_view::npos) return false;
    ip = ip.substr(1, close - 1);
  } else if (const auto colon = ip.rfind(':'); colon != std::string_view::npos) {
    ip = ip.substr(0, colon);
  }
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(ip), ec);
  return !ec && addr.is_loopback();
}

namespace {

// The four blocks of security headers, in wire form: for any answer, with Cache-Control for the
// API, with Strict-Transport-Security over TLS, and with both. Built once and shared by every
// answer, so an answer copies none of them.
const std::string& securityBlock(bool api, bool tls) {
  static const std::array<std::string, 4> blocks = [] {
    std::array<std::string, 4> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nReferrer-Policy: same-origin\r\n"
               "Content-Security-Policy: " + std::string(kContentSecurityPolicy) + "\r\n";
      if (i & 1) out[i] += "Cache-Control: no-store\r\n";
      if (i & 2) out[i] += "Strict-Transport-Security: " + std::string(kStrictTransportSecurity) + "\r\n";
    }
    return out;
  }();
  return blocks[(api ? 1 : 0) | (tls ? 2 : 0)];
}

}  // namespace

Handler securityHeaders(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    next(req, res);
    // A value the handler set for one of the block's headers gives way to the block's.
    res.setFixedHeaders(securityBlock(isApiPath(req.path), req.tls));
  };
}

Handler crossOriginGuard(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    const bool safe = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
    // A request that authenticates with an API token and carries no cookie has no ambient
    // credential a foreign page could borrow, so where it comes from does not matter.
    const bool tokenOnly = req.header("Authorization").starts_with("Bearer ") && req.header("Cookie").empty();
    if (!safe && !tokenOnly && isApiPath(req.path)) {
      const auto origin = req.headers.find("Origin");
      const auto referer = req.headers.find("Referer");
      const bool refused = origin != req.headers.end()    ? !sameOrigin(req, origin->second)
                           : referer != req.headers.end() ? !sameOrigin(req, referer->second)
                                                          : false;
      if (refused) {
        writeError(res, 403, "Cross-origin request refused");
        return;
      }
    }
    next(req, res);
  };
}

}  // namespace drovanel::http
