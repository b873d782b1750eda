/*
 * Judges a mail domain's DNS setup record by record and renders the verdicts as JSON. verifyDNS
 * asks the resolver for each name in a fixed order (A, MX, SPF, DMARC, DKIM, PTR, blocklists,
 * MTA-STS, TLS-RPT), and each check function turns a lookup's answer or error into a
 * DNSCheckResult with what was expected, what was found and why they differ. The first five checks
 * set only pass and leave status empty; the later ones set status through warn, info and passed,
 * so an absent optional record is reported as information. Helper parsers read DNSBL_ZONES,
 * blocklist address filters, tag=value records and MTA-STS policies.
 */
#include "cloudflare/verify.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/names.hpp"

namespace drovanel::cloudflare {

namespace {

// Joins with ", "; an empty list gives "".
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// MX answers may carry a final dot; dropping one lets "mail.example.com." equal
// "mail.example.com".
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
  // An explicit status wins; otherwise it follows pass, so the first five checks, which leave
  // status empty, still show pass or fail.
  j["status"] = !r.status.empty() ? r.status : r.pass ? kStatusPass : kStatusFail;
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
  DNSCheckResult c{"A", mailHost, publicIP, "", false, "", ""};
  // A lookup error's message becomes the detail and actual stays empty.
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
  // The expected text names priority 10, but the host passes at any preference; actual shows the
  // real one.
  DNSCheckResult c{"MX", domain, mailHost + " (priority 10)", "", false, "", ""};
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
  // Passes on the first TXT string that starts with v=spf1 and contains the mechanism anywhere; on
  // failure actual stays empty.
  const std::string mechanism = "ip4:" + publicIP;
  DNSCheckResult c{"SPF", domain, "v=spf1 ... " + mechanism + " ...", "", false, "", ""};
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
  // Only the v=DMARC1 prefix is checked; the first such string passes.
  DNSCheckResult c{"DMARC", "_dmarc." + domain, "v=DMARC1; ...", "", false, "", ""};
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

// Removes spaces and tabs only, so a key split across TXT chunks or written with spaces still
// compares.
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
  // When the key could not be read, the result names "_domainkey." plus the domain and carries the
  // key's error; verifyDNS then asks DNS nothing for it.
  if (!key) return DNSCheckResult{"DKIM", "_domainkey." + domain, "v=DKIM1; ...", "", false, key.error().message(), ""};
  DNSCheckResult c{"DKIM", key->name, "v=DKIM1; ... p=" + key->publicKey.substr(0, kShownKeyChars) + "...", "", false,
                   "", ""};
  if (!texts) {
    c.detail = texts.error().message();
    return c;
  }
  // Whitespace is removed on both sides before the substring search, so "v=DKIM1; k=rsa; p=MIIB
  // AQ" matches the key "MIIBAQ".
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

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips space, tab, CR and LF from both ends; an all-whitespace string gives "".
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The whole text must be a decimal int: "", "12a", " 3" and "+3" give nothing, while "-3" is
// accepted.
std::optional<int> toInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "tag=value" pairs of a record such as "v=STSv1; id=20240101", tags as written.
std::vector<std::pair<std::string, std::string>> tags(std::string_view record) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // Using <= visits a trailing empty part too; parts without '=' are skipped, and a value keeps
  // any later '=' ("a=b=c" gives "a" and "b=c").
  while (start <= record.size()) {
    auto end = record.find(';', start);
    if (end == std::string_view::npos) end = record.size();
    const std::string part = trim(record.substr(start, end - start));
    if (auto eq = part.find('='); eq != std::string::npos) {
      out.emplace_back(trim(part.substr(0, eq)), trim(part.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> tag(std::string_view record, std::string_view name) {
  // The first pair whose name matches exactly, case included, wins.
  for (auto& [k, v] : tags(record)) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Each of these sets pass and status together so the two never disagree; passed also clears the
// detail.
DNSCheckResult warn(DNSCheckResult c, std::string detail) {
  c.pass = false;
  c.status = kStatusWarn;
  c.detail = std::move(detail);
  return c;
}

DNSCheckResult info(DNSCheckResult c, std::string detail) {
  c.pass = false;
  c.status = kStatusInfo;
  c.detail = std::move(detail);
  return c;
}

DNSCheckResult passed(DNSCheckResult c, std::string actual) {
  c.pass = true;
  c.status = kStatusPass;
  c.actual = std::move(actual);
  c.detail.clear();
  return c;
}

// One octet pattern of a blocklist filter: "n", "[a..b]" or "[a;b;c]".
bool octetMatches(std::string_view pattern, int octet) {
  // Examples: "[1..5]" accepts 3, "[2;4]" accepts 4 but not 3, "7" needs exactly 7; bounds that
  // are not numbers match nothing.
  if (pattern.size() >= 2 && pattern.front() == '[' && pattern.back() == ']') {
    pattern = pattern.substr(1, pattern.size() - 2);
    if (auto dots = pattern.find(".."); dots != std::string_view::npos) {
      auto lo = toInt(pattern.substr(0, dots));
      auto hi = toInt(pattern.substr(dots + 2));
      return lo && hi && *lo <= octet && octet <= *hi;
    }
    std::size_t start = 0;
    while (start <= pattern.size()) {
      auto end = pattern.find(';', start);
      if (end == std::string_view::npos) end = pattern.size();
      if (toInt(pattern.substr(start, end - start)) == octet) return true;
      start = end + 1;
    }
    return false;
  }
  return toInt(pattern) == octet;
}

// The octet patterns of a filter; a "." inside brackets belongs to a range.
std::vector<std::string_view> splitOctetPatterns(std::string_view filter) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Bracket depth keeps range dots inside one pattern: "127.0.0.[2..11]" gives "127", "0", "0",
  // "[2..11]". A trailing dot yields an empty last pattern.
  while (start <= filter.size()) {
    std::size_t end = start;
    int depth = 0;
    while (end < filter.size() && (filter[end] != '.' || depth > 0)) {
      if (filter[end] == '[') ++depth;
      if (filter[end] == ']') --depth;
      ++end;
    }
    out.push_back(filter.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Only the shape is checked; a pattern such as "x" passes here and later matches no octet.
bool validFilter(std::string_view filter) {
  auto octets = splitOctetPatterns(filter);
  return octets.size() == 4 &&
         std::none_of(octets.begin(), octets.end(), [](std::string_view o) { return o.empty(); });
}

// Blocklists answer from 127.255.255.0/24 when they refuse to answer (a query through a public
// resolver, too many queries): that is no listing, and no verdict either.
bool isRefusal(const std::string& address) { return address.starts_with("127.255.255."); }

std::string joinZones(const std::vector<DNSBLZone>& zones) {
  std::vector<std::string> names;
  for (const auto& z : zones) {
    // Zones of weight 0 or below are left out, as verifyDNS queries only positive weights.
    if (z.weight > 0) names.push_back(z.zone);
  }
  return join(names);
}

// The mx patterns of a policy match the host: exactly, or "*.rest" for one label before "rest".
bool mxPatternMatches(const std::string& pattern, const std::string& host) {
  // Case-insensitive: "*.example.com" matches "mx.example.com" but neither "example.com" nor
  // "a.mx.example.com".
  const std::string p = lower(pattern), h = lower(host);
  if (p.starts_with("*.")) {
    auto dot = h.find('.');
    return dot != std::string::npos && dot > 0 && h.substr(dot + 1) == p.substr(2);
  }
  return p == h;
}

struct Policy {
  std::string mode;
  std::vector<std::string> mx;
};

// Reads an MTA-STS policy: "key: value" lines; version STSv1, a mode, a max_age and, unless the
// mode is none, at least one mx. The result is the policy or why it is not one.
Result<Policy> parsePolicy(const std::string& body) {
  Policy p;
  std::optional<std::string> version, maxAge;
  std::size_t start = 0;
  // The first version, mode and max_age seen win and later repeats are ignored, while every mx
  // line adds a pattern; trimming removes CR, so CRLF lines read alike.
  while (start < body.size()) {
    auto end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    const std::string line = trim(std::string_view(body).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (key == "version" && !version) version = value;
    else if (key == "mode" && p.mode.empty()) p.mode = value;
    else if (key == "max_age" && !maxAge) maxAge = value;
    else if (key == "mx") p.mx.push_back(value);
  }
  if (version != "STSv1") return Error("The policy does not begin with version: STSv1");
  if (p.mode != "enforce" && p.mode != "testing" && p.mode != "none") {
    return Error("The policy's mode is not enforce, testing or none");
  }
  // max_age must be 1 to 10 digits with no sign.
  if (!maxAge || maxAge->empty() || maxAge->size() > 10 ||
      !std::all_of(maxAge->begin(), maxAge->end(), [](unsigned char c) { return std::isdigit(c); })) {
    return Error("The policy has no valid max_age");
  }
  if (p.mode != "none" && p.mx.empty()) return Error("The policy names no mx");
  return p;
}

bool validSTSId(const std::string& id) {
  // 1 to 32 characters, each a letter or digit.
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c); });
}

}  // namespace

Result<std::vector<DNSBLZone>> parseDNSBLZones(std::string_view setting) {
  std::vector<DNSBLZone> out;
  std::string entry;
  // An entry is zone[=filter][*weight]: the weight follows the last '*', the filter the first '='
  // of what remains. "bl.example.org=127.0.0.[2..11]*2" gives zone "bl.example.org", that filter
  // and weight 2; without '*' the weight keeps DNSBLZone's default.
  auto finish = [&out](const std::string& e) -> Status {
    // Empty entries from adjacent separators are skipped, so "a.org,,b.org" gives two zones.
    if (e.empty()) return {};
    DNSBLZone z;
    std::string rest = e;
    if (auto star = rest.rfind('*'); star != std::string::npos) {
      auto w = toInt(std::string_view(rest).substr(star + 1));
      if (!w) return Error("DNSBL_ZONES: invalid weight in \"" + e + "\"");
      z.weight = *w;
      rest.erase(star);
    }
    if (auto eq = rest.find('='); eq != std::string::npos) {
      z.filter = rest.substr(eq + 1);
      rest.erase(eq);
      if (!validFilter(z.filter)) return Error("DNSBL_ZONES: invalid address filter in \"" + e + "\"");
    }
    // The zone is validated before lowering; the first bad entry fails the whole setting.
    if (!platform::isValidDomainName(rest)) return Error("DNSBL_ZONES: invalid zone in \"" + e + "\"");
    z.zone = lower(rest);
    out.push_back(std::move(z));
    return {};
  };
  for (char c : setting) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
      if (auto st = finish(entry); !st) return st.error();
      entry.clear();
    } else {
      entry += c;
    }
  }
  // The last entry has no separator after it, so it is finished here.
  if (auto st = finish(entry); !st) return st.error();
  return out;
}

bool dnsblFilterMatches(const std::string& filter, const std::string& address) {
  // No filter means any answer counts as a listing.
  if (filter.empty()) return true;
  auto patterns = splitOctetPatterns(filter);
  std::vector<std::string_view> octets;
  std::size_t start = 0;
  while (start <= address.size()) {
    auto end = address.find('.', start);
    if (end == std::string::npos) end = address.size();
    octets.push_back(std::string_view(address).substr(start, end - start));
    start = end + 1;
  }
  if (patterns.size() != 4 || octets.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    auto o = toInt(octets[i]);
    if (!o || !octetMatches(patterns[i], *o)) return false;
  }
  return true;
}

DNSCheckResult checkPTR(const std::string& publicIP, const std::string& mailHost,
                        const Result<std::vector<std::string>>& names) {
  // The shown name is the reverse lookup name, or the IP itself when none can be formed.
  DNSCheckResult c{"PTR", platform::reverseLookupName(publicIP).value_or(publicIP), mailHost, "", false, "", ""};
  if (!platform::reversedAddress(publicIP)) return warn(c, "The host record's public IP is not an IP address");
  // PTR problems are only warnings, never failures.
  if (!names) return warn(c, names.error().message());
  for (const auto& n : *names) {
    // Compared case-insensitively; the first matching name passes.
    if (lower(n) == lower(mailHost)) return passed(c, n);
  }
  c.actual = join(*names);
  return warn(c, "Reverse DNS of " + publicIP + " does not name " + mailHost);
}

DNSCheckResult checkDNSBL(const std::string& publicIP, const Result<std::vector<DNSBLZone>>& zones,
                          const std::vector<DNSBLAnswer>& answers) {
  DNSCheckResult c{"DNSBL", publicIP, "", "", false, "", ""};
  if (!zones) return warn(c, zones.error().message());
  const std::string names = joinZones(*zones);
  // With no positive-weight zone there is nothing to judge, so this is information.
  if (names.empty()) return info(c, "No DNS blocklists are configured (DNSBL_ZONES)");
  c.expected = "listed on none of " + names;
  if (!platform::reversedAddress(publicIP)) return warn(c, "The host record's public IP is not an IP address");
  std::vector<std::string> listed, unknown;
  for (const auto& a : answers) {
    if (!a.addresses) {
      // NotFound means the address is not listed there; any other error leaves that zone's verdict
      // unknown.
      if (!a.addresses.error().is(ErrorKind::NotFound)) unknown.push_back(a.addresses.error().message());
      continue;
    }
    std::vector<std::string> hits;
    for (const auto& addr : *a.addresses) {
      // A refusal address is never matched against the filter, and answers outside the zone's
      // filter are ignored.
      if (isRefusal(addr)) {
        unknown.push_back(a.zone.zone + " refused the query (" + addr +
                          "); blocklists refuse queries that come through public resolvers");
      } else if (dnsblFilterMatches(a.zone.filter, addr)) {
        hits.push_back(addr);
      }
    }
    if (!hits.empty()) listed.push_back(a.zone.zone + " (" + join(hits) + ")");
  }
  if (!listed.empty()) {
    c.actual = "listed on " + join(listed);
    return warn(c, fmt::format("{} is listed on {} of {} blocklists", publicIP, listed.size(), answers.size()));
  }
  // A listing takes precedence; unknowns are reported only when nothing was listed, joined with ";
  // ".
  if (!unknown.empty()) {
    std::string detail;
    for (const auto& u : unknown) detail += (detail.empty() ? "" : "; ") + u;
    return warn(c, detail);
  }
  return passed(c, "listed on none of " + names);
}

std::string mtaSTSPolicyURL(const std::string& domain) {
  return "https://mta-sts." + domain + "/.well-known/mta-sts.txt";
}

DNSCheckResult checkMTASTS(const std::string& domain, const std::string& mailHost, const std::string& policyURL,
                           const Result<std::vector<std::string>>& texts,
                           const std::optional<Result<std::string>>& policy) {
  DNSCheckResult c{"MTA-STS", "_mta-sts." + domain, "v=STSv1; id=...; and a policy at " + policyURL + " naming " + mailHost,
                   "", false, "", ""};
  const std::string absent = "No MTA-STS record published; it is optional";
  if (!texts) {
    // An absent record is information since MTA-STS is optional; any other lookup error is a
    // warning.
    if (texts.error().is(ErrorKind::NotFound)) return info(c, absent);
    return warn(c, texts.error().message());
  }
  std::vector<std::string> records;
  for (const auto& t : *texts) {
    // TXT strings not starting with v=STSv1 are ignored.
    if (t.starts_with("v=STSv1")) records.push_back(t);
  }
  if (records.empty()) return info(c, absent);
  c.actual = join(records);
  // Senders treat several records as none at all.
  if (records.size() > 1) return warn(c, "More than one MTA-STS record; senders ignore them all");
  if (tag(records[0], "v") != "STSv1" || !validSTSId(tag(records[0], "id").value_or(""))) {
    return warn(c, "The MTA-STS record needs an id of 1 to 32 letters and digits");
  }
  // With no policy given, the well-formed record alone passes; verifyDNS uses that pass to decide
  // whether to fetch.
  if (!policy) return passed(c, records[0]);
  if (!*policy) return warn(c, "The policy could not be fetched: " + policy->error().message());
  auto parsed = parsePolicy(**policy);
  if (!parsed) return warn(c, parsed.error().message());
  const std::string found = records[0] + "; policy mode " + parsed->mode;
  // A policy in mode none needs no matching mx.
  if (parsed->mode != "none" &&
      std::none_of(parsed->mx.begin(), parsed->mx.end(), [&](const std::string& p) { return mxPatternMatches(p, mailHost); })) {
    c.actual = found + ", mx " + join(parsed->mx);
    return warn(c, "The policy does not name " + mailHost + " as an mx");
  }
  return passed(c, found);
}

DNSCheckResult checkTLSRPT(const std::string& domain, const Result<std::vector<std::string>>& texts) {
  DNSCheckResult c{"TLS-RPT", "_smtp._tls." + domain, "v=TLSRPTv1; rua=mailto:...", "", false, "", ""};
  const std::string absent = "No TLS-RPT record published; it is optional";
  if (!texts) {
    if (texts.error().is(ErrorKind::NotFound)) return info(c, absent);
    return warn(c, texts.error().message());
  }
  std::vector<std::string> records;
  for (const auto& t : *texts) {
    if (t.starts_with("v=TLSRPTv1")) records.push_back(t);
  }
  if (records.empty()) return info(c, absent);
  c.actual = join(records);
  if (records.size() > 1) return warn(c, "More than one TLS-RPT record; senders ignore them all");
  auto rua = tag(records[0], "rua");
  bool valid = tag(records[0], "v") == "TLSRPTv1" && rua && !rua->empty();
  if (valid) {
    std::size_t start = 0;
    while (start <= rua->size()) {
      auto end = rua->find(',', start);
      if (end == std::string::npos) end = rua->size();
      const std::string uri = trim(std::string_view(*rua).substr(start, end - start));
      const bool mailto = uri.starts_with("mailto:") && uri.find('@') != std::string::npos;
      if (!mailto && !uri.starts_with("https://")) valid = false;
      start = end + 1;
    }
  }
  if (!valid) return warn(c, "The TLS-RPT record needs rua= with mailto: or https: addresses for the reports");
  return passed(c, records[0]);
}

Result<std::string> fetchMTASTSPolicy(platform::HttpClient& http, const std::string& url, const std::string& caFile,
                                      const platform::LookupControl& ctl) {
  using Clock = std::chrono::steady_clock;
  if (ctl.cancelled && ctl.cancelled()) return Error("fetch " + url + ": cancelled");
  const auto now = Clock::now();
  if (now >= ctl.deadline) return Error("fetch " + url + ": the verification's time ran out");
  // The timeout is the time left before the deadline, capped at kVerifyBudget and never below 1
  // ms.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<Clock::duration>(ctl.deadline - now, kVerifyBudget));
  left = std::max(left, std::chrono::milliseconds(1));
  std::string body;
  bool tooLong = false;
  platform::HttpRequest req;
  req.url = url;
  req.timeout = left;
  req.connectTimeout = std::min(left, platform::kConnectTimeout);
  // No redirects and https only: the policy must come from the address built from the domain
  // itself.
  req.maxRedirects = 0;
  req.httpsOnly = true;
  req.caFile = caFile;
  // Returning false stops the transfer, once the body would exceed kMaxPolicyBytes or when the
  // verification is cancelled.
  req.bodySink = [&](long, std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxPolicyBytes) {
      tooLong = true;
      return false;
    }
    body.append(chunk);
    return !(ctl.cancelled && ctl.cancelled());
  };
  auto res = http.send(req);
  // Checked before send's result so an oversized policy reports its size rather than whatever
  // error stopping the transfer produced.
  if (tooLong) return Error("fetch " + url + ": the policy is longer than " + std::to_string(kMaxPolicyBytes) + " bytes");
  if (!res) return Error::wrap("fetch " + url, res.error());
  // Only status 200 counts as a policy.
  if (res->status != 200) return Error(fmt::format("fetch {}: answered HTTP {}", url, res->status));
  return body;
}

DNSVerifyResponse verifyDNS(platform::Resolver& resolver, const std::string& domain, const std::string& subdomain,
                            const std::string& publicIP, const Result<DKIMKey>& dkim,
                            const platform::LookupControl& ctl, const WiderChecks& wider) {
  // Example: subdomain "mail" and domain "example.com" give "mail.example.com".
  const std::string mailHost = subdomain + "." + domain;
  DNSVerifyResponse r;
  r.results.push_back(checkA(mailHost, publicIP, resolver.lookupHost(mailHost, ctl)));
  r.results.push_back(checkMX(domain, mailHost, resolver.lookupMX(domain, ctl)));
  r.results.push_back(checkSPF(domain, publicIP, resolver.lookupTXT(domain, ctl)));
  r.results.push_back(checkDMARC(domain, resolver.lookupTXT("_dmarc." + domain, ctl)));
  // When the DKIM key failed, no lookup is made and an empty list stands in.
  r.results.push_back(checkDKIM(domain, dkim,
                                dkim ? resolver.lookupTXT(dkim->name, ctl)
                                     : Result<std::vector<std::string>>(std::vector<std::string>{})));

  const auto reversed = platform::reversedAddress(publicIP);
  r.results.push_back(checkPTR(publicIP, mailHost,
                               reversed ? resolver.lookupPTR(publicIP, ctl)
                                        : Result<std::vector<std::string>>(std::vector<std::string>{})));

  auto zones = parseDNSBLZones(wider.dnsblZones);
  std::vector<DNSBLAnswer> answers;
  // Blocklists are queried only when the setting parses and the IP can be reversed; each
  // positive-weight zone gets one A lookup.
  if (zones && reversed) {
    for (const auto& z : *zones) {
      if (z.weight > 0) answers.push_back(DNSBLAnswer{z, resolver.lookupA(*reversed + "." + z.zone, ctl)});
    }
  }
  r.results.push_back(checkDNSBL(publicIP, zones, answers));

  const std::string policyURL = wider.policyURL ? wider.policyURL(domain) : mtaSTSPolicyURL(domain);
  auto stsTexts = resolver.lookupTXT("_mta-sts." + domain, ctl);
  // The TLS-RPT record is asked for before the policy is fetched: a slow web server must not
  // leave the last lookup without time.
  auto tlsrpt = checkTLSRPT(domain, resolver.lookupTXT("_smtp._tls." + domain, ctl));
  std::optional<Result<std::string>> policy;
  // The record-only verdict is computed first; with no HTTP client or an invalid domain it stands,
  // so a well-formed record then passes without its policy.
  auto stsOnly = checkMTASTS(domain, mailHost, policyURL, stsTexts, std::nullopt);
  // The policy's address is built from the domain, so only a well-formed domain name is fetched.
  if (stsOnly.pass && wider.http && platform::isValidDomainName(domain)) policy = fetchMTASTSPolicy(*wider.http, policyURL, wider.caFile, ctl);
  r.results.push_back(policy ? checkMTASTS(domain, mailHost, policyURL, stsTexts, policy) : stsOnly);
  r.results.push_back(std::move(tlsrpt));

  // allPass is false only for a result whose status is kStatusFail, or whose status is empty while
  // pass is false.
  r.allPass = std::none_of(r.results.begin(), r.results.end(), [](const DNSCheckResult& c) {
    return c.status == kStatusFail || (c.status.empty() && !c.pass);
  });
  return r;
}

}  // namespace drovanel::cloudflare
