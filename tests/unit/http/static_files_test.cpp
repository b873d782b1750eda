/*
 * Tests the static-file layer: path cleaning, content-type detection, the setup-required JSON
 * reply, and the single-page fallback handler that spaFallback builds from a settings store's
 * FRONTEND_PATH. The FrontEnd fixture points FRONTEND_PATH at a fresh temporary folder in SetUp,
 * and get builds a new handler for each request, so every case sees exactly the files written
 * before it. The cases cover Range handling, precompressed siblings chosen by Accept-Encoding, and
 * Cache-Control by kind of file. The last test checks that hidden files and symbolic links ending
 * outside the folder are refused.
 */
#include <gtest/gtest.h>

#include "http/static_files.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"

namespace http = drovanel::http;

// Repeated slashes collapse, "." segments drop and ".." removes one segment, but a ".." at the
// root is discarded, so "/../../etc" stays under the root as "/etc". A trailing slash is removed
// except on "/" itself.
TEST(CleanPath, ResolvesDotsAndNeverClimbsAboveTheRoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},           {"//a//b/", "/a/b"},     {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},    {"/../../etc", "/etc"},  {"/a/b/../../..", "/"},
  };
  // The input is streamed into the failure message so a failing pair names itself.
  for (const auto& [in, out] : cases) EXPECT_EQ(http::cleanPath(in), out) << in;
}

