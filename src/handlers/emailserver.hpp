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

namespace drovanel::handlers {

// The output file of the setup job of mail domain id.
std::string setupOutputFile(std::uint64_t id);

class EmailServerHandler {
 public:
  EmailServerHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent)
      : db_(std::move(db)), agent_(std::move(agent)) {}

  // GET /api/email-servers
  void List(http::Request& req, http::Response& res);
  // POST /api/email-servers {"domain", "subdomain"}; the subdomain defaults to "mail".
  void Create(http::Request& req, http::Response& res);
  // GET /api/email-servers/{id}
  void Get(http::Request& req, http::Response& res);
  // DELETE /api/email-servers/{id}: the agent removes the domain, then the row goes whatever
  // the agent reported.
  void Delete(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/setup: starts the setup job in the background.
  void Setup(http::Request& req, http::Response& res);
  // GET /api/email-servers/{id}/monitor: the setup job's output so far.
  void Monitor(http::Request& req, http::Response& res);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent_client::Agent> agent_;
  JobGuard setupJobs_;
};

std::shared_ptr<EmailServerHandler> NewEmailServerHandler(std::shared_ptr<db::Pool> db,
                                                          std::shared_ptr<agent_client::Agent> agent);

}  // namespace drovanel::handlers
