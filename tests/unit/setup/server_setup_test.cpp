// The server setup run with the fake agent behind the fake sudo, and its monitor.

#include "setup/server_setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "setup/settings.hpp"

namespace env = drovanel::env;
namespace setup = drovanel::setup;
using drovanel::testing::fileExists;
using drovanel::testing::readFile;
using drovanel::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// These keys are removed from the test environment before SetUp sets its own, so host values
// cannot change the agent lookup or the recorded server.
const char* const kSettings[] = {"AGENT_PATH", "AGENT_DOWNLOAD_URL", "FAKE_AGENT_LOG", "FAKE_AGENT_DIR", "SERVER_NAME",
                                 "SERVER_IP"};

using drovanel::testing::waitFor;

class ServerSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    drovanel::setPaths(drovanel::testing::pathsUnder(dir.path()));
    // installFakeTools returns the directory holding the fake tools, including fake-agent.
    const std::string bin = drovanel::testing::installFakeTools(dir.path());
    std::filesystem::create_directories(dir.file("answers"));
    env::Settings s = drovanel::testing::testEnvironment(bin);
    for (const char* k : kSettings) s = s.without(k);
    // The fake agent writes each call to agent.log and takes its canned stdout and exit status
    // from files in the answers directory.
    s = s.with("AGENT_PATH", bin + "/fake-agent")
            .with("FAKE_AGENT_LOG", dir.file("agent.log"))
            .with("FAKE_AGENT_DIR", dir.file("answers"));
    // This replaces the whole settings snapshot with s and ignores the previous one.
    settings->update([&](const env::Settings&) { return s; });
    // The agent shares the fixture's settings store with the manager, so later settings->set calls
    // change what both of them see.
    agent = drovanel::agent_client::New(bin + "/fake-agent", settings);
    manager->SetStatus(setup::kNeedsSetup);
  }
  // While the gate file exists the fake run stays open (see 230 and 242). Removing it here lets a
  // held run end even when the test fails before deleting it.
  void TearDown() override { std::filesystem::remove(dir.file("answers/setupServer.gate")); }
  void agentAnswers(const std::string& out, int status) {
    dir.write("answers/setupServer.stdout", out);
    dir.write("answers/setupServer.exit", std::to_string(status));
  }
  // ReadExitCode returns -1 until the run's exit code is recorded in the output file, so any other
  // value means the run has ended.
  bool runEnded() const { return drovanel::agent_client::ReadExitCode(setup::setupServerOutputFile()) != -1; }

  TempDir dir;
  std::shared_ptr<env::SettingsStore> settings = std::make_shared<env::SettingsStore>();
  std::shared_ptr<drovanel::agent_client::Agent> agent;
  std::shared_ptr<setup::Manager> manager = setup::NewManager(settings);
};

}  // namespace

TEST_F(ServerSetup, ARunMovesTheWizardToTheDatabaseStep) {
  agentAnswers("Installing postfix... done\n", 0);
  // The gate holds the run open, so the monitor can be observed while the run is still going.
  dir.write("answers/setupServer.gate", "");
  auto started = setup::StartServerSetup(*manager, *agent, "mx.example.com", "203.0.113.7");
  ASSERT_EQ(started.outcome, setup::ServerSetupStart::Outcome::Started) << started.error;
  EXPECT_EQ(manager->GetStatus(), setup::kSetupRunning);
  EXPECT_EQ(manager->GetServerInfo(), std::make_pair(std::string("mx.example.com"), std::string("203.0.113.7")));
  // Starting records the server name and address in the config file as KEY=VALUE lines, each
  // ending in a newline.
  EXPECT_EQ(readFile(drovanel::paths().configFile()), "SERVER_NAME=mx.example.com\nSERVER_IP=203.0.113.7\n");

  // Still running: nothing moves.
  auto progress = setup::MonitorServerSetup(*manager);
  EXPECT_EQ(progress.status, setup::kSetupRunning);
  EXPECT_EQ(progress.output, "");

  std::filesystem::remove(dir.file("answers/setupServer.gate"));
  // waitFor polls until the exit code appears. The monitor then turns exit 0 into kNeedsDBSetup
  // and sets the completion marker.
  ASSERT_TRUE(waitFor([&] { return runEnded(); }));
  progress = setup::MonitorServerSetup(*manager);
  EXPECT_EQ(progress.status, setup::kNeedsDBSetup);
  EXPECT_EQ(progress.output, "Installing postfix... done\n");
  EXPECT_EQ(manager->GetStatus(), setup::kNeedsDBSetup);
  EXPECT_TRUE(setup::isSetupComplete());
  // The agent was called exactly once, for setupServer with no arguments, run locally.
  EXPECT_EQ(readFile(dir.file("agent.log")), "{\"fn\":\"setupServer\",\"args\":[],\"local\":true}\n");

  // At any other status the monitor only reports, even with a finished run's files in place.
  manager->SetStatus(setup::kNeedsSetup);
  progress = setup::MonitorServerSetup(*manager);
  EXPECT_EQ(progress.status, setup::kNeedsSetup);
  EXPECT_EQ(manager->GetStatus(), setup::kNeedsSetup);
}

