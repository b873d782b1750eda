/*
 * Authenticates protected requests either by a Bearer API token or by the session check it wraps,
 * then holds back accounts that still must set up two factors. AccountAuth looks at the
 * Authorization header: a Bearer scheme goes to authenticateByToken, which checks the token's
 * form, liveness, networks, user and scope, records its use and stores user and token in the
 * request; any other request goes through requireSession. Both ways end in admit, which answers
 * 403 for a held account on a path that reachableWhileHeld does not allow.
 */
#include "middleware/account_gate.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "http/json.hpp"
#include "middleware/auth.hpp"
#include "models/api_token.hpp"
#include "models/twofactor.hpp"
#include "models/user.hpp"
#include "platform/log.hpp"
#include "platform/netaddr.hpp"

namespace drovanel::middleware {

namespace {

// True when path is the prefix itself or lies below it at a segment boundary: with prefix
// "/api/tokens", "/api/tokens/7" matches but "/api/tokensx" does not.
bool startsWithPath(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

// A token with no CIDR list is usable from anywhere; otherwise the host of the remote address must
// parse and fall inside one listed network, and list entries that fail to parse never match.
bool fromAllowedNetwork(const models::ApiToken& token, const std::string& remoteAddr) {
  if (token.AllowedCidrs.empty()) return true;
  auto addr = netaddr::parseAddress(netaddr::hostOf(remoteAddr));
  if (!addr) return false;
  for (const auto& cidr : token.AllowedCidrs) {
    if (auto net = netaddr::parseNetwork(cidr); net && net->contains(*addr)) return true;
  }
  return false;
}

// The held account's 403, or passes the request on.
void admit(db::Pool& db, const http::Handler& next, http::Request& req, http::Response& res) {
  // A request with no authenticated user passes straight on without any hold check.
  const models::User* user = GetUser(req);
  if (user && !reachableWhileHeld(req.path)) {
    // A session's lookup has read the hold already; a token's has not.
    const auto& read = req.authentication->heldForTwoFactorSetup;
    // A failed read of the hold answers 503, so a database error neither lets a possibly held
    // account through nor reports it as held.
    auto held = read ? Result<bool>(*read) : models::HeldForTwoFactorSetup(db, user->ID);
    if (!held) {
      logging::logf("two-factor hold of user {}: {}", user->ID, held.error().message());
      http::writeError(res, 503, "Service unavailable");
      return;
    }
    if (*held) {
      http::writeJSON(res, 403, Json{{"error", "Two-factor authentication required"}, {"mfa_setup_required", true}});
      return;
    }
  }
  next(req, res);
}

void authenticateByToken(db::Pool& db, const http::Handler& next, http::Request& req, http::Response& res,
                         std::string_view token) {
  // A malformed token is refused before any database lookup.
  if (!models::wellFormedApiToken(token)) {
    writeUnauthorized(res);
    return;
  }
  auto found = models::FindLiveApiToken(db, token);
  // An unknown or no longer live token, or one used from outside its networks, gets the same 401
  // as a malformed one.
  if (!found || !fromAllowedNetwork(*found, req.remoteAddr)) {
    writeUnauthorized(res);
    return;
  }
  auto user = models::GetUserByID(db, found->UserID);
  if (!user) {
    writeUnauthorized(res);
    return;
  }
  // Scope is checked only after token and user are found, so a valid token used beyond its scope
  // gets 403 rather than 401.
  if (!tokenReaches(found->Scope, req.method, req.path)) {
    http::writeError(res, 403, "Not allowed with this API token");
    return;
  }
  // A failed write leaves last_used_at behind; the request goes on.
  if (auto st = models::TouchApiToken(db, found->ID); !st) {
    logging::logf("api token {}: recording its use failed: {}", found->ID, st.error().message());
  }
  // User and token id go into the request's slot, where GetUser, GetTokenAuth and the audit row
  // find them; no session filled the hold, so admit reads it from the database.
  SetUser(req, std::move(*user));
  if (!req.authentication) req.authentication = std::make_shared<http::Request::Authentication>();
  req.authentication->token = TokenAuth{found->ID, found->Scope};
  admit(db, next, req, res);
}

}  // namespace

const TokenAuth* GetTokenAuth(const http::Request& req) {
  return req.authentication && req.authentication->token ? &*req.authentication->token : nullptr;
}

bool reachableWhileHeld(std::string_view path) {
  return path == "/api/auth/me" || path == "/api/logout" || startsWithPath(path, "/api/auth/2fa");
}

// Paths below /api/tokens and /api/auth/2fa, /api/password and DELETE /api/profile are refused
// whatever the scope; otherwise "write" reaches every method, "read" only GET and HEAD, and any
// other scope nothing. Example: scope "read" with POST /api/domains gives false.
bool tokenReaches(std::string_view scope, std::string_view method, std::string_view path) {
  if (startsWithPath(path, "/api/tokens") || startsWithPath(path, "/api/auth/2fa") || path == "/api/password") {
    return false;
  }
  if (path == "/api/profile" && method == "DELETE") return false;
  if (scope == "write") return true;
  return scope == "read" && (method == "GET" || method == "HEAD");
}

http::Middleware AccountAuth(std::shared_ptr<db::Pool> db, http::Middleware requireSession) {
  return [db, requireSession](http::Handler next) -> http::Handler {
    // Built once per wrapped handler: the session check followed by admit, or straight to next
    // when there is no database.
    auto viaSession = requireSession([db, next](http::Request& req, http::Response& res) {
      if (!db) {
        next(req, res);
        return;
      }
      admit(*db, next, req, res);
    });
    return [db, next, viaSession](http::Request& req, http::Response& res) {
      const std::string authorization = req.header("Authorization");
      // The scheme's name is case-insensitive (RFC 9110).
      constexpr std::string_view kBearer = "bearer ";
      // Only the first seven characters are lowercased, so "Bearer abc" and "BEARER abc" both take
      // the token path; a bare "Bearer " is not longer than seven and falls to the session check.
      std::string scheme = authorization.substr(0, kBearer.size());
      for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (authorization.size() > kBearer.size() && scheme == kBearer) {
        // Without a database a Bearer request cannot be checked and is refused instead of falling
        // back to the session.
        if (!db) {
          writeUnauthorized(res);
          return;
        }
        authenticateByToken(*db, next, req, res, std::string_view(authorization).substr(kBearer.size()));
        return;
      }
      viaSession(req, res);
    };
  };
}

}  // namespace drovanel::middleware
