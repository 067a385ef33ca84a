/*
 * Checks how argument lists are parsed and where they are routed, without starting a browser. The
 * parsing test feeds both plain and marked lists to abParseArgs, and the table test compares the
 * request built for a command line with its expected text. The last test goes through abRunTool to
 * see that a failure comes back as the tool's result. Routing depends on placements set through
 * free functions, so the tests that need one set it for the session "c" first and call
 * abTakeChromeSessions at both ends.
 */
#include "internal/tools/browser/browser_routing.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/tools/browser/browser_extension.h"

namespace molvek::tools {
namespace {

// Splits on whitespace, so no argument in these tests can hold a space or be empty.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view w : base::Fields(s)) out.emplace_back(w);
  return out;
}

TEST(RoutingTest, ArgumentSyntax) {
  // Covers repeats and a dangling flag in one line: the first --name gives "a", "b" is consumed,
  // the second --session wins, the unknown "-x" stays a positional, and the final --name has no
  // word left to take.
  abParsedArgs p = abParseArgs(Words("find --name a --name b role x --session s1 --session s2 -x --json --exact --name"));
  EXPECT_EQ(p.session, "s2");
  EXPECT_EQ(p.positionals, Words("find role x -x"));
  EXPECT_EQ(p.value("--name"), JSONValue("a"));
  EXPECT_TRUE(p.has("--exact"));
  EXPECT_EQ(p.posOrNil(9), JSONValue(nullptr));
  EXPECT_EQ(p.pos(9), "");
  // The word after a value flag is its value whatever it looks like; a trailing one is dropped.
  p = abParseArgs(Words("snapshot --selector --urls --depth"));
  // "--urls" is consumed as the selector, so it must not show up as a flag as well.
  EXPECT_EQ(p.value("--selector"), JSONValue("--urls"));
  EXPECT_FALSE(p.has("--urls"));
  EXPECT_FALSE(p.has("--depth"));

  // Marked values are never flags, so the model cannot smuggle one in.
  abArgs a;
  // The same words unmarked would set the new-tab flag and leave `click` without a selector.
  a.Word("click").Value("selector", "--new-tab").Tail("s");
  p = abParseArgs(a);
  EXPECT_EQ(p.positionals, Words("click --new-tab"));
  EXPECT_FALSE(p.has("--new-tab"));
  EXPECT_EQ(p.session, "s");
  abArgs b;
  b.Word("type").Value("selector", "#q").Value("text", "--session").Value("x", "evil").Tail("s");
  EXPECT_EQ(abParseArgs(b).session, "s");
  // The positionals are the telling check here. With the marks ignored, "--session evil" would be
  // swallowed and leave `type #q`, yet the session would still read "s", because the one from Tail
  // comes last.
  EXPECT_EQ(abParseArgs(b).positionals, Words("type #q --session evil"));
}

// Each row runs through abExtensionRequest alone, which builds a request but sends nothing, so no
// extension is needed.
TEST(RoutingTest, ExtensionRequests) {
  abTakeChromeSessions();
  // Without this placement the rows for "c" would all yield "agent-browser", including those that
  // expect an error.
  abSetPlacement("c", kPlacementChromeBackgroundTab);
  struct Row {
    const char* args;
    std::string want;  // method and compact params, or the error
  } rows[] = {
      {"get url more --session c", R"(browser.get {"session":"c","what":"url"})"},
      {"get text --session c", "selector is required when what=text"},
      {"get attr a --session c", "attr is required when what=attr"},
      {"get --session c", "what is required for browser_get"},
      {"get cookies --session c", "unsupported browser_get target: cookies"},
      {"find role button click --session c",
       R"(browser.find {"action":"click","exact":false,"locator":"role","name":null,"selector":null,"session":"c","text":null,"value":"button"})"},
      {"find nth 2 --session c", "selector is required when locator=nth"},
      {"find nth 2 li fill hi --name N --exact --session c",
       R"(browser.find {"action":"fill","exact":true,"locator":"nth","name":"N","selector":"li","session":"c","text":"hi","value":"2"})"},
      {"find role --session c", "value is required for browser_find"},
      {"type #q --session c", "text is required for browser_type"},
      {"type #q hi --session c", R"(browser.type {"selector":"#q","session":"c","text":"hi"})"},
      {"back --session c --json", R"(browser.back {"session":"c"})"},
      {"eval --session c", "script is required for browser_eval"},
      {"click @e1 --new-tab --session c", R"(browser.click {"new_tab":true,"selector":"@e1","session":"c"})"},
      {"close --all --session c", R"(browser.close {"all":true,"session":"c"})"},
      {"press --session c", "key is required for browser_press"},
      {"dialog accept --session c", R"(browser.dialog {"action":"accept","session":"c","text":null})"},
      {"scroll up lots --session c", R"(browser.scroll {"amount":300,"direction":"up","selector":null,"session":"c"})"},
      {"scroll --session c", R"(browser.scroll {"amount":300,"direction":"down","selector":null,"session":"c"})"},
      {"scroll left 25 --selector .p --session c",
       R"(browser.scroll {"amount":25,"direction":"left","selector":".p","session":"c"})"},
      {"errors --clear --session c", R"(browser.console {"clear":true,"session":"c","source":"errors"})"},
      {"console --session c", R"(browser.console {"clear":false,"session":"c","source":"console"})"},
      {"snapshot -i --depth x --session c",
       R"(browser.snapshot {"compact":false,"depth":null,"interactive":true,"selector":null,"session":"c","urls":false})"},
      {"snapshot --urls --compact --depth 4 --selector #m --session c",
       R"(browser.snapshot {"compact":true,"depth":4,"interactive":false,"selector":"#m","session":"c","urls":true})"},
      {"screenshot --annotate #c /p.png --session c",
       R"(browser.screenshot {"full":false,"path":"/p.png","selector":"#c","session":"c"})"},
      {"screenshot /p.png --full --session c",
       R"(browser.screenshot {"full":true,"path":null,"selector":"/p.png","session":"c"})"},
      // Commands outside the table, and sessions not placed in Chrome, run in agent-browser.
      {"open https://x --session c", "agent-browser"},
      {"wait #x --session c", "agent-browser"},
      {"back --session other", "agent-browser"},
      {"close --all --json", "agent-browser"},
  };
  for (const Row& r : rows) {
    // A list built from plain words has no marks, so the dashed words in the rows are read as
    // flags.
    auto req = abExtensionRequest(abArgs(Words(r.args)));
    std::string got;
    if (!req) {
      // Three outcomes are folded into one string: an error gives its message, an empty method the
      // word "agent-browser", and a request its method and parameters.
      got = req.error().Message();
    } else if (req->method.empty()) {
      got = "agent-browser";
    } else {
      // The expected parameters list their keys alphabetically, not in the order the code sets
      // them: click sets the session first, yet it prints last.
      got = req->method + " " + LegacyJSON(req->params);
    }
    EXPECT_EQ(got, r.want) << r.args;
  }
  // Without --session the isolated session decides.
  abSetPlacement(kIsolatedBrowserSession, kPlacementChromeBackgroundTab);
  // The same words gave "agent-browser" in the table above; only the placement of the isolated
  // session has changed since.
  auto isolated = abExtensionRequest(abArgs(Words("close --all --json")));
  ASSERT_TRUE(isolated);
  EXPECT_EQ(isolated->method, "browser.close");
  abTakeChromeSessions();
}

TEST(RoutingTest, FailuresNeverRun) {
  abTakeChromeSessions();
  abSetPlacement("c", kPlacementChromeBackgroundTab);
  // The text is missing, so the error arises while the request is being built, and abRunTool
  // returns it before it reaches either route.
  ToolResult r = abRunTool(base::Background(), abArgs(Words("type #q --session c --json")), std::chrono::seconds(1), "");
  EXPECT_EQ(r.Content[0].Text, "text is required for browser_type");
  // A Chrome session whose command the extension knows needs the channel.
  r = abRunTool(base::Background(), abArgs(Words("back --session c --json")), std::chrono::seconds(1), "");
  // `back` needs no parameters, so its request is built and goes to the extension route. The
  // expected text shows that a missing channel is reported as an error and does not make the
  // command fall back to agent-browser.
  EXPECT_EQ(r.Content[0].Text, kNoExtensionChannel);
  abTakeChromeSessions();
}

}  // namespace
}  // namespace molvek::tools
