// TOTP and base32 against the RFCs' own test vectors, and the edges of the accepted window.

#include "platform/totp.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace drovanel::totp {
namespace {

// RFC 6238, appendix B: the SHA-1 key "12345678901234567890", eight digits.
TEST(Totp, Rfc6238TestVectors) {
  const std::string key = "12345678901234567890";
  const struct {
    std::int64_t time;
    const char* code;
  } cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hotp(key, static_cast<std::uint64_t>(stepAt(c.time)), 8), c.code) << c.time;
    // Six digits are the last six of the eight.
    EXPECT_EQ(hotp(key, static_cast<std::uint64_t>(stepAt(c.time))), std::string(c.code).substr(2)) << c.time;
  }
}

// RFC 4226, appendix D: HOTP values of counters 0..9.
TEST(Totp, Rfc4226HotpValues) {
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(hotp("12345678901234567890", i), expected[i]) << i;
}

TEST(Totp, TheWindowIsOneStepEitherSide) {
  const std::string key = "12345678901234567890";
  const std::int64_t t = 1111111111;  // step 37037037, 1 s into it
  const std::int64_t step = stepAt(t);
  const std::string current = hotp(key, static_cast<std::uint64_t>(step));
  EXPECT_EQ(verify(key, current, t), step);
  // The code of the step before and of the step after are still taken, and say which step they were.
  EXPECT_EQ(verify(key, hotp(key, static_cast<std::uint64_t>(step - 1)), t), step - 1);
  EXPECT_EQ(verify(key, hotp(key, static_cast<std::uint64_t>(step + 1)), t), step + 1);
  // Two steps away is too far.
  EXPECT_EQ(verify(key, hotp(key, static_cast<std::uint64_t>(step - 2)), t), std::nullopt);
  EXPECT_EQ(verify(key, hotp(key, static_cast<std::uint64_t>(step + 2)), t), std::nullopt);
  // At the last second of the next step, the current code is still the one before.
  EXPECT_EQ(verify(key, current, (step + 2) * kStepSeconds - 1), step);
  EXPECT_EQ(verify(key, current, (step + 2) * kStepSeconds), std::nullopt);
}

TEST(Totp, OnlySixDigitsAreACode) {
  const std::string key = "12345678901234567890";
  const std::string code = hotp(key, static_cast<std::uint64_t>(stepAt(59)));
  EXPECT_EQ(verify(key, code.substr(0, 3) + " " + code.substr(3), 59), stepAt(59)) << "a blank between groups";
  const std::vector<std::string> bad = {code + "0", code.substr(1), "", "12a456", "-12345",
                                       std::string(1, '\0') + code.substr(1)};
  for (const auto& b : bad) {
    EXPECT_EQ(verify(key, b, 59), std::nullopt) << b;
  }
  EXPECT_EQ(verify("", code, 59), std::nullopt) << "no key, no code";
}

// RFC 4648, section 10 (without padding, as authenticator apps write keys).
TEST(Base32, Rfc4648Vectors) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},           {"f", "MY"},           {"fo", "MZXQ"},          {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base32Encode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(base32Decode(c.encoded), std::string(c.plain)) << c.encoded;
  }
  EXPECT_EQ(base32Decode("mzxw 6ytb oi======"), std::string("foobar")) << "lower case, blanks and padding";
  EXPECT_EQ(base32Decode("MZXW1"), std::nullopt) << "1 is not in the alphabet";
  EXPECT_EQ(base32Decode("MZXW6!"), std::nullopt);
}

TEST(Base32, AKeyRoundTrips) {
  std::string key;
  for (int i = 0; i < 256; ++i) key += static_cast<char>(i);
  EXPECT_EQ(base32Decode(base32Encode(key)), key);
}

}  // namespace
}  // namespace drovanel::totp
