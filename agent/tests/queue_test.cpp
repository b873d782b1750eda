// The mail queue as the agent reads it from Postfix, and the arguments of the queue and service
// operations, which are checked before anything runs as root.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "functions.hpp"
#include "queue.hpp"

namespace drovanel::agent {
namespace {

// Two lines of `postqueue -j` as Postfix 3.7 prints them, a line that is not an entry, and the
// newer message listed first (showq walks the queues in directory order, not by age).
constexpr std::string_view kPostqueue =
    R"({"queue_name": "active", "queue_id": "4B2D11A0F3", "arrival_time": 1700000900, "message_size": 612, "forced_expire": false, "sender": "", "recipients": [{"address": "bob@example.net"}]})"
    "\n"
    R"(postqueue: warning: not an entry)"
    "\n"
    R"({"queue_name": "deferred", "queue_id": "3F1A00C2B1", "arrival_time": 1700000000, "message_size": 1834, "sender": "ada@example.com", "recipients": [{"address": "x@unreachable.test", "delay_reason": "connect to unreachable.test[192.0.2.1]:25: Connection refused"}, {"address": "y@unreachable.test", "delay_reason": "other"}]})"
    "\n"
    R"({"queue_name": "deferred", "queue_id": "-d", "arrival_time": 1700000000, "sender": "", "recipients": []})"
    "\n";

// The fixture's non-JSON line and the entry whose id is "-d" are both expected to be dropped,
// leaving a total of 2. The deferred message comes first because it arrived 900 seconds before the
// active one. Its age is now minus arrival, 1700001000 − 1700000000 = 1000. Its reason is the
// first recipient's delay_reason. The active entry has no delay_reason, so its reason is empty.
TEST(QueueListing, OldestFirstWithTheFirstRecipientsReasonAndNoFakeIds) {
  auto doc = queueFromPostqueue(kPostqueue, 1700001000);
  ASSERT_EQ(doc.total, 2u);
  ASSERT_EQ(doc.messages.size(), 2u);
  const auto& deferred = doc.messages[0];
  EXPECT_EQ(deferred.id, "3F1A00C2B1");
  EXPECT_EQ(deferred.queue, "deferred");
  EXPECT_EQ(deferred.sender, "ada@example.com");
  EXPECT_EQ(deferred.recipients, (std::vector<std::string>{"x@unreachable.test", "y@unreachable.test"}));
  EXPECT_EQ(deferred.size, 1834u);
  EXPECT_EQ(deferred.age_seconds, 1000);
  EXPECT_EQ(deferred.arrival_time, "2023-11-14T22:13:20Z");
  EXPECT_EQ(deferred.reason, "connect to unreachable.test[192.0.2.1]:25: Connection refused");
  EXPECT_EQ(doc.messages[1].id, "4B2D11A0F3");
  EXPECT_EQ(doc.messages[1].reason, "");

  // What the agent prints is what the panel reads back.
  auto back = contract::parseQueueList(contract::print(doc));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->messages[0].recipients.size(), 2u);
  EXPECT_EQ(back->messages[0].reason, deferred.reason);
}

// There are 1005 distinct deferred ids, plus ABCDEF0000 a second time in active. The total must
// count 1005 distinct ids, not 1006 lines, while messages is cut to kQueueListLimit. ABCDEF0000
// has arrival_time 0, the oldest, so it leads the list.
TEST(QueueListing, AMessageSeenInTwoQueuesIsListedOnceAndALongQueueIsCountedWhole) {
  std::string lines;
  for (int i = 0; i < 1005; ++i) {
    // Doubled braces are fmt's literal braces. {:04} pads i, so the ids run from ABCDEF0000 to
    // ABCDEF1004 and each arrival_time equals i.
    lines += fmt::format(R"({{"queue_name":"deferred","queue_id":"ABCDEF{:04}","arrival_time":{},"sender":"","recipients":[]}})", i, i) + "\n";
  }
  lines += R"({"queue_name":"active","queue_id":"ABCDEF0000","arrival_time":0,"sender":"","recipients":[]})" "\n";
  auto doc = queueFromPostqueue(lines, 2000);
  EXPECT_EQ(doc.total, 1005u);
  EXPECT_EQ(doc.messages.size(), contract::kQueueListLimit);
  EXPECT_EQ(doc.messages[0].id, "ABCDEF0000");
}

// Files under deferred/ (in a hashed subdirectory) and hold/ count as queued. A file under defer/
// is a delay log and does not count, and an id with no file is left out.
TEST(QueueFiles, OnlyIdsWithAQueueFileInAMessageQueueArePresent) {
  // mkdtemp fills in the XXXXXX in place, so tmpl then holds the new directory's path.
  char tmpl[] = "/tmp/agent-queue-test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/deferred/3");
  std::filesystem::create_directories(dir + "/hold");
  std::filesystem::create_directories(dir + "/defer/3");
  std::ofstream(dir + "/deferred/3/3F1A00C2B1") << "x";
  std::ofstream(dir + "/hold/AA11BB22CC") << "x";
  std::ofstream(dir + "/defer/3/3E0000AAAA") << "log only";  // a delay log, not a message
  EXPECT_EQ(queuedIds(dir, {"AA11BB22CC", "0000000000", "3F1A00C2B1", "3E0000AAAA"}),
            (std::vector<std::string>{"AA11BB22CC", "3F1A00C2B1"}));
  // The directory is still removed when the EXPECT_EQ above fails, because EXPECT does not return
  // early.
  std::filesystem::remove_all(dir);
}

