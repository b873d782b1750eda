// The settings snapshot: how start-up fills it, how it reads, and how a running panel replaces it.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/tempdir.hpp"
#include "platform/settings.hpp"

namespace env = drovanel::env;
using drovanel::testing::TempDir;

TEST(LoadSettings, TheEnvironmentBeatsDotEnvWhichBeatsTheConfigurationFile) {
  TempDir dir;
  const std::string dotEnv = dir.write(".env", "A=from-dotenv\nB=from-dotenv\nEMPTY=from-dotenv\nONLY_DOTENV=dot\n");
  const std::string config = dir.write("config", "A=from-config\nB=from-config\nC=from-config\nD=$ONLY_DOTENV-x\n");
  const auto s = env::loadSettings({{"A", "from-env"}, {"EMPTY", ""}}, {dotEnv, config});
  EXPECT_EQ(s.get("A"), "from-env");
  EXPECT_EQ(s.get("B"), "from-dotenv");
  EXPECT_EQ(s.get("C"), "from-config");
  // A later file expands names from what the environment and the earlier files gave.
  EXPECT_EQ(s.get("D"), "dot-x");
  // A variable present but empty is never overridden, yet reads as unset.
  EXPECT_EQ(s.lookup("EMPTY"), "");
  EXPECT_EQ(s.get("EMPTY", "default"), "default");
}

TEST(LoadSettings, AMissingOrMalformedFileContributesNothing) {
  TempDir dir;
  const std::string bad = dir.write("bad", "GOOD=1\nBAD-NAME=2\n");
  const std::string good = dir.write("good", "LATER=yes\n");
  std::vector<std::string> failed;
  const auto s = env::loadSettings({}, {dir.file("missing"), bad, good},
                                   [&failed](const std::string& file, const std::string&) { failed.push_back(file); });
  EXPECT_FALSE(s.lookup("GOOD"));
  EXPECT_EQ(s.get("LATER"), "yes");
  // Only the file that exists but could not be used is reported; a missing one is normal.
  EXPECT_EQ(failed, std::vector<std::string>{bad});
}

TEST(Settings, ReadsWithDefaultsAndLetterCaseFreeBooleans) {
  struct Case {
    const char* value;
    bool isTrue;
  };
  for (const Case c : {Case{"true", true}, Case{"TRUE", true}, Case{"True", true}, Case{"1", false},
                       Case{"yes", false}, Case{"", false}, Case{" true", false}}) {
    const env::Settings s({{"ALLOW_INSECURE", c.value}});
    EXPECT_EQ(s.insecureAllowed(), c.isTrue) << '"' << c.value << '"';
  }
  const env::Settings none;
  EXPECT_FALSE(none.insecureAllowed());
  EXPECT_EQ(none.agentPath(), "./agent");
  EXPECT_EQ(none.port(), "8080");
  EXPECT_EQ(env::Settings({{"PORT", ""}}).port(), "8080");
}

TEST(Settings, TheChildEnvironmentHoldsEveryValueEmptyOnesIncluded) {
  const env::Settings s({{"PATH", "/bin"}, {"EMPTY", ""}});
  EXPECT_EQ(s.environment(), (std::vector<std::string>{"EMPTY=", "PATH=/bin"}));
  EXPECT_EQ(s.with("PATH", "/x").without("EMPTY").environment(), (std::vector<std::string>{"PATH=/x"}));
}

// A request that took a snapshot keeps reading it, whatever is published meanwhile.
TEST(SettingsStore, APublishedChangeReachesNewReadersOnly) {
  env::SettingsStore store(env::Settings({{"K", "old"}}));
  const auto held = store.current();
  store.set("K", "new");
  EXPECT_EQ(held->get("K"), "old");
  EXPECT_EQ(store.current()->get("K"), "new");
  store.unset("K");
  EXPECT_FALSE(store.current()->lookup("K"));
}

// Saves run while requests read: every save lands (none overwrites another's key) and every
// reader sees a whole snapshot.
TEST(SettingsStore, ConcurrentSavesAreAllKeptWhileReadersRead) {
  env::SettingsStore store(env::Settings({{"STABLE", "yes"}}));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto s = store.current();
        EXPECT_EQ(s->get("STABLE"), "yes");
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&store, w] {
      for (int i = 0; i < 200; ++i) store.set("K_" + std::to_string(w) + "_" + std::to_string(i), "v");
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(store.current()->values().size(), 1u + 4 * 200);
}
