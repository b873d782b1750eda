#pragma once
// API tokens (api_tokens): a named, scoped, expiring key that authenticates scripts as its
// account. Only the SHA-256 of the token is stored; the token itself is shown once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"

namespace drovanel::models {

inline constexpr std::string_view kApiTokenPrefix = "dvp_";
// After the prefix: 32 random bytes as lowercase hex.
inline constexpr std::size_t kApiTokenSecretChars = 64;
inline constexpr int kApiTokenMaxDays = 365;
inline constexpr int kApiTokenDefaultDays = 90;
// A token's last_used_at is written at most once per this many seconds.
inline constexpr int kApiTokenTouchSeconds = 60;

struct ApiToken {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Name;
  std::string Scope;  // "read" or "write"
  std::vector<std::string> AllowedCidrs;  // empty: any network
  Time ExpiresAt{};
  std::optional<Time> LastUsedAt;
  Time CreatedAt{};

  // id, name, scope, expires_at, allowed_cidrs, last_used_at, created_at; never the secret.
  Json toJSON() const;
};

// The text has the token's shape (prefix, then 64 lowercase hex digits).
bool wellFormedApiToken(std::string_view token);

struct NewApiToken {
  ApiToken record;
  std::string token;  // the secret, to be shown once
};
Result<NewApiToken> CreateApiToken(db::Pool& db, std::uint64_t userID, std::string_view name, std::string_view scope,
                                   const std::vector<std::string>& allowedCidrs, int expiresInDays);
// The account's tokens, newest first.
Result<std::vector<ApiToken>> ListApiTokens(db::Pool& db, std::uint64_t userID);
// False when the account has no token of that id.
Result<bool> DeleteApiToken(db::Pool& db, std::uint64_t userID, std::uint64_t id);
// The unexpired token of this secret, or the no-row error.
Result<ApiToken> FindLiveApiToken(db::Pool& db, std::string_view token);
// Records a use of the token (writing at most once per kApiTokenTouchSeconds).
Status TouchApiToken(db::Pool& db, std::uint64_t id);

}  // namespace drovanel::models
