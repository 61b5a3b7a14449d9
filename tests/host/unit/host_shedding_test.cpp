// Who gives way at the connection cap (connection_shedding.h, shed_queue.h), the peers'
// shares, and the log's summary of refusals, sheds and deadlines
// (attack_summary.h): each as a table of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/ops/attack_summary.h"
#include "host/server/connection_shedding.h"
#include "host/server/shed_queue.h"

namespace {

using webapi_host::AttackCounts;
using webapi_host::Deadline;
using webapi_host::PeerKey;
using webapi_host::PeerKeyOf;
using webapi_host::PeerShares;
using webapi_host::Phase;
using webapi_host::Progress;
using webapi_host::ShedQueue;
using webapi_host::ShedReason;

// Plain tables run straight against the shedding queue, the peer shares and the log summary, with
// no sockets and no real clock. Times are milliseconds counted back from one fixed now, so a row
// gives an age and the helpers turn it into a start time. For the queue, each row is loaded into a
// fresh Queued, one choice is made, and the chosen entry's owner is compared with the row's own
// element. The share and summary tests feed counts in and check the decision or the exact text
// that comes out.
constexpr int64_t kNow = 100000;  // ms

// A connection `age` ms into `phase`, with `bytes` received in it, and
// whether it presented a valid token.
struct Open {
  Progress p;
  bool trusted = false;
};
// Fills Progress by position (phase, start, bytes), so the order of its fields matters here. An
// age of 3000 becomes a start of 100000 - 3000 = 97000.
Open P(Phase phase, int64_t age, uint64_t bytes = 0) { return {{phase, kNow - age, bytes}}; }
Open T(Phase phase, int64_t age, uint64_t bytes = 0) { return {{phase, kNow - age, bytes}, true}; }

// A queue holding `open`, entered in the order of their phases' starts
// (as connections enter it), trusted ones trusted before that.
struct Queued {
  // Entry i belongs to open[i], whatever order they are queued in. The owner is the address of the
  // caller's element, so a test that compares owner() must keep that vector alive and unmoved.
  explicit Queued(const std::vector<Open>& open) {
    for (const Open& o : open) entries.push_back(std::make_unique<ShedQueue::Entry>(&o));
    std::vector<size_t> order(open.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Oldest start first; equal starts keep the order of the row. Ages 2000, 8000 and 5000 are
    // entered as elements 1, 2, 0.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return open[a].p.since_ms < open[b].p.since_ms; });
    for (size_t i : order) {
      if (open[i].trusted) queue.Trust(entries[i].get());
      queue.Enter(entries[i].get(), open[i].p.phase, open[i].p.since_ms);
      // Reported after the entry has its phase, because the row's figure is what arrived within
      // that phase.
      entries[i]->Received(open[i].p.bytes);
    }
  }
  // Members are destroyed in reverse order, so the entries go before the queue. Taking them out
  // first keeps the queue from holding pointers to destroyed entries. A test may have removed one
  // already, so Remove must accept an entry that is no longer queued.
  ~Queued() {
    for (auto& e : entries) queue.Remove(e.get());
  }
  ShedQueue queue;
  std::vector<std::unique_ptr<ShedQueue::Entry>> entries;
};

TEST(ShedQueueTest, PicksTheConnectionWithTheLeastProgressTrustedOnesLast) {
  // Heads at the rate, older than a slow one beyond the look-ahead.
  std::vector<Open> at_rate;
  // Exactly as many fast heads as the look-ahead covers, each a millisecond younger than the one
  // before, so that element 0 is clearly the oldest.
  for (size_t i = 0; i < ShedQueue::kLookAhead; ++i) {
    at_rate.push_back(P(Phase::kHead, 9000 - static_cast<int64_t>(i), 9000));
  }
  // The slow head is the youngest and so is entered last, behind a full look-ahead of fast heads:
  // the search must not reach it.
  std::vector<Open> one_past = at_rate;
  one_past.push_back(P(Phase::kHead, 3000, 0));
  // Dropping the oldest fast head moves the slow one up by one place, to the last the look-ahead
  // still covers. The two rows together pin the limit from both sides.
  std::vector<Open> within(at_rate.begin() + 1, at_rate.end());
  within.push_back(P(Phase::kHead, 3000, 0));
  struct Case {
    const char* what;
    std::vector<Open> open;
    int victim;  // index into open, -1: none may be shed (the new one is refused)
    // Compared only in rows that name a victim; where victim is -1 the value is a filler.
    ShedReason reason;
  } cases[] = {
      {"nothing open", {}, -1, ShedReason::kIdle},
      {"busy ones (a handler, an answer) are never shed",
       {P(Phase::kBusy, 9000), P(Phase::kBusy, 50)},
       -1,
       ShedReason::kIdle},
      {"a body at the rate is work under way",
       {P(Phase::kBody, 5000, 5000 * 10), P(Phase::kBusy, 9000)},
       -1,
       ShedReason::kIdle},
      {"a slow head goes before a busy one",
       {P(Phase::kBusy, 9000), P(Phase::kHead, 3000, 40)},
       1,
       ShedReason::kSlowHead},
      {"the oldest of the slow heads",
       {P(Phase::kHead, 2000, 10), P(Phase::kHead, 8000, 10), P(Phase::kHead, 5000, 10)},
       1,
       ShedReason::kSlowHead},
      {"a slow head before an older head that comes at the rate",
       {P(Phase::kHead, 9000, 9000), P(Phase::kHead, 2000, 20)},
       1,
       ShedReason::kSlowHead},
      {"just below the rate is slow",
       {P(Phase::kHead, 9000, 9000), P(Phase::kHead, 2000, 999)},
       1,
       ShedReason::kSlowHead},
      {"just at the rate is not: the older one goes",
       {P(Phase::kHead, 9000, 9000), P(Phase::kHead, 2000, 1000)},
       0,
       ShedReason::kOldHead},
      {"within its first second nothing is slow: the oldest head goes",
       {P(Phase::kHead, 900, 0), P(Phase::kHead, 300, 0), P(Phase::kBody, 950, 0)},
       0,
       ShedReason::kOldHead},
      {"a silent or idle connection after a second is slow",
       {P(Phase::kHead, 3000, 100000), P(Phase::kWaiting, 1500)},
       1,
       ShedReason::kIdle},
      {"a young waiting one before a young head when it is older",
       {P(Phase::kHead, 200, 0), P(Phase::kWaiting, 600)},
       1,
       ShedReason::kIdle},
      {"a slow body with its credential is shed",
       {P(Phase::kBusy, 9000), P(Phase::kBody, 4000, 100), P(Phase::kHead, 500, 0)},
       1,
       ShedReason::kSlowBody},
      {"a young body is never the oldest-head fallback",
       {P(Phase::kBody, 800, 0), P(Phase::kHead, 100, 0)},
       1,
       ShedReason::kOldHead},
      {"a slow head just within the look-ahead is found", within,
       static_cast<int>(within.size()) - 1, ShedReason::kSlowHead},
      {"one past it waits: the oldest at the rate goes", one_past, 0, ShedReason::kOldHead},
      // Trusted: a connection that presented a valid token.
      {"an authenticated kept-alive connection, idle for seconds, stays while a young head "
       "without a token may go",
       {T(Phase::kWaiting, 4000), P(Phase::kHead, 100, 0)},
       1,
       ShedReason::kOldHead},
      {"and while a young idle one may",
       {T(Phase::kWaiting, 4000), P(Phase::kWaiting, 10)},
       1,
       ShedReason::kIdle},
      {"an authenticated slow body stays while an old head at the rate may go",
       {T(Phase::kBody, 4000, 100), P(Phase::kHead, 9000, 90000)},
       1,
       ShedReason::kOldHead},
      {"when the others are busy, the authenticated ones go in the same order",
       {P(Phase::kBusy, 9000), T(Phase::kHead, 800, 0), T(Phase::kWaiting, 2000),
        T(Phase::kWaiting, 3000)},
       3,
       ShedReason::kIdle},
      {"an authenticated busy one is never shed",
       {P(Phase::kBusy, 9000), T(Phase::kBusy, 9000)},
       -1,
       ShedReason::kIdle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Queued q(c.open);
    ShedReason reason = ShedReason::kIdle;
    ShedQueue::Entry* victim = q.queue.Choose(kNow, &reason);
    if (c.victim < 0) {
      EXPECT_EQ(nullptr, victim);
      continue;
    }
    // An assertion, not an expectation, because the next line dereferences the victim.
    ASSERT_NE(nullptr, victim);
    // Compares addresses, not contents, so two connections with equal progress are still told
    // apart.
    EXPECT_EQ(&c.open[static_cast<size_t>(c.victim)], victim->owner());
    EXPECT_EQ(c.reason, reason);
  }
}

// Follows one entry through being chosen, declined, re-entered and removed. Being chosen takes an
// entry out of the running until it is both declined and entered into a new phase, so a connection
// already asked to go is not asked twice.
TEST(ShedQueueTest, AChosenEntryIsOfferedAgainOnlyOnceDeclinedAndInItsNextPhase) {
  Queued q({P(Phase::kWaiting, 3000), P(Phase::kWaiting, 2000)});
  ShedQueue& queue = q.queue;
  ShedQueue::Entry* first = q.entries[0].get();
  ShedQueue::Entry* second = q.entries[1].get();
  ShedReason reason;
  // Both have waited over a second; the first is older (3000 ms against 2000 ms), so it comes
  // first.
  EXPECT_EQ(first, queue.Choose(kNow, &reason));
  // Chosen and not yet gone: not chosen twice, even after a new phase.
  queue.Enter(first, Phase::kHead, kNow - 5000);
  EXPECT_EQ(second, queue.Choose(kNow, &reason));
  // Both entries are now chosen and neither has been declined, so nothing is left to offer.
  EXPECT_EQ(nullptr, queue.Choose(kNow, &reason));
  // The first turned busy and stayed: offered again from its next phase.
  queue.Enter(first, Phase::kBusy, 0);
  queue.Decline(first);
  // Declining alone is not enough: the entry is busy, and the second is still chosen.
  EXPECT_EQ(nullptr, queue.Choose(kNow, &reason));
  queue.Enter(first, Phase::kWaiting, kNow - 1500);
  EXPECT_EQ(first, queue.Choose(kNow, &reason));
  // A removed entry is never offered.
  queue.Decline(first);
  queue.Remove(first);
  EXPECT_EQ(nullptr, queue.Choose(kNow, &reason));
}

PeerKey V4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  const unsigned char bytes[4] = {a, b, c, d};
  return PeerKeyOf(bytes, 4);
}

// Fills the address from the front, leaves zeros, then sets the final byte. The head may hold at
// most 16 bytes, and with a full 16 its last one is overwritten by `last`.
PeerKey V6(std::vector<unsigned char> head, unsigned char last) {
  unsigned char bytes[16] = {};
  for (size_t i = 0; i < head.size(); ++i) bytes[i] = head[i];
  bytes[15] = last;
  return PeerKeyOf(bytes, 16);
}

TEST(PeerSharesTest, KeysShareSizesAndCounts) {
  // Keys: loopback has no share; one IPv6 /64 is one peer; a mapped IPv4
  // address is that address.
  EXPECT_TRUE(V4(127, 0, 0, 1).loopback);
  EXPECT_TRUE(V4(127, 3, 2, 1).loopback);
  EXPECT_FALSE(V4(10, 0, 0, 1).loopback);
  EXPECT_TRUE(V6({}, 1).loopback);
  EXPECT_FALSE(V6({0x20, 0x01, 0x0d, 0xb8}, 1).loopback);
  // 2001:db8:0:1::1. The next key differs only in the final byte, in the half below the /64, while
  // b differs in the eighth byte, inside the /64.
  const PeerKey a1 = V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1}, 1);
  const PeerKey a2 = V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1}, 2);
  const PeerKey b = V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 2}, 1);
  // Keys are compared by ordering alone: two are the same peer when neither sorts before the
  // other.
  EXPECT_FALSE(a1 < a2 || a2 < a1) << "one /64, one peer";
  EXPECT_TRUE(a1 < b || b < a1);
  const PeerKey mapped = V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, 0);
  // Ends in 0, not 7, because V6 overwrote the mapped address's sixteenth byte with 0; both keys
  // stand for 192.0.2.0.
  const PeerKey plain = V4(192, 0, 2, 0);
  EXPECT_FALSE(mapped < plain || plain < mapped);
  EXPECT_TRUE(V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 0).loopback);
  // An IPv4 address and an IPv6 /64 with the same leading bytes differ.
  EXPECT_TRUE(V4(4, 1, 2, 3) < V6({4, 1, 2, 3}, 0) || V6({4, 1, 2, 3}, 0) < V4(4, 1, 2, 3));

  // An eighth of the cap rounded down, but at least 8 and no more than the cap itself: 100 gives
  // 12, 8 gives 8 rather than 1, and 4 gives 4.
  struct {
    size_t cap;
    size_t share;
  } sizes[] = {{1024, 128}, {64, 8}, {100, 12}, {8, 8}, {4, 4}, {1, 1}};
  for (const auto& s : sizes) EXPECT_EQ(s.share, PeerShares::ShareOf(s.cap)) << s.cap;

  PeerShares shares(64);  // 8 each
  const PeerKey remote = V4(192, 0, 2, 1);
  const PeerKey other = V4(192, 0, 2, 2);
  const PeerKey local = V4(127, 0, 0, 1);
  // Allows is asked before Add, as the count does not yet include the newcomer. The eighth is let
  // in with 7 held; the ninth is refused with 8 held.
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(shares.Allows(remote)) << i;
    shares.Add(remote);
  }
  EXPECT_FALSE(shares.Allows(remote));
  EXPECT_TRUE(shares.Allows(other));
  // A hundred is more than the share and even more than the cap of 64, yet loopback is still
  // allowed.
  for (int i = 0; i < 100; ++i) shares.Add(local);
  EXPECT_TRUE(shares.Allows(local));
  shares.Remove(remote);
  EXPECT_TRUE(shares.Allows(remote));
  shares.Add(remote);
  EXPECT_FALSE(shares.Allows(remote));
  for (int i = 0; i < 8; ++i) shares.Remove(remote);
  shares.Remove(remote);  // one too many does not wrap
  // Tells a count held at zero from one that wrapped: from zero, eight additions fill the share,
  // while a wrapped count would end at 7 and still allow one more.
  for (int i = 0; i < 8; ++i) shares.Add(remote);
  EXPECT_FALSE(shares.Allows(remote));
}

