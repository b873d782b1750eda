#include "handlers/emailserver.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "handlers/agent_share.hpp"
#include "handlers/domain_access.hpp"
#include "middleware/tenancy.hpp"
#include "platform/crypto.hpp"
#include "http/json.hpp"
#include "models/emailserver.hpp"
#include "platform/names.hpp"
#include "platform/paths.hpp"
#include "platform/log.hpp"

namespace drovanel::handlers {

namespace {
constexpr DomainRoutes kRoutes = DomainRoutes::EmailServers;
}

std::string setupOutputFile(std::uint64_t id) { return paths().inTmp(fmt::format("setup_{}.out", id)); }

std::shared_ptr<EmailServerHandler> NewEmailServerHandler(std::shared_ptr<db::Pool> db,
                                                          std::shared_ptr<agent_client::Agent> agent,
                                                          std::shared_ptr<const env::SettingsStore> settings) {
  return std::make_shared<EmailServerHandler>(std::move(db), std::move(agent), std::move(settings));
}

Status removeFromHost(const agent_client::Agent& agent, const models::EmailServer& server) {
  if (!platform::isValidDomainName(server.Domain) || !platform::isValidHostName(server.Subdomain)) return {};
  auto out = agent.Run("removeEmailServer", {server.Domain, server.Subdomain});
  if (!out) return out.error();
  return {};
}

void EmailServerHandler::List(http::Request& req, http::Response& res) {
  const auto& user = currentUser(req);
  if (req.queryParam("all") == "true") {
    if (!user.isAdmin()) {
      http::writeError(res, 403, middleware::kAdministratorOnly);
      return;
    }
    auto all = models::GetAllEmailServers(*db_);
    if (!all) {
      http::writeError(res, 500, "Failed to list email servers");
      return;
    }
    Json out = Json::array();
    for (const auto& s : *all) out.push_back(s.toJSON());
    http::writeJSON(res, 200, out);
    return;
  }
  auto servers = models::GetEmailServersByUserID(*db_, user.ID);
  if (!servers) {
    http::writeError(res, 500, "Failed to list email servers");
    return;
  }
  http::writeJSON(res, 200, emailServersJSON(*servers));
}

void EmailServerHandler::Create(http::Request& req, http::Response& res) {
  const auto& user = currentUser(req);
  std::string domain, subdomain;
  if (!http::decodeJSON(req, {{"domain", &domain}, {"subdomain", &subdomain}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  if (domain.empty()) {
    http::writeError(res, 400, "Domain is required");
    return;
  }
  if (subdomain.empty()) subdomain = "mail";
  // The host's own names carry root's and postmaster's mail: no account takes them over.
  if (settings_ && isReservedDomain(domain, *settings_->current())) {
    http::writeError(res, 409, "Domain is reserved for this host");
    return;
  }
  // Both names end up in the mail stack's maps and paths and in DNS record names.
  if (!platform::isValidDomainName(domain)) {
    http::writeError(res, 400, kInvalidDomain);
    return;
  }
  if (!platform::isValidHostName(subdomain)) {
    http::writeError(res, 400, kInvalidSubdomain);
    return;
  }
  // One name, one owner: the agent keys everything on the domain, so a second account with the
  // same name would act on the first one's live mail.
  // A user's domain reaches the mail stack only once its owner has shown control of the name (a
  // TXT record with this token); the host's administrator is trusted.
  const bool verified = user.isAdmin() || !middleware::domainVerificationRequired(req);
  std::string token;
  if (!verified) {
    auto bytes = crypto::randomBytes(16);
    if (!bytes) {
      http::writeError(res, 500, "Failed to create email server");
      return;
    }
    token = crypto::hex(*bytes);
  }
  auto created = models::CreateEmailServerIfDomainFree(*db_, domain, subdomain, user.ID, verified, token);
  if (!created && created.error().is(ErrorKind::Duplicate)) {
    http::writeError(res, 409, "An email server for this domain already exists");
    return;
  }
  if (!created) {
    http::writeError(res, 500, "Failed to create email server");
    return;
  }
  http::writeJSON(res, 201, created->toJSON());
}

void EmailServerHandler::Get(http::Request& req, http::Response& res) {
  auto server = requireEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  http::writeJSON(res, 200, server->toJSON());
}

void EmailServerHandler::Delete(http::Request& req, http::Response& res) {
  auto server = requireEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  // The row stays while anything of the domain is left on the host: a later owner of the name
  // must find no mail or key of this one.
  if (auto st = removeFromHost(*agent_, *server); !st) {
    http::writeError(res, 500, "Failed to remove email server from the host: " + st.error().message());
    return;
  }
  if (!models::DeleteEmailServer(*db_, server->ID)) {
    http::writeError(res, 500, "Failed to delete email server");
    return;
  }
  http::writeMessage(res, 200, "Email server deleted");
}

void EmailServerHandler::Setup(http::Request& req, http::Response& res) {
  auto server = requireVerifiedEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  if (!requireAgentSafeNames(*server, res)) return;
  // A failed count reads as 0: the single-domain setup.
  auto owned = models::GetEmailServersByUserID(*db_, server->UserID);
  const std::size_t count = owned ? owned->size() : 0;
  const char* fn = count >= 2 ? "setupEmailServerMultidomain" : "setupEmailServer";

  const std::string outputFile = setupOutputFile(server->ID);
  auto started = setupJobs_.start(outputFile, [&] {
    return agent_->RunNohup(fn, {server->Domain, server->Subdomain}, false, outputFile);
  });
  if (started.alreadyRunning) {
    http::writeError(res, 409, "A job for this email server is already running");
    return;
  }
  if (!started.launched) {
    http::writeError(res, 500, "Failed to start setup: " + started.launched.error().message());
    return;
  }
  keepTurnForJob(req, outputFile);
  http::writeJSON(res, 200, nlohmann::json{{"message", "Setup started"}, {"output_file", outputFile}});
}

void EmailServerHandler::Monitor(http::Request& req, http::Response& res) {
  auto server = requireEmailServer(*db_, req, res, kRoutes);
  if (!server) return;
  // The exit code lets a client show the job's end (-1 while it runs or before the first run);
  // read first, so that once it shows the end the output read after it is complete.
  const std::string outputFile = setupOutputFile(server->ID);
  const int exitCode = agent_client::ReadExitCode(outputFile);
  std::string output = agent_client::ReadOutputFile(outputFile);
  http::writeJSON(res, 200, nlohmann::json{{"exit_code", exitCode}, {"output", std::move(output)}});
}

}  // namespace drovanel::handlers
