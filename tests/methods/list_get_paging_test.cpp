// Sorting and paging through the list handler: "total", "offset", limits,
// directions, lenient parameters and the 402 answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json_sorter.h"
#include "methods/list_get_fixture.h"

namespace list_get_test {
namespace {

// Three clients whose name order (Alpha, beta, gamma: c2, c1, c3) differs
// from their ID order (c1, c2, c3).
class PagingTest : public ListGetTest {
 protected:
  void SetUp() override {
    ListGetTest::SetUp();
    WriteRegistry({Share("s3", "c3"), ClientSection("c3", "gamma"), Share("s1", "c1"),
                   ClientSection("c1", "beta"), Share("s2", "c2"), ClientSection("c2", "Alpha")});
  }
};

struct PageCase {
  const char* params;
  std::vector<std::string> ids;  // "clients" in order
  int offset;                    // "offset" answered
};

TEST_F(PagingTest, PagesAndOrders) {
  const PageCase kCases[] = {
      {"", {"c1", "c2", "c3"}, 0},
      {R"({"offset":1,"limit":1})", {"c2"}, 1},
      {R"({"offset":0,"limit":2})", {"c1", "c2"}, 0},
      {R"({"offset":1,"limit":2147483647})", {"c2", "c3"}, 1},
      {R"({"offset":2,"limit":-1})", {"c3"}, 2},
      {R"({"offset":3})", {}, 3},
      {R"({"offset":100,"limit":5})", {}, 100},
      {R"({"offset":2147483647,"limit":2147483647})", {}, 2147483647},
      // Mistyped paging values keep their presets.
      {R"({"offset":"1"})", {"c1", "c2", "c3"}, 0},
      {R"({"limit":"1"})", {"c1", "c2", "c3"}, 0},
      {R"({"offset":1.5,"limit":true})", {"c1", "c2", "c3"}, 0},
      {R"({"offset":[1],"limit":{"n":1}})", {"c1", "c2", "c3"}, 0},
      // Sorting.
      {R"({"sort_by":"name"})", {"c2", "c1", "c3"}, 0},
      {R"({"sort_by":"name","sort_direction":"asc"})", {"c2", "c1", "c3"}, 0},
      {R"({"sort_by":"name","sort_direction":"desc"})", {"c3", "c1", "c2"}, 0},
      {R"({"sort_by":"id","sort_direction":"desc"})", {"c3", "c2", "c1"}, 0},
      {R"({"sort_by":"name","sort_direction":"desc","offset":1,"limit":1})", {"c1"}, 1},
      {R"({"sort_by":"name","sort_direction":"DESC"})", {"c2", "c1", "c3"}, 0},
      {R"({"sort_by":"name","sort_direction":"desc "})", {"c2", "c1", "c3"}, 0},
      {R"({"sort_by":"name","sort_direction":"descending"})", {"c2", "c1", "c3"}, 0},
      // Any JSON type other than a string means increasing, and never throws.
      {R"({"sort_by":"name","sort_direction":["desc"]})", {"c2", "c1", "c3"}, 0},
      {R"({"sort_by":"name","sort_direction":{"desc":"desc"}})", {"c2", "c1", "c3"}, 0},
      {R"({"sort_by":"name","sort_direction":1})", {"c2", "c1", "c3"}, 0},
      {R"({"sort_by":"name","sort_direction":-1.5})", {"c2", "c1", "c3"}, 0},
      {R"({"sort_by":"name","sort_direction":true})", {"c2", "c1", "c3"}, 0},
      {R"({"sort_by":"name","sort_direction":null})", {"c2", "c1", "c3"}, 0},
      // No usable sort key: ID order whatever the direction.
      {R"({"sort_direction":"desc"})", {"c1", "c2", "c3"}, 0},
      {R"({"sort_by":5,"sort_direction":"desc"})", {"c1", "c2", "c3"}, 0},
      {R"({"sort_by":["name"],"sort_direction":"desc"})", {"c1", "c2", "c3"}, 0},
      {R"({"sort_by":"","sort_direction":"desc"})", {"c1", "c2", "c3"}, 0},
  };
  for (const PageCase& c : kCases) {
    SCOPED_TRACE(c.params);
    auto list = Call(ListPairV1, c.params);
    ASSERT_TRUE(Succeeded(*list));
    const Json::Value& data = list->Data();
    EXPECT_EQ(c.ids, Ids(data["clients"]));
    ASSERT_TRUE(data["clients"].isArray());
    // "total" is the size of the page, not the number of all clients.
    ASSERT_TRUE(data["total"].isUInt());
    EXPECT_EQ(c.ids.size(), data["total"].asUInt());
    ASSERT_TRUE(data["offset"].isInt());
    EXPECT_EQ(c.offset, data["offset"].asInt());
    EXPECT_EQ(3u, data.size()) << JsonLine(data);
    for (const Json::Value& record : data["clients"]) {
      EXPECT_EQ((std::vector<std::string>{"id", "name"}), record.getMemberNames());
    }
  }
}

// Limit 0 asks for the number of all clients alone.
TEST_F(PagingTest, LimitZeroAnswersOnlyTheTotal) {
  for (const char* params : {R"({"limit":0})", R"({"limit":0,"offset":7,"sort_by":"name"})",
                             R"({"limit":0,"additional":["sync_shares"]})"}) {
    SCOPED_TRACE(params);
    auto list = Call(ListPairV1, params);
    ASSERT_TRUE(Succeeded(*list));
    EXPECT_EQ(Canon(R"({"total":3})"), JsonLine(list->Data()));
    EXPECT_TRUE(list->Data()["total"].isUInt());
  }
}

// A member that records lack at the top level sorts without fault, in any
// order, and the page still holds every client.
TEST_F(PagingTest, SortByAMemberRecordsLack) {
  for (const char* dir : {"asc", "desc"}) {
    auto list = Call(ListPairV1, std::string(R"({"sort_by":"sync_shares","sort_direction":")") +
                                     dir + R"(","additional":["sync_shares"]})");
    ASSERT_TRUE(Succeeded(*list));
    std::vector<std::string> ids = Ids(list->Data()["clients"]);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ((std::vector<std::string>{"c1", "c2", "c3"}), ids);
    EXPECT_EQ(3u, list->Data()["total"].asUInt());
  }
}

TEST_F(PagingTest, OutOfRangePagingIs402) {
  for (const char* params :
       {R"({"offset":-1})", R"({"limit":-2})", R"({"offset":-2147483648,"limit":0})",
        R"({"limit":-2147483648})", R"({"offset":-1,"limit":-2,"sort_by":"name"})"}) {
    SCOPED_TRACE(params);
    EXPECT_TRUE(FailedWith(*Call(ListPairV1, params), 402));
    // The handler logs nothing itself.
    EXPECT_TRUE(vorn_test::SyslogLines().empty());
  }
}

// The loader's failure is answered before the paging values are looked at.
TEST_F(PagingTest, LoaderFailureWinsOverBadPaging) {
  VLIBCFaultArm(VLIBC_FAULT_ENUM_SECTION, 1, 0);
  EXPECT_TRUE(FailedWith(*Call(ListPairV1, R"({"offset":-1,"limit":-2})"), 705));
  TevSvrFaultArm(1);
  EXPECT_TRUE(FailedWith(*Call(ListPairV1, R"({"offset":-1})"), 700));
  EXPECT_EQ(2, TevSvrDebugPutCalls());
}

// Many clients with equal names sort without fault in both directions, and
// the pages of a sorted list together hold every client once.
TEST_F(ListGetTest, ManyEqualNamesPageTogether) {
  std::vector<Section> registry;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "id" + std::to_string(1000 + i);
    registry.push_back(Share("s" + std::to_string(i), id));
    registry.push_back(ClientSection(id, i % 2 == 0 ? "Same" : "same"));
  }
  WriteRegistry(registry);
  for (const char* dir : {"asc", "desc"}) {
    SCOPED_TRACE(dir);
    auto all =
        Call(ListPairV1, std::string(R"({"sort_by":"name","sort_direction":")") + dir + R"("})");
    ASSERT_TRUE(Succeeded(*all));
    std::vector<std::string> ids = Ids(all->Data()["clients"]);
    ASSERT_EQ(200u, ids.size());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids.end(), std::adjacent_find(ids.begin(), ids.end()));
  }
  // Without a sort key pages cut the ID order.
  std::vector<std::string> paged;
  for (int offset = 0; offset < 200; offset += 30) {
    auto page = Call(ListPairV1, R"({"limit":30,"offset":)" + std::to_string(offset) + "}");
    ASSERT_TRUE(Succeeded(*page));
    for (const std::string& id : Ids(page->Data()["clients"])) paged.push_back(id);
  }
  std::vector<std::string> sorted = paged;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, paged);
  EXPECT_EQ(200u, paged.size());
}

