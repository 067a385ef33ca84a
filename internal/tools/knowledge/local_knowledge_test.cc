#include "internal/tools/knowledge/local_knowledge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/files/workspace.h"

namespace molvek::tools {
namespace {

using ::testing::HasSubstr;

// A failed open is reported but does not stop the test; an identity that cannot be computed comes
// back as the empty string. The open follows links, so a link to a folder yields the identity of
// its target.
std::string IdentityOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  auto id = knowledgeDirectoryIdentity(fd);
  ::close(fd);
  return id.value_or("");
}

// An empty identity means "compute it from the folder now", so a case that needs a mismatch must
// pass a non-empty text such as "1/2/3".
LocalKnowledgeGrant Grant(const std::string& path, std::string status = "available", std::string identity = "") {
  return {.Dir = {.Path = path, .Alias = "", .Status = std::move(status)},
          .Identity = identity.empty() ? IdentityOf(path) : std::move(identity)};
}

// Records what reaches the ordinary tool.
class FakeTool : public Tool {
 public:
  explicit FakeTool(std::string name) : name_(std::move(name)) {}
  // Echoes the input text, so a forwarded call shows up as "inner read {...}". It never returns an
  // error, so a FAIL result comes from the guard.
  ExecuteResult Execute(const base::Context&, const ToolCall& call) override {
    return TextResult("inner " + name_ + " " + call.Input.str());
  }
  ToolSpec Spec() const override { return {.Name = name_, .InputSchema = base::RawJSON("{}")}; }

 private:
  std::string name_;
};

// The granted folder, the working directory and the outside file are siblings under one root. The
// working directory must not be the granted folder, since such a grant is downgraded to
// unavailable.
struct Fixture {
  testutil::TempDir root;
  std::string docs, outside, cwd;
  Fixture() {
    docs = root.Mkdir("docs");
    cwd = root.Mkdir("work");
    outside = root.WriteFile("outside/secret.txt", "top secret\n");
    root.WriteFile("docs/a.md", [] {
      std::string s;
      for (int i = 1; i <= 11; ++i) s += "line " + std::to_string(i) + "\n";
      return s + "needle here\r\nlast needle";
    }());
    root.WriteFile("docs/sub/b.txt", "needle in b\n");
    // This folder and node_modules appear in ls, but glob and grep are expected to skip what they
    // hold.
    root.WriteFile("docs/.git/c.txt", "needle in git\n");
    root.WriteFile("docs/node_modules/d.txt", "needle in modules\n");
    // The explicit length 10 keeps the NUL byte; without it the string would end after "needle"
    // and the file would count as text in grep.
    root.WriteFile("docs/bin.dat", std::string("needle\0bin", 10));
    // One line just over and one exactly at the 1000-character limit: 1001 x are clipped to the
    // first 650 and last 300, 1000 y come back whole. The x line followed by the y line also shows
    // that "x\s+y" cannot match across a line end.
    root.WriteFile("docs/long.txt", std::string(1001, 'x') + "\n" + std::string(1000, 'y') + "\n");
    std::filesystem::create_symlink(outside, docs + "/link-out");
    std::filesystem::create_symlink("sub/b.txt", docs + "/link-in");
    // Lies outside the folder but resolves into it. The guard must refuse this path itself, not
    // hand it to the ordinary tool.
    std::filesystem::create_symlink(docs + "/a.md", root.Path() + "/into-docs");
  }
  std::vector<ToolPtr> Tools(const std::shared_ptr<const LocalKnowledge>& k) {
    std::vector<ToolPtr> tools;
    // run_shell is not a file tool, so it must come out of the wrapping still forwarding, even for
    // a path inside the folder.
    for (std::string n : {"ls", "read", "write", "edit", "glob", "grep", "office_convert", "run_shell"}) {
      tools.push_back(std::make_shared<FakeTool>(n));
    }
    k->Wrap(tools);
    return tools;
  }
};

// Finds the tool by its spec name, so a guard has to keep the name of the tool it replaces;
// otherwise the result is "no tool".
std::string Call(std::vector<ToolPtr>& tools, std::string_view name, std::string input) {
  for (ToolPtr& t : tools) {
    if (t->Spec().Name == name) {
      ExecuteResult r = t->Execute(base::Background(), ToolCall{.Name = std::string(name), .Input = base::RawJSON(input)});
      return (IsError(r.result) ? "FAIL " : "") + AsText(r.result);
    }
  }
  return "no tool";
}

TEST(LocalKnowledgeTest, IdentityIsDeviceInodeAndBirthTime) {
  testutil::TempDir dir;
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path().c_str(), &st), 0);
  const std::string id = IdentityOf(dir.Path());
  const std::string prefix = base::Sprintf("%d/%d/", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  // Must be an assertion that stops the test, since the substr below throws if the identity is
  // shorter than the prefix.
  ASSERT_TRUE(id.starts_with(prefix)) << id << " " << prefix;
  const std::string birth = id.substr(prefix.size());
  EXPECT_FALSE(birth.empty());
  // A plain "0" passes too, for file systems that record no birth time.
  EXPECT_EQ(birth.find_first_not_of("0123456789"), std::string::npos) << id;
}

