// The configuration file the wizard rewrites, the markers, and the TLS and insecure settings.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "setup/settings.hpp"

namespace env = drovanel::env;
namespace setup = drovanel::setup;
using drovanel::testing::readFile;
using drovanel::testing::TempDir;

namespace {

// Each test uses its own config path tree. writeFile places text at the config file's location
// with a chosen mode.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { drovanel::setPaths(drovanel::testing::pathsUnder(dir.path())); }
  std::string file() const { return drovanel::paths().configFile(); }
  void writeFile(const std::string& text, int mode = 0640) { dir.write("etc/drovanel-email/config", text, mode); }
  // The settings the saves publish.
  std::optional<std::string> published(const std::string& key) const { return wizard.settings()->current()->lookup(key); }
  TempDir dir;
  // published() reads this store, so every save must update it as well as the file.
  setup::WizardState wizard{std::make_shared<env::SettingsStore>()};
};

}  // namespace

TEST_F(ConfigFile, RewriteCases) {
  struct Case {
    std::string before, key, value, after;
  };
  // The cases, in order: a new key is appended; an existing key is replaced in place; every A=
  // line is replaced while comments and blank lines are kept; lines starting with a space or
  // "export" do not match, so a new line is appended; CRLF becomes LF and a final newline is
  // added; the key A does not match AB=; the value is written verbatim.
  const Case cases[] = {
      {"A=1\n", "B", "2", "A=1\nB=2\n"},
      {"A=1\nB=2\n", "A", "3", "A=3\nB=2\n"},
      {"A=1\n# note\n\nA=9\n", "A", "5", "A=5\n# note\n\nA=5\n"},
      {" A=1\nexport A=2\n", "A", "3", " A=1\nexport A=2\nA=3\n"},
      {"A=1\r\nB=2", "C", "3", "A=1\nB=2\nC=3\n"},
      {"AB=1\n", "A", "2", "AB=1\nA=2\n"},
      {"", "K", " spaced $VALUE ", "K= spaced $VALUE \n"},
  };
  for (const auto& c : cases) {
    writeFile(c.before);
    ASSERT_TRUE(setup::SaveEtcEnvValue(wizard, c.key, c.value).ok()) << c.before;
    EXPECT_EQ(readFile(file()), c.after) << c.before;
    EXPECT_EQ(published(c.key), c.value);
  }
}

TEST_F(ConfigFile, CreatesTheDirectoryAndAPrivateFileAndKeepsAnExistingMode) {
  ASSERT_TRUE(setup::SaveEtcEnvValue(wizard, "T_NEW", "x").ok());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // A newly created file is 0600 and its new directory 0755, but a file that already exists keeps
  // its 0640 mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(drovanel::paths().configDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  writeFile("A=1\n", 0640);
  ASSERT_TRUE(setup::SaveEtcEnvValue(wizard, "T_NEW", "y").ok());
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ConfigFile, RefusesALineBreakAndChangesNothing) {
  writeFile("A=1\n");
  // A value containing \n or \r is refused, since it would add a line of its own, as "B=evil"
  // shows. Neither the file nor the settings change.
  EXPECT_FALSE(setup::SaveEtcEnvValue(wizard, "T_BREAK", "a\nB=evil").ok());
  EXPECT_FALSE(setup::SaveEtcEnvValue(wizard, "T_BREAK", "a\rb").ok());
  EXPECT_EQ(readFile(file()), "A=1\n");
  EXPECT_FALSE(published("T_BREAK").has_value());
}

// A 70000-character line is copied through untouched when a different key is rewritten.
TEST_F(ConfigFile, KeepsLinesLongerThanTheReaderAccepts) {
  const std::string longLine = "LONG=" + std::string(70000, 'x');
  writeFile("A=1\n" + longLine + "\nB=2\n");
  ASSERT_TRUE(setup::SaveEtcEnvValue(wizard, "B", "3").ok());
  EXPECT_EQ(readFile(file()), "A=1\n" + longLine + "\nB=3\n");
}

