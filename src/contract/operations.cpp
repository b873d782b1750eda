/*
 * Holds the rules both programs apply to the mail queue and to service restarts: the mail service
 * names, the shape of a Postfix queue id, and the checks on a queue action and its ids.
 * parseQueueRequest maps the action word first, then parses the id array and checks it in a fixed
 * order, so the first fault found is the one reported. encodeQueueIds writes the array that
 * parseQueueRequest reads. The queue list is printed and parsed as JSON, and parsing it also
 * rejects any message whose id is not a queue id.
 */
#include "contract/operations.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace drovanel::contract {

using ordered_json = nlohmann::ordered_json;

// Built once on first call; its order is the order services are shown in.
const std::vector<std::string>& mailServices() {
  static const std::vector<std::string> names = {"postfix", "dovecot", "rspamd", "redis-server", "postsrsd", "mariadb"};
  return names;
}

bool isMailService(std::string_view name) {
  const auto& names = mailServices();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Length is checked before characters: "ALL" fails on length, "-abcdef" fails on the hyphen, and
// ten hexadecimal digits pass.
bool isQueueId(std::string_view id) {
  if (id.size() < 6 || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// The final return is reached only for a value outside the three enumerators.
std::string_view queueActionName(QueueAction action) {
  switch (action) {
    case QueueAction::remove: return "delete";
    case QueueAction::retry: return "retry";
    case QueueAction::flush: return "flush";
  }
  return "";
}

// The word "delete" maps to QueueAction::remove. The action is checked before the ids, the count
// before any id, and the flush rules only after the loop, so a bad id is reported even when flush
// was given ids.
Result<QueueRequest> parseQueueRequest(std::string_view action, std::string_view idsJson) {
  QueueRequest out;
  if (action == "delete") out.action = QueueAction::remove;
  else if (action == "retry") out.action = QueueAction::retry;
  else if (action == "flush") out.action = QueueAction::flush;
  else return Error("queue action must be delete, retry or flush");
  const auto ids = ordered_json::parse(idsJson, nullptr, false);
  if (ids.is_discarded() || !ids.is_array()) return Error("queue ids must be a JSON array of queue ids");
  // With 1001 ids this fails before any id is looked at.
  if (ids.size() > kQueueActionLimit) return Error(fmt::format("at most {} queue ids at once", kQueueActionLimit));
  std::set<std::string> seen;
  for (const auto& id : ids) {
    // dump shows the element as it was given, so a number 5 reads "not a queue id: 5".
    if (!id.is_string() || !isQueueId(id.get_ref<const std::string&>())) return Error("not a queue id: " + id.dump());
    // insert reports false for an id already in the set, so the second copy is the one named.
    if (!seen.insert(id.get<std::string>()).second) return Error("queue id given twice: " + id.get<std::string>());
    out.ids.push_back(id.get<std::string>());
  }
  if (out.action == QueueAction::flush && !out.ids.empty()) return Error("flush takes no queue ids");
  if (out.action != QueueAction::flush && out.ids.empty()) return Error("no queue id given");
  return out;
}

// An empty vector gives "[]", the argument flush needs.
std::string encodeQueueIds(const std::vector<std::string>& ids) { return ordered_json(ids).dump(); }

ordered_json toJson(const QueueList& doc) {
  ordered_json messages = ordered_json::array();
  for (const auto& m : doc.messages) {
    messages.push_back({{"id", m.id},
                        {"queue", m.queue},
                        {"sender", m.sender},
                        {"recipients", m.recipients},
                        {"size", m.size},
                        {"arrival_time", m.arrival_time},
                        {"age_seconds", m.age_seconds},
                        {"reason", m.reason}});
  }
  // total is copied as given and may exceed the number of messages listed.
  return {{"total", doc.total}, {"messages", std::move(messages)}};
}

std::string print(const QueueList& doc) { return toJson(doc).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Result<QueueList> parseQueueList(std::string_view json) {
  const auto doc = ordered_json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("queue list: not a JSON object");
  try {
    QueueList out;
    doc.at("total").get_to(out.total);
    for (const auto& m : doc.at("messages")) {
      QueuedMessage q;
      m.at("id").get_to(q.id);
      m.at("queue").get_to(q.queue);
      m.at("sender").get_to(q.sender);
      m.at("recipients").get_to(q.recipients);
      m.at("size").get_to(q.size);
      m.at("arrival_time").get_to(q.arrival_time);
      m.at("age_seconds").get_to(q.age_seconds);
      m.at("reason").get_to(q.reason);
      // The id is checked after all of the message's fields are read; a bad id drops every message
      // read so far.
      if (!isQueueId(q.id)) return Error("queue list: not a queue id: " + q.id);
      out.messages.push_back(std::move(q));
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("queue list: {}", e.what()));
  }
}

}  // namespace drovanel::contract