// The extension match ignores case (".JS"). Without an extension the leading bytes decide: an HTML
// doctype, a PDF header, readable text, or else octet-stream.
TEST(ContentType, FromTheExtensionElseFromTheFirstBytes) {
  EXPECT_EQ(http::contentTypeFor("/x/app.JS", ""), "text/javascript; charset=utf-8");
  EXPECT_EQ(http::contentTypeFor("/x/style.css", ""), "text/css; charset=utf-8");
  EXPECT_EQ(http::contentTypeFor("/x/noext", "<!DOCTYPE html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(http::contentTypeFor("/x/noext", "%PDF-1.4"), "application/pdf");
  EXPECT_EQ(http::contentTypeFor("/x/noext", "plain words\n"), "text/plain; charset=utf-8");
  // The explicit length of 3 keeps the NUL bytes; built from a bare C string the value would stop
  // at the first NUL and be empty.
  EXPECT_EQ(http::contentTypeFor("/x/noext", std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

// The body is compared byte for byte, so a trailing newline would fail. The third argument
// reappears as the "status" value.
TEST(SetupRequiredReply, IsExactBytesWithoutALineFeed) {
  http::Request req;
  http::Response res;
  http::setupRequiredReply(req, res, "needs_db_setup");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, R"({"error":"setup_required","status":"needs_db_setup"})");
}

namespace {

using drovanel::testing::TempDir;

// Front-end files served by the single-page fallback from a temporary FRONTEND_PATH.
class FrontEnd : public ::testing::Test {
 protected:
  // dir and settings are fields, built before SetUp runs, so each test gets its own folder and
  // store.
  void SetUp() override { settings->set("FRONTEND_PATH", dir.path()); }

  // path and target are set to the same string; the extra headers are added as given.
  http::Response get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req;
    req.method = "GET";
    req.path = path;
    req.target = path;
    for (auto& [k, v] : headers) req.headers.emplace(k, v);
    http::Response res;
    // The handler returned by spaFallback is called at once and then dropped.
    http::spaFallback(nullptr, settings)(req, res);
    return res;
  }

  TempDir dir;
  std::shared_ptr<drovanel::env::SettingsStore> settings = std::make_shared<drovanel::env::SettingsStore>();
};

// Produces the repeating sequence "0123456789...", so a slice shows where it came from, e.g.
// digits(12) is "012345678901".
std::string digits(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

// However the Range header is made, the answer is at most the file plus multipart framing.
TEST_F(FrontEnd, RangesAreFewAndNeverMakeAnAnswerLargerThanTheFile) {
  const std::string content = digits(100000);
  dir.write("big.bin", content);
  // Builds "bytes=0-,0-,..." with 5,000 ranges, all of them overlapping the whole file.
  std::string many = "bytes=0-";
  for (int i = 1; i < 5000; ++i) many += ",0-";
  std::string tooMany = "bytes=0-0";
  // 17 one-byte ranges: 0-0, 10-10, and so on up to 160-160, one more than the 16 allowed.
  for (int i = 1; i < 17; ++i) tooMany += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10);

  struct Case {
    std::string range;
    int status;
    std::string body;  // for 206 with one range and for 200
  };
  // "-5" is a suffix of the last 5 bytes (offset 99995). An end past the file is cut to byte
  // 99999. A start at 200000 is beyond the 100000-byte file, so the answer is 416. "0-,-50000"
  // asks for 150000 bytes in all, which is more than the file, so the whole file is sent.
  const Case cases[] = {
      {many, 200, content},                     // 5,000 overlapping ranges: the whole file
      {tooMany, 200, content},                  // more than 16 ranges
      {"bytes=0-99,50-149", 200, content},      // overlapping
      {"bytes=0-,-50000", 200, content},        // more bytes in all than the file holds
      {"bytes=10-19", 206, content.substr(10, 10)},
      {"bytes=-5", 206, content.substr(99995)},
      {"bytes=99990-200000", 206, content.substr(99990)},
      {"bytes=200000-", 416, ""},
      {"bytes=x-y", 200, content},              // malformed: ignored
      {"items=0-1", 200, content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.substr(0, 40));
    auto res = get("/big.bin", {{"Range", c.range}});
    EXPECT_EQ(res.status, c.status);
    // A 416 answer's body is not checked, only its size below.
    if (c.status != 416) {
      EXPECT_EQ(res.bodyView(), c.body);
    }
    // Holds for every case, including the malformed and refused ones.
    EXPECT_LE(res.bodySize(), content.size());
  }

  // A few disjoint ranges are one multipart answer, framing included only.
  auto multi = get("/big.bin", {{"Range", "bytes=0-9,100-109,-10"}});
  EXPECT_EQ(multi.status, 206);
  // rfind at position 0 tests for a prefix, since the boundary value varies.
  EXPECT_EQ(multi.header("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(multi.body.find("Content-Range: bytes 100-109/100000\r\n"), std::string::npos);
  // Three 10-byte parts plus at most 150 bytes of framing for each part.
  EXPECT_LT(multi.body.size(), 30u + 3 * 150u);
}

// A precompressed sibling is sent to a client that accepts its coding, with the type and
// validators of the file itself; the answer varies on Accept-Encoding.
TEST_F(FrontEnd, PrecompressedSiblingsWhenAccepted) {
  // The names carry a content hash; their plain, .br and .gz forms differ in content, so the body
  // shows which one was sent.
  dir.write("assets/app-Ab3_x9Zk.js", "plain js");
  dir.write("assets/app-Ab3_x9Zk.js.br", "brotli bytes");
  dir.write("assets/app-Ab3_x9Zk.js.gz", "gzip bytes");
  dir.write("assets/only-gz00ZZ11.css", "plain css");
  dir.write("assets/only-gz00ZZ11.css.gz", "gzip css");

  struct Case {
    std::string path, accept, body, encoding;
  };
  // When both codings are accepted br wins. A q of 0 or 0.0 excludes a coding, and coding names
  // ignore case (GZIP). For the .css file br is accepted but has no sibling, so gzip is sent.
  const Case cases[] = {
      {"/assets/app-Ab3_x9Zk.js", "", "plain js", ""},
      {"/assets/app-Ab3_x9Zk.js", "gzip, deflate, br", "brotli bytes", "br"},
      {"/assets/app-Ab3_x9Zk.js", "gzip", "gzip bytes", "gzip"},
      {"/assets/app-Ab3_x9Zk.js", "br;q=0, GZIP;q=0.5", "gzip bytes", "gzip"},
      {"/assets/app-Ab3_x9Zk.js", "br;q=0.0, gzip;q=0", "plain js", ""},
      {"/assets/app-Ab3_x9Zk.js", "identity", "plain js", ""},
      {"/assets/only-gz00ZZ11.css", "br, gzip", "gzip css", "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.accept);
    auto res = get(c.path, {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.bodyView(), c.body);
    EXPECT_EQ(res.header("Content-Encoding"), c.encoding);
    // Set even when the plain file is sent, because the choice still depended on the header.
    EXPECT_EQ(res.header("Vary"), "Accept-Encoding");
    // The type follows the requested file's extension, never that of the .br or .gz sibling.
    EXPECT_EQ(res.header("Content-Type"),
              c.path.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8");
  }

  // Ranges and conditional requests work on the form that is sent.
  auto range = get("/assets/app-Ab3_x9Zk.js", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-5"}});
  EXPECT_EQ(range.status, 206);
  // The first 6 bytes of "brotli bytes" show that the range was cut from the compressed form.
  EXPECT_EQ(range.bodyView(), "brotli");
  // The Last-Modified value taken from the plain answer still matches the brotli request, and the
  // 304 carries no Content-Encoding.
  const std::string lastModified = get("/assets/app-Ab3_x9Zk.js").header("Last-Modified");
  auto notModified = get("/assets/app-Ab3_x9Zk.js", {{"Accept-Encoding", "br"}, {"If-Modified-Since", lastModified}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.header("Content-Encoding"), "");
}

// Only content-hashed names inside the build's assets folder get the one-year immutable policy
// (31536000 seconds is 365 days). index.html, also served for unknown routes, is always
// revalidated, and other files get no Cache-Control.
TEST_F(FrontEnd, HashedAssetsAreImmutableAndIndexIsRevalidated) {
  dir.write("index.html", "<!doctype html>");
  dir.write("assets/index-BcD12_-x.js", "x");
  dir.write("assets/logo.svg", "<svg/>");
  dir.write("favicon-12345678.svg", "<svg/>");
  const std::pair<const char*, const char*> cases[] = {
      {"/assets/index-BcD12_-x.js", "public, max-age=31536000, immutable"},
      {"/", "no-cache"},
      {"/dashboard/settings", "no-cache"},  // the single-page fallback is index.html
      {"/assets/logo.svg", ""},             // not content-hashed
      {"/favicon-12345678.svg", ""},        // outside the build's assets folder
  };
  for (const auto& [path, cache] : cases) {
    auto res = get(path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.header("Cache-Control"), cache) << path;
  }
}

}  // namespace

// Only the front-end's own files: no hidden file, and no symbolic link that leads out of
// FRONTEND_PATH; a link that stays inside is followed.
TEST(FrontEndFiles, HiddenFilesAndLinksOutOfTheFolderAreRefused) {
  drovanel::testing::TempDir dir;
  auto settings = std::make_shared<drovanel::env::SettingsStore>();
  dir.write("outside/secret.txt", "root-pw\n");
  dir.write("web/index.html", "<!DOCTYPE html><p>app</p>");
  dir.write("web/app.js", "console.log(1)");
  dir.write("web/.env", "DB_PASSWORD=root-pw\n");
  dir.write("web/.git/config", "[core]\n");
  dir.write("web/assets/real.css", "p{}");
  // An absolute link to a file outside, and a link to a whole outside directory on the next line.
  std::filesystem::create_symlink(dir.file("outside/secret.txt"), dir.file("web/leak.txt"));
  std::filesystem::create_symlink(dir.file("outside"), dir.file("web/out"));
  std::filesystem::create_symlink("assets/real.css", dir.file("web/linked.css"));
  // Links by absolute path, and relative ones that climb: judged by where they end.
  std::filesystem::create_symlink(dir.file("web/app.js"), dir.file("web/absolute.js"));
  std::filesystem::create_symlink("../outside/secret.txt", dir.file("web/climb.txt"));
  // Climbs out of assets and back into the web folder, so it ends inside and is served.
  std::filesystem::create_symlink("../../web/assets/real.css", dir.file("web/assets/round.css"));
  settings->set("FRONTEND_PATH", dir.file("web"));
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // "/dashboard" is no file, so it falls back to index.html. "/assets/.hidden" does not exist
  // either, yet it gets 404 rather than the fallback, because hidden names are refused first.
  const Case cases[] = {
      {"/app.js", 200, "console.log(1)"},
      {"/linked.css", 200, "p{}"},
      {"/absolute.js", 200, "console.log(1)"},
      {"/assets/round.css", 200, "p{}"},
      {"/climb.txt", 404, "404 page not found\n"},
      {"/dashboard", 200, "<!DOCTYPE html><p>app</p>"},
      {"/.env", 404, "404 page not found\n"},
      {"/.git/config", 404, "404 page not found\n"},
      {"/assets/.hidden", 404, "404 page not found\n"},
      {"/leak.txt", 404, "404 page not found\n"},
      {"/out/secret.txt", 404, "404 page not found\n"},
  };
  // Built once and reused for every case, unlike the fixture's get.
  auto h = http::spaFallback(nullptr, settings);
  for (const auto& c : cases) {
    http::Request req;
    req.method = "GET";
    req.path = c.path;
    req.target = c.path;
    http::Response res;
    h(req, res);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(std::string(res.bodyView()), c.body) << c.path;
  }
}
