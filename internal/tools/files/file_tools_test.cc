/*
 * Runs the read, write, edit, ls and glob tools against real files in a temporary folder and
 * compares their exact answers, then checks two pure helpers with small tables. Most cases go
 * through one helper that wraps raw JSON into a tool call and flattens the result, so an
 * expectation is usually a single string. A call's context decides whether it is cancelled or
 * confined to given roots, and an optional mutation handle makes a write or edit go through a root
 * opened earlier. Steps inside a test build on the files that earlier steps left, so their order
 * matters.
 */
#include "internal/tools/files/file_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::TempDir;

// One call's result in plain values. failed is the error flag on the answer itself, while
// has_error tells whether the call also returned a separate error beside it.
struct Out {
  std::string text;
  bool failed = false;
  std::string details;
  bool has_error = false;
};

// With the defaults this is an ordinary call: not cancelled, no confining roots, no mutation
// handle. Tests pass ctx or mutation only when one of those is what they examine.
Out Call(Tool& tool, std::string_view input, const base::Context& ctx = base::Background(),
        std::shared_ptr<WorkspaceMutation> mutation = nullptr) {
  ToolCall call;
  // The text is passed on unparsed, so a test can send empty or malformed input and see how the
  // tool itself answers it.
  call.Input = base::RawJSON(std::string(input));
  call.Mutation = std::move(mutation);
  ExecuteResult r = tool.Execute(ctx, call);
  return {AsText(r.result), IsError(r.result), r.result.Details.str(), r.error.has_value()};
}

// The form the read tool gives a line: its number right-aligned in six columns, then a tab. Num(1,
// "a") is five spaces, "1", a tab and "a".
std::string Num(int k, std::string_view line) { return base::Sprintf("%6d\t%s", k, line); }

// Ends each line with a newline, the last included: Lines(2) is "line1\nline2\n". The read tests
// count on that last newline not adding a line, so Lines(450) has 450.
std::string Lines(int n, std::string_view prefix = "line") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::string(prefix) + std::to_string(i) + "\n";
  return s;
}

// GoogleTest builds a new fixture object for each test, so the tools and dir_ are not shared
// between tests and file names can be reused freely.
class FileToolsTest : public ::testing::Test {
 protected:
  std::string Ws() const { return dir_.Path(); }
  // Must stay above the tools: members are initialised in the order declared, and the initialisers
  // below call dir_.Path().
  TempDir dir_;
  ReadTool read_{dir_.Path()};
  // The null third argument stands where the backup tests pass a resolver, so these two tools run
  // without one.
  WriteTool write_{dir_.Path(), dir_.Path(), nullptr};
  EditTool edit_{dir_.Path(), dir_.Path(), nullptr};
  LsTool ls_{dir_.Path()};
  GlobTool glob_{dir_.Path()};
};

TEST_F(FileToolsTest, SetOrderAndSpecs) {
  auto tools = NewLocalFileToolsWithBackup("/w", "/w", nullptr);
  std::vector<std::string> names;
  for (const ToolPtr& t : tools) names.push_back(t->Spec().Name);
  // Vectors compare place by place, so a tool that only moves within the set fails here too.
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "ls", "glob"}));
}

TEST_F(FileToolsTest, ReadSlices) {
  dir_.WriteFile("crlf.txt", "a\r\nb\r\n");
  // "\r\n" counts as one line end and is left out of the answer, and the last one does not open a
  // third, empty line.
  EXPECT_EQ(Call(read_, R"({"file_path":"crlf.txt"})").text, Num(1, "a") + "\n" + Num(2, "b"));
  dir_.WriteFile("cr.txt", "a\rb\rc");
  // A lone "\r" ends a line as well. The upper-case key shows that parameter names are matched
  // without regard to case.
  EXPECT_EQ(Call(read_, R"({"FILE_PATH":"cr.txt"})").text, Num(1, "a") + "\n" + Num(2, "b") + "\n" + Num(3, "c"));
  dir_.WriteFile("nl.txt", "\n");
  // A file holding just a newline has one empty line, which is not the same as the empty file
  // tested further down.
  EXPECT_EQ(Call(read_, R"({"file_path":"nl.txt"})").text, Num(1, ""));

  dir_.WriteFile("450.txt", Lines(450));
  Out def = Call(read_, R"({"file_path":"450.txt"})");
  EXPECT_THAT(def.text, ::testing::StartsWith(Num(1, "line1") + "\n"));
  // Without a limit 200 lines come back. The hint names the line after the last one shown, 201,
  // and repeats the limit that was applied.
  EXPECT_THAT(def.text, ::testing::EndsWith(Num(200, "line200") +
                                            "\n\n[showing lines 1-200 of 450. Use offset=201 limit=200 to continue]"));
  // A limit above 400 is lowered to 400, and the hint carries the lowered value rather than the
  // 1000 asked for.
  EXPECT_THAT(Call(read_, R"({"file_path":"450.txt","limit":1000})").text,
              ::testing::EndsWith("[showing lines 1-400 of 450. Use offset=401 limit=400 to continue]"));
  for (const char* offset : {"0", "\"7\"", "2.0", "-3", "null"}) {
    EXPECT_THAT(Call(read_, base::Sprintf(R"({"file_path":"450.txt","offset":%s,"limit":1})", offset)).text,
                ::testing::StartsWith(Num(1, "line1") + "\n\n[showing lines 1-1 of 450"))
        << offset;
  }
  EXPECT_EQ(Call(read_, R"({"file_path":"450.txt","offset":449,"limit":0})").text,
            Num(449, "line449") + "\n\n[showing lines 449-449 of 450. Use offset=450 limit=1 to continue]");
  EXPECT_EQ(Call(read_, R"({"file_path":"450.txt","offset":451})").text,
            "[offset 451 exceeds file length 450. Use offset=1 to read from the start.]");
}

