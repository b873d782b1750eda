#pragma once
// The operator tools of a mail domain's page: the health check of the mail host, the download of
// its mail logs, and a test e-mail sent from the domain.

#include <memory>

#include "agent_client/agent.hpp"
#include "db/db.hpp"
#include "http/request.hpp"

namespace drovanel::handlers {

class BackupJobs;

class MonitoringHandler {
 public:
  MonitoringHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent)
      : db_(std::move(db)), agent_(std::move(agent)) {}

  // GET /api/email-servers/{id}/healthcheck, /download-logs and /test-email: {"email_server": record}
  void GetHealthcheckPage(http::Request& req, http::Response& res);
  void GetDownloadLogsPage(http::Request& req, http::Response& res);
  void GetTestEmailPage(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/healthcheck: {"result": the agent's report}
  void RunHealthcheck(http::Request& req, http::Response& res);
  // GET /api/email-servers/{id}/logs/download: the whole log as a plain-text attachment.
  void DownloadLogs(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/sendTest {"to", "subject", "body"}: sent from postmaster@domain.
  void SendTestEmail(http::Request& req, http::Response& res);
  // With it, an administrator's health check also carries the backup's state ("backup").
  void setBackupJobs(std::shared_ptr<BackupJobs> jobs) { backupJobs_ = std::move(jobs); }

 private:
  void emailServerPage(http::Request& req, http::Response& res);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent_client::Agent> agent_;
  std::shared_ptr<BackupJobs> backupJobs_;
};

std::shared_ptr<MonitoringHandler> NewMonitoringHandler(std::shared_ptr<db::Pool> db,
                                                        std::shared_ptr<agent_client::Agent> agent);

}  // namespace drovanel::handlers
