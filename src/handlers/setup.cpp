/*
 * HTTP endpoints of the first-run setup wizard, plus the agent re-download. Most handlers either
 * check the wizard's status on the shared setup::Manager or hand the step to the setup module,
 * then turn its outcome into an HTTP answer. Long steps (package update, certificate, server
 * setup) are started by one endpoint and followed by a separate monitor endpoint that the page
 * polls. Each monitor reads that job's output and exit code. On exit code 0 the package-update
 * monitor and the certificate monitor also move the wizard forward. refuseOnceAdminRegistered
 * wraps the wizard routes so they answer 403 once an administrator exists.
 */
#include "handlers/setup.hpp"

#include <nlohmann/json.hpp>

#include "handlers/auth.hpp"
#include "http/json.hpp"
#include "middleware/session_cookie.hpp"
#include "platform/log.hpp"
#include "platform/names.hpp"
#include "setup/agent_install.hpp"
#include "setup/host_prep.hpp"
#include "setup/provision.hpp"
#include "setup/register.hpp"
#include "setup/server_setup.hpp"
#include "setup/settings.hpp"

namespace drovanel::handlers {

std::shared_ptr<SetupHandler> NewSetupHandler(std::shared_ptr<setup::Manager> manager,
                                              std::shared_ptr<agent_client::Agent> agent) {
  return std::make_shared<SetupHandler>(std::move(manager), std::move(agent));
}

// The check runs on every request, not when the wrapper is built. Registering the administrator
// therefore closes the wizard at once, without rebuilding the routes.
http::Handler refuseOnceAdminRegistered(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    if (setup::isAdminRegistered()) {
      http::writeError(res, 403, "Setup has already been completed");
      return;
    }
    next(req, res);
  };
}

namespace {

// The status answer, encoded once per status: every open page of the wizard polls it.
std::shared_ptr<const std::string> statusAnswer(std::string_view status) {
  // The body is built through writeJSON on a scratch Response, so a cached body has exactly the
  // bytes writeJSON would have written.
  const auto encode = [](std::string_view s) {
    http::Response res;
    http::writeJSON(res, 200, nlohmann::json{{"status", s}});
    return std::make_shared<const std::string>(std::move(res.body));
  };
  // This function-local static is built once, on the first call, and its initialisation is
  // thread-safe by the language. The seven known statuses are encoded then and shared from that
  // point on.
  static const auto answers = [&encode] {
    std::vector<std::pair<std::string_view, std::shared_ptr<const std::string>>> out;
    for (const auto s : {setup::kNeedsUpdate, setup::kNeedsSSL, setup::kNeedsSetup, setup::kSetupRunning,
                         setup::kNeedsDBSetup, setup::kNeedsRegister, setup::kReady}) {
      out.emplace_back(s, encode(s));
    }
    return out;
  }();
  // A linear search over the seven entries, comparing the status by string content.
  for (const auto& [name, answer] : answers) {
    if (name == status) return answer;
  }
  // A status outside the known set is encoded afresh on every call and never added to the cache,
  // so the cache keeps its fixed size.
  return encode(status);
}

}  // namespace

// writeJSON is bypassed here. The header and status are set by hand, and the shared body is
// attached by pointer and range.
void SetupHandler::GetStatus(http::Request&, http::Response& res) {
  auto answer = statusAnswer(manager_->GetStatus());
  res.setHeader("Content-Type", "application/json");
  res.status = 200;
  // The range covers the whole cached string, from offset 0 for its full size.
  res.setSharedBody(answer, 0, answer->size());
}

void SetupHandler::RedownloadAgent(http::Request&, http::Response& res) {
  // The re-download runs before the answer is written, and its error message is passed through to
  // the client.
  if (auto st = setup::RedownloadAgent(manager_->wizard()); !st) {
    http::writeError(res, 500, "Failed to re-download agent: " + st.error().message());
    return;
  }
  http::writeMessage(res, 200, "Agent downloaded successfully");
}

// ---- host preparation -----------------------------------------------------------------------

void SetupHandler::StartPackageUpdate(http::Request&, http::Response& res) {
  // Only the start is awaited here. Progress is read from the output file by MonitorPackageUpdate.
  if (auto st = setup::StartSetupPackageUpdate(*manager_->settings()); !st) {
    http::writeError(res, 500, "Failed to start update: " + st.error().message());
    return;
  }
  http::writeMessage(res, 200, "Update started");
}

