#pragma once
// What the wizard's steps share while the panel runs: the settings and the locks that keep two
// requests from running one step at once. One WizardState belongs to each Manager, so a running
// panel has exactly one and every test builds its own.

#include <memory>
#include <mutex>

#include "platform/settings.hpp"

namespace drovanel::setup {

// Concurrency rules of the wizard, all in one place:
//
// - settings: readers take `settings()->current()` once and keep that snapshot for the whole
//   request or job; a save (SaveEtcEnvValue) holds `configFile` while it rewrites the
//   configuration file and then publishes the new snapshot, so the file and the snapshot change
//   in the same order and a failed write publishes nothing.
// - `agentFetch`: one agent download at a time (the wizard's re-download, EnsureAgent before
//   the server set-up, the download-agent mode), so two never write the same temporary file.
// - `serverSetupStart`: the check of the status and the start of the server set-up job are one
//   step.
// - `provisioning`: one database step (manual or automatic) at a time; each may change the root
//   password and DB_PASSWORD.
// - `registration`: one first-administrator registration at a time, so two requests cannot
//   both find "no user yet".
// - `certificate` guards `certificateRunning`: while a certificate job of this process runs
//   another is refused; the job's exit callback clears it.
//
// Order: a step's own lock comes first; inside it the server set-up may take `agentFetch`, and
// any step may save a setting (`configFile`, and inside that the store's own locks). Nothing
// takes them in the other order. The setup status and the database handle have their own lock
// in the Manager, held for one read or write only.
class WizardState {
 public:
  explicit WizardState(std::shared_ptr<env::SettingsStore> settings)
      : settings_(settings ? std::move(settings) : std::make_shared<env::SettingsStore>()) {}

  const std::shared_ptr<env::SettingsStore>& settings() const { return settings_; }

  std::mutex configFile;
  std::mutex agentFetch;
  std::mutex serverSetupStart;
  std::mutex provisioning;
  std::mutex registration;

  std::mutex certificate;
  bool certificateRunning = false;  // guarded by certificate

 private:
  const std::shared_ptr<env::SettingsStore> settings_;
};

}  // namespace drovanel::setup
