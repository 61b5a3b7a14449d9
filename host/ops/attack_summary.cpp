// Summary lines of refusals, sheds and deadlines.
#include "host/ops/attack_summary.h"

#include <algorithm>

namespace webapi_host {

namespace {

// Turns the growth of the server's counters between two snapshots into log lines.
// AttackSummary::Lines takes a fresh snapshot, has SummariseAttacks subtract the previous one from
// it, then keeps the fresh one as the next baseline. The differences are unsigned, so the older
// snapshot must come first. Relaxed loads suffice because each counter stands alone: an event that
// one snapshot misses is counted in the next.
uint64_t Load(const ServerStats::Counter& c) { return c.load(std::memory_order_relaxed); }

struct Part {
  uint64_t count;
  const char* name;
};

// " (slow heads)" when one part is non-zero, " (1,500 slow heads, 32 idle)"
// when several are, "" when none.
std::string Parts(const std::vector<Part>& parts) {
  std::vector<const Part*> seen;
  for (const Part& p : parts) {
    if (p.count > 0) seen.push_back(&p);
  }
  if (seen.empty()) return "";
  // The count is left out because a single non-zero part equals the total that the line already
  // states.
  if (seen.size() == 1) return std::string(" (") + seen[0]->name + ")";
  std::string out = " (";
  for (size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) out += ", ";
    out += WithThousands(seen[i]->count) + " " + seen[i]->name;
  }
  return out + ")";
}

// "1 connection", "1,532 connections".
std::string Count(uint64_t n, const char* noun) {
  return WithThousands(n) + " " + noun + (n == 1 ? "" : "s");
}

// "most from 192.0.2.7: 96%, 192.0.2.8: 3%" for the peers of `top` (not
// empty) out of `total` (not 0) refusals.
std::string MostFrom(const std::vector<PeerCount>& top, uint64_t total) {
  std::string out = "most from ";
  for (size_t i = 0; i < top.size(); ++i) {
    if (i > 0) out += ", ";
    // Rounds down, so 5,760 of 6,000 gives 96% and 1 of 300 gives 0%. The cap keeps a peer count
    // larger than the total from showing more than 100%.
    const uint64_t percent = std::min<uint64_t>(top[i].count * 100 / total, 100);
    out += top[i].peer + ": " + std::to_string(percent) + "%";
  }
  return out;
}

}  // namespace

std::string WithThousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // in 1532 that is at i = 1, with three left. The test for i > 0 keeps 532 from starting with a
    // comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

AttackCounts ReadAttackCounts(const ServerStats& stats) {
  AttackCounts c;
  c.refused_at_cap = Load(stats.refused_at_cap);
  c.refused_over_share = Load(stats.refused_over_share);
  c.refused_over_rate = Load(stats.refused_over_rate);
  for (int i = 0; i < static_cast<int>(ShedReason::kCount); ++i) {
    c.shed[i] = Load(stats.shed_by_reason[i]);
  }
  for (int i = 0; i < static_cast<int>(Deadline::kCount); ++i) {
    c.deadline[i] = Load(stats.closed_by_deadline[i]);
  }
  c.silent = Load(stats.closed_silent);
  c.tls_handshake_failed = Load(stats.tls_handshake_failed);
  return c;
}

std::vector<std::string> SummariseAttacks(const AttackCounts& before, const AttackCounts& now,
                                          int64_t seconds, const TopPeers& top) {
  // A shorter or negative interval is shown as 1 s.
  const std::string last = " in the last " + std::to_string(seconds < 1 ? 1 : seconds) + " s";
  auto shed = [&](ShedReason r) {
    return now.shed[static_cast<int>(r)] - before.shed[static_cast<int>(r)];
  };
  auto deadline = [&](Deadline d) {
    return now.deadline[static_cast<int>(d)] - before.deadline[static_cast<int>(d)];
  };
  std::vector<std::string> lines;
  // One line for a kind whose parts add up to something: "VERB N
  // connections WHAT in the last S s (part, part)".
  auto summed = [&](const char* verb, const char* what, const std::vector<Part>& parts) {
    uint64_t total = 0;
    for (const Part& p : parts) total += p.count;
    if (total > 0) {
      lines.push_back(std::string(verb) + " " + Count(total, "connection") + " " + what + last +
                      Parts(parts));
    }
  };
  std::vector<Part> sheds = {{shed(ShedReason::kSlowHead), "slow heads"},
                             {shed(ShedReason::kOldHead), "oldest heads"},
                             {shed(ShedReason::kSlowBody), "slow bodies"},
                             {shed(ShedReason::kIdle), "idle"}};
  summed("shed", "at the cap", sheds);
  if (uint64_t n = now.refused_at_cap - before.refused_at_cap) {
    lines.push_back("refused " + Count(n, "connection") + " at the cap" + last);
  }
  if (uint64_t n = now.refused_over_share - before.refused_over_share) {
    lines.push_back("refused " + Count(n, "connection") + " over their peer's share" + last);
  }
  if (uint64_t n = now.refused_over_rate - before.refused_over_rate) {
    // Both preconditions of MostFrom hold here: the list is checked for being empty, and n is
    // non-zero inside this branch.
    const std::string most = top.rate.empty() ? "" : " (" + MostFrom(top.rate, n) + ")";
    lines.push_back("refused " + Count(n, "connection") + " over their peer's rate" + last + most);
  }
  std::vector<Part> deadlines = {{deadline(Deadline::kHead), "head"},
                                 {deadline(Deadline::kBody), "body"},
                                 {deadline(Deadline::kWrite), "write"},
                                 {now.silent - before.silent, "silent"}};
  summed("closed", "by a deadline", deadlines);
  if (uint64_t n = now.tls_handshake_failed - before.tls_handshake_failed) {
    lines.push_back(Count(n, "TLS handshake") + " failed" + last);
  }
  // Refusals over the rate stay out, as they have their own peer list. With 120 refused at the
  // cap, none over their share and 1,532 shed, the sum is 1,652, the base for the percentages of
  // top.cap.
  uint64_t at_cap = now.refused_at_cap - before.refused_at_cap + now.refused_over_share -
                    before.refused_over_share;
  for (int i = 0; i < static_cast<int>(ShedReason::kCount); ++i) {
    at_cap += now.shed[i] - before.shed[i];
  }
  if (at_cap > 0 && !top.cap.empty()) {
    lines.push_back("of " + Count(at_cap, "connection") + " refused or closed for room" + last +
                    ", " + MostFrom(top.cap, at_cap));
  }
  return lines;
}

std::vector<std::string> AttackSummary::Lines(int64_t now_ms, const TopPeers& top) {
  AttackCounts now = ReadAttackCounts(stats_);
  // Adding 500 rounds to the nearest second: 10,499 ms gives 10 and 10,500 ms gives 11.
  std::vector<std::string> lines =
      SummariseAttacks(last_, now, (now_ms - last_ms_ + 500) / 1000, top);
  // Stores the snapshot just reported instead of reading again, so that events counted since then
  // fall into the next interval and none is lost or reported twice.
  last_ = now;
  last_ms_ = now_ms;
  return lines;
}

}  // namespace webapi_host
