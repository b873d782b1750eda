#pragma once
// The user's mail domains: list, create, show, delete, and the agent job that configures the mail
// stack for one of them.

#include <cstdint>
#include <memory>
#include <string>

#include "agent_client/agent.hpp"
#include "db/db.hpp"
#include "handlers/jobs.hpp"
#include "http/request.hpp"
#include "models/emailserver.hpp"
#include "platform/settings.hpp"

namespace drovanel::handlers {

// The output file of the setup job of mail domain id.
std::string setupOutputFile(std::uint64_t id);

class EmailServerHandler {
 public:
  // settings: for the host's own names, which are refused as mail domains (none without it).
  EmailServerHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent,
                     std::shared_ptr<const env::SettingsStore> settings = nullptr)
      : db_(std::move(db)), agent_(std::move(agent)), settings_(std::move(settings)) {}

  // GET /api/email-servers: the user's own; with ?all=true an administrator gets every
  // account's, each with its owner.
  void List(http::Request& req, http::Response& res);
  // POST /api/email-servers {"domain", "subdomain"}; the subdomain defaults to "mail". A user's
  // new domain waits for the proof of control; an administrator's is verified at once.
  void Create(http::Request& req, http::Response& res);
  // GET /api/email-servers/{id}
  void Get(http::Request& req, http::Response& res);
  // DELETE /api/email-servers/{id}: the agent removes the domain from the host first; the row
  // goes only once it has (else 500 with the agent's error).
  void Delete(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/setup: starts the setup job in the background.
  void Setup(http::Request& req, http::Response& res);
  // GET /api/email-servers/{id}/monitor: the setup job's output so far.
  void Monitor(http::Request& req, http::Response& res);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent_client::Agent> agent_;
  std::shared_ptr<const env::SettingsStore> settings_;
  JobGuard setupJobs_;
};

std::shared_ptr<EmailServerHandler> NewEmailServerHandler(std::shared_ptr<db::Pool> db,
                                                          std::shared_ptr<agent_client::Agent> agent,
                                                          std::shared_ptr<const env::SettingsStore> settings = nullptr);

// Removes the mail domain from the host (the agent's removeEmailServer): its mail, maps and key.
// A row whose names the agent could not take never reached it and needs nothing.
Status removeFromHost(const agent_client::Agent& agent, const models::EmailServer& server);

}  // namespace drovanel::handlers
