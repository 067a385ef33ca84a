/*
 * Checks the tab registry on its own, then the whole browser tool against a fake agent-browser
 * that records its runs and a fake HTTP server in the extension's place. The fixture holds one
 * tool per test, so tabs opened by a call stay visible to later calls and the order of calls
 * within a test matters. Expectations compare either the argument lists the driver was started
 * with or the JSON text handed back. Clear() goes before a call whose runs are counted, so that
 * earlier runs don't mix in.
 */
#include "internal/tools/browser/browser_unified.h"

#include <gtest/gtest.h>

#include "internal/base/model_reach.h"
#include "internal/base/path.h"
#include "internal/testutil/http_server.h"
#include "internal/tools/browser/browser_extension.h"
#include "internal/tools/browser/browser_test_support.h"

namespace molvek::tools {
namespace {

// One registry goes through the whole test, so each expected id depends on the number of tabs made
// before it. The counter moves only when a tab is created: the update through "crm" leaves it at
// 3.
TEST(TabRegistryTest, AliasesSessionsAndRemoval) {
  ubTabRegistry r;
  // The very first tab takes the base session unchanged; later ones get a session of their own.
  ubTabEntry t1 = r.upsert("", "", "molvek-qn-s", "silent", "https://a");
  EXPECT_EQ(t1.TabID, "tab-1");
  EXPECT_EQ(t1.Session, "molvek-qn-s");
  ubTabEntry t2 = r.upsert("", "", "molvek-qn-s", "silent", "");
  EXPECT_EQ(t2.TabID, "tab-2");
  // A derived session is the prefix "molvek-qn-", the base session, then the alias or, without
  // one, the tab id. The base here already begins with that prefix, which is why it shows twice.
  EXPECT_EQ(t2.Session, "molvek-qn-molvek-qn-s-tab-2");
  ubTabEntry crm = r.upsert("", "  CRM ", "molvek-qn-s", "chrome_background_tab", "https://crm");
  // Aliases are trimmed and lowercased before they are stored, so "  CRM " and "crm" name the same
  // tab.
  EXPECT_EQ(crm.Alias, "crm");
  EXPECT_EQ(crm.Session, "molvek-qn-molvek-qn-s-crm");
  // An unknown id with a known alias updates the aliased tab and keeps its id; the session stays.
  ubTabEntry again = r.upsert("tab-99", "crm", "molvek-qn-s", "", "https://crm/2");
  EXPECT_EQ(again.TabID, "tab-3");
  // An empty placement in an update keeps the stored one, while the URL given is taken over.
  EXPECT_EQ(again.Placement, "chrome_background_tab");
  EXPECT_EQ(again.URL, "https://crm/2");
  // resolve falls back from an unknown id to the alias, then to the active tab.
  EXPECT_EQ(r.resolve("tab-99", "CRM").first.TabID, "tab-3");
  // With no alias to try, the active tab answers; that is tab-3, the one upserted last.
  EXPECT_EQ(r.resolve("tab-99", "").first.TabID, "tab-3");
  // Unlike resolve, remove has no fallback to the active tab: an unknown id removes nothing.
  // Otherwise a mistyped id would close whatever tab is in use.
  EXPECT_TRUE(r.remove("tab-99", "", false).empty());
  // Removing the active tab leaves another active; list sorts ids by bytes.
  ASSERT_EQ(r.remove("", "crm", false).size(), 1u);
  EXPECT_TRUE(r.resolve("", "").second);
  // tab-1 and tab-2 are left after the removal, and seven new tabs get the ids tab-4 to tab-10,
  // which makes nine.
  for (int i = 0; i < 7; ++i) r.upsert("", "", "b", "silent", "");
  std::vector<ubTabEntry> tabs = r.list();
  ASSERT_EQ(tabs.size(), 9u);
  EXPECT_EQ(tabs[0].TabID, "tab-1");
  // Byte order puts "tab-10" before "tab-2", because '1' sorts before '2'.
  EXPECT_EQ(tabs[1].TabID, "tab-10");
  // The tab has no alias, so the member is left out of the JSON rather than written as an empty
  // string.
  EXPECT_TRUE(LegacyJSON(tabs[1]).starts_with(R"({"tab_id":"tab-10","session":"molvek-qn-b-tab-10","placement")"));
  EXPECT_EQ(r.remove("", "", true).size(), 9u);
  EXPECT_FALSE(r.resolve("", "").second);
  // The sequence goes on after clearing, and a new first tab is no longer the default session.
  EXPECT_EQ(r.upsert("", "", "b", "silent", "").TabID, "tab-11");
  EXPECT_EQ(r.upsert("", "", "b", "silent", "").Session, "molvek-qn-b-tab-12");
}

// Gives each test a fresh tool whose default session is molvek-qn-s and whose only upload folder
// is ws under the fixture's directory.
class UnifiedTest : public FakeAgentBrowserTest {
 protected:
  ToolResult Call(std::string input) {
    return tool_.Execute(base::Background(), ToolCall{.Input = base::RawJSON(std::move(input))}).result;
  }
  // An answer without content yields an empty string, so a comparison fails cleanly instead of
  // reading past the end.
  std::string Text(std::string input) {
    ToolResult r = Call(std::move(input));
    return r.Content.empty() ? std::string() : r.Content[0].Text;
  }
  // The folder list is a callback that reads dir_ when it is called. dir_ comes from the base
  // fixture and therefore exists before this member is built.
  UnifiedBrowserTool tool_{"molvek-qn-s", "", [this] { return std::vector<std::string>{dir_.Join("ws")}; }};
};

// No row manages to open a tab, so actions fall to the default session, even a close with the
// unknown id "nope". Some rows mark boundaries: a scroll amount of 0 is kept but 2.5 gives 400;
// "Down", "Open" and "Silent" fail because case counts; a path through ws/.. is refused although
// its text begins with the allowed folder; and a screenshot path keeps just its last part, under
// data/screenshots.
TEST_F(UnifiedTest, ActionsBuildTheirCommands) {
  // The tail shared by the commands that address a session; "close --all" names none and so spells
  // out its own ending.
  const std::string s = " --session molvek-qn-s --json";
  dir_.WriteFile("ws/a.txt", "a");
  dir_.WriteFile("outside.txt", "o");
  struct Row {
    std::string input;
    std::string want;  // the argument lists (one per line), or the failure
    bool failure = false;
  } rows[] = {
      {R"({"action":"snapshot","interactive":false,"compact":true,"selector":"#m"})",
       "snapshot --urls --compact --selector #m" + s},
      {R"({"action":"click","ref":"[e3]"})", "click @e3" + s},
      {R"({"action":"hover","ref":"@e4","selector":"#x"})", "hover @e4" + s},
      {R"({"action":"click"})", "Missing required parameter: ref or selector", true},
      {R"({"action":"type","ref":"e1","text":"hi","submit":true})", "type @e1 hi" + s + "\npress Enter" + s},
      {R"({"action":"type","ref":"e1"})", "Missing required parameter: text", true},
      {R"({"action":"select_option","selector":"#s","option":"b"})", "select #s b" + s},
      {R"({"action":"select","selector":"#s"})", "Missing required parameter: value or label", true},
      {R"({"action":"press","key":"Enter"})", "press Enter" + s},
      {R"({"action":"scroll","amount":0})", "scroll down 0" + s},
      {R"({"action":"scroll","amount":2.5})", "scroll down 400" + s},
      {R"({"action":"scroll","direction":"Down"})", "direction must be one of: up, down, left, right", true},
      {R"({"action":"eval_read","script":"document.title"})", "eval document.title" + s},
      {R"({"action":"handle_dialog","dialog_action":"OK","prompt_text":"x"})", "dialog accept x" + s},
      {R"({"action":"handle_dialog","dialog_action":"cancel"})", "dialog dismiss" + s},
      {R"({"action":"handle_dialog","accept":false})", "dialog dismiss" + s},
      {R"({"action":"handle_dialog","dialog_action":"maybe"})", "dialog_action must be accept or dismiss", true},
      {R"({"action":"wait_for","text":"Done"})", "wait --text Done" + s},
      {R"({"action":"wait","network_idle":true})", "wait --load networkidle" + s},
      {R"({"action":"upload_file","selector":"#f","files":[")" + dir_.Join("outside.txt") + R"("]})",
       "upload_file only takes files of the workspace or the run's attachments: " + dir_.Join("outside.txt"), true},
      {R"({"action":"upload_file","selector":"#f","files":[")" + dir_.Join("ws/../outside.txt") + R"("]})",
       "upload_file only takes files of the workspace or the run's attachments: " + dir_.Join("ws/../outside.txt"), true},
      {R"({"action":"upload_file","selector":"#f","files":[]})", "Missing required parameter: files (non-empty array)", true},
      {R"({"action":"screenshot","full":true,"path":"/root/x.png"})",
       "screenshot --full " + dir_.Join("data/screenshots/x.png") + s},
      {R"({"action":"close","tab_id":"nope"})", "close" + s},
      {R"({"action":"close","all":true})", "close --all --json"},
      {R"({"action":"request_login","placement":"silent"})", "request_login is only supported with placement=embedded_stage on desktop.", true},
      {R"({"action":"request_login"})",
       "Embedded browser stage is not attached in this headless runtime; request_login requires the desktop "
       "embedded_stage host.",
       true},
      {R"({"action":"Open"})", "Unsupported browser action: Open", true},
      {R"([1,2])", "Missing required parameter: action", true},
      {R"({"action":"open","placement":"Silent"})",
       "placement must be embedded_stage, silent, or chrome_background_tab, got Silent", true},
      {R"({"action":"batch","steps":[]})", "Missing required parameter: steps (non-empty array)", true},
      {R"({"action":"batch","steps":[{"action":"batch"}]})", "nested batch is not supported", true},
      {R"({"action":"batch","steps":[5]})", "batch step 0 must be an object", true},
      {R"({"action":"batch","steps":[{"key":"x"}]})", "batch step 0 missing action", true},
  };
  for (const Row& r : rows) {
    Clear();
    ToolResult res = Call(r.input);
    // An assertion, not an expectation, because the lines below index Content[0].
    ASSERT_EQ(res.Content.size(), 1u) << r.input;
    EXPECT_EQ(IsError(res), r.failure) << r.input << ": " << res.Content[0].Text;
    if (r.failure) {
      // Failing rows compare the message alone; the runs are not looked at.
      EXPECT_EQ(res.Content[0].Text, r.want) << r.input;
      continue;
    }
    std::string got;
    // Runs are joined by newlines, so an action that starts the driver twice, such as type with
    // submit, is checked for both commands and their order.
    for (const FakeABRun& run : Runs()) got += (got.empty() ? "" : "\n") + run.Joined();
    EXPECT_EQ(got, r.want) << r.input;
  }
}

// upload_file hands the driver, which runs without the model's reach, copies of the files as
// they were judged, each under its own name, gone once the driver has run.
TEST_F(UnifiedTest, UploadsAreHandedOverAsCopies) {
  // Both files are called a.txt on purpose: the copies must keep that name without one overwriting
  // the other.
  dir_.WriteFile("ws/a.txt", "alpha");
  dir_.WriteFile("ws/sub/a.txt", "beta");
  base::ModelReachSourceHandle reach =
      base::AddModelReachSource([this] { return std::vector<std::string>{dir_.Join("ws")}; });
  // The list mixes in what must be tolerated: a path padded with spaces, a number and an empty
  // string. The padded path is trimmed and the other two are dropped, leaving two files.
  ToolResult r = Call(R"({"action":"upload_file","selector":"#f","files":[" )" + dir_.Join("ws/a.txt") + R"( ",7,"",")" +
                      dir_.Join("ws/sub/a.txt") + R"("]})");
  ASSERT_FALSE(IsError(r)) << r.Content[0].Text;
  const std::vector<FakeABRun> runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::vector<std::string>& argv = runs[0].argv;
  // Seven arguments are "upload", the selector, two files, "--session", its name and "--json". The
  // count is asserted first because the next lines index into the list.
  ASSERT_EQ(argv.size(), 7u) << runs[0].Joined();
  EXPECT_EQ(base::JoinStrings(std::vector<std::string>{argv[0], argv[1], argv[4], argv[5], argv[6]}, " "), "upload #f --session molvek-qn-s --json");
  for (const std::string& handed : {argv[2], argv[3]}) {
    EXPECT_TRUE(handed.starts_with(dir_.Join("sock/upload-"))) << handed;
    EXPECT_EQ(base::Base(handed), "a.txt");
    // A failed existence check counts as "still there", so an error can't pass for a removed copy.
    EXPECT_FALSE(base::Exists(handed).value_or(true)) << handed;
  }
  // The copies are gone by now, so their contents come from what the fake recorded while it ran.
  // Different contents show that each path led to its own file.
  EXPECT_EQ(runs[0].files, (std::vector<std::pair<std::string, std::string>>{{argv[2], "alpha"}, {argv[3], "beta"}}));
}

TEST_F(UnifiedTest, OpenTabsAndBatch) {
  // The default embedded stage runs as silent while no host has attached one.
  EXPECT_EQ(Text(R"({"action":"tabs"})"), R"({"placement":"silent","tabs":[]})");
  // One open runs two commands, open and snapshot, and returns both answers along with the tab's
  // id and session.
  EXPECT_EQ(Unmarked(Text(R"({"action":"open","url":"https://a"})")),
            R"({"alias":"","open":{"cmd":"open","success":true},"placement":"silent","session":"molvek-qn-s",)"
            R"("snapshot":{"cmd":"snapshot","success":true},"tab_id":"tab-1"})");
  // After an open, a call without a placement takes the active tab's.
  EXPECT_EQ(Text(R"({"action":"request_login"})"), "request_login is only supported with placement=embedded_stage on desktop.");
  // The alias is given as "Mail" and used below as "mail"; the session ends in the normalized
  // form.
  ASSERT_FALSE(IsError(Call(R"({"action":"open","url":"https://m","alias":"Mail"})")));
  Clear();
  ASSERT_FALSE(IsError(Call(R"({"action":"press","key":"Tab","alias":"mail"})")));
  EXPECT_EQ(Runs().at(0).Joined(), "press Tab --session molvek-qn-molvek-qn-s-mail --json");

  // A batch stops at the first failing step and reports the records so far.
  Clear();
  // Step 1 lacks a target, so completed is 1, failed_at is 1 and total stays 3. The failing step
  // has a record too, but step 2 has none.
  ToolResult b = Call(R"({"action":"batch","alias":"mail","steps":[{"action":"press","key":"a"},{"action":"click"},{"action":"press","key":"c"}]})");
  EXPECT_TRUE(IsError(b));
  EXPECT_EQ(Unmarked(b.Content[0].Text),
            R"({"completed":1,"failed_at":1,"results":[{"action":"press","index":0,"is_error":false,"output":{"cmd":"press","success":true}},)"
            R"({"action":"click","index":1,"is_error":true,"output":"Missing required parameter: ref or selector"}],"total":3})");
  // Only the first press reached the driver: the click was refused before any command ran, and the
  // last step was never tried.
  EXPECT_EQ(Runs().size(), 1u);
  std::string many = R"({"action":"batch","steps":[)";
  // Builds 21 steps, one above the limit; the comma goes before each step but the first.
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + R"({"action":"wait","ms":1})";
  EXPECT_EQ(Text(many + "]}"), "batch supports at most 20 steps, got 21");
  // A batch that runs to its end has no failed_at member.
  EXPECT_EQ(Unmarked(Text(R"({"action":"batch","steps":[{"action":"wait","ms":1},{"action":"wait","ms":2}]})")),
            R"({"completed":2,"results":[{"action":"wait","index":0,"is_error":false,"output":{"waited_ms":1}},)"
            R"({"action":"wait","index":1,"is_error":false,"output":{"waited_ms":2}}],"total":2})");

  // The compared prefix stops before the value of updated_at, so the test doesn't depend on it.
  const std::string tabs = Text(R"({"action":"tabs","placement":"silent"})");
  EXPECT_TRUE(tabs.starts_with(R"({"placement":"silent","tabs":[{"tab_id":"tab-1","session":"molvek-qn-s","placement":"silent","url":"https://a","updated_at":)"))
      << tabs;
  // Closing everything empties the registry.
  ASSERT_FALSE(IsError(Call(R"({"action":"close","all":true})")));
  EXPECT_EQ(Text(R"({"action":"tabs","placement":"silent"})"), R"({"placement":"silent","tabs":[]})");
}

// Follows one Chrome tab from open to close and checks which calls go to the extension and which
// to agent-browser.
TEST_F(UnifiedTest, ChromeTabsGoToTheExtension) {
  testutil::FakeHttpServer srv;
  // Each POST to /rpc gets this same answer, so the test tells calls apart by the recorded request
  // bodies.
  srv.Reply("POST /rpc", testutil::FakeReply::Json(200, R"({"ok":true,"result":{"title":"T"}})"));
  Set("MOLVEK_BROWSER_EXTENSION_RPC_URL", srv.URL("/rpc"));
  Set("MOLVEK_BROWSER_EXTENSION_TOKEN", "t");
  // The extension's answer comes back as a single "result" member, in place of the "open" and
  // "snapshot" pair of a silent tab.
  EXPECT_EQ(Unmarked(Text(R"({"action":"open","url":"https://crm","alias":"crm","placement":"chrome_background_tab"})")),
            R"({"alias":"crm","placement":"chrome_background_tab","result":{"title":"T"},"session":"molvek-qn-molvek-qn-s-crm","tab_id":"tab-1"})");
  // The placement is also remembered by session name, apart from the tool's registry, and must be
  // dropped on close, as the last line checks.
  EXPECT_EQ(abPlacement("molvek-qn-molvek-qn-s-crm"), kPlacementChromeBackgroundTab);
  // A later action on the tab (placement from the tab) is translated for the extension.
  ASSERT_FALSE(IsError(Call(R"({"action":"click","alias":"crm","ref":"e2"})")));
  // The ref "e2" travels as the selector "@e2", and the alias is replaced by the tab's session.
  EXPECT_EQ(srv.Requests().back().body,
            R"({"method":"browser.click","params":{"new_tab":false,"selector":"@e2","session":"molvek-qn-molvek-qn-s-crm"},"timeout_ms":30000})");
  // hover is not an extension method, so it runs in agent-browser even there.
  Clear();
  ASSERT_FALSE(IsError(Call(R"({"action":"hover","alias":"crm","ref":"e2"})")));
  EXPECT_EQ(Runs().size(), 1u);
  ASSERT_FALSE(IsError(Call(R"({"action":"close","alias":"crm"})")));
  EXPECT_EQ(srv.Requests().back().body,
            R"({"method":"browser.close","params":{"session":"molvek-qn-molvek-qn-s-crm"},"timeout_ms":30000})");
  EXPECT_EQ(abPlacement("molvek-qn-molvek-qn-s-crm"), "");
}

}  // namespace
}  // namespace molvek::tools
