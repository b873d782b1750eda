// The helpers every module shares for texts and parsed JSON.

#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/json_value.hpp"
#include "platform/process.hpp"

namespace drovanel {
namespace {

// Whatever the text holds, the shell reads the quoted form back as exactly one word: the text.
TEST(ShellQuote, BashReadsBackTheTextAsOneWord) {
  const std::string texts[] = {"", "plain", "it's", "''", "a b\tc\nd", "$(echo injected) `id` $HOME \\ \" ; | & *",
                               "-n", "\xc3\xa9\x01"};
  for (const std::string& text : texts) {
    auto r = platform::runProcess({.argv = {"bash", "-c", "set -- " + shellQuote(text) + "; printf '%s|%d' \"$1\" $#"}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->out, text + "|1") << text;
  }
}

TEST(JsonInteger, WholeNumbersWithinTheTargetsRangeOnly) {
  using nlohmann::json;
  const std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
  const std::uint64_t max64u = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    json value;
    std::optional<int> asInt;
    std::optional<std::int64_t> asInt64;
    std::optional<std::uint64_t> asUint64;
  };
  const Case cases[] = {
      {json(0), 0, 0, 0u},
      {json(-1), -1, -1, std::nullopt},
      {json(2147483647), 2147483647, 2147483647, 2147483647u},
      {json(2147483648u), std::nullopt, 2147483648, 2147483648u},
      {json(std::int64_t{-2147483648LL}), -2147483647 - 1, -2147483648LL, std::nullopt},
      {json(std::int64_t{-2147483649LL}), std::nullopt, -2147483649LL, std::nullopt},
      {json(min64), std::nullopt, min64, std::nullopt},
      {json(std::uint64_t{9223372036854775808u}), std::nullopt, std::nullopt, 9223372036854775808u},
      {json(max64u), std::nullopt, std::nullopt, max64u},
      {json(1.0), std::nullopt, std::nullopt, std::nullopt},
      {json("1"), std::nullopt, std::nullopt, std::nullopt},
      {json(true), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(jsonInteger<int>(c.value), c.asInt);
    EXPECT_EQ(jsonInteger<std::int64_t>(c.value), c.asInt64);
    EXPECT_EQ(jsonInteger<std::uint64_t>(c.value), c.asUint64);
    // The same for the ordered document that request bodies are read into.
    EXPECT_EQ(jsonInteger<int>(nlohmann::ordered_json::parse(c.value.dump())), c.asInt);
  }
}

// The exact name wins over an earlier one that differs only in letter case.
TEST(MemberFold, ExactNameFirstThenIgnoringCase) {
  auto doc = nlohmann::ordered_json::parse(R"({"IP": "fold", "ip": "exact", "Other": 1})");
  ASSERT_NE(memberFold(doc, "ip"), nullptr);
  EXPECT_EQ(*memberFold(doc, "ip"), "exact");
  EXPECT_EQ(*memberFold(doc, "iP"), "fold");
  EXPECT_EQ(*memberFold(doc, "OTHER"), 1);
  EXPECT_EQ(memberFold(doc, "missing"), nullptr);
  EXPECT_EQ(memberFold(nlohmann::json::parse("[1]"), "ip"), nullptr);
  EXPECT_EQ(memberFold(nlohmann::json("ip"), "ip"), nullptr);
}

}  // namespace
}  // namespace drovanel
