/*
 * Account rows are decoded through one column list and userFromColumns, which also reads the user
 * half of the joined rows from FindLiveSessionUsers. Role changes and deletions that could remove
 * the last administrator go through withAdminsLocked, which locks the admin rows in a transaction
 * before the change runs. Password-reset tokens are stored hashed, and the lookup query expires
 * them after an hour. Session lookup picks one of five cached IN-list statements sized to a power
 * of two and pads the token list to that size.
 */
#include "models/user.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/session_user.hpp"
#include "platform/crypto.hpp"

namespace drovanel::models {

std::optional<std::string> newPasswordProblem(std::string_view password) {
  // Lengths count bytes, not characters: four two-byte UTF-8 characters make 8 bytes and pass the
  // minimum.
  if (password.size() < kMinPasswordBytes) return std::string("Password must be at least 8 characters");
  if (password.size() > kMaxPasswordBytes) return std::string("Password must be at most 72 bytes");
  return std::nullopt;
}


namespace {

// The order must match userFromColumns' offsets 0 to 7, and also the hand-written lists in
// ListAccounts and the session statement.
constexpr const char* kUserColumns = "id, name, email, password, email_verified_at, created_at, updated_at, role";

// The user of eight columns of a row from `first` on.
User userFromColumns(const db::Row& r, std::size_t first) {
  User u;
  u.ID = r.uint64(first);
  u.Name = r.text(first + 1);
  u.Email = r.text(first + 2);
  u.Password = r.text(first + 3);
  // email_verified_at may be NULL, so it is read as optional; the other two times are required.
  u.EmailVerifiedAt = r.optTime(first + 4);
  u.CreatedAt = r.time(first + 5);
  u.UpdatedAt = r.time(first + 6);
  u.Role = r.text(first + 7);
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
              {"updated_at", timeJSON(UpdatedAt)},
              {"role", Role}};
}

Json AccountSummary::toJSON() const {
  return Json{{"id", user.ID},
              {"name", user.Name},
              {"email", user.Email},
              {"role", user.Role},
              {"created_at", timeJSON(user.CreatedAt)},
              {"domains", domains}};
}

Result<User> CreateUser(db::Pool& db, std::string_view name, std::string_view email, std::string_view passwordHash,
                        std::string_view role) {
  auto r = db.exec("INSERT INTO users (name, email, password, role) VALUES (?, ?, ?, ?)", name, email, passwordHash,
                   role);
  if (!r) return r.error();
  // The row is read back by insertId so that database-filled columns such as the timestamps appear
  // in the result. If that read fails, the user has been inserted but the error is returned.
  return GetUserByID(db, r->insertId);
}

Result<User> GetUserByID(db::Pool& db, std::uint64_t id) {
  auto r = db.queryRow(std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?", id);
  if (!r) return r.error();
  return userFromRow(*r);
}

Result<User> GetUserByEmail(db::Pool& db, std::string_view email) {
  auto r = db.queryRow(std::string("SELECT ") + kUserColumns + " FROM users WHERE email = ?", email);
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

Result<std::vector<AccountSummary>> ListAccounts(db::Pool& db) {
  // Column 8 is a correlated count of the user's email_servers rows. The first eight columns
  // follow kUserColumns' order so that userFromRow can decode them.
  auto rows = db.query(
      "SELECT u.id, u.name, u.email, u.password, u.email_verified_at, u.created_at, u.updated_at, u.role, "
      "(SELECT COUNT(*) FROM email_servers e WHERE e.user_id = u.id) FROM users u ORDER BY u.id");
  if (!rows) return rows.error();
  std::vector<AccountSummary> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(AccountSummary{userFromRow(r), r.int64(8)});
  return out;
}

// Both the code and the kind must match, so an Other error with a different code is not taken for
// a last-admin refusal.
bool isLastAdminError(const Error& e) { return e.code() == kLastAdminCode && e.is(ErrorKind::Other); }

namespace {

// Runs change(conn) inside a transaction that holds the rows of every administrator, when the
// account `id` may stop being one (a demotion or a removal): refused when it is the only one.
Status withAdminsLocked(db::Pool& db, std::uint64_t id, bool losesAdmin,
                        const std::function<Status(db::Connection&)>& change) {
  auto lease = db.acquire();
  if (!lease) return lease.error();
  db::Connection& conn = **lease;
  if (auto r = conn.exec("START TRANSACTION"); !r) return r.error();
  auto rollback = [&conn](Error e) -> Status {
    (void)conn.exec("ROLLBACK");
    return e;
  };
  // FOR UPDATE locks the target row. An unknown id gives the no-row error and rolls back before
  // change runs.
  auto target = conn.queryRow("SELECT role FROM users WHERE id = ? FOR UPDATE", id);
  if (!target) return rollback(target.error());
  // Only an administrator losing the role is counted. Example: with two admins, demoting the first
  // sees 2 and proceeds; a concurrent demotion of the second waits on the locks until the commit,
  // then sees 1 and is refused.
  if (losesAdmin && target->text(0) == kRoleAdmin) {
    auto admins = conn.query("SELECT id FROM users WHERE role = 'admin' FOR UPDATE");
    if (!admins) return rollback(admins.error());
    if (admins->size() <= 1) return rollback(Error("the host's only administrator", ErrorKind::Other, kLastAdminCode));
  }
  // change runs on the same connection, so its write falls inside the transaction that holds the
  // locks.
  if (auto st = change(conn); !st) return rollback(st.error());
  // A failed COMMIT also issues ROLLBACK before its error is returned.
  if (auto r = conn.exec("COMMIT"); !r) return rollback(r.error());
  return {};
}

}  // namespace

Result<User> ChangeUserRole(db::Pool& db, std::uint64_t id, std::string_view role) {
  // losesAdmin is true for every role except kRoleAdmin, so promotions skip the admin count.
  auto st = withAdminsLocked(db, id, role != kRoleAdmin, [&](db::Connection& conn) -> Status {
    return done(conn.exec("UPDATE users SET role = ? WHERE id = ?", role, id));
  });
  if (!st) return st.error();
  return GetUserByID(db, id);
}

Status DeleteUserUnlessLastAdmin(db::Pool& db, std::uint64_t id) {
  return withAdminsLocked(db, id, true, [&](db::Connection& conn) -> Status {
    return done(conn.exec("DELETE FROM users WHERE id = ?", id));
  });
}

Status StorePasswordReset(db::Pool& db, std::string_view email, std::string_view token) {
  // Delete and insert are separate statements. If the insert fails, the address is left with no
  // reset entry at all.
  if (Status s = DeletePasswordReset(db, email); !s) return s;
  // GetPasswordReset hashes the presented token the same way in order to match this stored value.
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
  // Built once, on first use, under C++'s thread-safe static initialisation. Entry i has 2^i
  // placeholders; i = 2 gives "?, ?, ?, ?".
  static const auto statements = [] {
    static_assert(kSessionLookupBatch == std::size_t{1} << 4, "five statement sizes: 1, 2, 4, 8 and 16 tokens");
    std::array<std::string, 5> sql;
    for (std::size_t i = 0; i < sql.size(); ++i) {
      std::string marks = "?";
      for (std::size_t n = 1; n < (std::size_t{1} << i); ++n) marks += ", ?";
      // Columns: 0 is the stored id, 1 to 3 are the session fields, 4 says whether last_activity
      // is older than the touch interval, 5 to 12 are the user in kUserColumns order, and 13 is
      // the hold flag.
      sql[i] =
          "SELECT s.id, s.user_id, s.ip_address, s.last_activity, s.last_activity < NOW() - INTERVAL ? SECOND, "
          "u.id, u.name, u.email, u.password, u.email_verified_at, u.created_at, u.updated_at, u.role, "
          "u.require_2fa <> 0 AND u.totp_enabled = 0 FROM sessions s JOIN "
          "users u ON u.id = s.user_id WHERE s.id IN (" +
          marks + ") AND s.created_at > NOW() - INTERVAL ? SECOND AND s.last_activity > NOW() - INTERVAL ? SECOND";
    }
    return sql;
  }();
  // at() throws for k above 4; FindLiveSessionUsers keeps k within 0 to 4.
  return statements.at(k);
}

}  // namespace

Result<std::vector<db::Row>> FindLiveSessionUsers(db::Pool& db, std::span<const std::string_view> storedIds,
                                                  std::chrono::seconds idleTimeout) {
  // An empty list, or one longer than 16, is refused before any statement is chosen.
  if (storedIds.empty() || storedIds.size() > kSessionLookupBatch) return Error("session lookup: bad token count");
  std::size_t k = 0;
  while ((std::size_t{1} << k) < storedIds.size()) ++k;
  std::vector<db::Param> params;
  params.reserve((std::size_t{1} << k) + 3);
  params.emplace_back(static_cast<std::int64_t>(kSessionTouchInterval.count()));
  for (std::size_t n = 0; n < (std::size_t{1} << k); ++n) {
    // Padding repeats the last id: with 5 ids, slots 5 to 7 hold the fifth again. A repeated value
    // in an IN list still yields its row only once.
    params.emplace_back(storedIds[std::min(n, storedIds.size() - 1)]);
  }
  // Parameters follow the placeholders: touch interval, then 2^k ids, then lifetime, then idle
  // timeout.
  params.emplace_back(static_cast<std::int64_t>(kSessionLifetime.count()));
  params.emplace_back(static_cast<std::int64_t>(idleTimeout.count()));
  return db.queryParams(sessionUsersStatement(k), params);
}

SessionUser SessionUserFromRow(db::Pool& db, std::string_view token, const db::Row& r) {
  SessionUser out{Session{std::string(token), r.uint64(1), r.text(2), r.time(3)}, userFromColumns(r, 5),
                  r.int64(13) != 0};
  if (r.int64(4) != 0) {
    // The update keys on column 0, the stored hash, because token is the plain value. A failed
    // write leaves LastActivity as read.
    if (db.exec("UPDATE sessions SET last_activity = CURRENT_TIMESTAMP WHERE id = ?", r.text(0))) {
      out.session.LastActivity = std::chrono::system_clock::now();
    }
  }
  return out;
}

}  // namespace drovanel::models
