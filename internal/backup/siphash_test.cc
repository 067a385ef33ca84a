// The folder and file names that earlier releases' checkpoints are found by.
#include "internal/backup/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace molvek::backup {
namespace {

using namespace std::string_literals;

TEST(SipHashTest, WorkspaceNamesAndPathBytes) {
  const std::string proj = "Usersaproj"s + "\x01\x00\x00\x00\x00\x00\x00\x24"s;
  for (const char* p : {"/Users/a/proj", "/Users/a/proj/", "/Users/a/./proj", "/Users/a//proj", "/Users/a/proj/."}) {
    EXPECT_EQ(legacyPathBytes(p), proj) << p;
    EXPECT_EQ(workspaceHash(p), "c2b74cead5f07f8f") << p;
  }
  for (const char* p : {"", "/", "//", "/./"}) {
    EXPECT_EQ(legacyPathBytes(p), std::string(8, '\0')) << p;
    EXPECT_EQ(workspaceHash(p), "bd60acb658c79e45") << p;
  }
  // Letter case matters for a workspace; a leading "." is a component of its own.
  EXPECT_NE(workspaceHash("/Users/A/proj"), "c2b74cead5f07f8f");
  EXPECT_EQ(legacyPathBytes("./x"), ".x"s + "\x00\x00\x00\x00\x00\x00\x00\x50"s);
  EXPECT_EQ(legacyPathBytes("x/./y"), legacyPathBytes("x/y"));
  EXPECT_NE(legacyPathBytes("x/../y"), legacyPathBytes("y"));  // ".." is not resolved
}

TEST(SipHashTest, PathHashIgnoresLetterCase) {
  for (const char* p : {"/Users/a/proj/README.md", "/users/A/PROJ/readme.md", "/USERS/A/PROJ/README.MD"}) {
    EXPECT_EQ(pathHash(p), "781ed3e1ebe11083") << p;
  }
  EXPECT_EQ(pathHash("/x/Ä.txt"), pathHash("/x/ä.txt"));
  // Fed the same bytes, both hashes agree on the SipHash value; only the text form differs.
  const std::uint64_t v = siphash13("/users/a/proj/readme.md\xff");
  EXPECT_EQ(hex(v), "781ed3e1ebe11083");
  EXPECT_EQ(hex16(0x1f), "000000000000001f");
  EXPECT_EQ(hex(0x1f), "1f");
  EXPECT_EQ(hex(0), "0");
}

TEST(SipHashTest, EveryTailLengthIsHashed) {
  // The last block takes the length byte and 0 to 7 tail bytes: each length must differ.
  std::string s;
  std::uint64_t last = siphash13(s);
  for (int i = 0; i < 17; ++i) {
    s.push_back('a');
    const std::uint64_t h = siphash13(s);
    EXPECT_NE(h, last) << i;
    last = h;
  }
}

}  // namespace
}  // namespace molvek::backup
