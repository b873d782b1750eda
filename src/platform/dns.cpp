/*
 * Implements Resolver over c-ares, with a fresh Channel for each lookup. perform checks the
 * LookupControl, opens the channel, and lets a start callback issue one query whose completion
 * callback fills a Pending. It then calls run, which polls the channel's sockets until that
 * callback fires, the deadline passes or the cancel test turns true. The lookups turn the raw
 * answer or the collected addresses into text and map every c-ares status through lookupError.
 * Lookups share nothing but the once-only library initialisation; systemResolver builds the
 * configuration from settings.
 */
#include "platform/dns.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <sstream>

#include "platform/settings.hpp"

namespace drovanel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The query class and record type codes that ares_query is given.
constexpr int kClassIN = 1;
constexpr int kTypeA = 1;
constexpr int kTypePTR = 12;
constexpr int kTypeMX = 15;
constexpr int kTypeTXT = 16;
// How often a lookup with a cancel test looks at it while waiting for an answer.
constexpr std::chrono::milliseconds kCancelPoll{50};

// Only "no such name" and "no data of this type" become ErrorKind::NotFound. The raw c-ares status
// is kept as the error's code.
Error lookupError(const std::string& name, int status) {
  const bool absent = status == ARES_ENOTFOUND || status == ARES_ENODATA;
  return Error("lookup " + name + ": " + ares_strerror(status), absent ? ErrorKind::NotFound : ErrorKind::Other,
               status);
}

// call_once runs the library initialisation exactly once, even when several threads open their
// first channels at the same moment.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Owns one ares channel. Copying is deleted so the destructor frees each channel exactly once.
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (ch_ != nullptr) ares_destroy(ch_);
  }

  Status open(const ResolverConfig& cfg) {
    initLibrary();
    ares_options opts{};
    // The option field takes a mutable char pointer, so the text lives in a local array rather
    // than a string literal.
    char lookups[] = "fb";  // hosts file first, then DNS
    opts.lookups = lookups;
    // On failure ch_ is reset to null so the destructor does not pass a half-made channel to
    // ares_destroy.
    if (int rc = ares_init_options(&ch_, &opts, ARES_OPT_LOOKUPS); rc != ARES_SUCCESS) {
      ch_ = nullptr;
      return Error(std::string("dns: ") + ares_strerror(rc));
    }
    if (!cfg.servers.empty()) {
      std::string csv;
      for (const auto& s : cfg.servers) {
        if (!csv.empty()) csv += ',';
        csv += s;
      }
      if (int rc = ares_set_servers_ports_csv(ch_, csv.c_str()); rc != ARES_SUCCESS) {
        return Error(std::string("dns: servers: ") + ares_strerror(rc));
      }
    }
    return {};
  }

  ares_channel get() const { return ch_; }

 private:
  ares_channel ch_ = nullptr;
};

enum class Stop { Done, Deadline, Cancelled };

