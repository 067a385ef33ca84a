/*
 * Checks the kind, scope and reason given to single tool calls, with tables where many inputs
 * share one shape. The fixture builds a real workspace on disk with a file beside it, and its
 * Classify helper turns JSON text into a ClassifyRiskInput and runs ClassifyPermissionRisk. One
 * test replaces the file system by a resolver of its own, and the computer tests mostly call the
 * rule functions directly. Low results are compared whole, as their scope matters, while many high
 * results are compared by reason alone.
 */
#include "internal/permission/classify.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include "internal/permission/path_match.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::permission {
namespace {

namespace fs = std::filesystem;

TEST(ToolWordsTest, Splits) {
  EXPECT_EQ(ToolWords("deleteFile"), (std::vector<std::string>{"delete", "file"}));
  EXPECT_EQ(ToolWords("WebFetch"), (std::vector<std::string>{"web", "fetch"}));
  // Leading underscores leave no empty word, API stays whole, and the digit stays with key while
  // the capital X starts a new word.
  EXPECT_EQ(ToolWords("__get-API_key2X"), (std::vector<std::string>{"get", "api", "key2", "x"}));
  // A name made only of separators has no words, so no word set can match it.
  EXPECT_TRUE(ToolWords("--").empty());
}

// Every test gets a fresh workspace "ws" in its own temporary directory, with outside.txt next to
// it as a target that exists but lies outside.
class ClassifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scopes are built from resolved paths, so the expected root must be free of links too. Only
    // the parent is resolved here, since ws does not exist yet.
    root_ = fs::canonical(dir_.Path()).string() + "/ws";
    dir_.Mkdir("ws/src");
    dir_.Mkdir("ws/.github");
    dir_.WriteFile("ws/src/main.c", "x");
    dir_.WriteFile("outside.txt", "x");
  }
  // Params given as JSON text; levels "standard" unless a test says otherwise.
  PermissionRisk Classify(std::string_view tool, std::string_view params_json, std::string_view side_effect = "",
                          std::string_view level = "standard", std::optional<std::string> root = std::nullopt) {
    ClassifyRiskInput in;
    in.Tool = std::string(tool);
    auto v = boost::json::parse(params_json);
    in.Params = v.as_object();
    // The root is optional so that a test can pass an empty one: nullopt means root_, while ""
    // reaches the classifier as an empty root.
    in.WorkspaceRoot = root ? *root : root_;
    in.RiskLevel = std::string(level);
    // Kept standard throughout, so a runtime_high result in these tests comes from the level
    // argument.
    in.ConfirmationLevel = "standard";
    in.SideEffect = std::string(side_effect);
    return ClassifyPermissionRisk(in);
  }
  // Serializing adds the quotes and escapes, so any path can be placed inside JSON text.
  std::string Quoted(std::string_view path) { return boost::json::serialize(boost::json::value(path)); }

  testutil::TempDir dir_;
  std::string root_;
  // Built by count, because a "\0" literal would turn into an empty string and the expected scopes
  // would lose their separators.
  const std::string nul_ = std::string(1, '\0');
};