TEST(AttackSummaryTest, OneLineOfEachKindWithCountsAndReasons) {
  auto counts = [](std::vector<std::pair<ShedReason, uint64_t>> shed,
                   std::vector<std::pair<Deadline, uint64_t>> deadlines, uint64_t refused,
                   uint64_t over_share, uint64_t tls, uint64_t silent = 2) {
    AttackCounts c;
    c.silent = silent;
    for (auto& s : shed) c.shed[static_cast<int>(s.first)] = s.second;
    for (auto& d : deadlines) c.deadline[static_cast<int>(d.first)] = d.second;
    c.refused_at_cap = refused;
    c.refused_over_share = over_share;
    c.tls_handshake_failed = tls;
    return c;
  };
  // Every total starts above zero, so a summary that printed totals instead of differences would
  // fail. Slow heads going from 7 to 1539 must read as 1,532.
  const AttackCounts base = counts({{ShedReason::kSlowHead, 7}}, {{Deadline::kIdle, 3}}, 2, 1, 5);
  struct {
    const char* what;
    AttackCounts now;
    int64_t seconds;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing new, nothing said", base, 10, {}},
      {"one reason is named",
       counts({{ShedReason::kSlowHead, 1539}}, {{Deadline::kIdle, 3}}, 2, 1, 5),
       10,
       {"shed 1,532 connections at the cap in the last 10 s (slow heads)"}},
      {"several reasons are counted",
       counts({{ShedReason::kSlowHead, 1007}, {ShedReason::kIdle, 32}, {ShedReason::kSlowBody, 4}},
              {{Deadline::kIdle, 3}}, 2, 1, 5),
       10,
       {"shed 1,036 connections at the cap in the last 10 s (1,000 slow heads, 4 slow bodies, "
        "32 idle)"}},
      {"refusals, deadlines and handshakes",
       counts({{ShedReason::kSlowHead, 7}},
              {{Deadline::kIdle, 13}, {Deadline::kHead, 1000}, {Deadline::kWrite, 1}}, 1234569, 4,
              6, 12),
       3,
       {"refused 1,234,567 connections at the cap in the last 3 s",
        "refused 3 connections over their peer's share in the last 3 s",
        "closed 1,011 connections by a deadline in the last 3 s (1,000 head, 1 write, 10 silent)",
        "1 TLS handshake failed in the last 3 s"}},
      // How every kept-alive connection ends: counted, not logged.
      {"idle after a request is no attack",
       counts({{ShedReason::kSlowHead, 7}}, {{Deadline::kIdle, 300}}, 2, 1, 5),
       10,
       {}},
      {"a stop right after a summary says 1 s",
       counts({{ShedReason::kSlowHead, 7}, {ShedReason::kOldHead, 1}}, {{Deadline::kIdle, 3}}, 2, 1,
              5),
       0,
       {"shed 1 connection at the cap in the last 1 s (oldest heads)"}},
  };
  // Each row is set against the same base. In the deadline row silent goes from 2 to 12, giving
  // 10, which with 1,000 heads and 1 write makes 1,011. The idle row raises only the idle deadline
  // and leaves silent alone, so nothing is printed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.lines, webapi_host::SummariseAttacks(base, c.now, c.seconds));
  }
  EXPECT_EQ("0", webapi_host::WithThousands(0));
  EXPECT_EQ("999", webapi_host::WithThousands(999));
  EXPECT_EQ("1,000", webapi_host::WithThousands(1000));
  // The largest 64-bit value: twenty digits with a leading group of two.
  EXPECT_EQ("18,446,744,073,709,551,615", webapi_host::WithThousands(UINT64_MAX));
}