TEST_F(FileToolsTest, ReadClipsCapsAndRefuses) {
  std::string long_line = std::string(700, 'a') + std::string(4000, 'b') + std::string(300, 'c');
  dir_.WriteFile("long.txt", long_line);
  // The clipped line keeps its first 700 and last 300 characters, which makes the 1000 of the
  // notice; the marker between them comes on top. The 4000 in the middle are dropped.
  EXPECT_EQ(Call(read_, R"({"file_path":"long.txt"})").text,
            Num(1, std::string(700, 'a') + " \u2026[line clipped]\u2026 " + std::string(300, 'c')) +
                "\n\n[1 long line(s) clipped to 1000 chars each]");

  // 100 lines of 999 characters: the 16KB budget stops the slice after 16 lines.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += std::string(999, 'x') + "\n";
  dir_.WriteFile("wide.txt", wide);
  // A numbered line takes 6 + 1 + 999 bytes and a newline, 1007 in all. Sixteen make 16112, within
  // 16384; a seventeenth would make 17119. At 999 characters the lines also stay below the
  // clipping length, so only the budget acts.
  EXPECT_THAT(Call(read_, R"({"file_path":"wide.txt"})").text,
              ::testing::EndsWith("\n\n[showing lines 1-16 of 100. Use offset=17 limit=200 to continue. "
                                  "output capped at 16KB. Narrow the range or read the next slice]"));

  dir_.WriteFile("empty.txt", "");
  EXPECT_EQ(Call(read_, R"({"file_path":"empty.txt"})").text, "[File exists but is empty.]");
  // The offset is judged before emptiness: past the end of an empty file the answer is the offset
  // notice, not the "empty" one, and neither counts as a failure.
  Out past = Call(read_, R"({"file_path":"empty.txt","offset":5})");
  EXPECT_EQ(past.text, "[offset 5 exceeds file length 0. Use offset=1 to read from the start.]");
  EXPECT_FALSE(past.failed);

  // The explicit length keeps the NUL in the string; without it the literal would end at "a" and
  // the file would be plain text.
  dir_.WriteFile("bin", std::string("a\0b", 3));
  // This file holds no NUL. The byte 0xE9 opens a three-byte UTF-8 sequence that does not follow,
  // so validity of the encoding is what refuses it.
  dir_.WriteFile("latin1", "caf\xE9");
  for (const char* name : {"bin", "latin1"}) {
    Out r = Call(read_, base::Sprintf(R"({"file_path":"%s"})", name));
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.text, base::Sprintf("This tool cannot read binary files. %s is not valid UTF-8 text.", dir_.Join(name)));
  }

  // 8388608 bytes is 8192 * 1024, the largest size accepted. One byte more is refused, yet the
  // message says 8192KB for both numbers, because 8388609 / 1024 rounds down.
  dir_.WriteFile("max.txt", std::string(8388608, 'a'));
  EXPECT_FALSE(Call(read_, R"({"file_path":"max.txt","limit":1})").failed);
  dir_.WriteFile("big.txt", std::string(8388609, 'a'));
  EXPECT_EQ(Call(read_, R"({"file_path":"big.txt"})").text, "Error: File too large (8192KB). Max: 8192KB.");

  dir_.Mkdir("d");
  EXPECT_EQ(Call(read_, R"({"file_path":"d"})").text, base::Sprintf("Error: %s is a directory, not a file.", dir_.Join("d")));
  EXPECT_EQ(Call(read_, R"({"file_path":"/dev/null"})").text, "Error: /dev/null is not a regular file.");
  EXPECT_THAT(Call(read_, R"({"file_path":"nope"})").text, ::testing::StartsWith("Error reading file: "));
  // A path of nothing but spaces is treated as absent, whereas a value of the wrong type in the
  // next check gets an error naming the field.
  EXPECT_EQ(Call(read_, R"({"file_path":"  "})").text, "Missing required parameter: file_path");
  EXPECT_THAT(Call(read_, R"({"file_path":3})").text, ::testing::StartsWith("Invalid parameters: field file_path: expected a string, got a number"));

  // symlink() does not look at its target, so the link may be made before the file exists; the
  // next line creates it. Without confining roots the read then follows the link.
  ASSERT_EQ(::symlink("crlf.txt", dir_.Join("via").c_str()), 0);
  dir_.WriteFile("crlf.txt", "x");
  EXPECT_EQ(Call(read_, R"({"file_path":"via"})").text, Num(1, "x"));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call starts, so the outcome does not depend on timing.
  cancel();
  Out c = Call(read_, R"({"file_path":"via"})", ctx);
  EXPECT_EQ(c.text, "Read cancelled");
  EXPECT_TRUE(c.has_error);
}

