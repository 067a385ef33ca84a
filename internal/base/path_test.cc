/*
 * Checks the lexical path functions against tables of inputs and expected results, then the home
 * and working-directory functions against the running process. The table tests touch no file and
 * share no state. The last test changes HOME for the whole process and puts the earlier value back
 * before its closing checks; its expectations are built from Getwd, so they hold in whatever
 * folder the test runs.
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace molvek::base {
namespace {

struct PathCase {
  const char* in;
  const char* want;
};

TEST(PathTest, Clean) {
  // "abc/def/../../../ghi/jkl/../../../mno" shows the rule for "..": two of them cancel def and
  // abc, the third has nothing left to cancel and stays, ghi and jkl go the same way, and
  // "../../mno" remains. "..." and "b:" are ordinary names.
  const PathCase cases[] = {
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"", "."},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {".../..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(PathTest, Join) {
  // No elements give "", unlike Clean(""), which gives ".": a caller can tell that nothing was
  // joined.
  EXPECT_EQ(JoinList({}), "");
  EXPECT_EQ(Join(""), "");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("/"), "/");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/", ""), "/");
  // A later element with a leading slash does not restart the path: "a//b" is cleaned to "a/b".
  EXPECT_EQ(Join("a", "/b"), "a/b");
  EXPECT_EQ(Join("/a", "/b"), "/a/b");
  EXPECT_EQ(Join("a/", ""), "a");
  EXPECT_EQ(Join(std::string("/x"), std::string_view("y/"), "../z"), "/x/z");
  EXPECT_EQ(JoinList(std::vector<std::string>{"/", "a", "b"}), "/a/b");
}

TEST(PathTest, DirBaseExt) {
  // Dir drops what follows the last slash, so "x/" loses only an empty element and gives "x". Base
  // strips trailing slashes first and gives "x" too.
  const PathCase dirs[] = {{"", "."},          {".", "."},        {"/.", "/"},       {"/", "/"},
                           {"////", "/"},      {"/foo", "/"},     {"x/", "x"},       {"abc", "."},
                           {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"}};
  for (const auto& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << c.in;
  const PathCase bases[] = {{"", "."},        {".", "."},       {"/.", "."},       {"/", "/"},
                            {"////", "/"},    {"x/", "x"},      {"abc", "abc"},    {"abc/def", "def"},
                            {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"}};
  for (const auto& c : bases) EXPECT_EQ(Base(c.in), c.want) << c.in;
  // The dot in "a.dir/b" belongs to an earlier element, so it starts no extension.
  const PathCase exts[] = {{"path.go", ".go"},    {"path.pb.go", ".go"}, {"a.dir/b", ""},
                           {"a.dir/b.go", ".go"}, {"a.dir/", ""},        {"", ""}};
  for (const auto& c : exts) EXPECT_EQ(Ext(c.in), c.want) << c.in;
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(PathTest, Split) {
  struct Case {
    const char* in;
    const char* dir;
    const char* file;
  } cases[] = {{"a/b", "a/", "b"}, {"a/b/", "a/b/", ""}, {"a/", "a/", ""}, {"a", "", "a"}, {"/", "/", ""}};
  for (const auto& c : cases) {
    // Split does not clean: "a/b/" goes whole into dir and leaves file empty.
    auto [dir, file] = Split(c.in);
    EXPECT_EQ(dir, c.dir) << c.in;
    EXPECT_EQ(file, c.file) << c.in;
  }
  EXPECT_EQ(SplitList(""), std::vector<std::string>{});
  EXPECT_EQ(SplitList("/bin:/usr/bin"), (std::vector<std::string>{"/bin", "/usr/bin"}));
  // Empty elements must survive, because LookPathIn reads one as the current folder.
  EXPECT_EQ(SplitList("a::b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitList(":"), (std::vector<std::string>{"", ""}));
}

TEST(PathTest, Rel) {
  // Elements are compared whole: "ab/cd" is a textual prefix of "ab/cde", yet the answer is
  // "../cde". A ".." that both sides share cancels, but going from ".." to "a" would need the name
  // of the folder that was left, which the text does not give.
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b/.", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Rel(c.base, c.target);
    if (c.want == nullptr) {
      // An assertion that ends the test, since error() below needs a failed result. *got is
      // evaluated only when the assertion fails, and then a value is there.
      ASSERT_FALSE(got.has_value()) << c.base << " " << c.target << " gave " << *got;
      EXPECT_EQ(got.error().Message(), std::string("Rel: can't make ") + c.target + " relative to " + c.base);
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " " << c.target << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    }
  }
}

TEST(PathTest, HomeAbsAndGetwd) {
  const char* old = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointer getenv gave. Later old is
  // only tested for null, to tell an unset HOME from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(HomeDir().value(), "/home/someone");
  SettleHome();
  EXPECT_EQ(HomeDir().value(), "/home/someone");
  ::setenv("HOME", "rel/../home", 1);
  SettleHome();
  // "rel" and ".." cancel as text, so neither folder has to exist.
  EXPECT_EQ(HomeDir().value(), Join(Getwd().value(), "home"));
  ::setenv("HOME", "", 1);
  // An empty HOME is left empty rather than filled in, so HomeDir still fails.
  SettleHome();
  ASSERT_FALSE(HomeDir().has_value());
  EXPECT_EQ(HomeDir().error().Message(), "$HOME is not defined");
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }

  const std::string wd = Getwd().value();
  EXPECT_TRUE(IsAbs(wd));
  EXPECT_EQ(Abs("x/../y").value(), Join(wd, "y"));
  EXPECT_EQ(Abs("/a//b/").value(), "/a/b");
}

}  // namespace
}  // namespace molvek::base
