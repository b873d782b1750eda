/*
 * Checks the name validators against tables of text and expected verdict: host names, domain
 * names, mail local parts, e-mail addresses and relay endpoints. Refused cases cover path
 * traversal, whitespace, shell separators, an embedded NUL and non-ASCII text. They also cover
 * length limits and misplaced dots and hyphens. Each failing case is reported with its text.
 */
#include "platform/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace drovanel::platform {
namespace {

struct Case {
  std::string text;
  bool valid;
};

// Labels of up to 63 characters pass and 64 fail; a hyphen may not lead or trail, and empty labels
// are refused. Punycode ("xn--") passes while a raw "ä" does not. std::string("a\0b", 3) keeps the
// NUL, which a plain literal would cut off.
TEST(Names, HostNames) {
  const Case cases[] = {
      {"mail", true},          {"mx.eu", true},         {"example.com", true},
      {"a-b.example.com", true}, {"xn--bcher-kva.de", true}, {std::string(63, 'a'), true},
      {"", false},             {std::string(64, 'a'), false}, {"-a", false},
      {"a-", false},           {"a..b", false},         {".a", false},
      {"a.", false},           {"a_b", false},          {"a/b", false},
      {"../../tmp/evil", false}, {"a b", false},        {"a;rm", false},
      {std::string("a\0b", 3), false}, {"ä.de", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidHostName(c.text), c.valid) << c.text;

  std::string longest;
  // Four labels of 62 characters, each with a dot, make 252 characters; "com" brings the total to
  // 255, which is refused. Dropping six characters leaves 249, which passes.
  for (int i = 0; i < 4; ++i) longest += std::string(62, 'a') + ".";
  longest += "com";  // 255 characters
  EXPECT_FALSE(isValidHostName(longest));
  EXPECT_TRUE(isValidHostName(longest.substr(6)));  // 249
}

// A domain needs at least one dot and a last label that is not all digits, so an IPv4 address is
// refused while "c0m" passes.
TEST(Names, DomainNamesNeedTwoLabelsAndAnAlphabeticEnd) {
  const Case cases[] = {
      {"example.com", true}, {"a.b.example.org", true}, {"example", false},
      {"10.0.0.1", false},   {"example.123", false},    {"example.c0m", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidDomainName(c.text), c.valid) << c.text;
}

// The cases accept letters, digits and '.', '_', '+' and '-' up to 64 characters. Dots may not
// lead, trail or repeat, and '@', '/', ':', spaces and newlines are refused.
TEST(Names, LocalParts) {
  const Case cases[] = {
      {"alice", true},  {"a.b", true},    {"first_last+tag-1", true}, {std::string(64, 'x'), true},
      {"", false},      {".a", false},    {"a.", false},              {"a..b", false},
      {"a@b", false},   {"a b", false},   {"../x", false},            {"a/b", false},
      {"a:b", false},   {"a\nb", false},  {std::string(65, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidLocalPart(c.text), c.valid) << c.text;
}

// An address needs exactly one '@', a non-empty local part and a domain that passes the domain
// rule, so "localhost" fails.
TEST(Names, EmailAddresses) {
  const Case cases[] = {
      {"postmaster@example.com", true}, {"a@b@example.com", false}, {"alice@", false},
      {"@example.com", false},          {"alice@localhost", false}, {"alice@exa mple.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidEmailAddress(c.text), c.valid) << c.text;
}

// Accepted forms are a host name or IPv4 address, optionally in brackets, with an optional port
// from 1 to 65535; an IPv6 address passes only inside brackets. Refused are an empty or
// non-numeric port, 0 or 65536, an unclosed bracket, a missing ':' after ']', and whitespace,
// newlines or commas.
TEST(Names, RelayEndpoints) {
  const Case cases[] = {
      {"relay.example.com", true},  {"relay.example.com:587", true}, {"[relay.example.com]:587", true},
      {"[relay.example.com]", true}, {"192.0.2.10", true},           {"192.0.2.10:2525", true},
      {"[2001:db8::1]:587", true},  {"[192.0.2.10]:25", true},      {"smtp", true},
      {"", false},                  {"relay.example.com:", false},   {"relay.example.com:0", false},
      {"relay.example.com:65536", false}, {"relay.example.com:58a", false}, {"[relay.example.com", false},
      {"[relay.example.com]587", false},  {"2001:db8::1", false},    {"relay example.com", false},
      {"relay.example.com\n:587", false}, {"relay,evil:25", false},  {"-relay:25", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidRelayEndpoint(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace drovanel::platform
