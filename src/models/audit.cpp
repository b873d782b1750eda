/*
 * Writes and reads the audit_log table. InsertAudit shortens each text to a fixed length before
 * the insert. ListAudit builds a filtered, newest-first page query from an AuditQuery, adding each
 * parameter in the same order as its placeholder. PruneAudit deletes entries older than a number
 * of days. toJSON turns a stored JSON target back into structured JSON.
 */
#include "models/audit.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace drovanel::models {

Json AuditEntry::toJSON() const {
  Json target = nullptr;
  if (!Target.empty()) {
    auto parsed = Json::parse(Target, nullptr, false);
    // A target that does not parse as JSON is sent as a plain string.
    target = parsed.is_discarded() ? Json(Target) : parsed;
  }
  return Json{{"id", ID},
              {"created_at", timeJSON(CreatedAt)},
              {"user_id", UserID ? Json(*UserID) : Json(nullptr)},
              {"auth", Auth},
              {"client_address", ClientAddress},
              {"action", Action},
              {"target", target},
              {"status", Status}};
}

Status InsertAudit(db::Pool& db, const AuditEntry& e) {
  // substr keeps at most the given number of characters, so longer text is cut short rather than
  // refused, and shorter text passes unchanged.
  auto r = db.exec(
      "INSERT INTO audit_log (user_id, auth, client_address, action, target, status) VALUES (?, ?, ?, ?, ?, ?)",
      e.UserID, std::string_view(e.Auth).substr(0, 32), std::string_view(e.ClientAddress).substr(0, 45),
      std::string_view(e.Action).substr(0, 255), std::string_view(e.Target).substr(0, 512), e.Status);
  if (!r) return r.error();
  return {};
}

Result<std::vector<AuditEntry>> ListAudit(db::Pool& db, const AuditQuery& q) {
  std::string sql =
      "SELECT id, created_at, user_id, auth, client_address, action, target, status FROM audit_log WHERE 1 = 1";
  std::vector<db::Param> params;
  if (q.userID) {
    sql += " AND user_id = ?";
    params.emplace_back(*q.userID);
  }
  if (!q.action.empty()) {
    sql += " AND action = ?";
    params.emplace_back(std::string_view(q.action));
  }
  if (q.since) {
    sql += " AND created_at >= ?";
    params.emplace_back(*q.since);
  }
  if (q.beforeID) {
    // Passing the smallest id of the last page returns the next older page.
    sql += " AND id < ?";
    params.emplace_back(*q.beforeID);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  // A limit of 0 becomes 1, and any limit above kAuditPageMax becomes kAuditPageMax.
  params.emplace_back(static_cast<std::int64_t>(std::clamp(q.limit, 1, kAuditPageMax)));
  auto rows = db.queryParams(sql, params);
  if (!rows) return rows.error();
  std::vector<AuditEntry> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    AuditEntry e;
    e.ID = r.uint64(0);
    e.CreatedAt = r.time(1);
    // A NULL user_id leaves UserID empty, and toJSON writes it as null.
    if (!r.isNull(2)) e.UserID = r.uint64(2);
    e.Auth = r.text(3);
    e.ClientAddress = r.text(4);
    e.Action = r.text(5);
    e.Target = r.text(6);
    e.Status = static_cast<int>(r.int64(7));
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::uint64_t> PruneAudit(db::Pool& db, int retentionDays) {
  auto r = db.exec("DELETE FROM audit_log WHERE created_at < NOW() - INTERVAL ? DAY", retentionDays);
  if (!r) return r.error();
  // The number of rows deleted, which is zero when nothing was old enough.
  return r->affected;
}

}  // namespace drovanel::models
