/*
 * Turns textual addresses into one 16-byte form and bases its decisions on those bytes, so
 * different spellings of an address compare equal. TrustedProxies stores networks in that form,
 * and forwardedClient uses it to walk the forwarded list from the nearest hop outwards. addressKey
 * reduces an address to the text it is counted under.
 */
#include "http/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace ombrel::service {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The mapped form is ten zero bytes, two 0xff bytes, then the four IPv4 bytes.
bool isMappedIpv4(const IpBytes& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

std::optional<IpBytes> parseIpAddress(std::string_view text) {
  text = trimBlanks(text);
  // INET6_ADDRSTRLEN includes the terminating zero, so a text of that length or more cannot be an
  // address; the check also bounds the copy.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);  // inet_pton needs a terminated string
  IpBytes out{};
  // A colon occurs only in IPv6 text, so it selects the family. A mapped address written as IPv6
  // yields the same bytes as its plain IPv4 text.
  if (copy.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, copy.c_str(), out.data()) != 1) return std::nullopt;
    return out;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, copy.c_str(), &v4) != 1) return std::nullopt;
  out[10] = out[11] = 0xff;
  // in_addr is already in network byte order, so the bytes are copied without conversion.
  std::memcpy(out.data() + 12, &v4, 4);
  return out;
}

std::string ipAddressText(const IpBytes& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (isMappedIpv4(address)) {
    inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
  }
  return text;
}

std::string addressKey(const std::string& address) {
  const auto bytes = parseIpAddress(address);
  if (!bytes) return address;
  // Must precede the /64 cut: the IPv4 bytes sit in the last half, so zeroing that half would put
  // all IPv4 clients under one key.
  if (isMappedIpv4(*bytes)) return ipAddressText(*bytes);
  IpBytes network = *bytes;
  std::fill(network.begin() + 8, network.end(), 0);
  return ipAddressText(network) + "/64";
}

bool TrustedProxies::add(std::string_view text) {
  const auto slash = text.find('/');
  const std::string_view addressPart = text.substr(0, slash);
  const auto bytes = parseIpAddress(addressPart);
  // parseIpAddress tolerates surrounding blanks, so they are refused separately here.
  if (!bytes || addressPart != trimBlanks(addressPart)) return false;
  const bool v4 = addressPart.find(':') == std::string_view::npos;
  const int width = v4 ? 32 : 128;
  int prefix = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // At most three digits keeps std::stoi within range, and checking each character rules out
    // signs and blanks that it would accept.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    prefix = std::stoi(std::string(digits));
    if (prefix > width) return false;
  }
  // IPv4 prefixes shift by the 96 bits that precede the address in the mapped form: /8 is stored
  // as 104, and /32 as 128.
  _networks.push_back({*bytes, prefix + (128 - width)});
  return true;
}

bool TrustedProxies::contains(const IpBytes& address) const {
  return std::any_of(_networks.begin(), _networks.end(), [&](const Network& n) {
    const int whole = n.prefix / 8, rest = n.prefix % 8;
    if (!std::equal(n.bytes.begin(), n.bytes.begin() + whole, address.begin())) return false;
    // Returning here also keeps a full 128-bit prefix from reading bytes[16], one past the end.
    if (rest == 0) return true;
    // For an IPv4 /20, stored as 116, `whole` is 14 and `rest` is 4; 0xff00 >> 4 is 0x0ff0, which
    // the cast cuts to 0xf0, the top four bits.
    const uint8_t mask = static_cast<uint8_t>(0xff00 >> rest);
    return (n.bytes[whole] & mask) == (address[whole] & mask);
  });
}

bool TrustedProxies::contains(std::string_view address) const {
  const auto bytes = parseIpAddress(address);
  return bytes && contains(*bytes);
}

std::string forwardedClient(const std::string& peer, const std::vector<std::string>& forwardedFor,
                            const TrustedProxies& trusted) {
  const auto peerBytes = parseIpAddress(peer);
  if (!peerBytes) return peer;
  std::string client = ipAddressText(*peerBytes);
  if (!trusted.contains(*peerBytes)) return client;

  // Fields are joined in arrival order, so several headers read like one long list. The views
  // point into `forwardedFor`, which outlives them.
  std::vector<std::string_view> entries;
  for (const auto& field : forwardedFor) {
    std::string_view rest = field;
    for (;;) {
      const auto comma = rest.find(',');
      entries.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // From the right: each entry was appended by the hop to its right, the nearest first.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (trimBlanks(*it).empty()) continue;  // an empty list element, which HTTP allows
    const auto bytes = parseIpAddress(*it);
    if (!bytes) break;  // whatever is left of a broken entry cannot be placed
    // Assigned before the trust check, so if all entries are trusted proxies the left-most one
    // remains as the answer.
    client = ipAddressText(*bytes);
    if (!trusted.contains(*bytes)) break;
  }
  return client;
}

}  // namespace ombrel::service
