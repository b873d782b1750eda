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
  // Whether its owner has proved control of the name; until then nothing of it reaches the mail
  // stack. The token is what the proof record must carry.
  bool Verified = true;
  std::string VerificationToken;

  // The TXT record that proves control of the domain: its name and the text it must hold.
  std::string verificationName() const { return "_drovanel-verify." + Domain; }
  std::string verificationValue() const { return "drovanel-verify=" + VerificationToken; }

  // ..., verified, and verification ({txt_name, txt_value}, null once verified).
  Json toJSON() const;
};

// A mail domain with its owner, for the administrators' list of every account's domains.
struct OwnedEmailServer {
  EmailServer server;
  std::string ownerName;
  std::string ownerEmail;
  Json toJSON() const;  // the domain's JSON and "owner": {id, name, email}
};

// Held while a name is tested and taken as a mail domain or an alias domain, so that two
// requests cannot both find one name free. A lock of the database server, released on
// destruction (or when the connection ends).
class DomainNameLock {
 public:
  explicit DomainNameLock(db::Connection& conn) : conn_(conn) {}
  ~DomainNameLock();
  DomainNameLock(const DomainNameLock&) = delete;
  DomainNameLock& operator=(const DomainNameLock&) = delete;
  Status acquire();

 private:
  db::Connection& conn_;
  bool held_ = false;
};

Result<EmailServer> CreateEmailServer(db::Pool& db, std::string_view domain, std::string_view subdomain,
                                      std::uint64_t userID);
// As CreateEmailServer, unless a mail domain of that name (letter case ignored) exists on the
// host already, whoever owns it: then an error of kind Duplicate and no row. The test and the
// insert run under one named lock of the database server, so two creates of one name at the
// same moment cannot both succeed, whichever process sends them.
Result<EmailServer> CreateEmailServerIfDomainFree(db::Pool& db, std::string_view domain, std::string_view subdomain,
                                                  std::uint64_t userID);
// As above, stored unverified with this proof token when `verified` is false.
Result<EmailServer> CreateEmailServerIfDomainFree(db::Pool& db, std::string_view domain, std::string_view subdomain,
                                                  std::uint64_t userID, bool verified,
                                                  std::string_view verificationToken);
// Every account's mail domains, newest first, with their owners.
Result<std::vector<OwnedEmailServer>> GetAllEmailServers(db::Pool& db);
Status MarkEmailServerVerified(db::Pool& db, std::uint64_t id);
// Any user's mail domain: callers compare UserID. The no-row error when absent.
Result<EmailServer> GetEmailServerByID(db::Pool& db, std::uint64_t id);
// Newest first; empty when the user has none.
Result<std::vector<EmailServer>> GetEmailServersByUserID(db::Pool& db, std::uint64_t userID);
// The cascades remove the domain's Cloudflare token and relay rows.
Status DeleteEmailServer(db::Pool& db, std::uint64_t id);
// Increments inside the statement, so concurrent increments are not lost.
Status IncrementEmailServerSeats(db::Pool& db, std::uint64_t id);

}  // namespace drovanel::models
