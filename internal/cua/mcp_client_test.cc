#include "internal/cua/mcp_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace molvek::cua {
namespace {

// The far end of a client's two pipes, driven by the test.
class Peer {
 public:
  Peer() {
    int a[2], b[2];
    EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
    reads_ = a[0];
    writes_ = b[1];
    client = NewMCPClient(a[1], b[0]);
  }
  ~Peer() {
    CloseOutput();
    if (reads_ >= 0) ::close(reads_);
  }
  // The next line the client wrote, without its line feed.
  std::string ReadLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char tmp[4096];
      const ssize_t n = ::read(reads_, tmp, sizeof tmp);
      if (n <= 0) return {};
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  void Write(std::string_view text) { ASSERT_EQ(::write(writes_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void CloseOutput() {
    if (writes_ >= 0) ::close(writes_);
    writes_ = -1;
  }

  std::shared_ptr<MCPClient> client;

 private:
  int reads_ = -1;
  int writes_ = -1;
  std::string buf_;
};

TEST(MCPClient, HandshakeLinesAndRepliesInAnyOrder) {
  Peer p;
  std::thread init([&] { EXPECT_TRUE(p.client->Initialize(base::Background())); });
  EXPECT_EQ(p.ReadLine(),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"calvenor-quenlo","version":"0.1.0"},"protocolVersion":"2024-11-05"}})");
  p.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(p.ReadLine(), R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  init.join();

  base::Result<MCPToolResult> first = base::Unexpected(std::string("unset"));
  base::Result<MCPToolResult> second = base::Unexpected(std::string("unset"));
  JSONMap args{{"b", JSONValue(1)}, {"a", JSONValue("x")}};
  std::thread t1([&] { first = p.client->CallTool(base::Background(), "one", &args); });
  const std::string l1 = p.ReadLine();
  std::thread t2([&] { second = p.client->CallTool(base::Background(), "two", nullptr); });
  const std::string l2 = p.ReadLine();
  EXPECT_EQ(l1, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"arguments":{"a":"x","b":1},"name":"one"}})");
  EXPECT_EQ(l2, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{},"name":"two"}})");
  // Noise first: nothing of it may reach a caller.
  p.Write("not json\n\n   \n{\"jsonrpc\":\"2.0\",\"id\":\"2\",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"string id\"}]}}\n");
  p.Write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n{\"id\":null,\"result\":{}}\n");
  p.Write("{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"structuredContent\":{\"window_id\":12345678901234567890,\"w\":1.50},\"isError\":true}}\n");
  t2.join();
  p.Write("{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"one\"}]}}");
  p.Write("\n");
  t1.join();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->Content.size(), 1u);
  EXPECT_EQ(first->Content[0].Text, "one");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->IsError);
  EXPECT_EQ(tools::LegacyJSON(*second->StructuredContent), R"({"w":1.50,"window_id":12345678901234567890})");
  EXPECT_EQ(anyToString(member(*second->StructuredContent, "window_id")), "12345678901234567890");
}

