#pragma once
// Login sessions (sessions). The row keeps only the SHA-256 of the token; the token itself
// lives in the client's cookie.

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

}  // namespace drovanel::models
