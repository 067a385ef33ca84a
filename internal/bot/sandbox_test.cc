/*
 * Checks the workspace sandbox and the policy for runs started by others than the owner, down to
 * the exact refusal texts. Most tests walk a table: a row is turned into a spec and a call by the
 * small helpers, handed to one check, and the decision's reason is compared with the expected
 * text, where an empty text stands for allowed. The path checks resolve links, so the tests that
 * need a root build real folders through a shared fixture. Filters are tested on lists of stub
 * tools, comparing either names or the tool objects themselves.
 */
#include "internal/bot/sandbox.h"

#include <gtest/gtest.h>

#include <tuple>

#include <filesystem>
#include <fstream>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/input_keys.h"
#include "internal/tools/files/grep_tool.h"
#include "internal/tools/tool_search.h"

namespace molvek::bot {
namespace {

// The write flag and the side effect are set independently, so a test can build a spec in which
// they disagree, such as a write tool that declares "read_only".
tools::ToolSpec Spec(std::string name, bool write = false, std::string side = "") {
  return {.Name = std::move(name), .Write = write, .SideEffect = std::move(side)};
}
// The input is taken as raw text and is not parsed here. That lets a row pass "not json", "[1]" or
// an empty string and see how a check deals with it.
tools::ToolCall Call(std::string input) { return {.Input = base::RawJSON(std::move(input))}; }

// Stub with a name and nothing else to tell it by. Execute returns an empty result because the
// filters are judged here by the name in the spec and by the identity of the object, never by
// running a tool.
class nameTool final : public tools::Tool {
 public:
  explicit nameTool(std::string n) : name_(std::move(n)) {}
  tools::ExecuteResult Execute(const base::Context&, const tools::ToolCall&) override { return {}; }
  tools::ToolSpec Spec() const override { return {.Name = name_}; }

