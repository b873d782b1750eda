/*
 * Runs the agent's filter commands: checking and storing a mail domain's filter settings, showing
 * them, listing the rspamd controller's recent verdicts for a domain, and listing mailboxes that
 * reached their send limit. A settings change is parsed from JSON into optional fields, merged
 * over the stored or default settings, and turned into the same plan setupServer builds, which
 * apply then carries out or only reports in check mode. History comes from a plain HTTP GET to the
 * controller on the loopback address, and limit hits from a Redis list read through redis-cli.
 * Every command first requires the base setup and a known domain.
 */
#include "filter_functions.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apply.hpp"
#include "filter.hpp"
#include "host.hpp"
#include "plan.hpp"
#include "platform/names.hpp"
#include "tls.hpp"

namespace drovanel::agent {

namespace {

// Bounds on what the settings command accepts, how many rows the history and limit-hit listings
// show, and how long and how much the controller and redis-cli may take.
constexpr double kMaxScore = 1000;
constexpr int kMaxSendLimit = 100000;
constexpr std::size_t kHistoryRows = 50;
constexpr int kControllerTimeoutSeconds = 10;
constexpr std::size_t kMaxControllerAnswer = 16u * 1024 * 1024;
constexpr std::size_t kLimitHitsShown = 50;
constexpr std::chrono::seconds kRedisTimeout{10};

std::string lowerDomainOf(const std::string& address) {
  auto at = address.rfind('@');
  std::string d = at == std::string::npos ? "" : address.substr(at + 1);
  std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return d;
}

// The base check comes first, so on a bare host the error points to setupServer rather than to a
// missing domain.
Status requireFilterDomain(const Observed& host, const std::string& domain) {
  if (!host.basePresent) return Error("the mail server is not set up yet: run setupServer first");
  if (!host.domains.count(domain)) return Error(fmt::format("unknown mail domain {}: run setupEmailServer first", domain));
  return {};
}

// A domain with no stored settings gets the defaults: header at 5, Junk at 6, reject at 15, no
// greylisting, 300 messages an hour.
FilterSettings settingsOf(const Observed& host, const std::string& domain) {
  auto it = host.filter.find(domain);
  return it == host.filter.end() ? FilterSettings{} : it->second;
}

// GET of a controller path with the controller's password; the answer's body.
Result<std::string> controllerGet(const Layout& l, const std::string& path) {
  // A missing or unreadable password file reads as "", which controllerSecret turns into an empty
  // secret and the error below.
  const std::string secret = controllerSecret(readFile(l.controllerAuth).value_or(""));
  if (secret.empty()) return Error("the filter has no controller password yet: run setupServer");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  // Closes the socket on every return path below, the early error returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // With these timeouts a silent controller makes send or recv fail after 10 seconds; the read
  // loop reports that failure as no answer in time.
  timeval tv{kControllerTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(l.controllerPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error(fmt::format("the filter's controller (127.0.0.1:{}) does not answer: {}", l.controllerPort, std::strerror(errno)));
  }
  // HTTP/1.0 with Connection: close makes the controller end the connection after the body, and
  // that end (recv returning 0) is how the loop below knows the answer is complete.
  const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1\r\nPassword: {}\r\nConnection: close\r\n\r\n", path, secret);
  for (std::size_t done = 0; done < request.size();) {
    ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    // A send interrupted by a signal is retried; a return of 0 or any other error means the
    // connection is gone.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error("the filter's controller closed the connection");
    done += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[16384];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("the filter's controller did not answer in time");
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    // Stops reading once the answer passes 16 MiB rather than growing the buffer without bound.
    if (answer.size() > kMaxControllerAnswer) return Error("the filter's controller sent too much");
  }
  auto headerEnd = answer.find("\r\n\r\n");
  // Twelve characters are the least that hold "HTTP/1.x NNN", so the status code sits at offsets 9
  // to 11: "HTTP/1.1 200 OK" gives "200".
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.") || headerEnd == std::string::npos) {
    return Error("the filter's controller sent no HTTP answer");
  }
  const std::string status = answer.substr(9, 3);
  if (status != "200") return Error("the filter's controller answered " + status);
  // The body is everything after the first blank line.
  return answer.substr(headerEnd + 4);
}

// A controller field may be a string or an array of strings; this takes the string or the array's
// first element, and "" for anything else.
std::string asString(const nlohmann::json& row, const char* key) {
  if (!row.contains(key)) return "";
  const auto& v = row[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array() && !v.empty() && v[0].is_string()) return v[0].get<std::string>();
  return "";
}

// Collects a string field or every string in an array field, skipping non-string elements.
std::vector<std::string> asList(const nlohmann::json& row, const char* key) {
  std::vector<std::string> out;
  if (!row.contains(key)) return out;
  const auto& v = row[key];
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array()) {
    for (const auto& x : v) {
      if (x.is_string()) out.push_back(x.get<std::string>());
    }
  }
  return out;
}

}  // namespace

