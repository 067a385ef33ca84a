// The browser tools against real peers: npm agent-browser driving Debian's chromium headless,
// and a stand-in for the user's browser extension (testdata/extension_standin.cjs, written for
// these tests) that serves the extension channel and drives chromium over the DevTools
// protocol. Both browse a loopback page served here.
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/testutil/http_server.h"
#include "internal/tools/browser/browser_routing.h"
#include "internal/tools/browser/browser_test_support.h"
#include "internal/tools/browser/browser_tools.h"
#include "internal/tools/browser/browser_unified.h"

namespace molvek::tools {
namespace {

using std::chrono::seconds;

const std::string kRealAgentBrowser = std::string(MOLVEK_SOURCE_DIR) + "/node_modules/agent-browser/bin/agent-browser-linux-x64";
const std::string kSkillData = std::string(MOLVEK_SOURCE_DIR) + "/node_modules/agent-browser/skill-data";
const std::string kChromium = "/usr/bin/chromium";

constexpr std::string_view kPage =
    "<!doctype html><html><head><title>Start</title></head><body>"
    "<button id=\"go\" onclick=\"document.title='Clicked'\">Go</button>"
    "<input id=\"q\" aria-label=\"Query\"></body></html>";

class RealBrowserTest : public FakeAgentBrowserTest {
 protected:
  void SetUp() override {
    FakeAgentBrowserTest::SetUp();
    page_.Reply("GET /", testutil::FakeReply::Text(200, std::string(kPage)).Header("Content-Type", "text/html"));
    std::string big = "<!doctype html><title>Big</title>";
    for (int i = 0; big.size() < 400000; ++i) big += "<a href=\"/l" + std::to_string(i) + "\">link number " + std::to_string(i) + "</a> ";
    page_.Reply("GET /big", testutil::FakeReply::Text(200, big).Header("Content-Type", "text/html"));
  }