 private:
  std::string name_;
};

// Keeps the order of the list, so a comparison with the result also tests that a filter preserves
// order. Each pointer is dereferenced, so pass filtered lists only: a null entry would crash here.
std::vector<std::string> Names(const std::vector<tools::ToolPtr>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t->Spec().Name);
  return out;
}

// One root `w` with a `src` folder and a link that leads out of it, and a second root `w2` beside
// it. `dir` has to stay the first member: members are initialised in declaration order, and both
// paths are computed from it.
struct PinnedFixture {
  testutil::TempDir dir;
  // The temp folder may itself be reached through a link. Resolving it first makes `w` the same
  // text as the resolved root in the refusals. Only the existing parent is resolved, as canonical
  // fails on a path that does not exist and `w` is created later, in the constructor.
  std::string w = base::Join(std::filesystem::canonical(dir.Path()).string(), "w");
  std::string w2 = base::Join(std::filesystem::canonical(dir.Path()).string(), "w2");
  PinnedFixture() {
    std::filesystem::create_directories(w + "/src");
    std::filesystem::create_directories(w2);
    // A path such as w/link/x starts with the root as text but resolves to /tmp/x. A check that
    // compared only the text would let it through.
    std::filesystem::create_directory_symlink("/tmp", w + "/link");
  }
  // The refused path is quoted as the call gave it, not as it was resolved: "~/.ssh/id_rsa" keeps
  // its tilde and w/link/x keeps the link.
  std::string Outside(std::string_view p) const {
    return base::Sprintf("pinned workspace sandbox: path %q is outside bound workspace %q", p, w);
  }
};

TEST(WorkspaceTools, NamesAreTrimmedAndCaseFolded) {
  for (std::string_view n : {"read", "Read", " read ", "RUN_SHELL", "office_convert_status", "preview_media"}) {
    // The whole name has to match after trimming and folding: " read " and "Read" are restricted,
    // while "read_file" in the next loop is not, although it starts the same way.
    EXPECT_TRUE(IsWorkspaceRestrictedTool(n)) << n;
  }
  for (std::string_view n : {"read_file", "web_search", "", "bot__ask"}) EXPECT_FALSE(IsWorkspaceRestrictedTool(n)) << n;
  // The null entry tests that the filter drops it instead of reading through it. Of five entries
  // two remain, in their original order.
  std::vector<tools::ToolPtr> in{std::make_shared<nameTool>("web_search"), nullptr, std::make_shared<nameTool>("Read"),
                                 std::make_shared<nameTool>("bot__ask"), std::make_shared<nameTool>("run_process")};
  EXPECT_EQ(Names(StripWorkspaceTools(in)), (std::vector<std::string>{"web_search", "bot__ask"}));
  // The pinned check reads the tools' one list of path keys: each key names a path it judges.
  PinnedFixture f;
  // Looping over the shared list means that a key added there is tested without an edit here. The
  // tool is "write" for every key, so the refusal depends on the key and not on which tool usually
  // takes it.
  for (std::string_view key : tools::kPathInputKeys) {
    const std::string input = base::Sprintf(R"({%q:"/srv/x"})", key);
    EXPECT_EQ(CheckPinnedWorkspaceAccessMulti({f.w}, false, Spec("write"), Call(input)).reason, f.Outside("/srv/x")) << key;
  }
  for (std::string_view key : tools::kPathArrayKeys) {
    // "src" comes first and lies inside the root, so the refusal of "/srv/x" shows that the check
    // goes on past an element that passes.
    const std::string input = base::Sprintf(R"({%q:["src","/srv/x"]})", key);
    EXPECT_EQ(CheckPinnedWorkspaceAccessMulti({f.w}, false, Spec("write"), Call(input)).reason, f.Outside("/srv/x")) << key;
  }
}

TEST(PinnedWorkspace, RootsCanonicaliseAndFormat) {
  PinnedFixture f;
  // Three inputs give one root: the blank is skipped, and the path with the trailing slash becomes
  // equal to the first and is dropped as a duplicate.
  canonicalRoots one = canonicalizeWorkspaceRoots({f.w, " ", f.w + "/"});
  ASSERT_TRUE(one.ok);
  EXPECT_EQ(one.clean, std::vector<std::string>{f.w});
  // A single root is shown as a bare quoted string, two or more as a bracketed list. The refusal
  // texts in the other tests depend on this difference.
  EXPECT_EQ(formatWorkspaceRootsForError(one.clean), base::Sprintf("%q", f.w));
  EXPECT_EQ(formatWorkspaceRootsForError({"/a", "/b"}), R"(["/a", "/b"])");
  // No root, a relative root and a blank-only list all count as failure, so a caller can't mistake
  // them for a pin that allows everything.
  EXPECT_FALSE(canonicalizeWorkspaceRoots({}).ok);
  EXPECT_FALSE(canonicalizeWorkspaceRoots({"rel/w"}).ok);
  EXPECT_FALSE(canonicalizeWorkspaceRoots({" "}).ok);
  // Bad roots refuse workspace tools only.
  for (const std::vector<std::string>& roots : {std::vector<std::string>{}, std::vector<std::string>{"rel"}}) {
    // The input "{}" names no path at all and is still refused: with unusable roots the tool's
    // name alone decides.
    EXPECT_EQ(CheckPinnedWorkspaceAccessMulti(roots, false, Spec("read"), Call("{}")).reason,
              "pinned workspace sandbox: invalid pinned root");
    EXPECT_TRUE(CheckPinnedWorkspaceAccessMulti(roots, false, Spec("web_search"), Call("{}")).allowed);
  }
}

TEST(PinnedWorkspace, CallTable) {
  PinnedFixture f;
  auto home = base::HomeDir();
  // Without a home folder the "~" rows have no meaning, and `*home` is dereferenced at the end, so
  // the test has to stop here.
  ASSERT_TRUE(home);
  struct Row {
    std::string tool;
    std::string input;
    // Passed as the check's second argument. When set, a shell command token with a ".." element
    // is refused for the traversal itself, even src/../README, which would resolve inside the
    // root. When not set, '../x' is refused as a path outside instead. The arguments of
    // run_process keep the "outside" text in strict mode too.
    bool strict;
    std::string want;  // empty: allowed
  };
  // Used in two roles: as a JSON string in the first row's input and as the quoted root at the end
  // of the expected texts.
  const std::string in_w = base::Sprintf("%q", f.w);
  // Many rows mark a boundary together. "read" refuses /etc/hosts, while "read_file" is no
  // restricted name and passes. A separate argument /etc/hosts is refused, while --dir=/etc starts
  // with a dash and passes. The pattern of glob selects paths and is judged; that of grep is text
  // to search for, so /etc/passwd passes there, but its include is judged. The number 5 in `paths`
  // is skipped without hiding "/x" behind it. Input that is no JSON passes this check.
  const std::vector<Row> rows = {
      {"read", R"({"file_path":)" + in_w + "}", false, ""},
      {"write", base::Sprintf(R"({"file_path":%q})", f.w + "/new/file.txt"), false, ""},
      {"read", R"({"file_path":"src/a.c"})", false, ""},
      {"read", R"({"file_path":"/etc/hosts"})", false, f.Outside("/etc/hosts")},
      {" Read ", R"({"file_path":"/etc/hosts"})", false, f.Outside("/etc/hosts")},
      {"read", base::Sprintf(R"({"file_path":%q})", f.w + "/link/x"), false, f.Outside(f.w + "/link/x")},
      {"read", R"({"file_path":"~/.ssh/id_rsa"})", false, f.Outside("~/.ssh/id_rsa")},
      {"read_file", R"({"file_path":"/etc/hosts"})", false, ""},
      {"read", "not json", false, ""},
      {"ls", base::Sprintf(R"({"paths":[%q,5,"/x"]})", f.w + "/a"), false, f.Outside("/x")},
      {"ls", base::Sprintf(R"({"paths":[%q,5]})", f.w + "/a"), false, ""},
      {"bash", R"({"command":"cat /etc/passwd | grep root"})", false,
       base::Sprintf("pinned workspace sandbox: command path %q is outside bound workspace %s", "/etc/passwd", in_w)},
      {"bash", R"({"command":"ls -la --color=auto"})", false, ""},
      {"run_shell", R"({"command":"curl https://example.com/a/../b"})", false, ""},
      {"run_shell", R"({"command":"cat '../x'"})", true,
       base::Sprintf("pinned workspace sandbox: command token %q contains parent traversal", "../x")},
      {"run_shell", R"({"command":"cat '../x'"})", false,
       base::Sprintf("pinned workspace sandbox: command path %q is outside bound workspace %s", "../x", in_w)},
      {"run_shell", R"({"command":"cat src/../README"})", true,
       base::Sprintf("pinned workspace sandbox: command token %q contains parent traversal", "src/../README")},
      {"run_process", R"({"program":"cat","args":["--file=/etc/hosts","../up"]})", true,
       base::Sprintf("pinned workspace sandbox: argument %q is outside bound workspace %s", "../up", in_w)},
      {"run_process", R"({"program":"cat","args":["-f","/etc/hosts"]})", false,
       base::Sprintf("pinned workspace sandbox: argument %q is outside bound workspace %s", "/etc/hosts", in_w)},
      {"run_process", R"({"program":"ls","args":["--dir=/etc","src/a.c"]})", false, ""},
      // Path inputs beyond the common keys, as the landed tools name them.
      {"run_process", R"({"program":"/srv/bin/tool"})", false, f.Outside("/srv/bin/tool")},
      {"run_shell", R"({"command":"ls","shell":"/srv/bin/sh"})", false, f.Outside("/srv/bin/sh")},
      {"glob", R"({"pattern":"/etc/*"})", false, f.Outside("/etc/*")},
      {"glob", R"({"pattern":"../**/*.md"})", false, f.Outside("../**/*.md")},
      {"glob", R"({"pattern":"**/*.md"})", false, ""},
      {"grep", R"({"pattern":"a/../b","include":"../*.c"})", false, f.Outside("../*.c")},
      {"grep", R"({"pattern":"/etc/passwd"})", false, ""},
      // A cursor's path and file filter are the ones the search continues with.
      {"grep", base::Sprintf(R"({"cursor":%q,"path":"src"})", *tools::MakeGrepCursor({.Pattern = "x", .Path = "/etc"}, 20)),
       false, f.Outside("/etc")},
      {"grep", base::Sprintf(R"({"cursor":%q})", *tools::MakeGrepCursor({.Pattern = "x", .Include = "../*.c"}, 20)),
       false, f.Outside("../*.c")},
      {"grep", base::Sprintf(R"({"cursor":%q})", *tools::MakeGrepCursor({.Pattern = "x", .Path = "src"}, 20)), false, ""},
      {"office_convert", R"({"input_path":"/srv/x.docx"})", false, f.Outside("/srv/x.docx")},
      {"preview_media", R"({"url":"file:///etc/hosts"})", false, f.Outside("file:///etc/hosts")},
      {"preview_media", R"({"url":"https://example.com/x.png"})", false, ""},
  };
  for (const Row& r : rows) {
    PolicyDecision d = CheckPinnedWorkspaceAccessMulti({f.w}, r.strict, Spec(r.tool), Call(r.input));
    // Both members are compared, so a refusal without a reason fails the row, and so does an
    // allowed call that still carries one.
    EXPECT_EQ(d.allowed, r.want.empty()) << r.tool << " " << r.input;
    EXPECT_EQ(d.reason, r.want) << r.tool << " " << r.input;
  }
  // A home directory under a root makes ~ paths inside.
  EXPECT_TRUE(CheckPinnedWorkspaceAccessMulti({*home}, false, Spec("read"), Call(R"({"file_path":"~/x"})")).allowed);
  // Two roots: either holds; the text lists both.
  EXPECT_TRUE(CheckPinnedWorkspaceAccessMulti({f.w, f.w2}, false, Spec("read"),
                                              Call(base::Sprintf(R"({"file_path":%q})", f.w2 + "/a")))
                  .allowed);
  // The second root is given with a trailing slash and is reported without it, so the text shows
  // the roots after canonicalisation and not as they were passed.
  EXPECT_EQ(CheckPinnedWorkspaceAccessMulti({f.w, f.w2 + "/"}, false, Spec("read"), Call(R"({"file_path":"/x"})")).reason,
            base::Sprintf("pinned workspace sandbox: path %q is outside bound workspace [%q, %q]", "/x", f.w, f.w2));
}

TEST(PathArgs, LooksLikePathAndWithin) {
  struct Row {
    std::string_view token;
    bool want;
  };
  // ".." counts as a whole path element: "a/../b" is a path argument, "a..b" is not. Relative
  // names without it, such as "src/main.c" and "./a", are not reported, nor are flags, URLs and
  // "~user". The run_process row with --dir=/etc in the table above rests on the flag case.
  for (const Row& r : std::vector<Row>{{"", false},        {"-f", false},    {"--x=/etc", false}, {"https://a/b", false},
                                       {"~", true},        {"~/a", true},    {"/a", true},        {"..", true},
                                       {"../a", true},     {"a/../b", true}, {"src/main.c", false}, {"./a", false},
                                       {"~user", false},   {"a..b", false}}) {
    EXPECT_EQ(looksLikePathArg(r.token), r.want) << r.token;
  }
  // With no roots nothing is inside, so an empty list never widens access.
  EXPECT_FALSE(isPathWithinAnyRoot({}, "/w"));
  // A blank path counts as inside as long as there is a root.
  EXPECT_TRUE(isPathWithinAnyRoot({"/w"}, " "));
  // "/wx" begins with the text "/w" but is a sibling. The comparison has to end at an element
  // boundary, not at the length of the prefix.
  EXPECT_FALSE(isPathWithinAnyRoot({"/w"}, "/wx"));
  // The dots are resolved before the comparison: /w/../w/a becomes /w/a, which is inside.
  EXPECT_TRUE(isPathWithinAnyRoot({"/w"}, "/w/../w/a"));
}

TEST(UntrustedPolicy, DecisionsAndFilter) {
  struct Row {
    std::string name;
    bool pinned;
    std::string want;
    bool declared = false;  // a request's or plugin's tool that takes the name
  };
  // Refusal for a tool that stays closed whatever the workspace: "write" gets it even in a pinned
  // run.
  auto na = [](std::string_view n) {
    return base::Sprintf(
        "BOT_UNTRUSTED_SCOPE_DENIED: %q is not available in runs triggered by non-owner senders or other Bots", n);
  };
  // Refusal for a tool that a pinned workspace would open: "Grep" passes when pinned and gets this
  // text when not. The name is quoted as it was given, so " read " is matched without its blanks
  // but reported with them.
  auto needs = [](std::string_view n) {
    return base::Sprintf(
        "BOT_UNTRUSTED_SCOPE_DENIED: %q needs a pinned workspace in runs triggered by non-owner senders or other Bots",
        n);
  };
  for (const Row& r : std::vector<Row>{{"web_search", false, ""},
                                       {" Tool_Search ", false, ""},
                                       {"Grep", true, ""},
                                       {"Grep", false, needs("Grep")},
                                       {" read ", false, needs("read")},
                                       {"write", true, na("write")},
                                       {"bot__ask", true, na("bot__ask")},
                                       {"run_shell", true, na("run_shell")},
                                       // A tool that only takes an allowed name is any other tool.
                                       {"web_fetch", true, na("web_fetch"), true},
                                       {"update_plan", true, na("update_plan"), true},
                                       {"read", true, na("read"), true}}) {
    // The third argument says whether the tool is the program's own. Rows that leave `declared`
    // out therefore test a built-in, and the last three show that a pin does not help a tool that
    // merely has the name.
    PolicyDecision d = UntrustedToolDecision(r.name, r.pinned, !r.declared);
    EXPECT_EQ(d.reason, r.want) << r.name;
    EXPECT_EQ(d.allowed, r.want.empty()) << r.name;
  }
  std::vector<tools::ToolPtr> in;
  // The positions matter: the `declared` lambda below picks out "read" and "web_fetch" as in[1]
  // and in[2], by address.
  for (std::string n : {"bot__ask", "read", "web_fetch", "write", "run_shell", "plan__update", "grep"}) {
    in.push_back(std::make_shared<nameTool>(n));
  }
  // Answers for each tool whether it is the program's own. Saying yes to all leaves name and pin
  // as the only grounds for dropping one.
  auto own = [](const tools::Tool&) { return true; };
  EXPECT_EQ(Names(FilterUntrustedTools(in, true, own)),
            (std::vector<std::string>{"read", "web_fetch", "plan__update", "grep"}));
  // Without a pin the file readers "read" and "grep" go as well, and what needs no workspace
  // remains.
  EXPECT_EQ(Names(FilterUntrustedTools(in, false, own)), (std::vector<std::string>{"web_fetch", "plan__update"}));
  // Declared tools that take the allowed names are not kept.
  auto declared = [&](const tools::Tool& t) { return &t != in[1].get() && &t != in[2].get(); };
  EXPECT_EQ(Names(FilterUntrustedTools(in, true, declared)), (std::vector<std::string>{"plan__update", "grep"}));
  // The tool search is kept as the built-in itself; a tool that only takes its name is not.
  const tools::ToolPtr search = tools::NewToolSearchTool({});
  // The decision by name accepts " Tool_Search " in the table above, but the filter is stricter.
  // `own` says yes to all three entries here, so what sets the middle one apart is the object
  // itself.
  const std::vector<tools::ToolPtr> searches{std::make_shared<nameTool>(" Tool_Search "), search,
                                             std::make_shared<nameTool>("tool_search")};
  for (bool pinned : {true, false}) {
    // Compares pointers and not names, since a stub called "tool_search" would pass a comparison
    // of names.
    EXPECT_EQ(FilterUntrustedTools(searches, pinned, own), std::vector<tools::ToolPtr>{search});
  }
}

TEST(UntrustedPolicy, TaintWrite) {
  const std::string perm = "BOT_PERMISSION_DENIED: bot-triggered turn cannot create, modify, or write memory for bots";
  const std::string owner = "bot-triggered turn requires owner approval for write tools";
  struct Row {
    std::string origin;
    tools::ToolSpec spec;
    std::string want;
    bool declared = false;  // a request's or plugin's tool that takes the name
  };
  // The memory refusal goes by name: bot__remember gets it with the write flag unset. For
  // bot__create an explicit "read_only" lifts it, but the same word does not lift the refusal of a
  // tool whose write flag is set. A side effect of "write" is enough without the flag, while
  // "execute" is not treated as a write. With the origin "owner" or empty, the same kinds of spec
  // pass.
  for (const Row& r : std::vector<Row>{{"bot", Spec("bot__send", true), ""},
                                       {"bot", Spec("bot__remember"), perm},
                                       {"bot", Spec("bot__create"), perm},
                                       {"bot", Spec(" bot__create", false, "read_only"), ""},
                                       {"bot", Spec("x", false, "write"), owner},
                                       {"bot", Spec("write", true), owner},
                                       {"bot", Spec("write", true, "read_only"), owner},
                                       {"bot", Spec("x"), ""},
                                       {"bot", Spec("run_shell", false, "execute"), ""},
                                       {"owner", Spec("bot__remember", true, "write"), ""},
                                       {"", Spec("write", true), ""},
                                       // Only the program's own bot__send passes the write rule.
                                       {"bot", Spec("bot__send", true), owner, true},
                                       {"bot", Spec("bot__ask", false, "write"), owner, true},
                                       {"bot", Spec("bot__remember"), perm, true}}) {
    EXPECT_EQ(CheckTaintWriteTool(r.origin, r.spec, !r.declared).reason, r.want) << r.origin << " " << r.spec.Name;
  }
}

TEST(UntrustedPolicy, TrustAndChainOrigin) {
  struct Row {
    RunCallerContext caller;
    bool untrusted;
  };
  // A chain origin of "owner" settles the matter, even when the direct caller is a bot or
  // OwnerInitiated is false. Where a row leaves it out, an origin kind of "bot" or a hop of 1 is
  // enough to make the run untrusted.
  for (const Row& r : std::vector<Row>{
           {{.ChainOrigin = "owner"}, false},
           {{.ChainOrigin = ""}, false},
           {{.ChainOrigin = "bot"}, true},
           {{.OriginKind = "bot", .ChainOrigin = "owner"}, false},
           {{.OriginKind = "bot"}, true},
           {{.CallerBotID = "b2", .ChainOrigin = "bot"}, true},
           {{.OwnerInitiated = false, .ChainOrigin = "owner"}, false},
           {{.Hop = 1}, true},
       }) {
    EXPECT_EQ(IsUntrusted(r.caller), r.untrusted) << r.caller.OriginKind << "/" << r.caller.ChainOrigin;
  }
  const RunCallerContext owner{}, bot{.OriginKind = "bot"};
  // A chain origin already set wins over the present caller, in both directions, so a later bot or
  // owner in the chain does not change how it began.
  EXPECT_EQ(ResolveChainOrigin("owner", bot), "owner");
  EXPECT_EQ(ResolveChainOrigin("bot", owner), "bot");
  // The match is exact: "Owner" is not "owner" and falls to "bot", the side with fewer rights.
  EXPECT_EQ(ResolveChainOrigin("Owner", owner), "bot");
  // Only an empty chain origin is derived from the caller.
  EXPECT_EQ(ResolveChainOrigin("", owner), "owner");
  EXPECT_EQ(ResolveChainOrigin("", bot), "bot");
}

TEST(UntrustedPolicy, PinnedReadTable) {
  PinnedFixture f;
  // `key` is the input field that held the glob, so the text tells a pattern apart from an
  // include.
  auto esc = [](std::string_view key, std::string_view v) {
    return base::Sprintf("BOT_UNTRUSTED_SCOPE_DENIED: %s %q escapes the pinned workspace", key, v);
  };
  // Unlike `Outside` of the fixture, this text has no root in it.
  auto stranger = [](std::string_view what, std::string_view v) {
    return base::Sprintf("pinned workspace sandbox: %s %q is outside the bot's workspace", what, v);
  };
  struct Row {
    std::string tool;
    std::string input;
    std::string want;
  };
  for (const Row& r : std::vector<Row>{
           {"glob", R"({"pattern":"**/*.md"})", ""},
           {"glob", R"({"pattern":"../*.md"})", esc("pattern", "../*.md")},
           {"glob", R"({"pattern":"src/**/a..b"})", esc("pattern", "src/**/a..b")},
           {"grep", R"({"pattern":"a..b"})", ""},
           {"grep", R"({"pattern":"x","include":"a/..x"})", esc("include", "a/..x")},
           {"grep",
            base::Sprintf(R"({"cursor":%q,"include":"*.c"})", *tools::MakeGrepCursor({.Pattern = "x", .Include = "a/..x"}, 20)),
            esc("include", "a/..x")},
           {"read", "[1]", "BOT_UNTRUSTED_SCOPE_DENIED: unparsable tool input"},
           {"read", "", ""},
           // A stranger learns that a path is out of bounds, not where this machine keeps the folder.
           {"read", R"({"file_path":"/etc/hosts"})", stranger("path", "/etc/hosts")},
           {"read", R"({"file_path":"~/.ssh/id_rsa"})", stranger("path", "~/.ssh/id_rsa")},
           {"read", R"({"file_path":"link/x"})", stranger("path", "link/x")},
           {"ls", R"({"paths":["src","/x"]})", stranger("path", "/x")},
           {"grep", R"({"pattern":"x","path":"/etc"})", stranger("path", "/etc")},
           {"run_shell", R"({"command":"cat /etc/hosts"})", ""},
           {"ls", R"({"path":"src/../x"})", ""},
       }) {
    PolicyDecision d = CheckUntrustedPinnedReadMulti({f.w}, Spec(r.tool), Call(r.input));
    EXPECT_EQ(d.reason, r.want) << r.tool << " " << r.input;
    // Holds for every row, so a new refusal text that prints the root fails at once.
    EXPECT_EQ(d.reason.find(f.dir.Path()), std::string::npos) << d.reason;
  }
  // The same refusals of the pinned check itself, for the untrusted caller, shells included.
  for (const auto& [tool, input, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"run_shell", R"({"command":"cat /etc/passwd"})",
            "pinned workspace sandbox: command path \"/etc/passwd\" is outside the bot's workspace"},
           {"run_process", R"({"program":"cat","args":["/etc/hosts"]})",
            "pinned workspace sandbox: argument \"/etc/hosts\" is outside the bot's workspace"},
           {"preview_media", R"({"url":"file:///etc/hosts"})", stranger("path", "file:///etc/hosts")},
       }) {
    // The last argument chooses whether the text may name the roots. With false it says "the bot's
    // workspace", and two roots don't change the wording.
    EXPECT_EQ(checkPinnedWorkspaceAccess({f.w, f.w2}, false, Spec(tool), Call(input), false).reason, want) << input;
    EXPECT_EQ(checkPinnedWorkspaceAccess({f.w}, false, Spec(tool), Call(input), true).reason.find("the bot's"),
              std::string::npos);
  }
  // The text for unusable roots names no folder, so both kinds of caller can be given the same
  // one.
  EXPECT_EQ(CheckUntrustedPinnedReadMulti({}, Spec("read"), Call("{}")).reason,
            "pinned workspace sandbox: invalid pinned root");
}

}  // namespace
}  // namespace molvek::bot