TEST(MCPClient, ResultsErrorsAndCancelledCalls) {
  Peer p;
  struct Case {
    std::string reply;  // the reply line after the id
    std::string want;   // the error text, or "ok:<content count>"
  };
  const std::vector<Case> cases = {
      {R"("note":"no result")", "ok:0"},
      {R"("result":null)", "ok:0"},
      {R"("result":"text")", "decode tools/call(t) response: the tool result: expected an object"},
      {R"("result":{}  )", "ok:0"},
      {R"("error":{"code":-32601,"message":"nope","data":{"x":1}})", "mcp rpc error (-32601): nope"},
      {R"("result":{"content":"x"})", "decode tools/call(t) response: field content: expected an array"},
      {R"("result":{"content":[{"type":"image","data":"QQ==","mimeType":"image/png"}]})", "ok:1"},
  };
  for (const Case& c : cases) {
    base::Result<MCPToolResult> r = base::Unexpected(std::string("unset"));
    std::thread t([&] { r = p.client->CallTool(base::Background(), "t", nullptr); });
    std::string line = p.ReadLine();
    const std::string id = line.substr(line.find("\"id\":") + 5, line.find(",\"method\"") - line.find("\"id\":") - 5);
    p.Write("{\"jsonrpc\":\"2.0\",\"id\":" + id + "," + c.reply + "}\n");
    t.join();
    if (c.want.starts_with("ok:")) {
      ASSERT_TRUE(r) << c.reply << ": " << r.error().Message();
      EXPECT_EQ(std::to_string(r->Content.size()), c.want.substr(3));
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  EXPECT_EQ(p.client->CallTool(base::Background(), " ", nullptr).error().Message(), "mcp tool name is required");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<std::string> late = base::Unexpected(std::string("unset"));
  std::thread t([&, c = ctx] { late = p.client->Call(c, "tools/list", base::RawJSON("{}")); });
  const std::string line = p.ReadLine();
  EXPECT_NE(line.find("\"method\":\"tools/list\""), std::string::npos);
  cancel();
  t.join();
  EXPECT_EQ(late.error().Message(), "mcp call tools/list: context canceled");
  // The late reply is dropped, and the client goes on.
  p.Write("{\"jsonrpc\":\"2.0\",\"id\":8,\"result\":{\"tools\":[]}}\n");
  std::thread list([&] {
    auto tools = p.client->ListTools(base::Background());
    ASSERT_TRUE(tools) << tools.error().Message();
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ((*tools)[0].Name, "a");
    EXPECT_EQ((*tools)[0].InputSchema.str(), R"({"type":"object", "n":1.0})");
  });
  EXPECT_NE(p.ReadLine().find("\"id\":9"), std::string::npos);
  p.Write(R"({"jsonrpc":"2.0","id":9,"result":{"tools":[{"name":"a","inputSchema":{"type":"object", "n":1.0}}],"nextCursor":"c"}})" "\n");
  list.join();
}

TEST(MCPClient, PeerExitFailsEveryWaiterAndLaterCalls) {
  Peer p;
  std::vector<std::thread> waiters;
  std::vector<std::string> errors(3);
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto r = p.client->Call(base::Background(), "tools/list", std::nullopt);
      errors[i] = r ? "answered" : r.error().Message();
    });
  }
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.ReadLine().empty());
  p.Write("{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":1");  // a cut-off last line
  p.CloseOutput();
  for (auto& t : waiters) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "mcp transport disconnected (EOF)");
  EXPECT_TRUE(p.client->Done().WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(p.client->Closed());
  EXPECT_EQ(p.client->Call(base::Background(), "x", std::nullopt).error().Message(), "mcp transport disconnected (EOF)");
  EXPECT_EQ(p.client->Notify("x", std::nullopt).error().Message(), "mcp client closed");
  EXPECT_TRUE(p.client->Close());
  EXPECT_TRUE(p.client->Close());
}

TEST(MCPClient, CloseFailsWaitersOnce) {
  Peer p;
  std::string err;
  std::thread t([&] {
    auto r = p.client->Call(base::Background(), "tools/list", std::nullopt);
    err = r ? "answered" : r.error().Message();
  });
  EXPECT_FALSE(p.ReadLine().empty());
  EXPECT_TRUE(p.client->Close());
  t.join();
  EXPECT_EQ(err, "mcp client closed");
  EXPECT_EQ(p.ReadLine(), "");  // the client's input is closed
  EXPECT_EQ(p.client->Call(base::Background(), "x", std::nullopt).error().Message(), "mcp client closed");
}

}  // namespace
}  // namespace molvek::cua

namespace molvek::cua {
namespace {

TEST(MCPClient, AnOversizedLineIsDroppedAndReadingGoesOn) {
  Peer p;
  base::Result<std::string> r = base::Unexpected(std::string("unset"));
  std::thread t([&] { r = p.client->Call(base::Background(), "tools/list", std::nullopt); });
  EXPECT_FALSE(p.ReadLine().empty());
  // A reply to this very id, but longer than a line may be: never delivered.
  std::thread w([&] {
    const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"";
    p.Write(head);
    const std::string chunk(1 << 20, 'x');
    for (std::size_t sent = 0; sent <= kMaxMCPLine; sent += chunk.size()) p.Write(chunk);
    p.Write("\"}\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n");
  });
  w.join();
  t.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"ok":true})");
}

}  // namespace
}  // namespace molvek::cua
