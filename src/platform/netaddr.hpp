#pragma once
// IP addresses and networks as the account rules use them: the CIDR lists API tokens are
// limited to, and the client network failed sign-ins are counted by.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drovanel::netaddr {

// An IPv4 or IPv6 address; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is its IPv4 address.
struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::size_t size() const { return v6 ? 16 : 4; }
};

// A literal address (no port, no brackets, no zone).
std::optional<Address> parseAddress(std::string_view text);

struct Network {
  Address base;  // host bits cleared
  int prefix = 0;
  bool contains(const Address& a) const;
  // "a.b.c.d/n" or "x::/n", in canonical text.
  std::string text() const;
};

// "10.0.0.0/8", "2001:db8::/32", or an address alone (a single host). Host bits set in the base
// are an error, so that "10.1.2.3/8" is not silently read as the whole of 10/8.
std::optional<Network> parseNetwork(std::string_view text);

// The IP address of a "host:port" or "[v6]:port" remote address.
std::string hostOf(std::string_view remoteAddr);

// The network a client's failures are counted by: its IPv4 address, or the /64 of its IPv6
// address (one subscriber's usual allocation). Text that is no address is taken as it is.
std::string clientNetwork(std::string_view ip);

}  // namespace drovanel::netaddr
