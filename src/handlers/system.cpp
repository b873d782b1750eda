/*
 * Reports the state of the watched systemd units, and starts and follows the manual package
 * update. GetStatus runs `systemctl is-active` once for each unit in kWatchedServices, with the
 * environment from the current settings. StartUpdate and MonitorUpdate are linked only through
 * setup::manualUpdateOutputFile.
 */
#include "handlers/system.hpp"

#include <nlohmann/json.hpp>

#include "http/json.hpp"
#include "platform/process.hpp"
#include "setup/autoupdate.hpp"

namespace drovanel::handlers {

namespace {

// A string of blanks only gives an empty result. For example, "active\n" becomes "active".
std::string trimmed(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  // The length is last minus first plus one. For "  active\n", first is 2 and last is 7, giving
  // "active" of length 6.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string serviceState(const env::Settings& settings, const std::string& unit) {
  auto run = platform::runProcess({.argv = {"systemctl", "is-active", unit}, .environment = settings.environment()});
  // Any non-zero exit code discards the printed text, so the state is then reported as "inactive".
  if (!run || run->exitCode != 0) return "inactive";
  return trimmed(run->out);
}

std::shared_ptr<SystemHandler> NewSystemHandler(std::shared_ptr<agent_client::Agent> agent,
                                                std::shared_ptr<env::SettingsStore> settings) {
  return std::make_shared<SystemHandler>(std::move(agent), std::move(settings));
}

void SystemHandler::GetStatus(http::Request&, http::Response& res) {
  nlohmann::json services = nlohmann::json::object();
  // One settings snapshot serves every unit in this answer.
  const auto settings = settings_->current();
  for (const char* unit : kWatchedServices) services[unit] = serviceState(*settings, unit);
  http::writeJSON(res, 200, nlohmann::json{{"services", services}});
}

void SystemHandler::StartUpdate(http::Request&, http::Response& res) {
  // The settings are read on each call, so a change applies to the next update started.
  if (auto started = setup::RunUpdate(*settings_->current(), setup::manualUpdateOutputFile()); !started) {
    http::writeError(res, 500, "Failed to start update: " + started.error().message());
    return;
  }
  http::writeMessage(res, 200, "Update started");
}

void SystemHandler::MonitorUpdate(http::Request&, http::Response& res) {
  const std::string outputFile = setup::manualUpdateOutputFile();
  // An ad hoc object, written with sorted keys like every answer built from a map.
  nlohmann::json body;
  body["output"] = agent_client::ReadOutputFile(outputFile);
  body["exit_code"] = agent_client::ReadExitCode(outputFile);
  http::writeJSON(res, 200, body);
}

}  // namespace drovanel::handlers
