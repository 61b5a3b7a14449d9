// The module loader: loading real shared libraries, reading their tables,
// dispatching, and refusing what it cannot use with a clear message.
//
// The test modules are built from webapi_test_module.cpp; their paths come
// in as WEBAPI_TEST_MODULE_<KIND> definitions.
#include "platform/webapi/module_loader.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"

namespace {

using Lookup = VORN::ModuleLoader::Lookup;

// Fixture for the loader tests. Each test builds its own ModuleLoader, so modules registered by
// one test cannot show up in the method list of another.
class ModuleLoaderTest : public vorn_test::IsolatedTest {
 protected:
  // Calls (api, version, method) with `params`; returns the lookup result.
  Lookup Call(const VORN::ModuleLoader& loader, const char* api, int version, const char* method,
              const Json::Value& params, VORN::APIResponse* response) {
    // The request lives only for this one dispatch; the response belongs to the caller, who
    // inspects it after the return.
    VORN::APIRequest request(params);
    return loader.Dispatch(api, version, method, &request, response);
  }
};

// Follows one module from its table to its handlers: first the records as listed, then one
// dispatch for each of the four.
TEST_F(ModuleLoaderTest, ReadsTheTableAndDispatchesByApiVersionAndMethod) {
  VORN::ModuleLoader loader;
  std::string error;
  ASSERT_TRUE(loader.Load(WEBAPI_TEST_MODULE_GOOD, &error)) << error;

  std::vector<VORN::ModuleLoader::Method> methods = loader.Methods();
  // Must be an ASSERT: the lines below index entries 0 to 3, which a shorter list would not have.
  ASSERT_EQ(4u, methods.size());
  EXPECT_EQ("Test.Echo", methods[0].api);
  EXPECT_EQ(1, methods[0].version);
  EXPECT_EQ("echo", methods[0].method);
  EXPECT_EQ("fail", methods[1].method);
  EXPECT_EQ(2, methods[2].version);
  EXPECT_EQ("Test.Quiet", methods[3].api);
  EXPECT_EQ(WEBAPI_TEST_MODULE_GOOD, methods[3].module);

  Json::Value params(Json::objectValue);
  params["x"] = "y";
  VORN::APIResponse echo;
  ASSERT_EQ(Lookup::kFound, Call(loader, "Test.Echo", 1, "echo", params, &echo));
  EXPECT_EQ(1, echo.OutcomeCount());
  EXPECT_TRUE(echo.IsSuccess());
  EXPECT_EQ("y", echo.Data()["x"].asString());
  // The echo reply carries the number of the module that answered; the duplicate test relies on it
  // to tell who served a call.
  EXPECT_EQ(1, echo.Data()["module"].asInt());

  VORN::APIResponse v2;
  ASSERT_EQ(Lookup::kFound, Call(loader, "Test.Echo", 2, "echo", params, &v2));
  EXPECT_EQ(2, v2.Data()["version"].asInt());

  params["code"] = 705;
  VORN::APIResponse fail;
  ASSERT_EQ(Lookup::kFound, Call(loader, "Test.Echo", 1, "fail", params, &fail));
  EXPECT_FALSE(fail.IsSuccess());
  EXPECT_EQ(705, fail.ErrorCode());
  EXPECT_EQ("asked", fail.Errors()["why"].asString());

  VORN::APIResponse quiet;
  ASSERT_EQ(Lookup::kFound, Call(loader, "Test.Quiet", 1, "none", params, &quiet));
  // kFound only says that a handler was found and called. This one records no outcome, and the
  // loader must not add one for it.
  EXPECT_EQ(0, quiet.OutcomeCount());
}

TEST_F(ModuleLoaderTest, UnknownNamesRunNoHandlerAndSayWhatIsMissing) {
  VORN::ModuleLoader loader;
  // Passing nullptr for the error text is allowed when the caller does not want the message.
  ASSERT_TRUE(loader.Load(WEBAPI_TEST_MODULE_GOOD, nullptr));
  struct {
    const char* api;
    int version;
    const char* method;
    Lookup expected;
  } cases[] = {
      {"Test.Nope", 1, "echo", Lookup::kUnknownApi},
      {"test.echo", 1, "echo", Lookup::kUnknownApi},  // names are case-sensitive
      {"", 1, "echo", Lookup::kUnknownApi},
      {"Test.Echo", 3, "echo", Lookup::kUnknownVersion},
      {"Test.Echo", 0, "echo", Lookup::kUnknownVersion},
      {"Test.Echo", -1, "echo", Lookup::kUnknownVersion},
      {"Test.Echo", 2, "fail", Lookup::kUnknownMethod},
      {"Test.Echo", 1, "Echo", Lookup::kUnknownMethod},
      {"Test.Echo", 1, "", Lookup::kUnknownMethod},
  };
  // The result names the first part that fails to match, in the order api, version, method. "fail"
  // exists in version 1 only, so asking for it in version 2 gives kUnknownMethod, while version 3
  // gives kUnknownVersion whatever the method.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.api) + " " + std::to_string(c.version) + " " + c.method);
    VORN::APIResponse response;
    EXPECT_EQ(c.expected, Call(loader, c.api, c.version, c.method, Json::Value(), &response));
    EXPECT_EQ(0, response.OutcomeCount());
    VORN::APIHandler handler = nullptr;
    EXPECT_EQ(c.expected, loader.Find(c.api, c.version, c.method, &handler));
    // Find must not hand out a handler for a failed lookup, not even one that is close, such as
    // the same method in another version.
    EXPECT_EQ(nullptr, handler);
  }
  EXPECT_STREQ("unknown method", VORN::ModuleLoader::LookupText(Lookup::kUnknownMethod));
}

