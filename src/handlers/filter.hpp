#pragma once
// A mail domain's filter: its spam thresholds, greylisting and send limit, and the filter's last
// verdicts on its mail. The settings live in the mail stack: each request is one agent run.

#include <memory>

#include <string>
#include <vector>

#include "agent_client/agent.hpp"
#include "contract/filter.hpp"
#include "http/json.hpp"
#include "db/db.hpp"
#include "http/request.hpp"

namespace drovanel::handlers {

class FilterHandler {
 public:
  FilterHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent)
      : db_(std::move(db)), agent_(std::move(agent)) {}

  // GET /api/email-servers/{id}/filter: {"settings": {add_header, junk, reject, greylist, send_limit}}
  void GetSettings(http::Request& req, http::Response& res);
  // PUT /api/email-servers/{id}/filter with any of those fields: the settings as they are then
  void SaveSettings(http::Request& req, http::Response& res);
  // GET /api/email-servers/{id}/filter/history: {"verdicts": [{time, sender, recipient, score, action}]}
  void GetHistory(http::Request& req, http::Response& res);
  // GET /api/email-servers/{id}/filter/limit-hits: {"hits": [{mailbox, time, limit}]}, newest
  // first: the domain's mailboxes that reached the send limit.
  void GetLimitHits(http::Request& req, http::Response& res);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent_client::Agent> agent_;
};

// The hits of the domain's own mailboxes as the panel answers them: [{mailbox, time, limit}].
Json sendLimitHitsJSON(const std::vector<contract::SendLimitHit>& hits, const std::string& domain);

std::shared_ptr<FilterHandler> NewFilterHandler(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent);

}  // namespace drovanel::handlers
