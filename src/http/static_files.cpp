#include "http/static_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>

#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>
#include <nlohmann/json.hpp>

#include "http/json.hpp"
#include "http/router.hpp"
#include "platform/settings.hpp"
#include "platform/crypto_random.hpp"
#include "platform/text.hpp"

namespace drovanel::http {

namespace {

// At most this many ranges in one request; more are answered with the whole file.
constexpr std::size_t kMaxRanges = 16;
// Content-hashed asset names (the build's "assets/name-XXXXXXXX.ext") never change content.
constexpr const char* kImmutableCache = "public, max-age=31536000, immutable";

bool containsDotDot(std::string_view p) {
  if (p.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string httpDate(std::time_t t) {
  thread_local std::time_t cachedFor = -1;
  thread_local std::string cached;
  if (t == cachedFor) return cached;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  cachedFor = t;
  cached = buf;
  return cached;
}

std::optional<std::time_t> parseHttpDate(const std::string& s) {
  std::tm tm{};
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::memset(&tm, 0, sizeof tm);
    const char* end = ::strptime(s.c_str(), fmt, &tm);
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

struct ByteRange {
  std::uint64_t start, length;
};

// What a Range header asks for, against a file of a given size.
struct RangeRequest {
  enum Kind { Ignore, Unsatisfiable, Ranges } kind = Ignore;
  std::vector<ByteRange> ranges;
};

// Parses a "bytes=" header against a file size, as common servers do: a malformed header is
// ignored (the whole file), nothing satisfiable is 416, and a request for more than
// kMaxRanges ranges, for ranges that overlap, or for more bytes in all than the file holds is
// answered with the whole file. So an answer never exceeds the file by more than the
// multipart framing, however the header is made.
RangeRequest parseRanges(std::string_view h, std::uint64_t size) {
  RangeRequest out;
  if (h.substr(0, 6) != "bytes=") return out;
  std::vector<ByteRange> ranges;
  std::string_view rest = h.substr(6);
  std::size_t parts = 0;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.empty()) continue;
    if (++parts > kMaxRanges) return out;  // too many: the whole file
    auto dash = part.find('-');
    if (dash == std::string_view::npos) return out;
    std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
    if (a.empty()) {
      auto n = parseUint64(b);
      if (!n) return out;
      std::uint64_t len = std::min<std::uint64_t>(*n, size);
      if (len == 0) continue;
      ranges.push_back({size - len, len});
    } else {
      auto s = parseUint64(a);
      if (!s) return out;
      std::uint64_t e = size == 0 ? 0 : size - 1;
      if (!b.empty()) {
        auto ev = parseUint64(b);
        if (!ev || *ev < *s) return out;
        e = std::min(*ev, e);
      }
      if (*s >= size) continue;
      ranges.push_back({*s, e - *s + 1});
    }
  }
  if (parts == 0) return out;
  if (ranges.empty()) {
    out.kind = RangeRequest::Unsatisfiable;
    return out;
  }
  std::uint64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  if (total > size) return out;
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& x, const ByteRange& y) { return x.start < y.start; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return out;  // overlap
  }
  out.kind = RangeRequest::Ranges;
  out.ranges = std::move(ranges);
  return out;
}

bool isUTF8Text(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return false;
  }
  return true;
}

}  // namespace

