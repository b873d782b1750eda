#pragma once
// Shared pieces of the per-mail-domain handlers.

#include <cstdint>
#include <string_view>

#include "db/db.hpp"
#include "http/request.hpp"
#include "models/emailserver.hpp"
#include "models/user.hpp"

namespace drovanel::handlers {

// What loading the mail domain named by {id} for a user came to. Handlers answer each outcome
// with their own status and wording.
enum class Lookup {
  Found,
  BadID,       // {id} is not an unsigned 64-bit decimal number
  NotFound,    // no such mail domain (the no-row error)
  DBError,     // any other failure of the read
  OtherOwner,  // it belongs to another user
};

struct OwnedEmailServer {
  Lookup outcome = Lookup::BadID;
  std::uint64_t id = 0;
  models::EmailServer server;  // filled when Found
  Error error;                 // the read's error for NotFound and DBError
};

// Reads {id}, loads that mail domain and checks that it belongs to user. The domain is never
// returned for another owner, so no handler can act on it by mistake.
OwnedEmailServer loadOwnedEmailServer(db::Pool& db, const http::Request& req, const models::User& user,
                                      std::string_view param = "id");

// Agent output passed on as data: the whole text as one JSON value (objects re-encoded with
// sorted keys) when it parses as one, else the text as a JSON string.
nlohmann::json agentOutputAsJSON(const std::string& output);

}  // namespace drovanel::handlers
