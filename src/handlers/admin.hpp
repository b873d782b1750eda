#pragma once
// The host administrator's routes: the accounts of the panel and the host's default relay; and
// the removal of an account (the administrator's, or one's own), which takes the account's mail
// domains off the host before any row goes. Every operation blocks (database, agent): it runs on
// a worker thread.

#include <cstdint>
#include <memory>
#include <mutex>

#include "agent_client/agent.hpp"
#include "db/db.hpp"
#include "http/request.hpp"
#include "platform/settings.hpp"

namespace drovanel::handlers {

class AdminHandler {
 public:
  // settings: for the host's own name, the sender of the host relay's test (none without it).
  AdminHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent,
               std::shared_ptr<const env::SettingsStore> settings = nullptr)
      : db_(std::move(db)), agent_(std::move(agent)), settings_(std::move(settings)) {}

  // GET /api/admin/users: [{id, name, email, role, created_at, domains}], oldest first.
  void ListUsers(http::Request& req, http::Response& res);
  // PATCH /api/admin/users/{id} {"role": "admin" | "user"}: the account as it is now. Demoting
  // the host's last administrator is 409.
  void UpdateUser(http::Request& req, http::Response& res);
  // DELETE /api/admin/users/{id}: the account's domains leave the host, then the account goes.
  void DeleteUser(http::Request& req, http::Response& res);
  // DELETE /api/profile: the same for the signed-in account, whose cookie is then cleared.
  void DeleteOwnAccount(http::Request& req, http::Response& res);

  // GET /api/admin/relay: {"relay": {smtp_endpoint, smtp_username, updated_at} or null}
  void GetHostRelay(http::Request& req, http::Response& res);
  // POST /api/admin/relay {"smtp_endpoint", "smtp_username", "smtp_password"}: the relay of every
  // domain without one of its own; an empty endpoint removes it.
  void SaveHostRelay(http::Request& req, http::Response& res);
  // POST /api/admin/relay/test {"to"}: a test message from postmaster@<SERVER_NAME>. The host's
  // own name has no relay of its own, so the message leaves through the host relay.
  void TestHostRelay(http::Request& req, http::Response& res);

 private:
  // Removes the account and, first, its mail domains from the host; answers every failure.
  // True once the account is gone.
  bool removeAccount(std::uint64_t id, http::Response& res);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent_client::Agent> agent_;
  std::shared_ptr<const env::SettingsStore> settings_;
  // Saves of the host relay, one at a time, so the mail stack ends with the values stored last.
  std::mutex relaySaves_;
};

std::shared_ptr<AdminHandler> NewAdminHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent,
                                              std::shared_ptr<const env::SettingsStore> settings = nullptr);

}  // namespace drovanel::handlers
