#pragma once
// The live DNS check of a mail domain: does the world see its mail host's address, its MX, SPF,
// DMARC and DKIM records? This reads what the host's resolver returns and never asks Cloudflare, so
// records kept anywhere else are judged the same way. Beyond the domain's own records it looks at
// what receiving servers judge the host by (reverse DNS, DNS blocklists) and at the optional
// transport-security records (MTA-STS, TLS-RPT).

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dns.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"

namespace drovanel::cloudflare {

// How long one whole verification may take, all its lookups and the policy fetch together.
inline constexpr std::chrono::seconds kVerifyBudget{10};
// The part of it that asking the agent for the domain's DKIM key may take.
inline constexpr std::chrono::seconds kDKIMKeyBudget{4};

// How a check came out. The domain's own records (A, MX, SPF, DMARC, DKIM) pass or fail; the
// wider checks pass or warn, and the optional records a domain has not published are info.
inline constexpr const char* kStatusPass = "pass";
inline constexpr const char* kStatusFail = "fail";
inline constexpr const char* kStatusWarn = "warn";
inline constexpr const char* kStatusInfo = "info";

struct DNSCheckResult {
  std::string record;    // "A", "MX", "SPF", "DMARC", "DKIM", "PTR", "DNSBL", "MTA-STS" or "TLS-RPT"
  std::string name;      // the name looked up
  std::string expected;  // what would satisfy the check, for display
  std::string actual;    // what was found
  bool pass = false;
  std::string detail;    // why it failed; empty when it passed
  std::string status;    // kStatusPass, kStatusFail, kStatusWarn or kStatusInfo; empty: from pass
};

struct DNSVerifyResponse {
  // A, MX, SPF, DMARC, DKIM, then PTR, DNSBL, MTA-STS, TLS-RPT
  std::vector<DNSCheckResult> results;
  // Every check of the domain's own records passed; warnings and notes of the wider checks do
  // not count.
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

// ---- The wider checks ----

// The blocklists the host is looked up on, as the DNSBL_ZONES setting names them (the same
// syntax Postfix's postscreen reads): comma- or space-separated "zone[=filter][*weight]".
// The filter is an address pattern whose octets are numbers, "[a..b]" ranges or "[a;b;c]" lists;
// the weight defaults to 1, and a zone of weight 0 or less is an allowlist.
struct DNSBLZone {
  std::string zone;
  std::string filter;  // empty: any answer counts as a listing
  int weight = 1;
};
inline constexpr const char* kDefaultDNSBLZones = "zen.spamhaus.org*2";
Result<std::vector<DNSBLZone>> parseDNSBLZones(std::string_view setting);
// The filter matches an answer address (IPv4 text); an empty filter matches any.
bool dnsblFilterMatches(const std::string& filter, const std::string& address);

// One blocklist's answer for the host's address.
struct DNSBLAnswer {
  DNSBLZone zone;
  Result<std::vector<std::string>> addresses;
};

// Passes when the PTR names of the public IP include the mail host (letter case ignored);
// otherwise a warning.
DNSCheckResult checkPTR(const std::string& publicIP, const std::string& mailHost,
                        const Result<std::vector<std::string>>& names);
// Passes when no blocklist lists the address. zones is the parsed setting; answers hold one entry
// per blocklist (weight above 0) in the setting's order.
DNSCheckResult checkDNSBL(const std::string& publicIP, const Result<std::vector<DNSBLZone>>& zones,
                          const std::vector<DNSBLAnswer>& answers);
// The MTA-STS check from the _mta-sts TXT texts and, when a valid record was found, the policy
// fetched from policyURL (nothing when it was not fetched). Info when the domain publishes none.
DNSCheckResult checkMTASTS(const std::string& domain, const std::string& mailHost, const std::string& policyURL,
                           const Result<std::vector<std::string>>& texts,
                           const std::optional<Result<std::string>>& policy);
// The TLS-RPT check from the _smtp._tls TXT texts. Info when the domain publishes none.
DNSCheckResult checkTLSRPT(const std::string& domain, const Result<std::vector<std::string>>& texts);

// "https://mta-sts.<domain>/.well-known/mta-sts.txt", where senders fetch the policy from.
std::string mtaSTSPolicyURL(const std::string& domain);

// What the wider checks need beyond the resolver.
struct WiderChecks {
  std::string dnsblZones = kDefaultDNSBLZones;  // the DNSBL_ZONES setting; empty: no blocklist check
  // Fetches the MTA-STS policy; without one the MTA-STS check judges the TXT record alone.
  std::shared_ptr<platform::HttpClient> http;
  std::string caFile;  // CA_BUNDLE_FILE
  // Where the policy of a domain is fetched from; empty: mtaSTSPolicyURL.
  std::function<std::string(const std::string& domain)> policyURL;
};

// The most of a policy that is read; a real one is a few hundred bytes.
inline constexpr std::size_t kMaxPolicyBytes = 64 * 1024;

// Fetches an MTA-STS policy over HTTPS within ctl's deadline: redirects are not followed (senders
// must not follow them) and only a 200 answer is a policy.
Result<std::string> fetchMTASTSPolicy(platform::HttpClient& http, const std::string& url, const std::string& caFile,
                                      const platform::LookupControl& ctl);

// The lookups, one after the other, all bounded by ctl; a failed lookup fails only its own
// check. The mail host is subdomain + "." + domain; dkim is the key the mail server signs with
// (the DKIM name is looked up only when there is one).
DNSVerifyResponse verifyDNS(platform::Resolver& resolver, const std::string& domain, const std::string& subdomain,
                            const std::string& publicIP, const Result<DKIMKey>& dkim,
                            const platform::LookupControl& ctl, const WiderChecks& wider = {});

}  // namespace drovanel::cloudflare
