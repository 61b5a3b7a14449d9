// VORN::APIRequest and VORN::APIResponse: parameter lookup, copies, and the
// outcome record that tests use to check a handler answered once.
#include <json/json.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "platform/webapi.h"

namespace {

// Checks the two objects a web API handler works with: the request it reads parameters from and
// the response it records its outcome in. The request tests build an APIRequest from parsed JSON
// and look members up with a default to fall back on. The response tests call SetSuccess and
// SetError in various orders, then read back the flags, data, errors and outcome count. A response
// given a ResultWriter passes success data on to it, while one without a writer keeps its own
// copy.
class WebApiRequestTest : public vorn_test::IsolatedTest {};

TEST_F(WebApiRequestTest, GetParamReturnsTheTypedValueOrTheDefault) {
  const VORN::APIRequest request(vorn_test::ParseJson(
      R"({"offset":1,"sort_by":"name","additional":["sync_shares"],"gone":null})"));
  EXPECT_EQ(Json::Value(1), request.GetParam("offset", Json::Value()));
  EXPECT_TRUE(request.GetParam("offset", Json::Value()).isInt());
  EXPECT_EQ(Json::Value("name"), request.GetParam("sort_by", Json::Value()));
  EXPECT_EQ(vorn_test::ParseJson(R"(["sync_shares"])"),
            request.GetParam("additional", Json::Value()));
  // A member that is present with null is present: the default does not apply.
  EXPECT_TRUE(request.GetParam("gone", Json::Value("asc")).isNull());
  EXPECT_EQ(Json::Value("asc"), request.GetParam("sort_direction", Json::Value("asc")));
  // With a null default, an absent member reads the same as one present with null. A caller that
  // must tell them apart needs a non-null default, as in the "gone" lookup above.
  EXPECT_TRUE(request.GetParam("limit", Json::Value()).isNull());
  // Lookups add nothing to the request.
  EXPECT_EQ(4u, request.Params().size());
}

TEST_F(WebApiRequestTest, DefaultIsCopiedAndParamsAreOwned) {
  Json::Value params = vorn_test::ParseJson(R"({"id":["a"]})");
  VORN::APIRequest request(params);
  // Changes only the caller's value: if the request shared it, "id" would now have two elements
  // instead of one.
  params["id"].append("b");
  EXPECT_EQ(1u, request.GetParam("id", Json::Value()).size());

  Json::Value def(Json::arrayValue);
  Json::Value got = request.GetParam("none", def);
  got.append(1);
  EXPECT_EQ(0u, def.size());
}

TEST_F(WebApiRequestTest, NonObjectParamsCarryNoParameter) {
  for (const char* text : {"[1,2]", "\"id\"", "7", "null"}) {
    SCOPED_TRACE(text);
    VORN::APIRequest request(vorn_test::ParseJson(text));
    EXPECT_TRUE(request.Params().isObject());
    EXPECT_EQ(0u, request.Params().size());
    // "0" looks like the index of the first element of [1,2], but parameters are found by member
    // name only, so the default comes back.
    EXPECT_EQ(Json::Value("d"), request.GetParam("0", Json::Value("d")));
  }
  VORN::APIRequest empty;
  EXPECT_TRUE(empty.Params().isObject());
  EXPECT_TRUE(empty.GetParam("id", Json::Value()).isNull());
}

class WebApiResponseTest : public vorn_test::IsolatedTest {};

// IsSuccess is false here just as after an error, and ErrorCode is 0 just as after a success, so
// it is OutcomeCount 0 that shows a handler has not answered yet.
TEST_F(WebApiResponseTest, StartsWithoutOutcome) {
  VORN::APIResponse response;
  EXPECT_EQ(0, response.OutcomeCount());
  EXPECT_FALSE(response.IsSuccess());
  EXPECT_EQ(0, response.ErrorCode());
  EXPECT_TRUE(response.Data().isNull());
  EXPECT_TRUE(response.Errors().isNull());
}

// A host's writer gets the data inside SetSuccess, while the handler's
// value still exists, once per SetSuccess; the response keeps no copy.
TEST_F(WebApiResponseTest, SuccessGoesToTheHostsWriterWithoutACopy) {
  struct Writer : VORN::APIResponse::ResultWriter {
    // Turns the data into text at once, because the handler's value is destroyed at the end of the
    // block below and a kept reference would dangle.
    void Write(const Json::Value& data) override { written.push_back(data.toStyledString()); }
    std::vector<std::string> written;
  } writer;
  VORN::APIResponse response(&writer);
  {
    Json::Value data = vorn_test::ParseJson(R"({"total":1})");
    response.SetSuccess(data);
  }
  ASSERT_EQ(1u, writer.written.size());
  // Both sides are parsed, so the spacing and line breaks that toStyledString adds do not matter.
  EXPECT_EQ(vorn_test::ParseJson(R"({"total":1})"), vorn_test::ParseJson(writer.written[0]));
  EXPECT_TRUE(response.IsSuccess());
  EXPECT_TRUE(response.Data().isNull()) << "no copy is kept";
  response.SetSuccess(Json::Value(2));
  ASSERT_EQ(2u, writer.written.size());
  EXPECT_EQ("2\n", writer.written[1]);
  response.SetError(709, Json::Value());
  EXPECT_EQ(2u, writer.written.size()) << "an error is not written";
  EXPECT_FALSE(response.IsSuccess());
  // Two successes and one error make three outcomes, although the writer saw only the two
  // successes.
  EXPECT_EQ(3, response.OutcomeCount());
}

TEST_F(WebApiResponseTest, SuccessAndErrorKeepCopies) {
  VORN::APIResponse ok;
  {
    Json::Value data = vorn_test::ParseJson(R"({"clients":[{"id":"x"}],"total":1})");
    ok.SetSuccess(data);
    // If the response still referred to the caller's value, Data() would show a total of 99 below
    // instead of 1.
    data["total"] = 99;
  }  // the caller's value is gone; the response has its own
  EXPECT_EQ(1, ok.OutcomeCount());
  EXPECT_TRUE(ok.IsSuccess());
  EXPECT_EQ(vorn_test::ParseJson(R"({"clients":[{"id":"x"}],"total":1})"), ok.Data());

  VORN::APIResponse failed;
  {
    Json::Value errors = vorn_test::ParseJson(R"({"line":3,"sec":"s","key":"k"})");
    failed.SetError(709, errors);
    errors.clear();
  }
  EXPECT_EQ(1, failed.OutcomeCount());
  EXPECT_FALSE(failed.IsSuccess());
  EXPECT_EQ(709, failed.ErrorCode());
  EXPECT_EQ(vorn_test::ParseJson(R"({"line":3,"sec":"s","key":"k"})"), failed.Errors());
  EXPECT_TRUE(failed.Data().isNull());

  // Null is valid success data, so a null Data() does not by itself mean that the handler failed
  // or stayed silent.
  VORN::APIResponse null_success;
  null_success.SetSuccess(Json::Value());
  EXPECT_TRUE(null_success.IsSuccess());
  EXPECT_TRUE(null_success.Data().isNull());
}

TEST_F(WebApiResponseTest, EveryOutcomeIsCountedAndTheLastOneHolds) {
  VORN::APIResponse response;
  response.SetError(401, Json::Value());
  response.SetSuccess(Json::Value("late"));
  EXPECT_EQ(2, response.OutcomeCount());
  EXPECT_TRUE(response.IsSuccess());
  // The later success must also reset the 401 left by the first outcome; the error that follows
  // must in turn drop the "late" data.
  EXPECT_EQ(0, response.ErrorCode());
  EXPECT_EQ(Json::Value("late"), response.Data());

  response.SetError(114, Json::Value());
  EXPECT_EQ(3, response.OutcomeCount());
  EXPECT_FALSE(response.IsSuccess());
  EXPECT_EQ(114, response.ErrorCode());
  EXPECT_TRUE(response.Data().isNull());
}

}  // namespace
