// Method delete with real processes running at once: concurrent
// conversions, a writer of "PairedClientInfo" racing conversions, many
// clients unpaired in parallel, and a semaphore removed while a delete waits
// for it.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/sem.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "methods/delete_testing.h"
#include "platform/vlibc.h"
#include "platform/vlibc/atomic_file.h"
#include "platform/vlibc_debug.h"
#include "testkit/child.h"
#include "testkit/files.h"
#include "testkit/registry_text.h"

namespace {

using namespace delete_testing;

// Child exit codes.
constexpr int kChildOk = 0;
constexpr int kChildUnexpectedAnswer = 10;
constexpr int kChildLeak = 11;
constexpr int kChildLostUpdate = 12;
constexpr int kChildWriteFailed = 13;

// Forks one process per body; all start together once every one is forked
// (the start pipe's write end closes). Returns how each ended (see
// vorn_test::Child::Wait).
std::vector<int> RunTogether(const std::vector<std::function<int()>>& bodies) {
  int start[2];
  if (pipe(start) != 0) return {};
  std::vector<std::unique_ptr<vorn_test::Child>> children;
  for (const auto& body : bodies) {
    children.push_back(std::make_unique<vorn_test::Child>([&](const vorn_test::ChildPipe&) {
      close(start[1]);
      char c;
      while (read(start[0], &c, 1) < 0) {
      }
      alarm(60);
      return body();
    }));
  }
  close(start[0]);
  close(start[1]);  // every child sees end of file and starts
  std::vector<int> codes;
  for (auto& child : children) codes.push_back(child->Wait());
  return codes;
}

// A delete call in a child: 0 for an accepted answer, else a child code.
int ChildDelete(const Json::Value& params, bool accept114) {
  VORN::APIResponse r = CallDelete(params);
  if (!NothingLive()) return kChildLeak;
  if (r.OutcomeCount() != 1) return kChildUnexpectedAnswer;
  if (r.IsSuccess() && r.Data().isNull()) return kChildOk;
  if (accept114 && r.ErrorCode() == 114) return kChildOk;
  return kChildUnexpectedAnswer;
}

Registry SingleSource(const std::string& client) {
  return {
      {"PairedClientInfo",
       {{"clientID", client}, {"serverName", "Display " + client}, {"Tick", "0"}}},
      {"SHARE_a", {{"RunningID", client}, {"CompleteID", "c-a"}}},
  };
}

Registry Converted(const std::string& client, const std::string& tick) {
  Registry r = SingleSource(client);
  SetValue(r, "PairedClientInfo", "clientID", kMultiSourceMarker);
  SetValue(r, "PairedClientInfo", "serverName", kMultiSourceMarker);
  SetValue(r, "PairedClientInfo", "Tick", tick);
  r.push_back({"CLIENTID_" + client, {{"ServerName", "Display " + client}}});
  return r;
}

class DeleteConcurrencyTest : public vorn_test::IsolatedTest {};

// Several deletes convert one registry at once: exactly one client section,
// named after the real client, and never one named after the marker. A call
// that found the registry converted by another reads its parameters and,
// having none, answers 114.
TEST_F(DeleteConcurrencyTest, ConcurrentConversionsAddOneClientSection) {
  const Json::Value none(Json::objectValue);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    vorn_test::FreshEtcDir();
    WriteRegistry(SingleSource("client-7"));
    std::vector<std::function<int()>> bodies(6, [&] { return ChildDelete(none, true); });
    for (int code : RunTogether(bodies)) EXPECT_EQ(kChildOk, code);
    EXPECT_EQ(RenderSections(Converted("client-7", "0")), ReadRegistry());
    EXPECT_TRUE(SemFreeForOtherProcess());
  }
}

// A writer that, like the service, changes another key of
// "PairedClientInfo" under the semaphore, checking each time that its
// previous change is still there, while deletes convert the registry.
TEST_F(DeleteConcurrencyTest, WriterOfPairedClientInfoNeverLosesItsChange) {
  constexpr int kTicks = 60;
  const Json::Value none(Json::objectValue);
  auto writer = [] {
    for (int k = 1; k <= kTicks; ++k) {
      int sem = VLIBCSemOpen(kSemKey);
      if (sem < 0) return kChildWriteFailed;
      VLIBCSemLock(sem);
      int code = kChildOk;
      VLIBC_SZHASH* info = VLIBCSzHashAlloc(1024);
      if (info == nullptr ||
          VLIBCFileGetSection(vorn_test::kRegistryPath, "PairedClientInfo", &info) < 0) {
        code = kChildWriteFailed;
      } else {
        const char* tick = VLIBCSzHashGetValue(info, "Tick");
        if (tick == nullptr || std::to_string(k - 1) != tick) {
          code = kChildLostUpdate;
        } else if (VLIBCFileSetSectionValue(vorn_test::kRegistryPath, "PairedClientInfo", "Tick",
                                            std::to_string(k).c_str(), "\t%s=\"%s\"\n") <= 0) {
          code = kChildWriteFailed;
        }
      }
      if (info != nullptr) VLIBCSzHashFree(info);
      VLIBCSemUnlock(sem);
      VLIBCSemClose(sem);
      if (code != kChildOk) return code;
      usleep(200);
    }
    return kChildOk;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    vorn_test::FreshEtcDir();
    WriteRegistry(SingleSource("solo"));
    std::vector<std::function<int()>> bodies = {writer};
    for (int i = 0; i < 3; ++i) {
      bodies.push_back([&, i] {
        usleep(500 * i);
        return ChildDelete(none, true);
      });
    }
    for (int code : RunTogether(bodies)) EXPECT_EQ(kChildOk, code);
    EXPECT_EQ(RenderSections(Converted("solo", std::to_string(kTicks))), ReadRegistry());
  }
}

