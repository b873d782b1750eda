#pragma once
// The daily administration of a mail domain's mail: removing a mailbox, its quota, address
// aliases (forwarders and the catch-all), alias domains, and importing mailboxes from a CSV
// file. The aliases are kept in the panel's database and handed to the mail stack as whole sets;
// the panel's copy changes only when the mail stack has taken the new set. Blocks (database,
// agent): runs on handler threads.

#include <cstdint>
#include <memory>
#include <string>

#include "agent_client/agent.hpp"
#include "db/db.hpp"
#include "handlers/jobs.hpp"
#include "http/request.hpp"
#include "models/emailserver.hpp"
#include "platform/dns.hpp"
#include "platform/settings.hpp"

namespace drovanel::handlers {

// The output file of the mailbox import of mail domain id.
std::string importOutputFile(std::uint64_t id);

// The largest quota a mailbox may be given, in MB (1 PB): beyond any disk, and far inside the
// mail stack's counters.
inline constexpr std::uint64_t kMaxQuotaMB = 1'000'000'000;
// Destinations of one alias.
inline constexpr std::size_t kMaxAliasDestinations = 100;

class MailAdminHandler {
 public:
  MailAdminHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent,
                   std::shared_ptr<const env::SettingsStore> settings, std::shared_ptr<platform::Resolver> resolver)
      : db_(std::move(db)),
        agent_(std::move(agent)),
        settings_(std::move(settings)),
        resolver_(std::move(resolver)) {}

  // DELETE /api/email-servers/{id}/users/{username}: 200 {"message": "Mailbox deleted"}, 404
  // {"error": "Mailbox not found"}. The address also leaves the domain's aliases.
  void DeleteUser(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/set-quota {"username", "quota_mb"}; 0 removes the quota.
  void SetQuota(http::Request& req, http::Response& res);

  // GET /api/email-servers/{id}/aliases: [{"id", "source", "destinations", "created_at"}]
  void ListAliases(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/aliases {"source", "destinations"}: 201 with the alias.
  void CreateAlias(http::Request& req, http::Response& res);
  // DELETE /api/email-servers/{id}/aliases/{alias_id}
  void DeleteAlias(http::Request& req, http::Response& res);

  // GET /api/email-servers/{id}/domain-aliases
  void ListDomainAliases(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/domain-aliases {"domain"}: 201 with the alias domain. A user's
  // alias domain reaches the mail stack once its owner has proved control of it, as a mail
  // domain does; an administrator's at once.
  void CreateDomainAlias(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/domain-aliases/{alias_id}/verify: the TXT record's proof.
  void VerifyDomainAlias(http::Request& req, http::Response& res);
  // DELETE /api/email-servers/{id}/domain-aliases/{alias_id}
  void DeleteDomainAlias(http::Request& req, http::Response& res);

  // POST /api/email-servers/{id}/import-users {"csv": "username,password[,quota_mb]\n..."}:
  // starts the import in the background.
  void ImportUsers(http::Request& req, http::Response& res);
  // GET /api/email-servers/{id}/monitor-import: {"exit_code", "output"}
  void MonitorImport(http::Request& req, http::Response& res);

 private:
  // Hands the domain's whole alias set (as the connection sees it) to the mail stack.
  Status pushAliases(db::Connection& conn, const models::EmailServer& server);
  // Hands the domain's proved alias domains to the mail stack.
  Status pushDomainAliases(db::Connection& conn, const models::EmailServer& server);
  struct DeleteTexts {
    const char* notFound;
    const char* failed;
    const char* deleted;
  };
  // The shape every deletion of a domain's row shares: the domain's lock, one transaction, the
  // row looked up within it (404 unless it is this domain's), deleted, the mail stack told by
  // `apply` (which writes its own error and returns false), then the commit.
  template <typename Get, typename Remove, typename Apply>
  void deleteUnderLock(http::Request& req, http::Response& res, const DeleteTexts& texts, Get get, Remove remove,
                       Apply apply);
  Status launchImport(const models::EmailServer& server, const std::string& csv, const std::string& outputFile);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent_client::Agent> agent_;
  std::shared_ptr<const env::SettingsStore> settings_;
  std::shared_ptr<platform::Resolver> resolver_;
  // One change of a domain's alias sets at a time, so each set handed over is the whole one.
  KeyedMutex perDomain_;
  JobGuard importJobs_;
};

std::shared_ptr<MailAdminHandler> NewMailAdminHandler(std::shared_ptr<db::Pool> db,
                                                      std::shared_ptr<agent_client::Agent> agent,
                                                      std::shared_ptr<const env::SettingsStore> settings);

}  // namespace drovanel::handlers
