// What the listener knows of a peer's address beyond its bytes: the text
// that logs and access lines show, and the host's own IPv6 prefixes, which
// tell a neighbour on the host's link or prefix (one host per address)
// from a peer reached through a router (one host per /64).
//
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d, what a dual-stack listener
// sees of an IPv4 client) is shown and keyed as its IPv4 address.
//
// Thread-safety: the functions are pure; a LocalPrefixes belongs to one
// thread (the listener's strand).
#ifndef VORN_HOST_PEER_ADDRESS_H_
#define VORN_HOST_PEER_ADDRESS_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace webapi_host {

// An IPv6 prefix of one of the host's own interface addresses.
struct Ipv6Prefix {
  std::array<unsigned char, 16> address{};
  int length = 0;  // bits
};

// `bytes` is 4 or 16 bytes of an address: its text, an IPv4-mapped one as
// the IPv4 address ("10.77.0.2", "2001:db8::1"); "-" for another size.
std::string PeerText(const unsigned char* bytes, size_t size);

// Whether the IPv6 address `bytes` (16) is on the host's link or prefix:
// link-local (fe80::/10), or within one of `local`.
bool OnLocalLink(const unsigned char* bytes, const std::vector<Ipv6Prefix>& local);

// The IPv6 prefixes of the host's interfaces (getifaddrs with each
// address's netmask), loopback and link-local ones left out (the latter
// are on-link anyway).
std::vector<Ipv6Prefix> ReadLocalIpv6Prefixes();

// The host's prefixes, read again when they are older than kRefreshMillis:
// one getifaddrs every few seconds at most, never one per connection.
class LocalPrefixes {
 public:
  static constexpr int64_t kRefreshMillis = 5000;
  const std::vector<Ipv6Prefix>& Get(int64_t now_ms);

 private:
  std::vector<Ipv6Prefix> prefixes_;
  int64_t read_ms_ = 0;
  bool read_ = false;
};

}  // namespace webapi_host

#endif  // VORN_HOST_PEER_ADDRESS_H_
