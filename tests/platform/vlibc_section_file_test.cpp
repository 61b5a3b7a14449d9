// Section files: reading, the three writes, refusal of what the format
// cannot hold, malformed and missing files, round trips, preservation of
// every untouched byte, atomic replacement and the parsed-file cache.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/vlibc.h"
#include "platform/vlibc/atomic_file.h"
#include "platform/vlibc/file_cache.h"
#include "platform/vlibc/section_file.h"
#include "platform/vlibc_test_util.h"
#include "testkit/registry_text.h"

namespace {

using vlibc_test::FileTest;
using vlibc_test::Hash;
using vlibc_test::kTemplate;
using vlibc_test::Pairs;

const char kSample[] =
    "# pairing registry\n"
    "\n"
    "[SHARE_music]\n"
    "\tRunningID=\"C1\"\n"
    "  ; indented comment inside a section\n"
    "\tCompleteID=\"x\"\n"
    "\n"
    "[Empty]\n"
    "[CLIENTID_C1]\n"
    "\tServerName=\"say \"hi\"\"\n"
    "\tBlank=\"\"\n"
    "\t#not a key\n";

TEST_F(FileTest, ReadsSectionsAndValuesInFileOrder) {
  Put(kSample);
  int rc = 0;
  EXPECT_EQ(Names(&rc), (std::vector<std::string>{"SHARE_music", "Empty", "CLIENTID_C1"}));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Section("SHARE_music", &rc), (Pairs{{"RunningID", "C1"}, {"CompleteID", "x"}}));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Section("Empty", &rc), Pairs{});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Section("CLIENTID_C1", &rc), (Pairs{{"ServerName", "say \"hi\""}, {"Blank", ""}}));
  EXPECT_EQ(rc, 0);
}

TEST_F(FileTest, EmptyFileHasNoSections) {
  Put("");
  int rc = 1;
  EXPECT_TRUE(Names(&rc).empty());
  EXPECT_EQ(rc, 0);
  Section("A", &rc);
  EXPECT_LT(rc, 0);
}

TEST_F(FileTest, EnumerationEmptiesTheListFirst) {
  Put("[A]\n[B]\n");
  VLIBC_SZLIST* list = VLIBCSzListAlloc(1024);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(VLIBCSzListAdd(&list, "stale"), 0);
  EXPECT_EQ(VLIBCFileEnumSection(path_.c_str(), &list), 0);
  ASSERT_EQ(list->count, 2);
  EXPECT_STREQ(list->items[0], "A");
  EXPECT_STREQ(list->items[1], "B");
  VLIBCSzListFree(list);
}

TEST_F(FileTest, GetSectionAddsToTheCallersHash) {
  Put("[A]\n\tk=\"new\"\n");
  Hash hash({{"k", "old"}, {"other", "kept"}});
  VLIBC_SZHASH* h = hash.get();
  ASSERT_EQ(VLIBCFileGetSection(path_.c_str(), "A", &h), 0);
  EXPECT_STREQ(VLIBCSzHashGetValue(h, "k"), "new");
  EXPECT_STREQ(VLIBCSzHashGetValue(h, "other"), "kept");
}

// Each of these makes the whole file unreadable and unwritable.
const char* const kMalformed[] = {
    "\tk=\"v\"\n[A]\n",             // value line before any header
    "[A] \n",                       // text after the header
    " [A]\n",                       // text before the header
    "[A\n",                         // no closing bracket
    "[A]]\n",                       // bracket inside the name
    "[[A]\n",                       //
    "[A]\n\tk=v\"\n",               // no opening quote
    "[A]\n\tk=\"v\n",               // no closing quote
    "[A]\n\tk=\"\n",                // the opening quote is the only one
    "[A]\n\tk \"v\"\n",             // no '='
    "[A]\n\t=\"v\"\n",              // empty key
    "[A]\nk=\"v\"\n",               // no tab
    "[A]\n \tk=\"v\"\n",            // space before the tab
    "[A]\n\tk= \"v\"\n",            // space before the opening quote
    "[A]\n\tk=\"v\" \n",            // text after the closing quote
    "[A]\r\n\tk=\"v\"\r\n",         // CRLF
    "[A]\n\tk=\"v\"\r\n",           // CR at the end of a value line
    "[A]\n\tk=\"v\rw\"\n",          // CR inside a value
    "[A]\n\r\n",                    // a lone CR is not blank
    "[A]\n[A]\n",                   // duplicate section
    "[A]\n[B]\n[A]\n",              //
    "[A]\n\tk=\"1\"\n\tk=\"2\"\n",  // duplicate key
    "plain text\n",
};

TEST_F(FileTest, MalformedFilesAreRefusedByEveryOperation) {
  for (const char* text : kMalformed) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    Put(text);
    int rc = 0;
    EXPECT_TRUE(Names(&rc).empty());
    EXPECT_LT(rc, 0);
    Section("A", &rc);
    EXPECT_LT(rc, 0);
    EXPECT_LT(Set("A", "k", "v"), 0);
    EXPECT_LT(Add("A", {{"k", "v"}}), 0);
    EXPECT_LT(Add("Z", {{"k", "v"}}), 0);
    EXPECT_LT(Modify("A", {{"k", "v"}}), 0);
    EXPECT_EQ(Text(), text);
    std::vector<std::pair<std::string, std::string>> out;
    bool found = true;
    EXPECT_LT(vlibc::ReadSection(path_.c_str(), "A", &out, &found), 0);
    EXPECT_FALSE(found);
  }
}

