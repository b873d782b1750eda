#pragma once
// The audit log (audit_log): one row per state-changing request, sign-in, failed sign-in and
// sign-out, naming who did what to what, and how it ended. No row holds a secret: the callers
// pass only names and ids.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"

namespace drovanel::models {

struct AuditEntry {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  std::optional<std::uint64_t> UserID;  // none for a failed sign-in to an unknown account
  std::string Auth;            // "session", "token:<id>", "password", or empty
  std::string ClientAddress;   // the client's IP address
  std::string Action;          // method and route pattern: "POST /api/email-servers/{id}/add-user"
  std::string Target;          // a JSON object of ids and names, or empty
  int Status = 0;

  Json toJSON() const;
};

inline constexpr int kDefaultAuditRetentionDays = 365;

Status InsertAudit(db::Pool& db, const AuditEntry& e);

struct AuditQuery {
  std::optional<std::uint64_t> userID;
  std::string action;                // exact, or empty for any
  std::optional<Time> since;         // at or after
  std::optional<std::uint64_t> beforeID;
  int limit = 100;
};
inline constexpr int kAuditPageMax = 1000;
// Newest first.
Result<std::vector<AuditEntry>> ListAudit(db::Pool& db, const AuditQuery& q);
// Removes rows older than the given number of days; the count removed.
Result<std::uint64_t> PruneAudit(db::Pool& db, int retentionDays);

}  // namespace drovanel::models
