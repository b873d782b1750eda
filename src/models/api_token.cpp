/*
 * Creates, lists, deletes and looks up API tokens. CreateApiToken builds the secret from 32 random
 * bytes, stores only its SHA-256 hex, and reads the row back so the returned record carries the
 * times the database set. FindLiveApiToken hashes a presented token the same way and matches it
 * against unexpired rows. wellFormedApiToken lets callers refuse malformed text before any query,
 * and TouchApiToken limits how often last_used_at is written.
 */
#include "models/api_token.hpp"

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"

namespace drovanel::models {

namespace {

// The trailing space lets a WHERE clause be appended directly; the column order is the one
// tokenFromRow reads.
constexpr std::string_view kColumns =
    "SELECT id, user_id, name, scope, allowed_cidrs, expires_at, last_used_at, created_at FROM api_tokens ";

ApiToken tokenFromRow(const db::Row& r) {
  ApiToken t;
  t.ID = r.uint64(0);
  t.UserID = r.uint64(1);
  t.Name = r.text(2);
  t.Scope = r.text(3);
  // A stored value that is not a JSON array leaves AllowedCidrs empty, and entries that are not
  // strings are skipped.
  auto cidrs = nlohmann::json::parse(r.text(4), nullptr, false);
  if (cidrs.is_array()) {
    for (const auto& c : cidrs) {
      if (c.is_string()) t.AllowedCidrs.push_back(c.get<std::string>());
    }
  }
  t.ExpiresAt = r.time(5);
  t.LastUsedAt = r.optTime(6);
  t.CreatedAt = r.time(7);
  return t;
}

}  // namespace

Json ApiToken::toJSON() const {
  return Json{{"id", ID},
              {"name", Name},
              {"scope", Scope},
              {"expires_at", timeJSON(ExpiresAt)},
              {"allowed_cidrs", AllowedCidrs},
              {"last_used_at", timeJSON(LastUsedAt)},
              {"created_at", timeJSON(CreatedAt)}};
}

bool wellFormedApiToken(std::string_view token) {
  // The prefix has 4 characters, so only a 68-character text that starts with it can pass.
  if (token.size() != kApiTokenPrefix.size() + kApiTokenSecretChars || !token.starts_with(kApiTokenPrefix)) {
    return false;
  }
  for (char c : token.substr(kApiTokenPrefix.size())) {
    // Upper-case hex digits are refused, since tokens are written in lowercase hex.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<NewApiToken> CreateApiToken(db::Pool& db, std::uint64_t userID, std::string_view name, std::string_view scope,
                                   const std::vector<std::string>& allowedCidrs, int expiresInDays) {
  auto secret = crypto::randomBytes(32);
  if (!secret) return secret.error();
  // 32 bytes give 64 hex characters, so a new token has exactly the shape wellFormedApiToken
  // accepts.
  std::string token = std::string(kApiTokenPrefix) + crypto::hex(*secret);
  const std::string cidrs = nlohmann::json(allowedCidrs).dump();
  // The database computes expires_at from its own clock, the same clock FindLiveApiToken compares
  // against with NOW().
  auto r = db.exec(
      "INSERT INTO api_tokens (user_id, name, token_hash, scope, allowed_cidrs, expires_at) VALUES (?, ?, ?, ?, ?, "
      "NOW() + INTERVAL ? DAY)",
      userID, name, crypto::sha256Hex(token), scope, cidrs, expiresInDays);
  if (!r) return r.error();
  // The row is read back so that expires_at and created_at are returned as the database stored
  // them.
  auto row = db.queryRow(std::string(kColumns) + "WHERE id = ?", r->insertId);
  if (!row) return row.error();
  return NewApiToken{tokenFromRow(*row), std::move(token)};
}

Result<std::vector<ApiToken>> ListApiTokens(db::Pool& db, std::uint64_t userID) {
  auto rows = db.query(std::string(kColumns) + "WHERE user_id = ? ORDER BY id DESC", userID);
  if (!rows) return rows.error();
  std::vector<ApiToken> out;
  for (const auto& r : *rows) out.push_back(tokenFromRow(r));
  return out;
}

Result<bool> DeleteApiToken(db::Pool& db, std::uint64_t userID, std::uint64_t id) {
  auto r = db.exec("DELETE FROM api_tokens WHERE id = ? AND user_id = ?", id, userID);
  if (!r) return r.error();
  // affected is 1 only when the id belongs to userID; a token of another account stays in place
  // and the result is false.
  return r->affected == 1;
}

Result<ApiToken> FindLiveApiToken(db::Pool& db, std::string_view token) {
  const std::string hash = crypto::sha256Hex(token);
  // The lookup is by hash, so the secret itself is never stored or compared; an expired or unknown
  // token gives the no-row error.
  auto row = db.queryRow(std::string(kColumns) + "WHERE token_hash = ? AND expires_at > NOW()", hash);
  if (!row) return row.error();
  return tokenFromRow(*row);
}

Status TouchApiToken(db::Pool& db, std::uint64_t id) {
  // With 60 seconds, uses at t=0 and t=30 write only once (at t=0), and a use at t=61 writes
  // again.
  auto r = db.exec(
      "UPDATE api_tokens SET last_used_at = CURRENT_TIMESTAMP WHERE id = ? AND (last_used_at IS NULL OR "
      "last_used_at < NOW() - INTERVAL ? SECOND)",
      id, kApiTokenTouchSeconds);
  if (!r) return r.error();
  return {};
}

}  // namespace drovanel::models
