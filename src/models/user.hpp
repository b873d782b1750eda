#pragma once
// Accounts (users) and pending password resets (password_resets).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/record.hpp"

namespace drovanel::models {

// A row of users.
struct User {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Email;
  std::string Password;  // bcrypt hash; never written to JSON
  std::optional<Time> EmailVerifiedAt;
  Time CreatedAt{};
  Time UpdatedAt{};

  // id, name, email, email_verified_at (null when unset), created_at, updated_at.
  Json toJSON() const;
};

// A new password is 8 to 72 bytes long: bcrypt reads no more than 72, and a longer one is
// refused rather than cut. Returns the answer's message for one that is not, else nothing.
inline constexpr std::size_t kMinPasswordBytes = 8;
inline constexpr std::size_t kMaxPasswordBytes = 72;
std::optional<std::string> newPasswordProblem(std::string_view password);

// Inserts the user and reads the row back. A taken e-mail address is the Duplicate error.
Result<User> CreateUser(db::Pool& db, std::string_view name, std::string_view email, std::string_view passwordHash);
// The no-row error when absent.
Result<User> GetUserByID(db::Pool& db, std::uint64_t id);
Result<User> GetUserByEmail(db::Pool& db, std::string_view email);
Status UpdateUser(db::Pool& db, std::uint64_t id, std::string_view name, std::string_view email);
Status UpdateUserPassword(db::Pool& db, std::uint64_t id, std::string_view passwordHash);
// The cascades remove the user's sessions, host record and mail domains with it.
Status DeleteUser(db::Pool& db, std::uint64_t id);

// Password resets keep only the SHA-256 of the token; the token itself goes to the user.
// Replaces every earlier entry for the address.
Status StorePasswordReset(db::Pool& db, std::string_view email, std::string_view token);
// The address of an entry for the token younger than one hour (by the server's clock), or the
// no-row error.
Result<std::string> GetPasswordReset(db::Pool& db, std::string_view token);
Status DeletePasswordReset(db::Pool& db, std::string_view email);

}  // namespace drovanel::models
