#include "handlers/emailserver.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "handlers/domain_access.hpp"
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
                                                          std::shared_ptr<agent_client::Agent> agent) {
  return std::make_shared<EmailServerHandler>(std::move(db), std::move(agent));
}

void EmailServerHandler::List(http::Request& req, http::Response& res) {
  auto servers = models::GetEmailServersByUserID(*db_, currentUser(req).ID);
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
  auto created = models::CreateEmailServerIfDomainFree(*db_, domain, subdomain, user.ID);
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
  // The row goes even when the agent fails or is missing, so the result is not looked at. Names
  // that the agent could not take (a row from before names were checked) never reach it.
  if (platform::isValidDomainName(server->Domain) && platform::isValidHostName(server->Subdomain)) {
    if (auto out = agent_->Run("removeEmailServer", {server->Domain, server->Subdomain}); !out) {
      logging::logf("Delete: removeEmailServer for {} failed, the row goes anyway: {}", server->Domain,
                    out.error().message());
    }
  }
  if (!models::DeleteEmailServer(*db_, server->ID)) {
    http::writeError(res, 500, "Failed to delete email server");
    return;
  }
  http::writeMessage(res, 200, "Email server deleted");
}

void EmailServerHandler::Setup(http::Request& req, http::Response& res) {
  auto server = requireEmailServer(*db_, req, res, kRoutes);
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
