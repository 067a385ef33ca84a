/*
 * Pins the fixed tool rules from the outside: tables of raw JSON params go through the URL and
 * inline Python checks, and the gate test then compares the result text a caller would receive.
 * The expected strings include member order and reason codes, so a change in either shows up here.
 * The last test makes a real directory and a symlink to it, and so needs a POSIX system.
 */
#include "internal/tools/tool_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/testutil/temp_dir.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// JSON that does not parse becomes an empty map, so a mistyped case is judged as a call with no
// params instead of stopping the test.
ToolParams Params(std::string_view json) { return JSONObject(json).value_or(ToolParams{}); }

TEST(ToolPolicy, WebFetchEgress) {
  struct Case {
    std::string params;
    bool allow;
    std::string reason;
  };
  // The blank cursor falls through to the URL check and fails there for want of a URL. The last
  // three rows mark the credentials boundary: an empty user passes, while a user with a password,
  // or a bare colon before the @, does not.
  const std::vector<Case> cases = {
      {R"({"cursor":"c1"})", true, ""},
      {R"({"cursor":"  "})", false, "WEB_FETCH_INVALID_URL"},
      {R"({"url":"ftp://example.com/x"})", false, "WEB_FETCH_INVALID_URL"},
      {R"({"url":"http:///path"})", false, "WEB_FETCH_INVALID_URL"},
      {R"({"url":"HTTPS://example.com/x"})", true, ""},
      {R"({"url":"https://@example.com/x"})", true, ""},
      {R"({"url":"https://user:pw@example.com/a%20b?token=1#frag"})", false, "WEB_FETCH_URL_CREDENTIALS_BLOCKED"},
      {R"({"url":"https://:@example.com/"})", false, "WEB_FETCH_URL_CREDENTIALS_BLOCKED"},
  };
  for (const Case& c : cases) {
    ToolEgressDecision d = EvaluateWebFetchEgress("web_fetch", Params(c.params));
    EXPECT_EQ(d.Allow, c.allow) << c.params;
    EXPECT_EQ(d.Reason, c.reason) << c.params;
  }
  ToolEgressDecision creds =
      EvaluateWebFetchEgress("web_fetch", Params(R"({"url":"https://user:pw@Example.com:8443/a%20b?token=1#frag"})"));
  // The scheme is lowered but the host keeps its capital letter, and the port and the escaped path
  // survive. Only the user information, query and fragment are hidden.
  EXPECT_EQ(creds.AuditResource.value_or(""), "https://Example.com:8443/a%20b?[REDACTED]#[REDACTED]");
  EXPECT_EQ(LegacyJSON(creds),
            R"({"allow":false,"reason":"WEB_FETCH_URL_CREDENTIALS_BLOCKED","auditResource":"https://Example.com:8443/a%20b?[REDACTED]#[REDACTED]"})");
  // An empty query has nothing to hide, so no marker is added.
  EXPECT_EQ(RedactURLForAudit("http://h/x?").first, "http://h/x?");
  EXPECT_FALSE(RedactURLForAudit("not a url").second);
  // The same kind of URL that web_fetch refuses is ignored for another tool.
  EXPECT_TRUE(EvaluateWebFetchEgress("read", Params(R"({"url":"ftp://x"})")).Allow);
}

TEST(ToolPolicy, InlinePython) {
  struct Case {
    std::string params;
    bool inline_python;
  };
  // Rows come in near pairs that differ in who receives the -c. "-m -c" makes it a module name,
  // "echo -c" gives it to echo, and in "ionice -c 3 python3 -Ic x" the first one is ionice's while
  // the second, joined to -I, is Python's.
  const std::vector<Case> cases = {
      {R"j({"program":"\"C:\\Python\\PYTHON3.EXE\"","args":["-c","print(1)"]})j", true},
      {R"({"program":"python3","args":["-m","-c"]})", false},
      {R"({"program":"uv","args":["run","python","-c","x"]})", true},
      {R"({"program":"uv","args":["run","pytest"]})", false},
      {R"({"program":"python","args":[1,"-c","x"]})", true},
      {R"j({"command":"cd /w && python -c 'print(1)'"})j", true},
      {R"({"command":"python x.py; echo -c"})", false},
      {R"({"command":"uv -c thing"})", true},
      {R"({"command":"PYTHON3.EXE -c=1"})", true},
      // Versioned names are the programs they name.
      {R"({"program":"python3.11","args":["-c","x"]})", true},
      {R"({"program":"/usr/bin/python2.7","args":["-c","x"]})", true},
      {R"({"command":"python3.12 -c 1"})", true},
      {R"({"command":"python2 -c 1"})", true},
      {R"({"program":"python3-config","args":["-c"]})", false},
      // Read as Python reads its options, behind the runners and wrappers of the one reader.
      {R"({"program":"python3","args":["-Ic","x"]})", true},
      {R"({"program":"flock","args":["lock","python3","-c","x"]})", true},
      {R"({"command":"ionice -c 3 python3 -Ic x"})", true},
      {R"({"command":"python3<<<'import shutil'"})", true},
      {R"({"command":"python3 - <<'EOF'\nimport os\nEOF"})", true},
      {R"({"command":"echo python3 -c x"})", false},
      {R"({"command":"uv run pytest -c pytest.ini"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RunProcessUsesInlinePython(Params(c.params)), c.inline_python) << c.params;
  // Covers the two quote paths: a matched pair around a full path, and a single unmatched quote.
  EXPECT_EQ(normalizePolicyProgramName("'/usr/bin/Python.exe'"), "python");
  EXPECT_EQ(normalizePolicyProgramName("\"uv"), "uv");
}

TEST(ToolPolicy, Gate) {
  // Params must outlive the call, because the gate takes them by pointer.
  ToolParams shell = Params(R"({"command":"python3 -c 'import os'"})");
  auto [block, blocked] = EvaluateBridgeToolPolicyGate("run_shell", "/w", &shell);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(block.Rule, "inline_python");
  EXPECT_EQ(block.Reason, "INLINE_PYTHON_DISABLED");
  EXPECT_EQ(block.Result.Outcome.Kind, "tool_failure");
  const std::string text = AsText(block.Result);
  EXPECT_THAT(text, StartsWith(R"({"error":"Inline Python code through run_process or run_shell is disabled.)"));
  // The UUID in the middle of the path differs on each run, so only the part before it can be
  // compared.
  EXPECT_THAT(text, HasSubstr(R"("write_path":"/w/.orvy-scratch/)"));

  // Null params count as empty and break no rule, whatever the folder.
  auto [blank, blank_blocked] = EvaluateBridgeToolPolicyGate("run_process", "   ", nullptr);
  EXPECT_FALSE(blank_blocked);
  ToolParams py = Params(R"({"program":"python","args":["-c","1"]})");
  auto [rel, rel_blocked] = EvaluateBridgeToolPolicyGate("run_process", "   ", &py);
  ASSERT_TRUE(rel_blocked);
  // A blank working folder becomes ".", which joining cleans away, leaving a relative path.
  EXPECT_THAT(AsText(rel.Result), HasSubstr(R"("write_path":".orvy-scratch/)"));
  // Params that would be refused for run_process pass for grep, as the rule looks at the tool name
  // first.
  EXPECT_FALSE(EvaluateBridgeToolPolicyGate("grep", "/w", &py).second);

  ToolParams fetch = Params(R"({"url":"https://a:b@h/x"})");
  auto [egress, egress_blocked] = EvaluateBridgeToolPolicyGate("web_fetch", "/w", &fetch);
  ASSERT_TRUE(egress_blocked);
  EXPECT_EQ(egress.Rule, "egress");
  // Compares the whole text, which fixes the sorted member order as well as the values.
  EXPECT_EQ(AsText(egress.Result),
            R"({"code":"TOOL_POLICY_DENIED","kind":"tool_blocked","message":"Tool call blocked by policy_deny: )"
            R"(WEB_FETCH_URL_CREDENTIALS_BLOCKED.","reason":"WEB_FETCH_URL_CREDENTIALS_BLOCKED","retryable":false,)"
            R"("source":"policy_deny","terminal":true})");

  EXPECT_EQ(BridgeToolSideEffect("grep"), "read_only");
  EXPECT_EQ(BridgeToolSideEffect("edit"), "write");
  EXPECT_EQ(BridgeToolSideEffect("browser"), "execute");
  EXPECT_EQ(BridgeToolSideEffect("canvas"), "unknown");
}

TEST(ToolPolicy, MemoryProjectKeys) {
  testutil::TempDir dir;
  const std::string link = dir.Join("link");
  // The link sits inside the directory it points to, which resolves without a loop and is removed
  // along with the directory.
  ASSERT_EQ(::symlink(dir.Path().c_str(), link.c_str()), 0);
  const auto a = TrustedMemoryProjectKeysForWorkspace(dir.Path());
  ASSERT_EQ(a.size(), 1u);
  // Three characters of "ws_" plus 43 for an unpadded SHA-256 make 46.
  EXPECT_EQ(a[0].size(), 46u);
  EXPECT_THAT(a[0], StartsWith("ws_"));
  EXPECT_EQ(TrustedMemoryProjectKeysForWorkspace(link), a);
  EXPECT_TRUE(TrustedMemoryProjectKeysForWorkspace("relative/path").empty());
  // SHA-256 of "/" in URL-safe Base64.
  EXPECT_EQ(TrustedMemoryProjectKeysForWorkspace("/")[0], "ws_il7asoJjJEMhngUeSt4tHVu8Zxx4EFG_FDeJfL3-oPE");
}

}  // namespace
}  // namespace molvek::tools
