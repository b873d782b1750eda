#include "models/user.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/session_user.hpp"
#include "platform/crypto.hpp"

namespace drovanel::models {

std::optional<std::string> newPasswordProblem(std::string_view password) {
  if (password.size() < kMinPasswordBytes) return std::string("Password must be at least 8 characters");
  if (password.size() > kMaxPasswordBytes) return std::string("Password must be at most 72 bytes");
  return std::nullopt;
}


namespace {

// The user of seven columns of a row from `first` on.
User userFromColumns(const db::Row& r, std::size_t first) {
  User u;
  u.ID = r.uint64(first);
  u.Name = r.text(first + 1);
  u.Email = r.text(first + 2);
  u.Password = r.text(first + 3);
  u.EmailVerifiedAt = r.optTime(first + 4);
  u.CreatedAt = r.time(first + 5);
  u.UpdatedAt = r.time(first + 6);
  return u;
}

User userFromRow(const db::Row& r) { return userFromColumns(r, 0); }

Status done(const Result<db::ExecResult>& r) {
  if (!r) return r.error();
  return {};
}

}  // namespace

Json User::toJSON() const {
  return Json{{"id", ID},
              {"name", Name},
              {"email", Email},
              {"email_verified_at", timeJSON(EmailVerifiedAt)},
              {"created_at", timeJSON(CreatedAt)},
              {"updated_at", timeJSON(UpdatedAt)}};
}

Result<User> CreateUser(db::Pool& db, std::string_view name, std::string_view email, std::string_view passwordHash) {
  auto r = db.exec("INSERT INTO users (name, email, password) VALUES (?, ?, ?)", name, email, passwordHash);
  if (!r) return r.error();
  return GetUserByID(db, r->insertId);
}

Result<User> GetUserByID(db::Pool& db, std::uint64_t id) {
  auto r = db.queryRow(
      "SELECT id, name, email, password, email_verified_at, created_at, updated_at FROM users WHERE id = ?", id);
  if (!r) return r.error();
  return userFromRow(*r);
}

Result<User> GetUserByEmail(db::Pool& db, std::string_view email) {
  auto r = db.queryRow(
      "SELECT id, name, email, password, email_verified_at, created_at, updated_at FROM users WHERE email = ?", email);
  if (!r) return r.error();
  return userFromRow(*r);
}

Status UpdateUser(db::Pool& db, std::uint64_t id, std::string_view name, std::string_view email) {
  return done(db.exec("UPDATE users SET name = ?, email = ? WHERE id = ?", name, email, id));
}

Status UpdateUserPassword(db::Pool& db, std::uint64_t id, std::string_view passwordHash) {
  return done(db.exec("UPDATE users SET password = ? WHERE id = ?", passwordHash, id));
}

Status DeleteUser(db::Pool& db, std::uint64_t id) { return done(db.exec("DELETE FROM users WHERE id = ?", id)); }

Status StorePasswordReset(db::Pool& db, std::string_view email, std::string_view token) {
  if (Status s = DeletePasswordReset(db, email); !s) return s;
  return done(db.exec("INSERT INTO password_resets (email, token) VALUES (?, ?)", email, crypto::sha256Hex(token)));
}

Result<std::string> GetPasswordReset(db::Pool& db, std::string_view token) {
  auto r = db.queryRow(
      "SELECT email FROM password_resets WHERE token = ? AND created_at > DATE_SUB(NOW(), INTERVAL 1 HOUR)",
      crypto::sha256Hex(token));
  if (!r) return r.error();
  return r->text(0);
}

Status DeletePasswordReset(db::Pool& db, std::string_view email) {
  return done(db.exec("DELETE FROM password_resets WHERE email = ?", email));
}

namespace {

// The statement of FindLiveSessionUsers for 2^k tokens.
const std::string& sessionUsersStatement(std::size_t k) {
  static const auto statements = [] {
    static_assert(kSessionLookupBatch == std::size_t{1} << 4, "five statement sizes: 1, 2, 4, 8 and 16 tokens");
    std::array<std::string, 5> sql;
    for (std::size_t i = 0; i < sql.size(); ++i) {
      std::string marks = "?";
      for (std::size_t n = 1; n < (std::size_t{1} << i); ++n) marks += ", ?";
      sql[i] =
          "SELECT s.id, s.user_id, s.ip_address, s.last_activity, s.last_activity < NOW() - INTERVAL ? SECOND, "
          "u.id, u.name, u.email, u.password, u.email_verified_at, u.created_at, u.updated_at FROM sessions s JOIN "
          "users u ON u.id = s.user_id WHERE s.id IN (" +
          marks + ") AND s.created_at > NOW() - INTERVAL ? SECOND AND s.last_activity > NOW() - INTERVAL ? SECOND";
    }
    return sql;
  }();
  return statements.at(k);
}

}  // namespace

Result<std::vector<db::Row>> FindLiveSessionUsers(db::Pool& db, std::span<const std::string_view> storedIds,
                                                  std::chrono::seconds idleTimeout) {
  if (storedIds.empty() || storedIds.size() > kSessionLookupBatch) return Error("session lookup: bad token count");
  std::size_t k = 0;
  while ((std::size_t{1} << k) < storedIds.size()) ++k;
  std::vector<db::Param> params;
  params.reserve((std::size_t{1} << k) + 3);
  params.emplace_back(static_cast<std::int64_t>(kSessionTouchInterval.count()));
  for (std::size_t n = 0; n < (std::size_t{1} << k); ++n) {
    params.emplace_back(storedIds[std::min(n, storedIds.size() - 1)]);
  }
  params.emplace_back(static_cast<std::int64_t>(kSessionLifetime.count()));
  params.emplace_back(static_cast<std::int64_t>(idleTimeout.count()));
  return db.queryParams(sessionUsersStatement(k), params);
}

SessionUser SessionUserFromRow(db::Pool& db, std::string_view token, const db::Row& r) {
  SessionUser out{Session{std::string(token), r.uint64(1), r.text(2), r.time(3)}, userFromColumns(r, 5)};
  if (r.int64(4) != 0) {
    if (db.exec("UPDATE sessions SET last_activity = CURRENT_TIMESTAMP WHERE id = ?", r.text(0))) {
      out.session.LastActivity = std::chrono::system_clock::now();
    }
  }
  return out;
}

}  // namespace drovanel::models
