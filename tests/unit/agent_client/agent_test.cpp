#include "agent_client/agent.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/local_server.hpp"
#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"

namespace drovanel::agent_client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

// Waits for a condition that another process brings about (a background job writing its
// files), giving up after a generous deadline so a fault fails the test instead of hanging it.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The fake agent lives in a directory of the suite and runs through the fake sudo on PATH; each
// test sets the agent's answers in a directory of its own.
class AgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools_ = new TempDir();
    bin_ = testing::installFakeTools(tools_->path());
  }
  static void TearDownTestSuite() {
    delete tools_;
    tools_ = nullptr;
  }

  void SetUp() override {
    settings_->set("FAKE_AGENT_DIR", dir_.file("answers"));
    settings_->set("FAKE_AGENT_LOG", dir_.file("commands.log"));
    settings_->set("FAKE_SUDO_LOG", dir_.file("sudo.log"));
    fs::create_directories(dir_.file("answers"));
  }

  void answer(const std::string& fn, const std::string& kind, const std::string& content) {
    dir_.write("answers/" + fn + "." + kind, content);
  }
  std::string gate(const std::string& fn) { return dir_.write("answers/" + fn + ".gate", ""); }
  std::string commands() { return readFile(dir_.file("commands.log")); }

  std::shared_ptr<Agent> agent() { return New(bin_ + "/fake-agent"); }
  // An agent handle whose runs get this test's settings (the fake tools first on PATH).
  std::shared_ptr<Agent> New(std::string path) { return drovanel::agent_client::New(std::move(path), settings_); }
  std::shared_ptr<Agent> New(std::string path, RunLimits limits) { return drovanel::agent_client::New(std::move(path), limits, settings_); }

  static inline TempDir* tools_ = nullptr;
  static inline std::string bin_;
  TempDir dir_;
  std::shared_ptr<env::SettingsStore> settings_ = testing::testSettings(bin_);
};

TEST_F(AgentTest, RunHandsTheCommandOnStandardInputAndReturnsOutput) {
  answer("addUser", "stdout", "created bob@example.com\n");
  answer("addUser", "stderr", "a warning\n");
  auto out = agent()->Run("addUser", {"example.com", "bob", "c2VjcmV0"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "created bob@example.com\n");
  EXPECT_EQ(commands(), R"({"fn":"addUser","args":["example.com","bob","c2VjcmV0"]})" "\n");
  // sudo saw the agent path and nothing else: the password never reaches an argument list.
  EXPECT_EQ(readFile(dir_.file("sudo.log")), bin_ + "/fake-agent\n");
}

TEST_F(AgentTest, RunWithNoOutputIsEmptyAndNoError) {
  auto out = agent()->Run("healthcheck", {});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "");
}

TEST_F(AgentTest, RunFailureCarriesStatusAndStandardErrorButNotOutput) {
  answer("changePassword", "stdout", "partial output\n");
  answer("changePassword", "stderr", "no such mailbox\n");
  answer("changePassword", "exit", "3");
  auto out = agent()->Run("changePassword", {"example.com", "bob", "eA=="});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "agent error: exit status 3: no such mailbox\n");
}

