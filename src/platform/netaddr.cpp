/*
 * Parses IPv4 and IPv6 addresses and CIDR networks and tests whether an address lies in a network.
 * An IPv4-mapped IPv6 address is folded into its plain IPv4 form, so both spellings compare equal
 * and fall under IPv4 networks. masked clears every bit past a prefix and serves parsing,
 * membership tests and client grouping. hostOf strips the port from a remote address, and
 * clientNetwork turns an IPv6 client into its /64 network while leaving IPv4 clients as single
 * addresses.
 */
#include "platform/netaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace drovanel::netaddr {

std::optional<Address> parseAddress(std::string_view text) {
  // Longer text cannot be an address, so it is refused before being copied.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    return a;
  }
  a.v6 = true;
  return a;
}

namespace {

Address masked(Address a, int prefix) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Example: with prefix 20, bytes 0 and 1 are kept whole, byte 2 keeps its top 4 bits (mask
    // 0xf0) and every later byte becomes 0.
    const int bitsHere = std::clamp(prefix - static_cast<int>(i) * 8, 0, 8);
    a.bytes[i] &= static_cast<std::uint8_t>(bitsHere == 0 ? 0 : 0xff << (8 - bitsHere));
  }
  return a;
}

std::string addressText(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

bool Network::contains(const Address& a) const {
  // An IPv4 address never matches an IPv6 network, or the other way round.
  if (a.v6 != base.v6) return false;
  const Address m = masked(a, prefix);
  return std::memcmp(m.bytes.data(), base.bytes.data(), base.size()) == 0;
}

std::string Network::text() const { return addressText(base) + "/" + std::to_string(prefix); }

std::optional<Network> parseNetwork(std::string_view text) {
  const auto slash = text.find('/');
  auto addr = parseAddress(text.substr(0, slash));
  if (!addr) return std::nullopt;
  // A mapped IPv4 address with an IPv6 prefix length would need the prefix moved; refuse it.
  if (!addr->v6 && text.substr(0, slash).find(':') != std::string_view::npos && slash != std::string_view::npos) {
    return std::nullopt;
  }
  const int maxPrefix = addr->v6 ? 128 : 32;
  int prefix = maxPrefix;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // from_chars accepts a leading minus, so "-1" parses and is then refused by the range check.
    if (ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 || prefix > maxPrefix) {
      return std::nullopt;
    }
  }
  Network n{masked(*addr, prefix), prefix};
  if (std::memcmp(n.base.bytes.data(), addr->bytes.data(), addr->size()) != 0) return std::nullopt;
  return n;
}

std::string hostOf(std::string_view remoteAddr) {
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    const auto close = remoteAddr.find(']');
    return std::string(close == std::string_view::npos ? remoteAddr : remoteAddr.substr(1, close - 1));
  }
  // A bare IPv6 address has more than one colon and no port.
  if (remoteAddr.find(':') != remoteAddr.rfind(':')) return std::string(remoteAddr);
  const auto colon = remoteAddr.rfind(':');
  return std::string(colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon));
}

// Unparsable text is returned unchanged and IPv4 is returned in normal form; "2001:db8::1" gives
// "2001:db8::/64".
std::string clientNetwork(std::string_view ip) {
  auto a = parseAddress(ip);
  if (!a) return std::string(ip);
  if (!a->v6) return addressText(*a);
  return Network{masked(*a, 64), 64}.text();
}

}  // namespace drovanel::netaddr
