#pragma once
// The live DNS check of a mail domain: does the world see its mail host's address, its MX, SPF,
// DMARC and DKIM records? This reads what the host's resolver returns and never asks Cloudflare, so
// records kept anywhere else are judged the same way.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "platform/dns.hpp"
#include "platform/error.hpp"

namespace drovanel::cloudflare {

// How long one whole verification may take, all five lookups together.
inline constexpr std::chrono::seconds kVerifyBudget{10};
// The part of it that asking the agent for the domain's DKIM key may take.
inline constexpr std::chrono::seconds kDKIMKeyBudget{4};

struct DNSCheckResult {
  std::string record;    // "A", "MX", "SPF", "DMARC" or "DKIM"
  std::string name;      // the name looked up
  std::string expected;  // what would satisfy the check, for display
  std::string actual;    // what was found
  bool pass = false;
  std::string detail;    // why it failed; empty when it passed
};

struct DNSVerifyResponse {
  std::vector<DNSCheckResult> results;  // A, MX, SPF, DMARC, DKIM
  bool allPass = false;
};

nlohmann::ordered_json toJson(const DNSCheckResult& r);
nlohmann::ordered_json toJson(const DNSVerifyResponse& r);

// Each check from the outcome of its lookup, without any I/O.
DNSCheckResult checkA(const std::string& mailHost, const std::string& publicIP,
                      const Result<std::vector<std::string>>& addresses);
DNSCheckResult checkMX(const std::string& domain, const std::string& mailHost,
                       const Result<std::vector<platform::MXRecord>>& records);
DNSCheckResult checkSPF(const std::string& domain, const std::string& publicIP,
                        const Result<std::vector<std::string>>& texts);
DNSCheckResult checkDMARC(const std::string& domain, const Result<std::vector<std::string>>& texts);

// The domain's DKIM key as the mail server holds it: the record's name and the base64 public key.
struct DKIMKey {
  std::string name;
  std::string publicKey;
};
// Passes when a TXT text at the key's name holds "p=" and the key, white space ignored. Without
// a key (the agent could not give it) the check fails with that error and looks nothing up.
DNSCheckResult checkDKIM(const std::string& domain, const Result<DKIMKey>& key,
                         const Result<std::vector<std::string>>& texts);

// The five lookups, one after the other, all bounded by ctl; a failed lookup fails only its own
// check. The mail host is subdomain + "." + domain; dkim is the key the mail server signs with
// (the DKIM name is looked up only when there is one).
DNSVerifyResponse verifyDNS(platform::Resolver& resolver, const std::string& domain, const std::string& subdomain,
                            const std::string& publicIP, const Result<DKIMKey>& dkim,
                            const platform::LookupControl& ctl);

}  // namespace drovanel::cloudflare
