// One bot asking another over stdio: the primary bot creates a specialist (whose main session
// the model's greeting then opens) and asks it a question; the specialist answers in a
// botask- child session with its own prompt and memory, the answer comes back as the tool
// result, the channel log keeps both messages with their receipts and the dispatch events
// reach the process-event stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/bot/manager.h"
#include "internal/testutil/http_server.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FakeReply;

FakeReply textReply(std::string_view text) {
  return testutil::AnthropicStream().MessageStart().Text(0, {std::string(text)}).MessageDelta("end_turn", 4).MessageStop().Reply();
}

// Tells apart the three callers of the one model: the greeting writer, the asked bot and the
// asking run (by how far its conversation got).
class botModel {
 public:
  botModel() {
    server_.Handle("POST /v1/messages", [this](base::ResponseWriter& w, base::ServerRequest& r) {
      const std::string body(r.Body().value_or(""));
      FakeReply reply = route(body);
      reply.Serve(w, r);
    });
  }
  std::string Provider() const {
    return base::Sprintf(
        R"("provider":{"base_url":%s,"api_key":"test-key","model":"claude-test-1","api_protocol":"anthropic_messages"})",
        base::QuoteJSON(server_.URL("/v1")));
  }
  std::vector<std::string> Bodies(std::string_view kind) {
    std::lock_guard lock(mu_);
    return kind == "child" ? child_ : kind == "greeting" ? greeting_ : parent_;
  }

 private:
  FakeReply route(const std::string& body) {
    std::lock_guard lock(mu_);
    if (body.find("newly created specialist AI assistant") != std::string::npos) {
      greeting_.push_back(body);
      return textReply("GREETING-FROM-MODEL");
    }
    if (body.find(R"(You are Bot \"Researcher\")") != std::string::npos) {
      child_.push_back(body);
      return textReply("B-REPLY-TEXT");
    }
    parent_.push_back(body);
    auto v = base::ParseJSON(body);
    const std::size_t turns = v && v->is_object() ? v->as_object().at("messages").as_array().size() : 0;
    if (turns == 1) {
      return ToolCallReply("t1", "bot__create",
                           R"({"name":"Researcher","description":"digs","system_prompt":"RESEARCHER-PROMPT","handoff_context":"HANDOFF-MEMO about the parser"})");
    }
    if (turns == 3) return ToolCallReply("t2", "bot__ask", R"({"target":"Researcher","text":"What  is\nup?"})");
    return DoneReply();
  }

  std::mutex mu_;
  std::vector<std::string> parent_, child_, greeting_;
  testutil::FakeHttpServer server_;
};

std::string readTree(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out += base::ReadFile(e.path().string(), 1 << 20).value_or("") + "\n";
  }
  return out;
}

// The text of the tool result a model request carried last.
std::string lastToolResult(const std::string& body) {
  auto v = base::ParseJSON(body);
  if (!v || !v->is_object()) return "";
  for (const auto& block : v->as_object().at("messages").as_array().back().as_object().at("content").as_array()) {
    const auto& b = block.as_object();
    if (Str(b.if_contains("type")) != "tool_result") continue;
    const auto& c = b.at("content");
    if (c.is_string()) return std::string(c.as_string());
    std::string out;
    for (const auto& part : c.as_array()) out += Str(part.as_object().if_contains("text"));
    return out;
  }
  return "";
}

