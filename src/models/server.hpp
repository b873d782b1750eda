#pragma once
// The host record of a user (servers), at most one per user.

#include <cstdint>
#include <string>
#include <string_view>

#include "models/record.hpp"

namespace drovanel::models {

struct Server {
  std::uint64_t ID = 0;
  std::string Name;
  std::string PublicIP;
  std::string SetupStatus;  // 'pending' by default, 'complete' once registration recorded the host
  std::uint64_t UserID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};

  Json toJSON() const;
};

// The no-row error when the user has no host record.
Result<Server> GetServerByUserID(db::Pool& db, std::uint64_t userID);
Result<Server> GetServerByID(db::Pool& db, std::uint64_t id);
// Inserts the user's host record or updates its name and address (keeping its status).
Result<Server> CreateOrUpdateServer(db::Pool& db, std::uint64_t userID, std::string_view name,
                                    std::string_view publicIP);
Status UpdateServerSetupStatus(db::Pool& db, std::uint64_t id, std::string_view status);

}  // namespace drovanel::models
