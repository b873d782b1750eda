#pragma once
// The wizard step that has the agent install the mail stack (setupServer, in the background)
// and the monitor that moves the wizard on when it has ended. Blocking: worker threads only.

#include <string>
#include <string_view>

#include "agent_client/agent.hpp"
#include "setup/manager.hpp"

namespace drovanel::setup {

// The output file of the agent's setupServer run: <tmp>/setup_server.out (and its ".exit").
std::string setupServerOutputFile();

struct ServerSetupStart {
  enum class Outcome {
    Started,        // status setup_running, the agent run launched
    WrongStatus,    // the status is not needs_setup (also when another request won the race)
    AgentMissing,   // the agent could not be fetched: `error` holds why; nothing recorded
    StartFailed,    // the run could not be launched: status back to needs_setup
  };
  Outcome outcome = Outcome::WrongStatus;
  std::string error;
};

// At needs_setup: makes sure the agent is present, saves SERVER_NAME and SERVER_IP (failures
// ignored), records them in the manager, switches to setup_running and starts the agent's
// setupServer with `local` set. Requests are taken one at a time, so exactly one of several
// overlapping requests starts a run; the switch itself is the manager's test-and-set.
ServerSetupStart StartServerSetup(Manager& manager, const agent_client::Agent& agent, std::string_view name,
                                  std::string_view publicIP);

struct ServerSetupProgress {
  std::string output;  // the run's output so far
  SetupStatus status;  // the status after this poll
};

// Reads the run's output; at setup_running acts on its exit code: 0 writes ".setup_complete"
// (failure ignored) and moves to needs_db_setup, above 0 back to needs_setup, none yet nothing.
ServerSetupProgress MonitorServerSetup(Manager& manager);

}  // namespace drovanel::setup
