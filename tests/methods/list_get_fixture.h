// Shared pieces of the list and get tests: a registry builder that writes
// real section files, the status file of the synchronisation service, and
// calls of the real handlers.
//
// Thread-safety: test-thread only.
#ifndef VORN_TESTS_METHODS_LIST_GET_FIXTURE_H_
#define VORN_TESTS_METHODS_LIST_GET_FIXTURE_H_

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "module/pair_api.h"
#include "platform/tev_svr_debug.h"
#include "platform/vlibc_debug.h"
#include "platform/webapi.h"
#include "testkit/json_line.h"
#include "testkit/registry_text.h"

namespace list_get_test {

using vorn_test::ClientSection;
using vorn_test::RenderSections;
using vorn_test::Section;

// A share paired to `running_id`, its "CompleteID" derived from it.
inline Section Share(const std::string& share, const std::string& running_id) {
  return vorn_test::ShareSection(share, running_id, "c-" + running_id);
}
inline Section ShareWithoutRunningId(const std::string& share) {
  return {"SHARE_" + share, {{"CompleteID", "x"}}};
}
inline Section ClientWithoutName(const std::string& id) {
  return {"CLIENTID_" + id, {{"Version", "2"}}};
}
// "PairedClientInfo" with the multi-source marker in "clientID" only: list
// and get never read it.
inline Section PairedInfo() {
  return {"PairedClientInfo", {{"clientID", vorn_test::kMultiSourceMarker}}};
}

inline void WriteRegistry(const std::vector<Section>& sections) {
  vorn_test::WriteFile(vorn_test::kRegistryPath, RenderSections(sections));
}

// The service's status: the client it reports, as section "Server".
inline void WriteStatus(const vorn_test::Pairs& pairs) {
  vorn_test::WriteFile(vorn_test::kStatusPath, RenderSections({{"Server", pairs}}));
}

using vorn_test::ParseJson;

using vorn_test::JsonLine;

// JSON text in one canonical form: compares values whatever the integer
// kind ("total" is unsigned, a parsed number signed).
inline std::string Canon(const std::string& json) { return JsonLine(ParseJson(json)); }

// Calls a handler with the parameters given as JSON text ("" for none).
inline std::unique_ptr<VORN::APIResponse> Call(VORN::APIHandler handler,
                                               const std::string& params = "") {
  VORN::APIRequest request(params.empty() ? Json::Value(Json::objectValue) : ParseJson(params));
  auto response = std::make_unique<VORN::APIResponse>();
  handler(&request, response.get());
  return response;
}

// Asserts that a call was answered once, with success.
inline ::testing::AssertionResult Succeeded(const VORN::APIResponse& r) {
  if (r.OutcomeCount() != 1) {
    return ::testing::AssertionFailure() << "answered " << r.OutcomeCount() << " times";
  }
  if (!r.IsSuccess()) return ::testing::AssertionFailure() << "error " << r.ErrorCode();
  return ::testing::AssertionSuccess();
}

// Asserts that a call was answered once, with `code`, a null error value and
// no result.
inline ::testing::AssertionResult FailedWith(const VORN::APIResponse& r, int code) {
  if (r.OutcomeCount() != 1) {
    return ::testing::AssertionFailure() << "answered " << r.OutcomeCount() << " times";
  }
  if (r.IsSuccess()) return ::testing::AssertionFailure() << "success " << JsonLine(r.Data());
  if (r.ErrorCode() != code) return ::testing::AssertionFailure() << "error " << r.ErrorCode();
  if (!r.Errors().isNull()) return ::testing::AssertionFailure() << "error value not null";
  if (!r.Data().isNull()) return ::testing::AssertionFailure() << "result not null";
  return ::testing::AssertionSuccess();
}

// The "id" members of the records of an array, in order.
inline std::vector<std::string> Ids(const Json::Value& records) {
  std::vector<std::string> ids;
  for (const Json::Value& r : records) ids.push_back(r["id"].asString());
  return ids;
}

class ListGetTest : public vorn_test::IsolatedTest {};

}  // namespace list_get_test

#endif  // VORN_TESTS_METHODS_LIST_GET_FIXTURE_H_
