#pragma once
// Start-up: settings files, the agent handle, the setup manager and its detection, the routers,
// the automatic updater, and the two listeners.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent_client/agent.hpp"
#include "app/routes.hpp"
#include "http/server.hpp"
#include "platform/error.hpp"
#include "platform/settings.hpp"
#include "setup/manager.hpp"

namespace drovanel::app {

// The settings of start-up: environment (the process's variables), then ".env" from the working
// directory, then the configuration file; neither file overrides a variable already present,
// and a missing or malformed file contributes nothing. NOTIFY_SOCKET is left out, so no child
// (sudo, the agent, shell jobs) can speak for the service.
env::Settings loadSettingsFiles(env::Settings::Map environment);

// The limits of client connections: defaults, the HTTP_ settings, and the cap fitted to the
// descriptors the process can get (its own limit is raised as needed).
http::ServerLimits serverLimitsFromSettings(const env::Settings& settings);

// A running panel: both listeners serving one root handler.
class Panel {
 public:
  struct Options {
    std::string port;            // the main listener (PORT)
    std::string secondPort;      // the always-plain listener
    // The panel's settings: read by every part, replaced by the wizard's saves.
    std::shared_ptr<env::SettingsStore> settings;
    bool startUpdater = true;
    // How often a finished host whose database was unreachable looks for it again.
    std::chrono::milliseconds databaseRetryInterval{kDatabaseRetryInterval};
  };
  static constexpr std::chrono::milliseconds kDatabaseRetryInterval{3000};
  // Detects the status, builds the routers, starts the updater and both listeners. A failure of
  // the second listener is only logged; a failure of the main listener is the error returned.
  static Result<std::unique_ptr<Panel>> start(const Options& options);

  ~Panel();
  void wait() { server_->wait(); }
  void stop();

  const std::shared_ptr<setup::Manager>& manager() const { return manager_; }
  const std::shared_ptr<agent_client::Agent>& agent() const { return agent_; }
  RootHandler& root() { return *root_; }
  unsigned short mainPort() const { return mainPort_; }
  unsigned short secondPort() const { return secondPort_; }

 private:
  std::shared_ptr<setup::Manager> manager_;
  std::shared_ptr<agent_client::Agent> agent_;
  std::shared_ptr<RootHandler> root_;
  std::unique_ptr<http::Server> server_;
  unsigned short mainPort_ = 0;
  unsigned short secondPort_ = 0;

  // While a host with an administrator sits at needs_db_setup, detection runs again every
  // interval until the database answers; then the status moves on (to ready) by itself.
  void watchDatabase(std::chrono::milliseconds interval);
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  bool stopping_ = false;
  std::thread watcher_;
};

// The process entry point: serves, or with "download-agent" fetches the agent and exits.
int main(int argc, char** argv);

}  // namespace drovanel::app
