#pragma once
// What stands in front of the protected routes besides the session check: authentication by
// API token (Authorization: Bearer), the limits of a token's scope, and the hold on an
// account that an administrator requires to use two factors until it has set them up.

#include <cstdint>
#include <memory>
#include <string>

#include "http/request.hpp"
#include "middleware/auth.hpp"

namespace drovanel::db {
class Pool;
}

namespace drovanel::middleware {

// Null for a request authenticated by its session (or not at all).
const TokenAuth* GetTokenAuth(const http::Request& req);

// Wraps the session check: a request with a Bearer token is authenticated by the token
// instead (401 when it is malformed, unknown, revoked, expired or used from outside its
// networks; 403 where its scope does not reach), then every authenticated request of an
// account held for two-factor setup is answered 403 unless it goes to /api/auth/me,
// /api/auth/2fa/* or /api/logout.
http::Middleware AccountAuth(std::shared_ptr<db::Pool> db, http::Middleware requireSession);

// The path is one a held account may still use.
bool reachableWhileHeld(std::string_view path);
// The method and path are out of reach of every API token (tokens, 2FA, password, account
// deletion); a read token reaches only GET and HEAD.
bool tokenReaches(std::string_view scope, std::string_view method, std::string_view path);

}  // namespace drovanel::middleware