TEST_F(ServerSetup, AFailedRunGoesBackToNeedsSetup) {
  // Exit status 3 sends the wizard back to kNeedsSetup, still hands back the run's output, and
  // leaves the completion marker unset.
  agentAnswers("E: Unable to locate package postfix\n", 3);
  ASSERT_EQ(setup::StartServerSetup(*manager, *agent, "mx.example.com", "203.0.113.7").outcome,
            setup::ServerSetupStart::Outcome::Started);
  ASSERT_TRUE(waitFor([&] { return runEnded(); }));
  auto progress = setup::MonitorServerSetup(*manager);
  EXPECT_EQ(progress.status, setup::kNeedsSetup);
  EXPECT_EQ(progress.output, "E: Unable to locate package postfix\n");
  EXPECT_FALSE(setup::isSetupComplete());
}

TEST_F(ServerSetup, OverlappingRequestsStartExactlyOneRun) {
  std::atomic<int> started{0}, refused{0};
  std::vector<std::thread> threads;
  // Eight overlapping starts with different names give one Started and seven WrongStatus, because
  // the first start moves the status to kSetupRunning.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = setup::StartServerSetup(*manager, *agent, "mx" + std::to_string(i) + ".example.com", "203.0.113.7");
      if (r.outcome == setup::ServerSetupStart::Outcome::Started) ++started;
      if (r.outcome == setup::ServerSetupStart::Outcome::WrongStatus) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  ASSERT_TRUE(waitFor([&] { return runEnded(); }));
  // Only one agent call appears in the log.
  EXPECT_EQ(readFile(dir.file("agent.log")), "{\"fn\":\"setupServer\",\"args\":[],\"local\":true}\n");
  // The recorded server is the one whose run started.
  EXPECT_EQ(manager->settings()->get("SERVER_NAME"), manager->GetServerInfo().first);
}

TEST_F(ServerSetup, RefusalsRecordNothing) {
  // Wrong status.
  manager->SetStatus(setup::kNeedsDBSetup);
  EXPECT_EQ(setup::StartServerSetup(*manager, *agent, "mx.example.com", "203.0.113.7").outcome,
            setup::ServerSetupStart::Outcome::WrongStatus);
  manager->SetStatus(setup::kNeedsSetup);

  // No agent, and it cannot be fetched.
  settings->set("AGENT_PATH", dir.file("agent"));
  settings->set("AGENT_DOWNLOAD_URL", "https://127.0.0.1:" + std::to_string(drovanel::testing::freePort()) + "/agent");
  auto r = setup::StartServerSetup(*manager, *agent, "mx.example.com", "203.0.113.7");
  EXPECT_EQ(r.outcome, setup::ServerSetupStart::Outcome::AgentMissing);
  EXPECT_THAT(r.error, ::testing::StartsWith("failed to "));
  // A refused start leaves the status, the config file and the server info untouched.
  EXPECT_EQ(manager->GetStatus(), setup::kNeedsSetup);
  EXPECT_FALSE(fileExists(drovanel::paths().configFile()));
  EXPECT_EQ(manager->GetServerInfo(), std::make_pair(std::string(), std::string()));
}

TEST_F(ServerSetup, ARunThatCannotBeLaunchedGoesBackToNeedsSetup) {
  // With no tools on PATH the run cannot be launched, so the start reports StartFailed with an
  // error naming bash and keeps kNeedsSetup.
  settings->set("PATH", dir.file("no-tools-here"));  // not even bash
  auto r = setup::StartServerSetup(*manager, *agent, "mx.example.com", "203.0.113.7");
  EXPECT_EQ(r.outcome, setup::ServerSetupStart::Outcome::StartFailed);
  EXPECT_THAT(r.error, ::testing::HasSubstr("bash"));
  EXPECT_EQ(manager->GetStatus(), setup::kNeedsSetup);
}