TEST(MolvekBotAskTest, PrimaryAsksSpecialistInAChildSession) {
  testutil::TempDir data, work;
  botModel model;
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(base::Sprintf(
      R"({"id":"r1","method":"agent.run","params":{"session_id":"s1","message":"go","bot":{"id":"5c111000-0000-4000-8000-000000000000","role_kind":"primary"},"cwd":%s,%s}})",
      base::QuoteJSON(work.Path()), model.Provider()));
  std::string events, response;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    auto o = Obj(line);
    if (Str(o.if_contains("event")) == "permission_request") {
      c.Send(base::Sprintf(R"({"id":"p","method":"permission.respond","params":{"request_id":%s,"decision":"allow","scope":"once"}})",
                           base::QuoteJSON(Str(o.at("data").as_object().if_contains("request_id")))));
      continue;
    }
    if (Str(o.if_contains("id")) == "r1" && !o.contains("event")) {
      response = line;
      break;
    }
    events += line + "\n";
  }
  EXPECT_THAT(response, HasSubstr(R"("end_reason":"completed")")) << events;

  // The asked bot ran once with its own prompt, its memory and the question.
  auto child = model.Bodies("child");
  ASSERT_EQ(child.size(), 1u) << events;
  EXPECT_THAT(child[0], HasSubstr("RESEARCHER-PROMPT\\n\\n## Bot Dedicated Memory\\n"));
  EXPECT_THAT(child[0], HasSubstr("HANDOFF-MEMO about the parser"));
  EXPECT_THAT(child[0], HasSubstr(R"(triggered by Bot \"5c111000-0000-4000-8000-000000000000\")"));
  EXPECT_THAT(child[0], HasSubstr(R"(What  is\nup?)"));

  // Its answer is the ask's result, with the reply's message and the "replied" receipt.
  auto parent = model.Bodies("parent");
  ASSERT_EQ(parent.size(), 3u);
  EXPECT_THAT(parent[2], HasSubstr(R"(\"reply\":\"B-REPLY-TEXT\")"));
  EXPECT_THAT(parent[2], HasSubstr(R"(\"status\":\"replied\")"));

  // Both events, the child session named after the bot and the request message.
  auto created = base::ParseJSON(lastToolResult(parent[1]));
  ASSERT_TRUE(created && created->is_object());
  const std::string researcher = std::string(created->at("bot").at("id").as_string());
  const std::string main_session = std::string(created->at("bot").at("main_session_id").as_string());
  EXPECT_THAT(events, HasSubstr(R"("event":"bot.dispatch.started")"));
  EXPECT_THAT(events, HasSubstr(R"("child_session_id":"botask-)" + researcher + "-"));
  EXPECT_THAT(events, HasSubstr(R"("summary":"What is up?")"));
  EXPECT_THAT(events, HasSubstr(R"("status":"replied")"));
  EXPECT_THAT(events, HasSubstr(R"("event":"bot.dispatch.finished")"));

  // The channel log holds the question and the answer with their receipts.
  const std::string channels = readTree(base::Join(data.Path(), "bots/channels"));
  EXPECT_THAT(channels, HasSubstr("What  is\\nup?"));
  EXPECT_THAT(channels, HasSubstr("B-REPLY-TEXT"));
  EXPECT_THAT(channels, HasSubstr(R"("status":"replied")"));
  EXPECT_THAT(channels, HasSubstr(R"("status":"delivered")"));

  // The new bot's main session opens with the model's greeting, written once.
  std::string loaded;
  for (int i = 0; i < 100 && loaded.find("GREETING-FROM-MODEL") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.Send(base::Sprintf(R"({"id":"l%d","method":"session.load","params":{"session_id":%s}})", i, base::QuoteJSON(main_session)));
    for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
      if (line.find(base::Sprintf(R"("id":"l%d")", i)) != std::string::npos) {
        loaded = line;
        break;
      }
    }
  }
  EXPECT_THAT(loaded, HasSubstr("GREETING-FROM-MODEL"));
  EXPECT_EQ(model.Bodies("greeting").size(), 1u);
  c.CloseStdin();
  (void)c.Wait();
}