TEST_F(ClassifyTest, SemanticRisks) {
  struct Case {
    std::string_view tool, params, effect, reason;
  };
  // The tidy and lookup rows have neutral names and no parameters, so their reason can come only
  // from the side effect. The bare id_ed25519 has no slash and is found through its listed key,
  // while ./keys/id_ed25519 sits under an unlisted key and is found by its shape. The last rows
  // cover a padded tool name, a program given by its full path in capitals, and a word next to
  // quotes.
  const Case cases[] = {
      {"deleteFile", "{}", "", "destructive"},
      {"tidy", "{}", "May REMOVE files", "destructive"},
      {"WebFetch", "{}", "", "network"},
      {"web_search", "{}", "", "network"},
      {"lookup", "{}", "open-world", "network"},
      {"browser_navigate", "{}", "", "network"},
      {"get_api_key", "{}", "", "credential"},
      {"read", R"({"path":"/home/me/.ssh/id_rsa"})", "", "credential"},
      // Every key that names a path: a session grant of the tool does not cover a credential.
      {"copy_tree", R"({"src":"/home/me/.ssh/id_rsa"})", "", "credential"},
      {"copy_tree", R"({"dest":"/home/me/.aws/credentials"})", "", "credential"},
      {"copy_tree", R"({"dst":"/home/me/.kube/config"})", "", "credential"},
      {"export_report", R"({"output":"/w/.env"})", "", "credential"},
      {"export_report", R"({"output_path":"/w/.netrc"})", "", "credential"},
      {"convert", R"({"input_path":"/home/me/.docker/config.json"})", "", "credential"},
      {"save_as", R"({"filename":"id_ed25519"})", "", "credential"},
      {"relocate", R"({"from":"/home/me/.gnupg/pubring.kbx"})", "", "credential"},
      {"relocate", R"({"to":"/home/me/.npmrc"})", "", "credential"},
      {"bundle", R"({"paths":["a.txt","/home/me/.ssh/id_rsa"]})", "", "credential"},
      // A path-shaped value under any other key is judged as a path.
      {"copy_tree", R"({"source_path":"/home/me/.ssh/id_rsa"})", "", "credential"},
      {"copy_tree", R"({"target_path":"~/.aws/credentials"})", "", "credential"},
      {"copy_tree", R"({"sourcePath":"/home/me/.kube/config"})", "", "credential"},
      {"save_as", R"({"fileName":"./keys/id_ed25519"})", "", "credential"},
      {"sync", R"({"local_path":"/w/.env"})", "", "credential"},
      {"bundle", R"({"inputs":["a.txt","/home/me/.ssh/id_rsa"]})", "", "credential"},
      {"run_shell", R"({"command":"rm -rf build"})", "", "destructive"},
      {"run_shell", R"({"command":"curl https://x"})", "", "network"},
      {"run_shell", R"({"command":"$TOOL x"})", "", "network"},
      {"run_shell", R"({"command":"sudo -u"})", "", "network"},
      {"run_shell", R"({"command":"security find-generic-password -s x"})", "", "credential"},
      {"run_shell", R"({"command":"cat server.pem"})", "", "credential"},
      {"shell_exec", R"({"cmd":"bash -c 'wget x'"})", "", "network"},
      {" Run_Shell ", R"({"command":"/bin/RM x"})", "", "destructive"},
      {"run_shell", R"({"command":"echo \"a\"rm"})", "", "destructive"},
  };
  // Each row runs twice. The first call has a high level and an empty root, which would otherwise
  // give runtime_high, and the second has standard levels and a usable workspace. Equal reasons
  // show that this scan comes before both.
  for (const auto& c : cases) {
    // Whatever the workspace and levels.
    EXPECT_EQ(Classify(c.tool, c.params, c.effect, "high", ""), PermissionRisk::High(c.reason)) << c.tool << c.params;
    EXPECT_EQ(Classify(c.tool, c.params, c.effect), PermissionRisk::High(c.reason)) << c.tool << c.params;
  }
}