// Drives the channel until the pending query calls back, the deadline passes or the cancel test
// turns true. In the two latter cases the query is cancelled, which calls it back at once.
Stop run(ares_channel ch, const bool& done, const LookupControl& ctl) {
  while (!done) {
    if (ctl.cancelled && ctl.cancelled()) {
      ares_cancel(ch);
      return Stop::Cancelled;
    }
    const auto now = Clock::now();
    if (now >= ctl.deadline) {
      ares_cancel(ch);
      return Stop::Deadline;
    }
    // The wait is capped at one hour so its millisecond count fits the int passed to poll, and
    // raised to at least 1 ms. With a cancel test it is at most 50 ms. Example: deadline 2.3 s
    // away with a cancel test gives 50 ms, so maxtv is {0, 50000}.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<Clock::duration>(ctl.deadline - now, std::chrono::hours(1)));
    wait = std::max(wait, std::chrono::milliseconds(1));
    if (ctl.cancelled) wait = std::min(wait, kCancelPoll);
    timeval maxtv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    timeval tv{};
    // ares_timeout yields the smaller of maxtv and the channel's own next retry time.
    const timeval* t = ares_timeout(ch, &maxtv, &tv);
    // Microseconds are rounded up, e.g. 1500 µs becomes 2 ms. This keeps poll from waking just
    // before a c-ares timer is due.
    const int timeoutMs = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);

    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // Only the sockets c-ares currently wants are polled. With none, n is 0 and poll simply sleeps
    // for timeoutMs.
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[n++] = pollfd{socks[i], events, 0};
    }
    const int rc = ::poll(fds, n, timeoutMs);
    // On a hard poll failure the query is cancelled; that runs its callback with an error status,
    // so perform reports the failure through p.status.
    if (rc < 0 && errno != EINTR) {
      ares_cancel(ch);
      return Stop::Done;
    }
    // A time-out or an interrupted poll (EINTR) lands here.
    if (rc <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // POLLERR and POLLHUP count as readable so c-ares reads the socket and notices the error or
      // the closed connection.
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(ch, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return Stop::Done;
}

// The failure of a lookup that never started or was stopped from outside.
std::optional<Error> stopped(const std::string& name, const LookupControl& ctl) {
  if (ctl.cancelled && ctl.cancelled()) return lookupError(name, ARES_ECANCELLED);
  if (Clock::now() >= ctl.deadline) return lookupError(name, ARES_ETIMEOUT);
  return std::nullopt;
}

// One query's outcome as the callbacks leave it.
struct Pending {
  // Set only by the completion callback; run loops on it.
  bool done = false;
  int status = ARES_SUCCESS;
  // Filled by onQuery for ares_query lookups; addresses is filled by onAddrInfo for lookupHost.
  std::vector<unsigned char> answer;
  std::vector<std::string> addresses;
};

// Runs one prepared query to its end and turns a stop from outside into its error.
template <class Start>
Result<Pending> perform(const ResolverConfig& cfg, const std::string& name, const LookupControl& ctl, Start start) {
  // The order is: check the control, open the channel, start the query, drive it, then map the
  // outcome.
  if (auto err = stopped(name, ctl)) return *err;
  Channel channel;
  if (auto st = channel.open(cfg); !st) return st.error();
  Pending p;
  // c-ares keeps a pointer to p until the callback runs. run returns only after that callback has
  // run, because it cancels the query on every other exit. So p is never written after run
  // returns.
  start(channel.get(), p);
  switch (run(channel.get(), p.done, ctl)) {
    case Stop::Cancelled: return lookupError(name, ARES_ECANCELLED);
    case Stop::Deadline: return lookupError(name, ARES_ETIMEOUT);
    case Stop::Done: break;
  }
  // A failure the query itself reported, e.g. ARES_ENOTFOUND, becomes a NotFound error for name.
  if (p.status != ARES_SUCCESS) return lookupError(name, p.status);
  return p;
}

// The answer buffer belongs to c-ares and is only lent for the call, so it is copied into Pending.
void onQuery(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* p = static_cast<Pending*>(arg);
  p->done = true;
  p->status = status;
  if (status == ARES_SUCCESS && abuf != nullptr && alen > 0) p->answer.assign(abuf, abuf + alen);
}

// Turns each IPv4 or IPv6 node into text and skips duplicates, keeping first-seen order. The
// callback owns res and frees it.
void onAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* p = static_cast<Pending*>(arg);
  p->done = true;
  p->status = status;
  // A failed lookup may deliver no result list at all.
  if (res == nullptr) return;
  for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (n->ai_family == AF_INET) addr = &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr;
    else if (n->ai_family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr;
    if (addr == nullptr || inet_ntop(n->ai_family, addr, text, sizeof text) == nullptr) continue;
    std::string s(text);
    if (std::find(p->addresses.begin(), p->addresses.end(), s) == p->addresses.end()) p->addresses.push_back(s);
  }
  ares_freeaddrinfo(res);
}