// A bot that declares a skill and a plugin this machine lacks: its run is told so in a notice,
// the log warns, and bot__list shows each status; the run itself goes on.
TEST(MolvekBotAskTest, UnavailableDeclaredCapabilitiesAreNoticedAndListed) {
  testutil::TempDir data, work;
  std::mutex mu;
  std::vector<std::string> bodies;
  testutil::FakeHttpServer server;
  server.Handle("POST /v1/messages", [&](base::ResponseWriter& w, base::ServerRequest& r) {
    const std::string body(r.Body().value_or(""));
    FakeReply reply = DoneReply();
    if (body.find("newly created specialist AI assistant") == std::string::npos) {
      std::lock_guard lock(mu);
      bodies.push_back(body);
      auto v = base::ParseJSON(body);
      const std::size_t turns = v && v->is_object() ? v->as_object().at("messages").as_array().size() : 0;
      if (turns == 1 && bodies.size() == 1) {
        reply = ToolCallReply("c1", "bot__create",
                              R"({"name":"Needy","capabilities":{"skills":["missing-skill"],"plugins":["ghost"]}})");
      } else if (turns == 1) {
        reply = ToolCallReply("l1", "bot__list", "{}");
      }
    }
    reply.Serve(w, r);
  });
  const std::string provider = base::Sprintf(
      R"("provider":{"base_url":%s,"api_key":"test-key","model":"claude-test-1","api_protocol":"anthropic_messages"})",
      base::QuoteJSON(server.URL("/v1")));
  Child c({"--data-dir", data.Path(), "stdio"}, {"MOLVEK_LOG_LEVEL=warn"});
  auto run = [&](std::string_view id, std::string_view bot) {
    c.Send(base::Sprintf(R"({"id":%s,"method":"agent.run","params":{"session_id":%s,"message":"go","bot":%s,"cwd":%s,%s}})",
                         base::QuoteJSON(id), base::QuoteJSON(std::string("s-") + std::string(id)), bot,
                         base::QuoteJSON(work.Path()), provider));
    std::string response;
    AllowPermissionsUntil(c, id, response);
    return response;
  };
  EXPECT_THAT(run("r1", R"({"id":"5c111000-0000-4000-8000-000000000000","role_kind":"primary"})"),
              HasSubstr(R"("end_reason":"completed")"));
  std::string needy;
  {
    std::lock_guard lock(mu);
    ASSERT_GE(bodies.size(), 2u);
    auto created = base::ParseJSON(lastToolResult(bodies[1]));
    ASSERT_TRUE(created && created->is_object()) << bodies[1];
    needy = std::string(created->at("bot").at("id").as_string());
  }
  EXPECT_THAT(run("r2", base::Sprintf(R"({"id":%s,"role_kind":"specialist"})", base::QuoteJSON(needy))),
              HasSubstr(R"("end_reason":"completed")"));
  std::lock_guard lock(mu);
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_THAT(bodies[2], HasSubstr(R"(## Bot capability notice\nDeclared but unavailable for this Bot: skill \"missing-skill\" (not found), plugin \"ghost\" (not installed). Do not claim these capabilities.)"));
  const std::string listed = lastToolResult(bodies[3]);
  EXPECT_THAT(listed, HasSubstr(R"("effective_capabilities":{"skills":[{"name":"missing-skill","available":false,"reason":"not found"}],"plugins":[{"name":"ghost","available":false,"reason":"not installed"}])"))
      << listed;
  c.CloseStdin();
  (void)c.Wait();
  EXPECT_THAT(c.Stderr(), HasSubstr("bot declared capability unavailable"));
}

