#pragma once
// The saved Cloudflare API token of a mail domain (cloudflare), stored encrypted.

#include <cstdint>
#include <string>
#include <string_view>

#include "models/record.hpp"

namespace drovanel::models {

struct Cloudflare {
  std::uint64_t ID = 0;
  std::string APIKey;  // the token in clear, for use inside the system; never written to JSON
  std::uint64_t EmailServerID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};

  // id, email_server_id, created_at, updated_at.
  Json toJSON() const;
};

// Saves the token of the mail domain (one row per domain: the existing row is updated) and
// returns the row as read back.
Result<Cloudflare> SaveCloudflareToken(db::Pool& db, std::uint64_t emailServerID, std::string_view token);
// The no-row error when no token is saved. A stored token that cannot be decrypted is an error.
Result<Cloudflare> GetCloudflareByEmailServerID(db::Pool& db, std::uint64_t emailServerID);
Result<Cloudflare> GetCloudflareByID(db::Pool& db, std::uint64_t id);

}  // namespace drovanel::models