TEST_F(ClassifyTest, CommandTools) {
  const std::string nul = nul_;
  // The scope joins the directory, the program and its argument with NUL bytes, so a grant for "ls
  // -la" is tied to this directory.
  EXPECT_EQ(Classify("run_shell", R"({"command":"ls -la"})"),
            PermissionRisk::Low(kKindCommand, root_ + nul + "ls" + nul + "-la"));
  EXPECT_EQ(Classify("run_shell", R"({"command":"git status"})").Reason, "not_allowlisted");
  // Taken from the root, ../up.txt lands next to ws, one level too high.
  EXPECT_EQ(Classify("run_shell", R"({"command":"echo hi > ../up.txt"})").Reason, "outside_workspace");
  // A redirect to a file inside the workspace does not make a low-risk command either.
  EXPECT_EQ(Classify("run_shell", R"({"command":"ls -la > listing.txt"})").Reason, "unparseable");
  // The same kind of relative target is now taken from "/", so out.txt means /out.txt.
  EXPECT_EQ(Classify("run_shell", R"({"command":"echo hi > out.txt","cwd":"/"})").Reason, "outside_workspace");
  // The target lies inside the workspace, yet its name alone makes it a credential.
  EXPECT_EQ(Classify("run_shell", R"({"command":"echo x > .env"})").Reason, "credential");
  // The directory comes from a command's output, so there is no known place to resolve f against.
  // In the next case the target itself is unknown.
  EXPECT_EQ(Classify("run_shell", R"({"command":"cd $(pwd) && echo x > f"})").Reason, "unknown_cwd");
  EXPECT_EQ(Classify("run_shell", R"({"command":"echo x > $F"})").Reason, "unknown_write_target");
  // The always-confirm scan comes before the levels.
  EXPECT_EQ(Classify("run_shell", R"({"command":"echo hi > ../up.txt"})", "", "high").Reason, "outside_workspace");
  // Without a redirect there is nothing to confirm ahead of the levels, so the level decides.
  EXPECT_EQ(Classify("run_shell", R"({"command":"ls"})", "", "high").Reason, "runtime_high");
}

TEST_F(ClassifyTest, FileTools) {
  // The file does not exist yet. Writing a new file is still low, with its directory as the scope.
  EXPECT_EQ(Classify("write", R"({"file_path":"src/new.c"})"), PermissionRisk::Low(kKindFileWrite, root_ + "/src"));
  EXPECT_EQ(Classify("write", R"({"file_path":"package.json"})").Reason, "sensitive_config");
  // The edit tool takes its file from "path", which the write tool does not, as the missing_path
  // case below shows.
  EXPECT_EQ(Classify("edit", R"({"path":".github/workflows/ci.yml"})").Reason, "sensitive_config");
  EXPECT_EQ(Classify("write", "{\"file_path\":" + Quoted(dir_.Join("outside.txt")) + "}").Reason, "outside_workspace");
  EXPECT_EQ(Classify("write", R"({"path":"src/new.c"})").Reason, "missing_path");
  EXPECT_EQ(Classify("read", R"({"path":"src/main.c"})"), PermissionRisk::Low(kKindFileRead, root_ + "/src"));
  // The reason differs from the one for writing outside.txt above, because reads outside the
  // workspace are reported separately.
  EXPECT_EQ(Classify("read_file", R"({"file":"../outside.txt"})").Reason, "outside_workspace_read");
  // A number under a path key is treated like a missing path.
  EXPECT_EQ(Classify("read", R"({"path":5})").Reason, "missing_path");
  // Tools outside every list: their path parameters still face the always-confirm scan.
  EXPECT_EQ(Classify("copy", R"({"source":"src/main.c","destination":"/elsewhere/x"})").Reason, "outside_workspace");
  // Here src/main.c lies inside and cwd is skipped by the scan, so the call runs through to the
  // final answer for unlisted tools.
  EXPECT_EQ(Classify("copy", R"({"source":"src/main.c","cwd":"/"})").Reason, "not_allowlisted");
}

TEST_F(ClassifyTest, ListingTools) {
  const std::string nul = nul_;
  // The scope holds the tool, the resolved directory and the pattern, so another pattern in the
  // same directory gives another scope.
  EXPECT_EQ(Classify("grep", R"({"path":"src","pattern":"main"})"),
            PermissionRisk::Low(kKindFileRead, "grep" + nul + root_ + "/src" + nul + "main"));
  // The tool name is lowered in the scope. With no pattern the scope still ends in its second NUL.
  EXPECT_EQ(Classify("GLOB", R"({"dir":"src"})"), PermissionRisk::Low(kKindFileRead, "glob" + nul + root_ + "/src" + nul));
  EXPECT_EQ(Classify("grep", R"({"path":"src","pattern":7})").Reason, "unparseable");
  // A listing tool without a directory does not fall back to the workspace root.
  EXPECT_EQ(Classify("grep", R"({"pattern":"x"})").Reason, "missing_path");
  EXPECT_EQ(Classify("ls", R"({"path":"/"})").Reason, "outside_workspace_read");
}

