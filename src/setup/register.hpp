#pragma once
// The last wizard step: the first administrator account, logged in at once. Blocking (bcrypt,
// database): worker threads only.

#include <string>
#include <string_view>

#include "models/user.hpp"
#include "setup/manager.hpp"

namespace drovanel::setup {

struct AdminForm {
  std::string name;
  std::string email;
  std::string password;
};

struct AdminRegistration {
  int status = 0;            // the HTTP status of the answer: 201 on success
  std::string error;         // the answer's error text otherwise
  models::User user;         // 201: the stored user
  std::string sessionToken;  // 201: the new session's token, for the cookie
};

// At needs_register: checks the form, stores the user (bcrypt, cost 10; a password over 72
// bytes is refused, never cut), records the host from the manager's server information as the
// user's server with setup status "complete" (failures ignored), opens a session for
// clientAddr and sets the status to ready. Registrations are taken one at a time, so only one
// administrator is ever created here; one that waited finds the status changed (400).
AdminRegistration RegisterAdmin(Manager& manager, const AdminForm& form, std::string_view clientAddr);

}  // namespace drovanel::setup