void SetupHandler::MonitorPackageUpdate(http::Request&, http::Response& res) {
  const std::string file = setup::setupUpdateOutputFile();
  nlohmann::json body;
  body["output"] = agent_client::ReadOutputFile(file);
  body["exit_code"] = agent_client::ReadExitCode(file);
  // Only while the package step is the current one: an old exit file cannot replay it.
  if (body["exit_code"] == 0 && manager_->GetStatus() == setup::kNeedsUpdate) {
    // A failure to write the marker is only logged. The status is still detected and returned.
    if (auto st = setup::MarkUpdateChecked(); !st) {
      logging::logf("MonitorPackageUpdate: failed to write marker: {}", st.error().message());
    }
    body["status"] = manager_->DetectStatus();
  }
  http::writeJSON(res, 200, body);
}

void SetupHandler::DetectIP(http::Request&, http::Response& res) {
  const auto settings = manager_->settings();
  // The IP_ECHO_URL setting, when present, replaces the default echo service.
  const std::string url = settings->get("IP_ECHO_URL", setup::kDefaultIPEchoURL);
  const auto found = setup::DetectPublicIP(*platform::defaultHttpClient(), url, settings->caBundleFile());
  // Each of the three outcomes writes its own answer and returns.
  switch (found.outcome) {
    case setup::IPDetection::Outcome::RequestFailed:
      http::writeError(res, 500, "Failed to detect IP");
      return;
    case setup::IPDetection::Outcome::BadAnswer:
      http::writeError(res, 500, "Failed to parse IP");
      return;
    case setup::IPDetection::Outcome::Found:
      http::writeJSON(res, 200, nlohmann::json{{"ip", found.ip}});
      return;
  }
}

