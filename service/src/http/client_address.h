#pragma once
// Who a request comes from, for every rule that counts per address (connections, creates, failed
// sign-ins) and for the access log.
//
// A connection from one of the trusted proxies (an operator's reverse proxy) carries requests of
// many clients; the proxy names each one in X-Forwarded-For. That list is read from the right,
// where the proxies append what they saw: the first address that is not itself a trusted proxy is
// the client. Everything left of it was written by the client and is ignored, so a client cannot
// choose its address by sending the header itself. From any other peer the header is not read.
//
// IPv6 clients are counted per /64: one subscriber usually holds a whole /64, and counting single
// addresses in it would let them take as many places as they like. IPv4-mapped IPv6 addresses
// count as their IPv4 address.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::service {

// An IP address as 16 bytes, IPv4 as an IPv4-mapped IPv6 address.
using IpBytes = std::array<uint8_t, 16>;

// A textual IPv4 or IPv6 address (surrounding blanks allowed, nothing else: no port, no zone, no
// brackets), or nothing.
std::optional<IpBytes> parseIpAddress(std::string_view text);
// The usual text of an address; an IPv4-mapped one as plain IPv4.
std::string ipAddressText(const IpBytes& address);

// The key an address is counted under: an IPv4 address as itself ("192.0.2.1"), an IPv6 one as
// its /64 ("2001:db8:0:1::/64"). Text that is not an address is its own key.
std::string addressKey(const std::string& address);

// The networks of the reverse proxies whose X-Forwarded-For is believed.
class TrustedProxies {
 public:
  // "ADDR" (that one address) or "ADDR/PREFIX", IPv4 or IPv6; false for anything else. Bits past
  // the prefix are ignored.
  bool add(std::string_view text);
  bool empty() const { return _networks.empty(); }
  bool contains(const IpBytes& address) const;
  // False for text that is not an address.
  bool contains(std::string_view address) const;

 private:
  struct Network {
    IpBytes bytes;
    int prefix;  // bits of `bytes` that count, of 128
  };
  std::vector<Network> _networks;
};

// The client of a request that came over a connection from `peer`, whose X-Forwarded-For fields
// are `forwardedFor` (in the order they arrived; each may hold a comma-separated list). From a
// peer that is not a trusted proxy: the peer. From a trusted one: the right-most address of the
// list that is not a trusted proxy; the left-most when all are; the last good address seen (the
// peer or an entry right of it) when an entry is not an address. The answer is in the text
// ipAddressText gives, or the peer as given when it is not an address.
std::string forwardedClient(const std::string& peer, const std::vector<std::string>& forwardedFor,
                            const TrustedProxies& trusted);

}  // namespace ombrel::service
