/*
 * Reads and writes the wizard's configuration file and the marker files beside it. SaveEtcEnvValue
 * holds the wizard's configFile lock, reads the whole file, replaces or appends the key's line,
 * writes the result through a temporary file that is renamed over the original, and only then
 * publishes the value to the settings store. withConfigFileValues reads the same file separately
 * and fills in keys that are still empty. Markers are one-byte files whose existence is the only
 * thing checked.
 */
#include "setup/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/paths.hpp"

namespace drovanel::setup {

namespace {

// The longest configuration line, without its line feed, that the line reader accepts.
constexpr std::size_t kMaxLine = 65535;

// An empty path is false without a stat call; any stat failure, permission errors included, counts
// as absent.
bool pathExists(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

Error errnoError(const std::string& what, int err) {
  // Only ENOENT maps to NotFound; the errno value travels along as the error's code.
  return Error(what + ": " + std::strerror(err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, err);
}

// mkdir -p with mode 0755 for the directories it creates.
Status makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + dir + ": not a directory");
  }
  // The parent is created first, so "/etc/x/y" recurses to "/etc/x" and then to "/etc", which
  // exists. A slash at index 0 ends the recursion before the root.
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = makeDirs(dir.substr(0, slash)); !r) return r;
  }
  // EEXIST is accepted because the directory may appear between the stat above and this mkdir.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errnoError("mkdir " + dir, errno);
  return {};
}

bool readWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  // Only a failed open or a bad stream gives false; an empty file gives true with an empty string.
  return !in.bad();
}

// Lines split at line feeds, with a carriage return before the line feed dropped.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line feed adds no empty line: "a\nb\n" gives {"a","b"}, while "a\n\nb" keeps its empty
  // middle line. Empty text gives no lines.
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  return lines;
}

// Writes content to path through a temporary file in the same directory: fsync, then rename.
// The file keeps its mode; a new one gets 0600.
Status writeFileAtomically(const std::string& path, const std::string& content) {
  mode_t mode = 0600;
  struct stat st {};
  // If stat fails, the mode stays 0600.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmp = path + ".tmp-XXXXXX";
  // mkstemp fills in the XXXXXX in tmp itself, so tmp then names the real file for the later
  // unlink and rename.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return errnoError("open " + path, errno);
  auto fail = [&](const std::string& what) {
    // errno is saved before close and unlink can overwrite it.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return errnoError(what + " " + path, err);
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // A write interrupted by a signal is retried, and short writes loop until all bytes are out.
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, so that a crash leaves either the old file or the
  // complete new one.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return errnoError("close " + path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return errnoError("rename " + path, err);
  }
  return {};
}

}  // namespace

void removeStaleConfigCopies(WizardState& wizard) {
  std::lock_guard lock(wizard.configFile);
  const std::string prefix = "config.tmp-";
  std::error_code ec;
  // The first iteration error ends the scan silently; rfind at position 0 is a starts-with test.
  for (std::filesystem::directory_iterator it(paths().configDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && it->is_regular_file(ec)) std::filesystem::remove(it->path(), ec);
  }
}

bool IsInsecureAllowed(const env::Settings& settings) { return settings.insecureAllowed(); }

bool IsSSLConfigured(const env::Settings& settings) {
  const auto [cert, key] = SSLCertFiles(settings);
  return pathExists(cert) && pathExists(key);
}

std::pair<std::string, std::string> SSLCertFiles(const env::Settings& settings) { return settings.sslCertFiles(); }

bool isSetupComplete() { return pathExists(paths().inConfigDir(std::string(kSetupCompleteMarker))); }
// Fails closed: only a marker that is certainly absent leaves the wizard open.
bool isAdminRegistered() {
  struct stat st {};
  const std::string marker = paths().inConfigDir(std::string(kAdminRegisteredMarker));
  // The || only reads errno after stat has failed. Any failure other than ENOENT, such as EACCES,
  // counts as registered.
  return ::stat(marker.c_str(), &st) == 0 || errno != ENOENT;
}

Status writeMarkerFile(std::string_view name) {
  if (auto r = makeDirs(paths().configDir); !r) return r;
  const std::string file = paths().inConfigDir(std::string(name));
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open " + file, errno);
  const ssize_t n = ::write(fd, "1", 1);
  const int err = errno;
  ::close(fd);
  if (n != 1) return errnoError("write " + file, err);
  return {};
}

Status MarkUpdateChecked() { return writeMarkerFile(kUpdateCheckedMarker); }
Status MarkSetupComplete() { return writeMarkerFile(kSetupCompleteMarker); }
Status MarkAdminRegistered() { return writeMarkerFile(kAdminRegisteredMarker); }

Status SaveEtcEnvValue(WizardState& wizard, std::string_view key, std::string_view value) {
  // A line break would split the entry and add a line of its own, so it is refused before any lock
  // or file access.
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return Error("value for " + std::string(key) + " contains a line break");
  }
  std::lock_guard lock(wizard.configFile);
  if (auto r = makeDirs(paths().configDir); !r) return Error::wrap("create config dir", r.error());
  const std::string file = paths().configFile();
  std::string text;
  // A missing or unreadable file is treated as empty, so the first save writes a file holding just
  // this line.
  if (!readWholeFile(file, text)) text.clear();

  // Every line for the key is replaced; all others, long ones included, stay as they are.
  const std::string prefix = std::string(key) + "=";
  const std::string replacement = prefix + std::string(value);
  std::vector<std::string> lines = splitLines(text);
  bool matched = false;
  for (auto& line : lines) {
    // The prefix includes "=", so "DB_PASSWORD_OLD=x" is not touched when DB_PASSWORD is saved. A
    // line with leading blanks does not match here, although the reader below trims them.
    if (line.rfind(prefix, 0) == 0) {
      line = replacement;
      matched = true;
    }
  }
  if (!matched) lines.push_back(replacement);
  std::string out;
  for (const auto& line : lines) {
    out += line;
    // Every line is written with a plain line feed, so a CRLF file comes back in LF form.
    out += '\n';
  }
  if (auto r = writeFileAtomically(file, out); !r) return Error::wrap("write env file", r.error());
  // This is reached only after the rename succeeded, so a failed write publishes nothing.
  wizard.settings()->set(key, value);
  return {};
}

env::Settings withConfigFileValues(const env::Settings& settings) {
  std::string text;
  if (!readWholeFile(paths().configFile(), text)) return settings;
  env::Settings out = settings;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    // A line over kMaxLine stops the reading: keys before it are kept and later ones are not read.
    if (nl - start > kMaxLine) return out;
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto b = line.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) continue;
    const auto e = line.find_last_not_of(" \t\r\n\v\f");
    line = line.substr(b, e - b + 1);
    if (line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq);
    if (k.empty()) continue;
    // Only the line's ends are trimmed, so "  DB_NAME=mail  " gives "DB_NAME" and "mail", while
    // "KEY = v" gives the key "KEY " and the value " v". A value already set in settings wins, and
    // so does the first of duplicate lines.
    if (out.get(k).empty()) out = out.with(k, line.substr(eq + 1));
  }
  return out;
}

}  // namespace drovanel::setup