TEST_F(FileTest, NulByteMakesTheFileMalformed) {
  Put(std::string("[A]\n\tk=\"a\0b\"\n", 13));
  int rc = 0;
  Names(&rc);
  EXPECT_LT(rc, 0);
}

TEST_F(FileTest, LastLineWithoutNewlineIsRead) {
  Put("[A]\n\tk=\"v\"");
  int rc = 0;
  EXPECT_EQ(Section("A", &rc), (Pairs{{"k", "v"}}));
  EXPECT_EQ(rc, 0);
}

TEST_F(FileTest, MissingFileFailsAndIsNeverCreated) {
  int rc = 0;
  Names(&rc);
  EXPECT_EQ(rc, -ENOENT);
  Section("A", &rc);
  EXPECT_LT(rc, 0);
  EXPECT_LT(Set("A", "k", "v"), 0);
  EXPECT_LT(Add("A", {{"k", "v"}}), 0);
  EXPECT_LT(Modify("A", {{"k", "v"}}), 0);
  EXPECT_FALSE(Exists());
  std::vector<std::pair<std::string, std::string>> out;
  bool found = true;
  EXPECT_EQ(vlibc::ReadSection(path_.c_str(), "A", &out, &found), -ENOENT);
  EXPECT_FALSE(found);
}

TEST_F(FileTest, MissingSection) {
  Put(kSample);
  int rc = 0;
  Section("SHARE_none", &rc);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(Set("SHARE_none", "RunningID", ""), 0);
  EXPECT_EQ(Modify("SHARE_none", {{"RunningID", ""}}), 0);
  EXPECT_EQ(Text(), kSample);
  std::vector<std::pair<std::string, std::string>> out{{"x", "y"}};
  bool found = true;
  EXPECT_EQ(vlibc::ReadSection(path_.c_str(), "SHARE_none", &out, &found), 0);
  EXPECT_FALSE(found);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(vlibc::ReadSection(path_.c_str(), "SHARE_music", &out, &found), 0);
  EXPECT_TRUE(found);
  EXPECT_EQ(out, (Pairs{{"RunningID", "C1"}, {"CompleteID", "x"}}));
}

// ---- writes, byte for byte ------------------------------------------------

TEST_F(FileTest, SetValueRewritesOnlyItsLine) {
  Put(kSample);
  EXPECT_GT(Set("SHARE_music", "RunningID", ""), 0);
  std::string want = kSample;
  want.replace(want.find("\tRunningID=\"C1\""), 15, "\tRunningID=\"\"");
  EXPECT_EQ(Text(), want);
}

TEST_F(FileTest, SetValueAddsAnAbsentKeyAfterTheLastValueLine) {
  Put(kSample);
  EXPECT_GT(Set("SHARE_music", "New", "n"), 0);
  std::string want = kSample;
  want.insert(want.find("\tCompleteID=\"x\"\n") + 16, "\tNew=\"n\"\n");
  EXPECT_EQ(Text(), want);

  // A section without keys gets it right after its header.
  EXPECT_GT(Set("Empty", "k", "v"), 0);
  want.insert(want.find("[Empty]\n") + 8, "\tk=\"v\"\n");
  EXPECT_EQ(Text(), want);
}

TEST_F(FileTest, SetValueAfterALastLineWithoutNewline) {
  Put("# c\n[A]\n\tk=\"v\"");
  EXPECT_GT(Set("A", "n", "1"), 0);
  EXPECT_EQ(Text(), "# c\n[A]\n\tk=\"v\"\n\tn=\"1\"\n");
  Put("[A]");
  EXPECT_GT(Set("A", "n", "1"), 0);
  EXPECT_EQ(Text(), "[A]\n\tn=\"1\"\n");
}

TEST_F(FileTest, SetValueRefusesAnyOtherTemplate) {
  Put(kSample);
  const char* const templates[] = {
      "\t%s=%s\n", "%s=\"%s\"\n", "\t%s=\"%s\"", "\t%s=\"%s\"\n%n", "%n%n", "", "\t%s=\"%s\"\n\n"};
  for (const char* t : templates) {
    SCOPED_TRACE(t);
    EXPECT_LT(VLIBCFileSetSectionValue(path_.c_str(), "SHARE_music", "k", "v", t), 0);
  }
  EXPECT_LT(VLIBCFileSetSectionValue(path_.c_str(), "SHARE_music", "k", "v", nullptr), 0);
  EXPECT_EQ(Text(), kSample);
}

TEST_F(FileTest, AddSectionAppendsAtTheEnd) {
  Put(kSample);
  EXPECT_GT(Add("CLIENTID_C2", {{"ServerName", "two"}, {"Z", ""}, {"A", "a"}}), 0);
  EXPECT_EQ(Text(),
            std::string(kSample) + "[CLIENTID_C2]\n\tServerName=\"two\"\n\tZ=\"\"\n\tA=\"a\"\n");
  EXPECT_GT(Add("Bare", {}), 0);
  EXPECT_EQ(Text(), std::string(kSample) +
                        "[CLIENTID_C2]\n\tServerName=\"two\"\n\tZ=\"\"\n\tA=\"a\"\n[Bare]\n");
}