TEST_F(FileToolsTest, Write) {
  // Empty content is a valid value and writes a file of 0 bytes, and the folders missing on the
  // way are created.
  Out r = Call(write_, R"({"file_path":"new/deeper/a.txt","content":""})");
  EXPECT_EQ(r.text, base::Sprintf("Successfully wrote 0 bytes to %s", dir_.Join("new/deeper/a.txt")));
  EXPECT_EQ(dir_.ReadFile("new/deeper/a.txt"), "");
  // The JSON escape becomes a two-byte character, so "h" and it make 3: the count is of bytes, not
  // characters.
  EXPECT_EQ(Call(write_, R"({"file_path":"a.txt","content":"h\u00e9"})").text,
            base::Sprintf("Successfully wrote 3 bytes to %s", dir_.Join("a.txt")));
  // A null content counts as missing, unlike the empty string above.
  EXPECT_EQ(Call(write_, R"({"file_path":"a.txt","content":null})").text, "Missing required parameter: content");
  EXPECT_EQ(Call(write_, R"({"content":"x"})").text, "Missing required parameter: file_path");
  // One byte past the limit. The size is taken from the decoded content, so the surrounding JSON
  // does not count towards it.
  const std::string huge = R"({"file_path":"a.txt","content":")" + std::string(8388609, 'a') + "\"}";
  EXPECT_EQ(Call(write_, huge).text, "Content size exceeds maximum allowed (8388609 > 8388608 bytes)");
  dir_.Mkdir("dir");
  EXPECT_EQ(Call(write_, R"({"file_path":"dir","content":"x"})").text,
            base::Sprintf("Error writing file: %s is a directory, not a regular file", dir_.Join("dir")));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(Call(write_, R"({"file_path":"a.txt","content":"x"})", ctx).text, "Aborted");
  // The text of the second write is still there, so the null, oversized and cancelled calls in
  // between left the file untouched.
  EXPECT_EQ(dir_.ReadFile("a.txt"), "h\xC3\xA9");
}

