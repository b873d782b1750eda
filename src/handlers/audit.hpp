#pragma once
// Reading the audit log: one's own rows, and every row for administrators (filters user_id,
// action and since; paging by before_id; ?format=ndjson exports every matching row, one JSON
// object a line). Blocks on the database; runs on worker threads.

#include <memory>
#include <optional>
#include <string_view>

#include "http/request.hpp"
#include "models/record.hpp"

namespace drovanel::db {
class Pool;
}

namespace drovanel::handlers {

// "2026-01-02T15:04:05Z" (RFC 3339 in UTC, optional fraction) or a date "2026-01-02", of the
// years 1970 to 2200.
std::optional<models::Time> parseAuditTime(std::string_view text);

// The most rows one export writes.
inline constexpr std::size_t kAuditExportMax = 100000;

class AuditHandler {
 public:
  explicit AuditHandler(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}
  // GET /api/audit
  void Own(http::Request& req, http::Response& res);
  // GET /api/admin/audit
  void All(http::Request& req, http::Response& res);

 private:
  void answer(http::Request& req, http::Response& res, bool ownOnly);
  std::shared_ptr<db::Pool> db_;
};

}  // namespace drovanel::handlers
