#pragma once
// Certificates of a mail domain's mail server: the agent's certificate request as a background
// job, its progress, and the certificates the agent reports.

#include <cstdint>
#include <memory>
#include <string>

#include "agent_client/agent.hpp"
#include "db/db.hpp"
#include "handlers/jobs.hpp"
#include "http/request.hpp"

namespace drovanel::handlers {

// The output file of the certificate job of mail domain id.
std::string certOutputFile(std::uint64_t id);

class SSLHandler {
 public:
  SSLHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent)
      : db_(std::move(db)), agent_(std::move(agent)) {}

  // GET /api/email-servers/{id}/ssl: {"email_server": record}
  void GetSSLPage(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/add-cert: starts the certificate request in the background.
  void AddCert(http::Request& req, http::Response& res);
  // GET /api/email-servers/{id}/monitor-cert: {"exit_code": -1 while it runs, "output": text}
  void MonitorCert(http::Request& req, http::Response& res);
  // GET /api/email-servers/{id}/get-certs: {"certs": the agent's list}
  void GetCerts(http::Request& req, http::Response& res);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent_client::Agent> agent_;
  JobGuard certJobs_;
};

std::shared_ptr<SSLHandler> NewSSLHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent);

}  // namespace drovanel::handlers
