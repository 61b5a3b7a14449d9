// The client records that list and get build from real registry files and
// from the service's status: members, names, share lists and order. The
// answers without a registry, or without a request or response, are tested
// with delete's in tests/module/frame_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "methods/list_get_fixture.h"

namespace list_get_test {
namespace {

// Params that make list add "additional" to its records. The value has to be an array holding the
// exact string; SyncSharesOnlyWhenAskedForInAnArray shows which near misses count as not asking.
const char kWithShares[] = R"({"additional":["sync_shares"]})";

// One registry (and status) with the full answer of list and of get.
struct RecordCase {
  const char* what;
  // Written to the file in this order. It decides the order of a client's "sync_shares" (A, B, C
  // in the first case), but not the order of clients in list, which follows their IDs.
  std::vector<Section> registry;
  // Affects list alone: a client with shares but no ServerName is listed under ClientName if
  // ClientID matches, while get still answers "" for it.
  vorn_test::Pairs status;   // empty: no status file
  // JSON array text in ascending ID order. A client appears here only with shares and a name,
  // where an empty ServerName or the status entry is enough for the name.
  const char* list_clients;  // "clients" of list with sync_shares
  const char* get_params;    // params of get, sync_shares asked
  // JSON array text in the order the IDs were requested, duplicates kept. Unlike list, get keeps a
  // client with shares but no ServerName and gives it the name "".
  const char* get_clients;   // "clients" of get
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// RecordCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.what; }

class RecordTest : public ListGetTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTest, ListAndGetAnswerTheRecords) {
  const RecordCase& c = GetParam();
  WriteRegistry(c.registry);
  if (!c.status.empty()) WriteStatus(c.status);

  auto list = Call(ListPairV1, kWithShares);
  ASSERT_TRUE(Succeeded(*list));
  const Json::Value expected_list = ParseJson(c.list_clients);
  EXPECT_EQ(expected_list, list->Data()["clients"]) << JsonLine(list->Data());
  EXPECT_EQ(expected_list.size(), list->Data()["total"].asUInt());
  EXPECT_EQ(0, list->Data()["offset"].asInt());
  EXPECT_EQ(1, TevSvrDebugGetCalls());
  EXPECT_EQ(1, TevSvrDebugPutCalls());
  // A rule on the order of release: nothing of the list or hash may be live at the moment of the
  // put. The count is the one from the last put, so it has to be read before another call that
  // could put again.
  EXPECT_EQ(0, TevSvrDebugVlibcLiveAtLastPut()) << "the status went back before the list and hash";

