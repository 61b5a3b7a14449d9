// The server under load from a second process: 16 connections for a few
// seconds of mixed list, get and delete. Nothing that should succeed
// fails, the server survives, and the registry afterwards parses and holds
// exactly the effects of the deletes that were sent.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/process/host_fixture.h"
#include "platform/vlibc.h"
#include "registry/vlibc_guard.h"
#include "testkit/child.h"
#include "testkit/files.h"
#include "testkit/registry_text.h"

namespace host_test {
namespace {

// Builds a registry of clients and shares, lets forked threads send requests to a running server
// for a fixed time, and checks what is left. Deletes are divided among the threads beforehand, so
// no two threads ever delete the same thing and the final state follows from the list of
// acknowledged deletes alone. That list travels from the threads to the test through a report
// file. The test then compares it with the registry on disk and with the server's own list answer.
constexpr int kClients = 48;
constexpr int kSharesPerClient = 6;
constexpr int kShareDeleteClients = 40;  // clients 0..39: their shares deleted one by one
constexpr int kThreads = 16;
constexpr int kSeconds = 4;

std::string ClientId(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "CL%03d", i);
  return buf;
}
// The owner's id is part of the name, so names are unique across clients: client 7, share 2 is
// CL007_share2.
std::string ShareName(int client, int k) { return ClientId(client) + "_share" + std::to_string(k); }

using vorn_test::Section;
using Registry = std::vector<Section>;

// Gives 1 + 48 * 6 + 48 = 337 sections: the source info, the shares grouped by client, then the
// clients. The order matters, because the test compares the registry read back with this one index
// by index.
Registry MakeRegistry() {
  Registry r = {vorn_test::MultiSourceInfo()};
  for (int c = 0; c < kClients; ++c) {
    for (int k = 0; k < kSharesPerClient; ++k) {
      Section share = vorn_test::ShareSection(ShareName(c, k), ClientId(c),
                                              ClientId(c) + "-done-" + std::to_string(k));
      // Appended last, so the pairs made by ShareSection keep positions 0 and 1, which the test
      // later reads and clears by index.
      share.pairs.emplace_back("Path", "/volume1/" + ShareName(c, k));
      r.push_back(share);
    }
  }
  for (int c = 0; c < kClients; ++c) {
    r.push_back(vorn_test::ClientSection(ClientId(c), "client " + std::to_string(c)));
  }
  return r;
}

// Reads the whole registry back through the core library.
bool ReadRegistry(Registry* out) {
  VORN_TEV::ListGuard list(1024);
  VORN_TEV::HashGuard hash(1024);
  if (!list.ok() || !hash.ok()) return false;
  if (VLIBCFileEnumSection(vorn_test::kRegistryPath, list.addr()) < 0) return false;
  for (int i = 0; i < list.count(); ++i) {
    // The one hash is reused for each section; without emptying it, keys of the previous section
    // could show up in this one.
    VLIBCHashRemoveAll(hash.get());
    if (VLIBCFileGetSection(vorn_test::kRegistryPath, list.at(i), hash.addr()) < 0) return false;
    vorn_test::Pairs pairs;
    for (int j = 0; j < VLIBCSzHashCount(hash.get()); ++j) {
      const char* k = nullptr;
      const char* v = nullptr;
      VLIBCSzHashGetAt(hash.get(), j, &k, &v);
      pairs.emplace_back(k, v);
    }
    out->push_back({list.at(i), pairs});
  }
  return true;
}

// Used twice: each thread fills one of its own, so no lock is needed, and the parent adds them up
// into another.
struct LoadReport {
  long requests = 0;
  long failures = 0;
  std::string first_failure;
  std::vector<std::string> deleted_shares;
  std::vector<std::string> deleted_clients;
};

// One connection's loop. Thread t owns the shares of clients t, t+16, ...
// below kShareDeleteClients, and the whole client kShareDeleteClients + t
// when there is one, so the effect of every delete is known in advance.
void ClientLoop(int port, const std::string& token, int t,
                std::chrono::steady_clock::time_point deadline, LoadReport* report) {
  // Each thread has its own client, and keep-alive lets it reuse one connection, so the thread
  // count is also the number of connections.
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(30, 0);
  httplib::Headers headers{{"Authorization", "Bearer " + token}};
  // A fixed seed per thread gives each its own repeatable sequence of offsets and ids, with no
  // generator shared between threads.
  std::mt19937 rng(1234 + t);
  std::vector<std::string> my_shares;
  // Thread 0 gets clients 0, 16 and 32, so 18 shares; thread 8 gets only 8 and 24, so 12, because
  // 40 is past the limit.
  for (int c = t; c < kShareDeleteClients; c += kThreads) {
    for (int k = 0; k < kSharesPerClient; ++k) my_shares.push_back(ShareName(c, k));
  }
  std::vector<std::string> my_clients;
  // Only threads 0 to 7 get a client here, 40 to 47; the others delete shares alone.
  if (kShareDeleteClients + t < kClients) my_clients.push_back(ClientId(kShareDeleteClients + t));

  auto fail = [&](const std::string& what) {
    if (report->failures++ == 0) report->first_failure = what;
  };
  // The deadline is checked between requests only, so a request already sent is still finished and
  // counted.
  for (long n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
    std::string body;
    std::string deleted_share;
    // True for n = 47, 95, 143 and so on. Each full round of 48 is thus 24 lists, 23 gets and one
    // delete; with nothing left to delete, the odd n makes it a get.
    std::string deleted_client;
    // Deletes spread over the run, among reads.
    bool del = n % 48 == 47;
    if (del && !my_shares.empty()) {
      // Taken from the back, so a client's shares go one after another: thread 0 starts with
      // CL032_share5 and has emptied client 32 after six deletes. The client delete comes only
      // once all the thread's shares are used up.
      deleted_share = my_shares.back();
      my_shares.pop_back();
      body = R"({"api":"VORN.TEV.Server.Pair","version":1,"method":"delete","params":{"id":[")" +
             deleted_share + R"("],"id_type":"sync_share"}})";
    } else if (del && !my_clients.empty()) {
      deleted_client = my_clients.back();
      my_clients.pop_back();
      body = R"({"api":"VORN.TEV.Server.Pair","version":1,"method":"delete","params":{"id":")" +
             deleted_client + R"(","id_type":"client"}})";
    } else if (n % 2 == 0) {
      body = R"({"api":"VORN.TEV.Server.Pair","version":1,"method":"list",)"
             R"("params":{"sort_by":"name","offset":)" +
             std::to_string(rng() % 5) + R"(,"limit":20,"additional":["sync_shares"]}})";
    } else {
      body = R"({"api":"VORN.TEV.Server.Pair","version":1,"method":"get","params":{"id":[")" +
             ClientId(static_cast<int>(rng() % kClients)) + R"(",")" +
             ClientId(static_cast<int>(rng() % kClients)) + R"("],"additional":["sync_shares"]}})";
    }
    ++report->requests;
    httplib::Result res = client.Post("/webapi", headers, body, "application/json");
    if (!res) {
      fail("no response: " + httplib::to_string(res.error()) + " for " + body);
      continue;
    }
    // The compared prefix is exactly 16 characters long. A 200 whose body does not report success
    // counts as a failure too.
    if (res->status != 200 || res->body.compare(0, 16, "{\"success\":true,") != 0) {
      fail(std::to_string(res->status) + " " + res->body + " for " + body);
      continue;
    }
    // Reached only after a successful answer, so the report holds acknowledged deletes, not merely
    // attempted ones.
    if (!deleted_share.empty()) report->deleted_shares.push_back(deleted_share);
    if (!deleted_client.empty()) report->deleted_clients.push_back(deleted_client);
  }
}

