// Who a peer is (its text and its key, with the host's own IPv6 prefixes),
// how fast it may open connections (PeerRates), how the log names the
// peers refused most, and how it counts and names unauthenticated requests
// (RequestTally): each as a table of cases.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/ops/attack_summary.h"
#include "host/ops/request_summary.h"
#include "host/server/connection_shedding.h"
#include "host/server/peer_address.h"
#include "host/server/peer_rate.h"
#include "host/server/request_tally.h"

namespace {

using webapi_host::Ipv6Prefix;
using webapi_host::PeerKey;
using webapi_host::PeerKeyOf;
using webapi_host::PeerKeyText;
using webapi_host::PeerRates;

// The bytes of an address text (IPv4 or IPv6).
std::vector<unsigned char> Bytes(const char* text) {
  std::vector<unsigned char> b(16);
  if (inet_pton(AF_INET, text, b.data()) == 1) {
    b.resize(4);
  } else {
    EXPECT_EQ(1, inet_pton(AF_INET6, text, b.data())) << text;
  }
  return b;
}

PeerKey Key(const char* text, const std::vector<Ipv6Prefix>& local = {}) {
  const std::vector<unsigned char> b = Bytes(text);
  return PeerKeyOf(b.data(), b.size(), local);
}

Ipv6Prefix Prefix(const char* text, int length) {
  Ipv6Prefix p;
  const std::vector<unsigned char> b = Bytes(text);
  std::copy(b.begin(), b.end(), p.address.begin());
  p.length = length;
  return p;
}

bool Same(const PeerKey& a, const PeerKey& b) { return !(a < b) && !(b < a); }

TEST(PeerAddressTest, MappedIpv4IsShownAndKeyedAsIpv4) {
  struct {
    const char* address;
    const char* text;
  } cases[] = {
      {"::ffff:10.77.0.2", "10.77.0.2"},
      {"10.77.0.2", "10.77.0.2"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"2001:db8::1", "2001:db8::1"},
      {"::1", "::1"},
      {"::10.77.0.2", "::10.77.0.2"},  // IPv4-compatible, not mapped: stays IPv6
  };
  for (const auto& c : cases) {
    const std::vector<unsigned char> b = Bytes(c.address);
    EXPECT_EQ(c.text, webapi_host::PeerText(b.data(), b.size())) << c.address;
  }
  EXPECT_EQ("-", webapi_host::PeerText(nullptr, 0));
  EXPECT_TRUE(Same(Key("::ffff:10.77.0.2"), Key("10.77.0.2")));
  EXPECT_EQ("10.77.0.2", PeerKeyText(Key("::ffff:10.77.0.2")));
}

TEST(PeerAddressTest, NeighboursAreOneHostEachAndRoutedPeersOneA64) {
  // The host's own prefixes: a ULA /64 and a global /56.
  const std::vector<Ipv6Prefix> local = {Prefix("fd00:77::1", 64), Prefix("2001:db8:aa00::5", 56)};
  struct {
    const char* a;
    const char* b;
    bool same;  // one peer?
    const char* text_of_a;
  } cases[] = {
      // On the host's link or prefix: each address its own peer.
      {"fd00:77::2", "fd00:77::3", false, "fd00:77::2"},
      {"2001:db8:aa00:12::1", "2001:db8:aa00:12::2", false, "2001:db8:aa00:12::1"},
      {"fe80::1", "fe80::2", false, "fe80::1"},  // link-local: always on-link
      {"febf::1", "febf::2", false, "febf::1"},  // the end of fe80::/10
      // Through a router (outside every local prefix): one /64, one peer.
      {"fd00:78::2", "fd00:78::3", true, "fd00:78::/64"},
      {"2001:db8:ab00:12::1", "2001:db8:ab00:12:ffff::9", true, "2001:db8:ab00:12::/64"},
      {"fec0::1", "fec0::2", true, "fec0::/64"},  // just past fe80::/10
      {"fd00:78::2", "fd00:78:0:1::2", false, "fd00:78::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.same, Same(Key(c.a, local), Key(c.b, local))) << c.a << " " << c.b;
    EXPECT_EQ(c.text_of_a, PeerKeyText(Key(c.a, local))) << c.a;
    EXPECT_FALSE(Key(c.a, local).loopback);
  }
  // Without the host's prefixes, the ULA neighbours are one /64 again.
  EXPECT_TRUE(Same(Key("fd00:77::2"), Key("fd00:77::3")));
  // A prefix that is not a whole byte: fd00:77::/63 takes fd00:77:0:1::, not :2::.
  const std::vector<Ipv6Prefix> odd = {Prefix("fd00:77::1", 63)};
  EXPECT_FALSE(Same(Key("fd00:77:0:1::2", odd), Key("fd00:77:0:1::3", odd)));
  EXPECT_TRUE(Same(Key("fd00:77:0:2::2", odd), Key("fd00:77:0:2::3", odd)));
}

TEST(PeerAddressTest, TheHostsOwnPrefixesLeaveOutLoopbackAndLinkLocal) {
  for (const Ipv6Prefix& p : webapi_host::ReadLocalIpv6Prefixes()) {
    EXPECT_GT(p.length, 0);
    EXPECT_LE(p.length, 128);
    EXPECT_FALSE(p.address[0] == 0xfe && (p.address[1] & 0xc0) == 0x80);
    EXPECT_NE(Bytes("::1"), std::vector<unsigned char>(p.address.begin(), p.address.end()));
  }
}

TEST(PeerRatesTest, BurstRefillPeersAndLoopback) {
  // Rate 10 a second, burst 20. Each step: at `ms`, `peer` tries `tries`
  // connections and `allowed` of them get in.
  struct Step {
    int64_t ms;
    const char* peer;
    int tries;
    int allowed;
  };
  struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"a burst fits, the next is refused", {{0, "192.0.2.1", 21, 20}}},
      {"refill: 10 a second, a token per 100 ms",
       {{0, "192.0.2.1", 20, 20},
        {99, "192.0.2.1", 1, 0},
        {100, "192.0.2.1", 1, 1},
        {600, "192.0.2.1", 10, 5}}},
      {"refill stops at the burst", {{0, "192.0.2.1", 20, 20}, {60000, "192.0.2.1", 25, 20}}},
      {"peers have buckets of their own",
       {{0, "192.0.2.1", 25, 20}, {0, "192.0.2.2", 25, 20}, {0, "::ffff:192.0.2.1", 1, 0}}},
      {"a routed /64 is one peer", {{0, "2001:db8:1:2::1", 15, 15}, {0, "2001:db8:1:2::2", 15, 5}}},
      {"loopback is exempt",
       {{0, "127.0.0.1", 500, 500}, {0, "127.9.9.9", 500, 500}, {0, "::1", 500, 500}}},
  };
  for (const auto& c : cases) {
    PeerRates rates(10, 20);
    for (const Step& s : c.steps) {
      int allowed = 0;
      for (int i = 0; i < s.tries; ++i) allowed += rates.Allow(Key(s.peer), s.ms) ? 1 : 0;
      EXPECT_EQ(s.allowed, allowed) << c.what << ": " << s.peer << " at " << s.ms;
    }
  }
  PeerRates off(0, 0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(off.Allow(Key("192.0.2.1"), 0));
}

TEST(PeerRatesTest, FullBucketsAreSweptAndTheMostRefusedNamed) {
  PeerRates rates(10, 20);
  for (int i = 0; i < 30; ++i) rates.Allow(Key("192.0.2.1"), 0);  // 10 refused
  for (int i = 0; i < 22; ++i) rates.Allow(Key("192.0.2.2"), 0);  // 2 refused
  rates.Allow(Key("192.0.2.3"), 0);                               // none
  EXPECT_EQ(3u, rates.buckets());
  // Two seconds on, every bucket is full: the one that refused nothing goes
  // at the next sweep, the others stay until their refusals are taken.
  rates.Allow(Key("127.0.0.1"), 2000);  // loopback: no sweep, no bucket
  EXPECT_EQ(3u, rates.buckets());
  rates.Allow(Key("192.0.2.4"), 2000);
  EXPECT_EQ(3u, rates.buckets());
  const auto top = rates.Top(1);
  ASSERT_EQ(1u, top.size());
  EXPECT_EQ("192.0.2.1", PeerKeyText(top[0].first));
  EXPECT_EQ(10u, top[0].second);
  EXPECT_TRUE(rates.Top(3).empty()) << "counts start again";
  rates.Allow(Key("192.0.2.4"), 5000);
  EXPECT_EQ(1u, rates.buckets()) << "only the bucket just used is left";
}

TEST(AttackSummaryTest, NamesThePeersRefusedMost) {
  using webapi_host::AttackCounts;
  using webapi_host::TopPeers;
  AttackCounts before, rate, cap;
  rate.refused_over_rate = 12;
  cap.refused_at_cap = 5;
  cap.refused_over_share = 10;
  cap.shed[static_cast<int>(webapi_host::ShedReason::kSlowHead)] = 5;
  const TopPeers by_rate = {{{"192.0.2.1", 10}, {"192.0.2.2", 2}}, {}};
  const TopPeers by_cap = {{}, {{"fd00:77::9", 15}, {"2001:db8:1:2::/64", 5}}};
  struct {
    const char* what;
    AttackCounts now;
    TopPeers top;
    std::vector<std::string> lines;
  } cases[] = {
      {"over the rate, with its peers",
       rate,
       by_rate,
       {"refused 12 connections over their peer's rate in the last 10 s (most from 192.0.2.1: "
        "83%, 192.0.2.2: 16%)"}},
      {"over the rate, no peer known",
       rate,
       {},
       {"refused 12 connections over their peer's rate in the last 10 s"}},
      {"at the cap and over shares, with their peers",
       cap,
       by_cap,
       {"shed 5 connections at the cap in the last 10 s (slow heads)",
        "refused 5 connections at the cap in the last 10 s",
        "refused 10 connections over their peer's share in the last 10 s",
        "of 20 connections refused or closed for room in the last 10 s, most from fd00:77::9: "
        "75%, 2001:db8:1:2::/64: 25%"}},
      {"peers but nothing refused", before, by_cap, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.lines, webapi_host::SummariseAttacks(before, c.now, 10, c.top)) << c.what;
  }
}

// Each answer's kind in the summary, from its route and status.
TEST(RequestSummaryTest, KindOfAnAnswer) {
  using webapi_host::RequestKind;
  const struct {
    const char* route;
    int status;
    RequestKind kind;
  } cases[] = {
      {"healthz", 200, RequestKind::kHealth},
      {"healthz", 405, RequestKind::kOther},
      {"page", 200, RequestKind::kPage},
      {"page", 304, RequestKind::kPage},
      {"page", 404, RequestKind::kOther},
      {"webapi", 401, RequestKind::kUnauthorized},
      {"metrics", 401, RequestKind::kUnauthorized},
      {"none", 404, RequestKind::kOther},
      {"none", 400, RequestKind::kOther},
      {"webapi", 413, RequestKind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind, webapi_host::KindOf(c.route, c.status)) << c.route << " " << c.status;
  }
}

// The interval's line: totals by kind, then the peers counted most, each
// with its kinds; nothing when nothing came.
TEST(RequestSummaryTest, CountsByKindAndNamesThePeersCountedMost) {
  using webapi_host::RequestKind;
  auto counts = [](uint64_t health, uint64_t page, uint64_t unauthorized, uint64_t other) {
    webapi_host::RequestCounts c;
    c.by_kind[static_cast<int>(RequestKind::kHealth)] = health;
    c.by_kind[static_cast<int>(RequestKind::kPage)] = page;
    c.by_kind[static_cast<int>(RequestKind::kUnauthorized)] = unauthorized;
    c.by_kind[static_cast<int>(RequestKind::kOther)] = other;
    return c;
  };
  const struct {
    const char* what;
    webapi_host::RequestCounts all;
    std::vector<webapi_host::PeerRequests> top;
    std::vector<std::string> lines;
  } cases[] = {
      {"a flood from two peers",
       counts(80000, 0, 40000, 0),
       {{"127.0.0.1", counts(79990, 0, 40000, 0)}, {"192.0.2.7", counts(10, 0, 0, 0)}},
       {"answered 120,000 unauthenticated requests in the last 10 s (80,000 healthz, 40,000 "
        "unauthorized); most from 127.0.0.1 (79,990 healthz, 40,000 unauthorized), 192.0.2.7 "
        "(10 healthz)"}},
      {"one request of each kind",
       counts(1, 1, 1, 1),
       {{"2001:db8:1:2::/64", counts(1, 1, 1, 1)}},
       {"answered 4 unauthenticated requests in the last 10 s (1 healthz, 1 page, 1 "
        "unauthorized, 1 other); most from 2001:db8:1:2::/64 (1 healthz, 1 page, 1 unauthorized, "
        "1 other)"}},
      {"one, its peer beyond those told apart",
       counts(0, 1, 0, 0),
       {},
       {"answered 1 unauthenticated request in the last 10 s (1 page)"}},
      {"nothing", counts(0, 0, 0, 0), {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.lines, webapi_host::SummariseRequests(c.all, c.top, 10)) << c.what;
  }
}

// Counts from several threads, the peers counted most first (the rest in
// the totals), the interval's length, and a fresh start after each line.
TEST(RequestSummaryTest, TallyCountsFromAnyThreadAndStartsAgain) {
  using webapi_host::RequestKind;
  webapi_host::RequestTally tally(0);
  const PeerKey a = Key("192.0.2.1");
  const PeerKey b = Key("2001:db8:1:2::5");
  const PeerKey c = Key("192.0.2.3");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) tally.Count(RequestKind::kHealth, a);
      for (int i = 0; i < 500; ++i) tally.Count(RequestKind::kUnauthorized, b);
      tally.Count(RequestKind::kPage, c);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::vector<std::string>{"answered 6,004 unauthenticated requests in the last 12 s "
                                     "(4,000 healthz, 4 page, 2,000 unauthorized); most from "
                                     "192.0.2.1 (4,000 healthz), 2001:db8:1:2::/64 (2,000 "
                                     "unauthorized)"},
            tally.Lines(12400, 2));
  EXPECT_TRUE(tally.Lines(22400, 2).empty()) << "nothing since";
  // Beyond the peers told apart: in the totals only.
  for (size_t i = 0; i <= webapi_host::RequestTally::kMaxPeers; ++i) {
    const std::string peer = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    tally.Count(RequestKind::kOther, Key(peer.c_str()));
  }
  tally.Count(RequestKind::kOther, a);  // new in this interval, with the table full
  const std::vector<std::string> lines = tally.Lines(32400, 1);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(0u, lines[0].find("answered 1,026 unauthenticated requests in the last 10 s (1,026 "
                              "other); most from 10.0."))
      << lines[0];
}

}  // namespace