  auto get = Call(GetPairV1, c.get_params);
  ASSERT_TRUE(Succeeded(*get));
  // Compares the whole data object, so get must answer "clients" and nothing beside it, no "total"
  // or "offset" as list has.
  EXPECT_EQ(ParseJson(std::string("{\"clients\":") + c.get_clients + "}"), get->Data())
      << JsonLine(get->Data());
  // get never asks the service.
  EXPECT_EQ(1, TevSvrDebugGetCalls());
  // Both counts are totals since the start of the case, so 1 means that get added none to list's.
  EXPECT_EQ(1, TevSvrDebugPutCalls());
  EXPECT_TRUE(vorn_test::SyslogLines().empty());
}

// The share cases follow from one rule: a client's share names are joined with commas, a comma
// being added only when the text so far is not empty, and the result is split again. For the names
// "", ",", "a,,b" and "c," the text grows from "" to "," to ",,a,,b" to ",,a,,b,c,", which splits
// into the seven entries "", "", "a", "", "b", "c", "". By the same rule "" before E disappears,
// "" after E adds an entry, and "" alone leaves an empty text, which counts as no shares.
const RecordCase kRecordCases[] = {
    {"shares gathered per client in section order",
     {PairedInfo(), Share("A", "X"), Share("Q", "Y"), Share("B", "X"), ClientSection("X", "N"),
      ClientSection("Y", "M"), Share("C", "X")},
     {},
     R"([{"id":"X","name":"N","additional":{"sync_shares":["A","B","C"]}},
         {"id":"Y","name":"M","additional":{"sync_shares":["Q"]}}])",
     R"({"id":["Y","X"],"additional":["sync_shares"]})",
     R"([{"id":"Y","name":"M","additional":{"sync_shares":["Q"]}},
         {"id":"X","name":"N","additional":{"sync_shares":["A","B","C"]}}])"},
    {"client with shares but no client section: get names it \"\", list leaves it out",
     {Share("A", "Y"), Share("B", "X"), ClientSection("X", "N")},
     {},
     R"([{"id":"X","name":"N","additional":{"sync_shares":["B"]}}])",
     R"({"id":["Y","X"],"additional":["sync_shares"]})",
     R"([{"id":"Y","name":"","additional":{"sync_shares":["A"]}},
         {"id":"X","name":"N","additional":{"sync_shares":["B"]}}])"},
    {"client section without ServerName: get names it \"\", list leaves it out",
     {Share("A", "X"), ClientWithoutName("X")},
     {},
     "[]",
     R"({"id":"X"})",
     R"([{"id":"X","name":""}])"},
    {"empty ServerName still lists the client",
     {ClientSection("X", ""), Share("A", "X")},
     {},
     R"([{"id":"X","name":"","additional":{"sync_shares":["A"]}}])",
     R"({"id":"X"})",
     R"([{"id":"X","name":""}])"},
    {"clients without shares are left out",
     {ClientSection("X", "N"), ClientSection("Y", "M"), Share("A", "Y"), ShareWithoutRunningId("B"),
      Share("C", "")},
     {},
     R"([{"id":"Y","name":"M","additional":{"sync_shares":["A"]}}])",
     R"({"id":["X","Y","W"],"additional":["sync_shares"]})",
     R"([{"id":"Y","name":"M","additional":{"sync_shares":["A"]}}])"},
    {"share without RunningID after one with does not inherit it",
     {Share("A", "X"), ShareWithoutRunningId("B"), ClientSection("X", "N")},
     {},
     R"([{"id":"X","name":"N","additional":{"sync_shares":["A"]}}])",
     R"({"id":"X","additional":["sync_shares"]})",
     R"([{"id":"X","name":"N","additional":{"sync_shares":["A"]}}])"},
    {"client section without ServerName after one with does not inherit it",
     {ClientSection("Y", "M"), ClientWithoutName("X"), Share("A", "X"), Share("B", "Y")},
     {},
     R"([{"id":"Y","name":"M","additional":{"sync_shares":["B"]}}])",
     R"({"id":["X","Y"]})",
     R"([{"id":"X","name":""},{"id":"Y","name":"M"}])"},
    {"a comma in a share name splits it into two entries",
     {Share("left,right", "X"), Share("D", "X"), ClientSection("X", "N")},
     {},
     R"([{"id":"X","name":"N","additional":{"sync_shares":["left","right","D"]}}])",
     R"({"id":"X","additional":["sync_shares"]})",
     R"([{"id":"X","name":"N","additional":{"sync_shares":["left","right","D"]}}])"},
    {"the empty share name first leaves the list text empty",
     {Share("", "X"), Share("E", "X"), ClientSection("X", "N")},
     {},
     R"([{"id":"X","name":"N","additional":{"sync_shares":["E"]}}])",
     R"({"id":"X","additional":["sync_shares"]})",
     R"([{"id":"X","name":"N","additional":{"sync_shares":["E"]}}])"},
    {"the empty share name after E adds an empty entry",
     {Share("E", "X"), Share("", "X"), ClientSection("X", "N")},
     {},
     R"([{"id":"X","name":"N","additional":{"sync_shares":["E",""]}}])",
     R"({"id":"X","additional":["sync_shares"]})",
     R"([{"id":"X","name":"N","additional":{"sync_shares":["E",""]}}])"},
    {"commas and the empty name give the pieces of the joined text",
     {Share("", "X"), Share(",", "X"), Share("a,,b", "X"), Share("c,", "X"),
      ClientSection("X", "N")},
     {},
     R"([{"id":"X","name":"N","additional":{"sync_shares":["","","a","","b","c",""]}}])",
     R"({"id":"X","additional":["sync_shares"]})",
     R"([{"id":"X","name":"N","additional":{"sync_shares":["","","a","","b","c",""]}}])"},
    {"only the empty share name: no record",
     {Share("", "X"), ClientSection("X", "N")},
     {},
     "[]",
     R"({"id":"X"})",
     "[]"},
    {"empty RunningID never counts, not even for the empty client ID",
     {Share("A", ""), ClientSection("", "nobody"), Share("B", "X"), ClientSection("X", "N")},
     {},
     R"([{"id":"X","name":"N","additional":{"sync_shares":["B"]}}])",
     R"({"id":["","X"]})",
     R"([{"id":"X","name":"N"}])"},
    {"list in ascending byte order of client ID (bytes unsigned) whatever the file order",
     {Share("s1", "b"), Share("s2", "_"), Share("s3", "B"), Share("s4", "a"), Share("s5", "A1"),
      Share("s6", "A"), Share("s7", "\xc3\xa9"), ClientSection("b", "n1"),
      ClientSection("\xc3\xa9", "n7"), ClientSection("_", "n2"), ClientSection("B", "n3"),
      ClientSection("a", "n4"), ClientSection("A1", "n5"), ClientSection("A", "n6")},
     {},
     R"([{"id":"A","name":"n6","additional":{"sync_shares":["s6"]}},
         {"id":"A1","name":"n5","additional":{"sync_shares":["s5"]}},
         {"id":"B","name":"n3","additional":{"sync_shares":["s3"]}},
         {"id":"_","name":"n2","additional":{"sync_shares":["s2"]}},
         {"id":"a","name":"n4","additional":{"sync_shares":["s4"]}},
         {"id":"b","name":"n1","additional":{"sync_shares":["s1"]}},
         {"id":"\u00e9","name":"n7","additional":{"sync_shares":["s7"]}}])",
     R"({"id":["b","A","_"]})",
     R"([{"id":"b","name":"n1"},{"id":"A","name":"n6"},{"id":"_","name":"n2"}])"},
    {"client IDs are compared whole and case-sensitively",
     {Share("A", "x"), Share("B", "X"), Share("C", "Xx"), ClientSection("X", "upper"),
      ClientSection("x", "lower"), ClientSection("Xx", "longer")},
     {},
     R"([{"id":"X","name":"upper","additional":{"sync_shares":["B"]}},
         {"id":"Xx","name":"longer","additional":{"sync_shares":["C"]}},
         {"id":"x","name":"lower","additional":{"sync_shares":["A"]}}])",
     R"({"id":["x","X","Xx","xX"]})",
     R"([{"id":"x","name":"lower"},{"id":"X","name":"upper"},{"id":"Xx","name":"longer"}])"},
    {"sections that only look like share or client sections are skipped",
     {{"share_A", {{"RunningID", "X"}}},
      {"SHARE", {{"RunningID", "X"}}},
      {"SHARE_-", {{"RunningID", "X"}}},
      {"CLIENTID", {{"ServerName", "wrong"}}},
      {"clientid_X", {{"ServerName", "wrong"}}},
      {"PairedClientInfo", {{"ServerName", "wrong"}}},
      ClientSection("X", "N"),
      {"Other", {{"RunningID", "X"}}}},
     {},
     R"([{"id":"X","name":"N","additional":{"sync_shares":["-"]}}])",
     R"({"id":"X","additional":["sync_shares"]})",
     R"([{"id":"X","name":"N","additional":{"sync_shares":["-"]}}])"},
    {"the client that the status reports is listed with the status name",
     {Share("A", "Y"), Share("B", "X"), ClientSection("X", "N")},
     {{"ClientID", "Y"}, {"ClientName", "P"}},
     R"([{"id":"X","name":"N","additional":{"sync_shares":["B"]}},
         {"id":"Y","name":"P","additional":{"sync_shares":["A"]}}])",
     R"({"id":"Y"})",
     R"([{"id":"Y","name":""}])"},
    {"a client section's ServerName wins over the status name",
     {ClientSection("Z", "Q"), Share("A", "Z")},
     {{"ClientID", "Z"}, {"ClientName", "P"}},
     R"([{"id":"Z","name":"Q","additional":{"sync_shares":["A"]}}])",
     R"({"id":"Z"})",
     R"([{"id":"Z","name":"Q"}])"},
    {"an empty ServerName wins over the status name too",
     {Share("A", "Z"), ClientSection("Z", "")},
     {{"ClientID", "Z"}, {"ClientName", "P"}},
     R"([{"id":"Z","name":"","additional":{"sync_shares":["A"]}}])",
     R"({"id":"Z"})",
     R"([{"id":"Z","name":""}])"},
    {"a status client without a name is listed with \"\"",
     {Share("A", "Z")},
     {{"ClientID", "Z"}},
     R"([{"id":"Z","name":"","additional":{"sync_shares":["A"]}}])",
     R"({"id":"Z"})",
     R"([{"id":"Z","name":""}])"},
    {"a status without client ID names the empty ID, which never yields a record",
     {Share("A", "X"), ClientSection("X", "N"), Share("B", "")},
     {{"ClientName", "P"}},
     R"([{"id":"X","name":"N","additional":{"sync_shares":["A"]}}])",
     R"({"id":["","X"]})",
     R"([{"id":"X","name":"N"}])"},
    {"a status client without shares is not listed",
     {Share("A", "X"), ClientSection("X", "N")},
     {{"ClientID", "W"}, {"ClientName", "P"}},
     R"([{"id":"X","name":"N","additional":{"sync_shares":["A"]}}])",
     R"({"id":"W"})",
     "[]"},
    {"get keeps the requested order and duplicates, skips unknown IDs and non-strings",
     {Share("A", "X"), Share("B", "Y"), ClientSection("X", "N"), ClientSection("Y", "M")},
     {},
     R"([{"id":"X","name":"N","additional":{"sync_shares":["A"]}},
         {"id":"Y","name":"M","additional":{"sync_shares":["B"]}}])",
     R"({"id":["Y","X",7,"W","X",null,{"a":1}],"additional":["sync_shares"]})",
     R"([{"id":"Y","name":"M","additional":{"sync_shares":["B"]}},
         {"id":"X","name":"N","additional":{"sync_shares":["A"]}},
         {"id":"X","name":"N","additional":{"sync_shares":["A"]}}])"},
    {"an empty registry file", {}, {}, "[]", R"({"id":["X"]})", "[]"},
};

