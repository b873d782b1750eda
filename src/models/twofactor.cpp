/*
 * Second-factor state lives in columns of users plus the recovery_codes table. Each function is a
 * single statement except EnableTwoFactor, which replaces the recovery codes and sets the flag in
 * one transaction on a leased connection. A pending key is stored while 2FA is off,
 * EnableTwoFactor turns it on with the step that proved it, and ClaimTOTPStep and UseRecoveryCode
 * then each consume a step or a code. The bool results come from the affected row count, which
 * tells whether a conditional update applied.
 */
#include "models/twofactor.hpp"

namespace drovanel::models {

namespace {

// Reduces an exec result to a Status, dropping the affected-row count.
Status done(const Result<db::ExecResult>& r) {
  if (!r) return r.error();
  return {};
}

}  // namespace

Result<TwoFactor> GetTwoFactor(db::Pool& db, std::uint64_t userID) {
  auto r = db.queryRow("SELECT totp_enabled, require_2fa, totp_secret FROM users WHERE id = ?", userID);
  if (!r) return r.error();
  TwoFactor t;
  // Integer columns are compared with zero, so any nonzero stored value counts as true.
  t.enabled = r->int64(0) != 0;
  t.required = r->int64(1) != 0;
  t.sealedSecret = r->optText(2);
  return t;
}

Result<bool> StorePendingTOTPSecret(db::Pool& db, std::uint64_t userID, std::string_view sealedSecret) {
  // The totp_enabled = 0 condition keeps an active key from being overwritten. An unknown user
  // also affects no row, so it returns false as well.
  auto r = db.exec("UPDATE users SET totp_secret = ? WHERE id = ? AND totp_enabled = 0", sealedSecret, userID);
  if (!r) return r.error();
  return r->affected == 1;
}

Status EnableTwoFactor(db::Pool& db, std::uint64_t userID, std::int64_t step,
                       const std::vector<std::string>& recoveryCodeHashes) {
  // All statements of the transaction must run on one connection, so one is leased instead of
  // going through the pool.
  auto lease = db.acquire();
  if (!lease) return lease.error();
  auto& conn = **lease;
  if (auto r = conn.exec("START TRANSACTION"); !r) return r.error();
  // Any failed step rolls back, so the old codes survive unless the new codes and the enabled flag
  // commit together. A failed ROLLBACK is ignored, and the original error is returned.
  auto rollback = [&conn](Error e) -> Status {
    (void)conn.exec("ROLLBACK");
    return e;
  };
  if (auto r = conn.exec("DELETE FROM recovery_codes WHERE user_id = ?", userID); !r) return rollback(r.error());
  // An empty list leaves 2FA on with no recovery codes.
  for (const auto& hash : recoveryCodeHashes) {
    if (auto r = conn.exec("INSERT INTO recovery_codes (user_id, code_hash) VALUES (?, ?)", userID, hash); !r) {
      return rollback(r.error());
    }
  }
  // Seeding totp_last_step with the verifying step makes ClaimTOTPStep refuse that same code at
  // the next login.
  if (auto r = conn.exec("UPDATE users SET totp_enabled = 1, totp_last_step = ? WHERE id = ?", step, userID); !r) {
    return rollback(r.error());
  }
  return done(conn.exec("COMMIT"));
}

Status DisableTwoFactor(db::Pool& db, std::uint64_t userID) {
  // The codes are deleted first. If the update then fails, its error is returned with the codes
  // already removed.
  if (auto st = done(db.exec("DELETE FROM recovery_codes WHERE user_id = ?", userID)); !st) return st;
  return done(db.exec("UPDATE users SET totp_enabled = 0, totp_secret = NULL, totp_last_step = NULL WHERE id = ?",
                      userID));
}

Result<bool> ClaimTOTPStep(db::Pool& db, std::uint64_t userID, std::int64_t step) {
  // One statement decides, so two requests with the same code cannot both win.
  auto r = db.exec(
      "UPDATE users SET totp_last_step = ? WHERE id = ? AND (totp_last_step IS NULL OR totp_last_step < ?)", step,
      userID, step);
  if (!r) return r.error();
  return r->affected == 1;
}

Result<bool> UseRecoveryCode(db::Pool& db, std::uint64_t userID, std::string_view codeHash) {
  // used_at IS NULL makes a second use of the same code return false. LIMIT 1 marks a single row
  // even if a hash were stored twice.
  auto r = db.exec(
      "UPDATE recovery_codes SET used_at = CURRENT_TIMESTAMP WHERE user_id = ? AND code_hash = ? AND used_at IS NULL "
      "LIMIT 1",
      userID, codeHash);
  if (!r) return r.error();
  return r->affected == 1;
}

Result<int> UnusedRecoveryCodes(db::Pool& db, std::uint64_t userID) {
  auto r = db.queryRow("SELECT COUNT(*) FROM recovery_codes WHERE user_id = ? AND used_at IS NULL", userID);
  if (!r) return r.error();
  return static_cast<int>(r->int64(0));
}

Status SetRequireTwoFactor(db::Pool& db, std::uint64_t userID, bool required) {
  return done(db.exec("UPDATE users SET require_2fa = ? WHERE id = ?", required ? 1 : 0, userID));
}

Result<bool> HeldForTwoFactorSetup(db::Pool& db, std::uint64_t userID) {
  // SQL evaluates the condition to 1 or 0. An unknown user gives the no-row error, not false.
  auto r = db.queryRow("SELECT require_2fa <> 0 AND totp_enabled = 0 FROM users WHERE id = ?", userID);
  if (!r) return r.error();
  return r->int64(0) != 0;
}

Result<bool> IsAdministrator(db::Pool& db, std::uint64_t userID) {
  auto r = db.queryRow(
      "SELECT role = 'admin' FROM users WHERE id = ?", userID);
  if (!r) return r.error();
  return r->int64(0) != 0;
}

}  // namespace drovanel::models