TEST_F(AgentTest, RunEndedBySignalNamesIt) {
  const std::string path = dir_.write("killer", "#!/bin/sh\ncat > /dev/null\necho dying >&2\nkill -TERM $$\n", 0755);
  auto out = New(path)->Run("healthcheck", {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "agent error: signal: terminated: dying\n");
}

TEST_F(AgentTest, RunCollectsMegabytesOnBothPipes) {
  const std::string big(4 * 1024 * 1024, 'o');
  const std::string bigErr(3 * 1024 * 1024, 'e');
  answer("downloadLogs", "stdout", big);
  answer("downloadLogs", "stderr", bigErr);
  auto out = agent()->Run("downloadLogs", {});
  ASSERT_TRUE(out.ok()) << out.error().message().substr(0, 200);
  EXPECT_EQ(out->size(), big.size());
  EXPECT_TRUE(*out == big);

  answer("downloadLogs", "exit", "1");
  auto failed = agent()->Run("downloadLogs", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().size(), std::string("agent error: exit status 1: ").size() + bigErr.size());
}

// A job launched on a path with leftovers of an earlier job: the leftovers go at once, the call
// returns while the agent still waits, and the two files tell the poller when it has ended.
// The paths hold a blank and a quote, which the shell text must keep intact.
TEST_F(AgentTest, RunNohupReturnsAtOnceAndReportsThroughFiles) {
  const std::string jobDir = dir_.file("jobs dir's");
  fs::create_directories(jobDir);
  const std::string out = jobDir + "/setup_server.out";
  dir_.write("jobs dir's/setup_server.out", "old output\n");
  dir_.write("jobs dir's/setup_server.out.exit", "0\n");
  fs::create_directories(dir_.file("it's bin"));
  fs::copy_file(bin_ + "/fake-agent", dir_.file("it's bin/agent"));

  const std::string gateFile = gate("setupServer");
  answer("setupServer", "stdout", "installing postfix\n");
  answer("setupServer", "stderr", "warning: slow mirror\n");
  answer("setupServer", "exit", "7");

  auto launched = std::async(std::launch::async, [&] {
    return New(dir_.file("it's bin/agent"))->RunNohup("setupServer", {}, true, out);
  });
  ASSERT_EQ(launched.wait_for(30s), std::future_status::ready) << "RunNohup waited for the agent";
  auto st = launched.get();
  ASSERT_TRUE(st.ok()) << st.error().message();

  // The agent is held at its gate: nothing of the old job is visible any more.
  EXPECT_EQ(ReadExitCode(out), -1);
  EXPECT_EQ(ReadOutputFile(out).find("old output"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return !commands().empty(); }));
  EXPECT_EQ(commands(), R"({"fn":"setupServer","args":[],"local":true})" "\n");
  EXPECT_EQ(ReadExitCode(out), -1);

  fs::remove(gateFile);
  ASSERT_TRUE(eventually([&] { return ReadExitCode(out) != -1; }));
  EXPECT_EQ(ReadExitCode(out), 7);
  EXPECT_EQ(ReadOutputFile(out), "installing postfix\nwarning: slow mirror\n");
  EXPECT_EQ(readFile(out + ".exit"), "7\n");
  // The job's files may hold what the agent printed: the owner's alone, even with umask 022.
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(out + ".exit").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AgentTest, RunNohupWithMissingAgentStillWritesBothFiles) {
  const std::string out = dir_.file("job.out");
  ASSERT_TRUE(New(dir_.file("no-agent-here"))->RunNohup("setupServer", {}, true, out).ok());
  ASSERT_TRUE(eventually([&] { return ReadExitCode(out) != -1; }));
  EXPECT_NE(ReadExitCode(out), 0);
  EXPECT_NE(ReadOutputFile(out), "");
}

struct ExitCodeCase {
  const char* name;
  std::optional<std::string> content;  // nothing: no exit-code file
  int code;
};

class ReadExitCodeTest : public ::testing::TestWithParam<ExitCodeCase> {};