// The index names the case since googletest allows only letters, digits and underscores there, and
// the texts in what have spaces and quotes. The first is
// Records/RecordTest.ListAndGetAnswerTheRecords/Case0. A case inserted in the middle shifts the
// numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Records, RecordTest, ::testing::ValuesIn(kRecordCases),
                         [](const ::testing::TestParamInfo<RecordCase>& info) {
                           return "Case" + std::to_string(info.index);
                         });

// "additional" decides alone whether records carry "sync_shares".
TEST_F(ListGetTest, SyncSharesOnlyWhenAskedForInAnArray) {
  WriteRegistry({Share("A", "X"), ClientSection("X", "N")});
  // Values that do not ask for the shares: absent, null, empty, not an array, or an array whose
  // entries differ in case, end in a space or are nested. A string or object that holds the right
  // word is still no array.
  const char* const kWithout[] = {
      "",
      R"({"additional":null})",
      R"({"additional":[]})",
      R"({"additional":"sync_shares"})",
      R"({"additional":{"sync_shares":true}})",
      R"({"additional":["SYNC_SHARES","sync_shares ",["sync_shares"]]})",
      R"({"additional":5})",
  };
  for (const char* params : kWithout) {
    SCOPED_TRACE(params);
    // Adds the ID that get needs to the same params. Position 1 is just behind the opening brace,
    // so {"additional":5} becomes {"id":"X","additional":5}. The inserted comma requires that an
    // entry is either "" or an object with at least one member; "{}" would turn into invalid JSON.
    std::string get_params = params[0] == '\0' ? std::string("{\"id\":\"X\"}")
                                               : std::string(params).insert(1, "\"id\":\"X\",");
    auto list = Call(ListPairV1, params);
    ASSERT_TRUE(Succeeded(*list));
    EXPECT_EQ(ParseJson(R"([{"id":"X","name":"N"}])"), list->Data()["clients"]);
    auto get = Call(GetPairV1, get_params);
    ASSERT_TRUE(Succeeded(*get));
    EXPECT_EQ(ParseJson(R"({"clients":[{"id":"X","name":"N"}]})"), get->Data());
  }
  auto list = Call(ListPairV1, R"({"additional":[1,"sync_shares",null,"sync_shares"]})");
  ASSERT_TRUE(Succeeded(*list));
  EXPECT_EQ(ParseJson(R"([{"id":"X","name":"N","additional":{"sync_shares":["A"]}}])"),
            list->Data()["clients"]);
}

