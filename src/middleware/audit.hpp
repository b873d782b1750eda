#pragma once
// The audit trail of the main router: after every state-changing API request (POST, PUT,
// PATCH, DELETE; the front-end's error reports aside) one row names the account, how it
// authenticated, the client's address, the method and route pattern, the target (path ids and
// the names of the request body, never a secret) and the status. A request that named no
// account (refused before authentication) leaves no row, except the public account routes:
// failed sign-ins are recorded too.

#include <cstdint>
#include <memory>
#include <string>

#include "http/request.hpp"
#include "platform/settings.hpp"

namespace drovanel::db {
class Pool;
}

namespace drovanel::middleware {

inline constexpr int kDefaultAuditRetentionDays = 365;
// AUDIT_RETENTION_DAYS as a whole number of days of at least 1; unset or invalid: 365.
int auditRetentionDays(const env::Settings& settings);

// The account a public route acted for (a sign-in attempt naming an existing account).
void setAuditAccount(http::Request& req, std::uint64_t userID);

// "POST /api/email-servers/{id}/add-user": the request's path with each segment that is a
// path parameter of the matched route written as its pattern.
std::string auditAction(const http::Request& req);
// The target: path parameters and the body's name-like members, as a JSON object text (empty
// when there is nothing). Only members named in a fixed list are taken, so no secret is.
std::string auditTarget(const http::Request& req);

http::Middleware AuditTrail(std::shared_ptr<db::Pool> db, std::shared_ptr<env::SettingsStore> settings);

}  // namespace drovanel::middleware
