#include "cloudflare/verify.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace drovanel::cloudflare {

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::string withoutFinalDot(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

}  // namespace

nlohmann::ordered_json toJson(const DNSCheckResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["record"] = r.record;
  j["name"] = r.name;
  j["expected"] = r.expected;
  j["actual"] = r.actual;
  j["pass"] = r.pass;
  j["detail"] = r.detail;
  return j;
}

nlohmann::ordered_json toJson(const DNSVerifyResponse& r) {
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& c : r.results) results.push_back(toJson(c));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["results"] = std::move(results);
  j["all_pass"] = r.allPass;
  return j;
}

DNSCheckResult checkA(const std::string& mailHost, const std::string& publicIP,
                      const Result<std::vector<std::string>>& addresses) {
  DNSCheckResult c{"A", mailHost, publicIP, "", false, ""};
  if (!addresses) {
    c.detail = addresses.error().message();
    return c;
  }
  for (const auto& a : *addresses) {
    if (a == publicIP) {
      c.actual = a;
      c.pass = true;
      return c;
    }
  }
  c.actual = join(*addresses);
  c.detail = "Does not resolve to expected IP";
  return c;
}

DNSCheckResult checkMX(const std::string& domain, const std::string& mailHost,
                       const Result<std::vector<platform::MXRecord>>& records) {
  DNSCheckResult c{"MX", domain, mailHost + " (priority 10)", "", false, ""};
  if (!records) {
    c.detail = records.error().message();
    return c;
  }
  std::vector<std::string> hosts;
  for (const auto& mx : *records) {
    std::string host = withoutFinalDot(mx.host);
    if (host == mailHost) {
      c.actual = fmt::format("{} (priority {})", host, mx.preference);
      c.pass = true;
      return c;
    }
    hosts.push_back(std::move(host));
  }
  c.actual = join(hosts);
  c.detail = "No MX record pointing to " + mailHost;
  return c;
}

DNSCheckResult checkSPF(const std::string& domain, const std::string& publicIP,
                        const Result<std::vector<std::string>>& texts) {
  const std::string mechanism = "ip4:" + publicIP;
  DNSCheckResult c{"SPF", domain, "v=spf1 ... " + mechanism + " ...", "", false, ""};
  if (!texts) {
    c.detail = texts.error().message();
    return c;
  }
  for (const auto& t : *texts) {
    if (t.starts_with("v=spf1") && t.find(mechanism) != std::string::npos) {
      c.actual = t;
      c.pass = true;
      return c;
    }
  }
  c.detail = "No SPF record containing " + mechanism;
  return c;
}

DNSCheckResult checkDMARC(const std::string& domain, const Result<std::vector<std::string>>& texts) {
  DNSCheckResult c{"DMARC", "_dmarc." + domain, "v=DMARC1; ...", "", false, ""};
  if (!texts) {
    c.detail = texts.error().message();
    return c;
  }
  for (const auto& t : *texts) {
    if (t.starts_with("v=DMARC1")) {
      c.actual = t;
      c.pass = true;
      return c;
    }
  }
  c.detail = "No DMARC TXT record found";
  return c;
}

namespace {

std::string withoutSpaces(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t') out += c;
  }
  return out;
}

// How many characters of the key the expected text shows.
constexpr std::size_t kShownKeyChars = 16;

}  // namespace

DNSCheckResult checkDKIM(const std::string& domain, const Result<DKIMKey>& key,
                         const Result<std::vector<std::string>>& texts) {
  if (!key) return DNSCheckResult{"DKIM", "_domainkey." + domain, "v=DKIM1; ...", "", false, key.error().message()};
  DNSCheckResult c{"DKIM", key->name, "v=DKIM1; ... p=" + key->publicKey.substr(0, kShownKeyChars) + "...", "", false,
                   ""};
  if (!texts) {
    c.detail = texts.error().message();
    return c;
  }
  const std::string needed = "p=" + withoutSpaces(key->publicKey);
  for (const auto& t : *texts) {
    if (withoutSpaces(t).find(needed) != std::string::npos) {
      c.actual = t;
      c.pass = true;
      return c;
    }
  }
  c.detail = "No DKIM record containing the mail server's key";
  return c;
}

DNSVerifyResponse verifyDNS(platform::Resolver& resolver, const std::string& domain, const std::string& subdomain,
                            const std::string& publicIP, const Result<DKIMKey>& dkim,
                            const platform::LookupControl& ctl) {
  const std::string mailHost = subdomain + "." + domain;
  DNSVerifyResponse r;
  r.results.push_back(checkA(mailHost, publicIP, resolver.lookupHost(mailHost, ctl)));
  r.results.push_back(checkMX(domain, mailHost, resolver.lookupMX(domain, ctl)));
  r.results.push_back(checkSPF(domain, publicIP, resolver.lookupTXT(domain, ctl)));
  r.results.push_back(checkDMARC(domain, resolver.lookupTXT("_dmarc." + domain, ctl)));
  r.results.push_back(checkDKIM(domain, dkim,
                                dkim ? resolver.lookupTXT(dkim->name, ctl)
                                     : Result<std::vector<std::string>>(std::vector<std::string>{})));
  r.allPass = true;
  for (const auto& c : r.results) r.allPass = r.allPass && c.pass;
  return r;
}

}  // namespace drovanel::cloudflare
