// Method delete through the real handler against real registry files:
// unpairing of shares and clients, parameters, layouts and the conversion,
// and every failure code driven by fault injection. The frame (missing
// request or response, no registry file) is tested with the other methods'
// in tests/module/frame_test.cpp.
#include <gtest/gtest.h>
#include <json/json.h>
#include <syslog.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "methods/delete_testing.h"
#include "module/pair_api.h"
#include "platform/vlibc/atomic_file.h"
#include "platform/vlibc_debug.h"
#include "platform/webapi.h"

namespace {

using namespace delete_testing;

// A multi-source registry with shares paired to "alpha", near misses of
// "alpha", a share of "beta" with an empty share name, and sections that
// only look like share sections.
Registry MultiSrc() {
  // PairedClientInfo has to stay the first section: MultiSourceLayouts edits r[0] and
  // RegistryWithoutPairedClientInfoIs709 erases the first element. SHARE_docs has to stay before
  // SHARE_photos, because the failure cases count reads and writes in that order. The near misses
  // differ from "alpha" in case ("Alpha"), by one more character ("alpha2") and by one less
  // ("alph").
  return {
      {"PairedClientInfo",
       {{"clientID", kMultiSourceMarker}, {"serverName", kMultiSourceMarker}, {"Version", "3"}}},
      {"CLIENTID_alpha", {{"ServerName", "Alpha PC"}, {"Extra", "x"}}},
      {"SHARE_docs", {{"RunningID", "alpha"}, {"CompleteID", "c-1"}, {"Path", "/volume1/docs"}}},
      {"SHARE_photos", {{"CompleteID", "c-2"}, {"RunningID", "alpha"}}},
      {"SHARE_music", {{"RunningID", "Alpha"}, {"CompleteID", "c-3"}}},
      {"SHARE_video", {{"RunningID", "alpha2"}, {"CompleteID", "c-4"}}},
      {"SHARE_vid", {{"RunningID", "alph"}, {"CompleteID", "c-4b"}}},
      {"SHARE_empty", {{"RunningID", ""}, {"CompleteID", "c-5"}}},
      {"SHARE_none", {{"CompleteID", "c-6"}, {"Path", "/volume1/none"}}},
      {"SHARE_", {{"RunningID", "beta"}, {"CompleteID", "c-7"}}},
      {"share_lower", {{"RunningID", "alpha"}, {"CompleteID", "c-8"}}},
      {"SHARE", {{"RunningID", "alpha"}, {"CompleteID", "c-9"}}},
      {"Other", {{"RunningID", "alpha"}}},
      {"CLIENTID_beta", {{"ServerName", "Beta"}}},
  };
}

// A single-source registry naming client "solo" with display name "Solo PC".
Registry SingleSrc() {
  // Version and Token stand around the two keys that the conversion replaces, so a rewrite that
  // drops or reorders other keys shows up in the comparison of the whole file.
  return {
      {"PairedClientInfo",
       {{"Version", "2"}, {"clientID", "solo"}, {"serverName", "Solo PC"}, {"Token", "t-9"}}},
      {"SHARE_docs", {{"RunningID", "solo"}, {"CompleteID", "c-1"}}},
      {"SHARE_photos", {{"RunningID", "solo"}, {"CompleteID", "c-2"}}},
  };
}

// SingleSrc after its conversion: the client section and the markers.
Registry SingleSrcConverted() {
  Registry r = SingleSrc();
  SetValue(r, "PairedClientInfo", "clientID", kMultiSourceMarker);
  SetValue(r, "PairedClientInfo", "serverName", kMultiSourceMarker);
  // The new section goes last, since the expected text is compared with the file including the
  // order of its sections.
  r.push_back({"CLIENTID_solo", {{"ServerName", "Solo PC"}}});
  return r;
}

// SingleSrc with only the client section added (a conversion that stopped
// after its first write).
Registry SingleSrcHalfConverted() {
  // clientID still names "solo" here, so the next call takes the registry for single-source and
  // converts it again.
  Registry r = SingleSrc();
  r.push_back({"CLIENTID_solo", {{"ServerName", "Solo PC"}}});
  return r;
}

class DeleteTest : public vorn_test::IsolatedTest {
 protected:
  // Calls the handler and checks that it answered exactly once.
  VORN::APIResponse Call(const Json::Value& params) {
    VORN::APIResponse r = CallDelete(params);
    EXPECT_EQ(1, r.OutcomeCount());
    return r;
  }
  static void ExpectSuccess(const VORN::APIResponse& r) {
    EXPECT_TRUE(r.IsSuccess());
    EXPECT_EQ(0, r.ErrorCode());
    EXPECT_TRUE(r.Data().isNull());
  }
  // Takes the exact code, and also checks that a failure carries no further error data.
  static void ExpectError(const VORN::APIResponse& r, int code) {
    EXPECT_FALSE(r.IsSuccess());
    EXPECT_EQ(code, r.ErrorCode());
    EXPECT_TRUE(r.Errors().isNull());
  }
};

// ---- unpairing ------------------------------------------------------------

struct UnpairCase {
  const char* name;
  Json::Value id;
  Json::Value idType;
  std::vector<std::string> cleared;  // share sections that get both keys emptied
};

// Compares the whole registry text, not just the cleared sections, so a change to a near miss or
// to a section that merely resembles a share fails the case too. Ids that match nothing still
// count as success and log nothing.
TEST_F(DeleteTest, UnpairsExactlyTheMatchingShares) {
  // Exactly "sync_share" makes the ids share names; another string, such as "", "x" or
  // "SYNC_SHARE", makes them client IDs compared with RunningID. That is why "docs" with
  // "Sync_share" clears nothing. An empty id is skipped in both modes, although the registry holds
  // a section "SHARE_" and a share with an empty RunningID. The explicit lengths 9 and 7 keep the
  // NUL byte inside the string; without them the ids would end at it and become plain "docs" and
  // "alpha".
  const std::vector<UnpairCase> cases = {
      {"one share", Json::Value("docs"), Json::Value("sync_share"), {"SHARE_docs"}},
      {"share as array", Strings({"photos"}), Json::Value("sync_share"), {"SHARE_photos"}},
      {"unpaired share", Strings({"empty"}), Json::Value("sync_share"), {"SHARE_empty"}},
      {"share without RunningID", Strings({"none"}), Json::Value("sync_share"), {"SHARE_none"}},
      {"empty share name is no id", Strings({""}), Json::Value("sync_share"), {}},
      {"share ids mixed with a number",
       [] {
         // The number between two names is passed over without failing the call, and "music" after
         // it is still processed.
         Json::Value a(Json::arrayValue);
         a.append("docs");
         a.append(7);
         a.append("music");
         return a;
       }(),
       Json::Value("sync_share"),
       {"SHARE_docs", "SHARE_music"}},
      {"client", Strings({"alpha"}), Json::Value("client"), {"SHARE_docs", "SHARE_photos"}},
      {"client, empty id_type",
       Json::Value("alpha"),
       Json::Value(""),
       {"SHARE_docs", "SHARE_photos"}},
      {"client, id_type in other case",
       Strings({"alpha"}),
       Json::Value("SYNC_SHARE"),
       {"SHARE_docs", "SHARE_photos"}},
      {"share name with id_type in other case is a client ID",
       Strings({"docs"}),
       Json::Value("Sync_share"),
       {}},
      {"client with the empty share name", Strings({"beta"}), Json::Value("x"), {"SHARE_"}},
      {"two clients",
       Strings({"beta", "alpha"}),
       Json::Value("x"),
       {"SHARE_", "SHARE_docs", "SHARE_photos"}},
      {"client ID in other case", Strings({"ALPHA"}), Json::Value("x"), {}},
      {"client ID prefix", Strings({"alph"}), Json::Value("x"), {"SHARE_vid"}},
      {"client ID with a suffix", Strings({"alpha2"}), Json::Value("x"), {"SHARE_video"}},
      {"unknown client", Strings({"gamma"}), Json::Value("x"), {}},
      {"empty client ID", Strings({""}), Json::Value("x"), {}},
      {"no ids", Json::Value(Json::arrayValue), Json::Value("sync_share"), {}},
      {"share name cut by a NUL byte names no share",
       Json::Value(std::string("docs\0evil", 9)),
       Json::Value("sync_share"),
       {}},
      // No section name holds "[", "]", CR or LF: such a name names no share.
      {"share name holding [", Strings({"[docs"}), Json::Value("sync_share"), {}},
      {"share name holding ]", Strings({"docs]"}), Json::Value("sync_share"), {}},
      {"share name holding CR", Strings({"docs\r"}), Json::Value("sync_share"), {}},
      {"share name holding LF", Strings({"do\ncs"}), Json::Value("sync_share"), {}},
      {"unnameable share before a known one",
       Strings({"docs]\n[SHARE_photos", "music"}),
       Json::Value("sync_share"),
       {"SHARE_music"}},
      {"client ID holding a NUL byte matches no share",
       Json::Value(std::string("alpha\0x", 7)),
       Json::Value("client"),
       {}},
  };
  for (const UnpairCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new directory and registry, so what one case clears can't hide a
    // failure of the next.
    vorn_test::FreshEtcDir();
    VLIBCFaultReset();
    WriteRegistry(MultiSrc());
    Registry expected = MultiSrc();
    for (const std::string& s : c.cleared) Unpair(expected, s);

    ExpectSuccess(Call(Params(c.id, c.idType)));
    EXPECT_EQ(RenderSections(expected), ReadRegistry());
    EXPECT_TRUE(vorn_test::SyslogLines().empty());
    EXPECT_TRUE(NothingLive());
  }
}

// Empty ids are dropped before the semaphore is opened. The counters are not reset between the
// three calls, so the zeros below cover an array of empty strings, a single empty string and an
// empty array together.
TEST_F(DeleteTest, EmptyIdTakesNoSemaphore) {
  WriteRegistry(MultiSrc());
  ExpectSuccess(Call(Params(Strings({"", ""}), Json::Value("sync_share"))));
  ExpectSuccess(Call(Params(Json::Value(""), Json::Value("client"))));
  ExpectSuccess(Call(Params(Json::Value(Json::arrayValue), Json::Value("client"))));
  EXPECT_EQ(0, VLIBCFaultCalls(VLIBC_FAULT_SEM_OPEN));
  EXPECT_EQ(0, VLIBCFaultCalls(VLIBC_FAULT_SET_VALUE));
  EXPECT_EQ(RenderSections(MultiSrc()), ReadRegistry());
}

TEST_F(DeleteTest, UnknownShareNameCreatesNothing) {
  WriteRegistry(MultiSrc());
  // The unknown name comes first to show that it neither ends the loop nor turns the answer into
  // an error: "docs" after it is still unpaired.
  ExpectSuccess(Call(Params(Strings({"nosuch", "docs"}), Json::Value("sync_share"))));
  Registry expected = MultiSrc();
  Unpair(expected, "SHARE_docs");
  EXPECT_EQ(RenderSections(expected), ReadRegistry());
  // The missing share's "RunningID" write found no section; its
  // "CompleteID" was not attempted: 1 + 2 writes.
  EXPECT_EQ(3, VLIBCFaultCalls(VLIBC_FAULT_SET_VALUE));
}

TEST_F(DeleteTest, OneSemaphorePassPerId) {
  WriteRegistry(MultiSrc());
  ExpectSuccess(Call(Params(Strings({"docs", "", "photos", "music"}), Json::Value("sync_share"))));
  // Four ids with one of them empty give 3 opens. The counter runs on through the next call, so
  // the single client ID brings it to 4.
  EXPECT_EQ(3, VLIBCFaultCalls(VLIBC_FAULT_SEM_OPEN));
  ExpectSuccess(Call(Params(Strings({"alpha"}), Json::Value("client"))));
  EXPECT_EQ(4, VLIBCFaultCalls(VLIBC_FAULT_SEM_OPEN));
  // One enumeration serves the whole client, although "alpha" has two shares to clear.
  EXPECT_EQ(1, VLIBCFaultCalls(VLIBC_FAULT_ENUM_SECTION));
}

// ---- parameters -----------------------------------------------------------

TEST_F(DeleteTest, BadParametersAnswerTheReaderCode) {
  struct Case {
    const char* name;
    Json::Value params;
    int code;
  };
  Json::Value object(Json::objectValue);
  object["a"] = "docs";
  // A missing or null value answers 114 and a value of the wrong type 401. An array is a valid id
  // but not a valid id_type.
  const std::vector<Case> cases = {
      {"id missing", Params(Json::Value(), Json::Value("sync_share")), 114},
      {"id null",
       [] {
         // Sets the key with an explicit null, which has to be answered like a missing id: 114,
         // not 401.
         Json::Value p(Json::objectValue);
         p["id"] = Json::Value();
         p["id_type"] = "sync_share";
         return p;
       }(),
       114},
      {"id number", Params(Json::Value(3), Json::Value("sync_share")), 401},
      {"id object", Params(object, Json::Value("sync_share")), 401},
      {"id bool", Params(Json::Value(true), Json::Value("sync_share")), 401},
      // A failed id is answered before id_type is read: its own fault
      // (401 for a number) never shows.
      {"id missing, id_type number", Params(Json::Value(), Json::Value(9)), 114},
      {"id number, id_type missing", Params(Json::Value(3), Json::Value()), 401},
      {"id_type missing", Params(Strings({"docs"}), Json::Value()), 114},
      {"id_type number", Params(Strings({"docs"}), Json::Value(1)), 401},
      {"id_type array", Params(Strings({"docs"}), Strings({"sync_share"})), 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test::FreshEtcDir();
    VLIBCFaultReset();
    WriteRegistry(MultiSrc());
    ExpectError(Call(c.params), c.code);
    EXPECT_EQ(RenderSections(MultiSrc()), ReadRegistry());
    // Bad parameters are refused before the semaphore is opened, so such a call neither waits for
    // another process nor touches the registry.
    EXPECT_EQ(0, VLIBCFaultCalls(VLIBC_FAULT_SEM_OPEN));
  }
}

// ---- layouts and the conversion -------------------------------------------

TEST_F(DeleteTest, MultiSourceLayouts) {
  // No clientID at all, or exactly the marker: ids are unpaired at once.
  const std::vector<Pairs> infos = {
      {{"serverName", "whatever"}, {"Version", "3"}},
      {},
      {{"clientID", kMultiSourceMarker}},
  };
  for (const Pairs& info : infos) {
    vorn_test::FreshEtcDir();
    Registry r = MultiSrc();
    // Replaces the pairs of PairedClientInfo but keeps the section. Even with no pairs it still
    // exists, which makes the layout multi-source; a missing section would be answered with 709.
    r[0].pairs = info;
    WriteRegistry(r);
    ExpectSuccess(Call(Params(Strings({"docs"}), Json::Value("sync_share"))));
    Unpair(r, "SHARE_docs");
    EXPECT_EQ(RenderSections(r), ReadRegistry());
  }
}

TEST_F(DeleteTest, ConversionAddsClientSectionAndKeepsOtherKeys) {
  WriteRegistry(SingleSrc());
  // Parameters are not read in the single-source layout.
  ExpectSuccess(Call(Json::Value(Json::objectValue)));
  EXPECT_EQ(RenderSections(SingleSrcConverted()), ReadRegistry());
  EXPECT_TRUE(vorn_test::SyslogLines().empty());
  // The conversion adds a section and rewrites PairedClientInfo as a whole instead of setting
  // single values, so no call of this operation is counted.
  EXPECT_EQ(0, VLIBCFaultCalls(VLIBC_FAULT_SET_VALUE));
}

TEST_F(DeleteTest, SecondCallAfterConversionUnpairs) {
  WriteRegistry(SingleSrc());
  // The same parameters go to both calls. The first finds a single-source registry, converts it
  // and answers success without using them; the second finds the marker and unpairs the shares of
  // "solo". A client that wants the unpairing therefore has to call again.
  const Json::Value params = Params(Strings({"solo"}), Json::Value("client"));
  ExpectSuccess(Call(params));
  EXPECT_EQ(RenderSections(SingleSrcConverted()), ReadRegistry());  // nothing unpaired yet
  ExpectSuccess(Call(params));
  Registry expected = SingleSrcConverted();
  Unpair(expected, "SHARE_docs");
  Unpair(expected, "SHARE_photos");
  EXPECT_EQ(RenderSections(expected), ReadRegistry());
}

TEST_F(DeleteTest, MarkerInOtherCaseIsAClientId) {
  // The marker is compared with case, so its lower-case form is an ordinary client ID and the call
  // converts instead of unpairing "docs". The empty serverName is present and therefore valid: it
  // is copied into the new section as an empty ServerName.
  const std::string lower = "tevmulti-src-support";
  Registry r = {
      {"PairedClientInfo", {{"clientID", lower}, {"serverName", ""}}},
      {"SHARE_docs", {{"RunningID", lower}, {"CompleteID", "c"}}},
  };
  WriteRegistry(r);
  ExpectSuccess(Call(Params(Strings({"docs"}), Json::Value("sync_share"))));
  Registry expected = r;
  SetValue(expected, "PairedClientInfo", "clientID", kMultiSourceMarker);
  SetValue(expected, "PairedClientInfo", "serverName", kMultiSourceMarker);
  expected.push_back({"CLIENTID_" + lower, {{"ServerName", ""}}});
  EXPECT_EQ(RenderSections(expected), ReadRegistry());
}

TEST_F(DeleteTest, ConversionWithoutServerNameWritesNothing) {
  // Key names are compared with case as well: "ServerName" doesn't stand in for "serverName". The
  // name is looked up before the first write, so the 711 leaves the registry as it was.
  Registry r = {
      {"PairedClientInfo", {{"clientID", "solo"}, {"ServerName", "wrong key"}}},
      {"SHARE_docs", {{"RunningID", "solo"}, {"CompleteID", "c"}}},
  };
  WriteRegistry(r);
  ExpectError(Call(Json::Value(Json::objectValue)), 711);
  EXPECT_EQ(RenderSections(r), ReadRegistry());
  EXPECT_EQ(std::vector<std::string>{"delete:41 Failed to get serverName from hash."},
            vorn_test::SyslogLines());
}

TEST_F(DeleteTest, ConversionUpdatesAnExistingClientSection) {
  // A client section left by an earlier conversion keeps its other keys.
  Registry r = SingleSrc();
  // ServerName is replaced by the current display name while Since has to survive. No second
  // section of the same name may appear.
  r.push_back({"CLIENTID_solo", {{"ServerName", "old"}, {"Since", "2020"}}});
  WriteRegistry(r);
  ExpectSuccess(Call(Json::Value(Json::objectValue)));
  Registry expected = r;
  SetValue(expected, "PairedClientInfo", "clientID", kMultiSourceMarker);
  SetValue(expected, "PairedClientInfo", "serverName", kMultiSourceMarker);
  SetValue(expected, "CLIENTID_solo", "ServerName", "Solo PC");
  EXPECT_EQ(RenderSections(expected), ReadRegistry());
}

TEST_F(DeleteTest, RegistryWithoutPairedClientInfoIs709) {
  Registry r = MultiSrc();
  // Removes PairedClientInfo, the first section of MultiSrc. The layout can't be told without it,
  // so the call ends with 709 before it opens the semaphore and without a log line.
  r.erase(r.begin());
  WriteRegistry(r);
  ExpectError(Call(Params(Strings({"alpha"}), Json::Value("client"))), 709);
  EXPECT_EQ(RenderSections(r), ReadRegistry());
  EXPECT_TRUE(vorn_test::SyslogLines().empty());
  EXPECT_EQ(0, VLIBCFaultCalls(VLIBC_FAULT_SEM_OPEN));
}

// ---- failures -------------------------------------------------------------

struct FaultCase {
  const char* name;
  bool singleSource;  // registry: SingleSrc() or MultiSrc()
  Json::Value params;
  // The number counts calls of that operation through the whole handler call, not within one
  // phase. For a conversion, hash allocation 1 belongs to the layout test, 2 to the conversion
  // itself and 3 to the client section. A new call of the same operation in the handler shifts the
  // numbers of the cases after it.
  std::vector<std::pair<VLIBC_FAULT_OP, long>> faults;  // op, nth call
  int code;
  // Expected lines in order; empty for the failures that are answered without logging.
  std::vector<std::string> log;
  // The registry after the failure. Writes done before the fault are not rolled back, so it can
  // differ from the starting one.
  Registry after;
};

Json::Value Shares(std::initializer_list<const char*> ids) {
  return Params(Strings(ids), Json::Value("sync_share"));
}
Json::Value Clients(std::initializer_list<const char*> ids) {
  return Params(Strings(ids), Json::Value("client"));
}
Registry MultiSrcUnpaired(std::initializer_list<const char*> sections) {
  Registry r = MultiSrc();
  for (const char* s : sections) Unpair(r, s);
  return r;
}

TEST_F(DeleteTest, EveryFailureCodeWithItsLogLine) {
  const Json::Value none(Json::objectValue);
  Registry docsHalf = MultiSrc();
  SetValue(docsHalf, "SHARE_docs", "RunningID", "");

  const std::vector<FaultCase> cases = {
      // Layout test.
      {"layout: hash", false, Shares({"docs"}), {{VLIBC_FAULT_HASH_ALLOC, 1}}, 403, {}, MultiSrc()},
      {"layout: read",
       false,
       Shares({"docs"}),
       {{VLIBC_FAULT_GET_SECTION, 1}},
       709,
       {},
       MultiSrc()},
      // Conversion.
      {"convert: hash",
       true,
       none,
       {{VLIBC_FAULT_HASH_ALLOC, 2}},
       403,
       {"delete:130 Failed to malloc of hash."},
       SingleSrc()},
      {"convert: semaphore", true, none, {{VLIBC_FAULT_SEM_OPEN, 1}}, 704, {}, SingleSrc()},
      {"convert: read", true, none, {{VLIBC_FAULT_GET_SECTION, 2}}, 709, {}, SingleSrc()},
      {"convert: client hash", true, none, {{VLIBC_FAULT_HASH_ALLOC, 3}}, 403, {}, SingleSrc()},
      {"convert: ServerName store", true, none, {{VLIBC_FAULT_HASH_SET, 1}}, 712, {}, SingleSrc()},
      {"convert: section name", true, none, {{VLIBC_FAULT_STR_GET, 1}}, 403, {}, SingleSrc()},
      {"convert: add client section",
       true,
       none,
       {{VLIBC_FAULT_ADD_SECTION, 1}},
       708,
       {"delete:62 Failed to add section [CLIENTID_solo]."},
       SingleSrc()},
      {"convert: clientID marker store",
       true,
       none,
       {{VLIBC_FAULT_HASH_SET, 2}},
       712,
       {},
       SingleSrcHalfConverted()},
      {"convert: serverName marker store",
       true,
       none,
       {{VLIBC_FAULT_HASH_SET, 3}},
       712,
       {},
       SingleSrcHalfConverted()},
      {"convert: rewrite",
       true,
       none,
       {{VLIBC_FAULT_MODIFY_SECTION, 1}},
       708,
       {},
       SingleSrcHalfConverted()},
      // One share.
      {"share: semaphore",
       false,
       Shares({"docs"}),
       {{VLIBC_FAULT_SEM_OPEN, 1}},
       704,
       {"delete:187 Failed to open semaphore."},
       MultiSrc()},
      {"share: RunningID",
       false,
       Shares({"docs"}),
       {{VLIBC_FAULT_SET_VALUE, 1}},
       710,
       {"delete:197 Failed to reset share paired info."},
       MultiSrc()},
      {"share: CompleteID",
       false,
       Shares({"docs"}),
       {{VLIBC_FAULT_SET_VALUE, 2}},
       710,
       {"delete:197 Failed to reset share paired info."},
       docsHalf},
      // Every share of a client.
      {"client: semaphore",
       false,
       Clients({"alpha"}),
       {{VLIBC_FAULT_SEM_OPEN, 1}},
       704,
       {"delete:187 Failed to open semaphore."},
       MultiSrc()},
      {"client: hash",
       false,
       Clients({"alpha"}),
       {{VLIBC_FAULT_HASH_ALLOC, 2}},
       403,
       {"delete:203 Failed to malloc of hash."},
       MultiSrc()},
      {"client: list",
       false,
       Clients({"alpha"}),
       {{VLIBC_FAULT_LIST_ALLOC, 1}},
       403,
       {"delete:209 Failed to malloc of list."},
       MultiSrc()},
      {"client: enumerate",
       false,
       Clients({"alpha"}),
       {{VLIBC_FAULT_ENUM_SECTION, 1}},
       705,
       {"delete:215 Fail to enumerate vornTEV.info sections."},
       MultiSrc()},
      // Reads: 1 PairedClientInfo, 2 SHARE_docs, 3 SHARE_photos.
      {"client: share read",
       false,
       Clients({"alpha"}),
       {{VLIBC_FAULT_GET_SECTION, 3}},
       709,
       {"delete:228 Failed to get section[SHARE_photos] value."},
       MultiSrcUnpaired({"SHARE_docs"})},
      // The shares are read first and written after: a write that fails
      // before the share section that cannot be read is the answer.
      {"client: write fails before a failed read",
       false,
       Clients({"alpha"}),
       {{VLIBC_FAULT_GET_SECTION, 3}, {VLIBC_FAULT_SET_VALUE, 1}},
       710,
       {"delete:240 Failed to reset share paired info."},
       MultiSrc()},
      {"client: first write",
       false,
       Clients({"alpha"}),
       {{VLIBC_FAULT_SET_VALUE, 1}},
       710,
       {"delete:240 Failed to reset share paired info."},
       MultiSrc()},
      {"client: later write",
       false,
       Clients({"alpha"}),
       {{VLIBC_FAULT_SET_VALUE, 3}},
       710,
       {"delete:240 Failed to reset share paired info."},
       MultiSrcUnpaired({"SHARE_docs"})},
      // A failed commit of the hold's writes leaves nothing of them.
      {"share: commit",
       false,
       Shares({"docs"}),
       {{VLIBC_FAULT_GROUP_COMMIT, 1}},
       710,
       {"delete:197 Failed to reset share paired info."},
       MultiSrc()},
      {"client: commit",
       false,
       Clients({"alpha"}),
       {{VLIBC_FAULT_GROUP_COMMIT, 1}},
       710,
       {"delete:240 Failed to reset share paired info."},
       MultiSrc()},
      {"client: commit after a failed read",
       false,
       Clients({"alpha"}),
       {{VLIBC_FAULT_GET_SECTION, 3}, {VLIBC_FAULT_GROUP_COMMIT, 1}},
       709,
       {"delete:228 Failed to get section[SHARE_photos] value.",
        "delete:240 Failed to reset share paired info."},
       MultiSrc()},
      {"convert: commit",
       true,
       none,
       {{VLIBC_FAULT_GROUP_COMMIT, 1}},
       708,
       {"delete:62 Failed to add section [CLIENTID_solo]."},
       SingleSrc()},
      {"convert: commit after a failed rewrite",
       true,
       none,
       {{VLIBC_FAULT_MODIFY_SECTION, 1}, {VLIBC_FAULT_GROUP_COMMIT, 1}},
       708,
       {"delete:62 Failed to add section [CLIENTID_solo]."},
       SingleSrc()},
      {"ids: second commit fails",
       false,
       Shares({"docs", "photos"}),
       {{VLIBC_FAULT_GROUP_COMMIT, 2}},
       710,
       {"delete:197 Failed to reset share paired info."},
       MultiSrcUnpaired({"SHARE_docs"})},
      // Several ids: every id is processed, the first failure is the answer.
      {"ids: first fails",
       false,
       Shares({"docs", "photos", "music"}),
       {{VLIBC_FAULT_SEM_OPEN, 1}, {VLIBC_FAULT_SET_VALUE, 1}},
       704,
       {"delete:187 Failed to open semaphore.", "delete:197 Failed to reset share paired info."},
       MultiSrcUnpaired({"SHARE_music"})},
      {"ids: middle fails",
       false,
       Clients({"beta", "alpha", "nobody"}),
       {{VLIBC_FAULT_ENUM_SECTION, 2}},
       705,
       {"delete:215 Fail to enumerate vornTEV.info sections."},
       MultiSrcUnpaired({"SHARE_"})},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test::FreshEtcDir();
    VLIBCFaultReset();
    vorn_test::ClearSyslog();
    WriteRegistry(c.singleSource ? SingleSrc() : MultiSrc());
    for (const auto& f : c.faults) VLIBCFaultArm(f.first, f.second, 0);

    ExpectError(Call(c.params), c.code);
    for (const auto& f : c.faults) EXPECT_EQ(1, VLIBCFaultFired(f.first)) << "op " << f.first;
    EXPECT_EQ(c.log, vorn_test::SyslogLines());
    EXPECT_EQ(std::vector<int>(c.log.size(), LOG_ERR), vorn_test::SyslogPriorities());
    EXPECT_EQ(RenderSections(c.after), ReadRegistry());
    EXPECT_TRUE(NothingLive());
    EXPECT_TRUE(SemFreeForOtherProcess());
  }
}

TEST_F(DeleteTest, FailedConversionIsCompletedByTheNextCall) {
  WriteRegistry(SingleSrc());
  // Fails the rewrite of PairedClientInfo, which comes after the client section has been added.
  // The fault covers that one call, so the second delete runs without it and needs no reset.
  VLIBCFaultArm(VLIBC_FAULT_MODIFY_SECTION, 1, 0);
  ExpectError(Call(Json::Value(Json::objectValue)), 708);
  EXPECT_EQ(RenderSections(SingleSrcHalfConverted()), ReadRegistry());
  // clientID still names "solo", so this call repeats the conversion. It has to update the client
  // section left by the first attempt, not add another.
  ExpectSuccess(Call(Json::Value(Json::objectValue)));
  EXPECT_EQ(RenderSections(SingleSrcConverted()), ReadRegistry());
}

int g_dir_syncs_to_fail = 0;
// Fails as many calls as the counter says and lets later ones pass. With 1, the first call
// compares 1 > 0 and returns EIO, leaving 0; the next compares 0 > 0 and returns 0.
int FailDirectorySyncs() { return g_dir_syncs_to_fail-- > 0 ? EIO : 0; }

// The group's replacement is renamed into place but the flush of the
// directory fails: the call answers 710 as for any failed write, and the log
// says, before the handler's line, that the change is in place all the same:
// the whole group, both keys of the share.
TEST_F(DeleteTest, AFlushFailureAfterTheRenameIs710AndTheLogSaysTheChangeIsInPlace) {
  WriteRegistry(MultiSrc());
  g_dir_syncs_to_fail = 1;
  vlibc::SetDirectorySyncHookForTest(FailDirectorySyncs);
  const VORN::APIResponse r = Call(Params(Json::Value("docs"), Json::Value("sync_share")));
  vlibc::SetDirectorySyncHookForTest(nullptr);
  ExpectError(r, 710);
  Registry done = MultiSrc();
  Unpair(done, "SHARE_docs");
  EXPECT_EQ(RenderSections(done), ReadRegistry());
  EXPECT_EQ((std::vector<std::string>{
                std::string(vorn_test::kRegistryPath) +
                    ": written, but flushing its directory failed (Input/output error): the new "
                    "version is in place and may not survive a crash",
                "delete:197 Failed to reset share paired info."}),
            vorn_test::SyslogLines());
  EXPECT_TRUE(NothingLive());
  EXPECT_TRUE(SemFreeForOtherProcess());

  ExpectSuccess(Call(Params(Json::Value("docs"), Json::Value("sync_share"))));
  EXPECT_EQ(RenderSections(done), ReadRegistry());
}

// Fails the i-th call of each operation in turn, for i = 1, 2, ... until a
// call runs without the fault firing. Every fault that fires must be
// answered as a failure, leak nothing and leave the semaphore free; a retry
// without faults must then reach the registry of a clean call. One state a
// retry for a client cannot repair: a share whose "RunningID" was emptied
// but whose "CompleteID" write failed no longer names the client, so it
// keeps its old "CompleteID" (a retry by share name does clear it).
// Each hold of the semaphore is one write group: a failed write, read or
// allocation still commits what the group held before it, but a failed
// commit (VLIBC_FAULT_GROUP_COMMIT) leaves nothing of its group: when the
// first one fails, nothing of the first id is in the registry.
TEST_F(DeleteTest, EachCallOfEachOperationFailsInTurn) {
  struct Scenario {
    const char* name;
    bool singleSource;
    Json::Value params;
    std::vector<std::string> cleared;  // share sections a clean call unpairs
    bool byClient;
    std::vector<std::string> firstGroup;  // those of them that the first id unpairs
  };
  const std::vector<Scenario> scenarios = {
      {"conversion", true, Json::Value(Json::objectValue), {}, false, {}},
      {"clients",
       false,
       Clients({"alpha", "beta"}),
       {"SHARE_docs", "SHARE_photos", "SHARE_"},
       true,
       {"SHARE_docs", "SHARE_photos"}},
      {"shares",
       false,
       Shares({"docs", "nosuch", "photos"}),
       {"SHARE_docs", "SHARE_photos"},
       false,
       {"SHARE_docs"}},
  };
  for (const Scenario& s : scenarios) {
    Registry before = s.singleSource ? SingleSrc() : MultiSrc();
    Registry clean = s.singleSource ? SingleSrcConverted() : MultiSrc();
    for (const std::string& name : s.cleared) Unpair(clean, name);
    // What a call whose first commit fails ends with: nothing of the first
    // id, every later id done.
    Registry firstFailed = before;
    for (const std::string& name : s.cleared) {
      if (std::find(s.firstGroup.begin(), s.firstGroup.end(), name) == s.firstGroup.end()) {
        Unpair(firstFailed, name);
      }
    }
    // What a retry may end with.
    std::set<std::string> retried = {RenderSections(clean)};
    if (s.byClient) {
      for (const std::string& name : s.cleared) {
        Registry r = clean;
        Section* original = Find(before, name);
        for (const auto& kv : original->pairs) {
          if (kv.first == "CompleteID") SetValue(r, name, "CompleteID", kv.second);
        }
        retried.insert(RenderSections(r));
      }
    }
    for (int op = 0; op < VLIBC_FAULT_OP_COUNT; ++op) {
      const VLIBC_FAULT_OP fop = static_cast<VLIBC_FAULT_OP>(op);
      for (long i = 1;; ++i) {
        SCOPED_TRACE(std::string(s.name) + " op " + std::to_string(op) + " call " +
                     std::to_string(i));
        vorn_test::FreshEtcDir();
        VLIBCFaultReset();
        WriteRegistry(before);
        VLIBCFaultArm(fop, i, 0);
        VORN::APIResponse r = Call(s.params);
        const bool fired = VLIBCFaultFired(fop) > 0;
        VLIBCFaultReset();
        ASSERT_TRUE(NothingLive());
        if (!fired) {
          ExpectSuccess(r);
          EXPECT_EQ(RenderSections(clean), ReadRegistry());
          break;
        }
        EXPECT_FALSE(r.IsSuccess());
        EXPECT_NE(0, r.ErrorCode());
        EXPECT_TRUE(r.Data().isNull());
        if (fop == VLIBC_FAULT_GROUP_COMMIT && i == 1) {
          EXPECT_EQ(RenderSections(firstFailed), ReadRegistry());
        }
        EXPECT_TRUE(SemFreeForOtherProcess());
        ExpectSuccess(Call(s.params));
        EXPECT_EQ(1u, retried.count(ReadRegistry())) << ReadRegistry();
        ASSERT_LT(i, 100);
      }
    }
  }
}

}  // namespace
