// The wizard saves settings while requests read them and start children. Built with
// -DDROVANEL_TSAN=ON this runs under ThreadSanitizer; in the sanitizer build of the suite it is
// a stress run under AddressSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/tempdir.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "setup/manager.hpp"
#include "setup/settings.hpp"

namespace env = drovanel::env;
namespace setup = drovanel::setup;
using drovanel::testing::TempDir;

namespace {

// Every snapshot a reader takes is whole: the stable setting is there, and a child started with
// it sees exactly the value the reader saw, while saves keep adding keys (which, when the
// settings lived in the process environment, made the C library move its variable array).
TEST(SettingsConcurrency, SavesWhileOthersReadAndStartChildren) {
  TempDir dir;
  drovanel::setPaths(drovanel::testing::pathsUnder(dir.path()));
  auto manager = setup::NewManager(std::make_shared<env::SettingsStore>(
      drovanel::testing::testEnvironment().with("STABLE", "yes").with("COUNTER", "0")));

  constexpr int kSaves = 60;
  std::atomic<bool> done{false};
  std::atomic<int> children{0};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 1; i <= kSaves; ++i) {
      EXPECT_TRUE(setup::SaveEtcEnvValue(manager->wizard(), "COUNTER", std::to_string(i)).ok());
      EXPECT_TRUE(setup::SaveEtcEnvValue(manager->wizard(), "KEY_" + std::to_string(i), "v").ok());
    }
    done = true;
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        const auto s = manager->settings();
        EXPECT_EQ(s->get("STABLE"), "yes");
        EXPECT_FALSE(setup::IsInsecureAllowed(*s));
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      do {
        const auto s = manager->settings();
        drovanel::platform::ProcessSpec spec;
        spec.argv = {"sh", "-c", "printf '%s %s' \"$STABLE\" \"$COUNTER\""};
        spec.environment = s->environment();
        auto run = drovanel::platform::runProcess(spec);
        ASSERT_TRUE(run.ok()) << run.error().message();
        EXPECT_EQ(run->out, "yes " + s->get("COUNTER"));
        ++children;
      } while (!done);
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_GE(children.load(), 2);
  const auto last = manager->settings();
  EXPECT_EQ(last->get("COUNTER"), std::to_string(kSaves));
  for (int i = 1; i <= kSaves; ++i) EXPECT_EQ(last->get("KEY_" + std::to_string(i)), "v") << i;
  // The configuration file took every save too.
  const std::string file = drovanel::testing::readFile(drovanel::paths().configFile());
  EXPECT_NE(file.find("COUNTER=" + std::to_string(kSaves) + "\n"), std::string::npos);
}

}  // namespace
