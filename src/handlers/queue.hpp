#pragma once
// The administrator's hold on the mail host: the Postfix mail queue (listed, messages deleted or
// retried, the whole queue flushed) and the restart of a mail service, each through the agent.

#include <memory>

#include "agent_client/agent.hpp"
#include "http/request.hpp"

namespace drovanel::handlers {

class QueueHandler {
 public:
  explicit QueueHandler(std::shared_ptr<agent_client::Agent> agent) : agent_(std::move(agent)) {}

  // GET /api/admin/queue: {"total", "messages": [{id, queue, sender, recipients, size,
  // arrival_time, age_seconds, reason}]}, oldest first.
  void List(http::Request& req, http::Response& res);
  // POST /api/admin/queue/delete and /retry {"ids": [...]}; POST /api/admin/queue/flush.
  void Delete(http::Request& req, http::Response& res);
  void Retry(http::Request& req, http::Response& res);
  void Flush(http::Request& req, http::Response& res);
  // POST /api/admin/services/{name}/restart: one of the mail stack's services.
  void RestartService(http::Request& req, http::Response& res);

 private:
  void act(std::string_view action, http::Request& req, http::Response& res);

  std::shared_ptr<agent_client::Agent> agent_;
};

}  // namespace drovanel::handlers
