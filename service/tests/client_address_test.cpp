// Who a request comes from: the client named by X-Forwarded-For on a trusted proxy's connection,
// the peer otherwise; the networks of --trusted-proxy; and the per-address key (IPv6 per /64).
#include "http/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::service::test {
namespace {

// A network that is refused fails the calling test and prints its text. EXPECT is used because
// ASSERT cannot return from a function with a result.
TrustedProxies proxies(const std::vector<std::string>& networks) {
  TrustedProxies out;
  for (const auto& n : networks) EXPECT_TRUE(out.add(n)) << n;
  return out;
}

TEST(ClientAddress, ForwardedForIsReadFromTheRightOnTrustedPeersOnly) {
  const TrustedProxies trusted = proxies({"10.0.0.9", "10.1.0.0/16", "fd00::/8"});
  struct Case {
    const char* what;
    std::string peer;
    std::vector<std::string> forwardedFor;
    std::string client;
  };
  const Case cases[] = {
      {"untrusted peer: the header is ignored", "198.51.100.7", {"203.0.113.5"}, "198.51.100.7"},
      {"untrusted peer inside no trusted network", "10.0.0.10", {"203.0.113.5"}, "10.0.0.10"},
      {"trusted peer, one client", "10.0.0.9", {"203.0.113.5"}, "203.0.113.5"},
      {"trusted peer without the header", "10.0.0.9", {}, "10.0.0.9"},
      {"trusted peer, empty header", "10.0.0.9", {""}, "10.0.0.9"},
      // The client sent "1.2.3.4" itself; the proxy appended the address it saw.
      {"forged left part", "10.0.0.9", {"1.2.3.4, 203.0.113.5"}, "203.0.113.5"},
      {"forged trusted address on the left", "10.0.0.9", {"10.0.0.9, 203.0.113.5"}, "203.0.113.5"},
      {"several proxies", "10.0.0.9", {"203.0.113.5, 10.1.2.3, 10.1.9.9"}, "203.0.113.5"},
      {"several header fields, joined in order",
       "10.0.0.9",
       {"1.2.3.4, 203.0.113.5", "10.1.2.3"},
       "203.0.113.5"},
      {"untrusted hop in the middle wins",
       "10.0.0.9",
       {"203.0.113.5, 198.51.100.1, 10.1.0.1"},
       "198.51.100.1"},
      {"all trusted: the left-most", "10.0.0.9", {"10.1.0.1, 10.1.0.2"}, "10.1.0.1"},
      {"malformed right-most entry: the peer", "10.0.0.9", {"203.0.113.5, unknown"}, "10.0.0.9"},
      {"malformed entry after a trusted one: that one",
       "10.0.0.9",
       {"203.0.113.5, bogus, 10.1.0.7"},
       "10.1.0.7"},
      {"malformed entry left of the client: not reached",
       "10.0.0.9",
       {"<script>, 203.0.113.5"},
       "203.0.113.5"},
      {"address with a port is malformed", "10.0.0.9", {"203.0.113.5:443"}, "10.0.0.9"},
      {"blanks and empty list elements", "10.0.0.9", {" 203.0.113.5 ,, "}, "203.0.113.5"},
      {"IPv6 client, written as usual", "10.0.0.9", {"2001:DB8:0:0::0:1"}, "2001:db8::1"},
      {"IPv4-mapped client as IPv4", "10.0.0.9", {"::ffff:203.0.113.5"}, "203.0.113.5"},
      {"IPv4-mapped peer counts as trusted", "::ffff:10.0.0.9", {"203.0.113.5"}, "203.0.113.5"},
      {"IPv4-mapped untrusted peer as IPv4",
       "::ffff:198.51.100.7",
       {"203.0.113.5"},
       "198.51.100.7"},
      {"trusted IPv6 proxy network", "fd12::1", {"2001:db8::5, fd34::2"}, "2001:db8::5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(forwardedClient(c.peer, c.forwardedFor, trusted), c.client);
  }
  // Without trusted proxies nobody's header counts.
  EXPECT_EQ(forwardedClient("10.0.0.9", {"203.0.113.5"}, TrustedProxies()), "10.0.0.9");
}

TEST(ClientAddress, TrustedProxyNetworks) {
  TrustedProxies t;
  // Prefix lengths run to 32 for IPv4 and 128 for IPv6, as plain digits without sign or padding.
  // Names, blanks, brackets and zone suffixes are refused too, so a mistyped setting does not
  // quietly trust something else.
  for (const char* bad : {"", "localhost", "10.0.0.1/", "10.0.0.1/33", "::1/129", "10.0.0.1/x",
                          "10.0.0.1/-1", "10.0.0.1/+8", " 10.0.0.1", "10.0.0.1/8/8", "10.0.0.256",
                          "10.0.0", "[::1]", "fe80::1%lo", "10.0.0.1/0008"})
    EXPECT_FALSE(t.add(bad)) << bad;
  // The refused entries left nothing behind, so the checks below see just the three networks added
  // next.
  EXPECT_TRUE(t.empty());

  ASSERT_TRUE(t.add("192.0.2.77/25"));  // host bits are ignored
  // A /48 fixes the first three groups: 2001:db8:aa:ffff::1 matches whatever follows them, while
  // 2001:db8:ab::1 differs in the third.
  ASSERT_TRUE(t.add("2001:db8:aa::/48"));
  ASSERT_TRUE(t.add("127.0.0.2"));
  struct Case {
    const char* address;
    bool trusted;
  };
  const Case cases[] = {
      {"192.0.2.0", true},           {"192.0.2.127", true},      {"192.0.2.128", false},
      {"2001:db8:aa:ffff::1", true}, {"2001:db8:ab::1", false},  {"127.0.0.2", true},
      {"127.0.0.3", false},          {"::ffff:127.0.0.2", true}, {"::7f00:2", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(t.contains(std::string(c.address)), c.trusted) << c.address;

  // A prefix length of zero is valid and matches the whole of its own address family.
  TrustedProxies everyV4;
  ASSERT_TRUE(everyV4.add("0.0.0.0/0"));
  EXPECT_TRUE(everyV4.contains(std::string("203.0.113.5")));
  EXPECT_FALSE(everyV4.contains(std::string("2001:db8::1")));  // an IPv4 network holds no IPv6
}

TEST(ClientAddress, IPv6CountsPerSlash64AndMappedAsIPv4) {
  struct Case {
    std::string address;
    std::string key;
  };
  // A /64 keeps the first four groups: 2001:db8:0:0:1:2:3:4 loses 1:2:3:4 and becomes
  // 2001:db8::/64, while in 2001:db8:0:1::1 the fourth group is 1 and gives another key. IPv4
  // addresses are kept whole.
  const Case cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"::ffff:203.0.113.5", "203.0.113.5"},
      {"2001:db8::1", "2001:db8::/64"},
      {"2001:db8::ffff:2", "2001:db8::/64"},
      {"2001:db8:0:0:1:2:3:4", "2001:db8::/64"},
      {"2001:db8:0:1::1", "2001:db8:0:1::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressKey(c.address), c.key) << c.address;
  // These pairs state the rule apart from the key's spelling: neighbours within a /64 share a key,
  // while another /64 or another IPv4 address gets its own.
  EXPECT_EQ(addressKey("2001:db8::1"), addressKey("2001:db8::2"));
  EXPECT_NE(addressKey("2001:db8::1"), addressKey("2001:db8:0:1::1"));
  EXPECT_NE(addressKey("203.0.113.5"), addressKey("203.0.113.6"));
}

}  // namespace
}  // namespace ombrel::service::test