TEST_F(ModuleLoaderTest, UnusableFilesAreClearErrors) {
  struct {
    const char* what;
    std::string path;
    std::string message_part;
  } cases[] = {
      {"missing file", "/nonexistent/dir/libnothing.so", "cannot load module /nonexistent/dir/"},
      {"bare name that is not here", "libnot-a-module-here.so", "cannot load module"},
      {"not a shared library", "/etc/hostname", "cannot load module /etc/hostname"},
      {"a directory", "/usr/vorn/etc", "cannot load module"},
      {"no GetAPITable", WEBAPI_TEST_MODULE_NOTABLE, "has no GetAPITable"},
      {"GetAPITable returns NULL", WEBAPI_TEST_MODULE_NULLTABLE, "returned no table"},
      {"record without handler", WEBAPI_TEST_MODULE_MALFORMED, "malformed method table record 1"},
      {"record listed twice", WEBAPI_TEST_MODULE_TWICE, "Test.Extra v1 ping listed twice"},
  };
  // A fresh loader for each case, so the empty list and the later count of 4 depend on this one
  // refusal alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VORN::ModuleLoader loader;
    std::string error;
    EXPECT_FALSE(loader.Load(c.path, &error));
    EXPECT_NE(std::string::npos, error.find(c.message_part)) << error;
    EXPECT_EQ(std::string::npos, error.find('\n')) << "one line: " << error;
    // Loading is all or nothing. In the "listed twice" case a first listing of ping came before
    // the repeat, yet it must not remain either.
    EXPECT_TRUE(loader.Methods().empty()) << "a refused module adds nothing";
    // The loader is still usable after a refusal.
    ASSERT_TRUE(loader.Load(WEBAPI_TEST_MODULE_GOOD, &error)) << error;
    // Exactly the good module's four methods: a leftover from the refused file would raise the
    // count.
    EXPECT_EQ(4u, loader.Methods().size());
  }
}

