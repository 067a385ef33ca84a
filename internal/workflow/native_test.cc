// Native workspace reads and artifact publishing on real files, links and FIFOs; grep is held
// against rg on the same fixture.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/testutil/temp_dir.h"
#include "internal/workflow/manager.h"
#include "internal/workflow/test_util.h"

namespace molvek::workflow {
namespace {

using testing::J;

std::string run(std::string_view root, std::string_view op, const std::string& args) {
  nativeRead r = NativeWorldRead(root, op, J(args));
  if (!r.handled) return "not handled";
  return r.value ? toJSON(*r.value) : "error: " + r.value.error().Message();
}

TEST(WorkflowNativeTest, GlobExpressions) {
  struct Case {
    const char* glob;
    const char* path;
    bool match;
  } cases[] = {
      {"*.md", "README.md", true},      {"*.md", "docs/a.md", false},     {"src/**/*.ts", "src/a.ts", true},
      {"src/**/*.ts", "src/x/y/b.ts", true}, {"**", "a/b/c", true},     {"a?c", "abc", true},
      {"a?c", "ac", false},             {"a?c", "a/c", false},            {"[x].md", "[x].md", true},
      {"[x].md", "x.md", false},        {"a.b", "axb", false},            {"src/**", "src/x/y", true},
      {"x**y", "xaby", true},           {"x**y", "xa/by", false},         {"{a,b}", "{a,b}", true},
  };
  for (const Case& c : cases) {
    auto re = globToRegExp(c.glob);
    // This has to be an ASSERT, because the next line dereferences both the result and the pointer
    // inside it.
    ASSERT_TRUE(re.has_value()) << c.glob;
    // FullMatch anchors both ends. A partial match would accept docs/a.md for *.md on the strength
    // of its last segment.
    EXPECT_EQ(re2::RE2::FullMatch(c.path, **re), c.match) << c.glob << " " << c.path;
  }
}

class WorkflowNativeFilesTest : public ::testing::Test {
 protected:
  // The workspace is the subfolder ws, and secret.txt lies beside it, so link-out.ts and dirlink
  // lead out of the root while link-in.txt stays within it. The FIFO has a .ts name so that the
  // glob and grep patterns for .ts files would pick it up if file type were not checked.
  void SetUp() override {
    root_ = dir_.Mkdir("ws");
    outside_ = dir_.WriteFile("secret.txt", "top secret\n");
    dir_.WriteFile("ws/a.txt", "alpha\n");
    // A folder a next to a file a.txt pins the sort order: results are ordered by the whole path,
    // and '.' sorts before '/', so a.txt comes before a/b.
    dir_.WriteFile("ws/a/b", "beta\n");
    // The CRLF ending on the first line lets the grep test tell the raw line from the trimmed
    // text.
    dir_.WriteFile("ws/src/x.ts", "let x = 1;\r\nTODO: one\n");
    dir_.WriteFile("ws/src/deep/y.ts", "  TODO: two  \n");
    dir_.WriteFile("ws/top.ts", "TODO top");
    for (const char* hidden : {"ws/.git/config", "ws/node_modules/m/i.ts", "ws/sub/.calvenor/c.ts"}) {
      dir_.WriteFile(hidden, "TODO hidden\n");
    }
    ::symlink(outside_.c_str(), (root_ + "/link-out.ts").c_str());
    ::symlink((root_ + "/a.txt").c_str(), (root_ + "/link-in.txt").c_str());
    ::symlink(dir_.Path().c_str(), (root_ + "/dirlink").c_str());
    ::mkfifo((root_ + "/fifo.ts").c_str(), 0600);
  }
  testutil::TempDir dir_;
  std::string root_, outside_;
};

// Paths are judged by where they lead, not by whether a link is involved: link-in.txt reads
// normally, while link-out.ts and a file reached through dirlink are refused. The root itself
// counts as an escape too. The FIFO must give an error rather than block the read waiting for a
// writer.
TEST_F(WorkflowNativeFilesTest, Read) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"a.txt", R"("alpha\n")"},
      {"..", "error: WORKFLOW_PATH_ESCAPE"},
      {".", "error: WORKFLOW_PATH_ESCAPE"},
      {"missing", "error: No such file or directory (os error 2)"},
      {"link-out.ts", "error: WORKFLOW_PATH_ESCAPE"},
      {"dirlink/secret.txt", "error: WORKFLOW_PATH_ESCAPE"},
      {"link-in.txt", R"("alpha\n")"},
      {"src", "error: Is a directory (os error 21)"},
      {"fifo.ts", "error: " + root_ + "/fifo.ts is not a regular file"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(root_, "read", "[\"" + c.arg + "\"]"), c.want) << c.arg;
  // An absolute path is accepted when it lies inside the root.
  EXPECT_EQ(run(root_, "read", "[\"" + root_ + "/a.txt\"]"), R"("alpha\n")");
  EXPECT_EQ(run(root_, "read", "[1]"), "error: read: argument 0 must be a string");
  EXPECT_EQ(run(root_, "read", "[]"), "error: read: argument 0 must be a string");
  EXPECT_EQ(run(root_, "git-status", "[]"), "not handled");
  // The cap is inclusive: 1048576 bytes pass and one more fails with an error, not with a
  // shortened text.
  dir_.WriteFile("ws/exact", std::string(1048576, 'x'));
  dir_.WriteFile("ws/over", std::string(1048577, 'x'));
  // 1048578 is the 1048576 bytes of content plus the two quotes of the JSON string.
  EXPECT_EQ(run(root_, "read", R"(["exact"])").size(), 1048578u);
  EXPECT_EQ(run(root_, "read", R"(["over"])"), "error: WorldReadCapExceeded: files.read 1048576 bytes");
}