TEST_F(ClassifyTest, LevelsAndWorkspace) {
  EXPECT_EQ(Classify("read", R"({"path":"src/main.c"})", "", "high").Reason, "runtime_high");
  // An empty level is not standard for ordinary tools, while the computer tool accepts it.
  EXPECT_EQ(Classify("read", R"({"path":"src/main.c"})", "", "").Reason, "runtime_high");
  // From here the levels are standard and the root varies: empty, relative, with a leading space,
  // and absolute but absent from disk. Each ends as no_workspace.
  EXPECT_EQ(Classify("read", R"({"path":"src/main.c"})", "", "standard", "").Reason, "no_workspace");
  EXPECT_EQ(Classify("read", R"({"path":"src/main.c"})", "", "standard", "relative/ws").Reason, "no_workspace");
  EXPECT_EQ(Classify("read", R"({"path":"x"})", "", "standard", " /ws").Reason, "no_workspace");
  EXPECT_EQ(Classify("read", R"({"path":"x"})", "", "standard", dir_.Join("missing")).Reason, "no_workspace");
  EXPECT_EQ(Classify("unknown_tool", "{}").Reason, "not_allowlisted");
  // An input with neither parameters nor a root must still give an answer, so the absent Params
  // are read as an empty object.
  ClassifyRiskInput none;
  none.Tool = "read";
  none.RiskLevel = none.ConfirmationLevel = "standard";
  EXPECT_EQ(ClassifyPermissionRisk(none).Reason, "no_workspace");
}

TEST_F(ClassifyTest, InjectedResolver) {
  ClassifyRiskInput in;
  in.Tool = "read";
  in.Params = boost::json::object{{"path", "a.txt"}};
  in.WorkspaceRoot = "/virtual/ws";
  in.RiskLevel = in.ConfirmationLevel = "standard";
  // Stands in for the disk: /virtual/ws becomes /disk/virtual/ws and a.txt resolves below it, so
  // the file counts as inside although neither path needs to exist. The expected scope is the
  // resolved directory, not the one that was passed in.
  in.EvalSymlinks = [](const std::string& p) -> base::Result<std::string> {
    if (p.starts_with("/virtual")) return "/disk" + p;
    return base::Unexpected("no such file");
  };
  EXPECT_EQ(ClassifyPermissionRisk(in), PermissionRisk::Low(kKindFileRead, "/disk/virtual/ws"));
}