// A missing, null or mistyped "id" gives an empty array, not an error.
TEST_F(ListGetTest, GetWithoutUsableIdsAnswersAnEmptyArray) {
  WriteRegistry({Share("A", "X"), ClientSection("X", "N")});
  // The object and the nested array do contain the string X, but it is not looked for there: an ID
  // counts as the plain string or as a string directly in the array.
  const char* const kParams[] = {"",
                                 R"({"id":null})",
                                 R"({"id":[]})",
                                 R"({"id":5})",
                                 R"({"id":true})",
                                 R"({"id":{"X":"X"}})",
                                 R"({"id":[5,null,["X"]]})"};
  for (const char* params : kParams) {
    SCOPED_TRACE(params);
    auto get = Call(GetPairV1, params);
    ASSERT_TRUE(Succeeded(*get));
    // In JsonCpp null and an empty array are not equal, so "clients" must be present and be an
    // array.
    EXPECT_EQ(ParseJson(R"({"clients":[]})"), get->Data());
  }
}

// Every call reads the file afresh: a rewrite between two calls shows.
TEST_F(ListGetTest, EachCallSeesTheCurrentFile) {
  WriteRegistry({Share("A", "X"), ClientSection("X", "N")});
  auto first = Call(ListPairV1, kWithShares);
  ASSERT_TRUE(Succeeded(*first));
  EXPECT_EQ(std::vector<std::string>{"X"}, Ids(first->Data()["clients"]));

  // The share moves from X to Y while X keeps its section. An answer kept from the first call
  // would still show X; a fresh one must drop it, since a name without shares gives no record.
  WriteRegistry({Share("A", "Y"), ClientSection("X", "N"), ClientSection("Y", "M")});
  auto second = Call(ListPairV1, kWithShares);
  ASSERT_TRUE(Succeeded(*second));
  EXPECT_EQ(std::vector<std::string>{"Y"}, Ids(second->Data()["clients"]));
  auto get = Call(GetPairV1, R"({"id":["X","Y"]})");
  ASSERT_TRUE(Succeeded(*get));
  EXPECT_EQ(std::vector<std::string>{"Y"}, Ids(get->Data()["clients"]));
}

