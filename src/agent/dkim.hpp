#pragma once
// The DKIM record of a mail domain as the agent gives it: getDkimRecord (domain) prints one JSON
// object {"domain","selector","name","value"}, where name is <selector>._domainkey.<domain> and
// value the TXT text "v=DKIM1; h=sha256; k=rsa; p=<base64 public key>".

#include <string>
#include <string_view>

#include "agent/agent.hpp"
#include "platform/error.hpp"

namespace drovanel::agent {

struct DkimRecord {
  std::string domain;
  std::string selector;
  std::string name;   // the TXT record's name
  std::string value;  // the TXT record's text
  std::string publicKey;  // the base64 key of value's "p=" tag, without white space
};

// The record in the agent's output for the domain. Anything else (not that JSON object, a name
// outside the domain, a text without a key) is an error naming what is wrong.
Result<DkimRecord> ParseDkimRecord(std::string_view output, std::string_view domain);

// Runs getDkimRecord for the domain in the foreground and parses its output. The error is the
// agent's own ("agent error: …") or the parse error. A timeout of 0 waits as long as the agent
// runs; otherwise an agent still running then is ended and that is the error.
Result<DkimRecord> GetDkimRecord(const Agent& agent, const std::string& domain,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds{0});

}  // namespace drovanel::agent