// With confining roots every read, write and edit opens beneath the root that holds its path:
// a link that leads out of it is not followed, one that stays inside is.
TEST_F(FileToolsTest, ConfinedRootsHoldEveryOpenBeneathThem) {
  // Two telltales lie outside the root: a file whose content must not show up in a read or edit,
  // and a file name that must not show up in a listing.
  TempDir outside;
  outside.WriteFile("x", "OUTSIDE-SECRET\n");
  outside.WriteFile("OUTSIDE-NAME", "");
  dir_.WriteFile("in/x", "INSIDE\n");
  // An absolute link that leaves the root, and below it a relative one that stays inside.
  // Confinement must refuse the first and still follow the second.
  std::filesystem::create_directory_symlink(outside.Path(), dir_.Join("out"));
  std::filesystem::create_directory_symlink("in", dir_.Join("near"));
  const base::Context ctx = WithConfinedFileRoots(base::Background(), {Ws()});
  EXPECT_THAT(Call(read_, R"({"file_path":"near/x"})", ctx).text, HasSubstr("INSIDE"));
  // The ways out tried: through the link, by absolute path, through ".." and then the link, the
  // link itself, the outside folder and the file system's root.
  const std::string escapes[] = {"out/x", outside.Join("x"), "in/../out/x", "out", outside.Path(), "/"};
  for (const std::string& p : escapes) {
    SCOPED_TRACE(p);
    const std::string path = base::QuoteJSON(p);
    Out r = Call(read_, R"({"file_path":)" + path + "}", ctx);
    EXPECT_TRUE(r.failed);
    EXPECT_THAT(r.text, Not(HasSubstr("OUTSIDE-SECRET")));
    EXPECT_TRUE(Call(write_, R"({"content":"W","file_path":)" + path + "}", ctx).failed);
    // The old text does occur in the outside file, so an edit that managed to open it would
    // succeed. A failure for "out/x" therefore means the file was refused, not that the text was
    // not found.
    EXPECT_TRUE(Call(edit_, R"({"old_string":"OUTSIDE","new_string":"W","file_path":)" + path + "}", ctx).failed);
    for (const Out& listed : {Call(ls_, R"({"path":)" + path + "}", ctx),
                              Call(glob_, R"({"pattern":"*","path":)" + path + "}", ctx)}) {
      EXPECT_TRUE(listed.failed);
      EXPECT_THAT(listed.text, Not(HasSubstr("OUTSIDE-NAME")));
    }
  }
  // A hard link to a file outside is a file of the folder to every walk: its link count tells.
  ASSERT_EQ(::link(outside.Join("x").c_str(), dir_.Join("in/hl").c_str()), 0);
  // The path lies inside the root and no symbolic link is on it, so resolving it finds nothing
  // wrong. Both names share one file, and a write in place would change the one outside.
  for (const Out& r : {Call(read_, R"({"file_path":"in/hl"})", ctx),
                       Call(edit_, R"({"old_string":"OUTSIDE","new_string":"W","file_path":"in/hl"})", ctx),
                       Call(write_, R"({"content":"W","file_path":"in/hl"})", ctx)}) {
    EXPECT_TRUE(r.failed);
    EXPECT_THAT(r.text, HasSubstr("in/hl has more than one hard link"));
    EXPECT_THAT(r.text, Not(HasSubstr("OUTSIDE-SECRET")));
  }
  // The name has to go before the listings: "near" leads to the same folder, and ls would
  // otherwise answer with "hl" as well as "x".
  ASSERT_EQ(::unlink(dir_.Join("in/hl").c_str()), 0);
  // Listings go through the same descriptors: a link out is listed as a name, never walked;
  // what glob finds is named beneath the folder, never by the folder's path.
  EXPECT_EQ(Call(ls_, R"({"path":"near"})", ctx).text, "x");
  // Only "in/x" is found: the pattern goes down into neither "out" nor "near". A link's content is
  // listed when the path parameter names the link itself, as in the next check.
  EXPECT_EQ(Call(glob_, R"({"pattern":"**/x*"})", ctx).text, "in/x");
  EXPECT_EQ(Call(glob_, R"({"pattern":"x","path":"near"})", ctx).text, "near/x");
  EXPECT_EQ(Call(glob_, R"({"pattern":"x","path":)" + base::QuoteJSON(dir_.Join("in")) + "}", ctx).text, "in/x");
  // Checked after all the attempts above, since a write could have reached the file even though
  // its answer reported a failure.
  EXPECT_EQ(outside.ReadFile("x"), "OUTSIDE-SECRET\n");
  // Inside, writes and edits work as without roots, new folders included.
  EXPECT_FALSE(Call(write_, R"({"file_path":"new/deep/a.txt","content":"A"})", ctx).failed);
  EXPECT_EQ(dir_.ReadFile("new/deep/a.txt"), "A");
  // The edit goes in through the link and the change is read back under the real name, so both
  // lead to the same file.
  EXPECT_FALSE(Call(edit_, R"({"file_path":"near/x","old_string":"INSIDE","new_string":"EDITED"})", ctx).failed);
  EXPECT_EQ(dir_.ReadFile("in/x"), "EDITED\n");
  // Without roots the same link is followed as before.
  EXPECT_THAT(Call(read_, R"({"file_path":"out/x"})").text, HasSubstr("OUTSIDE-SECRET"));
}

// Records each path it is asked to save, then reports a failure. Both entry points are overridden
// so that saved fills whichever one a tool calls.
class FailingBackup : public FileBackup {
 public:
  base::Status SaveBeforeWrite(std::string_view path) override {
    saved.emplace_back(path);
    return std::unexpected(base::Error("disk full"));
  }
  base::Status SaveBeforeWriteFrom(std::string_view path, const BackupOpener&) override {
    saved.emplace_back(path);
    return std::unexpected(base::Error("disk full"));
  }
  std::vector<std::string> saved;
};

TEST_F(FileToolsTest, WriteAndEditTakeBackupsAndUseTheMutation) {
  auto backup = std::make_shared<FailingBackup>();
  BackupResolver resolver = [&](std::string_view) { return backup; };
  WriteTool write(Ws(), Ws(), resolver);
  EditTool edit(Ws(), Ws(), resolver);
  // The backup fails with "disk full" and the write still succeeds: a failed backup does not stop
  // the change.
  EXPECT_FALSE(Call(write, R"({"file_path":"a.txt","content":"one"})").failed);
  EXPECT_FALSE(Call(edit, R"({"file_path":"a.txt","old_string":"one","new_string":"two"})").failed);
  EXPECT_EQ(dir_.ReadFile("a.txt"), "two");
  // One request for each call, by absolute path, and the first came although the file did not
  // exist yet.
  EXPECT_EQ(backup->saved, (std::vector<std::string>{dir_.Join("a.txt"), dir_.Join("a.txt")}));

  // With a mutation handle the tools go through the pinned root: a folder swapped for a link
  // out of the workspace refuses the write.
  TempDir outside;
  dir_.Mkdir("sub");
  // Has to be opened while "sub" is still a real folder. The swap below then happens between the
  // opening of the handle and the write that uses it.
  auto m = OpenWorkspaceMutation(Ws(), dir_.Join("sub/x.txt"));
  ASSERT_TRUE(m);
  ASSERT_EQ(::rename(dir_.Join("sub").c_str(), dir_.Join("sub.old").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), dir_.Join("sub").c_str()), 0);
  Out refused = Call(write, R"({"file_path":"sub/x.txt","content":"x"})", base::Background(), *m);
  EXPECT_TRUE(refused.failed);
  EXPECT_THAT(refused.text, ::testing::StartsWith("Error writing file: "));
  // The error text alone would not show where the bytes went; an empty outside folder does.
  EXPECT_TRUE(base::ReadDir(outside.Path())->empty());
}

