#pragma once
// Mail domains (email_servers).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"

namespace drovanel::models {

struct EmailServer {
  std::uint64_t ID = 0;
  std::string Domain;
  std::string Subdomain;
  int NumSeats = 0;
  std::uint64_t UserID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};

  Json toJSON() const;
};

Result<EmailServer> CreateEmailServer(db::Pool& db, std::string_view domain, std::string_view subdomain,
                                      std::uint64_t userID);
// As CreateEmailServer, unless a mail domain of that name (letter case ignored) exists on the
// host already, whoever owns it: then an error of kind Duplicate and no row. The test and the
// insert run under one named lock of the database server, so two creates of one name at the
// same moment cannot both succeed, whichever process sends them.
Result<EmailServer> CreateEmailServerIfDomainFree(db::Pool& db, std::string_view domain, std::string_view subdomain,
                                                  std::uint64_t userID);
// Any user's mail domain: callers compare UserID. The no-row error when absent.
Result<EmailServer> GetEmailServerByID(db::Pool& db, std::uint64_t id);
// Newest first; empty when the user has none.
Result<std::vector<EmailServer>> GetEmailServersByUserID(db::Pool& db, std::uint64_t userID);
// The cascades remove the domain's Cloudflare token and relay rows.
Status DeleteEmailServer(db::Pool& db, std::uint64_t id);
// Increments inside the statement, so concurrent increments are not lost.
Status IncrementEmailServerSeats(db::Pool& db, std::uint64_t id);

}  // namespace drovanel::models