// list answers exactly what the sorter makes of the records in client-ID
// order, for every key, direction and page, including the order of clients
// whose names compare equal (the sort is not stable, so that order is the
// sort's own and must come out the same).
TEST_F(ListGetTest, PagesEqualTheSortersPagesOfTheIdOrder) {
  std::vector<Section> registry;
  const char* const kNames[] = {"Same", "same", "SAME", "other", "Other", ""};
  for (int i = 0; i < 300; ++i) {
    const std::string id = (i % 3 == 0 ? "ID" : "id") + std::to_string((i * 7919) % 1000);
    registry.push_back(Share("s" + std::to_string(i) + (i % 4 == 0 ? ",x" : ""), id));
    registry.push_back(ClientSection(id, kNames[i % 6]));
  }
  WriteRegistry(registry);
  auto all = Call(ListPairV1, R"({"additional":["sync_shares"]})");
  ASSERT_TRUE(Succeeded(*all));
  std::vector<Json::Value> id_order;
  for (const Json::Value& record : all->Data()["clients"]) id_order.push_back(record);
  ASSERT_EQ(300u, id_order.size());

  for (const char* key : {"name", "id", "additional", "nothing"}) {
    for (const bool decreasing : {false, true}) {
      for (const auto& page :
           std::vector<std::pair<int, int>>{{0, -1}, {7, 50}, {290, 20}, {0, 0}}) {
        SCOPED_TRACE(std::string(key) + (decreasing ? " desc " : " asc ") +
                     std::to_string(page.first) + "/" + std::to_string(page.second));
        VORN_TEV::JsonCompare criterion;
        criterion.SetSortBy(key);
        criterion.SetSortDecreasing(decreasing);
        Json::Value expected;
        ASSERT_EQ(0, VORN_TEV::JsonSorter(criterion).SortAndFilterJsonByKey(
                         expected, "clients", id_order, page.first, page.second));
        Json::Value params = ParseJson(R"({"additional":["sync_shares"]})");
        params["sort_by"] = key;
        params["sort_direction"] = decreasing ? "desc" : "asc";
        params["offset"] = page.first;
        params["limit"] = page.second;
        auto answer = Call(ListPairV1, JsonLine(params));
        ASSERT_TRUE(Succeeded(*answer));
        EXPECT_EQ(expected, answer->Data());
      }
    }
  }
}

}  // namespace
}  // namespace list_get_test
