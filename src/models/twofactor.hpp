#pragma once
// An account's second factor: its TOTP key (sealed at rest), whether it is on, the last time
// step used, whether an administrator requires it, and its single-use recovery codes (kept
// as SHA-256 only). Also the account's role, which decides who reaches administrator routes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"

namespace drovanel::models {

struct TwoFactor {
  bool enabled = false;
  bool required = false;
  std::optional<std::string> sealedSecret;  // as stored; pending while !enabled
};

// The no-row error for an unknown account.
Result<TwoFactor> GetTwoFactor(db::Pool& db, std::uint64_t userID);
// Stores a new pending key; refused (false) when 2FA is already on.
Result<bool> StorePendingTOTPSecret(db::Pool& db, std::uint64_t userID, std::string_view sealedSecret);
// Turns 2FA on with the step of the code that proved the key, replacing the recovery codes
// with these hashes.
Status EnableTwoFactor(db::Pool& db, std::uint64_t userID, std::int64_t step,
                       const std::vector<std::string>& recoveryCodeHashes);
// Clears the key, the codes and the last step.
Status DisableTwoFactor(db::Pool& db, std::uint64_t userID);
// Records `step` as used when it is later than every step used before: false for a replay.
Result<bool> ClaimTOTPStep(db::Pool& db, std::uint64_t userID, std::int64_t step);
// Marks the unused recovery code of this hash used: false when there is none.
Result<bool> UseRecoveryCode(db::Pool& db, std::uint64_t userID, std::string_view codeHash);
Result<int> UnusedRecoveryCodes(db::Pool& db, std::uint64_t userID);
Status SetRequireTwoFactor(db::Pool& db, std::uint64_t userID, bool required);
// True when the account must set 2FA up before it may do anything else.
Result<bool> HeldForTwoFactorSetup(db::Pool& db, std::uint64_t userID);

// An administrator: role 'admin'.
Result<bool> IsAdministrator(db::Pool& db, std::uint64_t userID);

}  // namespace drovanel::models
