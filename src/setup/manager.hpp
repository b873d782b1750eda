#pragma once
// The setup status and the one Manager of the process that carries it.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/settings.hpp"
#include "setup/wizard_state.hpp"

namespace drovanel::db {
class Pool;
}

namespace drovanel::setup {

// The seven setup statuses, in wizard order. (Named SetupStatus: Status is the error alias.)
using SetupStatus = std::string;
inline constexpr std::string_view kNeedsUpdate = "needs_update";
inline constexpr std::string_view kNeedsSSL = "needs_ssl";
inline constexpr std::string_view kNeedsSetup = "needs_setup";
inline constexpr std::string_view kSetupRunning = "setup_running";
inline constexpr std::string_view kNeedsDBSetup = "needs_db_setup";
inline constexpr std::string_view kNeedsRegister = "needs_register";
inline constexpr std::string_view kReady = "ready";

using DB = std::shared_ptr<db::Pool>;

// Status, database handle and server information behind one read/write lock. Every operation
// holds the lock for one read or one write only. Safe to call from any thread.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(std::shared_ptr<env::SettingsStore> settings) : wizard_(std::move(settings)) {}

  // The settings now: a snapshot to keep for the whole request.
  env::SettingsPtr settings() const { return wizard_.settings()->current(); }
  const std::shared_ptr<env::SettingsStore>& settingsStore() const { return wizard_.settings(); }
  WizardState& wizard() { return wizard_; }

  SetupStatus GetStatus() const;
  void SetStatus(std::string_view status);
  // Sets the status to `to` only if it is `from` now; true when it did. One atomic step, so
  // two requests can never both start the same wizard step.
  bool CompareAndSetStatus(std::string_view from, std::string_view to);

  DB GetDB() const;
  void SetDB(DB db);

  void SetServerInfo(std::string name, std::string ip);
  std::pair<std::string, std::string> GetServerInfo() const;

  // Detects the status from markers, settings and the database, stores and returns it.
  SetupStatus DetectStatus();
  // At needs_db_setup only: detects again and, when the database is usable now, takes the new
  // status and handle (unless a wizard step moved the status meanwhile). True when it moved.
  bool RetryDatabaseDetection();

 private:
  mutable std::shared_mutex mu_;
  SetupStatus status_{kNeedsSetup};
  DB db_;
  std::string serverName_;
  std::string serverIP_;
  WizardState wizard_;
};

// A Manager over the given settings (an empty store when none is given).
std::shared_ptr<Manager> NewManager(std::shared_ptr<env::SettingsStore> settings);

}  // namespace drovanel::setup
