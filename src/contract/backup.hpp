#pragma once
// The backup documents the agent prints and the panel reads, and the checks both sides make of
// a backup function's arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace drovanel::contract {

// backupList: the repository's snapshots, oldest first.
struct BackupSnapshot {
  std::string id;        // restic's full snapshot id (64 hex digits)
  std::string short_id;  // its first 8
  std::string time;      // RFC 3339, as restic prints it
  std::optional<std::uint64_t> added_bytes;  // new data this snapshot stored; unknown for old ones
};
struct BackupSnapshotList {
  std::vector<BackupSnapshot> snapshots;
};

std::string print(const BackupSnapshotList& doc);
nlohmann::ordered_json toJson(const BackupSnapshotList& doc);
Result<BackupSnapshotList> parseBackupSnapshotList(std::string_view json);

// A repository restic can reach: an absolute local directory, "sftp:[user@]host:/path" or
// "s3:https://host/bucket[/prefix]". Nothing in it that restic or a shell could read as an
// option or a second value (no leading dash, no spaces, no control characters, no "..").
bool isValidBackupRepository(std::string_view repository);
// A snapshot named by an id (8 to 64 lowercase hex digits) or "latest".
bool isValidSnapshotId(std::string_view id);
// A restore scope: "mailbox", "domain" or "all".
bool isValidRestoreScope(std::string_view scope);

inline constexpr int kDefaultKeepDaily = 7;
inline constexpr int kDefaultKeepWeekly = 4;
inline constexpr int kDefaultKeepMonthly = 6;
inline constexpr int kMaxKeep = 1000;

}  // namespace drovanel::contract