// Expects the domain in a[0] and a JSON object in a[1]; each key present fills its optional field,
// and keys left out stay unset so the plan keeps their current values.
std::variant<Args, UsageError> parseFilterSettingsArgs(const std::vector<std::string>& a) {
  auto domain = parseDomain(a[0]);
  if (auto* e = std::get_if<UsageError>(&domain)) return *e;
  FilterSettingsArgs out{std::get<DomainName>(domain), {}, {}, {}, {}, {}};
  const auto j = nlohmann::json::parse(a[1], nullptr, false);
  // Parsing without exceptions marks bad JSON as discarded; an empty object is refused so that
  // every call sets at least one value.
  if (j.is_discarded() || !j.is_object() || j.empty()) return UsageError{"filter settings: expected a JSON object with at least one setting"};
  for (const auto& [key, v] : j.items()) {
    if (key == "add_header" || key == "junk" || key == "reject") {
      // Example: a junk score of 5.456 becomes round(545.6) / 100 = 5.46.
      if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0 || v.get<double>() > kMaxScore) {
        return UsageError{fmt::format("filter settings: {} must be a score from 0 to {}", key, kMaxScore)};
      }
      // Scores as rspamd writes them: two decimals.
      const double score = std::round(v.get<double>() * 100) / 100;
      (key == "add_header" ? out.addHeader : key == "junk" ? out.junk : out.reject) = score;
    } else if (key == "greylist") {
      if (!v.is_boolean()) return UsageError{"filter settings: greylist must be true or false"};
      out.greylist = v.get<bool>();
    } else if (key == "send_limit") {
      // A value written as 300.0 is a JSON float, not an integer, and is refused here.
      if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > kMaxSendLimit) {
        return UsageError{fmt::format("filter settings: send_limit must be a whole number from 1 to {}", kMaxSendLimit)};
      }
      out.sendLimit = static_cast<int>(v.get<long long>());
    } else {
      return UsageError{"filter settings: unknown setting " + shown(key)};
    }
  }
  return out;
}

// Only the reject score is compared with the other two; a header score above the Junk score
// passes. Example: stored defaults with reject set to 4 fail, since header 5 is above 4.
Result<Plan> planFilterSettings(const Observed& host, const FilterSettingsArgs& a) {
  const std::string& d = a.domain.value;
  if (auto st = requireFilterDomain(host, d); !st) return st.error();
  FilterSettings f = settingsOf(host, d);
  if (a.addHeader) f.addHeader = *a.addHeader;
  if (a.junk) f.junk = *a.junk;
  if (a.reject) f.reject = *a.reject;
  if (a.greylist) f.greylist = *a.greylist;
  if (a.sendLimit) f.sendLimit = *a.sendLimit;
  if (!(f.addHeader <= f.reject && f.junk <= f.reject)) {
    return Error(fmt::format("the reject score of {} ({}) must not be below its header score ({}) or its Junk score ({})", d,
                             f.reject, f.addHeader, f.junk));
  }
  // Works on a copy of the observed host with only this domain's settings replaced, so the plan is
  // built from the whole state, other domains included.
  Observed wanted = host;
  wanted.filter[d] = f;
  // The same as every other function's plan, from the changed settings.
  return plan(wanted, "setupServer", NoArgs{});
}

// Prints the effective settings, defaults included, even for a domain that never had settings
// stored.
Status getFilterSettings(const Context& ctx, std::string_view, const Args& args) {
  const std::string& d = std::get<DomainOnlyArgs>(args).domain.value;
  Observed host = observe(ctx.layout);
  if (auto st = requireFilterDomain(host, d); !st) return st;
  FilterSettings f = settingsOf(host, d);
  std::cout << contract::print(contract::FilterSettings{d, f.addHeader, f.junk, f.reject, f.greylist, f.sendLimit}) << std::endl;
  return {};
}

// Only the named domain's settings change; in check mode the plan report carries the changes apply
// returned and whether there are any, and otherwise the message tells an unchanged setting from a
// changed one.
Status setFilterSettings(const Context& ctx, std::string_view fn, const Args& args) {
  const auto& a = std::get<FilterSettingsArgs>(args);
  auto p = planFilterSettings(observe(ctx.layout, a.domain.value), a);
  if (!p) return p.error();
  auto changes = apply(*p, ctx.layout, ctx.check);
  if (!changes) return changes.error();
  if (ctx.check) {
    contract::PlanReport report{std::string(fn), !changes->empty(), std::move(*changes)};
    std::cout << contract::print(report) << std::endl;
    return {};
  }
  progress(changes->empty() ? "The filter settings of " + a.domain.value + " were already so"
                            : "The filter settings of " + a.domain.value + " are changed");
  return {};
}

