/*
 * Tests ParseDkimRecord, which takes the JSON text the agent prints for a DKIM key and the domain
 * the caller asked about, and returns the DNS record to publish. The record is accepted only when
 * every member checks out, and refusals come back as errors with a fixed reason text.
 */
#include "agent_client/dkim.hpp"

#include <gtest/gtest.h>

namespace drovanel::agent_client {
namespace {

TEST(ParseDkimRecord, TakesTheAgentsRecordForTheDomain) {
  // The output is a single JSON object followed by a newline, so that trailing newline must be
  // tolerated.
  auto r = ParseDkimRecord(
      R"({"domain":"example.com","selector":"mail","name":"mail._domainkey.example.com","value":"v=DKIM1; h=sha256; k=rsa; p=MIIBIjAN Bgkq+/="})"
      "\n",
      "example.com");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "mail._domainkey.example.com");
  EXPECT_EQ(r->value, "v=DKIM1; h=sha256; k=rsa; p=MIIBIjAN Bgkq+/=");
  // The public key is the p= value with its blanks removed: "MIIBIjAN Bgkq+/=" becomes
  // "MIIBIjANBgkq+/=", while the record's value keeps the blank.
  EXPECT_EQ(r->publicKey, "MIIBIjANBgkq+/=");
}

// The record is published in the domain's zone as the agent names it: anything that would put it
// elsewhere, or publish no key, is refused with a reason.
TEST(ParseDkimRecord, RefusesWhatIsNotTheDomainsKeyRecord) {
  // error holds the exact message expected for that output.
  struct Case {
    const char* output;
    const char* error;
  };
  // A selector holding a blank is refused with the name message even though the name repeats it,
  // and a quote inside p= counts as no public key at all.
  const Case cases[] = {
      {"", "DKIM record: the agent's output is not a JSON object"},
      {"selector mail", "DKIM record: the agent's output is not a JSON object"},
      {R"(["example.com"])", "DKIM record: the agent's output is not a JSON object"},
      {R"({"domain":"example.com","selector":"mail","name":"mail._domainkey.example.com"})",
       "DKIM record: no value in the agent's output"},
      {R"({"domain":"example.com","selector":7,"name":"x","value":"v=DKIM1; p=AB"})",
       "DKIM record: no selector in the agent's output"},
      {R"({"domain":"example.org","selector":"mail","name":"mail._domainkey.example.org","value":"v=DKIM1; p=AB"})",
       "DKIM record: the agent answered for another domain"},
      {R"({"domain":"example.com","selector":"mail","name":"www.example.com","value":"v=DKIM1; p=AB"})",
       "DKIM record: the record name is not <selector>._domainkey.example.com"},
      {R"({"domain":"example.com","selector":"a b","name":"a b._domainkey.example.com","value":"v=DKIM1; p=AB"})",
       "DKIM record: the record name is not <selector>._domainkey.example.com"},
      {R"({"domain":"example.com","selector":"mail","name":"mail._domainkey.example.com","value":"v=spf1 -all"})",
       "DKIM record: the text does not begin with v=DKIM1"},
      {R"({"domain":"example.com","selector":"mail","name":"mail._domainkey.example.com","value":"v=DKIM1; k=rsa; p="})",
       "DKIM record: the text holds no public key"},
      {R"({"domain":"example.com","selector":"mail","name":"mail._domainkey.example.com","value":"v=DKIM1; p=a\"b"})",
       "DKIM record: the text holds no public key"},
  };
  // Each case names its output in the failure message, so a failing case can be found among the
  // others.
  for (const auto& c : cases) {
    auto r = ParseDkimRecord(c.output, "example.com");
    ASSERT_FALSE(r.ok()) << c.output;
    EXPECT_EQ(r.error().message(), c.error) << c.output;
  }
}

}  // namespace
}  // namespace drovanel::agent_client
