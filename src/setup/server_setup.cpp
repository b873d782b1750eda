#include "setup/server_setup.hpp"

#include <cstdio>
#include <mutex>

#include "platform/paths.hpp"
#include "setup/agent_install.hpp"
#include "setup/settings.hpp"
#include "platform/log.hpp"

namespace drovanel::setup {

std::string setupServerOutputFile() { return paths().inTmp("setup_server.out"); }

ServerSetupStart StartServerSetup(Manager& manager, const agent_client::Agent& agent, std::string_view name,
                                  std::string_view publicIP) {
  // Server setup requests are taken one at a time (the agent download may take a while).
  std::lock_guard lock(manager.wizard().serverSetupStart);
  if (manager.GetStatus() != kNeedsSetup) return {ServerSetupStart::Outcome::WrongStatus, ""};
  if (auto st = EnsureAgent(manager.wizard()); !st) return {ServerSetupStart::Outcome::AgentMissing, st.error().message()};

  // The exit code of an earlier run must not be read as this run's once the status says
  // setup_running; the run removes it too, but only after the switch.
  const std::string out = setupServerOutputFile();
  std::remove((out + ".exit").c_str());

  // The running panel keeps both in its manager; only a later start would miss them.
  for (const auto& [key, value] : {std::pair{"SERVER_NAME", name}, std::pair{"SERVER_IP", publicIP}}) {
    if (auto st = SaveEtcEnvValue(manager.wizard(), key, value); !st) {
      logging::logf("RunSetup: saving {} failed: {}", key, st.error().message());
    }
  }
  manager.SetServerInfo(std::string(name), std::string(publicIP));
  if (!manager.CompareAndSetStatus(kNeedsSetup, kSetupRunning)) return {ServerSetupStart::Outcome::WrongStatus, ""};

  if (auto st = agent.RunNohup("setupServer", {}, true, out); !st) {
    manager.CompareAndSetStatus(kSetupRunning, kNeedsSetup);
    return {ServerSetupStart::Outcome::StartFailed, st.error().message()};
  }
  return {ServerSetupStart::Outcome::Started, ""};
}

ServerSetupProgress MonitorServerSetup(Manager& manager) {
  const std::string out = setupServerOutputFile();
  ServerSetupProgress progress{agent_client::ReadOutputFile(out), manager.GetStatus()};
  if (progress.status != kSetupRunning) return progress;

  const int code = agent_client::ReadExitCode(out);
  if (code == 0) {
    if (auto st = MarkSetupComplete(); !st) {
      logging::logf("Marking the server setup complete failed: {}", st.error().message());
    }
    manager.CompareAndSetStatus(kSetupRunning, kNeedsDBSetup);
  } else if (code > 0) {
    manager.CompareAndSetStatus(kSetupRunning, kNeedsSetup);
  }
  progress.status = manager.GetStatus();
  return progress;
}

}  // namespace drovanel::setup
