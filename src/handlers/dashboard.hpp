#pragma once
// The landing page after sign-in: the mail host's state in one answer, each item marked green,
// amber or red. One agent run (the health check of the whole host) serves every mail domain; an
// account that is not an administrator sees the host's services and its own domains only.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_client/agent.hpp"
#include "contract/contract.hpp"
#include "db/db.hpp"
#include "http/json.hpp"
#include "http/request.hpp"
#include "models/dns_check.hpp"
#include "models/emailserver.hpp"

namespace drovanel::handlers {

// Certificates: amber with fewer days left than this, red under kCertificateRedDays.
inline constexpr long kCertificateAmberDays = 21;
inline constexpr long kCertificateRedDays = 7;
// The mail store's disk: amber under this share free, red under kDiskRedPercent.
inline constexpr int kDiskAmberPercent = 20;
inline constexpr int kDiskRedPercent = 10;
// Messages waiting in the mail queue: amber from this many, red from kQueueRedSize.
inline constexpr std::uint64_t kQueueAmberSize = 50;
inline constexpr std::uint64_t kQueueRedSize = 500;
// The most the dashboard waits for the health check, its turn at the agent included.
inline constexpr std::chrono::seconds kDashboardAgentBudget{30};

struct DashboardInput {
  bool admin = false;
  // The health check of the whole host, or why there is none.
  std::optional<contract::Healthcheck> health;
  std::string agentError;
  // The mail domains the account may see, and the last DNS verification of each that has one.
  std::vector<models::EmailServer> domains;
  std::map<std::uint64_t, models::DnsCheck> dnsChecks;
  // The backup's health (administrators), as the health check answers it.
  std::optional<Json> backup;
};

// {"checked_at", "agent_error"?, "services", "ports", "certificates", "domains", "host"?}; each
// item carries "level": "green", "amber" or "red". "host" (queue, disk and backup) only for an
// administrator; certificates and DKIM keys only of the account's domains unless it is one.
Json dashboardJSON(const DashboardInput& in);

class BackupJobs;

class DashboardHandler {
 public:
  DashboardHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent)
      : db_(std::move(db)), agent_(std::move(agent)) {}

  // GET /api/dashboard
  void Get(http::Request& req, http::Response& res);
  // The backup's age and last failure join the host's items.
  void setBackupJobs(std::shared_ptr<BackupJobs> jobs) { backupJobs_ = std::move(jobs); }

 private:
  std::shared_ptr<BackupJobs> backupJobs_;
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent_client::Agent> agent_;
};

}  // namespace drovanel::handlers
