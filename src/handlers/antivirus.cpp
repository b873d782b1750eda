/*
 * Serves the administrator's antivirus switch. Get asks the agent for the current state, parses it
 * and adds clamd's memory need and the host's total RAM. Put validates the body and launches the
 * on or off job through the JobGuard on one fixed output file, then hands the account's agent turn
 * to that job. Monitor reads that same file, so it always shows the latest switch.
 */
#include "handlers/antivirus.hpp"

#include <sys/sysinfo.h>

#include <nlohmann/json.hpp>

#include "contract/filter.hpp"
#include "handlers/agent_share.hpp"
#include "http/json.hpp"
#include "platform/paths.hpp"

namespace drovanel::handlers {

std::string antivirusOutputFile() { return paths().inTmp("drovanel_antivirus.out"); }

void AntivirusHandler::Get(http::Request&, http::Response& res) {
  auto out = agent_->Run("getAntivirus", {});
  if (!out) {
    http::writeError(res, 500, "Failed to read the virus scanning state: " + out.error().message());
    return;
  }
  auto doc = contract::parseAntivirusState(*out);
  if (!doc) {
    http::writeError(res, 500, "Failed to read the virus scanning state: " + doc.error().message());
    return;
  }
  struct sysinfo info {};
  // totalram is in units of mem_unit, so the product is bytes: 2097152 units of 4096 give 8 GiB. A
  // failed call reports 0.
  const std::uint64_t total = ::sysinfo(&info) == 0 ? static_cast<std::uint64_t>(info.totalram) * info.mem_unit : 0;
  http::writeJSON(res, 200,
                  nlohmann::json{{"enabled", doc->enabled},
                                 {"running", doc->running},
                                 {"signatures", doc->signatures},
                                 {"detail", doc->detail},
                                 {"memory_needed_bytes", kAntivirusMemoryBytes},
                                 {"memory_total_bytes", total}});
}

void AntivirusHandler::Put(http::Request& req, http::Response& res) {
  const auto body = nlohmann::json::parse(req.body, nullptr, false);
  // The size check rejects any key beside "enabled"; parsing without exceptions turns bad JSON
  // into a discarded value.
  if (body.is_discarded() || !body.is_object() || !body.contains("enabled") || !body["enabled"].is_boolean() || body.size() != 1) {
    http::writeError(res, 400, "Expected {\"enabled\": true or false}");
    return;
  }
  const bool on = body["enabled"].get<bool>();
  const std::string outputFile = antivirusOutputFile();
  auto started = jobs_.start(outputFile, [&] { return agent_->RunNohup("setAntivirus", {on ? "on" : "off"}, false, outputFile); });
  // A switch already under way is answered 409 rather than started twice.
  if (started.alreadyRunning) {
    http::writeError(res, 409, "Virus scanning is being switched already");
    return;
  }
  if (!started.launched) {
    http::writeError(res, 500, "Failed to start the job: " + started.launched.error().message());
    return;
  }
  // The turn is kept only once the launch succeeded, so the account stays charged until the job's
  // exit code appears or jobLimit passes.
  keepTurnForJob(req, outputFile);
  http::writeJSON(res, 200,
                  nlohmann::json{{"message", on ? "Turning virus scanning on" : "Turning virus scanning off"}, {"output_file", outputFile}});
}

void AntivirusHandler::Monitor(http::Request&, http::Response& res) {
  // The exit code first: once it shows the end, the output read after it is complete.
  const std::string outputFile = antivirusOutputFile();
  const int exitCode = agent_client::ReadExitCode(outputFile);
  std::string output = agent_client::ReadOutputFile(outputFile);
  http::writeJSON(res, 200, nlohmann::json{{"exit_code", exitCode}, {"output", std::move(output)}});
}

}  // namespace drovanel::handlers