TEST(ComputerRiskTest, Actions) {
  struct Case {
    std::string_view params;
    std::string_view level;
    PermissionRisk want;
  };
  // Neighbouring rows differ in one detail. A click with x and y is a takeover, but with an
  // element token, or with x null, it is only not allowlisted. A double_click at a point is a
  // takeover as a step and not as a direct action. The number 5 among the steps is skipped. The
  // cmd and c hotkey changes its reason with the level alone.
  const Case cases[] = {
      {R"({"action":" Screenshot "})", "", PermissionRisk::Low(kKindComputerRead, "computer:screenshot")},
      {R"({"action":"wait"})", "high", PermissionRisk::High(kReasonRuntimeHigh)},
      {R"({"action":"click","x":1,"y":2})", "", PermissionRisk::High(kReasonForegroundTakeover)},
      {R"({"action":"click","x":1,"element_token":"e1"})", "", PermissionRisk::High(kReasonNotAllowlisted)},
      {R"({"action":"click","x":null,"element_token":" "})", "", PermissionRisk::High(kReasonNotAllowlisted)},
      {R"({"action":"type","text":"delete all files"})", "", PermissionRisk::High(kReasonDestructive)},
      {R"({"action":"type","summary":"点击发送"})", "", PermissionRisk::High(kReasonNetwork)},
      {R"({"action":"type","text":"清空回收站"})", "", PermissionRisk::High(kReasonDestructive)},
      {R"({"action":"hotkey","keys":["cmd","backspace"]})", "", PermissionRisk::High(kReasonDestructive)},
      {R"({"action":"hotkey","key":" Ctrl ","keys":[" DEL "]})", "", PermissionRisk::High(kReasonDestructive)},
      {R"({"action":"hotkey","keys":["cmd","c"]})", "", PermissionRisk::High(kReasonNotAllowlisted)},
      {R"({"action":"hotkey","keys":["cmd","c"]})", "elevated", PermissionRisk::High(kReasonRuntimeHigh)},
      {R"({"action":"run_steps","steps":[{"tool":"click","args":{"x":3}}]})", "",
       PermissionRisk::High(kReasonForegroundTakeover)},
      {R"({"action":"run_steps","steps":[{"tool":" Double_Click ","args":{"y":3}}]})", "",
       PermissionRisk::High(kReasonForegroundTakeover)},
      {R"({"action":"run_steps","steps":[{"tool":"right_click","args":{"x":3,"element_token":""}}]})", "",
       PermissionRisk::High(kReasonForegroundTakeover)},
      {R"({"action":"run_steps","steps":[{"tool":"right_click","args":{"x":3,"element_token":"e1"}}]})", "",
       PermissionRisk::High(kReasonNotAllowlisted)},
      {R"({"action":"double_click","x":1,"y":2})", "", PermissionRisk::High(kReasonNotAllowlisted)},
      {R"({"action":"run_steps","steps":[{"tool":"type","args":{"x":3}},5]})", "",
       PermissionRisk::High(kReasonNotAllowlisted)},
      {R"({"action":"open","delivery_mode":" FOREGROUND "})", "", PermissionRisk::High(kReasonForegroundTakeover)},
      {R"({"action":"open","target":{"kind":"Desktop"}})", "", PermissionRisk::High(kReasonForegroundTakeover)},
      {R"({})", "", PermissionRisk::High(kReasonNotAllowlisted)},
  };
  // The confirmation level is left empty, which these rules read as standard, so only the level
  // column varies.
  for (const auto& c : cases) {
    auto params = boost::json::parse(c.params).as_object();
    EXPECT_EQ(classifyComputerToolRisk(params, c.level, ""), c.want) << c.params;
  }
  // Through the classifier: the computer tool's own rules, levels included.
  ClassifyRiskInput in;
  in.Tool = "Computer";
  // No workspace is set, yet the result is low, because the computer tool is answered before the
  // root is looked at.
  in.Params = boost::json::object{{"action", "status"}};
  EXPECT_EQ(ClassifyPermissionRisk(in), PermissionRisk::Low(kKindComputerRead, "computer:status"));
  EXPECT_TRUE(isComputerReadOnlyAction(" LIST_APPS"));
}

// Shows that nesting beyond the depth bound is answered with a takeover instead of being followed
// to its end.
TEST(ComputerRiskTest, DeepStepsFailClosed) {
  boost::json::object args{{"x", 1}};
  // Each round wraps the previous args in one more run_steps, giving 100 levels around {"x":1}.
  // The innermost action is run_steps too and not a pointer action, so its x does not count. True
  // can therefore come only from the bound, reached at depth 64.
  for (int i = 0; i < 100; ++i) {
    args = boost::json::object{{"steps", boost::json::array{boost::json::object{{"tool", "run_steps"}, {"args", args}}}}};
  }
  EXPECT_TRUE(isComputerForegroundTakeover("run_steps", args));
}

}  // namespace
}  // namespace molvek::permission