// A write or edit of a run confined to its folders goes through the mutation handle, where a
// hard link to a file outside is as much a way out as for the confined tools: even an edit that
// would change nothing is refused before anything is read or backed up. An ordinary run edits
// and writes a file with a second name (a package store's, a linked dotfile).
TEST_F(FileToolsTest, PinnedWriteAndEditRefuseHardLinks) {
  // Used here for its record rather than its failure: an empty list at the end shows that no
  // backup was asked for.
  auto backup = std::make_shared<FailingBackup>();
  BackupResolver resolver = [&](std::string_view) { return backup; };
  WriteTool write(Ws(), Ws(), resolver);
  EditTool edit(Ws(), Ws(), resolver);
  TempDir outside;
  outside.WriteFile("secret", "OUTSIDE-SECRET\n");
  // link() works only within one file system, so both temporary folders have to lie on the same
  // one.
  ASSERT_EQ(::link(outside.Join("secret").c_str(), dir_.Join("hl").c_str()), 0);
  auto m = OpenWorkspaceMutation(Ws(), dir_.Join("hl"));
  ASSERT_TRUE(m);
  // The first row replaces a text by itself. An ordinary edit answers that with "No changes made",
  // so getting the hard-link message instead shows that the link count is checked first.
  const struct {
    Tool* tool;
    std::string input;
  } rows[] = {
      {&edit, R"({"file_path":"hl","old_string":"OUTSIDE","new_string":"OUTSIDE"})"},
      {&edit, R"({"file_path":"hl","old_string":"OUTSIDE","new_string":"MINE"})"},
      {&write, R"({"file_path":"hl","content":"MINE"})"},
  };
  const base::Context confined = WithConfinedFileRoots(base::Background(), {Ws()});
  for (const auto& r : rows) {
    Out out = Call(*r.tool, r.input, confined, *m);
    EXPECT_TRUE(out.failed) << r.input;
    EXPECT_THAT(out.text, HasSubstr("hl has more than one hard link")) << r.input;
    EXPECT_THAT(out.text, Not(HasSubstr("OUTSIDE-SECRET"))) << r.input;
  }
  EXPECT_TRUE(backup->saved.empty());
  EXPECT_EQ(outside.ReadFile("secret"), "OUTSIDE-SECRET\n");

  dir_.WriteFile("store/pkg.js", "module.exports = 1;\n");
  // Both names lie in the workspace, and the file has a link count of two just as above. What
  // differs is the context without confining roots, and there the write is allowed.
  ASSERT_EQ(::link(dir_.Join("store/pkg.js").c_str(), dir_.Join("linked.js").c_str()), 0);
  const struct {
    Tool* tool;
    std::string input, after;
  } ordinary[] = {
      {&edit, R"({"file_path":"linked.js","old_string":"1","new_string":"2"})", "module.exports = 2;\n"},
      {&write, R"({"file_path":"linked.js","content":"module.exports = 3;\n"})", "module.exports = 3;\n"},
  };
  // Rows run in order on the same file, each with a handle of its own. The edit comes first
  // because it needs the "1" of the initial content.
  for (const auto& r : ordinary) {
    auto lm = OpenWorkspaceMutation(Ws(), dir_.Join("linked.js"));
    ASSERT_TRUE(lm);
    Out out = Call(*r.tool, r.input, base::Background(), *lm);
    EXPECT_FALSE(out.failed) << r.input << ": " << out.text;
    EXPECT_EQ(dir_.ReadFile("linked.js"), r.after) << r.input;
  }
}

