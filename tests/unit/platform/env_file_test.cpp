// The KEY=VALUE loader used at start-up for ".env" and the configuration file.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"

namespace env = drovanel::env;
using drovanel::testing::TempDir;

namespace {

// Loads the text as a file with every key of the test unset first; returns the values read.
std::map<std::string, std::optional<std::string>> load(const std::string& text, const std::vector<std::string>& keys,
                                                       bool* ok = nullptr) {
  TempDir dir;
  for (const auto& k : keys) env::unsetEnv(k);
  auto r = env::loadEnvFile(dir.write("env", text));
  if (ok) *ok = r.ok();
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& k : keys) {
    out[k] = env::lookup(k);
    env::unsetEnv(k);
  }
  return out;
}

}  // namespace

TEST(EnvFile, ReadsTheUsualForms) {
  env::setEnv("T_FROM_ENV", "outer");
  auto v = load(
      "# comment\n"
      "\n"
      "export T_A=plain value   # trailing comment\n"
      "T_B='single $T_A \\n kept'\n"
      "T_C=\"double\\nline $T_A ${T_FROM_ENV} \\$T_A\"\n"
      "T_D: yaml style\n"
      "T_E=a#not-a-comment\n"
      "T_F=$T_A-x\n"
      "T_G=\r\n"
      "T_H=\"multi\nline\"\n",
      {"T_A", "T_B", "T_C", "T_D", "T_E", "T_F", "T_G", "T_H"});
  env::unsetEnv("T_FROM_ENV");
  EXPECT_EQ(v["T_A"], "plain value");
  EXPECT_EQ(v["T_B"], "single $T_A \\n kept");
  EXPECT_EQ(v["T_C"], "double\nline plain value outer $T_A");
  EXPECT_EQ(v["T_D"], "yaml style");
  EXPECT_EQ(v["T_E"], "a#not-a-comment");
  EXPECT_EQ(v["T_F"], "plain value-x");
  EXPECT_EQ(v["T_G"], "");
  EXPECT_EQ(v["T_H"], "multi\nline");
}

TEST(EnvFile, AMalformedLineSetsNothingAtAll) {
  for (const char* text : {"T_OK=1\nT-BAD=2\n", "T_OK=1\nNO_EQUALS_SIGN\nT_X=2\n", "T_OK=\"unterminated\n"}) {
    bool ok = true;
    auto v = load(text, {"T_OK"}, &ok);
    EXPECT_FALSE(ok) << text;
    EXPECT_FALSE(v["T_OK"].has_value()) << text;
  }
}

TEST(EnvFile, NeverOverridesAVariableAlreadyPresentEvenWhenEmpty) {
  TempDir dir;
  env::setEnv("T_SET", "from-env");
  env::setEnv("T_EMPTY", "");
  ASSERT_TRUE(env::loadEnvFile(dir.write("env", "T_SET=from-file\nT_EMPTY=from-file\n")).ok());
  EXPECT_EQ(env::lookup("T_SET"), "from-env");
  EXPECT_EQ(env::lookup("T_EMPTY"), "");
  env::unsetEnv("T_SET");
  env::unsetEnv("T_EMPTY");
}

TEST(EnvFile, AMissingFileIsAnErrorThatChangesNothing) {
  EXPECT_FALSE(env::loadEnvFile("/nonexistent/drovanel/.env").ok());
}

TEST(GetEnv, AnEmptyValueCountsAsUnset) {
  env::setEnv("T_GETENV", "");
  EXPECT_EQ(env::getEnv("T_GETENV", "default"), "default");
  env::setEnv("T_GETENV", "v");
  EXPECT_EQ(env::getEnv("T_GETENV", "default"), "v");
  env::unsetEnv("T_GETENV");
  EXPECT_EQ(env::getEnv("T_GETENV", "default"), "default");
}

// Handlers save settings while other requests read them. Adding variables makes the C library
// move its variable array; readers must never see the old one freed under them.
TEST(GetEnv, ReadersAndWritersMayRunAtOnce) {
  env::setEnv("T_STABLE_SETTING", "stable");
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) EXPECT_EQ(env::getEnv("T_STABLE_SETTING", "x"), "stable");
    });
  }
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) env::setEnv("T_GROWING_" + std::to_string(i), "v");
  });
  writer.join();
  done = true;
  for (auto& t : readers) t.join();
  for (int i = 0; i < 2000; ++i) env::unsetEnv("T_GROWING_" + std::to_string(i));
  env::unsetEnv("T_STABLE_SETTING");
}