TEST(LocalKnowledgeTest, AdmissionDropsOrDowngradesUnsafeGrants) {
  Fixture f;
  const std::string home = *base::HomeDir();
  const std::string nested = f.root.Mkdir("docs2/inner");
  const std::string outer = f.root.Path() + "/docs2";
  std::filesystem::create_symlink(f.docs, f.root.Path() + "/docs-link");
  const std::string data = f.root.Mkdir("data");
  const std::string replaced = f.root.Mkdir("replaced");
  // Taken before the folder is removed. The new folder may receive the same inode number, and then
  // only the birth time tells the two apart.
  const std::string stale = IdentityOf(replaced);
  std::filesystem::remove(replaced);
  std::filesystem::create_directory(replaced);

  auto k = NewLocalKnowledge(
      {
          Grant(f.docs),
          {.Dir = {.Path = "/", .Status = "available"}, .Identity = "x"},
          {.Dir = {.Path = "relative/x", .Status = "available"}, .Identity = "x"},
          {.Dir = {.Path = f.docs + "/../docs", .Status = "available"}, .Identity = "x"},
          {.Dir = {.Path = "/etc", .Status = "available"}, .Identity = IdentityOf("/etc")},
          {.Dir = {.Path = "/usr/share", .Status = "available"}, .Identity = IdentityOf("/usr/share")},
          {.Dir = {.Path = base::Dir(home), .Status = "available"}, .Identity = "x"},
          {.Dir = {.Path = home, .Status = "available"}, .Identity = "x"},
          Grant(outer),
          Grant(nested),                              // inside the earlier grant
          Grant(f.root.Path() + "/docs-link", "available", IdentityOf(f.docs)),  // a link
          Grant(data),                                // the protected data folder
          Grant(f.cwd),                               // the working directory
          Grant(replaced, "available", stale),        // replaced since it was picked
          Grant(f.root.Mkdir("plain"), "unavailable"),  // asked unavailable
          Grant(f.root.Mkdir("noid"), "available", "1/2/3"),
      },
      f.cwd, {data});
  std::vector<std::string> got;
  for (const LocalKnowledgeGrant& m : k->mounts()) got.push_back(base::Base(m.Dir.Path) + "=" + m.Dir.Status);
  // Dropped grants leave no entry, while downgraded ones stay in grant order. Of the 16 grants,
  // seven vanish: the root, the relative and the ".." path, the two system folders, the home
  // folder and its parent.
  EXPECT_EQ(got, (std::vector<std::string>{"docs=available", "docs2=available", "inner=unavailable",
                                           "docs-link=unavailable", "data=unavailable", "work=unavailable",
                                           "replaced=unavailable", "plain=unavailable", "noid=unavailable"}));
  // The empty alias is left out of the JSON, and the trailing comma shows that further folders
  // follow the first.
  EXPECT_THAT(k->Prompt(), HasSubstr(base::Sprintf(
                               R"(User-selected read-only reference folders for this conversation (JSON data): [{"path":"%s","status":"available"},)",
                               f.docs)));
  EXPECT_THAT(k->Prompt(), HasSubstr("]\nUse ls, glob, grep or read with an absolute path"));
  EXPECT_EQ(NewLocalKnowledge({}, f.cwd, {})->Prompt(),
            "No local reference folders are mounted for this conversation. If the user wants to search one, ask them "
            "to add it in the chat menu.");
  LocalKnowledgeGrant tagged = Grant(f.docs);
  tagged.Dir.Alias = "<a&b>";
  // The raw string holds literal backslashes: the alias must reach the prompt with its angle
  // brackets and ampersand escaped.
  EXPECT_THAT(NewLocalKnowledge({tagged}, f.cwd, {})->Prompt(), HasSubstr(R"("alias":"\u003ca\u0026b\u003e")"));
}