constexpr int kClients = 8;
constexpr int kSharesPerClient = 4;

std::string ClientName(int c) { return "client-" + std::to_string(c); }

// Shares of kClients clients and of one more client that is kept.
Registry ManyClients() {
  Registry registry = {vorn_test::MultiSourceInfo()};
  for (int s = 0; s < kSharesPerClient; ++s) {
    for (int c = 0; c <= kClients; ++c) {
      registry.push_back({"SHARE_" + std::to_string(s) + "_" + ClientName(c),
                          {{"RunningID", ClientName(c)}, {"CompleteID", "done"}, {"N", "v"}}});
    }
  }
  for (int c = 0; c <= kClients; ++c) {
    registry.push_back({"CLIENTID_" + ClientName(c), {{"ServerName", "PC " + ClientName(c)}}});
  }
  return registry;
}

Registry ManyClientsDeleted() {
  Registry expected = ManyClients();
  for (int s = 0; s < kSharesPerClient; ++s) {
    for (int c = 0; c < kClients; ++c) {
      Unpair(expected, "SHARE_" + std::to_string(s) + "_" + ClientName(c));
    }
  }
  return expected;
}

Json::Value DeleteClient(int c) {
  return Params(Strings({ClientName(c).c_str()}), Json::Value("client"));
}

// Many deletes of different clients at once, in separate processes, each
// clear exactly the shares of their own client.
TEST_F(DeleteConcurrencyTest, ParallelDeletesOfDifferentClients) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    vorn_test::FreshEtcDir();
    WriteRegistry(ManyClients());
    std::vector<std::function<int()>> bodies;
    for (int c = 0; c < kClients; ++c) {
      bodies.push_back([c] { return ChildDelete(DeleteClient(c), false); });
    }
    for (int code : RunTogether(bodies)) EXPECT_EQ(kChildOk, code);
    EXPECT_EQ(RenderSections(ManyClientsDeleted()), ReadRegistry());
  }
}

// The same with the calls on threads of one process, as a host may run them.
TEST_F(DeleteConcurrencyTest, ParallelDeletesOnThreads) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    vorn_test::FreshEtcDir();
    WriteRegistry(ManyClients());
    std::vector<VORN::APIResponse> responses(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([c, &responses] { responses[c] = CallDelete(DeleteClient(c)); });
    }
    for (std::thread& t : threads) t.join();
    for (const VORN::APIResponse& r : responses) {
      EXPECT_EQ(1, r.OutcomeCount());
      EXPECT_TRUE(r.IsSuccess());
    }
    EXPECT_EQ(RenderSections(ManyClientsDeleted()), ReadRegistry());
    EXPECT_TRUE(NothingLive());
  }
}

// A child's body: takes the registry semaphore, says whether it did, and
// holds it until killed.
int HoldSemaphore(const vorn_test::ChildPipe& parent) {
  alarm(30);
  const int h = VLIBCSemOpen(kSemKey);
  parent.Send((h >= 0 && VLIBCSemLock(h) == 0) ? 1 : 0);
  pause();
  return 0;
}

// True once the child started with HoldSemaphore says that it holds it.
bool Holds(vorn_test::Child* holder) {
  char locked = 0;
  return holder->started() && holder->Receive(30000, &locked) && locked == 1;
}

// The three writes that take the semaphore (a share, a client, the
// conversion), each with the line that its failed lock logs: "Failed to
// lock semaphore" and then `why`.
struct LockCase {
  const char* name;
  Registry registry;
  Json::Value params;
  std::string log;
};
Registry LockCaseRegistry() {
  return {vorn_test::MultiSourceInfo(), vorn_test::ShareSection("docs", "alpha", "c-1")};
}
std::vector<LockCase> LockCases(const std::string& why) {
  const Registry multi = LockCaseRegistry();
  return {
      {"share", multi, Params(Json::Value("docs"), Json::Value("sync_share")),
       "delete:189 Failed to lock semaphore" + why},
      {"client", multi, Params(Json::Value("alpha"), Json::Value("client")),
       "delete:189 Failed to lock semaphore" + why},
      {"conversion", SingleSource("solo"), Json::Value(Json::objectValue),
       "delete:133 Failed to lock semaphore" + why},
  };
}

