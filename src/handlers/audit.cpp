/*
 * Answers audit log queries. parseAuditTime accepts a date or a UTC timestamp and turns it into a
 * clock time. Own fixes the query to the caller, and All first requires an administrator. answer
 * fills an AuditQuery from the query string and answers either one JSON page with a before_id
 * cursor or an NDJSON export that pages through rows itself.
 */
#include "handlers/audit.hpp"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "http/json.hpp"
#include "middleware/auth.hpp"
#include "models/audit.hpp"
#include "models/twofactor.hpp"

namespace drovanel::handlers {

std::optional<models::Time> parseAuditTime(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  const std::string t(text);
  // Ten characters means a date alone; the time stays at midnight UTC.
  if (t.size() == 10) {
    // %n records how far the scan got, and requiring 10 rejects text where a field was shorter,
    // such as "2026-1-2x".
    if (std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) return std::nullopt;
  } else {
    if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || used != 19) {
      return std::nullopt;
    }
    std::size_t i = 19;
    // Fraction digits are skipped, not kept; afterwards only "Z" may remain, so offsets like
    // +02:00 are refused.
    if (i < t.size() && t[i] == '.') {
      ++i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    }
    if (t.substr(i) != "Z") return std::nullopt;
  }
  // The clock's range (nanoseconds since 1970) ends in 2262.
  if (y < 1970 || y > 2200 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, unlike mktime, which would apply the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

void AuditHandler::Own(http::Request& req, http::Response& res) { answer(req, res, true); }

void AuditHandler::All(http::Request& req, http::Response& res) {
  const models::User* user = middleware::GetUser(req);
  if (user == nullptr) throw std::logic_error("audit route reached without an authenticated user");
  auto isAdmin = models::IsAdministrator(*db_, user->ID);
  // A failed lookup is a 500, told apart from a plain non-administrator (403).
  if (!isAdmin) {
    http::writeError(res, 500, "Failed to read the account");
    return;
  }
  if (!*isAdmin) {
    http::writeError(res, 403, "Administrator access required");
    return;
  }
  answer(req, res, false);
}

void AuditHandler::answer(http::Request& req, http::Response& res, bool ownOnly) {
  const models::User* user = middleware::GetUser(req);
  if (user == nullptr) throw std::logic_error("audit route reached without an authenticated user");
  models::AuditQuery q;
  if (ownOnly) {
    q.userID = user->ID;
  } else if (auto text = req.queryParam("user_id"); !text.empty()) {
    auto id = http::parseUint64(text);
    if (!id) {
      http::writeError(res, 400, "Invalid user_id");
      return;
    }
    q.userID = *id;
  }
  q.action = req.queryParam("action");
  if (auto text = req.queryParam("since"); !text.empty()) {
    q.since = parseAuditTime(text);
    if (!q.since) {
      http::writeError(res, 400, "Invalid since (use 2006-01-02T15:04:05Z or 2006-01-02)");
      return;
    }
  }
  if (auto text = req.queryParam("before_id"); !text.empty()) {
    auto id = http::parseUint64(text);
    if (!id) {
      http::writeError(res, 400, "Invalid before_id");
      return;
    }
    q.beforeID = *id;
  }
  if (auto text = req.queryParam("limit"); !text.empty()) {
    auto n = http::parseUint64(text);
    // Zero and anything above kAuditPageMax are refused before the narrowing cast.
    if (!n || *n < 1 || *n > static_cast<std::uint64_t>(models::kAuditPageMax)) {
      http::writeError(res, 400, "limit must be from 1 to 1000");
      return;
    }
    q.limit = static_cast<int>(*n);
  }

  if (req.queryParam("format") == "ndjson") {
    // The export pages through every matching row itself, newest first.
    q.limit = models::kAuditPageMax;
    std::string out;
    std::size_t written = 0;
    while (written < kAuditExportMax) {
      auto rows = models::ListAudit(*db_, q);
      if (!rows) {
        http::writeError(res, 500, "Failed to read the audit log");
        return;
      }
      // dump(-1) keeps each row on one line, as NDJSON needs, and invalid UTF-8 is replaced
      // instead of throwing.
      for (const auto& e : *rows) out += e.toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
      written += rows->size();
      // A short page is the last: pages of 1000, 1000 and 437 rows end the loop with 2437 written.
      if (rows->size() < static_cast<std::size_t>(q.limit)) break;
      // Rows come newest first, so the last ID is the cursor for the next, older page.
      q.beforeID = rows->back().ID;
    }
    res.status = 200;
    res.setHeader("Content-Type", "application/x-ndjson");
    res.setHeader("Content-Disposition", "attachment; filename=\"audit.ndjson\"");
    res.body = std::move(out);
    return;
  }

  auto rows = models::ListAudit(*db_, q);
  if (!rows) {
    http::writeError(res, 500, "Failed to read the audit log");
    return;
  }
  Json entries = Json::array();
  for (const auto& e : *rows) entries.push_back(e.toJSON());
  Json next = nullptr;
  // Only a full page gets a cursor; when the final page is exactly full, the next request returns
  // no entries and a null cursor.
  if (rows->size() == static_cast<std::size_t>(q.limit)) next = rows->back().ID;
  http::writeJSON(res, 200, Json{{"entries", entries}, {"next_before_id", next}});
}

}  // namespace drovanel::handlers
