/*
 * Passes the administrator's queue and service actions to the agent. The listing's raw output is
 * parsed into the queue contract's form before it is answered. Delete, retry and flush share act,
 * which checks the ids with the contract's parser before running "queueAction". A restart takes
 * only the names the contract calls mail services. Bad input answers 400 or 404; agent or parse
 * failures answer 500.
 */
#include "handlers/queue.hpp"

#include <nlohmann/json.hpp>

#include "contract/operations.hpp"
#include "http/json.hpp"

namespace drovanel::handlers {

void QueueHandler::List(http::Request&, http::Response& res) {
  auto out = agent_->Run("listQueue", {});
  if (!out) {
    http::writeError(res, 500, "Failed to list the mail queue: " + out.error().message());
    return;
  }
  auto doc = contract::parseQueueList(*out);
  if (!doc) {
    http::writeError(res, 500, "Failed to list the mail queue: " + doc.error().message());
    return;
  }
  http::writeJSON(res, 200, contract::toJson(*doc));
}

// The ids are checked here as the agent checks them, so a bad one is the client's error (400)
// and never reaches the root process.
void QueueHandler::act(std::string_view action, http::Request& req, http::Response& res) {
  // Flush reads no body; the parser is given an empty JSON array instead.
  std::string ids = "[]";
  if (action != "flush") {
    // Parsing without exceptions yields a discarded value on malformed JSON, which is not an
    // object and so falls into the 400.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("ids")) {
      http::writeError(res, 400, "Invalid request body");
      return;
    }
    // Whatever type "ids" holds is turned back into JSON text; the contract parser decides whether
    // it is a valid list.
    ids = body["ids"].dump();
  }
  auto request = contract::parseQueueRequest(action, ids);
  if (!request) {
    http::writeError(res, 400, "Invalid queue ids: " + request.error().message());
    return;
  }
  // The ids sent are re-encoded from the parsed request, not copied from the body, so the agent
  // gets them in the contract's own form.
  auto out = agent_->Run("queueAction", {std::string(action), contract::encodeQueueIds(request->ids)});
  if (!out) {
    http::writeError(res, 500, "Queue action failed: " + out.error().message());
    return;
  }
  http::writeJSON(res, 200, nlohmann::json{{"message", "Queue action done"}, {"output", *out}});
}

void QueueHandler::Delete(http::Request& req, http::Response& res) { act("delete", req, res); }
void QueueHandler::Retry(http::Request& req, http::Response& res) { act("retry", req, res); }
void QueueHandler::Flush(http::Request& req, http::Response& res) { act("flush", req, res); }

void QueueHandler::RestartService(http::Request& req, http::Response& res) {
  const std::string name = req.param("name");
  // An unknown name answers 404 and never reaches the agent.
  if (!contract::isMailService(name)) {
    http::writeError(res, 404, "Unknown service");
    return;
  }
  auto out = agent_->Run("restartService", {name});
  if (!out) {
    http::writeError(res, 500, "Failed to restart " + name + ": " + out.error().message());
    return;
  }
  http::writeJSON(res, 200, nlohmann::json{{"message", name + " restarted"}, {"output", *out}});
}

}  // namespace drovanel::handlers