std::string contentTypeFor(const std::string& file, std::string_view head) {
  static const std::map<std::string, std::string> byExtension = {
      {".avif", "image/avif"}, {".css", "text/css; charset=utf-8"}, {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"}, {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"}, {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"}, {".webp", "image/webp"}, {".xml", "text/xml; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"}, {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
      {".ttf", "font/ttf"}, {".webmanifest", "application/manifest+json"},
  };
  const auto slash = file.find_last_of('/');
  const auto dot = file.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = file.substr(dot);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto it = byExtension.find(ext); it != byExtension.end()) return it->second;
  }
  // Sniff the first bytes.
  std::string_view h = head.substr(0, 512);
  std::string_view t = h;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
  auto startsWithCI = [&](std::string_view p) {
    if (t.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(t[i])) != p[i]) return false;
    return true;
  };
  for (std::string_view sig : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                               "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    if (startsWithCI(sig) && t.size() > sig.size() && (t[sig.size()] == ' ' || t[sig.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (t.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (h.substr(0, 5) == "%PDF-") return "application/pdf";
  if (h.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (h.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (h.substr(0, 6) == "GIF87a" || h.substr(0, 6) == "GIF89a") return "image/gif";
  if (isUTF8Text(h)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

void setupRequiredReply(Request&, Response& res, std::string_view status) {
  res.status = 503;
  res.setHeader("Content-Type", "application/json");
  Json s = std::string(status);
  res.body = "{\"error\":\"setup_required\",\"status\":" + encodeJSON(s) + "}";
}

namespace {

// A file's bytes with what every answer for it needs. The bytes are shared with the answers
// that carry them, so a cached file is never copied per request.
struct FileData {
  std::shared_ptr<const std::string> content;
  // The file kept open (large files only), for sending without a copy.
  std::shared_ptr<const OpenFile> file;
  std::time_t mtime = 0;
  std::string contentType;
};

// Front-end files are read once and kept while their identity (device, inode, size, change
// time) stays the same, so an asset request costs one stat instead of open, fstat, read and
// close. Bounded: files over kMaxCachedFile are never kept, and the cache starts afresh when it
// would grow past kMaxCacheBytes.
class FileCache {
 public:
  static constexpr std::size_t kMaxCachedFile = 1024 * 1024;
  static constexpr std::size_t kMaxCacheBytes = 32 * 1024 * 1024;
  // Files from this size on stay open as well: a plain connection then sends them with sendfile,
  // which saves copying every byte out of our memory. A smaller file goes out in the same write
  // as the answer's head, one system call instead of two, which costs less than the copy saves.
  // Bounded by the cache: at most kMaxCacheBytes / kSendFromFileMin descriptors are held.
  static constexpr std::size_t kSendFromFileMin = 64 * 1024;

  // The file's data, or nothing when it cannot be read or is a directory.
  std::shared_ptr<const FileData> get(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
    {
      std::shared_lock lock(mu_);
      auto it = entries_.find(file);
      if (it != entries_.end() && it->second.sameAs(st)) return it->second.data;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    auto content = std::make_shared<std::string>(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < content->size()) {
      const ssize_t n = ::read(fd, content->data() + got, content->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    content->resize(got);
    auto data = std::make_shared<FileData>();
    if (got == static_cast<std::size_t>(st.st_size) && got >= kSendFromFileMin) {
      data->file = std::make_shared<OpenFile>(fd);
    } else {
      ::close(fd);
    }
    data->mtime = st.st_mtim.tv_sec;
    data->contentType = contentTypeFor(file, *content);
    data->content = std::move(content);
    if (got == static_cast<std::size_t>(st.st_size) && got <= kMaxCachedFile) {
      std::unique_lock lock(mu_);
      if (bytes_ + got > kMaxCacheBytes) {
        entries_.clear();
        bytes_ = 0;
      }
      auto& e = entries_[file];
      bytes_ -= e.data ? e.data->content->size() : 0;
      e = Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, data};
      bytes_ += got;
    }
    return data;
  }

 private:
  struct Entry {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtim;
    timespec ctim;
    std::shared_ptr<const FileData> data;
    bool sameAs(const struct stat& st) const {
      return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtim.tv_sec == st.st_mtim.tv_sec &&
             mtim.tv_nsec == st.st_mtim.tv_nsec && ctim.tv_sec == st.st_ctim.tv_sec &&
             ctim.tv_nsec == st.st_ctim.tv_nsec;
    }
  };
  std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
};

FileCache& fileCache() {
  static FileCache cache;
  return cache;
}

// A request path ending in "/index.html" is sent to its directory.
bool redirectIndex(Request& req, Response& res) {
  if (req.path.size() < 11 || req.path.compare(req.path.size() - 11, 11, "/index.html") != 0) return false;
  std::string loc = "./";
  if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
  res.status = 301;
  res.setHeader("Location", loc);
  res.body.clear();
  return true;
}

std::string_view extensionOf(std::string_view file) {
  const auto slash = file.find_last_of('/');
  const auto dot = file.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return file.substr(dot + 1);
}

// Types the build stores with precompressed ".br" and ".gz" siblings.
bool compressible(std::string_view file) {
  const std::string_view ext = extensionOf(file);
  for (std::string_view e : {"html", "js", "mjs", "css", "svg", "json", "txt", "map"}) {
    if (ext == e) return true;
  }
  return false;
}

// True when an Accept-Encoding header accepts the coding (present without "q=0").
bool acceptsEncoding(std::string_view header, std::string_view coding) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    std::string_view params;
    if (const auto semi = item.find(';'); semi != std::string_view::npos) {
      params = item.substr(semi + 1);
      item = item.substr(0, semi);
    }
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!equalFold(item, coding)) continue;
    std::string q;
    for (char c : params) {
      if (c != ' ' && c != '\t') q.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (q.rfind("q=", 0) == 0) {
      const std::string v = q.substr(2);
      return !(v == "0" || v == "0." || v.find_first_not_of("0.") == std::string::npos);
    }
    return true;
  }
  return false;
}

// "/assets/<name>-<8 hash characters>.<ext>": the build names its assets after their content.
bool contentHashed(std::string_view path) {
  if (path.rfind("/assets/", 0) != 0) return false;
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view stem = name.substr(0, dot);
  if (stem.size() < 10 || stem[stem.size() - 9] != '-') return false;
  for (char c : stem.substr(stem.size() - 8)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

enum class CachePolicy { None, Revalidate, Immutable };

void serveData(Request& req, Response& res, const FileData& file, CachePolicy cache);

// Serves `file` (a path on disk) or, when the client accepts it, its precompressed sibling.
void serveResolved(Request& req, Response& res, const std::string& file, std::shared_ptr<const FileData> data,
                   CachePolicy cache) {
  std::shared_ptr<const FileData> body = data;
  if (compressible(file)) {
    res.setHeader("Vary", "Accept-Encoding");
    const std::string accept = req.header("Accept-Encoding");
    if (!accept.empty()) {
      for (const auto& [coding, suffix] : {std::pair{"br", ".br"}, std::pair{"gzip", ".gz"}}) {
        if (!acceptsEncoding(accept, coding)) continue;
        if (auto sibling = fileCache().get(file + suffix)) {
          res.setHeader("Content-Encoding", coding);
          body = std::move(sibling);
          break;
        }
      }
    }
  }
  // Type and validators are those of the file itself, whichever form is sent.
  FileData shown{body->content, body->file, data->mtime, data->contentType};
  serveData(req, res, shown, cache);
}

CachePolicy policyFor(std::string_view requestPath, bool indexFile) {
  if (indexFile) return CachePolicy::Revalidate;
  if (contentHashed(requestPath)) return CachePolicy::Immutable;
  return CachePolicy::None;
}

bool isIndexFile(const std::string& file) {
  return file.size() >= 11 && file.compare(file.size() - 11, 11, "/index.html") == 0;
}

}  // namespace

void serveFile(Request& req, Response& res, const std::string& file) {
  if (redirectIndex(req, res)) return;
  auto data = fileCache().get(file);
  if (!data) {
    notFoundText(req, res);
    return;
  }
  serveResolved(req, res, file, data, policyFor(req.path, isIndexFile(file)));
}

namespace {

void serveData(Request& req, Response& res, const FileData& file, CachePolicy cache) {
  if (cache == CachePolicy::Immutable) res.setHeader("Cache-Control", kImmutableCache);
  if (cache == CachePolicy::Revalidate) res.setHeader("Cache-Control", "no-cache");
  const std::time_t mtime = file.mtime;
  const std::string ims = req.header("If-Modified-Since");
  if (!ims.empty() && (req.method == "GET" || req.method == "HEAD") && req.header("If-None-Match").empty()) {
    if (auto t = parseHttpDate(ims); t && mtime <= *t) {
      res.status = 304;
      res.setHeader("Last-Modified", httpDate(mtime));
      res.removeHeader("Content-Encoding");
      res.body.clear();
      return;
    }
  }

  const std::string& content = *file.content;
  res.setHeader("Content-Type", file.contentType);
  res.setHeader("Last-Modified", httpDate(mtime));
  res.setHeader("Accept-Ranges", "bytes");

  const std::string rangeHeader = req.header("Range");
  bool rangeApplies = !rangeHeader.empty() && (req.method == "GET" || req.method == "HEAD");
  if (rangeApplies) {
    const std::string ifRange = req.header("If-Range");
    if (!ifRange.empty()) {
      auto t = parseHttpDate(ifRange);
      rangeApplies = t && mtime <= *t;
    }
  }
  if (rangeApplies) {
    const RangeRequest ranges = parseRanges(rangeHeader, content.size());
    if (ranges.kind == RangeRequest::Unsatisfiable) {
      res.status = 416;
      res.removeHeader("Content-Encoding");
      res.setHeader("Content-Range", "bytes */" + std::to_string(content.size()));
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      res.setHeader("X-Content-Type-Options", "nosniff");
      res.body = "invalid range: failed to overlap\n";
      return;
    }
    if (ranges.kind == RangeRequest::Ranges && ranges.ranges.size() == 1) {
      const auto& r = ranges.ranges.front();
      res.status = 206;
      res.setHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                         "/" + std::to_string(content.size()));
      res.setSharedBody(file.content, r.start, r.length, file.file);
      return;
    }
    if (ranges.kind == RangeRequest::Ranges) {
      const std::string boundary = crypto::randomHex(16);
      const std::string type = res.header("Content-Type");
      std::string body;
      for (const auto& r : ranges.ranges) {
        body += "--" + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
                std::to_string(r.start + r.length - 1) + "/" + std::to_string(content.size()) +
                "\r\nContent-Type: " + type + "\r\n\r\n";
        body.append(content, r.start, r.length);
        body += "\r\n";
      }
      body += "--" + boundary + "--\r\n";
      res.status = 206;
      res.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
      res.body = std::move(body);
      return;
    }
  }
  res.status = 200;
  res.setSharedBody(file.content, 0, content.size(), file.file);
}

}  // namespace

namespace {

// A segment that begins with a dot names a hidden file or folder (.env, .git): never served.
bool hasDotSegment(std::string_view cleaned) {
  for (std::size_t i = 0; i + 1 < cleaned.size(); ++i) {
    if (cleaned[i] == '/' && cleaned[i + 1] == '.') return true;
  }
  return false;
}

enum class Where { Missing, Inside, Outside };

// Where a file really is once every symbolic link is followed: inside the front-end root, or
// somewhere a link leads out to.
Where locate(const std::string& realRoot, const std::string& file) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(file.c_str(), nullptr), std::free);
  if (!real) return Where::Missing;
  const std::string_view r(real.get());
  if (r == realRoot) return Where::Inside;
  const bool below = realRoot == "/" ? true
                                     : r.size() > realRoot.size() && r.compare(0, realRoot.size(), realRoot) == 0 &&
                                           r[realRoot.size()] == '/';
  return below ? Where::Inside : Where::Outside;
}

// Where a file is, asked of the kernel: openat2 with RESOLVE_BENEATH opens `relative` only if
// no component of it, links included, leads out of the root. One system call, where resolving
// the path ourselves (realpath) reads every component's link, eight or more per request.
// Nothing when the kernel cannot say (no openat2, or an absolute link, which RESOLVE_BENEATH
// refuses even when it points inside): the caller then resolves the path itself.
std::optional<Where> locateBeneath(int rootFd, std::string_view relative) {
  open_how how{};
  // Not blocking: a FIFO put in the folder must not hold the thread.
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string rel = relative.empty() ? std::string(".") : std::string(relative);
  const long fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return Where::Inside;
  }
  if (errno == ENOENT || errno == ENOTDIR) return Where::Missing;
  return std::nullopt;
}

// The front-end root for one request: opened once for the kernel's check, resolved by realpath
// only when that check cannot answer.
class FrontEndRoot {
 public:
  explicit FrontEndRoot(const std::string& root)
      : root_(root), fd_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~FrontEndRoot() {
    if (fd_ >= 0) ::close(fd_);
  }
  FrontEndRoot(const FrontEndRoot&) = delete;
  FrontEndRoot& operator=(const FrontEndRoot&) = delete;

  bool exists() const { return fd_ >= 0; }
  // Where `cleaned` (a cleaned path, "/" first) is relative to the root.
  Where locate(std::string_view cleaned) {
    if (auto where = locateBeneath(fd_, cleaned.substr(1))) return *where;
    if (!resolved_) {
      resolved_ = true;
      std::unique_ptr<char, void (*)(void*)> real(::realpath(root_.c_str(), nullptr), std::free);
      if (real) real_ = real.get();
    }
    if (real_.empty()) return Where::Missing;
    return drovanel::http::locate(real_, root_ + std::string(cleaned));
  }

 private:
  std::string root_;
  int fd_;
  bool resolved_ = false;
  std::string real_;
};

}  // namespace

Handler spaFallback(Handler apiFallback, std::shared_ptr<env::SettingsStore> settings) {
  return [apiFallback = std::move(apiFallback), settings = std::move(settings)](Request& req, Response& res) {
    const std::string root = settings->current()->get("FRONTEND_PATH");
    if (root.empty() || req.path.rfind("/api/", 0) == 0) {
      if (apiFallback) apiFallback(req, res);
      else notFoundText(req, res);
      return;
    }
    if (containsDotDot(req.path)) {
      res.status = 400;
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      res.setHeader("X-Content-Type-Options", "nosniff");
      res.body = "invalid URL path\n";
      return;
    }
    if (redirectIndex(req, res)) return;
    const std::string cleaned = cleanPath(req.path);
    FrontEndRoot frontEnd(root);
    if (hasDotSegment(cleaned) || !frontEnd.exists()) {
      notFoundText(req, res);
      return;
    }
    std::string file = root + cleaned;
    decltype(fileCache().get(file)) data;
    // The root itself is a folder, never a file: straight to index.html, without the look-up
    // (three system calls) that could only find the folder.
    if (cleaned != "/") {
      const Where where = frontEnd.locate(cleaned);
      if (where == Where::Outside) {
        notFoundText(req, res);
        return;
      }
      if (where == Where::Inside) data = fileCache().get(file);
    }
    if (!data) {
      file = root + "/index.html";
      if (frontEnd.locate("/index.html") == Where::Inside) data = fileCache().get(file);
    }
    if (!data) {
      notFoundText(req, res);
      return;
    }
    serveResolved(req, res, file, data, policyFor(req.path, isIndexFile(file)));
  };
}

}  // namespace drovanel::http
