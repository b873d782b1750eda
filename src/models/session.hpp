#pragma once
// Login sessions (sessions). The row keeps only the SHA-256 of the token; the token itself
// lives in the client's cookie.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "models/record.hpp"

namespace drovanel::models {

// A session. No answer carries one, so it has no JSON form.
struct Session {
  std::string ID;  // the token itself (64 lowercase hex characters), never its stored hash
  std::uint64_t UserID = 0;
  std::string IPAddress;
  Time LastActivity{};
};

// 32 bytes of the OS CSPRNG as 64 lowercase hex characters.
Result<std::string> generateToken();

// A new session with a fresh token in ID; LastActivity is the process's current time.
Result<Session> CreateSession(db::Pool& db, std::uint64_t userID, std::string_view ipAddress);
// The session of the token (ID is the token given), or the no-row error.
Result<Session> GetSessionByToken(db::Pool& db, std::string_view token);
// Deleting a token that is not stored succeeds.
Status DeleteSession(db::Pool& db, std::string_view token);
Status DeleteUserSessions(db::Pool& db, std::uint64_t userID);

// Every session ends kSessionLifetime after its creation (the cookie's own Max-Age).
inline constexpr std::chrono::seconds kSessionLifetime{2592000};
// last_activity is written at most once per this interval and session.
inline constexpr std::chrono::seconds kSessionTouchInterval{60};

// The session of the token while it is live: created less than kSessionLifetime ago and used
// within idleTimeout (both measured by the database's clock). An ended session gives the no-row
// error. Keeps last_activity current, writing it only when it is kSessionTouchInterval old.
Result<Session> GetLiveSession(db::Pool& db, std::string_view token, std::chrono::seconds idleTimeout);
// Removes the user's sessions that have ended (of age or idle).
Status DeleteEndedUserSessions(db::Pool& db, std::uint64_t userID, std::chrono::seconds idleTimeout);
// Every session of the user but the one of keepToken.
Status DeleteOtherUserSessions(db::Pool& db, std::uint64_t userID, std::string_view keepToken);

}  // namespace drovanel::models
