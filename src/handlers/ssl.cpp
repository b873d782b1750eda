/*
 * HTTP endpoints for the certificates of a mail domain's mail server. Each handler first resolves
 * the email server from the request through requireEmailServer or requireVerifiedEmailServer,
 * which write the error answer themselves when they return nothing. AddCert starts the agent's
 * createCertificate command in the background under certJobs_, writing to a per-domain output
 * file. MonitorCert polls that same file, found by the domain's id. GetCerts asks the agent
 * directly and waits for its answer.
 */
#include "handlers/ssl.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "handlers/agent_share.hpp"
#include "handlers/domain_access.hpp"
#include "handlers/helpers.hpp"
#include "http/json.hpp"
#include "platform/paths.hpp"

namespace drovanel::handlers {

namespace {
constexpr DomainRoutes kRoutes = DomainRoutes::Certificates;
}

// The path is derived from the id alone, for example id 7 gives certbot_7.out in the temporary
// directory. AddCert and MonitorCert therefore find the same file without sharing any state.
std::string certOutputFile(std::uint64_t id) { return paths().inTmp(fmt::format("certbot_{}.out", id)); }

std::shared_ptr<SSLHandler> NewSSLHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent) {
  return std::make_shared<SSLHandler>(std::move(db), std::move(agent));
}

void SSLHandler::GetSSLPage(http::Request& req, http::Response& res) {
  auto server = requireEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  http::writeJSON(res, 200, Json{{"email_server", server->toJSON()}});
}

void SSLHandler::AddCert(http::Request& req, http::Response& res) {
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  // The domain and subdomain are checked before becoming agent arguments. The helper writes the
  // error answer itself.
  if (!requireAgentSafeNames(*server, res)) return;
  const std::string outputFile = certOutputFile(server->ID);
  const std::string& email = currentUser(req).Email;
  // certJobs_ keys the job on outputFile and is given the launch as a lambda. The lambda captures
  // server, email and outputFile by reference, all of which outlive this call.
  auto started = certJobs_.start(outputFile, [&] {
    return agent_->RunNohup("createCertificate", {server->Domain, server->Subdomain, email}, false, outputFile);
  });
  // A job already running for this file answers 409 before any launch result is examined.
  if (started.alreadyRunning) {
    http::writeError(res, 409, "A job for this email server is already running");
    return;
  }
  if (!started.launched) {
    http::writeError(res, 500, "Failed to start certificate request: " + started.launched.error().message());
    return;
  }
  keepTurnForJob(req, outputFile);
  http::writeJSON(res, 200, nlohmann::json{{"message", "Certificate request started"}, {"output_file", outputFile}});
}

void SSLHandler::MonitorCert(http::Request& req, http::Response& res) {
  auto server = requireEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  const std::string outputFile = certOutputFile(server->ID);
  // The exit code first: once it shows the end, the output read after it is complete.
  const int exitCode = agent_client::ReadExitCode(outputFile);
  std::string output = agent_client::ReadOutputFile(outputFile);
  http::writeJSON(res, 200, nlohmann::json{{"exit_code", exitCode}, {"output", std::move(output)}});
}

void SSLHandler::GetCerts(http::Request& req, http::Response& res) {
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  if (!requireAgentSafeNames(*server, res)) return;
  // The agent is run while the request waits. Its output is converted by agentOutputAsJSON.
  auto out = agent_->Run("getCertificates", {server->Domain, server->Subdomain});
  if (!out) {
    http::writeError(res, 500, "Failed to get certificates: " + out.error().message());
    return;
  }
  http::writeJSON(res, 200, nlohmann::json{{"certs", agentOutputAsJSON(*out)}});
}

}  // namespace drovanel::handlers

