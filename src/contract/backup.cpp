/*
 * Turns the backup snapshot list to and from JSON and checks the arguments a backup function
 * takes. The list is written with every key present, including a null added_bytes when unknown,
 * and parsing it back needs only an id and a time per snapshot. The three validators are pure
 * string checks. For repositories, the character and ".." checks run before the form of the path,
 * sftp or s3 address is judged.
 */
#include "contract/backup.hpp"

#include <algorithm>

namespace drovanel::contract {

using ordered_json = nlohmann::ordered_json;

nlohmann::ordered_json toJson(const BackupSnapshotList& doc) {
  ordered_json list = ordered_json::array();
  for (const auto& s : doc.snapshots) {
    ordered_json j{{"id", s.id}, {"short_id", s.short_id}, {"time", s.time}};
    // Unknown stays as an explicit null rather than a missing key, so every snapshot object has
    // the same keys.
    j["added_bytes"] = s.added_bytes ? ordered_json(*s.added_bytes) : ordered_json(nullptr);
    list.push_back(std::move(j));
  }
  return ordered_json{{"snapshots", std::move(list)}};
}

std::string print(const BackupSnapshotList& doc) { return toJson(doc).dump(); }

Result<BackupSnapshotList> parseBackupSnapshotList(std::string_view json) {
  // Parsing with exceptions off yields a discarded value on malformed text, which is reported as
  // no list at all.
  auto j = ordered_json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("snapshots") || !j["snapshots"].is_array()) {
    return Error("the agent printed no snapshot list");
  }
  BackupSnapshotList out;
  for (const auto& s : j["snapshots"]) {
    // One bad entry fails the whole list rather than being skipped.
    if (!s.is_object() || !s.contains("id") || !s["id"].is_string() || !s.contains("time") || !s["time"].is_string()) {
      return Error("a snapshot of the list has no id or time");
    }
    BackupSnapshot snap;
    snap.id = s["id"].get<std::string>();
    // Without a short_id the first 8 characters of id are used; an id shorter than 8 is taken
    // whole.
    snap.short_id = s.value("short_id", snap.id.substr(0, 8));
    snap.time = s["time"].get<std::string>();
    // A negative, fractional or non-numeric added_bytes is ignored and leaves the size unknown
    // instead of failing the parse.
    if (s.contains("added_bytes") && s["added_bytes"].is_number_unsigned()) snap.added_bytes = s["added_bytes"].get<std::uint64_t>();
    out.snapshots.push_back(std::move(snap));
  }
  return out;
}

namespace {

// Rejects every byte up to 0x20 (space and control characters), DEL, backslash and both quote
// marks; bytes above 0x7f pass.
bool plainText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '\\' || c == '"' || c == '\'';
  });
}

// Every segment between slashes is compared, including empty ones and the last; for example
// "a/../b" finds "..", while "a..b" and "/x.." do not.
bool hasDotDot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool isValidBackupRepository(std::string_view r) {
  if (r.empty() || r.size() > 512 || !plainText(r) || hasDotDot(r)) return false;
  // A bare "/" is refused; any longer absolute path is accepted.
  if (r.front() == '/') return r.size() > 1;
  if (r.starts_with("sftp:")) {
    auto rest = r.substr(5);
    auto colon = rest.find(':');
    // For "sftp:host:/p" rest is "host:/p" and the colon is at 4; an empty host or one starting
    // with a dash fails.
    if (colon == std::string_view::npos || colon == 0 || rest.front() == '-') return false;
    return colon + 1 < rest.size();
  }
  if (r.starts_with("s3:")) {
    auto rest = r.substr(3);
    for (std::string_view scheme : {"https://", "http://"}) {
      if (rest.starts_with(scheme)) {
        auto hostAndPath = rest.substr(scheme.size());
        auto slash = hostAndPath.find('/');
        return slash != std::string_view::npos && slash > 0 && slash + 1 < hostAndPath.size();
      }
    }
    return false;
  }
  return false;
}

bool isValidSnapshotId(std::string_view id) {
  // "latest" is accepted before the length and hex checks, which it would fail.
  if (id == "latest") return true;
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isValidRestoreScope(std::string_view scope) { return scope == "mailbox" || scope == "domain" || scope == "all"; }

}  // namespace drovanel::contract