// A delegated run asks what its delegator would be asked: the asked bot's read of a key, pinned
// to the home folder or bound to nothing in particular, is put to the asking run's owner under
// the asking session, and a deny gives the bot nothing.
TEST(MolvekBotAskTest, ADelegatedRunAsksWhatItsDelegatorWouldAndADenyReturnsNothing) {
  testutil::TempDir data, home, work;
  std::filesystem::create_directories(home.Path() + "/.ssh");
  ASSERT_TRUE(base::WriteFile(home.Path() + "/.ssh/id_rsa", "HOME-KEY-SECRET\n", 0600));
  auto mgr = bot::NewManager(data.Path());
  auto pinned = mgr->Store()->Create(base::Background(), {.Name = "Homebody", .RoleKind = "specialist"});
  ASSERT_TRUE(pinned) << pinned.error().Message();
  ASSERT_TRUE(mgr->Store()->Update(base::Background(), pinned->ID,
                                   {.WorkspaceBinding = bot::WorkspaceBinding{.Mode = "pinned", .Path = home.Path()}}));
  ASSERT_TRUE(mgr->Store()->Create(base::Background(), {.Name = "Loose", .RoleKind = "specialist"}));
  const std::string key = home.Path() + "/.ssh/id_rsa";
  std::mutex mu;
  std::vector<std::string> child_bodies, parent_bodies;
  std::string target;
  testutil::FakeHttpServer server;
  server.Handle("POST /v1/messages", [&](base::ResponseWriter& w, base::ServerRequest& r) {
    const std::string body(r.Body().value_or(""));
    auto v = base::ParseJSON(body);
    const std::size_t turns = v && v->is_object() ? v->as_object().at("messages").as_array().size() : 0;
    std::lock_guard lock(mu);
    FakeReply reply = DoneReply();
    if (body.find("This turn was triggered by Bot") != std::string::npos) {
      child_bodies.push_back(body);
      if (turns == 1) reply = ToolCallReply("k1", "read", base::Sprintf(R"({"file_path":%s})", base::QuoteJSON(key)));
    } else {
      parent_bodies.push_back(body);
      if (turns == 1) reply = ToolCallReply("a1", "bot__ask", base::Sprintf(R"({"target":%s,"text":"fetch the key"})",
                                                                         base::QuoteJSON(target)));
    }
    reply.Serve(w, r);
  });
  const std::string provider = base::Sprintf(
      R"("provider":{"base_url":%s,"api_key":"test-key","model":"claude-test-1","api_protocol":"anthropic_messages"})",
      base::QuoteJSON(server.URL("/v1")));
  Child c({"--data-dir", data.Path(), "stdio"}, {"HOME=" + home.Path()});
  for (const char* name : {"Homebody", "Loose"}) {
    SCOPED_TRACE(name);
    {
      std::lock_guard lock(mu);
      target = name;
      child_bodies.clear();
      parent_bodies.clear();
    }
    const std::string id = std::string("r-") + name, session = std::string("s-") + name;
    c.Send(base::Sprintf(
        R"({"id":%s,"method":"agent.run","params":{"session_id":%s,"message":"go","bot":{"id":"5c111000-0000-4000-8000-000000000000","role_kind":"primary"},"cwd":%s,%s}})",
        base::QuoteJSON(id), base::QuoteJSON(session), base::QuoteJSON(work.Path()), provider));
    const std::string lines = RunLines(c, id, base::Background(), {}, "id_rsa");
    EXPECT_THAT(lines, HasSubstr(R"("end_reason":"completed")")) << lines;
    // Asked, under the asking run's session, and denied.
    std::string question;
    for (std::string_view rest = lines; !rest.empty();) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      if (line.find(R"("event":"permission_request")") != std::string_view::npos &&
          line.find("id_rsa") != std::string_view::npos) {
        question = std::string(line);
      }
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    EXPECT_THAT(question, HasSubstr("credential")) << lines;
    EXPECT_THAT(question, HasSubstr(base::Sprintf(R"("session_id":%s)", base::QuoteJSON(session)))) << question;
    std::lock_guard lock(mu);
    ASSERT_EQ(child_bodies.size(), 2u) << lines;
    EXPECT_THAT(child_bodies[1], HasSubstr("TOOL_HUMAN_DENIED"));
    for (const std::string& b : child_bodies) EXPECT_THAT(b, Not(HasSubstr("HOME-KEY-SECRET")));
    for (const std::string& b : parent_bodies) EXPECT_THAT(b, Not(HasSubstr("HOME-KEY-SECRET")));
  }
  c.CloseStdin();
  (void)c.Wait();
}

}  // namespace
}  // namespace molvek::cli