void SetupHandler::GenerateSSL(http::Request& req, http::Response& res) {
  std::string domain, email;
  if (!http::decodeJSON(req, {{"domain", &domain}, {"email", &email}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  // Both fields must be non-empty after decoding.
  if (domain.empty() || email.empty()) {
    http::writeError(res, 400, "Domain and email are required");
    return;
  }
  // The domain names a directory under /etc/letsencrypt/live and the certificate's subject.
  if (!platform::isValidDomainName(domain)) {
    http::writeError(res, 400, "Invalid domain name");
    return;
  }
  // An error starting the job answers 500. A job already in progress gives AlreadyRunning, which
  // answers 409.
  auto started = setup::StartCertificateJob(*manager_, domain, email);
  if (!started) {
    http::writeError(res, 500, "Failed to start SSL generation: " + started.error().message());
    return;
  }
  if (*started == setup::JobStart::AlreadyRunning) {
    http::writeError(res, 409, "SSL generation already running");
    return;
  }
  // The certificate's files are recorded under this domain once the job succeeds.
  if (auto st = setup::SaveEtcEnvValue(manager_->wizard(), "SSL_DOMAIN", domain); !st) {
    logging::logf("GenerateSSL: saving SSL_DOMAIN failed, the certificate will not be found: {}",
                  st.error().message());
  }
  http::writeMessage(res, 200, "SSL generation started");
}

void SetupHandler::MonitorSSLSetup(http::Request&, http::Response& res) {
  const std::string file = setup::sslOutputFile();
  nlohmann::json body;
  body["output"] = agent_client::ReadOutputFile(file);
  body["exit_code"] = agent_client::ReadExitCode(file);
  // The && short-circuits: the certificate is recorded only on exit code 0, and the restart
  // happens only when recording returns true.
  if (body["exit_code"] == 0 && setup::RecordPanelCertificate(*manager_)) {
    // The restart is started before this answer is written. The poll still receives the output and
    // the exit code.
    setup::RestartPanelServiceInBackground(*manager_->settings());
  }
  http::writeJSON(res, 200, body);
}

// ---- server setup -------------------------------------------------------------------------

void SetupHandler::RunSetup(http::Request& req, http::Response& res) {
  // This early check refuses before the body is parsed. StartServerSetup checks the status again
  // and reports WrongStatus if it changed in between.
  if (manager_->GetStatus() != setup::kNeedsSetup) {
    http::writeError(res, 400, "Setup not needed or already running");
    return;
  }
  std::string name, publicIP;
  if (!http::decodeJSON(req, {{"name", &name}, {"public_ip", &publicIP}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  if (name.empty() || publicIP.empty()) {
    http::writeError(res, 400, "Name and public IP are required");
    return;
  }
  const auto started = setup::StartServerSetup(*manager_, *agent_, name, publicIP);
  switch (started.outcome) {
    // This uses the same message as the early check, so a run that started between the two checks
    // looks the same to the client.
    case setup::ServerSetupStart::Outcome::WrongStatus:
      http::writeError(res, 400, "Setup not needed or already running");
      return;
    case setup::ServerSetupStart::Outcome::AgentMissing:
      http::writeError(res, 500, "Failed to download agent: " + started.error);
      return;
    case setup::ServerSetupStart::Outcome::StartFailed:
      http::writeError(res, 500, "Failed to start setup: " + started.error);
      return;
    case setup::ServerSetupStart::Outcome::Started:
      http::writeJSON(res, 200, nlohmann::json{{"status", setup::kSetupRunning}, {"message", "Server setup started"}});
      return;
  }
}

void SetupHandler::MonitorSetup(http::Request&, http::Response& res) {
  // MonitorServerSetup does all the reading. This handler only shapes the JSON answer.
  const auto progress = setup::MonitorServerSetup(*manager_);
  http::writeJSON(res, 200, nlohmann::json{{"output", progress.output}, {"status", progress.status}});
}

// ---- database provisioning ----------------------------------------------------------------

namespace {
// The shared refusal text for both database endpoints, used both at the early check and when the
// step reports WrongStatus.
constexpr const char* kDatabaseStepNotNeeded = "Database setup not needed at this stage";
}  // namespace

void SetupHandler::SetupDatabase(http::Request& req, http::Response& res) {
  // Only the call is logged, not the password.
  logging::logf("SetupDatabase handler");
  if (manager_->GetStatus() != setup::kNeedsDBSetup) {
    http::writeError(res, 400, kDatabaseStepNotNeeded);
    return;
  }
  std::string password;
  // The password is not checked here and is passed on as decoded, even if empty.
  if (!http::decodeJSON(req, {{"db_password", &password}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  const auto step = setup::runManualDatabaseSetup(*manager_, password);
  // Both Failed and NeedsManual answer 200, with the status still needs_db_setup and the error
  // text, so the wizard stays on the database step.
  switch (step.outcome) {
    case setup::DatabaseStep::Outcome::WrongStatus:
      http::writeError(res, 400, kDatabaseStepNotNeeded);
      return;
    case setup::DatabaseStep::Outcome::Done:
      http::writeJSON(res, 200, nlohmann::json{{"status", setup::kNeedsRegister}, {"message", "Database setup complete"}});
      return;
    case setup::DatabaseStep::Outcome::Failed:
    case setup::DatabaseStep::Outcome::NeedsManual:
      http::writeJSON(res, 200, nlohmann::json{{"status", setup::kNeedsDBSetup}, {"error", step.error}});
      return;
  }
}

void SetupHandler::AutoSetupDatabase(http::Request&, http::Response& res) {
  if (manager_->GetStatus() != setup::kNeedsDBSetup) {
    http::writeError(res, 400, kDatabaseStepNotNeeded);
    return;
  }
  // The automatic attempt takes nothing from the request body.
  const auto step = setup::runAutoDatabaseSetup(*manager_);
  switch (step.outcome) {
    case setup::DatabaseStep::Outcome::WrongStatus:
      http::writeError(res, 400, kDatabaseStepNotNeeded);
      return;
    case setup::DatabaseStep::Outcome::Done:
      http::writeJSON(res, 200, nlohmann::json{{"status", setup::kNeedsRegister}});
      return;
    case setup::DatabaseStep::Outcome::Failed:
    case setup::DatabaseStep::Outcome::NeedsManual:
      // On failure this carries needs_manual: true instead of error text, which leads the client
      // to the manual form.
      http::writeJSON(res, 200, nlohmann::json{{"status", setup::kNeedsDBSetup}, {"needs_manual", true}});
      return;
  }
}

// ---- administrator registration -----------------------------------------------------------

void SetupHandler::RegisterAdmin(http::Request& req, http::Response& res) {
  if (manager_->GetStatus() != setup::kNeedsRegister) {
    http::writeError(res, 400, "Registration not available at this stage");
    return;
  }
  setup::AdminForm form;
  if (!http::decodeJSON(req, {{"name", &form.name}, {"email", &form.email}, {"password", &form.password}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  // The session is tied to the caller's address. The result carries its own HTTP status, and 201
  // means the user was created.
  const auto registration = setup::RegisterAdmin(*manager_, form, sessionAddress(req.remoteAddr));
  // Any other status is passed through unchanged, with its error text.
  if (registration.status != 201) {
    http::writeError(res, registration.status, registration.error);
    return;
  }
  // The session cookie is set before the body, so the new administrator is signed in by this
  // answer.
  middleware::setSessionCookie(req, res, registration.sessionToken);
  http::writeJSON(res, 201, registration.user.toJSON());
}

}  // namespace drovanel::handlers
