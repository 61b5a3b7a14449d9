// AttrWriter: which shapes of "additional" select which names, and the shape
// of records written through the writer.
#include "common/attr_writer.h"

#include <string>
#include <utility>
#include <vector>

#include "harness/harness.h"

namespace {

// Builds a client record the way the loaders do.
Json::Value BuildRecord(const VORN_TEV::AttrWriter& writer) {
  // Starts as a null value; the first write turns it into an object.
  Json::Value record;
  writer.Write(record, "id", "X");
  writer.Write(record, "name", "N");
  // Goes through WriteAddition, so the list appears, under "additional", only when the writer's
  // names include "sync_shares". The shape of the record therefore shows what the writer selected.
  writer.WriteAddition(record, "sync_shares", vorn_test::ParseJson(R"(["A","B"])"));
  return record;
}

class AttrWriterTest : public vorn_test::IsolatedTest {};

// Only strings standing directly in an array count, and they must match exactly, case and blanks
// included. Other elements are passed over without spoiling their neighbours: [1, "sync_shares",
// null] still selects the name, while [["sync_shares"]] does not, because the string sits one
// level too deep.
TEST_F(AttrWriterTest, ShapesOfAdditional) {
  struct Case {
    const char* label;
    Json::Value additional;
    bool selects;  // whether "sync_shares" is requested
  };
  const std::vector<Case> cases = {
      {"null", Json::Value(), false},
      {"empty array", Json::Value(Json::arrayValue), false},
      {"number", Json::Value(5), false},
      {"bool", Json::Value(true), false},
      {"object", vorn_test::ParseJson(R"({"sync_shares": true})"), false},
      {"plain string", Json::Value("sync_shares"), false},
      {"array of the name", vorn_test::ParseJson(R"(["sync_shares"])"), true},
      {"number, name, null", vorn_test::ParseJson(R"([1, "sync_shares", null])"), true},
      {"upper case", vorn_test::ParseJson(R"(["SYNC_SHARES"])"), false},
      {"trailing blank", vorn_test::ParseJson(R"(["sync_shares "])"), false},
      {"leading blank", vorn_test::ParseJson(R"([" sync_shares"])"), false},
      {"unknown name", vorn_test::ParseJson(R"(["no_such_attribute"])"), false},
      {"unknown and known", vorn_test::ParseJson(R"(["no_such_attribute", "sync_shares"])"), true},
      {"named twice", vorn_test::ParseJson(R"(["sync_shares", "sync_shares"])"), true},
      {"nested array", vorn_test::ParseJson(R"([["sync_shares"]])"), false},
      {"object element", vorn_test::ParseJson(R"([{"sync_shares": "sync_shares"}])"), false},
  };
  // The two records that any row can give. Whole values are compared, so without a selected name
  // the "additional" member must be missing altogether; an empty object there would fail the row.
  const Json::Value plain = vorn_test::ParseJson(R"({"id":"X","name":"N"})");
  const Json::Value full =
      vorn_test::ParseJson(R"({"id":"X","name":"N","additional":{"sync_shares":["A","B"]}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VORN_TEV::AttrWriter constructed(c.additional);
    VORN_TEV::AttrWriter initialised;
    initialised.init(c.additional);
    // Names given to the constructor and names given to init() must lead to the same selection.
    // Each writer is judged by its answer and by the record it builds, so the two cannot drift
    // apart.
    for (const VORN_TEV::AttrWriter* w : {&constructed, &initialised}) {
      EXPECT_EQ(c.selects, w->HasAddition("sync_shares"));
      EXPECT_EQ(c.selects ? full : plain, BuildRecord(*w));
    }
  }
}

// The empty name is asked for as well: with no names held, even "" must not count as selected.
TEST_F(AttrWriterTest, DefaultWriterSelectsNothing) {
  VORN_TEV::AttrWriter writer;
  EXPECT_FALSE(writer.HasAddition("sync_shares"));
  EXPECT_FALSE(writer.HasAddition(""));
  EXPECT_EQ(vorn_test::ParseJson(R"({"id":"X","name":"N"})"), BuildRecord(writer));
}

// The name "b" is in both lists and would be found whether init() merged or replaced. The proof
// lies in the other two: "a" must be gone and "c" must have arrived.
TEST_F(AttrWriterTest, InitReplacesEarlierNames) {
  VORN_TEV::AttrWriter writer(vorn_test::ParseJson(R"(["a", "b"])"));
  writer.init(vorn_test::ParseJson(R"(["b", "c"])"));
  EXPECT_FALSE(writer.HasAddition("a"));
  EXPECT_TRUE(writer.HasAddition("b"));
  EXPECT_TRUE(writer.HasAddition("c"));
  // Since "c" was selected until here, its false below shows that an unusable value still clears
  // the earlier names.
  writer.init(Json::Value("c"));  // not an array: selects nothing
  EXPECT_FALSE(writer.HasAddition("b"));
  EXPECT_FALSE(writer.HasAddition("c"));
}

// An empty string is a name like any other: it selects itself and does not act as a wildcard for
// the rest.
TEST_F(AttrWriterTest, EmptyNameCanBeRequested) {
  VORN_TEV::AttrWriter writer(vorn_test::ParseJson(R"([""])"));
  EXPECT_TRUE(writer.HasAddition(""));
  EXPECT_FALSE(writer.HasAddition("sync_shares"));
}

TEST_F(AttrWriterTest, UnrequestedAdditionChangesNothing) {
  VORN_TEV::AttrWriter writer(vorn_test::ParseJson(R"(["other"])"));
  Json::Value record = vorn_test::ParseJson(R"({"id":"X","name":"N"})");
  const Json::Value before = record;
  writer.WriteAddition(record, "sync_shares", Json::Value("v"));
  EXPECT_EQ(before, record);

  // A null record is the stricter case: in jsoncpp a mere lookup of "additional" through the
  // non-const operator[] would turn it into an object, so the name has to be checked before the
  // record is touched.
  Json::Value null_record;
  writer.WriteAddition(null_record, "sync_shares", Json::Value("v"));
  EXPECT_TRUE(null_record.isNull());
}

TEST_F(AttrWriterTest, WriteReplacesAndCopies) {
  VORN_TEV::AttrWriter writer;
  Json::Value record;
  Json::Value value = vorn_test::ParseJson(R"(["s1"])");
  writer.Write(record, "sync_shares", value);  // plain writes ignore the names
  writer.Write(record, "id", "old");
  writer.Write(record, "id", "new");
  // If the record shared the array with the caller, "s2" would show up in the comparison below.
  value.append("s2");  // the record holds its own copy
  EXPECT_EQ(vorn_test::ParseJson(R"({"id":"new","sync_shares":["s1"]})"), record);
}

// The moving overloads write what the copying ones write; an unrequested
// addition does not consume the value.
TEST_F(AttrWriterTest, MovingWritesMatchCopyingOnes) {
  VORN_TEV::AttrWriter writer(vorn_test::ParseJson(R"(["sync_shares"])"));
  Json::Value copied;
  Json::Value moved;
  const Json::Value shares = vorn_test::ParseJson(R"(["s1","s2"])");
  writer.Write(copied, "id", shares[0]);
  writer.WriteAddition(copied, "sync_shares", shares);
  // Separate copies are given away, so that "shares" stays whole as the reference for the checks
  // that follow.
  Json::Value id = shares[0];
  Json::Value list = shares;
  writer.Write(moved, "id", std::move(id));
  writer.WriteAddition(moved, "sync_shares", std::move(list));
  // Equality alone would also hold if both overloads were wrong in the same way, hence the literal
  // record after it.
  EXPECT_EQ(copied, moved);
  EXPECT_EQ(vorn_test::ParseJson(R"({"id":"s1","additional":{"sync_shares":["s1","s2"]}})"), moved);

  Json::Value kept = shares;
  writer.WriteAddition(moved, "other", std::move(kept));
  // Reading the value after std::move is meaningful here: the move is only a cast, and a writer
  // that skips the name must leave the value with its owner.
  EXPECT_EQ(shares, kept);
  EXPECT_FALSE(moved["additional"].isMember("other"));
}

TEST_F(AttrWriterTest, AdditionsShareOneAdditionalObject) {
  VORN_TEV::AttrWriter writer(vorn_test::ParseJson(R"(["a", "b"])"));
  Json::Value record;
  writer.Write(record, "id", "X");
  // Creates "additional" with a = 1. Then "c" is dropped as unrequested, "b" joins the same
  // object, and the second write of "a" replaces 1 with 10 without disturbing "b".
  writer.WriteAddition(record, "a", 1);
  writer.WriteAddition(record, "c", 3);
  writer.WriteAddition(record, "b", "two");
  writer.WriteAddition(record, "a", 10);
  EXPECT_EQ(vorn_test::ParseJson(R"({"id":"X","additional":{"a":10,"b":"two"}})"), record);
}

TEST_F(AttrWriterTest, OneWriterServesManyRecords) {
  const VORN_TEV::AttrWriter writer(vorn_test::ParseJson(R"(["sync_shares"])"));
  const Json::Value full =
      vorn_test::ParseJson(R"({"id":"X","name":"N","additional":{"sync_shares":["A","B"]}})");
  // Each round fills a fresh record, so three equal results show that writing uses up none of the
  // selection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(full, BuildRecord(writer));
  EXPECT_TRUE(writer.HasAddition("sync_shares"));
}

}  // namespace
