/*
 * Runs the browser tools against the recording fake program and compares the argument lists it
 * logged, or the failure text when a call is refused. A call goes through a freshly built tool
 * set, so the environment and settings a test has put in place by then take effect. The tests
 * cover argument building, silent navigation and its failures, session naming with the tool set,
 * and the configured profile.
 */
#include "internal/tools/browser/browser_tools.h"

#include <gtest/gtest.h>

#include "internal/tools/browser/browser_extension.h"
#include "internal/tools/browser/browser_test_support.h"

namespace molvek::tools {
namespace {

class BrowserToolsTest : public FakeAgentBrowserTest {
 protected:
  // The default scope gives the session molvek-qn-chat-42-abc, which the expected lists below rely
  // on. The call is named "ignored" on purpose: the tool must act on its spec name.
  ToolResult Call(std::string_view name, std::string input, std::string_view scope = "Chat: 42/abc") {
    for (const ToolPtr& t : BrowserTools(scope)) {
      if (t->Spec().Name == name) {
        return t->Execute(base::Background(), ToolCall{.Name = "ignored", .Input = base::RawJSON(std::move(input))})
            .result;
      }
    }
    // Records a failure but does not stop the test, so the caller goes on with an empty result.
    ADD_FAILURE() << "no tool " << name;
    return {};
  }
};

// Each row is one call. The inputs include wrong types, blanks and malformed JSON, to pin which of
// them fall back to a default and which are refused.
TEST_F(BrowserToolsTest, EveryToolBuildsItsArgumentList) {
  // The tail that follows the tool's own words in the rows using the default session; "close --all
  // --json" is the case that must lack it.
  const std::string s = " --session molvek-qn-chat-42-abc --json";
  const std::string shots = dir_.Join("data/screenshots") + "/";
  struct Row {
    const char* tool;
    const char* input;
    std::string want;  // the argument list, or the failure text
    bool failure = false;
  } rows[] = {
      {"browser_snapshot", "{}", "snapshot -i --urls" + s},
      {"browser_snapshot", R"({"interactive":false,"urls":false,"compact":true,"depth":3,"selector":"#main"})",
       "snapshot --compact --depth 3 --selector #main" + s},
      {"browser_snapshot", R"({"interactive":"no","depth":-1})", "snapshot -i --urls" + s},
      {"browser_click", R"({"selector":"@e1","new_tab":true})", "click @e1 --new-tab" + s},
      {"browser_click", "not json", "Missing required parameter: selector", true},
      {"browser_type", R"({"selector":"#q","text":"  hello  "})", "type #q hello" + s},
      {"browser_type", R"({"selector":"#q"})", "Missing required parameter: text", true},
      {"browser_scroll", R"({"amount":-5})", "scroll down 300" + s},
      {"browser_scroll", R"({"direction":"left","amount":12.5})", "scroll left 300" + s},
      {"browser_scroll", R"({"amount":"20","selector":".pane"})", "scroll down 300 --selector .pane" + s},
      {"browser_scroll", R"({"direction":"Up"})", "direction must be one of: up, down, left, right", true},
      {"browser_press", R"({"key":"Control+a"})", "press Control+a" + s},
      {"browser_back", "garbage", "back" + s},
      {"browser_screenshot", R"({"full":true,"annotate":true,"selector":"#c","path":"../../etc/shot.png"})",
       "screenshot --full --annotate #c " + shots + "shot.png" + s},
      {"browser_close", "{}", "close" + s},
      {"browser_close", R"({"all":true,"session":"x"})", "close --all --json"},
      {"browser_console", R"({"source":"errors","clear":true})", "errors --clear" + s},
      {"browser_console", R"({"source":"logs"})", "source must be console or errors", true},
      {"browser_eval", R"({"script":" document.title "})", "eval document.title" + s},
      {"browser_get", R"({"what":"title","selector":"x"})", "get title" + s},
      {"browser_get", R"({"what":"attr","selector":"a","attr":"href"})", "get attr a href" + s},
      {"browser_get", R"({"what":"text"})", "selector is required when what=text", true},
      {"browser_get", R"({"what":"attr","selector":"a"})", "attr is required when what=attr", true},
      {"browser_get", R"({"what":"cookies"})",
       "what must be one of: title, url, text, html, value, attr, count, box, styles", true},
      {"browser_dialog", R"({"action":"accept","text":"yes"})", "dialog accept yes" + s},
      {"browser_dialog", R"({"action":"dismiss","text":"yes"})", "dialog dismiss" + s},
      {"browser_dialog", R"({"action":"ok"})", "action must be status, accept, or dismiss", true},
      {"browser_find", R"({"locator":"role","value":"button"})", "find role button click" + s},
      {"browser_find", R"({"locator":"label","value":"Email","action":"fill","text":"a@b","name":"n","exact":true})",
       "find label Email fill a@b --name n --exact" + s},
      {"browser_find", R"({"locator":"nth","value":"2"})", "selector is required when locator=nth", true},
      {"browser_find", R"({"locator":"nth","value":"2","selector":"li"})", "find nth 2 li click" + s},
      {"browser_find", R"({"locator":"css","value":"x"})",
       "locator must be one of: role, text, label, placeholder, alt, title, testid, first, last, nth", true},
      {"browser_find", R"({"locator":"text","value":"x","action":"type"})", "text is required when action=type", true},
      // A given session is used as written (trimmed); blanks use the default.
      {"browser_back", R"({"session":"  My Session "})", "back --session My Session --json"},
      {"browser_back", R"({"session":"   "})", "back" + s},
      // Model values never become options: a selector that reads as a flag stays a value and
      // is refused before agent-browser could take it as one.
      {"browser_click", R"({"selector":"a[title='x --session evil']"})", "click a[title='x --session evil']" + s},
      {"browser_click", R"({"selector":"--session"})",
       "selector must not begin with \"-\": agent-browser would read it as an option", true},
      {"browser_type", R"({"selector":"#q","text":"-i"})",
       "text must not begin with \"-\": agent-browser would read it as an option", true},
      {"browser_navigate", R"({"url":"--help"})",
       "url must not begin with \"-\": agent-browser would read it as an option", true},
  };
  for (const Row& r : rows) {
    // Forgets the previous row's runs, so the counts below belong to this row alone.
    Clear();
    ToolResult res = Call(r.tool, r.input);
    // Fatal, because the checks below read Content[0].
    ASSERT_EQ(res.Content.size(), 1u) << r.tool << " " << r.input;
    if (r.failure) {
      EXPECT_TRUE(IsError(res)) << r.tool << " " << r.input;
      EXPECT_EQ(res.Content[0].Text, r.want) << r.tool << " " << r.input;
      // A refused call must not have started the program at all, not merely have returned an
      // error.
      EXPECT_TRUE(Runs().empty()) << r.tool << " " << r.input;
      continue;
    }
    EXPECT_FALSE(IsError(res)) << r.tool << " " << r.input << ": " << res.Content[0].Text;
    auto runs = Runs();
    // Exactly one run: these tools may not start the program a second time for a single call.
    ASSERT_EQ(runs.size(), 1u) << r.tool << " " << r.input;
    EXPECT_EQ(runs[0].Joined(), r.want) << r.tool << " " << r.input;
  }
}

TEST_F(BrowserToolsTest, SilentNavigateOpensAndSnapshots) {
  // The empty scope selects the isolated session instead of a slug.
  ToolResult r = Call("browser_navigate", R"({"url":"example.com","placement":"silent"})", "");
  ASSERT_FALSE(IsError(r)) << r.Content[0].Text;
  // Unmarked takes off the untrusted-content block and would put "<unmarked> " in front if the
  // block were missing, so this comparison also proves that the page's output was wrapped.
  EXPECT_EQ(Unmarked(r.Content[0].Text),
            R"({"open":{"cmd":"open","success":true},"placement":"silent","session":"molvek-isolated",)"
            R"("snapshot":{"cmd":"snapshot","success":true}})");
  auto runs = Runs();
  // Two runs in this order: the page is opened, then the snapshot is taken in the same session.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Joined(), "open example.com --session molvek-isolated --json");
  EXPECT_EQ(runs[1].Joined(), "snapshot -i --urls --session molvek-isolated --json");

  // Placement names are matched with their case, so "Silent" is an error and not the default.
  EXPECT_EQ(Call("browser_navigate", R"({"url":"x","placement":"Silent"})").Content[0].Text,
            "placement must be silent or chrome_background_tab, got Silent");
  EXPECT_EQ(Call("browser_navigate", R"({"placement":"silent"})").Content[0].Text, "Missing required parameter: url");
  // Without any extension channel the Chrome placement and the active-tab tools fail fixed.
  for (auto [tool, input] : {std::pair{"browser_navigate", R"({"url":"x","placement":"chrome_background_tab"})"},
                             std::pair{"browser_active_tab", "{}"}, std::pair{"browser_adopt_active_tab", "{}"}}) {
    ToolResult f = Call(tool, input);
    EXPECT_TRUE(IsError(f));
    EXPECT_EQ(f.Content[0].Text, kNoExtensionChannel) << tool;
  }
  // The failed Chrome navigation and tab adoption above used this session; neither may leave a
  // placement behind, or later calls would be routed to the extension.
  EXPECT_EQ(abPlacement("molvek-qn-chat-42-abc"), "");

  // Stays in force until the test ends, so the calls that need a working program come before it.
  Set("FAKE_AB_MODE", "fail");
  // Gives no placement, which also shows that silent is the default. The failing open step
  // supplies the whole text, with nothing from a snapshot.
  ToolResult failed = Call("browser_navigate", R"({"url":"x"})");
  EXPECT_EQ(Unmarked(failed.Content[0].Text), "agent-browser exited with status Some(3): boom\n\nstdout:\npartial");
}

// The rows cover the edges of the naming: no scope, nothing usable in it, hyphens at both ends,
// and the limit of 64 characters. 70 x's are cut to 64. In the last row the Chinese character is
// the 64th, so its hyphen is trimmed and "yz" is never read.
TEST_F(BrowserToolsTest, SessionNamesAndToolSet) {
  struct Row {
    std::string scope;
    std::string want;
  } rows[] = {
      {"", "molvek-isolated"},
      {"   ", "molvek-qn-session"},
      {"Chat: 42/abc", "molvek-qn-chat-42-abc"},
      {"中文会话", "molvek-qn-session"},
      {"--A--", "molvek-qn-a"},
      {std::string(70, 'x'), "molvek-qn-" + std::string(64, 'x')},
      {std::string(63, 'x') + "中yz", "molvek-qn-" + std::string(63, 'x')},
  };
  for (const Row& r : rows) EXPECT_EQ(browserSessionFromScope(r.scope), r.want) << r.scope;

  std::vector<ToolPtr> tools = BrowserTools("s");
  // Fatal, so the loop does not index browserToolNames past its end if the set has grown; a tool
  // added or removed must change this number.
  ASSERT_EQ(tools.size(), 16u);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]->Spec().Name, browserToolNames[i]);
    EXPECT_TRUE(tools[i]->Spec().Deferred);
  }
  // Comes last, since without a program to resolve the set is empty and no tool could be called.
  Set("MOLVEK_AGENT_BROWSER_BIN", dir_.Join("missing"));
  EXPECT_TRUE(BrowserTools("s").empty());
}

// Follows the profile from the settings file to the environment of the run.
TEST_F(BrowserToolsTest, ConfiguredProfileReachesTheProgram) {
  // HOME points to this folder during the test, so the settings are read from here. The file must
  // be written before Call, which reads the profile while building the tools. The blanks around
  // "Work" check the trimming.
  dir_.WriteFile("home/.wembra/config.toml", "[agent_browser]\nprofile_mode = \"chrome-profile\"\nchrome_profile = \" Work \"\n");
  EXPECT_EQ(configuredBrowserProfile(), "Work");
  ASSERT_FALSE(IsError(Call("browser_back", "{}")));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  // Indexes follow the order noted at FakeABRun: 3 is the profile and 4 the extra arguments. SetUp
  // unset the variables for both, so these values cannot come from the surrounding environment.
  EXPECT_EQ(runs[0].env[3], "Work");
  EXPECT_EQ(runs[0].env[4], "--disable-extensions");
}

}  // namespace
}  // namespace molvek::tools
