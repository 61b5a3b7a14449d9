// IsFileExist on every kind of path, and SplitString on every separator
// pattern.
#include "common/tev_util.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

class TevUtilTest : public vorn_test::IsolatedTest {
 protected:
  // Puts a name below the harness's directory, where this fixture creates all its files.
  static std::string P(const std::string& name) {
    return std::string(vorn_test::kEtcDir) + "/" + name;
  }
};

TEST_F(TevUtilTest, IsFileExistOnEveryKindOfPath) {
  vorn_test::WriteFile(P("regular"), "[S]\n\tk=\"v\"\n");
  vorn_test::WriteFile(P("empty"), "");
  ASSERT_EQ(0, mkdir(P("dir").c_str(), 0755));
  ASSERT_EQ(0, symlink(P("regular").c_str(), P("link_regular").c_str()));
  // A relative target is resolved from the directory holding the link, not from the working
  // directory, so this leads to the "empty" file made above.
  ASSERT_EQ(0, symlink("empty", P("link_relative_empty").c_str()));
  ASSERT_EQ(0, symlink(P("link_regular").c_str(), P("link_link").c_str()));
  ASSERT_EQ(0, symlink(P("missing").c_str(), P("link_dangling").c_str()));
  ASSERT_EQ(0, symlink(P("dir").c_str(), P("link_dir").c_str()));
  // symlink doesn't need its target to exist, so the first link of the loop can be made before the
  // second. Following either one never reaches a file.
  ASSERT_EQ(0, symlink(P("loop_b").c_str(), P("loop_a").c_str()));
  ASSERT_EQ(0, symlink(P("loop_a").c_str(), P("loop_b").c_str()));
  ASSERT_EQ(0, mkfifo(P("fifo").c_str(), 0644));
  ASSERT_EQ(0, chmod(P("regular").c_str(), 0));  // mode bits do not matter

  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most size - 1 bytes are copied, so the path always ends in a
  // NUL.
  std::strncpy(addr.sun_path, P("socket").c_str(), sizeof addr.sun_path - 1);
  // Binding is what creates the socket's entry in the file system.
  ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr));

  struct Case {
    std::string path;
    bool exists;
  };
  // Links are followed and the final target must be a regular file, so a link to a link to a file
  // counts and a link to a directory doesn't. A trailing slash demands a directory, which makes
  // "regular/" fail.
  const std::vector<Case> cases = {
      {P("regular"), true},
      {P("empty"), true},
      {P("link_regular"), true},
      {P("link_relative_empty"), true},
      {P("link_link"), true},
      {P("missing"), false},
      {"", false},
      {P("dir"), false},
      {P("dir") + "/", false},
      {vorn_test::kEtcDir, false},
      {P("link_dangling"), false},
      {P("link_dir"), false},
      {P("loop_a"), false},
      {P("fifo"), false},
      {P("socket"), false},
      {"/dev/null", false},
      {P("regular") + "/below", false},  // a regular file used as a directory
      {P("regular") + "/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.exists, IsFileExist(c.path.c_str())) << c.path;
  }
  // A null pointer is an accepted argument that means no file.
  EXPECT_FALSE(IsFileExist(nullptr));
  close(sock);
}

TEST_F(TevUtilTest, IsFileExistOnTheRegistryPath) {
  EXPECT_FALSE(IsFileExist(vorn_test::kRegistryPath));
  ASSERT_EQ(0, mkdir(vorn_test::kRegistryPath, 0755));
  EXPECT_FALSE(IsFileExist(vorn_test::kRegistryPath));
  // The directory has to go before a regular file can be written under the same name.
  ASSERT_EQ(0, rmdir(vorn_test::kRegistryPath));
  vorn_test::WriteFile(vorn_test::kRegistryPath, "");
  EXPECT_TRUE(IsFileExist(vorn_test::kRegistryPath));
}

Json::Value Array(const std::vector<std::string>& items) {
  Json::Value a(Json::arrayValue);
  for (const std::string& s : items) a.append(s);
  return a;
}

TEST_F(TevUtilTest, SplitStringOnEverySeparatorPattern) {
  struct Case {
    std::string text;
    char separator;
    std::vector<std::string> pieces;
  };
  // n separators give n + 1 pieces, with empty ones kept at the start, middle and end: ",," gives
  // three. Empty text is the exception and gives no pieces, not one empty piece. Matching is by
  // exact byte, so 'x' doesn't split at 'X', and NUL works as a separator or as ordinary content.
  const std::vector<Case> cases = {
      {"", ',', {}},
      {"a", ',', {"a"}},
      {"share one", ',', {"share one"}},
      {"a,b", ',', {"a", "b"}},
      {"a,b,c", ',', {"a", "b", "c"}},
      {"a,,b", ',', {"a", "", "b"}},
      {"a,", ',', {"a", ""}},
      {",a", ',', {"", "a"}},
      {",", ',', {"", ""}},
      {",,", ',', {"", "", ""}},
      {",a,", ',', {"", "a", ""}},
      {" , ", ',', {" ", " "}},
      {"a;b", ',', {"a;b"}},
      {"a;b,c", ';', {"a", "b,c"}},
      {"aXbxc", 'x', {"aXb", "c"}},
      {std::string("a\0b", 3), '\0', {"a", "b"}},
      {std::string("a\0b", 3), ',', {std::string("a\0b", 3)}},
      {"\xC3\xA9,\xFF", ',', {"\xC3\xA9", "\xFF"}},
      {"\xFF"
       "a\xFF",
       '\xFF',
       {"", "a", ""}},
  };
  for (const Case& c : cases) {
    Json::Value got = SplitString(c.text, c.separator);
    // Checked separately because empty text must still give an array and not null.
    EXPECT_TRUE(got.isArray()) << c.text;
    EXPECT_EQ(Array(c.pieces), got) << "text [" << c.text << "] separator " << int(c.separator);
  }
}

TEST_F(TevUtilTest, SplitStringKeepsLongPieces) {
  // Two pieces of 5000 characters would show any cut made by a fixed-size buffer of a smaller
  // size.
  const std::string big(5000, 'x');
  Json::Value got = SplitString(big + "," + big, ',');
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(big, got[0].asString());
  EXPECT_EQ(big, got[1].asString());
}

}  // namespace
