#pragma once
// What every authenticated request needs: the live session of its token and the session's
// user, read in one statement, so one round trip to the database.

#include <chrono>
#include <string_view>

#include "models/record.hpp"
#include "models/session.hpp"
#include "models/user.hpp"

namespace drovanel::models {

struct SessionUser {
  Session session;
  User user;
};

// GetLiveSession and GetUserByID together. An ended session, or one whose user is gone, gives
// the no-row error.
Result<SessionUser> GetLiveSessionUser(db::Pool& db, std::string_view token, std::chrono::seconds idleTimeout);

}  // namespace drovanel::models
