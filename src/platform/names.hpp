#pragma once
// Name rules shared by the panel and the agent. Everything that ends up in a Postfix map, a
// Dovecot passwd-file, a file path under /var/vmail or /etc, or a certbot argument passes one of
// these checks first, on both sides of the sudo boundary.

#include <string_view>

namespace drovanel::platform {

// A DNS host name: dot-separated labels of 1 to 63 letters, digits or hyphens, no label starting
// or ending with a hyphen, at most 253 characters in all, no trailing dot. "mail", "mx.eu" and
// "example.com" pass; "", "-a", "a..b", "a_b", "a/b", "../x" do not.
bool isValidHostName(std::string_view name);

// A mail domain: a host name of at least two labels whose last label is not all digits (so an
// IPv4 address is not a domain).
bool isValidDomainName(std::string_view name);

// A mailbox name (the part before the @): 1 to 64 of letters, digits and . _ + -, not starting
// or ending with a dot and without two dots in a row.
bool isValidLocalPart(std::string_view user);

// local@domain with both halves valid as above.
bool isValidEmailAddress(std::string_view address);

// An SMTP relay endpoint: a host name or IPv4 address, optionally followed by :port, or either
// (or an IPv6 address) in brackets, optionally followed by :port. Ports are 1 to 65535.
bool isValidRelayEndpoint(std::string_view endpoint);

}  // namespace drovanel::platform