// A pipe would block the read (no writer ever comes) and /dev/zero would never end: both tools
// refuse what is not a regular file before reading, with or without a mutation handle.
TEST_F(FileToolsTest, ReadAndEditRefuseWhatIsNotARegularFile) {
  const std::string fifo = dir_.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Call(read_, R"({"file_path":"pipe"})").text, base::Sprintf("Error: %s is not a regular file.", fifo));
  EXPECT_EQ(Call(read_, R"({"file_path":"/dev/zero"})").text, "Error: /dev/zero is not a regular file.");
  // Left open after the last key: each use appends the quoted path and the closing brace.
  const std::string edit_input = R"({"old_string":"a","new_string":"b","file_path":)";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {fifo, "Error reading file: " + fifo + " is not a regular file"},
      {"/dev/zero", "Error reading file: /dev/zero is not a regular file"},
  };
  for (const Case& c : cases) {
    Out r = Call(edit_, edit_input + "\"" + c.path + "\"}");
    EXPECT_TRUE(r.failed) << c.path;
    EXPECT_EQ(r.text, c.want);
  }
  // Opening the handle on a pipe succeeds, so the refusal has to come from the edit. Its message
  // names the path relative to the workspace, "pipe", not the full path as without a handle.
  auto m = OpenWorkspaceMutation(Ws(), fifo);
  ASSERT_TRUE(m);
  Out pinned = Call(edit_, edit_input + R"("pipe"})", base::Background(), *m);
  EXPECT_EQ(pinned.text, "Error reading file: pipe is not a regular file");
  // Lstat looks at the name itself: the pipe is still a pipe, so the refused edit did not put a
  // regular file in its place.
  EXPECT_TRUE(S_ISFIFO(base::Lstat(fifo)->mode));
  // A directory still fails as reading one does.
  dir_.Mkdir("d");
  EXPECT_THAT(Call(edit_, edit_input + R"("d"})").text, ::testing::StartsWith("Error reading file: read "));
}

TEST_F(FileToolsTest, EditTexts) {
  // Line ends are mixed on purpose: the middle line ends in "\n", the others in "\r\n". The old
  // text given with "\n" is found, and afterwards every line ends in "\r\n".
  dir_.WriteFile("crlf.txt", "one\r\ntwo\nthree\r\n");
  Out r = Call(edit_, R"({"file_path":"crlf.txt","old_string":"two\nthree","new_string":"2\n3"})");
  EXPECT_EQ(r.text, base::Sprintf("Successfully edited %s (1 replacement(s) starting at line 2)", dir_.Join("crlf.txt")));
  EXPECT_EQ(r.details, R"({"first_changed_line":2,"replacements":1})");
  EXPECT_EQ(dir_.ReadFile("crlf.txt"), "one\r\n2\r\n3\r\n");

  dir_.WriteFile("lf.txt", "a\nb\n");
  // The other way round: in a file with "\n" ends, the "\r\n" of the new text is written as "\n".
  EXPECT_FALSE(Call(edit_, R"({"file_path":"lf.txt","old_string":"b","new_string":"x\r\ny"})").failed);
  EXPECT_EQ(dir_.ReadFile("lf.txt"), "a\nx\ny\n");

  dir_.WriteFile("aaa.txt", "aaa");
  // "aa" starts at 0 and at 1 in "aaa". Overlapping places are counted, so the text is not unique
  // and the edit is refused.
  EXPECT_EQ(Call(edit_, R"({"file_path":"aaa.txt","old_string":"aa","new_string":"b"})").text,
            "Found 2 occurrences of the text in aaa.txt. Provide more context to make it unique, or set replace_all to true.");
  // Replacing works from the left without overlap: the first two characters become "b", the last
  // "a" stays, and one replacement is reported although two places were counted.
  Out all = Call(edit_, R"({"file_path":"aaa.txt","old_string":"aa","new_string":"b","replace_all":true})");
  EXPECT_EQ(all.details, R"({"first_changed_line":1,"replacements":1})");
  EXPECT_EQ(dir_.ReadFile("aaa.txt"), "ba");

  dir_.WriteFile("five.txt", "1\n2\n3\n4\nX5 X\n6 X\n");
  Out five = Call(edit_, R"({"file_path":"five.txt","old_string":"X","new_string":"","replace_all":true})");
  EXPECT_EQ(five.details, R"({"first_changed_line":5,"replacements":3})");
  EXPECT_EQ(dir_.ReadFile("five.txt"), "1\n2\n3\n4\n5 \n6 \n");

  // An empty want means that the edit must succeed. That row stays last because it changes the "5"
  // the first row looks for.
  struct Case {
    const char* input;
    std::string want;
  } cases[] = {
      {R"({"file_path":"five.txt","old_string":"5","new_string":"5"})",
       "No changes made to five.txt (old_string and new_string are identical)"},
      {R"({"file_path":"five.txt","old_string":"zzz","new_string":"y"})", "Could not find the text in five.txt"},
      {R"({"file_path":"five.txt","old_string":"","new_string":"y"})", "old_string must not be empty in five.txt"},
      {R"({"file_path":"five.txt","new_string":"y"})", "Missing required parameter: old_string"},
      {R"({"file_path":"five.txt","old_string":"x","new_string":null})", "Missing required parameter: new_string"},
      {R"({"old_string":"x","new_string":"y"})", "Missing required parameter: file_path"},
      {R"({"file_path":"five.txt","old_string":"5","new_string":"6","replace_all":null})", ""},
  };
  for (const Case& c : cases) {
    Out o = Call(edit_, c.input);
    if (c.want.empty()) {
      EXPECT_FALSE(o.failed) << o.text;
    } else {
      EXPECT_EQ(o.text, c.want);
      EXPECT_TRUE(o.failed);
    }
  }
  dir_.WriteFile("bin", std::string("a\0", 2));
  EXPECT_EQ(Call(edit_, R"({"file_path":"bin","old_string":"a","new_string":"b"})").text,
            "Cannot edit binary file: " + dir_.Join("bin"));
  EXPECT_THAT(Call(edit_, R"({"file_path":"none","old_string":"a","new_string":"b"})").text,
              ::testing::StartsWith("Error reading file: "));
}

