#pragma once
// The host operations the panel asks of the agent beyond configuration: the mail queue and the
// restart of a mail service. Both programs check what they send or take against these rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace drovanel::contract {

// The mail stack's services, in the order they are shown: what healthcheck reports and what
// restartService accepts. A service added to the stack is added here.
const std::vector<std::string>& mailServices();
bool isMailService(std::string_view name);

// A Postfix queue id: letters and digits only (the short hexadecimal form and the long form),
// 6 to 32 of them, so neither an option ("-...") nor postsuper's "ALL" can pass for one.
bool isQueueId(std::string_view id);

// The most messages listQueue describes; a longer queue is counted whole but listed in part.
inline constexpr std::size_t kQueueListLimit = 1000;
// The most ids one queueAction takes.
inline constexpr std::size_t kQueueActionLimit = 1000;

// queueAction <action> <ids>: the action and the ids as a JSON array of strings ("[]" for
// flush, which takes none). A wrong action, an id that is not a queue id, a repeated id or ids
// given to flush are errors naming the first fault.
enum class QueueAction { remove, retry, flush };
struct QueueRequest {
  QueueAction action = QueueAction::flush;
  std::vector<std::string> ids;
};
Result<QueueRequest> parseQueueRequest(std::string_view action, std::string_view idsJson);
std::string_view queueActionName(QueueAction action);  // "delete", "retry" or "flush"
// The ids as the agent's second argument.
std::string encodeQueueIds(const std::vector<std::string>& ids);

// listQueue
struct QueuedMessage {
  std::string id;
  std::string queue;   // "deferred", "active", "hold", "incoming", "maildrop"
  std::string sender;  // "" for a bounce
  std::vector<std::string> recipients;
  std::uint64_t size = 0;
  std::string arrival_time;  // RFC 3339
  std::int64_t age_seconds = 0;
  std::string reason;  // the first recipient's reason for the delay; "" when none is known
};
struct QueueList {
  std::uint64_t total = 0;  // messages in the queue; more than listed when it is past the limit
  std::vector<QueuedMessage> messages;
};

std::string print(const QueueList& doc);
nlohmann::ordered_json toJson(const QueueList& doc);
Result<QueueList> parseQueueList(std::string_view json);

}  // namespace drovanel::contract