TEST_F(FileTest, AddSectionAfterALastLineWithoutNewline) {
  Put("[A]\n# trailing comment");
  EXPECT_GT(Add("B", {{"k", "v"}}), 0);
  EXPECT_EQ(Text(), "[A]\n# trailing comment\n[B]\n\tk=\"v\"\n");
}

TEST_F(FileTest, AddSectionThatExistsSetsItsKeysAndKeepsTheOthers) {
  Put(kSample);
  EXPECT_GT(Add("SHARE_music", {{"CompleteID", "y"}, {"Extra", "e"}}), 0);
  std::string want = kSample;
  want.replace(want.find("\tCompleteID=\"x\""), 15, "\tCompleteID=\"y\"\n\tExtra=\"e\"");
  EXPECT_EQ(Text(), want);
}

// Many keys into a section of many pairs (planned through a key index):
// existing keys are rewritten in place, new ones follow the last value line
// in the hash's order, and the section's other lines keep their bytes.
TEST_F(FileTest, AddOfManyKeysToALargeSection) {
  std::string text = "[Before]\n\tk0=\"b\"\n[S]\n";
  for (int i = 0; i < 20; ++i) text += "\tk" + std::to_string(i) + "=\"old\"\n";
  text += "[After]\n\tk1=\"a\"\n";
  Put(text);
  Pairs pairs;
  for (int i = 10; i < 30; i += 2) pairs.emplace_back("k" + std::to_string(i), "new");
  pairs.emplace_back("k0", "old");  // unchanged
  ASSERT_EQ(Add("S", pairs), 1);
  std::string want = "[Before]\n\tk0=\"b\"\n[S]\n";
  for (int i = 0; i < 20; ++i) {
    want += "\tk" + std::to_string(i) + "=\"" + (i >= 10 && i % 2 == 0 ? "new" : "old") + "\"\n";
  }
  for (int i = 20; i < 30; i += 2) want += "\tk" + std::to_string(i) + "=\"new\"\n";
  want += "[After]\n\tk1=\"a\"\n";
  EXPECT_EQ(Text(), want);
}

TEST_F(FileTest, ModifyReplacesTheKeysInPlace) {
  Put(kSample);
  EXPECT_GT(Modify("CLIENTID_C1", {{"New", "1"}, {"ServerName", "renamed"}}), 0);
  std::string want =
      "# pairing registry\n"
      "\n"
      "[SHARE_music]\n"
      "\tRunningID=\"C1\"\n"
      "  ; indented comment inside a section\n"
      "\tCompleteID=\"x\"\n"
      "\n"
      "[Empty]\n"
      "[CLIENTID_C1]\n"
      "\tServerName=\"renamed\"\n"
      "\tNew=\"1\"\n"
      "\t#not a key\n";
  EXPECT_EQ(Text(), want);
  int rc = 0;
  EXPECT_EQ(Section("CLIENTID_C1", &rc), (Pairs{{"ServerName", "renamed"}, {"New", "1"}}));

  // The comment inside the section stays where it was.
  EXPECT_GT(Modify("SHARE_music", {{"CompleteID", "c"}}), 0);
  want.replace(want.find("\tRunningID=\"C1\"\n"), 16, "");
  want.replace(want.find("\tCompleteID=\"x\""), 15, "\tCompleteID=\"c\"");
  EXPECT_EQ(Text(), want);

  // An empty hash leaves the header alone.
  EXPECT_GT(Modify("SHARE_music", {}), 0);
  want.replace(want.find("\tCompleteID=\"c\"\n"), 16, "");
  EXPECT_EQ(Text(), want);
  EXPECT_EQ(Section("SHARE_music", &rc), Pairs{});
  EXPECT_EQ(rc, 0);
}

TEST_F(FileTest, ModifyOfAnUnchangedSectionChangesNothing) {
  Put(kSample);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  EXPECT_GT(Modify("SHARE_music", {{"RunningID", "C1"}, {"CompleteID", "x"}}), 0);
  EXPECT_GT(Set("SHARE_music", "RunningID", "C1"), 0);
  EXPECT_EQ(Text(), kSample);
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not even rewritten
}