TEST(CountOverlappingTest, Cases) {
  // The matches start at 0 and 1; a count without overlap would give 1.
  EXPECT_EQ(CountOverlapping("aaa", "aa"), 2u);
  EXPECT_EQ(CountOverlapping("aaa", ""), 0u);
  // Each character is two bytes long, so the matches start at bytes 0 and 2.
  EXPECT_EQ(CountOverlapping("\u00e9\u00e9\u00e9", "\u00e9\u00e9"), 2u);
  EXPECT_EQ(CountOverlapping("abc", "abcd"), 0u);
}

TEST_F(FileToolsTest, Ls) {
  for (const char* f : {"b", "A", "a", ".env"}) dir_.WriteFile(f, "");
  dir_.Mkdir("Docs");
  ASSERT_EQ(::symlink("Docs", dir_.Join("zlink").c_str()), 0);
  // Empty input lists the tool's own folder. Names are ordered without regard to case, which puts
  // "Docs/" after "b", with "A" before "a" on a tie. A link to a folder gets no slash.
  EXPECT_EQ(Call(ls_, "").text, ".env\nA\na\nb\nDocs/\nzlink");
  // The notice suggests twice the limit applied: 4 for 2, and 2 for the 0 below, which is raised
  // to 1.
  EXPECT_EQ(Call(ls_, R"({"limit":2})").text, ".env\nA\n\n[2 entries limit reached. Use limit=4 for more]");
  EXPECT_EQ(Call(ls_, R"({"limit":0})").text, ".env\n\n[1 entries limit reached. Use limit=2 for more]");
  EXPECT_EQ(Call(ls_, R"({"path":"Docs"})").text, "(empty directory)");
  dir_.WriteFile("two/x", "");
  dir_.WriteFile("two/y", "");
  // Exactly as many entries as the limit brings no notice; it appears only when something was left
  // out.
  EXPECT_EQ(Call(ls_, R"({"path":"two","limit":2})").text, "x\ny");
  EXPECT_EQ(Call(ls_, R"({"path":"missing"})").text, "Path not found: " + dir_.Join("missing"));
  EXPECT_EQ(Call(ls_, R"({"path":"b"})").text, "Not a directory: " + dir_.Join("b"));
  EXPECT_THAT(Call(ls_, "[1]").text, ::testing::StartsWith("Invalid parameters: "));
}

