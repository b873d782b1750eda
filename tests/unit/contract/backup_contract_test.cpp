// What both sides accept as a backup repository, a snapshot and a restore scope, and the
// snapshot list as the agent prints it.

#include <gtest/gtest.h>

#include <vector>

#include "contract/backup.hpp"

namespace drovanel::contract {
namespace {

// Accepted forms are an absolute local path, sftp: with a host (user@ optional) and a path after
// the second colon, and s3: followed by an https URL naming at least a bucket.
TEST(BackupContract, Repositories) {
  for (const char* good : {"/srv/backup", "/mnt/usb/restic-repo", "sftp:backup@store.example.com:/srv/restic",
                           "sftp:store:/repo", "s3:https://s3.example.com/bucket", "s3:https://minio.local:9000/b/prefix"}) {
    EXPECT_TRUE(isValidBackupRepository(good)) << good;
  }
  // Refused are empty text, the bare root, relative paths, a leading dash, a .. segment, spaces,
  // newlines, quotes, an sftp host or path that is empty or starts with a dash, s3 without URL or
  // bucket, and rest:.
  for (const char* bad : {"", "/", "relative/dir", "-o=x", "/srv/../etc", "/srv/a b", "/srv/a\nb", "sftp:", "sftp::/x",
                          "sftp:host:", "sftp:-oProxyCommand=x:/r", "s3:bucket", "s3:https://host", "s3:https:///b",
                          "rest:http://x/", "/srv/\"quoted\""}) {
    EXPECT_FALSE(isValidBackupRepository(bad)) << bad;
  }
}

TEST(BackupContract, SnapshotsAndScopes) {
  // An id is latest or lowercase hex of 8 to 64 characters: 7 and 65 characters fail, as do
  // uppercase and option or shell characters.
  for (const char* good : {"latest", "1a2b3c4d", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}) {
    EXPECT_TRUE(isValidSnapshotId(good)) << good;
  }
  const std::string tooLong(65, 'a');
  for (const std::string& bad : std::vector<std::string>{"", "1a2b3c4", "LATEST", "1A2B3C4D", "--target=/", "latest;x", tooLong}) {
    EXPECT_FALSE(isValidSnapshotId(bad)) << bad;
  }
  EXPECT_TRUE(isValidRestoreScope("mailbox"));
  EXPECT_FALSE(isValidRestoreScope("Mailbox"));
}

TEST(BackupContract, SnapshotListRoundTrip) {
  // The second snapshot has no added_bytes; after the round trip it stays absent rather than
  // becoming zero, while the first keeps 1234.
  BackupSnapshotList doc{{{"aa11", "aa11", "2026-01-01T03:00:00Z", 1234}, {"bb22", "bb22", "2026-01-02T03:00:00Z", std::nullopt}}};
  auto back = parseBackupSnapshotList(print(doc));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->snapshots.size(), 2u);
  EXPECT_EQ(back->snapshots[0].added_bytes, 1234u);
  EXPECT_FALSE(back->snapshots[1].added_bytes);
  EXPECT_FALSE(parseBackupSnapshotList(R"({"snapshots":[{"time":"x"}]})"));
  EXPECT_FALSE(parseBackupSnapshotList("restic: repository not found"));
}

}  // namespace
}  // namespace drovanel::contract