  ToolResult Call(std::string_view name, std::string input) {
    for (const ToolPtr& t : BrowserTools("real test")) {
      if (t->Spec().Name == name) {
        return t->Execute(base::Background(), ToolCall{.Input = base::RawJSON(std::move(input))}).result;
      }
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
  }
  static std::string Text(const ToolResult& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

  testutil::FakeHttpServer page_;
};

TEST_F(RealBrowserTest, AgentBrowserDrivesChromium) {
  if (::access(kRealAgentBrowser.c_str(), X_OK) != 0 || ::access(kChromium.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "npm agent-browser or Debian chromium is missing: run scripts/setup";
  }
  Set("MOLVEK_AGENT_BROWSER_BIN", kRealAgentBrowser);
  Set("MOLVEK_AGENT_BROWSER_SKILLS_DIR", kSkillData);
  Set("MOLVEK_AGENT_BROWSER_EXECUTABLE_PATH", kChromium);
  ToolResult nav = Call("browser_navigate", R"({"url":")" + page_.URL("/") + R"("})");
  if (IsError(nav)) {
    GTEST_SKIP() << "agent-browser could not start chromium offline: " << Text(nav);
  }
  EXPECT_NE(Text(nav).find(R"("placement":"silent")"), std::string::npos) << Text(nav);
  EXPECT_NE(Text(nav).find("Go"), std::string::npos) << Text(nav);

  ToolResult snap = Call("browser_snapshot", "{}");
  ASSERT_FALSE(IsError(snap)) << Text(snap);
  EXPECT_NE(Text(snap).find("ref=e1"), std::string::npos) << Text(snap);
  ToolResult click = Call("browser_click", R"({"selector":"#go"})");
  ASSERT_FALSE(IsError(click)) << Text(click);
  ToolResult typed = Call("browser_type", R"({"selector":"#q","text":"hello"})");
  ASSERT_FALSE(IsError(typed)) << Text(typed);
  ToolResult title = Call("browser_get", R"({"what":"title"})");
  EXPECT_NE(Text(title).find("Clicked"), std::string::npos) << Text(title);
  ToolResult value = Call("browser_get", R"({"what":"value","selector":"#q"})");
  EXPECT_NE(Text(value).find("hello"), std::string::npos) << Text(value);

  // The screenshot lands in the confined folder whatever path the model named.
  ToolResult shot = Call("browser_screenshot", R"({"path":"/etc/page.png"})");
  ASSERT_FALSE(IsError(shot)) << Text(shot);
  const std::string file = dir_.Join("data/screenshots/page.png");
  EXPECT_EQ(base::ReadFile(file, 1 << 24).value_or("").substr(0, 4), "\x89PNG");
  EXPECT_FALSE(base::Exists("/etc/page.png").value_or(true));

  // A snapshot past the output limit reaches the model cut, at a character boundary.
  ASSERT_FALSE(IsError(Call("browser_navigate", R"({"url":")" + page_.URL("/big") + R"("})")));
  ToolResult cut = Call("browser_snapshot", "{}");
  ASSERT_FALSE(IsError(cut)) << Text(cut).substr(0, 300);
  EXPECT_TRUE(Unmarked(Text(cut)).ends_with("\n\n[truncated: output exceeded 204800 bytes]")) << Text(cut).size();
  EXPECT_LE(Unmarked(Text(cut)).size(), 204800u + 45);

  // A selector that agent-browser would take for an option never reaches it.
  EXPECT_TRUE(IsError(Call("browser_click", R"({"selector":"--session"})")));

  protocol::Response closed = HandleCloseAgentBrowserSessions(base::Background(), protocol::Request{.ID = "c"});
  EXPECT_EQ(closed.Result.view(), R"({"attempted":1,"closed":1,"failed":0,"reason":"shutdown"})");
}

// The stand-in extension, started with its own chromium; its process group ends with it.
class ExtensionStandIn {
 public:
  explicit ExtensionStandIn(const std::string& profile) {
    base::SpawnOptions o;
    o.argv = {"node", std::string(MOLVEK_TESTDATA_DIR) + "/extension_standin.cjs", kChromium, profile};
    o.extra_env = {"EXT_TOKEN=secret-token"};
    o.std_out = base::Stdio::Pipe();
    o.std_err = base::Stdio::Null();
    auto p = base::Spawn(o);
    if (!p) {
      error_ = p.error().Message();
      return;
    }
    proc_.emplace(std::move(*p));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(40));
    std::string line;
    char buf[256];
    while (line.find('\n') == std::string::npos) {
      auto n = proc_->Stdout()->Read(ctx, buf);
      if (!n || *n == 0) break;
      line.append(buf, *n);
    }
    cancel();
    if (line.starts_with("LISTENING ")) {
      url_ = "http://127.0.0.1:" + std::string(base::TrimSpace(line.substr(10))) + "/rpc";
    } else {
      error_ = "the stand-in did not start: " + line;
    }
  }
  ~ExtensionStandIn() {
    if (proc_) (void)proc_->KillGroup();
  }
  const std::string& url() const { return url_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<base::Process> proc_;
  std::string url_;
  std::string error_;
};

TEST_F(RealBrowserTest, ExtensionPlacementRoutesToTheStandIn) {
  if (::access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << "Debian chromium is missing: run scripts/setup";
  ExtensionStandIn ext(dir_.Join("ext-profile"));
  ASSERT_TRUE(ext.error().empty()) << ext.error();
  Set("MOLVEK_BROWSER_EXTENSION_RPC_URL", ext.url());
  Set("MOLVEK_BROWSER_EXTENSION_TOKEN", "secret-token");

  ToolResult nav =
      Call("browser_navigate", R"({"url":")" + page_.URL("/") + R"(","placement":"chrome_background_tab"})");
  ASSERT_FALSE(IsError(nav)) << Text(nav);
  EXPECT_NE(Text(nav).find(R"("title":"Start")"), std::string::npos) << Text(nav);
  EXPECT_EQ(abPlacement("molvek-qn-real-test"), kPlacementChromeBackgroundTab);

  // Every command of the table now goes to the extension, none to agent-browser.
  Clear();
  EXPECT_NE(Text(Call("browser_snapshot", "{}")).find(R"(button \"Go\" [ref=e1])"), std::string::npos);
  ASSERT_FALSE(IsError(Call("browser_click", R"({"selector":"#go"})")));
  // Values the model wrote reach the extension as typed values, even those agent-browser refuses.
  ASSERT_FALSE(IsError(Call("browser_type", R"({"selector":"#q","text":"-5 --session x"})")));
  // What the page gives back comes marked as untrusted.
  EXPECT_EQ(Unmarked(Text(Call("browser_get", R"({"what":"title"})"))), "Clicked");
  EXPECT_EQ(Unmarked(Text(Call("browser_get", R"({"what":"value","selector":"#q"})"))), "-5 --session x");
  EXPECT_TRUE(Runs().empty());

  ToolResult shot = Call("browser_screenshot", R"({"selector":"#go","path":"../../x.png"})");
  ASSERT_FALSE(IsError(shot)) << Text(shot);
  EXPECT_EQ(Text(shot).find("dataUrl"), std::string::npos);
  EXPECT_EQ(base::ReadFile(dir_.Join("data/screenshots/x.png"), 1 << 24).value_or("").substr(0, 4), "\x89PNG");

  // Errors come back as the extension wrote them, marked (the page may have written them); a
  // call that never answers ends by time-out.
  EXPECT_EQ(Unmarked(Text(Call("browser_get", R"({"what":"box","selector":"#go"})"))), "unsupported in the stand-in: box");
  abArgs hang;
  hang.Word("dialog").Word("status").Tail("molvek-qn-real-test");
  ToolResult hung = abRunTool(base::Background(), hang, std::chrono::milliseconds(200), "");
  EXPECT_TRUE(Text(hung).starts_with("browser extension bridge request failed: ")) << Text(hung);

  // A wrong token is refused by the channel.
  Set("MOLVEK_BROWSER_EXTENSION_TOKEN", "wrong");
  EXPECT_EQ(Unmarked(Text(Call("browser_back", "{}"))), "unauthorized");
  Set("MOLVEK_BROWSER_EXTENSION_TOKEN", "secret-token");

  // The unified tool's tabs in Chrome go the same way.
  UnifiedBrowserTool unified("molvek-qn-u", "");
  ToolResult open = unified.Execute(base::Background(),
                                    ToolCall{.Input = base::RawJSON(R"({"action":"open","alias":"crm","placement":"chrome_background_tab","url":")" +
                                                                    page_.URL("/") + R"("})")})
                        .result;
  ASSERT_FALSE(IsError(open)) << Text(open);
  ToolResult eval = unified.Execute(base::Background(),
                                    ToolCall{.Input = base::RawJSON(R"({"action":"eval_read","alias":"crm","script":"1+1"})")})
                        .result;
  EXPECT_EQ(Unmarked(Text(eval)), "2");

  // Shutting down closes the Chrome sessions through the extension.
  Set("FAKE_AB_MODE", "");
  JSONMap summary = CloseAllAgentBrowserSessions(base::Background(), "test");
  EXPECT_EQ(LegacyJSON(summary.at("extension")), R"({"attempted":2,"closed":true})");
  EXPECT_EQ(abPlacement("molvek-qn-real-test"), "");
}

}  // namespace
}  // namespace molvek::tools