class AresResolver final : public Resolver {
 public:
  explicit AresResolver(ResolverConfig cfg) : cfg_(std::move(cfg)) {}

  Result<std::vector<std::string>> lookupHost(const std::string& name, const LookupControl& ctl) override {
    // With hostsFromEnvironment, c-ares reads the hosts file named by CARES_HOSTS.
    const int flags = cfg_.hostsFromEnvironment ? ARES_AI_ENVHOSTS : 0;
    auto p = perform(cfg_, name, ctl, [&](ares_channel ch, Pending& pending) {
      ares_addrinfo_hints hints{};
      hints.ai_flags = flags;
      hints.ai_family = AF_UNSPEC;
      ares_getaddrinfo(ch, name.c_str(), nullptr, &hints, onAddrInfo, &pending);
    });
    if (!p) return p.error();
    // A successful lookup that produced no usable address is reported as ARES_ENODATA, i.e.
    // NotFound.
    if (p->addresses.empty()) return lookupError(name, ARES_ENODATA);
    return std::move(p->addresses);
  }

  Result<std::vector<MXRecord>> lookupMX(const std::string& name, const LookupControl& ctl) override {
    auto p = query(name, kTypeMX, ctl);
    if (!p) return p.error();
    return parseMXAnswer(name, p->answer);
  }

  Result<std::vector<std::string>> lookupTXT(const std::string& name, const LookupControl& ctl) override {
    auto p = query(name, kTypeTXT, ctl);
    if (!p) return p.error();
    return parseTXTAnswer(name, p->answer);
  }

  Result<std::vector<std::string>> lookupA(const std::string& name, const LookupControl& ctl) override {
    auto p = query(name, kTypeA, ctl);
    if (!p) return p.error();
    // The TTL outputs are not wanted, hence the null pointers.
    hostent* host = nullptr;
    if (int rc = ares_parse_a_reply(p->answer.data(), static_cast<int>(p->answer.size()), &host, nullptr, nullptr);
        rc != ARES_SUCCESS) {
      return lookupError(name, rc);
    }
    std::vector<std::string> out;
    // h_addr_list is a null-terminated array of 4-byte IPv4 addresses.
    for (char** a = host->h_addr_list; a != nullptr && *a != nullptr; ++a) {
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, *a, text, sizeof text) != nullptr) out.emplace_back(text);
    }
    ares_free_hostent(host);
    // An answer that parses but holds no A record also becomes ENODATA.
    if (out.empty()) return lookupError(name, ARES_ENODATA);
    return out;
  }

  Result<std::vector<std::string>> lookupPTR(const std::string& ip, const LookupControl& ctl) override {
    auto name = reverseLookupName(ip);
    if (!name) return Error("lookup " + ip + ": not an IP address");
    auto p = query(*name, kTypePTR, ctl);
    if (!p) return p.error();
    // c-ares copies the address into the answer it builds; which one does not change the names.
    in6_addr addr{};
    hostent* host = nullptr;
    if (int rc = ares_parse_ptr_reply(p->answer.data(), static_cast<int>(p->answer.size()), &addr, sizeof addr,
                                      AF_INET6, &host);
        rc != ARES_SUCCESS) {
      return lookupError(*name, rc);
    }
    std::vector<std::string> out;
    // Drops a trailing root dot, empty names and duplicates. Aliases come first, then h_name.
    auto add = [&out](const char* n) {
      if (n == nullptr) return;
      std::string s(n);
      if (!s.empty() && s.back() == '.') s.pop_back();
      if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    };
    for (char** a = host->h_aliases; a != nullptr && *a != nullptr; ++a) add(*a);
    add(host->h_name);
    ares_free_hostent(host);
    if (out.empty()) return lookupError(*name, ARES_ENODATA);
    return out;
  }

 private:
  // A plain class-IN query of the given type, returning the raw answer for the caller to parse.
  Result<Pending> query(const std::string& name, int type, const LookupControl& ctl) {
    return perform(cfg_, name, ctl, [&](ares_channel ch, Pending& pending) {
      ares_query(ch, name.c_str(), kClassIN, type, onQuery, &pending);
    });
  }

  ResolverConfig cfg_;
};

}  // namespace

