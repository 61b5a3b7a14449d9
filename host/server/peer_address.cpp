// Peer address text and the host's own IPv6 prefixes.
#include "host/server/peer_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>

#include <memory>

namespace webapi_host {

namespace {

const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The leading 1 bits of a netmask.
int PrefixLength(const unsigned char* mask) {
  int bits = 0;
  for (int i = 0; i < 16; ++i) {
    for (int b = 7; b >= 0; --b) {
      if ((mask[i] >> b & 1) == 0) return bits;
      ++bits;
    }
  }
  return bits;
}

bool InPrefix(const unsigned char* bytes, const Ipv6Prefix& p) {
  const int whole = p.length / 8;
  if (memcmp(bytes, p.address.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = p.length % 8;
  if (rest == 0) return true;
  const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (bytes[whole] & mask) == (p.address[static_cast<size_t>(whole)] & mask);
}

}  // namespace

std::string PeerText(const unsigned char* bytes, size_t size) {
  if (size == 16 && memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    bytes += 12;
    size = 4;
  }
  char text[INET6_ADDRSTRLEN];
  const int family = size == 4 ? AF_INET : AF_INET6;
  if ((size != 4 && size != 16) || inet_ntop(family, bytes, text, sizeof text) == nullptr) {
    return "-";
  }
  return text;
}

bool OnLocalLink(const unsigned char* bytes, const std::vector<Ipv6Prefix>& local) {
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return true;  // fe80::/10
  for (const Ipv6Prefix& p : local) {
    if (InPrefix(bytes, p)) return true;
  }
  return false;
}

std::vector<Ipv6Prefix> ReadLocalIpv6Prefixes() {
  std::vector<Ipv6Prefix> prefixes;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return prefixes;
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || a->ifa_addr->sa_family != AF_INET6) {
      continue;
    }
    const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
    if (IN6_IS_ADDR_LOOPBACK(&in->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in->sin6_addr)) continue;
    Ipv6Prefix p;
    memcpy(p.address.data(), &in->sin6_addr, 16);
    p.length = PrefixLength(reinterpret_cast<const unsigned char*>(&mask->sin6_addr));
    // A prefix of no bits would make every peer a neighbour.
    if (p.length > 0) prefixes.push_back(p);
  }
  return prefixes;
}

const std::vector<Ipv6Prefix>& LocalPrefixes::Get(int64_t now_ms) {
  if (!read_ || now_ms - read_ms_ >= kRefreshMillis) {
    prefixes_ = ReadLocalIpv6Prefixes();
    read_ms_ = now_ms;
    read_ = true;
  }
  return prefixes_;
}

}  // namespace webapi_host