TEST_F(WorkflowNativeFilesTest, Glob) {
  EXPECT_EQ(run(root_, "glob", R"(["*.ts"])"), R"(["top.ts"])");
  EXPECT_EQ(run(root_, "glob", R"(["src/**"])"), R"(["src/deep/y.ts","src/x.ts"])");
  // Links and the FIFO are left out of a glob, even link-in.txt, which the read op accepts.
  EXPECT_EQ(run(root_, "glob", R"(["**"])"), R"(["a.txt","a/b","src/deep/y.ts","src/x.ts","top.ts"])");
  EXPECT_EQ(run(root_, "glob", R"([null])"), "error: glob: argument 0 must be a string");
  // Exactly 2000 files are still listed. The 2001st turns the whole result into an error, so a
  // caller never takes a cut list for a full one.
  testutil::TempDir many;
  for (int i = 0; i < 2000; ++i) many.WriteFile("f" + std::to_string(i), "");
  EXPECT_EQ(J(run(many.Path(), "glob", R"(["*"])")).array().size(), 2000u);
  many.WriteFile("f2000", "");
  EXPECT_EQ(run(many.Path(), "glob", R"(["*"])"), "error: WorldReadCapExceeded: files.glob 2000 files");
}

TEST_F(WorkflowNativeFilesTest, Grep) {
  EXPECT_EQ(run(root_, "grep", R"(["TODO",null])"),
            R"([{"line":1,"path":"src/deep/y.ts","text":"TODO: two"},{"line":2,"path":"src/x.ts","text":"TODO: one"},)"
            R"({"line":1,"path":"top.ts","text":"TODO top"}])");
  EXPECT_EQ(run(root_, "grep", R"(["x = 1;\r$","src/*.ts"])"), R"([{"line":1,"path":"src/x.ts","text":"let x = 1;"}])");
  EXPECT_EQ(run(root_, "grep", R"(["TODO","*.ts"])"), R"([{"line":1,"path":"top.ts","text":"TODO top"}])");
  EXPECT_TRUE(run(root_, "grep", R"(["(unclosed"])").starts_with("error: missing ): "));
  // 2 << 20 is 2097152, twice the size a read accepts. Grep answers with an empty list for such a
  // file instead of failing the whole search.
  dir_.WriteFile("ws/big.ts", std::string(2 << 20, 'T') + "TODO\n");
  EXPECT_EQ(run(root_, "grep", R"(["TODO","big.ts"])"), "[]");
  std::string long_line(300, 'y');
  dir_.WriteFile("ws/long.md", "TODO" + long_line + "\n");
  EXPECT_EQ(str(get(J(run(root_, "grep", R"(["TODO","long.md"])")).array()[0], "text")).size(), 200u);

  testutil::TempDir heavy;
  // 1300 matches of about 225 bytes each: over 256 KiB before 2000 matches.
  std::string text;
  // A line is 192 characters, below the 200 cut, so its full length counts: 1300 times 225 is
  // about 292500 bytes, over 262144.
  for (int i = 0; i < 1300; ++i) text += "m " + std::string(190, 'z') + "\n";
  heavy.WriteFile("h.txt", text);
  EXPECT_EQ(run(heavy.Path(), "grep", R"(["m "])"), "error: WorldReadCapExceeded: files.grep 256KB serialized");
  std::string many;
  // At about 40 bytes a match, 2001 of them come to some 80 KB, so here the match count is what
  // fails and not the serialized size.
  for (int i = 0; i < 2001; ++i) many += "m\n";
  heavy.WriteFile("h.txt", many);
  EXPECT_EQ(run(heavy.Path(), "grep", R"(["m"])"), "error: WorldReadCapExceeded: files.grep 2000 matches");
}

TEST_F(WorkflowNativeFilesTest, GrepAgreesWithRipgrep) {
  ::unlink((root_ + "/fifo.ts").c_str());
  // Adds a match in mid-line, one behind a tab, and one on a last line without a newline.
  dir_.WriteFile("ws/notes/n.md", "one TODO\nno\n\tTODO:indented\nlast TODO");
  base::SpawnOptions o;
  // --no-ignore and --hidden switch off rg's own filters, and the three negated globs put back
  // just the folders the native walk skips. --sort path gives a fixed order, which the plain
  // string comparison at the end needs.
  o.argv = {"rg", "-n", "--no-heading", "--with-filename", "--sort", "path", "--no-ignore", "--hidden",
            "-g", "!.git", "-g", "!node_modules", "-g", "!.calvenor", "--no-follow", "TODO", "."};
  o.dir = root_;
  auto out = base::RunCommand(base::Background(), o, 1 << 20);
  ASSERT_TRUE(out.has_value());
  std::string ours;
  const Value matches = J(run(root_, "grep", R"(["TODO"])"));
  for (const Value& m : matches.array()) {
    // The "./" is added because rg is given "." as its search path and prints it in front of each
    // name.
    ours += "./" + str(get(m, "path")) + ":" + toJSON(get(m, "line")) + ":" + str(get(m, "text")) + "\n";
  }
  std::string theirs;
  // rg prints the raw line; ours is trimmed, so compare after trimming rg's text part.
  std::size_t start = 0;
  while (start < out->out.size()) {
    std::size_t nl = out->out.find('\n', start);
    std::string line = out->out.substr(start, nl - start);
    start = nl + 1;
    const std::size_t c1 = line.find(':');
    const std::size_t c2 = line.find(':', c1 + 1);
    std::string t = line.substr(c2 + 1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(0, 1);
    theirs += line.substr(0, c2 + 1) + t + "\n";
  }
  EXPECT_EQ(ours, theirs);
}

// Lower-case hex SHA-256, used to work out the artifact file name the publisher should choose.
std::string sha(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  // The comma makes both appends one loop body, high half first: 0xa5 gives "a5".
  for (unsigned char c : d) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

TEST_F(WorkflowNativeFilesTest, Publish) {
  const std::string state = dir_.Mkdir("state");
  const std::string rid = "run-1";
  auto held = base::ConfinedDir::Open(state);
  ASSERT_TRUE(held);
  // The publisher takes the open folder and its path separately. The cases below show that the
  // path ends up in the returned uri, while the writing goes through the open folder.
  auto publish = [&](const base::ConfinedDir& folder, const std::string& named, const Value& req) {
    auto r = NativeArtifactPublish(folder, named, rid, root_, req);
    return r ? toJSON(*r) : "error: " + r.error().Message();
  };
  auto pub = [&](const std::string& req) { return publish(*held, state, J(req)); };
  // A foreign runId, a version that is not an integer or an id that is not a string fails as a
  // scope error. An unknown op or content that is not a string fails as invalid. The file op gives
  // the same path errors as the read op.
  struct Case {
    std::string req, want;
  } cases[] = {
      {R"({"runId":"other","id":"r","version":1,"op":"markdown","content":"x"})", "error: WORKFLOW_ARTIFACT_SCOPE_INVALID"},
      {R"({"runId":"run-1","id":"r","version":1.5,"op":"markdown","content":"x"})", "error: WORKFLOW_ARTIFACT_SCOPE_INVALID"},
      {R"({"runId":"run-1","id":"r","version":"2","op":"markdown","content":"x"})", "error: WORKFLOW_ARTIFACT_SCOPE_INVALID"},
      {R"({"runId":"run-1","id":5,"version":2,"op":"markdown","content":"x"})", "error: WORKFLOW_ARTIFACT_SCOPE_INVALID"},
      {R"({"runId":"run-1","id":"r","version":2,"op":"pdf","content":"x"})", "error: WORKFLOW_ARTIFACT_INVALID_OR_TOO_LARGE"},
      {R"({"runId":"run-1","id":"r","version":2,"op":"markdown","content":1})", "error: WORKFLOW_ARTIFACT_INVALID_OR_TOO_LARGE"},
      {R"({"runId":"run-1","id":"r","version":2,"op":"file","path":"link-out.ts"})", "error: WORKFLOW_PATH_ESCAPE"},
      {R"({"runId":"run-1","id":"r","version":2,"op":"file","path":"fifo.ts"})", "error: " + root_ + "/fifo.ts is not a regular file"},
  };
  for (const Case& c : cases) EXPECT_EQ(pub(c.req), c.want) << c.req;
  // The name is built from the hash of the id, the version and an extension for the kind, so the
  // raw id never appears in the path.
  const std::string target = state + "/run-1/artifacts/" + sha("report") + "-v2.md";
  EXPECT_EQ(pub(R"({"runId":"run-1","id":"report","version":2,"op":"markdown","content":"# one"})"),
            R"({"bytes":5,"contentType":"text/markdown","id":"report","kind":"markdown","uri":")" + target +
                R"(","version":2})");
  // Publishing the same id and version again replaces the file: the same uri comes back with 6
  // bytes in place of 5.
  EXPECT_EQ(pub(R"({"runId":"run-1","id":"report","version":2,"op":"markdown","content":"# two!"})"),
            R"({"bytes":6,"contentType":"text/markdown","id":"report","kind":"markdown","uri":")" + target +
                R"(","version":2})");
  EXPECT_EQ(*base::ReadFile(target, 100), "# two!");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The file is for its owner alone, and so is the artifacts folder checked next.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((state + "/run-1/artifacts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An empty id is accepted and hashed like any other. The file op copies the 6 bytes of a.txt and
  // gives them a generic type and the .bin extension.
  EXPECT_EQ(pub(R"({"runId":"run-1","id":"","version":1,"op":"file","path":"a.txt"})"),
            R"({"bytes":6,"contentType":"application/octet-stream","id":"","kind":"file","uri":")" + state +
                "/run-1/artifacts/" + sha("") + R"(-v1.bin","version":1})");
  // The content limit is inclusive at 10485760 bytes, and one byte more is refused.
  Value big = J(R"({"runId":"run-1","id":"b","version":1,"op":"markdown"})");
  set(big, "content", std::string(10485760, 'x'));
  EXPECT_TRUE(publish(*held, state, big).starts_with("{"));
  set(big, "content", std::string(10485761, 'x'));
  EXPECT_EQ(publish(*held, state, big), "error: WORKFLOW_ARTIFACT_INVALID_OR_TOO_LARGE");
  // A link planted as the run folder or the artifact folder is not followed, and a folder of
  // another user's there is not written in.
  const Value small = J(R"({"runId":"run-1","id":"r","version":1,"op":"markdown","content":"x"})");
  const std::string elsewhere = dir_.Mkdir("elsewhere");
  struct Planted {
    std::string folder, link, want;
  } planted[] = {
      {"state2", "run-1", "error: workflow run folder is a link or not a folder"},
      {"state3", "run-1/artifacts", "error: workflow artifact folder is a link or not a folder"},
  };
  for (const Planted& k : planted) {
    // Makes just the parent of the link, so that the link itself takes the place of the run or
    // artifact folder.
    dir_.Mkdir(k.folder + "/" + base::Dir(k.link));
    ASSERT_EQ(::symlink(elsewhere.c_str(), dir_.Join(k.folder + "/" + k.link).c_str()), 0);
    auto folder = base::ConfinedDir::Open(dir_.Join(k.folder));
    ASSERT_TRUE(folder);
    EXPECT_EQ(publish(*folder, dir_.Join(k.folder), small), k.want) << k.link;
  }
  // Giving a folder to another user needs root, so this part is skipped for an ordinary user.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir_.Mkdir("state4/run-1/artifacts").c_str(), 65534, 65534), 0);
    auto folder = base::ConfinedDir::Open(dir_.Join("state4"));
    ASSERT_TRUE(folder);
    EXPECT_EQ(publish(*folder, dir_.Join("state4"), small), "error: workflow artifact folder belongs to another user");
    // The refused publish left no file behind, not even a partial one.
    EXPECT_EQ(testutil::TreeOf(dir_.Join("state4")), "/run-1\n/run-1/artifacts\n");
  }
  // rmdir succeeds only on an empty folder, which proves that nothing was written through the
  // planted links.
  EXPECT_EQ(::rmdir(elsewhere.c_str()), 0);
  // The state folder renamed away after it was judged and another made in its place: the
  // artifact is written in the folder held, nothing in the new one.
  ASSERT_EQ(::rename(state.c_str(), dir_.Join("moved").c_str()), 0);
  // The old name now leads to a different, empty folder, while held still refers to the one that
  // was moved.
  dir_.Mkdir("state");
  EXPECT_TRUE(pub(R"({"runId":"run-1","id":"late","version":1,"op":"markdown","content":"after"})").starts_with("{"));
  EXPECT_EQ(*base::ReadFile(dir_.Join("moved/run-1/artifacts/" + sha("late") + "-v1.md"), 100), "after");
  EXPECT_EQ(testutil::TreeOf(state), "");
}

}  // namespace
}  // namespace molvek::workflow
