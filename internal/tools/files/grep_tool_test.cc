#include "internal/tools/files/grep_tool.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::tools {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::TempDir;

struct Out {
  std::string text;
  bool failed = false;
};

Out Call(Tool& tool, std::string_view input, const base::Context& ctx = base::Background()) {
  ToolCall call;
  call.Input = base::RawJSON(std::string(input));
  ExecuteResult r = tool.Execute(ctx, call);
  EXPECT_FALSE(r.error.has_value());
  return {AsText(r.result), IsError(r.result)};
}

// The cursor named in a page's notice, or "".
std::string CursorOf(const std::string& text) {
  const std::string key = "cursor=\"";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const std::size_t end = text.find('"', at + key.size());
  return text.substr(at + key.size(), end - at - key.size());
}

std::string B64URL(std::string_view in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(k[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(k[(acc << (6 - bits)) & 63]);
  return out;
}

// Each search runs twice: as given, and held beneath the folder as a pinned bot's is (ripgrep
// then reads the files this process opened); both answer the same.
class GrepTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!base::LookPath("rg")) GTEST_SKIP() << "rg is not installed";
  }
  Out G(std::string_view input) {
    return Call(grep_, input, GetParam() ? WithConfinedFileRoots(base::Background(), {dir_.Path()}) : base::Background());
  }
  TempDir dir_;
  GrepTool grep_{dir_.Path(), ""};
};
INSTANTIATE_TEST_SUITE_P(AsGivenAndConfined, GrepTest, ::testing::Bool());

TEST_P(GrepTest, PagesWithCursors) {
  std::string text;
  for (int i = 1; i <= 25; ++i) text += "hit " + std::to_string(i) + "\n";
  dir_.WriteFile("f.txt", text);
  Out first = G(R"({"pattern":"hit"})");
  EXPECT_THAT(first.text, StartsWith("[./f.txt]\n./f.txt:1:hit 1\n"));
  EXPECT_THAT(first.text, HasSubstr("./f.txt:20:hit 20\n\n[more matches available; repeat the same search with cursor=\""));
  const std::string cursor = CursorOf(first.text);
  auto decoded = ParseGrepCursor(cursor);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Offset, 20);
  EXPECT_EQ(decoded->Pattern, "hit");

  // The cursor's pattern wins over the request's.
  Out second = G(R"({"pattern":"nothing","cursor":")" + cursor + "\"}");
  EXPECT_EQ(second.text, "[./f.txt]\n./f.txt:21:hit 21\n./f.txt:22:hit 22\n./f.txt:23:hit 23\n./f.txt:24:hit 24\n"
                         "./f.txt:25:hit 25");
  Out limited = G(R"({"limit":2,"cursor":")" + cursor + "\"}");
  EXPECT_THAT(limited.text, StartsWith("[./f.txt]\n./f.txt:21:hit 21\n./f.txt:22:hit 22\n\n[more matches"));
  EXPECT_EQ(ParseGrepCursor(CursorOf(limited.text))->Offset, 22);

  GrepInput done{.Pattern = "hit"};
  Out end = G(R"({"cursor":")" + *MakeGrepCursor(done, 25) + "\"}");
  EXPECT_EQ(end.text, "No more matches found.");
  EXPECT_FALSE(end.failed);
  EXPECT_EQ(G(R"({"pattern":"absent"})").text, "No matches found.");
}

// A ripgrep settings file of the user's shapes neither the search nor its answer.
TEST_P(GrepTest, TheUsersRipgrepSettingsChangeNothing) {
  dir_.WriteFile("a.txt", "one\n");
  dir_.WriteFile(".hidden.txt", "one\n");
  TempDir home;
  const std::string settings = home.WriteFile("ripgreprc", "--json\n--hidden\n--heading\n--no-line-number\n");
  const char* before = std::getenv("RIPGREP_CONFIG_PATH");
  const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  ASSERT_EQ(::setenv("RIPGREP_CONFIG_PATH", settings.c_str(), 1), 0);
  const Out out = G(R"({"pattern":"one"})");
  if (kept) {
    ::setenv("RIPGREP_CONFIG_PATH", kept->c_str(), 1);
  } else {
    ::unsetenv("RIPGREP_CONFIG_PATH");
  }
  EXPECT_EQ(out.text, "[./a.txt]\n./a.txt:1:one");
}