// Writes of files larger than a read block, of more changed lines than one
// writev takes, and removals of a last line that has no newline: only the
// changed lines change, whether the write finds the file in the read cache
// (and compares it block by block) or reads it afresh.
TEST_F(FileTest, LargeAndEdgeWritesChangeOnlyTheirLines) {
  const std::string comment = "# " + std::string(150000, 'c') + "\n";
  const std::string huge(300000, 'v');
  std::string many = "[M]\n";
  std::string many_new = "[M]\n";
  Pairs many_pairs;
  for (int i = 0; i < 1500; ++i) {
    const std::string k = "k" + std::to_string(i);
    many += "\t" + k + "=\"old\"\n# between\n";
    many_new += "\t" + k + "=\"new\"\n# between\n";
    many_pairs.emplace_back(k, "new");
  }
  struct Case {
    const char* name;
    std::string text;
    std::function<int()> write;
    std::string want;
  };
  const Case cases[] = {
      {"a huge value after a large comment", comment + "[A]\n\tk=\"1\"\n[B]\n",
       [&] { return Set("A", "k", huge); }, comment + "[A]\n\tk=\"" + huge + "\"\n[B]\n"},
      {"a huge value made short", "[A]\n\tk=\"" + huge + "\"\n# end",
       [&] { return Set("A", "k", "s"); }, "[A]\n\tk=\"s\"\n# end"},
      {"a key for a last header without a newline", comment + "[A]",
       [&] { return Set("A", "n", "1"); }, comment + "[A]\n\tn=\"1\"\n"},
      {"more changed lines than one writev takes", many + "[Z]\n",
       [&] { return Modify("M", many_pairs); }, many_new + "[Z]\n"},
      {"a removed last line without a newline", "[A]\n\tk=\"1\"\n\tj=\"2\"",
       [&] {
         return Modify("A", {{"k", "1"}});
       },
       "[A]\n\tk=\"1\"\n"},
      {"removed last lines and a new key", "[A]\n\tk=\"1\"\n\tj=\"2\"",
       [&] {
         return Modify("A", {{"n", "3"}});
       },
       "[A]\n\tn=\"3\"\n"},
  };
  for (const Case& c : cases) {
    for (bool cached : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cached ? ", cached" : ", not cached"));
      Put(c.text);
      int rc = 0;
      if (cached) {
        Names(&rc);
        ASSERT_EQ(rc, 0);
      }
      EXPECT_EQ(c.write(), 1);
      EXPECT_EQ(Text(), c.want);
      Names(&rc);
      EXPECT_EQ(rc, 0);
    }
  }
}

// ---- what the format cannot hold ------------------------------------------

struct Refused {
  const char* what;
  std::string section;
  std::string key;
  std::string value;
};

TEST_F(FileTest, EveryWriteRefusesWhatTheFormatCannotHold) {
  const Refused cases[] = {
      {"LF in section", "SHARE_a\nb", "k", "v"},
      {"CR in section", "SHARE_a\rb", "k", "v"},
      {"[ in section", "SHARE_[a", "k", "v"},
      {"] in section", "SHARE_a]", "k", "v"},
      {"= in key", "SHARE_music", "a=b", "v"},
      {"LF in key", "SHARE_music", "a\nb", "v"},
      {"CR in key", "SHARE_music", "a\rb", "v"},
      {"empty key", "SHARE_music", "", "v"},
      {"comment key #", "SHARE_music", "#k", "v"},
      {"comment key ;", "SHARE_music", ";k", "v"},
      {"comment key after blanks", "SHARE_music", " \t#k", "v"},
      {"LF in value", "SHARE_music", "k", "a\nb"},
      {"CR in value", "SHARE_music", "k", "a\rb"},
      {"trailing LF in value", "SHARE_music", "k", "v\n"},
  };
  Put(kSample);
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_LT(Set(c.section, c.key, c.value), 0);
    EXPECT_LT(Add(c.section, {{c.key, c.value}}), 0);
    EXPECT_LT(Modify(c.section, {{c.key, c.value}}), 0);
    // One bad pair among good ones spoils the whole section write.
    EXPECT_LT(Add(c.section, {{"good", "1"}, {c.key, c.value}}), 0);
    EXPECT_EQ(Text(), kSample);
  }
}

TEST_F(FileTest, InjectedLineBreaksAddNoSectionOrKey) {
  Put(kSample);
  EXPECT_LT(Set("SHARE_music]\n[Evil", "RunningID", "x"), 0);
  EXPECT_LT(Add("X]\n[Evil", {{"k", "v"}}), 0);
  EXPECT_LT(Add("Evil]\n\tRunningID=\"C9\"\n[SHARE_music", {}), 0);
  EXPECT_LT(Modify("SHARE_music", {{"RunningID\"\n[Evil]\n\tk", "v"}}), 0);
  EXPECT_LT(Set("SHARE_music", "RunningID", "C1\"\n[Evil]\n\tk=\"v"), 0);
  EXPECT_LT(Set("SHARE_music", "RunningID", "C1\"\r[Evil]"), 0);
  EXPECT_EQ(Text(), kSample);
  int rc = 0;
  EXPECT_EQ(Names(&rc), (std::vector<std::string>{"SHARE_music", "Empty", "CLIENTID_C1"}));
}

// ---- round trips ----------------------------------------------------------

// Bytes that the format holds in values: all but NUL, CR and LF.
std::string AllValueBytes() {
  std::string s;
  for (int c = 1; c < 256; ++c) {
    if (c != '\n' && c != '\r') s += static_cast<char>(c);
  }
  return s;
}

