// A mailbox restored beside the mail it has now, and the backup functions' arguments.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup.hpp"
#include "command.hpp"

namespace drovanel::agent {
namespace {

namespace fs = std::filesystem;

// Each test works in its own directory under the temp path, named from the process id and the test
// name. The directory is removed both before and after the test, so leftovers from an aborted run
// do not leak in.
class MergeMaildir : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("merge-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
  }
  void TearDown() override { fs::remove_all(root); }
  // Creates any missing parent directories, then writes text (by default "x") to the file.
  void put(const fs::path& p, const std::string& text = "x") {
    fs::create_directories((root / p).parent_path());
    std::ofstream(root / p) << text;
  }
  // Returns file paths relative to root/dir as a set, so the comparison ignores the order of the
  // directory walk.
  std::set<std::string> files(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root / dir))
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), root / dir).string());
    return out;
  }
  fs::path root;
};

TEST_F(MergeMaildir, MessagesComeBackOnceBesideTheNewOnes) {
  // The snapshot: two inbox messages (one read since: its flags differ now), one in Sent, Dovecot's
  // index, a message half-written in tmp and the folder subscriptions.
  put("saved/Maildir/cur/1700000000.M1.host:2,S");
  put("saved/Maildir/new/1700000001.M2.host");
  put("saved/Maildir/.Sent/cur/1700000002.M3.host:2,S");
  put("saved/Maildir/tmp/1700000003.M4.host");
  put("saved/Maildir/dovecot.index.cache");
  put("saved/Maildir/dovecot-uidlist");
  put("saved/Maildir/subscriptions", "Sent\n");
  // The mailbox now: the second message read and moved to cur, a new one, its own subscriptions.
  put("live/Maildir/cur/1700000001.M2.host:2,RS");
  put("live/Maildir/new/1800000000.M9.host");
  put("live/Maildir/subscriptions", "Sent\nArchive\n");

  // In the first merge, M1 and the Sent message are restored (2). M2 counts as already present (1)
  // even though it now sits in cur with other flags. The tmp file, the Dovecot index files and the
  // saved subscriptions stay out of live.
  auto first = mergeMaildir((root / "saved").string(), (root / "live").string(), std::nullopt);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->restored, 2u);
  EXPECT_EQ(first->present, 1u);
  const std::set<std::string> want{"Maildir/cur/1700000000.M1.host:2,S", "Maildir/cur/1700000001.M2.host:2,RS",
                                   "Maildir/new/1800000000.M9.host", "Maildir/.Sent/cur/1700000002.M3.host:2,S",
                                   "Maildir/subscriptions"};
  EXPECT_EQ(files("live"), want);
  // The live subscriptions file wins over the saved one.
  std::ifstream subs(root / "live/Maildir/subscriptions");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(subs), {}), "Sent\nArchive\n");

  // A second merge restores nothing and finds all three messages present, and the tree is
  // unchanged, so the merge can be repeated.
  auto second = mergeMaildir((root / "saved").string(), (root / "live").string(), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->restored, 0u);
  EXPECT_EQ(second->present, 3u);
  EXPECT_EQ(files("live"), want);
}

TEST_F(MergeMaildir, AMailboxThatIsGoneComesBackWhole) {
  put("saved/Maildir/cur/1.M1.host:2,S", "message one");
  // A destination that does not exist yet is created, and the message arrives with its contents.
  auto n = mergeMaildir((root / "saved").string(), (root / "gone/alice").string(), std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->restored, 1u);
  std::ifstream in(root / "gone/alice/Maildir/cur/1.M1.host:2,S");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "message one");
}

TEST(BackupArgs, RestoreTargetsAreCheckedForTheirScope) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"latest", "all"}, true},
      {{"latest", "all", "x.test"}, false},
      {{"1a2b3c4d", "domain", "Example.TEST"}, true},
      {{"1a2b3c4d", "domain", "../etc"}, false},
      {{"latest", "mailbox", "alice@example.test"}, true},
      {{"latest", "mailbox", "example.test"}, false},
      {{"latest", "mailbox", "a/b@example.test"}, false},
      {{"latest;x", "all"}, false},
      {{"latest", "files"}, false},
  };
  // The cases cover the following rules: "all" takes no target, and a domain target is a valid
  // domain. A mailbox target needs user@domain without a slash, the snapshot name has no stray
  // characters, and "files" is not a scope.
  for (const auto& c : cases) {
    auto r = parseBackupRestoreArgs(c.args);
    EXPECT_EQ(std::holds_alternative<Args>(r), c.ok) << c.args[0] << " " << c.args[1];
  }
  // A mailbox target is split into the user and a lower-cased domain.
  auto mailbox = std::get<BackupRestoreArgs>(std::get<Args>(parseBackupRestoreArgs({"latest", "mailbox", "alice@Example.TEST"})));
  EXPECT_EQ(mailbox.user->value, "alice");
  EXPECT_EQ(mailbox.domain->value, "example.test");
}

TEST(BackupArgs, RetentionAndRepository) {
  // With no arguments, the default retention applies; only the sum of the three counts is checked.
  auto run = std::get<BackupRunArgs>(std::get<Args>(parseBackupRunArgs({})));
  EXPECT_EQ(run.keepDaily + run.keepWeekly + run.keepMonthly, 7 + 4 + 6);
  // All-zero retention, a negative count and 1001 are each refused.
  EXPECT_TRUE(std::holds_alternative<UsageError>(parseBackupRunArgs({"0", "0", "0"})));
  EXPECT_TRUE(std::holds_alternative<UsageError>(parseBackupRunArgs({"-1"})));
  EXPECT_TRUE(std::holds_alternative<UsageError>(parseBackupRunArgs({"1001"})));
  // The configuration accepts a path plus a base64 value; a third argument or an empty value is
  // refused.
  EXPECT_TRUE(std::holds_alternative<Args>(parseBackupConfigArgs({"/srv/b", "cHc="})));
  EXPECT_TRUE(std::holds_alternative<UsageError>(parseBackupConfigArgs({"/srv/b", "cHc=", "AKIA1"})));
  EXPECT_TRUE(std::holds_alternative<UsageError>(parseBackupConfigArgs({"/srv/b", ""})));
}

}  // namespace
}  // namespace drovanel::agent