TEST_P(ReadExitCodeTest, Reads) {
  TempDir dir;
  const std::string out = dir.file("job.out");
  if (GetParam().content) dir.write("job.out.exit", *GetParam().content);
  EXPECT_EQ(ReadExitCode(out), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadExitCodeTest,
    ::testing::Values(ExitCodeCase{"Missing", std::nullopt, -1},
                      // Created by the shell but not written yet: the job has not ended.
                      ExitCodeCase{"EmptyStillRunning", "", -1}, ExitCodeCase{"OnlyNewline", "\n", -1},
                      ExitCodeCase{"Zero", "0\n", 0}, ExitCodeCase{"One", "1\n", 1},
                      ExitCodeCase{"SurroundingWhiteSpace", "  \t42 \n\n", 42},
                      ExitCodeCase{"TrailingTextIgnored", "3 done", 3}, ExitCodeCase{"Signed", "+5\n", 5},
                      ExitCodeCase{"Negative", "-2\n", -2}, ExitCodeCase{"NotANumber", "abc\n", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// An exit file left 0644 by an older job is written 0600 again, with the new status.
TEST(WriteExitCode, OwnerOnlyEvenOverAnOldFile) {
  TempDir dir;
  const std::string out = dir.file("drovanel_ssl.out");
  dir.write("drovanel_ssl.out.exit", "old status that is longer\n");
  fs::permissions(out + ".exit", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(WriteExitCode(out, 3));
  EXPECT_EQ(ReadExitCode(out), 3);
  EXPECT_EQ(fs::status(out + ".exit").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(out + ".exit");
  ASSERT_TRUE(WriteExitCode(out, 0));
  EXPECT_EQ(fs::status(out + ".exit").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ReadOutputFile, WholeFileOrEmpty) {
  TempDir dir;
  EXPECT_EQ(ReadOutputFile(dir.file("missing.out")), "");
  dir.write("job.out", std::string("line 1\n\0line 2", 14));
  EXPECT_EQ(ReadOutputFile(dir.file("job.out")), std::string("line 1\n\0line 2", 14));
}

// Foreground runs block only their own request: while several agent runs wait at their gate,
// twenty other requests to the same server are all answered.
TEST_F(AgentTest, ForegroundRunsDoNotStallOtherRequests) {
  const std::string gateFile = gate("healthcheck");
  answer("healthcheck", "stdout", "{\"ok\":true}");
  auto ag = agent();
  testing::LocalServer server(
      [ag](http::Request& req, http::Response& res) {
        if (req.path == "/agent") {
          auto out = ag->Run("healthcheck", {});
          res.body = out.ok() ? *out : out.error().message();
          return;
        }
        res.body = "pong";
      },
      testing::LocalServer::Scheme::Http);
  auto client = platform::defaultHttpClient();

  constexpr int kAgentRuns = 3;
  std::vector<std::future<Result<platform::HttpResponse>>> agentCalls;
  for (int i = 0; i < kAgentRuns; ++i) {
    agentCalls.push_back(std::async(std::launch::async, [&] {
      return client->send({.method = "GET", .url = server.url() + "/agent"});
    }));
  }
  ASSERT_TRUE(eventually([&] {
    const std::string log = commands();
    return static_cast<int>(std::count(log.begin(), log.end(), '\n')) == kAgentRuns;
  })) << "the agent runs did not all start";

  std::vector<std::future<Result<platform::HttpResponse>>> pings;
  for (int i = 0; i < 20; ++i) {
    pings.push_back(std::async(std::launch::async, [&] {
      return client->send({.method = "GET", .url = server.url() + "/ping", .timeout = 20s});
    }));
  }
  for (auto& p : pings) {
    auto r = p.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "pong");
  }
  for (auto& c : agentCalls) {
    EXPECT_EQ(c.wait_for(0s), std::future_status::timeout) << "an agent run ended before its gate opened";
  }

  fs::remove(gateFile);
  for (auto& c : agentCalls) {
    auto r = c.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "{\"ok\":true}");
  }
}

// An agent that hangs, ignores SIGTERM and has started a child of its own: at the time limit
// the whole process group is ended (SIGKILL after the grace) and the caller is answered with
// what the agent had written to standard error.
TEST_F(AgentTest, AHungRunIsEndedWithItsProcessGroupAndAnswered) {
  const std::string pidFile = dir_.file("child.pid");
  const std::string path = dir_.write("hung-agent",
                                      "#!/bin/bash\ncat > /dev/null\ntrap '' TERM\necho 'stuck on the mail queue' >&2\n"
                                      "sleep 300 &\necho $! > '" + pidFile + "'\nwait\n",
                                      0755);
  RunLimits limits;
  limits.timeLimit = 300ms;
  auto out = New(path, limits)->Run("sendTest", {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "agent error: timed out after 300ms: stuck on the mail queue\n");
  const pid_t child = std::stoi(readFile(pidFile));
  // Killed and reaped by init: the child of the agent no longer exists.
  EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }, 10s)) << "the agent's child survived";
}

// One run at a time: the waiting ones get their turns in the order they came, and a run that
// finds the line full is refused at once.
TEST(RunQueue, TurnsGoInOrderAndTheLineIsBounded) {
  RunLimits limits;
  limits.maxRunning = 1;
  limits.maxWaiting = 2;
  limits.maxWait = 60s;
  RunQueue q(limits);
  ASSERT_TRUE(q.acquire().ok());
  std::mutex mu;
  std::vector<int> order;
  auto waitInLine = [&](int id) {
    return std::async(std::launch::async, [&, id] {
      auto turn = q.acquire();
      if (!turn) return turn;
      {
        std::lock_guard lock(mu);
        order.push_back(id);
      }
      q.release();
      return turn;
    });
  };
  auto w1 = waitInLine(1);
  ASSERT_TRUE(eventually([&] { return q.waiting() == 1; }));
  auto w2 = waitInLine(2);
  ASSERT_TRUE(eventually([&] { return q.waiting() == 2; }));

  auto full = q.acquire();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "busy: 1 agent runs in progress and 2 waiting");

  q.release();
  EXPECT_TRUE(w1.get().ok());
  EXPECT_TRUE(w2.get().ok());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(RunQueue, AWaiterWhoseTurnDoesNotComeInTimeIsRefused) {
  RunLimits limits;
  limits.maxRunning = 1;
  limits.maxWait = 200ms;
  RunQueue q(limits);
  ASSERT_TRUE(q.acquire().ok());
  auto late = q.acquire();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "busy: no turn to run the agent within 200ms");
  q.release();
  EXPECT_TRUE(q.acquire().ok());
  q.release();
}

// Answers for the agent's process without starting one, and keeps what would have run.
class ScriptedProcesses final : public platform::ProcessRunner {
 public:
  Result<platform::ProcessResult> run(const platform::ProcessSpec& spec) override {
    std::lock_guard lock(mu);
    specs.push_back(spec);
    return answer;
  }
  std::mutex mu;
  std::vector<platform::ProcessSpec> specs;
  platform::ProcessResult answer;
};

// The command reaches sudo on standard input only, and each run gets the settings published
// last: a value the wizard saves reaches the next run without the process environment.
TEST(AgentRun, EachRunGetsTheSettingsCurrentThen) {
  auto settings = std::make_shared<env::SettingsStore>(env::Settings{{"PATH", "/bin"}});
  auto processes = std::make_shared<ScriptedProcesses>();
  processes->answer.exitCode = 0;
  processes->answer.out = "ok";
  RunLimits limits;
  limits.timeLimit = 7s;
  Agent agent("/opt/agent", limits, settings, processes);
  ASSERT_EQ(*agent.Run("healthcheck", {"a"}), "ok");
  settings->set("SERVER_NAME", "mx.example.com");
  ASSERT_TRUE(agent.Run("healthcheck", {}).ok());

  ASSERT_EQ(processes->specs.size(), 2u);
  const auto& first = processes->specs[0];
  EXPECT_EQ(first.argv, (std::vector<std::string>{"sudo", "/opt/agent"}));
  EXPECT_EQ(first.input, R"({"fn":"healthcheck","args":["a"]})");
  EXPECT_EQ(first.timeout, 7s);
  EXPECT_EQ(first.environment, (std::vector<std::string>{"PATH=/bin"}));
  EXPECT_EQ(processes->specs[1].environment, (std::vector<std::string>{"PATH=/bin", "SERVER_NAME=mx.example.com"}));
}

// How the end of the agent's process becomes the caller's answer.
TEST(AgentRun, TheEndOfTheProcessBecomesTheAnswer) {
  struct Case {
    const char* what;
    int exitCode;
    int signal;
    bool timedOut;
    const char* error;  // empty: the run succeeds with the standard output
  };
  const Case cases[] = {
      {"success", 0, 0, false, ""},
      {"failure", 3, 0, false, "agent error: exit status 3: no such mailbox\n"},
      {"signal", -1, SIGTERM, false, "agent error: signal: terminated: no such mailbox\n"},
      {"time limit", -1, SIGKILL, true, "agent error: timed out after 7s: no such mailbox\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto processes = std::make_shared<ScriptedProcesses>();
    processes->answer = {c.exitCode, c.signal, "out", "no such mailbox\n", c.timedOut};
    RunLimits limits;
    limits.timeLimit = 7s;
    Agent agent("/opt/agent", limits, std::make_shared<env::SettingsStore>(), processes);
    auto r = agent.Run("changePassword", {});
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, "out");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace drovanel::agent_client