TEST_F(FileTest, ValuesOfEveryAllowedByteRoundTrip) {
  const std::string values[] = {"",
                                " ",
                                "\"",
                                "\"\"",
                                "a\"b",
                                "\"quoted\"",
                                "ends with quote\"",
                                "=",
                                "k=\"v\"",
                                "[Section]",
                                "#",
                                ";",
                                "\t",
                                " lead and trail ",
                                "\\n",
                                "%s%n%d",
                                "caf\xc3\xa9 \xe2\x82\xac",
                                AllValueBytes()};
  Put("# head\n[S]\n");
  int n = 0;
  for (const std::string& v : values) {
    SCOPED_TRACE(testing::PrintToString(v));
    int rc = 0;
    ASSERT_GT(Set("S", "k", v), 0);
    EXPECT_EQ(Section("S", &rc), (Pairs{{"k", v}}));
    const std::string t = "T" + std::to_string(n++);
    ASSERT_GT(Add(t, {{"k", v}, {"k2", v}}), 0);
    EXPECT_EQ(Section(t, &rc), (Pairs{{"k", v}, {"k2", v}}));
    ASSERT_GT(Modify(t, {{"k2", v}, {"k3", v}}), 0);
    EXPECT_EQ(Section(t, &rc), (Pairs{{"k2", v}, {"k3", v}}));
  }
  EXPECT_EQ(Text().compare(0, 7, "# head\n"), 0);
}

TEST_F(FileTest, KeysAndSectionNamesOfAllowedBytesRoundTrip) {
  std::string key_bytes, name_bytes;
  for (int c = 1; c < 256; ++c) {
    if (c == '\n' || c == '\r') continue;
    if (c != '=') key_bytes += static_cast<char>(c);
    if (c != '[' && c != ']') name_bytes += static_cast<char>(c);
  }
  const std::string keys[] = {"k",  "a b", "\"",  "k\"", "\"k\"", "[x]",    "x#",
                              "x;", " k",  "\tk", " ",   "%s",    key_bytes};
  const std::string names[] = {"",   "SHARE_", "a=b", "\"q\"", "#x",
                               ";x", " sp",    "\t",  "x y",   name_bytes};
  Put("");
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    ASSERT_GT(Add(name, {}), 0);
    for (const std::string& key : keys) {
      SCOPED_TRACE(testing::PrintToString(key));
      ASSERT_GT(Set(name, key, key + "=v\""), 0);
    }
    int rc = 0;
    Pairs got = Section(name, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(got.size(), std::size(keys));
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, keys[i]);
      EXPECT_EQ(got[i].second, keys[i] + "=v\"");
    }
  }
  int rc = 0;
  EXPECT_EQ(Names(&rc), std::vector<std::string>(std::begin(names), std::end(names)));
}

// Random writes against a model of the file; the untouched head comment and
// every section must read back exactly as the model says.
TEST_F(FileTest, RandomWritesMatchAModel) {
  std::mt19937 rng(20261222);
  auto random_text = [&](size_t max_len, const std::string& forbidden) {
    std::string s;
    size_t len = rng() % (max_len + 1);
    while (s.size() < len) {
      char c = static_cast<char>(1 + rng() % 255);
      if (c == '\n' || c == '\r' || forbidden.find(c) != std::string::npos) continue;
      s += c;
    }
    return s;
  };
  auto random_key = [&]() {
    for (;;) {
      std::string k = random_text(6, "=");
      size_t first = k.find_first_not_of(" \t");
      if (!k.empty() && (first == std::string::npos || (k[first] != '#' && k[first] != ';'))) {
        return k;
      }
    }
  };
  const std::string head = "# kept\n\n";
  Put(head);
  std::vector<std::string> order;
  std::map<std::string, Pairs> model;
  auto set_in = [](Pairs& pairs, const std::string& k, const std::string& v) {
    for (auto& p : pairs) {
      if (p.first == k) {
        p.second = v;
        return;
      }
    }
    pairs.emplace_back(k, v);
  };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // Few names, so that writes hit existing sections and keys often.
    std::string name =
        order.empty() || rng() % 4 == 0 ? random_text(3, "[]") : order[rng() % order.size()];
    bool exists = model.count(name) != 0;
    Pairs pairs;
    for (unsigned i = rng() % 4; i > 0; --i) {
      std::string k = random_key();
      set_in(pairs, k, random_text(12, ""));
    }
    switch (rng() % 3) {
      case 0: {
        std::string k = pairs.empty() ? random_key() : pairs[0].first;
        std::string v = random_text(12, "");
        ASSERT_EQ(Set(name, k, v), exists ? 1 : 0);
        if (exists) set_in(model[name], k, v);
        break;
      }
      case 1:
        ASSERT_GT(Add(name, pairs), 0);
        if (!exists) order.push_back(name);
        for (const auto& p : pairs) set_in(model[name], p.first, p.second);
        break;
      case 2:
        ASSERT_EQ(Modify(name, pairs), exists ? 1 : 0);
        if (exists) {
          Pairs kept;  // the model keeps file order: survivors, then new keys
          for (const auto& p : model[name]) {
            for (const auto& q : pairs) {
              if (q.first == p.first) kept.emplace_back(p.first, q.second);
            }
          }
          for (const auto& q : pairs) set_in(kept, q.first, q.second);
          model[name] = kept;
        }
        break;
    }
    int rc = 0;
    ASSERT_EQ(Names(&rc), order);
    ASSERT_EQ(rc, 0);
    for (const std::string& n : order) {
      ASSERT_EQ(Section(n, &rc), model[n]) << testing::PrintToString(n);
      ASSERT_EQ(rc, 0);
    }
    ASSERT_EQ(Text().compare(0, head.size(), head), 0);
  }
}

// ---- replacement on disk --------------------------------------------------

