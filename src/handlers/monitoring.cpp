#include "handlers/monitoring.hpp"

#include <nlohmann/json.hpp>

#include "handlers/backup.hpp"
#include "handlers/domain_access.hpp"
#include "handlers/helpers.hpp"
#include "http/json.hpp"
#include "platform/names.hpp"

namespace drovanel::handlers {

namespace {
constexpr DomainRoutes kRoutes = DomainRoutes::Monitoring;
constexpr const char* kDefaultSubject = "Test Email";
constexpr const char* kDefaultBody = "This is a test email from your drovanel email server.";
}  // namespace

std::shared_ptr<MonitoringHandler> NewMonitoringHandler(std::shared_ptr<db::Pool> db,
                                                        std::shared_ptr<agent_client::Agent> agent) {
  return std::make_shared<MonitoringHandler>(std::move(db), std::move(agent));
}

void MonitoringHandler::emailServerPage(http::Request& req, http::Response& res) {
  auto server = requireEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  http::writeJSON(res, 200, Json{{"email_server", server->toJSON()}});
}

void MonitoringHandler::GetHealthcheckPage(http::Request& req, http::Response& res) { emailServerPage(req, res); }
void MonitoringHandler::GetDownloadLogsPage(http::Request& req, http::Response& res) { emailServerPage(req, res); }
void MonitoringHandler::GetTestEmailPage(http::Request& req, http::Response& res) { emailServerPage(req, res); }

namespace {

// What of the host an account may read: an administrator the whole host (no argument), a user
// only what concerns the mail domain it asks through (the domain as the optional argument).
std::vector<std::string> tenantScope(const http::Request& req, const models::EmailServer& server) {
  if (currentUser(req).isAdmin()) return {};
  return {server.Domain};
}

}  // namespace

// The health check and the logs: the host's services, and of the mail domains only the asker's.
void MonitoringHandler::RunHealthcheck(http::Request& req, http::Response& res) {
  auto server = requireEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  if (!currentUser(req).isAdmin() && !requireAgentSafeNames(*server, res)) return;
  auto out = agent_->Run("healthcheck", tenantScope(req, *server));
  if (!out) {
    http::writeError(res, 500, "Healthcheck failed: " + out.error().message());
    return;
  }
  nlohmann::json body{{"result", agentOutputAsJSON(*out)}};
  if (backupJobs_ && currentUser(req).isAdmin()) body["backup"] = backupHealthJSON(*backupJobs_);
  http::writeJSON(res, 200, body);
}

void MonitoringHandler::DownloadLogs(http::Request& req, http::Response& res) {
  auto server = requireEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  if (!currentUser(req).isAdmin() && !requireAgentSafeNames(*server, res)) return;
  auto out = agent_->Run("downloadLogs", tenantScope(req, *server));
  if (!out) {
    http::writeError(res, 500, "Failed to download logs: " + out.error().message());
    return;
  }
  // The log goes out as it came, whole, with its length announced.
  res.status = 200;
  res.setHeader("Content-Type", "text/plain");
  res.setHeader("Content-Disposition", "attachment; filename=logs.txt");
  res.setHeader("Content-Length", std::to_string(out->size()));
  res.body = std::move(*out);
}

void MonitoringHandler::SendTestEmail(http::Request& req, http::Response& res) {
  auto server = requireEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  if (!requireAgentSafeNames(*server, res)) return;
  std::string to, subject, body;
  if (!http::decodeJSON(req, {{"to", &to}, {"subject", &subject}, {"body", &body}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  if (!checkTestRecipient(to, res)) return;
  if (subject.empty()) subject = kDefaultSubject;
  if (body.empty()) body = kDefaultBody;
  // From the domain itself, not from the mail server's host name.
  const std::string sender = "postmaster@" + server->Domain;
  auto out = agent_->Run("sendTest", {sender, to, subject, body, currentUser(req).Email});
  if (!out) {
    http::writeError(res, 500, "Failed to send test email: " + out.error().message());
    return;
  }
  http::writeJSON(res, 200, nlohmann::json{{"message", "Test email sent"}, {"output", *out}});
}

}  // namespace drovanel::handlers