// Runs the load in a forked child; the child writes its report to a file
// of a temporary directory, read back once it exited 0.
bool RunLoadInChild(int port, const std::string& token, LoadReport* total) {
  vorn_test::TempDir dir;
  if (dir.path().empty()) return false;
  const std::string report_path = dir.path() + "/report";
  int rc = vorn_test::RunInChild([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
    // Sized before the threads start and never grown, so the pointers handed to them stay valid.
    std::vector<LoadReport> reports(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back(ClientLoop, port, token, t, deadline, &reports[t]);
    }
    // The reports may be read only after every thread has ended, since they are written without a
    // lock.
    for (auto& th : threads) th.join();
    std::ostringstream ss;
    for (const LoadReport& r : reports) {
      ss << "requests " << r.requests << "\nfailures " << r.failures << "\n";
      if (!r.first_failure.empty()) ss << "failure " << r.first_failure.substr(0, 300) << "\n";
      for (const auto& s : r.deleted_shares) ss << "share " << s << "\n";
      for (const auto& c : r.deleted_clients) ss << "client " << c << "\n";
    }
    return vorn_test::WriteWholeFile(report_path, ss.str()) == 0 ? 0 : 1;
  });
  if (rc != 0) return false;
  std::istringstream in(vorn_test::ReadWholeFile(report_path));
  std::string word;
  // Each line is a keyword, a space and a value. The keywords repeat for each thread, so numbers
  // are summed and names collected, while only the first failure text is kept.
  while (in >> word) {
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (word == "requests") total->requests += atol(rest.c_str());
    if (word == "failures") total->failures += atol(rest.c_str());
    if (word == "failure" && total->first_failure.empty()) total->first_failure = rest;
    if (word == "share") total->deleted_shares.push_back(rest);
    if (word == "client") total->deleted_clients.push_back(rest);
  }
  return true;
}

