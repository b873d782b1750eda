#pragma once
// The host record of the logged-in user: its name and public address, with the user's mail
// domains on reading.

#include <memory>

#include "agent_client/agent.hpp"
#include "db/db.hpp"
#include "http/request.hpp"

namespace drovanel::handlers {

class ServerHandler {
 public:
  ServerHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent)
      : db_(std::move(db)), agent_(std::move(agent)) {}

  // GET /api/server: {"email_servers": [...], "server": record or null}
  void GetServer(http::Request& req, http::Response& res);
  // POST /api/server: saves name and public_ip, answers the record as read back.
  void CreateOrUpdateServer(http::Request& req, http::Response& res);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent_client::Agent> agent_;  // not used by these operations
};

std::shared_ptr<ServerHandler> NewServerHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent);

}  // namespace drovanel::handlers
