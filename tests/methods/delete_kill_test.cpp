// A delete killed with SIGKILL at a random moment of its unpairing leaves
// the registry with all of the client's shares unpaired or none of them:
// the pass of one id is one replacement of the file. The kills are spread
// over the time that an unpairing takes, measured first.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "harness/harness.h"
#include "methods/delete_testing.h"
#include "testkit/child.h"
#include "testkit/registry_text.h"

namespace {

using namespace delete_testing;

constexpr int kShares = 20000;  // so that an unpairing takes some milliseconds
constexpr int kVictimShares = 10;
constexpr int kTries = 30;

// A registry whose client "victim" has kVictimShares shares spread among
// other clients' shares; *after gets it with the victim's shares unpaired.
std::string MakeRegistry(std::string* after) {
  vorn_test::RegistryText before;
  vorn_test::RegistryText unpaired;
  before.MultiSource();
  unpaired.MultiSource();
  for (int i = 0; i < kShares; ++i) {
    const bool victim = i % (kShares / kVictimShares) == kShares / kVictimShares / 2;
    const std::string name = "share" + std::to_string(i);
    const std::string owner = victim ? "victim" : "client" + std::to_string(i % 997);
    before.Share(name, owner, "c-" + std::to_string(i));
    unpaired.Share(name, victim ? "" : owner, victim ? "" : "c-" + std::to_string(i));
  }
  *after = unpaired.text();
  return before.text();
}

class DeleteKillTest : public vorn_test::IsolatedTest {};

TEST_F(DeleteKillTest, AKilledUnpairingLeavesAllOrNothing) {
  std::string after;
  const std::string before = MakeRegistry(&after);
  const Json::Value params = Params(Json::Value("victim"), Json::Value("client"));

  // How long a child that unpairs takes, from its fork to its end.
  vorn_test::WriteFile(vorn_test::kRegistryPath, before);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, vorn_test::RunInChild([&] { return CallDelete(params).IsSuccess() ? 0 : 1; }));
  const long span_us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
  ASSERT_EQ(after, ReadRegistry());

  std::mt19937 rng(2812);
  int none = 0;
  int all = 0;
  for (int t = 0; t < kTries; ++t) {
    SCOPED_TRACE(t);
    vorn_test::WriteFile(vorn_test::kRegistryPath, before);
    const long delay_us = static_cast<long>(rng() % static_cast<unsigned long>(span_us + 1));
    vorn_test::Child child(
        [&](const vorn_test::ChildPipe&) { return CallDelete(params).IsSuccess() ? 0 : 1; });
    ASSERT_TRUE(child.started());
    usleep(static_cast<useconds_t>(delay_us));
    const int end = child.Kill(SIGKILL);
    ASSERT_TRUE(end == 0 || end == vorn_test::ExitedBySignal(SIGKILL)) << end;
    const std::string text = ReadRegistry();
    ASSERT_TRUE(text == before || text == after)
        << "a part of the unpairing, after " << delay_us << " us";
    ++(text == before ? none : all);
    EXPECT_TRUE(SemFreeForOtherProcess());
  }
  std::printf("unpairing took %ld us; of %d kills spread over it, %d left nothing, %d all\n",
              span_us, kTries, none, all);
}

}  // namespace
