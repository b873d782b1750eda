#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "http/json.hpp"
#include "http/router.hpp"
#include "platform/env.hpp"
#include "platform/crypto_random.hpp"

namespace drovanel::http {

namespace {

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

// Parses a "bytes=" header against a file size. nullopt: malformed (ignore the header);
// an empty list: nothing satisfiable (416).
std::optional<std::vector<ByteRange>> parseRanges(const std::string& h, std::uint64_t size) {
  if (h.rfind("bytes=", 0) != 0) return std::nullopt;
  std::vector<ByteRange> out;
  std::string_view rest = std::string_view(h).substr(6);
  bool anyOverlap = false;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
    if (a.empty()) {
      auto n = parseUint64(b);
      if (!n) return std::nullopt;
      std::uint64_t len = std::min<std::uint64_t>(*n, size);
      if (len == 0) { anyOverlap = anyOverlap || false; continue; }
      out.push_back({size - len, len});
      anyOverlap = true;
    } else {
      auto s = parseUint64(a);
      if (!s) return std::nullopt;
      if (*s >= size) continue;
      std::uint64_t e = size - 1;
      if (!b.empty()) {
        auto ev = parseUint64(b);
        if (!ev || *ev < *s) return std::nullopt;
        e = std::min(*ev, size - 1);
      }
      out.push_back({*s, e - *s + 1});
      anyOverlap = true;
    }
  }
  (void)anyOverlap;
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

// A file's bytes with what every answer for it needs.
struct FileData {
  std::string content;
  std::time_t mtime = 0;
  std::string contentType;
};

// Front-end files are read once and kept while their identity (device, inode, size, change
// time) stays the same, so an asset request costs one stat instead of open, fstat, read and
// close. Bounded: files over kMaxCachedFile are never kept, and the cache starts afresh when it
// would grow past kMaxCacheBytes.
class FileCache {
 public:
  static constexpr std::size_t kMaxCachedFile = 256 * 1024;
  static constexpr std::size_t kMaxCacheBytes = 16 * 1024 * 1024;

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
    auto data = std::make_shared<FileData>();
    data->content.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data->content.size()) {
      const ssize_t n = ::read(fd, data->content.data() + got, data->content.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data->content.resize(got);
    data->mtime = st.st_mtim.tv_sec;
    data->contentType = contentTypeFor(file, data->content);
    if (got == static_cast<std::size_t>(st.st_size) && got <= kMaxCachedFile) {
      std::unique_lock lock(mu_);
      if (bytes_ + got > kMaxCacheBytes) {
        entries_.clear();
        bytes_ = 0;
      }
      auto& e = entries_[file];
      bytes_ -= e.data ? e.data->content.size() : 0;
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

void serveData(Request& req, Response& res, const FileData& file);

}  // namespace

void serveFile(Request& req, Response& res, const std::string& file) {
  if (redirectIndex(req, res)) return;
  auto data = fileCache().get(file);
  if (!data) {
    notFoundText(req, res);
    return;
  }
  serveData(req, res, *data);
}

namespace {

void serveData(Request& req, Response& res, const FileData& file) {
  const std::time_t mtime = file.mtime;
  const std::string ims = req.header("If-Modified-Since");
  if (!ims.empty() && (req.method == "GET" || req.method == "HEAD") && req.header("If-None-Match").empty()) {
    if (auto t = parseHttpDate(ims); t && mtime <= *t) {
      res.status = 304;
      res.setHeader("Last-Modified", httpDate(mtime));
      res.body.clear();
      return;
    }
  }

  const std::string& content = file.content;
  res.setHeader("Content-Type", file.contentType);
  res.setHeader("Last-Modified", httpDate(mtime));
  res.setHeader("Accept-Ranges", "bytes");

  const std::string rangeHeader = req.header("Range");
  bool rangeApplies = !rangeHeader.empty();
  if (rangeApplies) {
    const std::string ifRange = req.header("If-Range");
    if (!ifRange.empty()) {
      auto t = parseHttpDate(ifRange);
      rangeApplies = t && mtime <= *t;
    }
  }
  if (rangeApplies) {
    auto ranges = parseRanges(rangeHeader, content.size());
    if (ranges && ranges->empty()) {
      res.status = 416;
      res.setHeader("Content-Range", "bytes */" + std::to_string(content.size()));
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      res.setHeader("X-Content-Type-Options", "nosniff");
      res.body = "invalid range: failed to overlap\n";
      return;
    }
    if (ranges && ranges->size() == 1) {
      const auto& r = ranges->front();
      res.status = 206;
      res.setHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                         "/" + std::to_string(content.size()));
      res.body = content.substr(r.start, r.length);
      return;
    }
    if (ranges && ranges->size() > 1) {
      const std::string boundary = crypto::randomHex(16);
      const std::string type = res.header("Content-Type");
      std::string body;
      for (const auto& r : *ranges) {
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
  res.body = content;
}

}  // namespace

Handler spaFallback(Handler apiFallback) {
  return [apiFallback = std::move(apiFallback)](Request& req, Response& res) {
    const std::string root = env::getEnv("FRONTEND_PATH");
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
    auto data = fileCache().get(root + cleanPath(req.path));
    if (!data) data = fileCache().get(root + "/index.html");
    if (!data) {
      notFoundText(req, res);
      return;
    }
    serveData(req, res, *data);
  };
}

}  // namespace drovanel::http
