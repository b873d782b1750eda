#pragma once
// The outbound relay (smarthost) of a mail domain: the saved settings, and saving new ones that
// the agent then applies to the mail stack.

#include <memory>
#include <optional>
#include <string>

#include "agent_client/agent.hpp"
#include "db/db.hpp"
#include "handlers/jobs.hpp"
#include "http/request.hpp"

namespace drovanel::handlers {

class RelayHandler {
 public:
  RelayHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent)
      : db_(std::move(db)), agent_(std::move(agent)) {}

  // GET /api/email-servers/{id}/outbound-relay: {"email_server": record, "relay": record or null}
  void GetRelayPage(http::Request& req, http::Response& res);
  // POST /api/email-servers/{id}/outbound-relay {"smtp_endpoint", "smtp_username", "smtp_password"}:
  // only the domain's own mail leaves through it. An empty endpoint removes the domain's relay.
  void SaveRelay(http::Request& req, http::Response& res);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent_client::Agent> agent_;
  // Saves of one mail domain's relay run one at a time: the save is a read followed by an
  // insert or an update, and the table does not make the domain unique.
  KeyedMutex saves_;
};

// The fields of a relay form, read from the request body.
struct RelayFields {
  std::string endpoint;
  std::string username;
  std::string password;
};
// The fields of the body, or nothing once the request has been answered 400. An empty endpoint
// passes (it removes a relay); any other has to be one Postfix can take.
std::optional<RelayFields> readRelayFields(const http::Request& req, http::Response& res);

std::shared_ptr<RelayHandler> NewRelayHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent);

}  // namespace drovanel::handlers
