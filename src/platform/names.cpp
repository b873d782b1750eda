/*
 * Implements the name checks by composing small helpers: labels build host names, host names build
 * domains, and a local part plus a domain make an address. Relay endpoints split off an optional
 * bracketed host and an optional port, then accept a host name or an IP address. Letters are
 * tested as ASCII ranges, so the result never depends on the locale.
 */
#include "platform/names.hpp"

#include <arpa/inet.h>

#include <string>

namespace drovanel::platform {
namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isValidLabel(std::string_view label) {
  // 63 is the DNS limit for one label.
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!isAlnum(c) && c != '-') return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

bool isValidPort(std::string_view port) {
  // At most five digits are passed to stoul, so it cannot overflow; "0" and "65536" are refused,
  // while "00025" passes as 25.
  if (port.empty() || port.size() > 5 || !allDigits(port)) return false;
  unsigned long value = std::stoul(std::string(port));
  return value >= 1 && value <= 65535;
}

bool isIPv4(std::string_view s) {
  in_addr addr{};
  return inet_pton(AF_INET, std::string(s).c_str(), &addr) == 1;
}

bool isIPv6(std::string_view s) {
  in6_addr addr{};
  return inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

}  // namespace

bool isValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    // The text after a trailing dot is an empty label, so "a." fails, as does "a..b".
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!isValidLabel(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool isValidDomainName(std::string_view name) {
  if (!isValidHostName(name)) return false;
  std::size_t dot = name.rfind('.');
  // A name without a dot, such as "mail", is a host name but not a domain.
  return dot != std::string_view::npos && !allDigits(name.substr(dot + 1));
}

bool isValidLocalPart(std::string_view user) {
  if (user.empty() || user.size() > 64) return false;
  if (user.front() == '.' || user.back() == '.') return false;
  char previous = '\0';
  for (char c : user) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
    if (c == '.' && previous == '.') return false;
    previous = c;
  }
  return true;
}

bool isValidEmailAddress(std::string_view address) {
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  return isValidLocalPart(address.substr(0, at)) && isValidDomainName(address.substr(at + 1));
}

bool isValidRelayEndpoint(std::string_view endpoint) {
  if (endpoint.empty() || endpoint.size() > 260) return false;
  std::string_view host = endpoint;
  if (endpoint.front() == '[') {
    std::size_t close = endpoint.find(']');
    if (close == std::string_view::npos) return false;
    host = endpoint.substr(1, close - 1);
    std::string_view rest = endpoint.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !isValidPort(rest.substr(1)))) return false;
    // Only inside brackets may the host be an IPv6 address.
    return isValidHostName(host) || isIPv4(host) || isIPv6(host);
  }
  // Split at the last colon: a bare IPv6 address such as "::1" leaves the host ":" and fails, so
  // IPv6 needs brackets.
  std::size_t colon = endpoint.rfind(':');
  if (colon != std::string_view::npos) {
    if (!isValidPort(endpoint.substr(colon + 1))) return false;
    host = endpoint.substr(0, colon);
  }
  return isValidHostName(host) || isIPv4(host);
}

}  // namespace drovanel::platform
