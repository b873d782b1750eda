/*
 * Runs the host-side mail commands: it lists the Postfix queue by parsing `postqueue -j` output,
 * deletes or reschedules messages by id, flushes the whole queue, and restarts a mail service and
 * then reports its state. Each command function receives a Context, the function name and Args
 * that were parsed earlier. When ctx.check is set, the function prints a planned-change report
 * through printCheck and does not act. queueAction first passes the requested ids through
 * queuedIds, which walks the message queue directories on disk, so ids that are already gone are
 * reported and skipped. A service's state combines Services::isRunning with shouldRun, which asks
 * systemctl or looks for an init script.
 */
#include "queue.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tls.hpp"

namespace fs = std::filesystem;

namespace drovanel::agent {

namespace {

// The queues that hold message files; the others (bounce, defer, trace, flush) hold logs.
constexpr const char* kMessageQueues[] = {"maildrop", "incoming", "active", "deferred", "hold"};

// A service counts as meant to run when, under systemd, `systemctl is-enabled --quiet` exits 0. If
// the process cannot be started, the service counts as not enabled. Without systemd, it counts as
// meant to run when an init script /etc/init.d/<name> exists.
bool shouldRun(const Services& services, const std::string& name) {
  if (services.usesSystemd()) {
    platform::ProcessSpec spec;
    spec.captureOutput = false;
    spec.argv = {"systemctl", "is-enabled", "--quiet", name};
    auto r = platform::runProcess(spec);
    return r && r->exitCode == 0;
  }
  return exists("/etc/init.d/" + name);
}

// The second report field is true only when the list is non-empty, so an empty plan reports that
// nothing would change. This function always returns success.
Status printCheck(std::string_view fn, std::vector<contract::PlannedChange> changes) {
  contract::PlanReport report{std::string(fn), !changes.empty(), std::move(changes)};
  std::cout << contract::print(report) << std::endl;
  return {};
}

// Examples: plural(1, "message") gives "1 message", plural(3, "message") gives "3 messages", and a
// count of 0 also takes the plural, "0 messages".
std::string plural(std::size_t n, std::string_view word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); }

}  // namespace

std::string serviceState(const Services& services, const std::string& name) {
  if (services.isRunning(name)) return "running";
  // A stopped service is reported as "failed" only when something asks it to run, so a disabled
  // service that is down reads "stopped".
  return shouldRun(services, name) ? "failed" : "stopped";
}

contract::QueueList queueFromPostqueue(std::string_view jsonLines, std::time_t now) {
  contract::QueueList doc;
  std::istringstream in{std::string(jsonLines)};
  std::string line;
  while (std::getline(in, line)) {
    // Parsing with exceptions off turns a malformed line into a discarded value, so a bad line
    // skips only itself and never aborts the listing.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    const auto id = j.value("queue_id", std::string());
    // An entry without queue_id yields an empty string here, and contract::isQueueId decides
    // whether that is kept.
    if (!contract::isQueueId(id)) continue;
    contract::QueuedMessage m;
    m.id = id;
    m.queue = j.value("queue_name", std::string());
    m.sender = j.value("sender", std::string());
    // The size keeps its default unless the field holds an unsigned integer.
    if (j.contains("message_size") && j["message_size"].is_number_unsigned()) m.size = j["message_size"].get<std::uint64_t>();
    // A missing or non-integer arrival_time stays 0, which makes arrival_time the epoch and the
    // age equal to now.
    std::time_t arrival = 0;
    if (j.contains("arrival_time") && j["arrival_time"].is_number_integer()) arrival = j["arrival_time"].get<std::time_t>();
    m.arrival_time = rfc3339(arrival);
    // A clock behind the arrival time is clamped to zero: with now=1000 and arrival=1200, the age
    // is 0 instead of -200.
    m.age_seconds = std::max<std::int64_t>(0, static_cast<std::int64_t>(now - arrival));
    if (j.contains("recipients") && j["recipients"].is_array()) {
      for (const auto& r : j["recipients"]) {
        if (!r.is_object()) continue;
        // A recipient without an address still adds an entry, as an empty string.
        m.recipients.push_back(r.value("address", std::string()));
        // The reason comes from the first recipient whose delay_reason is non-empty; recipients
        // after that cannot overwrite it.
        if (m.reason.empty()) m.reason = r.value("delay_reason", std::string());
      }
    }
    ++doc.total;
    doc.messages.push_back(std::move(m));
  }
  // A message can show up twice when it moves between queues during the listing.
  std::stable_sort(doc.messages.begin(), doc.messages.end(),
                   [](const auto& a, const auto& b) { return a.age_seconds > b.age_seconds; });
  // The stable sort puts the oldest first, and entries of equal age keep their input order. The
  // erase below therefore keeps the first occurrence of each id in that order and drops later
  // copies, because seen.insert reports false for an id already seen.
  std::set<std::string> seen;
  std::erase_if(doc.messages, [&](const auto& m) { return !seen.insert(m.id).second; });
  // total is recounted after removing duplicates but before truncation, so it can exceed the
  // number of messages actually listed.
  doc.total = doc.messages.size();
  // Cutting after the sort keeps the oldest kQueueListLimit messages.
  if (doc.messages.size() > contract::kQueueListLimit) doc.messages.resize(contract::kQueueListLimit);
  return doc;
}