TEST_F(ModuleLoaderTest, SeveralModulesAndDuplicatesRefusedWhole) {
  VORN::ModuleLoader loader;
  std::string error;
  ASSERT_TRUE(loader.Load(WEBAPI_TEST_MODULE_GOOD, &error)) << error;

  // The conflicting module repeats Test.Echo v1 echo: refused as a whole, so
  // its other method is not taken either and the first module still answers.
  EXPECT_FALSE(loader.Load(WEBAPI_TEST_MODULE_CONFLICT, &error));
  EXPECT_NE(std::string::npos, error.find("Test.Echo v1 echo already answered by")) << error;
  // The message also names the module that already owns the method, so the reader learns both
  // sides of the clash.
  EXPECT_NE(std::string::npos, error.find(WEBAPI_TEST_MODULE_GOOD)) << error;
  VORN::APIHandler handler = nullptr;
  // This has to run before the extra module is loaded below, since that one provides Test.Extra v1
  // ping itself. kUnknownApi, not kUnknownMethod, shows that not even the api name was registered.
  EXPECT_EQ(Lookup::kUnknownApi, loader.Find("Test.Extra", 1, "ping", &handler));
  VORN::APIResponse echo;
  ASSERT_EQ(Lookup::kFound, Call(loader, "Test.Echo", 1, "echo", Json::Value(), &echo));
  EXPECT_EQ(1, echo.Data()["module"].asInt());

  // The same library twice is refused too.
  EXPECT_FALSE(loader.Load(WEBAPI_TEST_MODULE_GOOD, &error));
  EXPECT_NE(std::string::npos, error.find("already loaded")) << error;

  // A module without overlap loads beside the first; both answer.
  ASSERT_TRUE(loader.Load(WEBAPI_TEST_MODULE_EXTRA, &error)) << error;
  // Four methods from the first module plus ping; the two refused loads in between added none.
  EXPECT_EQ(5u, loader.Methods().size());
  VORN::APIResponse pong;
  ASSERT_EQ(Lookup::kFound, Call(loader, "Test.Extra", 1, "ping", Json::Value(), &pong));
  // The payload is a bare JSON string rather than an object, so the whole value is compared.
  EXPECT_EQ(Json::Value("pong"), pong.Data());
  VORN::APIResponse echo_again;
  ASSERT_EQ(Lookup::kFound, Call(loader, "Test.Echo", 1, "echo", Json::Value(), &echo_again));
  EXPECT_TRUE(echo_again.IsSuccess());
}

// The handler is a plain function pointer into the module's code and is called after the loader's
// scope has ended, so it works only if destroying the loader leaves the library mapped.
TEST_F(ModuleLoaderTest, LoadedModulesStayMappedAfterTheLoaderIsGone) {
  VORN::APIHandler handler = nullptr;
  {
    VORN::ModuleLoader loader;
    ASSERT_TRUE(loader.Load(WEBAPI_TEST_MODULE_GOOD, nullptr));
    ASSERT_EQ(Lookup::kFound, loader.Find("Test.Echo", 2, "echo", &handler));
  }
  VORN::APIRequest request;
  VORN::APIResponse response;
  handler(&request, &response);  // would fault if the module had been unmapped
  EXPECT_EQ(2, response.Data()["version"].asInt());
}

TEST_F(ModuleLoaderTest, ConcurrentDispatch) {
  // Loading finishes before the first thread starts; the threads then share the loader with no
  // lock of their own, so only concurrent dispatch is exercised.
  VORN::ModuleLoader loader;
  ASSERT_TRUE(loader.Load(WEBAPI_TEST_MODULE_GOOD, nullptr));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the rest
    // is shared by reference and outlives the threads thanks to the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        Json::Value params(Json::objectValue);
        // Unique for each call: i stays below 2000, so thread 3 sends 30000 to 31999 and never
        // overlaps thread 4, which starts at 40000. A reply mixed up between threads therefore
        // shows as a wrong number.
        params["n"] = t * 10000 + i;
        VORN::APIRequest request(params);
        VORN::APIResponse response;
        // The reply is read only when the dispatch found its handler, as the || stops at the first
        // failure.
        if (loader.Dispatch("Test.Echo", 1, "echo", &request, &response) != Lookup::kFound ||
            response.Data()["n"].asInt() != t * 10000 + i) {
          ++wrong;
        }
      }
    });
  }
  // Joining first makes the count final.
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