class LoadTest : public HostServeTest {};

TEST_F(LoadTest, MixedLoadFromASecondProcess) {
  Registry before = MakeRegistry();
  // Written before the server starts, so it is in place for the very first request.
  vorn_test::WriteFile(vorn_test::kRegistryPath, vorn_test::RenderSections(before));
  StartServer();

  LoadReport report;
  ASSERT_TRUE(RunLoadInChild(server_->port(), server_->token(), &report));
  EXPECT_EQ(0, report.failures) << report.first_failure;
  // 320 requests, an average of 20 per connection.
  EXPECT_GT(report.requests, 16 * 20) << "the load barely ran";
  printf("load: %ld requests in %d s over %d connections, %zu share and %zu client deletes\n",
         report.requests, kSeconds, kThreads, report.deleted_shares.size(),
         report.deleted_clients.size());
  ASSERT_TRUE(server_->Running()) << server_->Stderr();

  // Every delete was acknowledged once.
  std::set<std::string> shares(report.deleted_shares.begin(), report.deleted_shares.end());
  std::set<std::string> clients(report.deleted_clients.begin(), report.deleted_clients.end());
  EXPECT_EQ(report.deleted_shares.size(), shares.size());
  EXPECT_EQ(report.deleted_clients.size(), clients.size());
  // Needs at least one thread to have got as far as its 48th request, the first that deletes.
  EXPECT_FALSE(shares.empty());

  // The expected registry: the old one with exactly those pairings cleared.
  Registry expected = before;
  for (auto& section : expected) {
    if (section.name.compare(0, 6, "SHARE_") != 0) continue;
    std::string share = section.name.substr(6);
    // Copied before the pairs are cleared below. A share is unpaired either by its own delete or
    // by that of its owner.
    std::string owner = section.pairs[0].second;
    if (shares.count(share) != 0 || clients.count(owner) != 0) {
      // The keys stay with empty values; a delete is expected to leave the section itself in
      // place, so the section count does not change.
      section.pairs[0].second = "";
      section.pairs[1].second = "";
    }
  }
  Registry after;
  ASSERT_TRUE(ReadRegistry(&after)) << "the registry does not parse";
  ASSERT_EQ(expected.size(), after.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].name, after[i].name);
    // Key order within a section is the library's business; compare as maps.
    std::map<std::string, std::string> want(expected[i].pairs.begin(), expected[i].pairs.end());
    std::map<std::string, std::string> got(after[i].pairs.begin(), after[i].pairs.end());
    EXPECT_EQ(want, got) << expected[i].name;
  }

  // And the API agrees: list reports exactly the clients with shares left.
  HttpAnswer list = PostCall("VORN.TEV.Server.Pair", 1, "list", vorn_test::ParseJson("{}"));
  int left = 0;
  for (int c = 0; c < kClients; ++c) {
    bool any = false;
    for (int k = 0; k < kSharesPerClient; ++k) {
      // A client still counts while one of its six shares is left, so deleting five of them does
      // not lower the total, but the sixth or a delete of the client does.
      if (shares.count(ShareName(c, k)) == 0 && clients.count(ClientId(c)) == 0) any = true;
    }
    left += any ? 1 : 0;
  }
  EXPECT_EQ(left, vorn_test::ParseJson(list.body)["data"]["total"].asInt()) << list.body;
}

}  // namespace
}  // namespace host_test
