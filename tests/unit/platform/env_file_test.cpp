// The KEY=VALUE loader used at start-up for ".env" and the configuration file.

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"

namespace env = drovanel::env;
using drovanel::testing::TempDir;

namespace {

// Parses the text as a file, with outer as the environment around it; returns the values read.
std::map<std::string, std::optional<std::string>> load(const std::string& text, const std::vector<std::string>& keys,
                                                       bool* ok = nullptr,
                                                       const std::map<std::string, std::string>& outer = {}) {
  // Each call writes the text to a fresh temporary file. The lambda answers readEnvFile's lookups
  // of names from outer, with nullopt for a name it lacks.
  TempDir dir;
  auto r = env::readEnvFile(dir.write("env", text), [&](std::string_view k) -> std::optional<std::string> {
    auto it = outer.find(std::string(k));
    if (it == outer.end()) return std::nullopt;
    return it->second;
  });
  if (ok) *ok = r.ok();
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& k : keys) {
    // Keys the file did not set map to nullopt, and so does every key when reading failed, so a
    // test can tell unset apart from empty.
    if (r && r->count(k)) out[k] = r->at(k);
    else out[k] = std::nullopt;
  }
  return out;
}

}  // namespace

// Single quotes keep text literally. Double quotes turn \n into a newline and expand $NAME and
// ${NAME} from earlier lines or the outer environment, but not \$. An unquoted # starts a comment
// only after whitespace, "KEY: value" is accepted, and a trailing CR is dropped. A double-quoted
// value may span lines.
TEST(EnvFile, ReadsTheUsualForms) {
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
      {"T_A", "T_B", "T_C", "T_D", "T_E", "T_F", "T_G", "T_H"}, nullptr, {{"T_FROM_ENV", "outer"}});
  EXPECT_EQ(v["T_A"], "plain value");
  EXPECT_EQ(v["T_B"], "single $T_A \\n kept");
  EXPECT_EQ(v["T_C"], "double\nline plain value outer $T_A");
  EXPECT_EQ(v["T_D"], "yaml style");
  EXPECT_EQ(v["T_E"], "a#not-a-comment");
  EXPECT_EQ(v["T_F"], "plain value-x");
  EXPECT_EQ(v["T_G"], "");
  EXPECT_EQ(v["T_H"], "multi\nline");
}

// Each text has one bad line: a hyphen in a name, a line without '=', or an unclosed quote. T_OK
// must stay unset even though it is valid and comes first, so the file takes effect whole or not
// at all.
TEST(EnvFile, AMalformedLineSetsNothingAtAll) {
  for (const char* text : {"T_OK=1\nT-BAD=2\n", "T_OK=1\nNO_EQUALS_SIGN\nT_X=2\n", "T_OK=\"unterminated\n"}) {
    bool ok = true;
    auto v = load(text, {"T_OK"}, &ok);
    EXPECT_FALSE(ok) << text;
    EXPECT_FALSE(v["T_OK"].has_value()) << text;
  }
}

TEST(EnvFile, AMissingFileIsAnError) {
  EXPECT_FALSE(env::readEnvFile("/nonexistent/drovanel/.env").ok());
}
