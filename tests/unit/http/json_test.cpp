// The JSON conventions every handler relies on: exact bytes out, lenient decoding in, and the
// {id} parameter.

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "http/json.hpp"

namespace http = drovanel::http;
using drovanel::Json;

TEST(WriteJSON, WritesCompactEscapedJsonWithOneLineFeed) {
  Json record;  // a record: members in field order
  record["z"] = "<a href=\"x\">&</a>";
  record["a"] = std::string("line\u2028para\u2029end");
  record["bad"] = std::string("ok\xff\xfe");
  record["n"] = nullptr;
  http::Response res;
  http::writeJSON(res, 201, record);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body,
            "{\"z\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"a\":\"line\\u2028para\\u2029end\","
            "\"bad\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\",\"n\":null}\n");
}

// A plain nlohmann::json object keeps its keys sorted bytewise, so "Mid" comes first because 'M'
// (0x4D) sorts before 'a' (0x61).
TEST(WriteJSON, MapsAreWrittenWithSortedKeys) {
  nlohmann::json map;
  map["zeta"] = 1;
  map["alpha"] = 2;
  map["Mid"] = 3;
  http::Response res;
  http::writeJSON(res, 200, map);
  EXPECT_EQ(res.body, "{\"Mid\":3,\"alpha\":2,\"zeta\":1}\n");
}

TEST(WriteError, IsAnObjectWithTheSingleMemberError) {
  http::Response res;
  http::writeError(res, 400, "Invalid request body");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"Invalid request body\"}\n");
}

// Targets are passed as pointers. A target with no matching member keeps its value ("kept"), an
// unknown member such as "other" is ignored, and text after the first complete value is not read.
TEST(DecodeJSON, MatchesMembersIgnoringCaseAndReadsOnlyTheFirstValue) {
  std::string email, name = "kept";
  bool flag = false;
  int count = 0;
  std::vector<std::string> list;
  auto r = http::decodeJSON(R"({"EMAIL":"a@b.c","Flag":true,"count":7,"list":["x","y"],"other":{}} trailing garbage)",
                            {{"email", &email}, {"name", &name}, {"flag", &flag}, {"count", &count}, {"list", &list}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(email, "a@b.c");
  EXPECT_EQ(name, "kept");
  EXPECT_TRUE(flag);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(list, (std::vector<std::string>{"x", "y"}));
}

TEST(DecodeJSON, ExactNameWinsOverACaseInsensitiveOne) {
  std::string name;
  // The exact match wins even though "NAME" comes before "name" in the body.
  ASSERT_TRUE(http::decodeJSON(R"({"NAME":"upper","name":"exact"})", {{"name", &name}}).ok());
  EXPECT_EQ(name, "exact");
}

TEST(DecodeJSON, RefusesWhatCannotBeRead) {
  // The refused bodies cover empty or blank input, truncated input, top-level values that are not
  // objects, wrong member types, a fraction for an int, a count beyond the range of int, and a
  // string where a bool is expected.
  const char* bodies[] = {"", "   ", "{", "[1,2]", "\"text\"", R"({"email": 5})", R"({"count": "7"})",
                          R"({"count": 1.5})", R"({"count": 99999999999})", R"({"flag": "true"})"};
  for (const char* body : bodies) {
    std::string email;
    int count = 0;
    bool flag = false;
    EXPECT_FALSE(http::decodeJSON(body, {{"email", &email}, {"count", &count}, {"flag", &flag}}).ok()) << body;
  }
}

TEST(UrlParamUint64, AcceptsDigitsOnlyWithinRange) {
  struct Case {
    std::string text;
    bool ok;
    std::uint64_t value;
  };
  // Leading zeros are accepted, and 2^64-1 is the largest value; one more overflows and is
  // refused. Signs, spaces, a hex prefix and trailing letters are refused.
  const Case cases[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"18446744073709551615", true, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"0x1", false, 0},
      {"12a", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.params["id"] = c.text;
    auto r = http::urlParamUint64(req, "id");
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // The value is compared only when both the expected and the actual result are ok, so a wrong
    // ok flag is reported once.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
  http::Request none;
  // A parameter that is absent is an error, not zero.
  EXPECT_FALSE(http::urlParamUint64(none, "id").ok());
}