TEST_F(FileTest, WritesReplaceTheFileAndKeepModeAndOwner) {
  Put(kSample);
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  ASSERT_GT(Set("SHARE_music", "RunningID", ""), 0);
  ASSERT_GT(Add("N", {{"k", "v"}}), 0);
  ASSERT_GT(Modify("N", {{"k", "w"}}), 0);
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file, renamed over the old
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
  // Nothing but the file is left in the directory.
  DIR* dir = opendir(vorn_test::kEtcDir);
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> entries;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") entries.push_back(n);
  }
  closedir(dir);
  EXPECT_EQ(entries, std::vector<std::string>{"test.info"});
}

// What happens to the file between a write's read and its rename.
std::function<void()>* g_before_rename = nullptr;
void RunBeforeRename() { (*g_before_rename)(); }

// A write whose file is deleted or replaced after it was read fails and
// leaves the file as the other party left it: a deleted file is not brought
// back, another version is not overwritten, no temporary file stays.
TEST_F(FileTest, AWriteFailsWhenItsFileChangesBeforeTheRename) {
  const std::string other = path_ + ".other";
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    int want_rc;
    bool exists;
    std::string want_text;
  };
  const Case cases[] = {
      {"nothing", [] {}, 1, true, "[A]\n\tk=\"new\"\n"},
      {"deleted", [&] { unlink(path_.c_str()); }, -ENOENT, false, ""},
      {"replaced",
       [&] {
         vorn_test::WriteFile(other, "[A]\n\tk=\"theirs\"\n");
         rename(other.c_str(), path_.c_str());
       },
       -ESTALE, true, "[A]\n\tk=\"theirs\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("[A]\n\tk=\"old\"\n");
    std::function<void()> meanwhile = c.meanwhile;
    g_before_rename = &meanwhile;
    vlibc::SetBeforeRenameHookForTest(RunBeforeRename);
    int rc = Set("A", "k", "new");
    vlibc::SetBeforeRenameHookForTest(nullptr);
    EXPECT_EQ(rc, c.want_rc);
    EXPECT_EQ(Exists(), c.exists);
    if (c.exists) {
      EXPECT_EQ(Text(), c.want_text);
    }
    EXPECT_EQ(vlibc_test::DirEntries(vorn_test::kEtcDir),
              c.exists ? std::vector<std::string>{"test.info"} : std::vector<std::string>{});
  }
}

TEST_F(FileTest, WriteThroughASymlinkReplacesTheTarget) {
  const std::string target = std::string(vorn_test::kEtcDir) + "/real.info";
  vorn_test::WriteFile(target, "[A]\n");
  ASSERT_EQ(symlink("real.info", path_.c_str()), 0);
  ASSERT_GT(Set("A", "k", "v"), 0);
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(vorn_test::ReadFile(target), "[A]\n\tk=\"v\"\n");
}

// ---- the cache ------------------------------------------------------------

TEST_F(FileTest, ReadAfterAReplacementSeesTheNewVersion) {
  Put("[A]\n\tk=\"1\"\n");
  int rc = 0;
  ASSERT_EQ(Section("A", &rc), (Pairs{{"k", "1"}}));

  // Same size, new inode.
  const std::string tmp = path_ + ".new";
  vorn_test::WriteFile(tmp, "[A]\n\tk=\"2\"\n");
  ASSERT_EQ(rename(tmp.c_str(), path_.c_str()), 0);
  EXPECT_EQ(Section("A", &rc), (Pairs{{"k", "2"}}));

  // Same inode and size, rewritten in place with the modification time set
  // to the same second as before but another nanosecond.
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  vorn_test::WriteFile(path_, "[A]\n\tk=\"3\"\n");
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_nsec = (st.st_mtim.tv_nsec + 1) % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  EXPECT_EQ(Section("A", &rc), (Pairs{{"k", "3"}}));

  // Same inode, size and modification time as the cached version: the
  // status-change time still tells the versions apart.
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  vorn_test::WriteFile(path_, "[A]\n\tk=\"4\"\n");
  struct timespec same[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), same, 0), 0);
  EXPECT_EQ(Section("A", &rc), (Pairs{{"k", "4"}}));

  // And the library's own writes.
  ASSERT_GT(Set("A", "k", "5"), 0);
  EXPECT_EQ(Section("A", &rc), (Pairs{{"k", "5"}}));
  std::vector<std::pair<std::string, std::string>> out;
  bool found = false;
  ASSERT_EQ(vlibc::ReadSection(path_.c_str(), "A", &out, &found), 0);
  EXPECT_EQ(out, (Pairs{{"k", "5"}}));
}