TEST_F(FileToolsTest, Glob) {
  // One file is literally named "*.{ts,tsx}", to tell a brace taken as a plain character from one
  // that is expanded.
  for (const char* f : {"a.ts", "src/x/b.ts", "src/a.tsx", "src/m.py", "B.txt", "a.txt", ".git/c.ts",
                        "deep/.git/d.ts", ".hidden/e.ts", "lit/*.{ts,tsx}", "lit/q.ts", "target/in.ts"}) {
    dir_.WriteFile(f, "");
  }
  ASSERT_EQ(::symlink(dir_.Join("target").c_str(), dir_.Join("src/dirlink").c_str()), 0);
  auto paths = [&](std::initializer_list<const char*> rels) {
    std::vector<std::string> v;
    for (const char* r : rels) v.push_back(dir_.Join(r));
    return base::JoinStrings(v, "\n");
  };
  // "**" also stands for no folder at all, hence "a.ts". Folders named ".git" are passed over at
  // the top and deeper down, other hidden ones are not, and "in.ts" appears once because the link
  // to its folder is not entered.
  EXPECT_EQ(Call(glob_, R"({"pattern":"**/*.ts"})").text,
            paths({".hidden/e.ts", "a.ts", "lit/q.ts", "src/x/b.ts", "target/in.ts"}));
  EXPECT_EQ(Call(glob_, R"({"pattern":"src/**/*.tsx"})").text, paths({"src/a.tsx"}));
  EXPECT_EQ(Call(glob_, R"({"pattern":" ./src/*.py "})").text, paths({"src/m.py"}));
  // Braces are not expanded: "lit/q.ts" is left out and only the file with that very name matches.
  EXPECT_EQ(Call(glob_, R"({"pattern":"lit/*.{ts,tsx}"})").text, paths({"lit/*.{ts,tsx}"}));
  // Byte order puts "B.txt" before "a.txt", unlike the ls order, and a single "*" stays within the
  // top folder.
  EXPECT_EQ(Call(glob_, R"({"pattern":"*.txt"})").text, paths({"B.txt", "a.txt"}));
  EXPECT_EQ(Call(glob_, R"({"pattern":"src/dir*"})").text, paths({"src/dirlink"}));
  EXPECT_EQ(Call(glob_, R"({"pattern":"[ab].t?t"})").text, paths({"a.txt"}));
  EXPECT_EQ(Call(glob_, R"({"pattern":"[^a]*.txt"})").text, paths({"B.txt"}));
  // Patterns are matched against paths relative to the folder, so an absolute one finds nothing
  // even though the file exists.
  EXPECT_EQ(Call(glob_, "{\"pattern\":\"" + dir_.Join("a.ts") + "\"}").text, "No files matched the pattern.");
  EXPECT_EQ(Call(glob_, R"({"pattern":"src/[a"})").text, "Error: syntax error in pattern");
  // A link given as the path is entered, and its files are named through the link rather than by
  // their real folder.
  EXPECT_EQ(Call(glob_, R"({"pattern":"*.ts","path":"src/dirlink"})").text,
            dir_.Join("src/dirlink") + "/in.ts");
  EXPECT_EQ(Call(glob_, R"({"pattern":"*","path":"a.ts"})").text, "Error: " + dir_.Join("a.ts") + " is not a directory");
  EXPECT_THAT(Call(glob_, R"({"pattern":"*","path":"gone"})").text, ::testing::StartsWith("Error: stat "));
  EXPECT_EQ(Call(glob_, R"({"pattern":" "})").text, "Missing required parameter: pattern");
}

TEST_F(FileToolsTest, GlobTruncation) {
  for (int i = 0; i < 200; ++i) dir_.WriteFile(base::Sprintf("many/f%03d.txt", i), "");
  // Exactly 200 matches already bring the truncation notice, unlike ls at its limit; with one file
  // fewer, below, it is gone.
  EXPECT_THAT(Call(glob_, R"({"pattern":"many/*"})").text, ::testing::EndsWith("f199.txt\n\n[Results truncated at 200 files]"));
  ::unlink(dir_.Join("many/f199.txt").c_str());
  EXPECT_THAT(Call(glob_, R"({"pattern":"many/*"})").text, ::testing::EndsWith("f198.txt"));
  dir_.WriteFile("many/g.txt", "");
  dir_.WriteFile("many/h.txt", "");
  // Now 201 files match. The 199 left of the first set and "g.txt" fill the 200 places in sorted
  // order, so "h.txt" is the one dropped.
  Out over = Call(glob_, R"({"pattern":"many/*"})");
  EXPECT_THAT(over.text, ::testing::EndsWith("g.txt\n\n[Results truncated at 200 files]"));
  EXPECT_THAT(over.text, ::testing::Not(HasSubstr("h.txt")));
}

TEST(MatchGlobSegmentsTest, Table) {
  // Pattern and path come already split at their slashes. "**" spans folders only as a whole
  // segment; inside one, as in "a**b", it acts like "*" and matches "axyb" but not "a", "b". "?"
  // takes one character, even one of two bytes.
  struct Case {
    std::vector<std::string> pattern, path;
    bool want;
  } cases[] = {
      {{"**"}, {}, true},
      {{"**", "**", "a"}, {"x", "y", "a"}, true},
      {{"a", "**"}, {"a"}, true},
      {{"*"}, {".dot"}, true},
      {{"a**b"}, {"axyb"}, true},
      {{"a**b"}, {"a", "b"}, false},
      {{"\\*"}, {"*"}, true},
      {{"\\*"}, {"x"}, false},
      {{"[a-c]"}, {"b"}, true},
      {{"?"}, {"\u00e9"}, true},
      {{""}, {"x"}, false},
  };
  for (const Case& c : cases) {
    // The result has two layers: whether the pattern was well formed, checked first, and then
    // whether it matched.
    auto r = MatchGlobSegments(c.pattern, c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << testing::PrintToString(c.pattern) << " " << testing::PrintToString(c.path);
  }
  // An unclosed class, a trailing backslash, an empty class and ranges lacking an end. Each must
  // be an error, not merely a pattern that does not match.
  for (const char* bad : {"[a", "a\\", "[]", "[-a]", "[a-]"}) {
    EXPECT_FALSE(MatchGlobSegments({bad}, {"x"})) << bad;
  }
}

}  // namespace
}  // namespace molvek::tools
