// The method table as the host reads it through GetAPITable.
#include <cstring>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "module/pair_api.h"

namespace {

// Checks that GetAPITable returns the address of gTable on repeated calls, and that a walk from
// there meets the three methods in order and then a record with every field zero.
class TableTest : public vorn_test::IsolatedTest {};

TEST_F(TableTest, GetAPITableIsStable) {
  const VORN::APIMethod* first = GetAPITable();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(&gTable[0], first);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(first, GetAPITable());
}

TEST_F(TableTest, ThreeMethodsThenTheAllZeroRecord) {
  struct Want {
    const char* method;
    VORN::APIHandler handler;
  };
  const std::vector<Want> want = {
      {"list", ListPairV1}, {"get", GetPairV1}, {"delete", DeletePairV1}};

  // Read as the host does: records until the all-zero one.
  const VORN::APIMethod* rec = GetAPITable();
  size_t n = 0;
  // The walk ends only when all four fields are zero, so a record with just one field missing is
  // still compared, and fails.
  for (; rec[n].api != nullptr || rec[n].method != nullptr || rec[n].handler != nullptr ||
         rec[n].version != 0;
       ++n) {
    // Keeps want[n] in range, and bounds the walk if no end record comes.
    ASSERT_LT(n, want.size()) << "more records than methods";
    SCOPED_TRACE(want[n].method);
    EXPECT_STREQ("VORN.TEV.Server.Pair", rec[n].api);
    EXPECT_EQ(1, rec[n].version);
    EXPECT_STREQ(want[n].method, rec[n].method);
    EXPECT_EQ(want[n].handler, rec[n].handler);
  }
  EXPECT_EQ(want.size(), n);
  EXPECT_EQ(nullptr, rec[n].api);
  EXPECT_EQ(0, rec[n].version);
  EXPECT_EQ(nullptr, rec[n].method);
  EXPECT_EQ(nullptr, rec[n].handler);
  // Three methods plus the end record; the walk cannot see a record placed after the end.
  EXPECT_EQ(4u, sizeof gTable / sizeof gTable[0]);
}

}  // namespace
