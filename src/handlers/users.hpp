#pragma once
// The mailboxes of a mail domain. They live in the mail stack: every operation is one agent run,
// and the only trace in the database is the domain's seat count.

#include <memory>

#include "agent_client/agent.hpp"
#include "db/db.hpp"
#include "http/request.hpp"

namespace drovanel::handlers {

class UsersHandler {
 public:
  UsersHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent)
      : db_(std::move(db)), agent_(std::move(agent)) {}

  // GET /api/email-servers/{id}/users: {"email_server": record}
  void GetUsersPage(http::Request& req, http::Response& res);
  // GET /api/email-servers/{id}/get-users: {"users": the agent's list}
  void GetUsers(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/add-user {"username", "password", optional "quota_mb"}
  void AddUser(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/change-password {"username", "password"}
  void ChangePassword(http::Request& req, http::Response& res);

 private:
  // addUser or changePassword with the domain, the user name and the base64 password.
  void runMailboxCommand(http::Request& req, http::Response& res, bool add);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent_client::Agent> agent_;
};

std::shared_ptr<UsersHandler> NewUsersHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent);

}  // namespace drovanel::handlers
