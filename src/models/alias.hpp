#pragma once
// A mail domain's aliases as the panel keeps them: address aliases (forwarders, and the
// catch-all with the source "@") and alias domains. The mail stack gets each set whole from
// them. Functions take a connection, so that a change and the agent run that applies it can
// share one transaction.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "models/record.hpp"

namespace drovanel::models {

inline constexpr const char* kCatchAllSource = "@";

struct MailAlias {
  std::uint64_t ID = 0;
  std::uint64_t EmailServerID = 0;
  std::string Source;  // a local part of the domain, or "@"
  std::vector<std::string> Destinations;
  Time CreatedAt{};

  // {"id", "source", "destinations", "created_at"}
  Json toJSON() const;
};

// The domain's aliases, by source.
Result<std::vector<MailAlias>> GetMailAliases(db::Connection& conn, std::uint64_t emailServerID);
// The no-row error when the domain has no alias of that id.
Result<MailAlias> GetMailAlias(db::Connection& conn, std::uint64_t emailServerID, std::uint64_t aliasID);
// The Duplicate error when the domain has an alias of that source already.
Result<std::uint64_t> InsertMailAlias(db::Connection& conn, std::uint64_t emailServerID, std::string_view source,
                                      const std::vector<std::string>& destinations);
Status UpdateMailAliasDestinations(db::Connection& conn, std::uint64_t aliasID,
                                   const std::vector<std::string>& destinations);
Status DeleteMailAlias(db::Connection& conn, std::uint64_t aliasID);
// True when the domain has an alias of this source (letter case ignored).
Result<bool> MailAliasSourceTaken(db::Pool& db, std::uint64_t emailServerID, std::string_view source);

struct DomainAlias {
  std::uint64_t ID = 0;
  std::uint64_t EmailServerID = 0;
  std::string Domain;
  bool Verified = false;
  std::string VerificationToken;
  Time CreatedAt{};

  // The TXT record that proves control of the alias domain, as for a mail domain.
  std::string verificationName() const { return "_drovanel-verify." + Domain; }
  std::string verificationValue() const { return "drovanel-verify=" + VerificationToken; }
  // {"id", "domain", "verified", "verification" ({txt_name, txt_value}, null once verified),
  // "created_at"}
  Json toJSON() const;
};

Result<std::vector<DomainAlias>> GetDomainAliases(db::Connection& conn, std::uint64_t emailServerID);
Result<DomainAlias> GetDomainAlias(db::Connection& conn, std::uint64_t emailServerID, std::uint64_t aliasID);
// Inserts the alias domain unless a mail domain or an alias domain of that name (letter case
// ignored) exists on the host: then the Duplicate error. Serialised with the creation of mail
// domains, so one name cannot be taken twice at the same moment.
Result<std::uint64_t> InsertDomainAliasIfNameFree(db::Connection& conn, std::uint64_t emailServerID,
                                                  std::string_view domain, bool verified,
                                                  std::string_view verificationToken);
Status MarkDomainAliasVerified(db::Connection& conn, std::uint64_t aliasID);
Status DeleteDomainAlias(db::Connection& conn, std::uint64_t aliasID);

// True when an alias domain of that name (letter case ignored) exists on the host.
Result<bool> DomainAliasNameTaken(db::Connection& conn, std::string_view domain);

}  // namespace drovanel::models
