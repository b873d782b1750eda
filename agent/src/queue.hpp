#pragma once
// The host operations beside configuration: the state of a mail service, its restart, and the
// Postfix mail queue (listed, and messages deleted, retried or the whole queue flushed).

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"
#include "contract/operations.hpp"
#include "functions.hpp"
#include "host.hpp"

namespace drovanel::agent {

// "running"; "failed" when it should run (enabled in systemd, or its init script is there)
// and does not; "stopped" when nothing asks it to run.
std::string serviceState(const Services& services, const std::string& name);

// The queue as `postqueue -j` prints it (one JSON object per line), oldest first, at most
// contract::kQueueListLimit messages listed; lines that are not a queue entry are skipped.
contract::QueueList queueFromPostqueue(std::string_view jsonLines, std::time_t now);

// Of ids, those with a queue file under queueDir (in any of Postfix's queues), in their order.
std::vector<std::string> queuedIds(const std::string& queueDir, const std::vector<std::string>& ids);

std::variant<Args, UsageError> parseQueueArgs(const std::vector<std::string>& a);
std::variant<Args, UsageError> parseServiceArgs(const std::vector<std::string>& a);

Status listQueue(const Context& ctx, std::string_view fn, const Args& args);
Status queueAction(const Context& ctx, std::string_view fn, const Args& args);
Status restartService(const Context& ctx, std::string_view fn, const Args& args);

}  // namespace drovanel::agent
