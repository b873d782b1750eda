/*
 * Holds the process's setup status, database pool and server name and address behind one shared
 * mutex. Getters take a shared lock and return copies, while setters take the exclusive lock.
 */
#include "setup/manager.hpp"

#include <mutex>

namespace drovanel::setup {

std::shared_ptr<Manager> NewManager(std::shared_ptr<env::SettingsStore> settings) {
  return std::make_shared<Manager>(std::move(settings));
}

SetupStatus Manager::GetStatus() const {
  std::shared_lock lock(mu_);
  return status_;
}

void Manager::SetStatus(std::string_view status) {
  std::unique_lock lock(mu_);
  status_ = std::string(status);
}

// Comparing and writing happen under one exclusive lock, so no SetStatus call can land between the
// check and the write.
bool Manager::CompareAndSetStatus(std::string_view from, std::string_view to) {
  std::unique_lock lock(mu_);
  if (status_ != from) return false;
  status_ = std::string(to);
  return true;
}

// Returns a copy of the shared_ptr, so the caller's pool stays alive even if SetDB replaces it
// afterwards.
DB Manager::GetDB() const {
  std::shared_lock lock(mu_);
  return db_;
}

void Manager::SetDB(DB db) {
  std::unique_lock lock(mu_);
  db_ = std::move(db);
}

void Manager::SetServerInfo(std::string name, std::string ip) {
  std::unique_lock lock(mu_);
  serverName_ = std::move(name);
  serverIP_ = std::move(ip);
}

std::pair<std::string, std::string> Manager::GetServerInfo() const {
  std::shared_lock lock(mu_);
  return {serverName_, serverIP_};
}

}  // namespace drovanel::setup
