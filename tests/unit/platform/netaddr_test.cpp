// Networks of API tokens and the client network failed sign-ins are counted by.

#include "platform/netaddr.hpp"

#include <gtest/gtest.h>

namespace drovanel::netaddr {
namespace {

TEST(Network, ParsesAndContains) {
  const struct {
    const char* network;
    const char* inside;
    const char* outside;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", "11.0.0.1"},
      {"192.0.2.7", "192.0.2.7", "192.0.2.8"},
      {"0.0.0.0/0", "203.0.113.9", "2001:db8::1"},
      {"2001:db8::/32", "2001:db8:ffff::1", "2001:db9::1"},
      {"2001:db8:1:2::/64", "2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:3::"},
      {"::1", "::1", "::2"},
      {"192.0.2.0/24", "::ffff:192.0.2.55", "::ffff:192.0.3.1"},  // mapped IPv4 is IPv4
  };
  for (const auto& c : cases) {
    auto net = parseNetwork(c.network);
    ASSERT_TRUE(net) << c.network;
    EXPECT_TRUE(net->contains(*parseAddress(c.inside))) << c.network << " " << c.inside;
    EXPECT_FALSE(net->contains(*parseAddress(c.outside))) << c.network << " " << c.outside;
  }
  // text() is canonical: lower-case hex and an explicit prefix length, even for a single address.
  EXPECT_EQ(parseNetwork("2001:DB8::/32")->text(), "2001:db8::/32");
  EXPECT_EQ(parseNetwork("192.0.2.7")->text(), "192.0.2.7/32");
}

TEST(Network, RefusesWhatIsNoNetwork) {
  for (const char* bad : {"", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/8/8", "10.1.2.3/8",
                          "2001:db8::1/32", "2001:db8::/129", "example.com", "10.0.0.0/ 8", "10.0.0.0/08x",
                          "fe80::1%eth0", "1.2.3"}) {
    EXPECT_FALSE(parseNetwork(bad)) << bad;
  }
}

TEST(ClientNetwork, IPv4AddressOrIPv6Slash64) {
  // IPv4 clients are counted per address, with a mapped address reduced to its IPv4 form; text
  // that is no address comes back unchanged.
  EXPECT_EQ(clientNetwork("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(clientNetwork("::ffff:192.0.2.1"), "192.0.2.1");
  // Every address of one /64 is one client.
  EXPECT_EQ(clientNetwork("2001:db8:1:2::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(clientNetwork("2001:db8:1:2:abcd:ef01:2345:6789"), "2001:db8:1:2::/64");
  EXPECT_NE(clientNetwork("2001:db8:1:3::1"), clientNetwork("2001:db8:1:2::1"));
  EXPECT_EQ(clientNetwork("not an address"), "not an address");
}

TEST(HostOf, WithoutThePort) {
  // The port and any brackets are stripped. A bare IPv6 address has colons but no brackets and is
  // returned whole.
  EXPECT_EQ(hostOf("192.0.2.1:5000"), "192.0.2.1");
  EXPECT_EQ(hostOf("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(hostOf("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(hostOf("192.0.2.1"), "192.0.2.1");
}

}  // namespace
}  // namespace drovanel::netaddr
