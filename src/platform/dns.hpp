#pragma once
// Live DNS lookups over c-ares, bounded by a caller's deadline and stoppable by a caller's
// cancel test. Each lookup blocks the calling thread (never an I/O thread) and owns its own
// c-ares channel, so one Resolver serves any number of threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/settings.hpp"

namespace drovanel::platform {

// What bounds a run of lookups: one deadline they share, and a test that, once true, stops the
// lookup in progress and fails every later one at once (a client that went away).
struct LookupControl {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::function<bool()> cancelled;  // may be empty
};

struct MXRecord {
  std::string host;  // as the answer spells it, with its final "."
  std::uint16_t preference = 0;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address of the name, IPv4 and IPv6, in the resolver's order: the hosts file first,
  // then DNS.
  virtual Result<std::vector<std::string>> lookupHost(const std::string& name, const LookupControl& ctl) = 0;
  // The MX records of the name, ordered by preference.
  virtual Result<std::vector<MXRecord>> lookupMX(const std::string& name, const LookupControl& ctl) = 0;
  // The TXT records of the name; a record of several strings is their concatenation.
  virtual Result<std::vector<std::string>> lookupTXT(const std::string& name, const LookupControl& ctl) = 0;
  // The IPv4 addresses of the name, from DNS alone (the hosts file is not read).
  virtual Result<std::vector<std::string>> lookupA(const std::string& name, const LookupControl& ctl) = 0;
  // The names the reverse zone gives for an IPv4 or IPv6 address (PTR), without their final ".".
  virtual Result<std::vector<std::string>> lookupPTR(const std::string& ip, const LookupControl& ctl) = 0;
};

// Lookup errors for a name that does not exist or has no record of the type asked carry
// ErrorKind::NotFound; every other failure (time-out, refusal, cancellation) is ErrorKind::Other.

// The address's labels in reverse order, as reverse zones and DNS blocklists name it:
// "5.113.0.203" for 203.0.113.5, 32 nibbles for an IPv6 address; nothing for a text that is no
// IP address.
std::optional<std::string> reversedAddress(const std::string& ip);
// The name a PTR lookup asks for: the reversed address under in-addr.arpa or ip6.arpa.
std::optional<std::string> reverseLookupName(const std::string& ip);

struct ResolverConfig {
  // "host:port" (IPv6 as "[addr]:port") of the DNS servers to ask; empty means the system's
  // configuration.
  std::vector<std::string> servers;
  // Read the hosts file named by CARES_HOSTS instead of the system's (tests only).
  bool hostsFromEnvironment = false;
};

std::shared_ptr<Resolver> newResolver(ResolverConfig config = {});

// A DNS answer as it came over the wire, read into MX or TXT records (as the lookups above give
// them); an answer that is malformed or holds none is the lookup's error for name.
Result<std::vector<MXRecord>> parseMXAnswer(const std::string& name, const std::vector<unsigned char>& answer);
Result<std::vector<std::string>> parseTXTAnswer(const std::string& name, const std::vector<unsigned char>& answer);

// The host's resolver configuration. When DROVANEL_TEST_DNS_SERVERS is set (a comma-separated
// list of host:port; only the test suite sets it), those servers are asked instead and the
// hosts file is the one CARES_HOSTS names.
std::shared_ptr<Resolver> systemResolver(const env::Settings& settings);

}  // namespace drovanel::platform