// The list and get methods read every section one call at a time: an
// unchanged file must not be parsed again for each of them.
TEST_F(FileTest, AnUnchangedFileIsParsedOnce) {
  Put(kSample);
  int rc = 0;
  Names(&rc);
  ASSERT_EQ(rc, 0);
  const long parses = vlibc::ParseCount();
  for (int i = 0; i < 50; ++i) {
    Names(&rc);
    Section("SHARE_music", &rc);
    Section("SHARE_none", &rc);
    std::vector<std::pair<std::string, std::string>> out;
    bool found = false;
    vlibc::ReadSection(path_.c_str(), "Empty", &out, &found);
  }
  EXPECT_EQ(vlibc::ParseCount(), parses);
  // A write reads the file itself, not the cache; bytes equal to the cached
  // version's are not parsed again. The version it makes is parsed once, by
  // the next read.
  ASSERT_GT(Set("Empty", "k", "v"), 0);
  EXPECT_EQ(vlibc::ParseCount(), parses);
  for (int i = 0; i < 10; ++i) Section("Empty", &rc);
  EXPECT_EQ(vlibc::ParseCount(), parses + 1);
  // So is a malformed file: it is refused from the cache.
  Put("broken\n");
  for (int i = 0; i < 10; ++i) {
    Section("Empty", &rc);
    EXPECT_LT(rc, 0);
  }
  EXPECT_EQ(vlibc::ParseCount(), parses + 2);
}

// Makes the cache take its version of a path as current, whatever the file
// says, while alive.
class TrustTheCache {
 public:
  TrustTheCache() { vlibc::SetCacheTrustedForTest(true); }
  ~TrustTheCache() { vlibc::SetCacheTrustedForTest(false); }
};

// A write plans its edit from the file's own bytes, never from the cache:
// even when the cache takes an older version for the current one (as a key
// that cannot tell two replacements apart would), the write keeps what the
// current version holds.
TEST_F(FileTest, AWriteReadsTheFileNotTheCache) {
  const std::string kOld = "[A]\n\tk=\"1\"\n";
  const std::string kCurrent = "[A]\n\tk=\"2\"\n[B]\n";  // another writer's version
  struct Case {
    const char* name;
    std::function<int()> write;
    std::string want;
  };
  const Case cases[] = {
      {"set", [this] { return Set("A", "m", "x"); }, "[A]\n\tk=\"2\"\n\tm=\"x\"\n[B]\n"},
      {"add to an existing section",
       [this] {
         return Add("A", {{"m", "x"}});
       },
       "[A]\n\tk=\"2\"\n\tm=\"x\"\n[B]\n"},
      {"add a section the cached version lacks",
       [this] {
         return Add("B", {{"j", "y"}});
       },
       "[A]\n\tk=\"2\"\n[B]\n\tj=\"y\"\n"},
      {"modify",
       [this] {
         return Modify("A", {{"m", "x"}});
       },
       "[A]\n\tm=\"x\"\n[B]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(kOld);
    int rc = 0;
    ASSERT_EQ(Section("A", &rc), (Pairs{{"k", "1"}}));  // cached
    TrustTheCache trust;
    Put(kCurrent);
    ASSERT_EQ(Section("A", &rc), (Pairs{{"k", "1"}})) << "the cache was not fooled";
    EXPECT_EQ(c.write(), 1);
    EXPECT_EQ(Text(), c.want);
  }
}

// Every descriptor under /proc/self/fd: how many there are, and how many
// name a file whose path begins with `prefix` (*deleted: of those, how many
// name a file that was deleted).
int CountFds(const std::string& prefix, int* named, int* deleted) {
  *named = 0;
  *deleted = 0;
  int total = 0;
  for (const std::string& fd : vlibc_test::DirEntries("/proc/self/fd")) {
    char link[4096];
    ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), link, sizeof link - 1);
    if (n < 0) continue;  // the descriptor of the listing itself, closed by now
    ++total;
    std::string target(link, static_cast<size_t>(n));
    if (target.compare(0, prefix.size(), prefix) != 0) continue;
    ++*named;
    const std::string kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() &&
        target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      ++*deleted;
    }
  }
  return total;
}

// The cache keeps no file open: a replaced version's inode (and its space)
// is not held by the reader, and a bounded number of paths is cached.
TEST_F(FileTest, CachedVersionsHoldNoDescriptor) {
  const std::string prefix = std::string(vorn_test::kEtcDir) + "/fd_";
  int named = 0;
  int deleted = 0;
  const int before = CountFds(prefix, &named, &deleted);
  ASSERT_EQ(named, 0);
  for (int p = 0; p < 100; ++p) {
    const std::string path = prefix + std::to_string(p) + ".info";
    for (int v = 0; v < 3; ++v) {
      vorn_test::WriteFile(path + ".new", "[A]\n\tk=\"" + std::to_string(v) + "\"\n");
      ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
      int rc = 0;
      ASSERT_EQ(vlibc_test::Get(path, "A", &rc), (Pairs{{"k", std::to_string(v)}}));
      if (v == 1) {
        ASSERT_GT(VLIBCFileSetSectionValue(path.c_str(), "A", "k", "w", kTemplate), 0);
      }
    }
  }
  const int after = CountFds(prefix, &named, &deleted);
  EXPECT_EQ(after, before);
  EXPECT_EQ(named, 0) << "a cached version keeps its file open";
}

// Makes every stat of a path match its cached version's key while alive, as
// a replacement that reused the inode number within one tick of a coarse
// clock would.
class BlindKey {
 public:
  BlindKey() { vlibc::SetKeyBlindForTest(true); }
  ~BlindKey() { vlibc::SetKeyBlindForTest(false); }
};

