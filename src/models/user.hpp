#pragma once
// Accounts (users) and pending password resets (password_resets).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::string Role = "user";  // kRoleAdmin or kRoleUser

  bool isAdmin() const { return Role == "admin"; }
  // id, name, email, email_verified_at (null when unset), created_at, updated_at, role.
  Json toJSON() const;
};

// The two roles: the host's administrator, and an account that owns only its mail domains.
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleUser = "user";

// An account as the administrators' list shows it.
struct AccountSummary {
  User user;
  std::int64_t domains = 0;
  Json toJSON() const;  // id, name, email, role, created_at, domains
};

// A new password is 8 to 72 bytes long: bcrypt reads no more than 72, and a longer one is
// refused rather than cut. Returns the answer's message for one that is not, else nothing.
inline constexpr std::size_t kMinPasswordBytes = 8;
inline constexpr std::size_t kMaxPasswordBytes = 72;
std::optional<std::string> newPasswordProblem(std::string_view password);

// Inserts the user and reads the row back. A taken e-mail address is the Duplicate error.
Result<User> CreateUser(db::Pool& db, std::string_view name, std::string_view email, std::string_view passwordHash,
                        std::string_view role = kRoleUser);
// The no-row error when absent.
Result<User> GetUserByID(db::Pool& db, std::uint64_t id);
Result<User> GetUserByEmail(db::Pool& db, std::string_view email);
Status UpdateUser(db::Pool& db, std::uint64_t id, std::string_view name, std::string_view email);
Status UpdateUserPassword(db::Pool& db, std::uint64_t id, std::string_view passwordHash);
// The cascades remove the user's sessions, host record and mail domains with it.
Status DeleteUser(db::Pool& db, std::uint64_t id);

// Every account, oldest first, with the number of its mail domains.
Result<std::vector<AccountSummary>> ListAccounts(db::Pool& db);
// The kind of error ChangeUserRole and DeleteUserUnlessLastAdmin give when the host would be
// left without an administrator; the account stays as it was.
inline constexpr int kLastAdminCode = 1;
bool isLastAdminError(const Error& e);
// Sets the account's role (kRoleAdmin or kRoleUser) and reads it back; the no-row error for an
// unknown id. Admin rows are locked over the check and the write, so two demotions at once cannot
// both pass.
Result<User> ChangeUserRole(db::Pool& db, std::uint64_t id, std::string_view role);
// DeleteUser, refused (isLastAdminError) for the host's only administrator.
Status DeleteUserUnlessLastAdmin(db::Pool& db, std::uint64_t id);

// Password resets keep only the SHA-256 of the token; the token itself goes to the user.
// Replaces every earlier entry for the address.
Status StorePasswordReset(db::Pool& db, std::string_view email, std::string_view token);
// The address of an entry for the token younger than one hour (by the server's clock), or the
// no-row error.
Result<std::string> GetPasswordReset(db::Pool& db, std::string_view token);
Status DeletePasswordReset(db::Pool& db, std::string_view email);

}  // namespace drovanel::models
