#pragma once
// What every authenticated request needs: the live session of its token and the session's
// user, read in one statement, so one round trip to the database; and one statement for the
// tokens of many requests at once.

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "models/record.hpp"
#include "models/session.hpp"
#include "models/user.hpp"

namespace drovanel::models {

struct SessionUser {
  Session session;
  User user;
  // The account is held until it sets up two factors (as HeldForTwoFactorSetup says), read in
  // the same statement: the check before every protected route then costs no query of its own.
  bool heldForTwoFactorSetup = false;
};

// The most tokens one statement looks up.
inline constexpr std::size_t kSessionLookupBatch = 16;

// The live sessions (as GetLiveSession has them) among the stored forms of tokens given (1 to
// kSessionLookupBatch of them), each joined with its user: one row per session found, in no
// particular order, its first column the stored form. The statement is one of five (for 1, 2,
// 4, 8 and 16 tokens; the last token repeated to fill it), so a connection prepares at most five.
Result<std::vector<db::Row>> FindLiveSessionUsers(db::Pool& db, std::span<const std::string_view> storedIds,
                                                  std::chrono::seconds idleTimeout);
// The session of `token` and its user from a row of FindLiveSessionUsers. Keeps last_activity
// current, writing it only when it is kSessionTouchInterval old; a failed write only shortens
// the session's idle allowance.
SessionUser SessionUserFromRow(db::Pool& db, std::string_view token, const db::Row& row);

}  // namespace drovanel::models