// A version read within a clock tick of its last change is not identified
// by its key alone: until it has settled, every read compares the file's
// bytes, so a replacement with the same key is seen (and the same bytes are
// not parsed again).
TEST_F(FileTest, AnUnsettledVersionIsConfirmedByItsBytes) {
  int rc = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Put("[A]\n\tk=\"1\"\n");
    ASSERT_EQ(Section("A", &rc), (Pairs{{"k", "1"}}));  // cached while unsettled
    BlindKey blind;
    const long parses = vlibc::ParseCount();
    ASSERT_EQ(Section("A", &rc), (Pairs{{"k", "1"}}));
    EXPECT_EQ(vlibc::ParseCount(), parses) << "the same bytes were parsed again";
    const std::string tmp = path_ + ".new";
    vorn_test::WriteFile(tmp, "[A]\n\tk=\"2\"\n");  // same size
    ASSERT_EQ(rename(tmp.c_str(), path_.c_str()), 0);
    EXPECT_EQ(Section("A", &rc), (Pairs{{"k", "2"}})) << "an old version passed for the new one";
  }
}

// Once the version is older than a clock tick when read, its key is trusted
// and reads make no more than the stat.
// A changed file whose stat matches the cached version's key (as a reused
// inode with the same size and times would): a write compares the bytes and
// plans from the file's; equal bytes serve from the cache.
TEST_F(FileTest, AWriteComparesTheBytesUnderAMatchingKey) {
  struct Case {
    const char* name;
    std::string now;
  };
  const Case cases[] = {
      {"other bytes", "[A]\n\tk=\"2\"\n"},
      {"the same bytes", "[A]\n\tk=\"1\"\n"},
      {"other bytes after a first block of equal ones",
       "# " + std::string(100000, 'c') + "\n[A]\n\tk=\"2\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string old = c.now;
    old[old.size() - 3] = '1';
    Put(old);
    int rc = 0;
    ASSERT_EQ(Section("A", &rc), (Pairs{{"k", "1"}}));  // cached
    BlindKey blind;
    Put(c.now);
    EXPECT_EQ(Set("A", "m", "x"), 1);
    EXPECT_EQ(Text(), c.now + "\tm=\"x\"\n");
  }
}

TEST_F(FileTest, ASettledVersionIsIdentifiedByItsKey) {
  Put("[A]\n\tk=\"1\"\n");
  usleep(100 * 1000);  // longer than the settling time of a file system with fine times
  int rc = 0;
  ASSERT_EQ(Section("A", &rc), (Pairs{{"k", "1"}}));
  BlindKey blind;
  const std::string tmp = path_ + ".new";
  vorn_test::WriteFile(tmp, "[A]\n\tk=\"2\"\n");
  ASSERT_EQ(rename(tmp.c_str(), path_.c_str()), 0);
  // A key-blind cache is fooled now: proof that no bytes are read.
  EXPECT_EQ(Section("A", &rc), (Pairs{{"k", "1"}}));
}

TEST_F(FileTest, SomethingOtherThanARegularFileIsRefused) {
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  int rc = 0;
  Names(&rc);  // must not block
  EXPECT_LT(rc, 0);
  EXPECT_LT(Set("A", "k", "v"), 0);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  Names(&rc);
  EXPECT_LT(rc, 0);
  EXPECT_LT(Add("A", {}), 0);
}

TEST_F(FileTest, AFileThatTurnsMalformedIsRefusedAndRecovers) {
  Put("[A]\n\tk=\"1\"\n");
  int rc = 0;
  Section("A", &rc);
  ASSERT_EQ(rc, 0);
  Put("[A]\n\tk=\"1\n");
  Section("A", &rc);
  EXPECT_LT(rc, 0);
  Put("[A]\n\tk=\"2\"\n");
  EXPECT_EQ(Section("A", &rc), (Pairs{{"k", "2"}}));
  EXPECT_EQ(rc, 0);
}

TEST_F(FileTest, DistinctPathsAreCachedApart) {
  const std::string other = std::string(vorn_test::kEtcDir) + "/other.info";
  Put("[A]\n\tk=\"mine\"\n");
  vorn_test::WriteFile(other, "[A]\n\tk=\"other\"\n");
  int rc = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Section("A", &rc), (Pairs{{"k", "mine"}}));
    EXPECT_EQ(vlibc_test::Get(other, "A", &rc), (Pairs{{"k", "other"}}));
  }
}

TEST_F(FileTest, LargeRegistryReadsEverySection) {
  vorn_test::RegistryText registry;
  const int kSections = 20000;
  for (int i = 0; i < kSections; ++i) {
    registry.Share(std::to_string(i), "C" + std::to_string(i % 7), "");
  }
  Put(registry.text());
  int rc = 0;
  std::vector<std::string> names = Names(&rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(names.size(), static_cast<size_t>(kSections));
  for (int i = 0; i < kSections; ++i) {
    ASSERT_EQ(names[i], "SHARE_" + std::to_string(i));
    Pairs got = Section(names[i], &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(got, (Pairs{{"RunningID", "C" + std::to_string(i % 7)}, {"CompleteID", ""}}));
  }
  ASSERT_GT(Set("SHARE_19999", "RunningID", ""), 0);
  EXPECT_EQ(Section("SHARE_19999", &rc), (Pairs{{"RunningID", ""}, {"CompleteID", ""}}));
  EXPECT_EQ(Section("SHARE_0", &rc), (Pairs{{"RunningID", "C0"}, {"CompleteID", ""}}));
}

}  // namespace
