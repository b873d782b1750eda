#include "models/user.hpp"

#include <algorithm>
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
  if (password.size() < kMinPasswordBytes) return std::string("Password must be at least 8 characters");
  if (password.size() > kMaxPasswordBytes) return std::string("Password must be at most 72 bytes");
  return std::nullopt;
}


namespace {

constexpr const char* kUserColumns = "id, name, email, password, email_verified_at, created_at, updated_at, role";

// The user of eight columns of a row from `first` on.
User userFromColumns(const db::Row& r, std::size_t first) {
  User u;
  u.ID = r.uint64(first);
  u.Name = r.text(first + 1);
  u.Email = r.text(first + 2);
  u.Password = r.text(first + 3);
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
  auto rows = db.query(
      "SELECT u.id, u.name, u.email, u.password, u.email_verified_at, u.created_at, u.updated_at, u.role, "
      "(SELECT COUNT(*) FROM email_servers e WHERE e.user_id = u.id) FROM users u ORDER BY u.id");
  if (!rows) return rows.error();
  std::vector<AccountSummary> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(AccountSummary{userFromRow(r), r.int64(8)});
  return out;
}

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
  auto target = conn.queryRow("SELECT role FROM users WHERE id = ? FOR UPDATE", id);
  if (!target) return rollback(target.error());
  if (losesAdmin && target->text(0) == kRoleAdmin) {
    auto admins = conn.query("SELECT id FROM users WHERE role = 'admin' FOR UPDATE");
    if (!admins) return rollback(admins.error());
    if (admins->size() <= 1) return rollback(Error("the host's only administrator", ErrorKind::Other, kLastAdminCode));
  }
  if (auto st = change(conn); !st) return rollback(st.error());
  if (auto r = conn.exec("COMMIT"); !r) return rollback(r.error());
  return {};
}

}  // namespace

Result<User> ChangeUserRole(db::Pool& db, std::uint64_t id, std::string_view role) {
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

SessionUserLookup::SessionUserLookup(std::shared_ptr<db::Pool> db, std::chrono::seconds idleTimeout,
                                     std::size_t threads)
    : db_(std::move(db)), idleTimeout_(idleTimeout) {
  static_assert(kSessionLookupBatch == std::size_t{1} << 4, "five statement sizes: 1, 2, 4, 8 and 16 tokens");
  for (std::size_t k = 0; k < sql_.size(); ++k) {
    std::string marks = "?";
    for (std::size_t n = 1; n < (std::size_t{1} << k); ++n) marks += ", ?";
    sql_[k] =
        "SELECT s.id, s.user_id, s.ip_address, s.last_activity, s.last_activity < NOW() - INTERVAL ? SECOND, u.id, "
        "u.name, u.email, u.password, u.email_verified_at, u.created_at, u.updated_at, u.role FROM sessions s JOIN users u "
        "ON u.id = s.user_id WHERE s.id IN (" +
        marks + ") AND s.created_at > NOW() - INTERVAL ? SECOND AND s.last_activity > NOW() - INTERVAL ? SECOND";
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
}

SessionUserLookup::~SessionUserLookup() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

SessionUserLookup::Stats SessionUserLookup::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void SessionUserLookup::lookup(std::string_view token, std::function<void(Row)> done) {
  Pending p{crypto::sha256Hex(token), std::move(done)};
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    ++stats_.lookups;
    queue_.push_back(std::move(p));
    wake = idleThreads_ > 0;
  }
  if (wake) wake_.notify_one();
}

void SessionUserLookup::run() {
  std::vector<Pending> batch;
  std::unique_lock lock(mu_);
  while (true) {
    ++idleThreads_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idleThreads_;
    if (queue_.empty()) return;  // stopping, and nothing is left to answer
    while (!queue_.empty() && batch.size() < kSessionLookupBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    ++stats_.statements;
    lock.unlock();
    answer(batch);
    batch.clear();
    lock.lock();
  }
}

void SessionUserLookup::answer(std::vector<Pending>& batch) {
  Result<std::vector<db::Row>> rows = Error("session lookup failed");
  try {
    std::size_t size = 0;
    while ((std::size_t{1} << size) < batch.size()) ++size;
    std::vector<db::Param> params;
    params.reserve((std::size_t{1} << size) + 3);
    params.emplace_back(static_cast<std::int64_t>(kSessionTouchInterval.count()));
    for (std::size_t n = 0; n < (std::size_t{1} << size); ++n) {
      params.emplace_back(batch[std::min(n, batch.size() - 1)].id);
    }
    params.emplace_back(static_cast<std::int64_t>(kSessionLifetime.count()));
    params.emplace_back(static_cast<std::int64_t>(idleTimeout_.count()));
    rows = db_->queryParams(sql_[size], params);
  } catch (...) {
    // Out of memory: the failure above, so that no lookup of the batch waits for good.
  }
  for (Pending& p : batch) {
    Row row = db::noRows();
    if (!rows) {
      row = rows.error();
    } else {
      auto found = std::find_if(rows->begin(), rows->end(), [&p](const db::Row& r) { return r.text(0) == p.id; });
      if (found != rows->end()) row = *found;
    }
    try {
      p.done(std::move(row));
    } catch (...) {
      // Out of memory in the caller's hand-off: the other lookups of the batch still get theirs.
    }
  }
}

Result<SessionUser> SessionUserLookup::complete(std::string_view token, const Row& row) {
  if (!row) return row.error();
  const db::Row& r = *row;
  SessionUser out{Session{std::string(token), r.uint64(1), r.text(2), r.time(3)}, userFromColumns(r, 5)};
  if (r.int64(4) != 0) {
    // A failed write only shortens the session's idle allowance; the request goes on.
    if (db_->exec("UPDATE sessions SET last_activity = CURRENT_TIMESTAMP WHERE id = ?", r.text(0))) {
      out.session.LastActivity = std::chrono::system_clock::now();
    }
  }
  return out;
}

Result<SessionUser> SessionUserLookup::find(std::string_view token) {
  std::mutex m;
  std::condition_variable answered;
  std::optional<Row> row;
  lookup(token, [&](Row r) {
    // Under the lock: this function cannot return, and take these with it, before the notify.
    std::lock_guard lock(m);
    row = std::move(r);
    answered.notify_one();
  });
  {
    std::unique_lock lock(m);
    answered.wait(lock, [&row] { return row.has_value(); });
  }
  return complete(token, *row);
}

}  // namespace drovanel::models