// Accepts either an object with a "rows" array or a bare array; anything else yields an empty
// history. Addresses are lowercased before comparing, so the domain must be given in lowercase to
// match.
contract::FilterHistory historyForDomain(const std::string& controllerJson, const std::string& domain, std::size_t limit) {
  contract::FilterHistory out{domain, {}};
  const auto j = nlohmann::json::parse(controllerJson, nullptr, false);
  const nlohmann::json* rows = nullptr;
  if (j.is_object() && j.contains("rows") && j["rows"].is_array()) rows = &j["rows"];
  else if (j.is_array()) rows = &j;
  if (!rows) return out;
  std::vector<std::pair<double, contract::FilterVerdict>> found;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    std::string sender = asString(row, "sender_smtp");
    if (sender.empty()) sender = asString(row, "sender_mime");
    auto rcpts = asList(row, "rcpt_smtp");
    if (rcpts.empty()) rcpts = asList(row, "rcpt_mime");
    const bool fromDomain = lowerDomainOf(sender) == domain;
    std::string shownRcpts;
    for (const auto& r : rcpts) {
      if (fromDomain || lowerDomainOf(r) == domain) shownRcpts += (shownRcpts.empty() ? "" : ", ") + r;
    }
    if (!fromDomain && shownRcpts.empty()) continue;
    // Missing or non-numeric time and score count as 0, and a missing action as "".
    double t = row.contains("unix_time") && row["unix_time"].is_number() ? row["unix_time"].get<double>() : 0;
    double score = row.contains("score") && row["score"].is_number() ? row["score"].get<double>() : 0;
    std::string action = row.contains("action") && row["action"].is_string() ? row["action"].get<std::string>() : "";
    found.push_back({t, {rfc3339(static_cast<std::time_t>(t)), sender, shownRcpts, std::round(score * 100) / 100, action}});
  }
  // Newest first; the stable sort keeps the controller's order among equal times before the first
  // limit rows are taken.
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  for (auto& [t, v] : found) {
    if (out.verdicts.size() == limit) break;
    out.verdicts.push_back(std::move(v));
  }
  return out;
}

std::vector<contract::SendLimitHit> sendLimitHitsFrom(const std::string& entries, const std::string& domain, std::time_t since,
                                                      std::size_t limit) {
  std::vector<contract::SendLimitHit> out;
  std::istringstream in(entries);
  for (std::string line; out.size() < limit && std::getline(in, line);) {
    std::istringstream fields(line);
    long long t = 0;
    int max = 0;
    std::string mailbox, rest;
    if (!(fields >> t >> max >> mailbox) || (fields >> rest) || t < 0 || max < 1) continue;
    const std::string d = lowerDomainOf(mailbox);
    if (d.empty() || !platform::isValidHostName(d) || (!domain.empty() && d != domain)) continue;
    if (static_cast<std::time_t>(t) < since) continue;
    out.push_back({mailbox, rfc3339(static_cast<std::time_t>(t)), max});
  }
  return out;
}

Result<std::vector<contract::SendLimitHit>> readSendLimitHits(const std::string& domain, std::time_t since, std::size_t limit) {
  platform::ProcessSpec spec;
  // The range 0 to kSendLimitHitsKept - 1 covers the whole kept list, newest first as it is
  // stored.
  spec.argv = {"redis-cli", "-h", "127.0.0.1", "-p", "6379", "--raw", "LRANGE", kSendLimitHitsKey, "0",
               std::to_string(kSendLimitHitsKept - 1)};
  spec.timeout = kRedisTimeout;
  auto r = platform::runProcess(spec);
  if (!r) return Error::wrap("redis-cli", r.error());
  // redis-cli reports a refused connection on standard output and still exits 0 in --raw mode.
  if (r->exitCode != 0 || r->out.starts_with("Could not connect") || r->out.starts_with("ERR")) {
    return Error(failureText("redis-cli", *r, r->out + r->err));
  }
  return sendLimitHitsFrom(r->out, domain, since, limit);
}

Status sendLimitHits(const Context& ctx, std::string_view, const Args& args) {
  const std::string& d = std::get<DomainOnlyArgs>(args).domain.value;
  Observed host = observe(ctx.layout);
  if (auto st = requireFilterDomain(host, d); !st) return st;
  // A since of 0 keeps entries of every age; at most 50 are shown.
  auto hits = readSendLimitHits(d, 0, kLimitHitsShown);
  if (!hits) return Error("the filter's store (Redis) does not answer: " + hits.error().message());
  std::cout << contract::print(contract::SendLimitHits{d, std::move(*hits)}) << std::endl;
  return {};
}

Status filterHistory(const Context& ctx, std::string_view, const Args& args) {
  const std::string& d = std::get<DomainOnlyArgs>(args).domain.value;
  Observed host = observe(ctx.layout);
  if (auto st = requireFilterDomain(host, d); !st) return st;
  // Fetches the controller's history and keeps at most 50 verdicts that involve the domain.
  auto body = controllerGet(ctx.layout, "/history");
  if (!body) return body.error();
  std::cout << contract::print(historyForDomain(*body, d, kHistoryRows)) << std::endl;
  return {};
}

}  // namespace drovanel::agent