Result<std::vector<MXRecord>> parseMXAnswer(const std::string& name, const std::vector<unsigned char>& answer) {
  ares_mx_reply* replies = nullptr;
  // A parse failure is reported with the parser's status as the lookup's error for name.
  if (int rc = ares_parse_mx_reply(answer.data(), static_cast<int>(answer.size()), &replies); rc != ARES_SUCCESS) {
    return lookupError(name, rc);
  }
  std::vector<MXRecord> out;
  for (ares_mx_reply* r = replies; r != nullptr; r = r->next) {
    // The wire form names the root with a final "."; c-ares leaves it off.
    out.push_back(MXRecord{std::string(r->host) + ".", r->priority});
  }
  ares_free_data(replies);
  // stable_sort keeps answer order among equal preferences, e.g. 20, 10a, 10b becomes 10a, 10b,
  // 20.
  std::stable_sort(out.begin(), out.end(),
                   [](const MXRecord& a, const MXRecord& b) { return a.preference < b.preference; });
  return out;
}

Result<std::vector<std::string>> parseTXTAnswer(const std::string& name, const std::vector<unsigned char>& answer) {
  ares_txt_ext* replies = nullptr;
  if (int rc = ares_parse_txt_reply_ext(answer.data(), static_cast<int>(answer.size()), &replies);
      rc != ARES_SUCCESS) {
    return lookupError(name, rc);
  }
  std::vector<std::string> out;
  for (ares_txt_ext* r = replies; r != nullptr; r = r->next) {
    std::string chunk(reinterpret_cast<const char*>(r->txt), r->length);
    // record_start marks the first string of a record, and later strings are appended to it.
    // Example: "v=spf1 " then "-all" gives "v=spf1 -all". The out.empty() test gives a leading
    // continuation chunk an entry of its own.
    if (r->record_start || out.empty()) out.push_back(std::move(chunk));
    else out.back() += chunk;
  }
  ares_free_data(replies);
  return out;
}

std::optional<std::string> reversedAddress(const std::string& ip) {
  in_addr v4{};
  // in_addr holds the octets in network order, so b[0] is the first written octet and is emitted
  // last.
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v4);
    return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
           std::to_string(b[0]);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Bytes run from last to first, low nibble before high. Example: ::1 starts "1.0.0.0." and
    // continues with 28 more zero nibbles.
    for (int i = 15; i >= 0; --i) {
      if (!out.empty()) out += '.';
      out += kHex[v6.s6_addr[i] & 0x0f];
      out += '.';
      out += kHex[v6.s6_addr[i] >> 4];
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> reverseLookupName(const std::string& ip) {
  auto reversed = reversedAddress(ip);
  if (!reversed) return std::nullopt;
  // reversedAddress has already parsed the text, and only IPv6 text contains a colon, so the colon
  // picks the suffix.
  return *reversed + (ip.find(':') == std::string::npos ? ".in-addr.arpa" : ".ip6.arpa");
}

std::shared_ptr<Resolver> newResolver(ResolverConfig config) {
  return std::make_shared<AresResolver>(std::move(config));
}

std::shared_ptr<Resolver> systemResolver(const env::Settings& settings) {
  ResolverConfig cfg;
  // Only a non-empty setting changes anything; otherwise the system resolver configuration is
  // used.
  const std::string servers = settings.get("DROVANEL_TEST_DNS_SERVERS");
  if (!servers.empty()) {
    std::stringstream in(servers);
    for (std::string s; std::getline(in, s, ',');) {
      if (!s.empty()) cfg.servers.push_back(s);
    }
    cfg.hostsFromEnvironment = true;
  }
  return newResolver(std::move(cfg));
}

}  // namespace drovanel::platform