// Another process holds the registry semaphore; a delete on a thread of
// this process waits for it; the semaphore is then removed. The lock fails,
// so the delete must not write as if it held it: 704, one log line, the
// registry as it was, nothing left open.
TEST_F(DeleteConcurrencyTest, SemaphoreRemovedWhileWaitingIs704AndWritesNothing) {
  const std::vector<LockCase> cases = LockCases(".");
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test::FreshEtcDir();
    vorn_test::ClearSyslog();
    WriteRegistry(c.registry);

    vorn_test::Child holder(HoldSemaphore);
    ASSERT_TRUE(Holds(&holder));

    VORN::APIResponse response;
    std::thread call([&] { response = CallDelete(c.params); });
    // Remove the semaphore once the delete is blocked in it.
    const int semid = semget(kSemKey, 1, 0);
    bool waiting = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !waiting && std::chrono::steady_clock::now() < end;) {
      waiting = semctl(semid, 0, GETNCNT) > 0;
      if (!waiting) usleep(1000);
    }
    EXPECT_TRUE(waiting);
    EXPECT_EQ(0, semctl(semid, 0, IPC_RMID));
    call.join();
    holder.Kill(SIGKILL);

    EXPECT_EQ(1, response.OutcomeCount());
    EXPECT_FALSE(response.IsSuccess());
    EXPECT_EQ(704, response.ErrorCode());
    EXPECT_EQ(RenderSections(c.registry), ReadRegistry());
    EXPECT_EQ(std::vector<std::string>{c.log}, vorn_test::SyslogLines());
    EXPECT_TRUE(NothingLive());
  }
}

// A holder that keeps the semaphore past the lock bound: the delete gives
// up with 704 and a log line that says why, and writes nothing.
TEST_F(DeleteConcurrencyTest, ALockHeldPastTheBoundIs704AndSaysSo) {
  const Registry multi = LockCaseRegistry();
  const std::vector<LockCase> cases = LockCases(": the registry is locked by another writer.");
  const long bound = VLIBCSemLockBound();
  VLIBCSemSetLockBound(200);
  vorn_test::Child holder(HoldSemaphore);
  ASSERT_TRUE(Holds(&holder));
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test::ClearSyslog();
    WriteRegistry(c.registry);
    VORN::APIResponse response = CallDelete(c.params);
    EXPECT_EQ(1, response.OutcomeCount());
    EXPECT_EQ(704, response.ErrorCode());
    EXPECT_EQ(RenderSections(c.registry), ReadRegistry());
    EXPECT_EQ(std::vector<std::string>{c.log}, vorn_test::SyslogLines());
    EXPECT_TRUE(NothingLive());
  }
  holder.Kill(SIGKILL);
  VLIBCSemSetLockBound(bound);
  // Released: the same call goes through.
  WriteRegistry(multi);
  EXPECT_TRUE(CallDelete(Params(Json::Value("docs"), Json::Value("sync_share"))).IsSuccess());
}

std::function<void()>* g_before_rename = nullptr;
void RunBeforeRename() { (*g_before_rename)(); }

// Another process rewrites the registry without the semaphore while a
// delete's group is being committed (right before its replacement): the
// delete fails as for a failed write, with the write's log line, and the
// other writer's version stays.
TEST_F(DeleteConcurrencyTest, AWriterWithoutTheSemaphoreDuringTheGroupIsNotOverwritten) {
  const Registry multi = {
      vorn_test::MultiSourceInfo(),
      vorn_test::ShareSection("docs", "alpha", "c-1"),
      vorn_test::ShareSection("photos", "alpha", "c-2"),
  };
  struct Case {
    const char* name;
    Registry registry;
    Json::Value params;
    int code;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"share", multi, Params(Json::Value("docs"), Json::Value("sync_share")), 710,
       "delete:197 Failed to reset share paired info."},
      {"client", multi, Params(Json::Value("alpha"), Json::Value("client")), 710,
       "delete:240 Failed to reset share paired info."},
      {"conversion", SingleSource("solo"), Json::Value(Json::objectValue), 708,
       "delete:62 Failed to add section [CLIENTID_solo]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test::ClearSyslog();
    WriteRegistry(c.registry);
    Registry theirs = c.registry;
    theirs.push_back({"Theirs", {{"k", "written without the semaphore"}}});
    std::function<void()> meanwhile = [&theirs] {
      vorn_test::RunInChild([&theirs] {
        WriteRegistry(theirs);  // in place, same inode
        return 0;
      });
    };
    g_before_rename = &meanwhile;
    vlibc::SetBeforeRenameHookForTest(RunBeforeRename);
    VORN::APIResponse response = CallDelete(c.params);
    vlibc::SetBeforeRenameHookForTest(nullptr);
    EXPECT_EQ(1, response.OutcomeCount());
    EXPECT_EQ(c.code, response.ErrorCode());
    EXPECT_EQ(RenderSections(theirs), ReadRegistry());
    EXPECT_EQ(std::vector<std::string>{c.log}, vorn_test::SyslogLines());
    EXPECT_TRUE(NothingLive());
    EXPECT_EQ(std::vector<std::string>{"vornTEV.info"}, vorn_test::DirEntries(vorn_test::kEtcDir));
  }
}

}  // namespace