TEST(AttackSummaryTest, EachSummaryCoversWhatCameSinceTheLast) {
  webapi_host::ServerStats stats;
  stats.CountShed(ShedReason::kSlowHead);  // before the start: not reported
  webapi_host::AttackSummary summary(stats, 0);
  // Prints nothing but still starts a new period, which is why the next summary says 10 s and not
  // 20.
  EXPECT_TRUE(summary.Lines(10000).empty());
  stats.CountShed(ShedReason::kSlowBody);
  stats.CountShed(ShedReason::kSlowBody);
  stats.CountDeadline(Deadline::kBody);
  // Counted, yet missing from the lines below: the deadline line reports one closed connection,
  // the body.
  stats.CountDeadline(Deadline::kIdle);
  EXPECT_EQ(
      (std::vector<std::string>{"shed 2 connections at the cap in the last 10 s (slow bodies)",
                                "closed 1 connection by a deadline in the last 10 s (body)"}),
      summary.Lines(20000));
  // The counters run on and are not reset by a summary, so the shed from before the start is still
  // in the total.
  EXPECT_EQ(3u, stats.shed_at_cap.load());
  EXPECT_TRUE(summary.Lines(24400).empty());
  stats.Add(stats.refused_at_cap);
  // The empty summary at 24400 began this period: 30000 - 24400 is 5600 ms, printed as 6 s.
  EXPECT_EQ(std::vector<std::string>{"refused 1 connection at the cap in the last 6 s"},
            summary.Lines(30000));
}

}  // namespace
