#include <gtest/gtest.h>

#include "http/static_files.hpp"

namespace http = drovanel::http;

TEST(CleanPath, ResolvesDotsAndNeverClimbsAboveTheRoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},           {"//a//b/", "/a/b"},     {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},    {"/../../etc", "/etc"},  {"/a/b/../../..", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::cleanPath(in), out) << in;
}

TEST(ContentType, FromTheExtensionElseFromTheFirstBytes) {
  EXPECT_EQ(http::contentTypeFor("/x/app.JS", ""), "text/javascript; charset=utf-8");
  EXPECT_EQ(http::contentTypeFor("/x/style.css", ""), "text/css; charset=utf-8");
  EXPECT_EQ(http::contentTypeFor("/x/noext", "<!DOCTYPE html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(http::contentTypeFor("/x/noext", "%PDF-1.4"), "application/pdf");
  EXPECT_EQ(http::contentTypeFor("/x/noext", "plain words\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(http::contentTypeFor("/x/noext", std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

TEST(SetupRequiredReply, IsExactBytesWithoutALineFeed) {
  http::Request req;
  http::Response res;
  http::setupRequiredReply(req, res, "needs_db_setup");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, R"({"error":"setup_required","status":"needs_db_setup"})");
}