// Each case passes queueAction an action and a JSON array of ids. The rejected inputs are a
// keyword, an option-like id, shell text, a path, a number, a duplicate, a bare string and an
// unknown action.
TEST(QueueArguments, CheckedBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"delete", R"(["3F1A00C2B1","3Pkwq46tNqz4Ty"])"}, ""},
      {{"retry", R"(["3F1A00C2B1"])"}, ""},
      {{"flush", "[]"}, ""},
      {{"flush", R"(["3F1A00C2B1"])"}, "flush takes no queue ids"},
      {{"delete", "[]"}, "no queue id given"},
      {{"delete", R"(["ALL"])"}, "not a queue id"},
      {{"delete", R"(["-d"])"}, "not a queue id"},
      {{"delete", R"(["3F1A00C2B1; rm -rf /"])"}, "not a queue id"},
      {{"delete", R"(["../../etc/x"])"}, "not a queue id"},
      {{"delete", R"([7])"}, "not a queue id"},
      {{"delete", R"(["3F1A00C2B1","3F1A00C2B1"])"}, "given twice"},
      {{"delete", "3F1A00C2B1"}, "JSON array"},
      {{"hold", R"(["3F1A00C2B1"])"}, "delete, retry or flush"},
  };
  for (const auto& c : cases) {
    auto r = prepare({"queueAction", c.args});
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<Invocation>(r)) << c.args[0] << " " << c.args[1];
    } else {
      // ASSERT stops the test here, because std::get on the wrong alternative would throw.
      ASSERT_TRUE(std::holds_alternative<UsageError>(r)) << c.args[0] << " " << c.args[1];
      // The expected text only has to appear somewhere in the message, so the message may say
      // more.
      EXPECT_NE(std::get<UsageError>(r).message.find(c.error), std::string::npos) << std::get<UsageError>(r).message;
    }
  }
}

// "Postfix" shows that names are case-sensitive. "postfix@-", "../postfix" and the empty name must
// also be refused.
TEST(ServiceArguments, OnlyAServiceOfTheMailStackCanBeRestarted) {
  EXPECT_TRUE(std::holds_alternative<Invocation>(prepare({"restartService", {"dovecot"}})));
  for (std::string name : {"sshd", "postfix@-", "../postfix", "", "Postfix"}) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(prepare({"restartService", {name}}))) << name;
  }
}

}  // namespace
}  // namespace drovanel::agent
