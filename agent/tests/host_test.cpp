// Files the agent writes: replaced whole, with their exact owner and mode, and left alone when
// they already are what they should be.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "host.hpp"

namespace drovanel::agent {
namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent-host-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static struct stat statOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st;
  }
  std::string dir_;
  Owner me_{::getuid(), ::getgid()};
};

TEST_F(Files, WrittenWithModeAndOnlyWhenSomethingDiffers) {
  std::string path = dir_ + "/relay_passwd";
  auto r = writeFileAtomic(path, "[relay]:587 u:p\n", 0600, me_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(readFile(path).value_or(""), "[relay]:587 u:p\n");
  EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);
  auto inode = statOf(path).st_ino;

  // Same content, owner and mode: nothing is written.
  r = writeFileAtomic(path, "[relay]:587 u:p\n", 0600, me_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(statOf(path).st_ino, inode);

  // A wrong mode alone is corrected, by a new file put in place.
  ::chmod(path.c_str(), 0644);
  r = writeFileAtomic(path, "[relay]:587 u:p\n", 0600, me_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);

  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(Files, WriteIntoAMissingDirectoryFailsCleanly) {
  auto r = writeFileAtomic(dir_ + "/no/such/file", "x", 0644, me_);
  EXPECT_FALSE(r.ok());
}

TEST_F(Files, DirectoriesGetTheirModeCorrected) {
  std::string d = dir_ + "/vmail";
  auto r = ensureDirectory(d, 0750, me_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(statOf(d).st_mode & 07777, 0750u);
  r = ensureDirectory(d, 0750, me_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  ::chmod(d.c_str(), 0777);
  r = ensureDirectory(d, 0750, me_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(statOf(d).st_mode & 07777, 0750u);
  ASSERT_TRUE(writeFileAtomic(dir_ + "/file", "", 0644, me_).ok());
  EXPECT_FALSE(ensureDirectory(dir_ + "/file", 0750, me_).ok());
}

TEST(Commands, FailureCarriesTheToolsErrorText) {
  auto r = run({"sh", "-c", "echo 'postmap: fatal: bad' >&2; exit 3"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sh failed (exit status 3): postmap: fatal: bad");
  auto ok = runWithEnv({"X_AGENT_TEST=42"}, {"sh", "-c", "echo $X_AGENT_TEST"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->out, "42\n");
}

}  // namespace
}  // namespace drovanel::agent