// Loads keep nothing between calls: many at once on several threads give
// the answers of one alone.
TEST_F(ListGetTest, ConcurrentCallsAnswerAlike) {
  std::vector<Section> registry;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "c" + std::to_string(i % 7);
    registry.push_back(Share("s" + std::to_string(i), id));
    // Only the first seven rounds add a client section, where i equals i % 7; so c3 gets the name
    // n3 once and is not defined again later.
    if (i < 7) registry.push_back(ClientSection(id, "n" + std::to_string(i)));
  }
  WriteRegistry(registry);
  // c3 already has the ServerName n3, which wins over P. The status file changes no name here but
  // gives the list calls something to read from the service while they overlap.
  WriteStatus({{"ClientID", "c3"}, {"ClientName", "P"}});
  const std::string list_params = R"({"sort_by":"name","additional":["sync_shares"]})";
  const std::string get_params = R"({"id":["c6","c1","c6"],"additional":["sync_shares"]})";
  const Json::Value list_once = Call(ListPairV1, list_params)->Data();
  const Json::Value get_once = Call(GetPairV1, get_params)->Data();
  // Guards the reference answers: seven listed clients, and three from get because c6 is asked for
  // twice. Two equally empty answers could otherwise match.
  ASSERT_EQ(7u, list_once["clients"].size());
  ASSERT_EQ(3u, get_once["clients"].size());

  std::vector<std::thread> threads;
  // One counter per thread, so no lock is needed: the vector has its full size before the first
  // thread starts, and threads write to different elements.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the thread runs; the rest is captured by
    // reference and lives until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Neighbouring threads start with different methods and each alternates, so list and get
        // overlap. Over 25 rounds an even t makes 13 list calls and 12 get calls, an odd t the
        // reverse, 100 of each in total.
        const bool list = (t + i) % 2 == 0;
        auto r = Call(list ? ListPairV1 : GetPairV1, list ? list_params : get_params);
        // Failures are counted instead of asserted inside the thread. Exactly one outcome and
        // success are checked first, so Data is compared only for a call that answered properly.
        if (r->OutcomeCount() != 1 || !r->IsSuccess() ||
            JsonLine(r->Data()) != JsonLine(list ? list_once : get_once)) {
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::vector<int>(8, 0), wrong);
  // Compares the two counts with each other, not with a number: what matters is that no status
  // stays taken.
  EXPECT_EQ(TevSvrDebugGetCalls(), TevSvrDebugPutCalls());
}

}  // namespace
}  // namespace list_get_test
