/*
 * Keeps one dns_checks row per mail domain. Each new verification overwrites it, and all rows are
 * read back together as a map keyed by domain id.
 */
#include "models/dns_check.hpp"

namespace drovanel::models {

// checked_at comes from the database clock, both on the first insert and on every overwrite.
Status RecordDnsCheck(db::Pool& db, std::uint64_t emailServerID, bool allPass, int failed) {
  auto r = db.exec(
      "INSERT INTO dns_checks (email_server_id, checked_at, all_pass, failed) VALUES (?, CURRENT_TIMESTAMP, ?, ?) "
      "ON DUPLICATE KEY UPDATE checked_at = CURRENT_TIMESTAMP, all_pass = VALUES(all_pass), failed = VALUES(failed)",
      emailServerID, allPass, failed);
  if (!r) return r.error();
  return {};
}

Result<std::map<std::uint64_t, DnsCheck>> GetDnsChecks(db::Pool& db) {
  auto rows = db.query("SELECT email_server_id, checked_at, all_pass, failed FROM dns_checks");
  if (!rows) return rows.error();
  std::map<std::uint64_t, DnsCheck> out;
  for (const auto& row : *rows) {
    // all_pass is read as an integer: any nonzero value is true.
    out[row.uint64(0)] = DnsCheck{row.time(1), row.int64(2) != 0, static_cast<int>(row.int64(3))};
  }
  return out;
}

}  // namespace drovanel::models
