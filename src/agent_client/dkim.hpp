#pragma once
// The DKIM record of a mail domain as the agent gives it: getDkimRecord (domain) prints one JSON
// object {"domain","selector","name","value"}, where name is <selector>._domainkey.<domain> and
// value the TXT text "v=DKIM1; h=sha256; k=rsa; p=<base64 public key>".

#include <string>
#include <string_view>

#include "agent_client/agent.hpp"
#include "contract/contract.hpp"
#include "platform/error.hpp"

namespace drovanel::agent_client {

// The agent's record, checked, with the key of its value's "p=" tag (base64, without white space).
struct DkimRecord : contract::DkimRecord {
  std::string publicKey;
};

// The record in the agent's output for the domain. Anything else (not that JSON object, a name
// outside the domain, a text without a key) is an error naming what is wrong.
Result<DkimRecord> ParseDkimRecord(std::string_view output, std::string_view domain);

// Runs getDkimRecord for the domain in the foreground and parses its output. The error is the
// agent's own ("agent error: …") or the parse error. A timeout of 0 waits as long as the agent
// runs; otherwise an agent still running then is ended and that is the error.
Result<DkimRecord> GetDkimRecord(const Agent& agent, const std::string& domain,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds{0});

}  // namespace drovanel::agent_client