TEST(LocalKnowledgeTest, CallsInsideAFolderAreServedReadOnly) {
  for (bool no_openat2 : {false, true}) {
    SCOPED_TRACE(no_openat2 ? "O_NOFOLLOW walk" : "openat2");
    ForceNoOpenat2ForTest(no_openat2);
    // Built anew for each pass, because the end of a pass moves the granted folder away.
    Fixture f;
    auto k = NewLocalKnowledge({Grant(f.docs)}, f.cwd, {});
    std::vector<ToolPtr> tools = f.Tools(k);
    const std::string d = f.docs;
    struct Row {
      std::string tool;
      std::string input;
      std::string want;  // exact, or a substring after "~"
    };
    // A limit of 3 cuts the listing and adds a marker, while 0 lists all eight entries. The
    // upper-case DOCS path counts as inside because containment ignores case, so it fails in the
    // guard and does not reach the ordinary tool. For office_convert the output path alone is
    // enough to refuse the call.
    const std::vector<Row> rows = {
        {"read", "[1]", "FAIL Invalid parameters"},
        {"grep", "{}", "FAIL Missing required parameter: pattern"},
        {"write", base::Sprintf(R"({"file_path":"%s/new.txt","content":"x"})", d), "FAIL This reference folder is read-only"},
        {"edit", base::Sprintf(R"({"file_path":"%s/a.md"})", d), "FAIL This reference folder is read-only"},
        {"office_convert", base::Sprintf(R"({"path":"/tmp/x.docx","output_path":"%s/o.pdf"})", d),
         "FAIL This reference folder is read-only"},
        {"read", base::Sprintf(R"({"file_path":"%s/../outside/secret.txt"})", d), "FAIL Path escapes the reference folder"},
        {"read", base::Sprintf(R"({"file_path":"%s"})", f.outside), "~inner read"},
        // Without openat2 no link is followed at all, inside or out.
        {"read", base::Sprintf(R"({"file_path":"%s/link-out"})", d),
         no_openat2 ? "FAIL reference must be a regular text file of at most 8 MiB" : "~FAIL Cannot access reference path: "},
        {"read", base::Sprintf(R"({"file_path":"%s/into-docs"})", f.root.Path()),
         "FAIL Reference folder unavailable or path outside grant. Select the folder again."},
        {"read", base::Sprintf(R"({"file_path":"%s/link-in"})", d), no_openat2 ? "FAIL reference must be a regular text file of at most 8 MiB" : "~needle in b"},
        {"read", base::Sprintf(R"({"file_path":"%s/a.md","limit":null})", d), "~     1\tline 1"},
        {"read", base::Sprintf(R"({"file_path":"%s/sub"})", d), "FAIL reference must be a regular text file of at most 8 MiB"},
        {"ls", base::Sprintf(R"({"path":"%s","limit":3})", d), ".git/\na.md\nbin.dat\n[more entries omitted]"},
        {"ls", base::Sprintf(R"({"path":"%s","limit":0})", d),
         ".git/\na.md\nbin.dat\nlink-in\nlink-out\nlong.txt\nnode_modules/\nsub/"},
        {"ls", base::Sprintf(R"({"path":"%s/DOCS/sub"})", base::Dir(d)), "~FAIL Cannot access reference path"},
        {"glob", base::Sprintf(R"({"path":"%s","pattern":"**/*.txt"})", d), d + "/long.txt\n" + d + "/sub/b.txt"},
        {"grep", base::Sprintf(R"({"path":"%s","pattern":"needle"})", d),
         "a.md:12: needle here\na.md:13: last needle\nsub/b.txt:1: needle in b"},
        {"grep", base::Sprintf(R"({"path":"%s","pattern":"^needle h.*$"})", d), "a.md:12: needle here"},
        {"grep", base::Sprintf(R"({"path":"%s","pattern":"here$"})", d), "a.md:12: needle here"},
        {"grep", base::Sprintf(R"({"path":"%s","pattern":"x\\s+y"})", d), "No matches found."},
        {"grep", base::Sprintf(R"({"path":"%s","pattern":"in\\s+b$"})", d), "sub/b.txt:1: needle in b"},
        {"grep", base::Sprintf(R"({"path":"%s","pattern":"NEEDLE","ignore_case":true,"include":"*.txt"})", d),
         "sub/b.txt:1: needle in b"},
        {"grep", base::Sprintf(R"({"path":"%s/sub/b.txt","pattern":"needle"})", d), "sub/b.txt:1: needle in b"},
        {"grep", base::Sprintf(R"({"path":"%s","pattern":"needle","limit":1})", d), "a.md:12: needle here"},
        {"grep", base::Sprintf(R"({"path":"%s","pattern":"("})", d), "~FAIL missing )"},
        {"grep", base::Sprintf(R"({"path":"%s","pattern":"nothing-like-this"})", d), "No matches found."},
        {"grep", base::Sprintf(R"({"path":"%s","pattern":"^y+$"})", d), "long.txt:2: " + std::string(1000, 'y')},
        {"grep", base::Sprintf(R"({"path":"%s","pattern":"^x+$"})", d),
         "long.txt:1: " + std::string(650, 'x') + " …[line clipped]… " + std::string(300, 'x')},
        {"run_shell", base::Sprintf(R"({"path":"%s"})", d), "~inner run_shell"},
        {"ls", R"({"path":"/tmp"})", "~inner ls"},
    };
    for (const Row& row : rows) {
      const std::string got = Call(tools, row.tool, row.input);
      if (row.want.starts_with('~')) {
        EXPECT_THAT(got, HasSubstr(row.want.substr(1))) << row.tool << " " << row.input;
      } else {
        EXPECT_EQ(got, row.want) << row.tool << " " << row.input;
      }
    }
    // A folder replaced after the grant: every later call is refused.
    std::filesystem::rename(f.docs, f.root.Path() + "/docs-old");
    std::filesystem::create_directory(f.docs);
    // Contains the search word, so a missed identity check would show up as a match.
    f.root.WriteFile("docs/a.md", "needle planted\n");
    // Uses the tools wrapped before the swap, which proves that the identity is compared on the
    // call and not just at admission.
    EXPECT_EQ(Call(tools, "grep", base::Sprintf(R"({"path":"%s","pattern":"needle"})", d)),
              "FAIL Reference folder changed or unavailable. Select the folder again.");
    // The switch outlives the loop, so it is reset to keep later tests off the fallback walk.
    ForceNoOpenat2ForTest(false);
  }
}

}  // namespace
}  // namespace molvek::tools
