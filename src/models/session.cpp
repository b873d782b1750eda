#include "models/session.hpp"

#include "platform/crypto.hpp"

namespace drovanel::models {

Result<std::string> generateToken() {
  auto bytes = crypto::randomBytes(32);
  if (!bytes) return bytes.error();
  return crypto::hex(*bytes);
}

Result<Session> CreateSession(db::Pool& db, std::uint64_t userID, std::string_view ipAddress) {
  auto token = generateToken();
  if (!token) return token.error();
  auto r = db.exec("INSERT INTO sessions (id, user_id, ip_address) VALUES (?, ?, ?)", crypto::sha256Hex(*token),
                   userID, ipAddress);
  if (!r) return r.error();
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

}  // namespace drovanel::models
