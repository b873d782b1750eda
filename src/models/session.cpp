/*
 * Session rows are keyed by the SHA-256 hex of a random token, so every lookup and delete hashes
 * the caller's token first, while the returned Session carries the plain token. GetLiveSession
 * filters by age and idle time inside the query and refreshes last_activity only when the database
 * reports it stale. The two bulk deletes remove either a user's ended sessions or all but one kept
 * token.
 */
#include "models/session.hpp"

#include "platform/crypto.hpp"

namespace drovanel::models {

Result<std::string> generateToken() {
  // A failure of the random source is passed up unchanged, so no session is ever made without a
  // fresh token.
  auto bytes = crypto::randomBytes(32);
  if (!bytes) return bytes.error();
  return crypto::hex(*bytes);
}

Result<Session> CreateSession(db::Pool& db, std::uint64_t userID, std::string_view ipAddress) {
  auto token = generateToken();
  if (!token) return token.error();
  // Only sha256Hex(token) reaches the table; the plain token leaves this function only inside the
  // returned Session.
  auto r = db.exec("INSERT INTO sessions (id, user_id, ip_address) VALUES (?, ?, ?)", crypto::sha256Hex(*token),
                   userID, ipAddress);
  if (!r) return r.error();
  // LastActivity comes from the process clock, not from the stored row, so it can differ slightly
  // from what the database recorded.
  return Session{*token, userID, std::string(ipAddress), std::chrono::system_clock::now()};
}

Result<Session> GetSessionByToken(db::Pool& db, std::string_view token) {
  auto r = db.queryRow("SELECT id, user_id, ip_address, last_activity FROM sessions WHERE id = ?",
                       crypto::sha256Hex(token));
  if (!r) return r.error();
  return Session{std::string(token), r->uint64(1), r->text(2), r->time(3)};
}

Status DeleteSession(db::Pool& db, std::string_view token) {
  if (auto r = db.exec("DELETE FROM sessions WHERE id = ?", crypto::sha256Hex(token)); !r) return r.error();
  return {};
}

Status DeleteUserSessions(db::Pool& db, std::uint64_t userID) {
  if (auto r = db.exec("DELETE FROM sessions WHERE user_id = ?", userID); !r) return r.error();
  return {};
}

Result<Session> GetLiveSession(db::Pool& db, std::string_view token, std::chrono::seconds idleTimeout) {
  const std::string id = crypto::sha256Hex(token);
  auto r = db.queryRow(
      "SELECT id, user_id, ip_address, last_activity, last_activity < NOW() - INTERVAL ? SECOND FROM sessions "
      "WHERE id = ? AND created_at > NOW() - INTERVAL ? SECOND AND last_activity > NOW() - INTERVAL ? SECOND",
      static_cast<std::int64_t>(kSessionTouchInterval.count()), id, static_cast<std::int64_t>(kSessionLifetime.count()),
      static_cast<std::int64_t>(idleTimeout.count()));
  if (!r) return r.error();
  Session session{std::string(token), r->uint64(1), r->text(2), r->time(3)};
  // Example with a 60-second touch interval: a session last used 30 seconds ago is returned
  // without a write, while one used 90 seconds ago gets last_activity set to now.
  if (r->int64(4) != 0) {
    // A failed write only shortens the session's idle allowance; the request goes on.
    if (db.exec("UPDATE sessions SET last_activity = CURRENT_TIMESTAMP WHERE id = ?", id)) {
      session.LastActivity = std::chrono::system_clock::now();
    }
  }
  return session;
}

Status DeleteEndedUserSessions(db::Pool& db, std::uint64_t userID, std::chrono::seconds idleTimeout) {
  auto r = db.exec(
      "DELETE FROM sessions WHERE user_id = ? AND (created_at <= NOW() - INTERVAL ? SECOND OR last_activity <= NOW() - "
      "INTERVAL ? SECOND)",
      userID, static_cast<std::int64_t>(kSessionLifetime.count()), static_cast<std::int64_t>(idleTimeout.count()));
  if (!r) return r.error();
  return {};
}

Status DeleteOtherUserSessions(db::Pool& db, std::uint64_t userID, std::string_view keepToken) {
  // If keepToken's hash matches none of the user's sessions, every one of them is removed.
  auto r = db.exec("DELETE FROM sessions WHERE user_id = ? AND id <> ?", userID, crypto::sha256Hex(keepToken));
  if (!r) return r.error();
  return {};
}

}  // namespace drovanel::models
