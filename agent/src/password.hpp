#pragma once
// Mailbox password hashes in the form Dovecot's passwd-file reads: "{SHA512-CRYPT}$6$salt$hash",
// made by the system's crypt library with a fresh random salt.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace drovanel::agent {

Result<std::string> hashMailboxPassword(std::string_view password);

// True when the password matches a hash made by hashMailboxPassword.
bool verifyMailboxPassword(std::string_view hash, std::string_view password);

}  // namespace drovanel::agent