TEST_F(ConfigFile, AFailedWriteLeavesFileAndSettingsAlone) {
  writeFile("A=1\n");
  // A directory where the temporary file would go cannot take it when it is read-only.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  // A read-only, searchable directory still lets the file be read but blocks creating the
  // temporary file, so the write fails.
  std::filesystem::permissions(drovanel::paths().configDir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto r = setup::SaveEtcEnvValue(wizard, "T_FAIL", "x");
  // Permissions are restored before the asserts, so the temporary directory can still be cleaned
  // up if one fails.
  std::filesystem::permissions(drovanel::paths().configDir, std::filesystem::perms::owner_all);
  ASSERT_FALSE(r.ok());
  // rfind at position 0 checks that the message starts with "write env file: ".
  EXPECT_EQ(r.error().message().rfind("write env file: ", 0), 0u);
  EXPECT_EQ(readFile(file()), "A=1\n");
  EXPECT_FALSE(published("T_FAIL").has_value());
}

TEST_F(ConfigFile, ConcurrentSavesKeepEveryKey) {
  std::vector<std::thread> threads;
  // Sixteen saves of distinct keys run at once; every key ends up in both the file and the
  // settings, so no save overwrites another.
  for (int i = 0; i < 16; ++i) threads.emplace_back([this, i] { ASSERT_TRUE(setup::SaveEtcEnvValue(wizard, "T_K" + std::to_string(i), "v").ok()); });
  for (auto& t : threads) t.join();
  const std::string text = readFile(file());
  for (int i = 0; i < 16; ++i) {
    EXPECT_NE(text.find("T_K" + std::to_string(i) + "=v\n"), std::string::npos);
    EXPECT_EQ(published("T_K" + std::to_string(i)), "v");
  }
}

TEST_F(ConfigFile, ConfigFileValuesAreTakenLiterallyAndFillOnlyEmptySettings) {
  writeFile("# c\nT_L1 = spaced\nT_L2=\"quoted\"\nT_L3=$HOME\nT_L4=file\nT_L5=file\nnoequals\n=nokey\n");
  const auto s = setup::withConfigFileValues(env::Settings{{"T_L4", "kept"}, {"T_L5", ""}});
  // Each line is split at its first '=' with no trimming, so the key is "T_L1 " and the value "
  // spaced". Quotes and $HOME stay literal. A non-empty existing value (T_L4) is kept, while an
  // empty one (T_L5) is filled from the file.
  EXPECT_EQ(s.lookup("T_L1 "), " spaced");
  EXPECT_EQ(s.lookup("T_L2"), "\"quoted\"");
  EXPECT_EQ(s.lookup("T_L3"), "$HOME");
  EXPECT_EQ(s.lookup("T_L4"), "kept");
  EXPECT_EQ(s.lookup("T_L5"), "file");
}

// Reading stops at the overlong line, so keys before it load and keys after it do not.
TEST_F(ConfigFile, ConfigFileValuesStopAtAnOverlongLine) {
  writeFile("T_BEFORE=1\nT_LONG=" + std::string(70000, 'x') + "\nT_AFTER=2\n");
  const auto s = setup::withConfigFileValues(env::Settings());
  EXPECT_EQ(s.lookup("T_BEFORE"), "1");
  EXPECT_FALSE(s.lookup("T_AFTER").has_value());
}

TEST_F(ConfigFile, MarkersAndSettings) {
  EXPECT_FALSE(setup::isSetupComplete());
  ASSERT_TRUE(setup::MarkSetupComplete().ok());
  EXPECT_TRUE(setup::isSetupComplete());
  // The completion marker contains "1" and is created with mode 0600.
  EXPECT_EQ(readFile(drovanel::paths().inConfigDir(".setup_complete")), "1");
  struct stat st {};
  ASSERT_EQ(::stat(drovanel::paths().inConfigDir(".setup_complete").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only "true", in any letter case, allows insecure mode; "1", "yes" and empty do not.
  for (const auto& [value, expected] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {"TRUE", true}, {"True", true}, {"1", false}, {"yes", false}, {"", false}}) {
    EXPECT_EQ(setup::IsInsecureAllowed(env::Settings{{"ALLOW_INSECURE", value}}), expected) << value;
  }

  // TLS counts as configured only when both files exist. The key file is written only after the
  // first check.
  const env::Settings tls{{"SSL_CERT_FILE", dir.write("c.pem", "x")}, {"SSL_KEY_FILE", dir.file("k.pem")}};
  EXPECT_FALSE(setup::IsSSLConfigured(tls));
  dir.write("k.pem", "x");
  EXPECT_TRUE(setup::IsSSLConfigured(tls));
}