std::vector<std::string> queuedIds(const std::string& queueDir, const std::vector<std::string>& ids) {
  std::set<std::string> present;
  for (const char* q : kMessageQueues) {
    // A queue directory that is missing or unreadable sets ec when the iterator is built, so the
    // walk skips that queue. An error while advancing ends the walk of that queue only.
    std::error_code ec;
    // Deferred and hold files sit in hashed subdirectories (deferred/A/ABC123...).
    for (auto it = fs::recursive_directory_iterator(queueDir + "/" + q, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ec2;
      // An entry whose type cannot be read is skipped; only regular files count, and each is
      // matched by its bare file name.
      if (it->is_regular_file(ec2) && !ec2) present.insert(it->path().filename().string());
    }
  }
  std::vector<std::string> out;
  // The output keeps the order of ids, and repeated ids appear again when present. A match must
  // equal a file name exactly.
  for (const auto& id : ids) {
    if (present.count(id)) out.push_back(id);
  }
  return out;
}

std::variant<Args, UsageError> parseQueueArgs(const std::vector<std::string>& a) {
  // Only the first two arguments are passed to contract::parseQueueRequest, and its error message
  // becomes the usage error.
  auto request = contract::parseQueueRequest(a[0], a[1]);
  if (!request) return UsageError{request.error().message()};
  return QueueArgs{std::move(*request)};
}

std::variant<Args, UsageError> parseServiceArgs(const std::vector<std::string>& a) {
  // Only names that contract::isMailService accepts pass.
  if (!contract::isMailService(a[0])) return UsageError{fmt::format("unknown service {}", shown(a[0]))};
  return ServiceArgs{a[0]};
}

// ctx and args are not read. A failure to run postqueue is returned unchanged, and the current
// time sets each message's age.
Status listQueue(const Context&, std::string_view, const Args&) {
  auto r = run({"postqueue", "-j"});
  if (!r) return r.error();
  std::cout << contract::print(queueFromPostqueue(r->out, std::time(nullptr))) << std::endl;
  return {};
}

// Only the messages still queued are acted on, so a second run of the same command changes
// nothing (and says so).
Status queueAction(const Context& ctx, std::string_view fn, const Args& args) {
  const auto& req = std::get<QueueArgs>(args).request;
  const std::string action{contract::queueActionName(req.action)};
  // A flush acts on the whole queue: it ignores any ids and never consults queuedIds.
  if (req.action == contract::QueueAction::flush) {
    if (ctx.check) return printCheck(fn, {{"queue", "all", "flush"}});
    auto r = run({"postqueue", "-f"});
    if (!r) return r.error();
    progress("Delivery of every queued message scheduled now");
    return {};
  }
  // The ids are filtered before the check branch, so a check plan lists only the messages that are
  // still queued.
  const auto present = queuedIds(ctx.layout.postfixQueue, req.ids);
  if (ctx.check) {
    std::vector<contract::PlannedChange> changes;
    for (const auto& id : present) changes.push_back({"message", id, action});
    return printCheck(fn, std::move(changes));
  }
  // For example, 5 ids requested with 3 still present prints "2 messages no longer in the queue".
  if (present.size() < req.ids.size()) progress(plural(req.ids.size() - present.size(), "message") + " no longer in the queue");
  // When nothing is present, the command returns success without running any tool, which makes a
  // repeated command a no-op.
  if (present.empty()) return {};
  if (req.action == contract::QueueAction::remove) {
    // Removal runs a single postsuper call that carries one -d flag per id.
    std::vector<std::string> argv{"postsuper"};
    for (const auto& id : present) {
      argv.push_back("-d");
      argv.push_back(id);
    }
    auto r = run(argv);
    if (!r) return r.error();
    progress(plural(present.size(), "message") + " deleted");
  } else {
    // Every other action runs `postqueue -i` once per id and stops at the first failure; ids
    // handled before the failure have already been scheduled.
    for (const auto& id : present) {
      auto r = run({"postqueue", "-i", id});
      if (!r) return r.error();
    }
    progress("Delivery of " + plural(present.size(), "message") + " scheduled now");
  }
  return {};
}

Status restartService(const Context& ctx, std::string_view fn, const Args& args) {
  const std::string& name = std::get<ServiceArgs>(args).name;
  // In check mode, the plan is printed without creating Services.
  if (ctx.check) return printCheck(fn, {{"service", name, "restart"}});
  Services services;
  // A restart failure is returned as is. On success, the state is read afterwards, e.g. "postfix
  // restarted: running".
  if (auto r = services.restart(name); !r) return r;
  progress(fmt::format("{} restarted: {}", name, serviceState(services, name)));
  return {};
}

}  // namespace drovanel::agent