TEST_P(GrepTest, Limits) {
  std::string text;
  for (int i = 1; i <= 60; ++i) text += "x\n";
  dir_.WriteFile("a.txt", text);
  auto shown = [&](std::string_view limit) {
    const std::string t = G(base::Sprintf(R"({"pattern":"x","path":"a.txt","limit":%s})", limit)).text;
    return std::count(t.begin(), t.end(), '\n') - 2;  // the lines, less the notice's two
  };
  EXPECT_EQ(shown("0"), 0);  // one line, then the notice
  EXPECT_EQ(shown("100"), 49);
  for (const char* bad : {"\"5\"", "null", "1.5", "-1"}) {
    Out r = G(base::Sprintf(R"({"pattern":"x","limit":%s})", bad));
    EXPECT_EQ(r.text, "limit must be an integer") << bad;
    EXPECT_TRUE(r.failed);
  }
  EXPECT_EQ(G("{}").text, "Missing required parameter: pattern");
  EXPECT_EQ(G("not json").text, "Missing required parameter: pattern");
  EXPECT_EQ(G(R"({"pattern":5})").text, "pattern must be a string");
  EXPECT_EQ(G(R"({"cursor":"grep_c1_!!"})").text, "cursor is invalid or expired");
}

TEST_P(GrepTest, FilesHeadersAndSingleFiles) {
  dir_.WriteFile("a.txt", "one\ntwo\n");
  dir_.WriteFile("b/c.txt", "one\n");
  dir_.WriteFile("node_modules/m.txt", "one\n");
  dir_.WriteFile("x.js.map", "one\n");
  dir_.WriteFile("bin.dat", std::string("one\0\n", 5));
  dir_.WriteFile(".hidden.txt", "one\n");
  EXPECT_EQ(G(R"({"pattern":"one"})").text, "[./a.txt]\n./a.txt:1:one\n\n[./b/c.txt]\n./b/c.txt:1:one");
  EXPECT_EQ(G(R"({"pattern":"ONE","ignore_case":true,"include":"b/**"})").text, "[./b/c.txt]\n./b/c.txt:1:one");
  EXPECT_EQ(G(R"({"pattern":"one","path":"x.js.map"})").text, "1:one");
  dir_.WriteFile("times.txt", "meet\nat\n10:30 meet\n");
  EXPECT_EQ(G(R"({"pattern":"meet","path":"times.txt"})").text, "1:meet\n\n[3]\n3:10:30 meet");
  dir_.WriteFile("dash.txt", "a -v b\n");
  EXPECT_EQ(G(R"({"pattern":"-v","path":"dash.txt"})").text, "1:a -v b");
  dir_.WriteFile("bad.txt", std::string("\x61\xF0\x9F\x98\x41\n"));
  EXPECT_EQ(G(R"({"pattern":"A","path":"bad.txt"})").text, "1:a\uFFFDA");
  Out missing = G(R"({"pattern":"x","path":"nope"})");
  EXPECT_EQ(missing.text, "Unable to access grep path: No such file or directory (os error 2)");
  EXPECT_EQ(G(R"({"pattern":"x","path":"/dev/null"})").text,
            GetParam() ? "Unable to access grep path: /dev/null is outside the bound workspace"
                       : "grep path must be a file or directory");
  EXPECT_THAT(G(R"({"pattern":"(unclosed"})").text, StartsWith("Error: regex parse error"));
}

// A folder's files are read before ripgrep gets them, to hand it only those that could hold a
// match of a plain word: what ripgrep would find in the others still counts.
TEST_P(GrepTest, FindsWhatRipgrepFindsBeyondTheBytesOfAWord) {
  dir_.WriteFile("a.txt", "the needle\n");
  dir_.WriteFile("b.txt", "hay\n");
  dir_.WriteFile("c.txt", std::string("\xFF\xFEn\0e\0e\0d\0l\0e\0\n\0", 16));  // UTF-16, transcoded
  std::string big;
  for (int i = 0; i < 100000; ++i) big += "h\n";
  dir_.WriteFile("d.txt", big + "needle at the end\n");  // longer than what is read first
  dir_.WriteFile("e.txt", "at 300 \u212A\n");             // the Kelvin sign folds to k
  struct Row {
    std::string_view input;
    std::string want;
  } rows[] = {
      {R"({"pattern":"needle"})",
       "[./a.txt]\n./a.txt:1:the needle\n\n[./c.txt]\n./c.txt:1:needle\n\n[./d.txt]\n./d.txt:100001:needle at the end"},
      {R"({"pattern":"NEEDLE","ignore_case":true,"include":"a.txt"})", "[./a.txt]\n./a.txt:1:the needle"},
      {R"({"pattern":"k","ignore_case":true})", "[./e.txt]\n./e.txt:1:at 300 \u212A"},
      {R"({"pattern":"K"})", "No matches found."},
      {R"({"pattern":"ne+dle","include":"a.txt"})", "[./a.txt]\n./a.txt:1:the needle"},
      {R"({"pattern":"hay\nbale","include":"b.txt"})",
       "Error: the literal '\"\\n\"' is not allowed in a regex\n\nConsider enabling multiline mode with the "
       "--multiline flag (or -U for short).\nWhen multiline mode is enabled, new line characters can be matched."},
  };
  for (const Row& row : rows) EXPECT_EQ(G(row.input).text, row.want) << row.input;
}

TEST_P(GrepTest, ClipsAndCaps) {
  dir_.WriteFile("long.txt", std::string(3000, 'q') + "\n");
  Out clipped = G(R"({"pattern":"q","path":"long.txt"})");
  EXPECT_THAT(clipped.text, HasSubstr(" \u2026[line clipped]\u2026 "));
  EXPECT_THAT(clipped.text, EndsWith("[1 long line(s) clipped to at most 1000 chars each]"));

  std::string wide;
  for (int i = 0; i < 50; ++i) wide += std::string(400, 'w') + "\n";
  dir_.WriteFile("wide.txt", wide);
  Out capped = G(R"({"pattern":"w","path":"wide.txt","limit":50})");
  EXPECT_THAT(capped.text, HasSubstr("[more matches available; repeat the same search with cursor="));
  EXPECT_THAT(capped.text, EndsWith(". output capped at 16KB. Narrow path/include for more]"));
  EXPECT_LE(capped.text.size(), 16384u);
  EXPECT_EQ(ParseGrepCursor(CursorOf(capped.text))->Offset, 38);
}

// Pages through 1,200 matches in 60 files: the pages put together are ripgrep's sorted output,
// with no line lost or repeated, until the cursor's offset bound ends the paging.
TEST_P(GrepTest, PagesThroughALargeTree) {
  for (int f = 0; f < 60; ++f) {
    std::string text;
    for (int i = 1; i <= 20; ++i) text += base::Sprintf("needle %02d-%02d\nhay\n", f, i);
    dir_.WriteFile(base::Sprintf("tree/d%d/f%02d.txt", f % 7, f), text);
  }
  std::vector<std::string> seen;
  std::string input = R"({"pattern":"needle","path":"tree","limit":50})";
  std::string last;
  for (int page = 0; page < 40; ++page) {
    last = G(input).text;
    std::size_t pos = 0;
    while (pos < last.size()) {
      std::size_t nl = last.find('\n', pos);
      if (nl == std::string::npos) nl = last.size();
      const std::string line = last.substr(pos, nl - pos);
      if (line.find(":needle ") != std::string::npos) seen.push_back(line);
      pos = nl + 1;
    }
    const std::string cursor = CursorOf(last);
    if (cursor.empty()) break;
    input = R"({"limit":50,"cursor":")" + cursor + "\"}";
  }
  EXPECT_THAT(last, EndsWith("[more matches available; narrow path/include for more]"));
  ASSERT_EQ(seen.size(), 1050u);  // pages up to offset 1000, then one more page of 50
  std::vector<std::string> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(seen.front(), "./d0/f00.txt:1:needle 00-01");
}

// A tree where few files hold the word: the files of many batches are searched together, and
// still every match comes once, in the order listed, page after page.
TEST_P(GrepTest, FewMatchesInManyFilesComeInOrder) {
  std::vector<std::string> want;
  for (int f = 0; f < 3000; ++f) {
    const std::string name = base::Sprintf("sparse/d%d/f%04d.txt", f / 500, f);
    const bool holds = f % 97 == 0;
    dir_.WriteFile(name, holds ? "hay\nthe needle\n" : "hay\nstraw\n");
    if (holds) want.push_back("./" + name.substr(std::string("sparse/").size()) + ":2:the needle");
  }
  std::vector<std::string> seen;
  std::string input = R"({"pattern":"needle","path":"sparse","limit":7})";
  for (int page = 0; page < 20; ++page) {
    const std::string text = G(input).text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(":the needle") != std::string::npos) seen.push_back(line);
    }
    const std::string cursor = CursorOf(text);
    if (cursor.empty()) break;
    input = R"({"limit":7,"cursor":")" + cursor + "\"}";
  }
  EXPECT_EQ(seen, want);
}

// Held beneath the folder, no search reads or names a file outside it: not through a link out,
// an absolute link, "..", nor a path outside; links that stay inside are searched.
TEST(GrepConfinedTest, ReadsNothingOutside) {
  if (!base::LookPath("rg")) GTEST_SKIP() << "rg is not installed";
  TempDir dir_;
  GrepTool grep_{dir_.Path(), ""};
  TempDir outside;
  outside.WriteFile("OUTSIDE-NAME", "SECRET outside\n");
  dir_.WriteFile("in/x", "SECRET inside\n");
  std::filesystem::create_directory_symlink(outside.Path(), dir_.Join("out"));
  std::filesystem::create_symlink(outside.Join("OUTSIDE-NAME"), dir_.Join("in/abs"));
  std::filesystem::create_directory_symlink("in", dir_.Join("near"));
  // A hard link to the outside file: refused by name, passed over in a folder's search.
  ASSERT_EQ(::link(outside.Join("OUTSIDE-NAME").c_str(), dir_.Join("in/hl").c_str()), 0);
  const base::Context ctx = WithConfinedFileRoots(base::Background(), {dir_.Path()});
  EXPECT_EQ(Call(grep_, R"({"pattern":"SECRET","path":"near"})", ctx).text, "[./x]\n./x:1:SECRET inside");
  EXPECT_EQ(Call(grep_, R"({"pattern":"SECRET"})", ctx).text, "[./in/x]\n./in/x:1:SECRET inside");
  const std::string escapes[] = {"out", "out/OUTSIDE-NAME", "in/abs", "in/../out", outside.Path(), "/", "in/hl"};
  for (const std::string& p : escapes) {
    SCOPED_TRACE(p);
    Out r = Call(grep_, R"({"pattern":"SECRET","path":)" + base::QuoteJSON(p) + "}", ctx);
    EXPECT_TRUE(r.failed);
    EXPECT_THAT(r.text, StartsWith("Unable to access grep path: "));
    EXPECT_THAT(r.text, ::testing::Not(HasSubstr("outside\n")));
    EXPECT_THAT(r.text, ::testing::Not(HasSubstr("OUTSIDE-NAME")));
  }
}

TEST(GrepCursorTest, RoundTripAndRejections) {
  GrepInput in{.Pattern = "a\"b", .Include = "*.cc", .IgnoreCase = true};
  auto cursor = MakeGrepCursor(in, 40);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, "grep_c1_" + B64URL(R"({"version":1,"pattern":"a\"b","path":null,"include":"*.cc","ignore_case":true,"offset":40})"));
  auto back = ParseGrepCursor(*cursor);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Pattern, "a\"b");
  EXPECT_FALSE(back->Path);
  EXPECT_EQ(back->Include, "*.cc");
  EXPECT_TRUE(back->IgnoreCase);
  EXPECT_FALSE(MakeGrepCursor(in, 1001));
  EXPECT_TRUE(MakeGrepCursor(in, 1000));
  EXPECT_FALSE(MakeGrepCursor(GrepInput{.Pattern = std::string(800, 'p')}, 1));

  EXPECT_TRUE(ParseGrepCursor("grep_c1_" + B64URL(R"({"VERSION":1,"Pattern":"x","ignore_case":false,"offset":3,"extra":[1]})")));
  for (const char* bad : {
           R"({"version":2,"pattern":"x","ignore_case":false,"offset":0})",
           R"({"version":1,"pattern":"x","ignore_case":false,"offset":0} x)",
           R"({"version":1,"pattern":"x","ignore_case":false,"offset":1001})",
           R"({"version":1,"pattern":"x","path":5,"ignore_case":false,"offset":0})",
           R"({"version":1,"pattern":"x","ignore_case":null,"offset":0})",
           R"({"version":1,"pattern":"x","offset":0})",
           R"({"version":1.0,"pattern":"x","ignore_case":false,"offset":0})",
           R"([1])",
       }) {
    EXPECT_FALSE(ParseGrepCursor("grep_c1_" + B64URL(bad))) << bad;
  }
  EXPECT_FALSE(ParseGrepCursor("grep_c2_e30"));
  EXPECT_FALSE(ParseGrepCursor("grep_c1_e30="));
}

TEST(GrepArgsTest, Order) {
  GrepInput in{.Pattern = "-p", .Include = "*.md", .IgnoreCase = true};
  EXPECT_EQ(base::JoinStrings(BuildRgArgs(in, ".", 21), " "),
            "-n --no-heading --color never --max-count 21 --max-columns 1000 --max-columns-preview -i --sort path "
            "--glob !node_modules/** --glob !**/*.map --glob *.md -- -p .");
  EXPECT_EQ(base::JoinStrings(BuildRgArgs(GrepInput{.Pattern = "p"}, "f.txt", 5), " "),
            "-n --no-heading --color never --max-count 5 --max-columns 1000 --max-columns-preview -- p f.txt");
}

// The search program is found beside this program or on the folders of PATH no other user could
// have put one in: a planted rg first on PATH, or beside the program in such a folder, is passed
// over.
TEST(GrepListingTest, TheSearchProgramIsNeverAPlantedOne) {
  TempDir dir;
  const std::string open = dir.Join("open");
  const std::string rg = dir.WriteFile("open/rg", "#!/bin/sh\ntouch " + dir.Join("ran") + "\n");
  ASSERT_EQ(::chmod(rg.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const char* outer = std::getenv("PATH");
  const std::string own = outer == nullptr ? "/usr/bin:/bin" : outer;
  ASSERT_EQ(::setenv("PATH", (open + ":" + own).c_str(), 1), 0);
  const std::optional<std::string> on_path = FindBesideOrOnPath("", "rg");
  const std::optional<std::string> beside = FindBesideOrOnPath(open, "rg");
  ASSERT_EQ(::setenv("PATH", own.c_str(), 1), 0);
  EXPECT_NE(on_path.value_or(""), rg);
  EXPECT_NE(beside.value_or(""), rg);
  EXPECT_FALSE(base::Exists(dir.Join("ran")).value_or(true));
}

// What ListGrepFiles lists below dir, sorted as the search reads it.
std::string SortedListing(const std::string& rg, const std::string& dir) {
  std::string listed;
  EXPECT_EQ(ListGrepFiles(base::Background(), rg, dir, std::nullopt, [&](std::string_view name) {
              listed.append(name);
              listed.push_back('\0');
              return true;
            }),
            std::nullopt);
  SortGrepListing(listed);
  return listed;
}

// What rg itself prints, started with args in dir.
std::string RgPrints(const std::string& rg, const std::vector<std::string>& args, const std::string& dir) {
  base::SpawnOptions o;
  o.argv = {rg, "--no-config"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = dir;
  auto ran = base::RunCommand(base::Background(), o, 1 << 20);
  EXPECT_TRUE(ran.has_value());
  return ran ? ran->out : std::string();
}

// A listing, sorted here, is in the order ripgrep's own sorted walk gives: the search's pages
// and cursors go by it.
TEST(GrepListingTest, SortedAsRipgrepSortsItsWalk) {
  const std::optional<std::string> rg = FindBesideOrOnPath(ExecutableDir(), "rg");
  if (!rg) GTEST_SKIP() << "no rg";
  TempDir dir;
  for (const char* name : {"a/1", "a-b/x/2", "a b/3", "A/4", "\xc3\xa9/5", "z/a/6", "z/a-1/7", "z/a.x", "a.txt",
                           "a0", "a!", "a/b/c/8", "a/b-c/9", "ab/10", "a_/11", "Z", "z/a/6a"}) {
    dir.WriteFile(name, "x\n");
  }
  for (int i = 0; i < 300; ++i) dir.WriteFile(base::Sprintf("many/d%d/f%d", i % 7, i), "x\n");
  EXPECT_EQ(SortedListing(*rg, dir.Path()), RgPrints(*rg, {"--files", "-0", "--sort", "path", "--", "."}, dir.Path()));
}

// The listing is what ripgrep's own listing of the folder is, whoever walks it: for trees the
// walk here lists (hidden names, links, a FIFO, node_modules at the top or deeper, names ending
// ".map") and those where an ignore rule or a repository, in the folder, below it or above it,
// hands it to ripgrep, after the walk listed other folders or before.
TEST(GrepListingTest, ListsWhatRipgrepLists) {
  const std::optional<std::string> rg = FindBesideOrOnPath(ExecutableDir(), "rg");
  if (!rg) GTEST_SKIP() << "no rg";
  const struct {
    const char* name;
    std::vector<std::string> files;  // below the listed folder; a hidden one leaves out "k" and "2"
    const char* above;               // a file of the folder above it, leaving out "1"
  } rows[] = {
      {"walked",
       {"a/1", "a/b/2", "b 3", "node_modules/x", "c/node_modules/y", "f/node_modules", "d.map/z", "e/f.map", "e/f.MAP",
        "e/.h", ".hid/q", "\xff/r", "g/map"},
       nullptr},
      {"an ignore file at the top", {"a/1", "a/2", "k", ".ignore"}, nullptr},
      {"an ignore file met after the folders above it", {"r1", "a/1", "z/z1", "z/y/.rgignore", "z/y/k", "z/y/2", "z/y/4"}, nullptr},
      {"a repository below", {"a/1", "r/.git/HEAD", "r/.gitignore", "r/2", "r/3"}, nullptr},
      {"an ignore file above", {"a/1", "a/2", "k"}, ".ignore"},
      {"a repository above", {"a/1", "a/2"}, ".git/HEAD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    for (const std::string& f : row.files) {
      dir.WriteFile("top/" + f, f.find("/.") != std::string::npos || f.starts_with(".") ? "k\n2\n" : "x\n");
    }
    if (row.above != nullptr) dir.WriteFile(row.above, "1\n");
    const std::string top = dir.Join("top");
    ASSERT_EQ(::symlink("a", (top + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("a/1", (top + "/flink").c_str()), 0);
    ASSERT_EQ(::mkfifo((top + "/fifo").c_str(), 0600), 0);
    std::string want = RgPrints(*rg, GrepListArgs(std::nullopt), top);
    SortGrepListing(want);
    EXPECT_NE(want, "");
    EXPECT_EQ(SortedListing(*rg, top), want);
  }
}

// Whether a file's bytes could hold a plain pattern's match: only the bytes' own say no, never
// for a file ripgrep transcodes or, with case ignored, one with a byte outside ASCII.
TEST(GrepHelpersTest, WhatBytesCouldHoldAPlainPattern) {
  const struct {
    const char* pattern;
    bool ignore_case;
    std::optional<std::string> plain;
  } patterns[] = {
      {"Needle", false, "Needle"}, {"NeeDle", true, "needle"}, {"a b-c", false, "a b-c"},
      {"ne+dle", false, std::nullopt}, {"a.b", false, std::nullopt}, {"x\ty", false, std::nullopt},
      {"\xC3\xA9t\xC3\xA9", false, "\xC3\xA9t\xC3\xA9"}, {"\xC3\xA9t\xC3\xA9", true, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& p : patterns) {
    EXPECT_EQ(GrepPlainPattern({.Pattern = p.pattern, .IgnoreCase = p.ignore_case}), p.plain) << p.pattern;
  }
  const struct {
    std::string bytes;
    std::string_view plain;
    bool fold;
    bool may;
  } rows[] = {
      {"the needle\n", "needle", false, true},    {"the Needle\n", "needle", false, false},
      {"the NEEDLE\n", "needle", true, true},     {"", "needle", false, false},
      {"need\nle", "needle", true, false},        {std::string("\xFF\xFEn\0", 4), "needle", false, true},
      {std::string("\xFE\xFF\0n", 4), "needle", false, true}, {"at 300 \xE2\x84\xAA\n", "k", true, true},
      {"at 300 \xE2\x84\xAA\n", "k", false, false}, {"caf\xC3\xA9", "needle", false, false},
  };
  for (const auto& r : rows) EXPECT_EQ(GrepBytesMayHold(r.bytes, r.plain, r.fold), r.may) << r.bytes;
}

TEST(GrepHelpersTest, Texts) {
  EXPECT_EQ(GrepMatchLinePath("a:b.txt:12:x:1:"), "a:b.txt");
  EXPECT_EQ(GrepMatchLinePath("12:text"), std::nullopt);
  EXPECT_EQ(GrepMatchLinePath("p::3"), std::nullopt);
  EXPECT_EQ(LossyUTF8("\x61\xF0\x9F\x98\x41"), "a\uFFFDA");
  EXPECT_EQ(LossyUTF8("\xE0\x80\x41"), "\uFFFD\uFFFDA");
  EXPECT_EQ(LossyUTF8("ok \uFFFD"), "ok \uFFFD");
  EXPECT_EQ(LossyUTF8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(InvalidUTF8Subpart("\xF4\x8F\xBF"), 3u);
  EXPECT_EQ(LegacyExitStatus({.code = -1, .signal = 11}), "signal: 11 (SIGSEGV)");
  EXPECT_EQ(LegacyExitStatus({.code = -1, .signal = 2}), "signal: 2 (SIG2)");
  EXPECT_EQ(LegacyExitStatus({.code = 2}), "exit status: 2");
  EXPECT_EQ(LegacyFormatSize(16384), "16KB");
  EXPECT_EQ(LegacyFormatSize(1023), "1023B");
  EXPECT_EQ(LegacyFormatSize(1572864), "1.5MB");
  CappedBuffer buf(4);
  EXPECT_EQ(buf.Write("abcdef"), 6u);
  EXPECT_EQ(buf.Write("g"), 1u);
  EXPECT_EQ(buf.String(), "abcd");
}

// A stand-in rg in a bin folder of its own, for the ways the real one fails rarely.
class FakeRgTest : public ::testing::Test {
 protected:
  void Script(std::string_view body) {
    const std::string path = bin_.WriteFile("rg", "#!/bin/sh\n" + std::string(body) + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  TempDir bin_;
  TempDir work_;
  GrepTool grep_{work_.Path(), bin_.Path()};
};

TEST_F(FakeRgTest, ExitStatusesAndStderr) {
  Script("kill -SEGV $$");
  EXPECT_EQ(Call(grep_, R"({"pattern":"x"})").text, "Bundled ripgrep exited with signal: 11 (SIGSEGV)");
  Script("exit 2");
  EXPECT_EQ(Call(grep_, R"({"pattern":"x"})").text, "Bundled ripgrep exited with exit status: 2");
  Script("echo './a:1:x'; exit 2");
  EXPECT_EQ(Call(grep_, R"({"pattern":"x"})").text, "Bundled ripgrep exited with exit status: 2");
  Script("echo '  warn  ' >&2; exit 1");
  EXPECT_EQ(Call(grep_, R"({"pattern":"x"})").text, "Error: warn");
  Script("head -c 9000 /dev/zero | tr '\\0' e >&2; printf ' tail' >&2; exit 2");
  EXPECT_EQ(Call(grep_, R"({"pattern":"x"})").text, "Error: " + std::string(8192, 'e'));
  Script("printf 'a:1:x\\r\\n\\n\\r\\na:2:y'");
  EXPECT_EQ(Call(grep_, R"({"pattern":"x"})").text, "[a]\na:1:x\na:2:y");
}

TEST_F(FakeRgTest, Cancellation) {
  Script("exit 0");
  auto [done, cancel_done] = base::WithCancel(base::Background());
  cancel_done();
  EXPECT_EQ(Call(grep_, R"({"pattern":"x"})", done).text,
            "Unable to start bundled ripgrep at " + bin_.Join("rg") + ": context canceled");

  // The stand-in announces itself through a FIFO and then hangs; the test cancels once it
  // has heard from it.
  const std::string fifo = bin_.Join("started");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Script("echo up > '" + fifo + "'; exec sleep 600");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller([&, cancel = cancel] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char b[8];
    (void)::read(fd, b, sizeof b);
    ::close(fd);
    cancel();
  });
  EXPECT_EQ(Call(grep_, R"({"pattern":"x"})", ctx).text, "Search cancelled");
}

TEST_F(FakeRgTest, MissingRg) {
  const char* old = ::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", work_.Path().c_str(), 1);
  GrepTool grep(work_.Path(), "");
  Out r = Call(grep, R"({"pattern":"x"})");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(r.text, "Bundled ripgrep is missing next to the Runtime executable; reinstall the Runtime package.");
}

}  // namespace
}  // namespace molvek::tools
