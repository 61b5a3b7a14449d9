// Which request parameters each handler reads, in which order, with which
// default, and under which conditions (registry missing, single-source
// layout, a failed "id").
#include <string>
#include <vector>

#include "harness/harness.h"
#include "module/pair_api.h"
#include "platform/webapi.h"

namespace {

// Runs a table of calls, each against a fresh directory that holds one of the two registries below
// or none, and compares the reads that the request logged with the expected ones, name and default
// alike. The request keeps the log itself, so a row needs only a handler, a registry text,
// parameters and the expected list. The marker in clientID makes this first registry multi-source;
// the second one names client X there, the layout that delete converts.
constexpr const char kMultiSrc[] =
    "[PairedClientInfo]\n\tclientID=\"TEVMULTI-SRC-SUPPORT\"\n"
    "[SHARE_A]\n\tRunningID=\"X\"\n\tCompleteID=\"c\"\n"
    "[CLIENTID_X]\n\tServerName=\"N\"\n";
constexpr const char kSingleSrc[] =
    "[PairedClientInfo]\n\tclientID=\"X\"\n\tserverName=\"N\"\n"
    "[SHARE_A]\n\tRunningID=\"X\"\n\tCompleteID=\"c\"\n";

typedef std::vector<VORN::APIRequest::Read> Reads;

// An expected read whose default is a null value; in this table that is every read but
// sort_direction.
VORN::APIRequest::Read R(const char* name) { return {name, Json::Value()}; }

// Builds a JSON object from name and value pairs; a repeated name keeps the last value.
Json::Value Obj(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value v(Json::objectValue);
  for (const auto& m : members) v[m.first] = m.second;
  return v;
}

struct ReadCase {
  const char* name;
  VORN::APIHandler handler;
  const char* registry;  // nullptr: no registry file
  // A null value stands for a request with no parameters.
  Json::Value params;
  Reads expected;
};

class ParamReadsTest : public vorn_test::IsolatedTest {};

TEST_F(ParamReadsTest, EachHandlerReadsItsParametersInOrder) {
  const Json::Value shareIds = Obj({{"id", "A"}, {"id_type", "sync_share"}});
  // list reads these four with or without a registry. additional comes last and needs the file,
  // but an offset of -1 does not prevent it.
  const Reads listBeforeFile = {
      {"sort_direction", Json::Value("asc")}, R("sort_by"), R("offset"), R("limit")};
  Reads listAll = listBeforeFile;
  listAll.push_back(R("additional"));

  const std::vector<ReadCase> cases = {
      {"list without registry: no additional", ListPairV1, nullptr, Json::Value(), listBeforeFile},
      {"list with registry", ListPairV1, kMultiSrc, Json::Value(), listAll},
      {"list with bad paging still reads additional first", ListPairV1, kMultiSrc,
       Obj({{"offset", -1}}), listAll},
      {"get without registry reads nothing", GetPairV1, nullptr, Obj({{"id", "X"}}), {}},
      {"get with registry", GetPairV1, kMultiSrc, Obj({{"id", "X"}}), {R("additional"), R("id")}},
      {"delete without registry reads nothing", DeletePairV1, nullptr, shareIds, {}},
      {"delete converting reads nothing", DeletePairV1, kSingleSrc, shareIds, {}},
      {"delete multi-source", DeletePairV1, kMultiSrc, shareIds, {R("id"), R("id_type")}},
      {"delete with missing id stops before id_type",
       DeletePairV1,
       kMultiSrc,
       Json::Value(),
       {R("id")}},
      {"delete with numeric id stops before id_type",
       DeletePairV1,
       kMultiSrc,
       Obj({{"id", 5}, {"id_type", "sync_share"}}),
       {R("id")}},
      {"delete with missing id_type",
       DeletePairV1,
       kMultiSrc,
       Obj({{"id", "A"}}),
       {R("id"), R("id_type")}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // delete can rewrite the registry, and a row with a null registry needs the path absent, so no
    // file may carry over from the row before.
    vorn_test::FreshEtcDir();
    if (c.registry != nullptr) vorn_test::WriteFile(vorn_test::kRegistryPath, c.registry);
    VORN::APIRequest request(c.params.isNull() ? Json::Value(Json::objectValue) : c.params);
    VORN::APIResponse response;
    c.handler(&request, &response);
    EXPECT_EQ(1, response.OutcomeCount());
    // Ends the test on a length mismatch, since the loop below indexes the log by the expected
    // size. For the rows that expect {} this is the whole check: nothing was read.
    ASSERT_EQ(c.expected.size(), request.ReadLog().size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(c.expected[i].first, request.ReadLog()[i].first) << "read " << i;
      EXPECT_EQ(c.expected[i].second, request.ReadLog()[i].second) << "default of read " << i;
    }
  }
}

}  // namespace
