// The bot routes over a real serve-http child: the token check, literal paths, HTML-safe
// bodies, masked secrets that never reach a body, log line or event, stateless mode, and
// memory and rotations cut short by kill -9.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <csignal>
#include <random>
#include <set>
#include <thread>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/engine/engine.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The server child gets this key through withMasterKey and the in-process engine gets it through
// readBack, so a data directory is written and read back under one key.
constexpr const char* kMasterKey = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";

// A serve-http child with the vault key, started and listening.
struct BotServer {
  // A constructor cannot return a failure, so a child that ends early leaves a non-fatal test
  // failure and an empty url. Each test therefore asserts that url is not empty before its first
  // request. The last three arguments go to different places: extra and global to the child's
  // command line, env to its environment.
  BotServer(const testutil::TempDir& data, std::vector<std::string> extra = {}, std::vector<std::string> global = {},
            std::vector<std::string> env = {})
      : child(ServedHTTP::Args(data, std::move(extra), std::move(global)), withMasterKey(std::move(env))) {
    // Blocks on the child's stderr until the listening line or the end of the stream. Each line
    // read on the way, the listening line included, is kept in err, because the secrets test later
    // searches startup output as well.
    for (;;) {
      const std::string line = child.NextErr();
      if (line == "<eof>") {
        ADD_FAILURE() << "serve-http did not start:\n" << err;
        return;
      }
      err += line + "\n";
      if (line.starts_with("QUENLO_HTTP_LISTENING ")) {
        // What follows the marker and its space is used as it stands as the prefix of each request
        // URL, so paths passed to Call and Open start with a slash.
        url = line.substr(std::string_view("QUENLO_HTTP_LISTENING ").size());
        return;
      }
    }
  }
  // An empty auth sends no Authorization header at all, which is how the missing-token case is
  // made. A request that gets no answer records a non-fatal failure and returns a default
  // response, so the caller goes on to its own status checks.
  base::HttpResponse Call(std::string method, std::string_view path, std::string body = {},
                          std::string auth = "Bearer " + std::string(kServedToken)) const {
    base::HttpRequest req(std::move(method), url + std::string(path), std::move(body));
    if (!auth.empty()) req.headers.Set("Authorization", auth);
    if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
    auto res = base::SharedHttpClient().Do(base::Background(), req);
    EXPECT_TRUE(res) << path << ": " << (res ? "" : res.error().Message());
    return res ? std::move(*res) : base::HttpResponse{};
  }
  // Returns null after recording a failure, so callers assert the stream before using it. Tests
  // open it before they create bots, so that the events of those bots arrive on it.
  std::unique_ptr<base::HttpStream> Open(std::string_view path) const {
    base::HttpRequest req("GET", url + std::string(path), "");
    req.headers.Set("Authorization", "Bearer " + std::string(kServedToken));
    auto res = base::SharedHttpClient().Open(base::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().Message());
    return res ? std::move(*res) : nullptr;
  }
  // Static because it runs in the initializer list, while child is still being built from its
  // result.
  static std::vector<std::string> withMasterKey(std::vector<std::string> env) {
    env.push_back(std::string("MOLVEK_VAULT_MASTER_KEY=") + kMasterKey);
    return env;
  }
  Child child;
  // Empty unless the child announced that it listens.
  std::string url;
  std::string err;
};

// Malformed JSON or a body that is not an object throws, which fails the running test. The object
// is returned by value because the parsed document is a temporary.
boost::json::object Obj(const std::string& body) { return boost::json::parse(body).as_object(); }

TEST(ServeHTTPBotRoutes, TokenPathsEscapesAndSecretsNeverLeave) {
  testutil::TempDir data;
  const std::string log = base::Join(data.Path(), "serve.log");
  // Debug level and the access log widen what the server writes, which gives the search for
  // secrets at the end more text to cover.
  BotServer s(data, {"--log-level", "debug", "--log-file", log, "--access-log", "true"});
  ASSERT_FALSE(s.url.empty());
  auto events = s.Open("/events");
  ASSERT_TRUE(events);

  struct AuthRow {
    std::string auth;
    int status;
  };
  // Separates the ways a token can be refused: no header, another scheme with the right token, the
  // right scheme with another token. The last row shows that the scheme's case does not matter.
  for (const auto& row : {AuthRow{"", 401}, AuthRow{"Basic tok", 401}, AuthRow{"Bearer other", 401},
                          AuthRow{"bearer tok", 200}}) {
    auto res = s.Call("GET", "/v1/bots/templates", "", row.auth);
    EXPECT_EQ(res.status, row.status) << row.auth;
    if (row.status == 401) {
      EXPECT_EQ(res.headers.Get("WWW-Authenticate"), R"(Bearer realm="quenlo")");
      EXPECT_EQ(res.body, R"({"error":{"code":"unauthorized","message":"invalid or missing bearer token"}})" "\n");
    } else {
      EXPECT_THAT(res.body, HasSubstr(R"({"templates":[)"));
    }
  }
  EXPECT_EQ(s.Call("GET", "/v1/bots/channels").body, "{\"channels\":[],\"total\":0}\n");
  EXPECT_THAT(s.Call("GET", "/v1/bots/cloud/status").body, HasSubstr(R"("mode":"local_only")"));

  // Secrets of 8, 4 and 0 characters: masked, and nowhere in what leaves the server.
  const std::string secrets[] = {"S3cr3tAB", "Zq9w", ""};
  // Runs parallel to secrets and masks: ids[i] is the bot created with secrets[i].
  std::vector<std::string> ids;
  for (const auto& secret : secrets) {
    // The Slack tokens carry a prefix, so even the third bot, whose secret is empty, sends
    // non-empty ones such as "xapp-". Only its feishu and wecom secrets are really blank.
    boost::json::object body{{"name", "Dept <R&D>"},
                             {"role_kind", "specialist"},
                             {"feishu", {{"app_id", "cli_a"}, {"app_secret", secret}}},
                             {"wecom", {{"bot_id", "wb"}, {"secret", secret}}},
                             {"slack", {{"app_token", "xapp-" + secret}, {"bot_token", "xoxb-" + secret}}}};
    auto res = s.Call("POST", "/v1/bots", boost::json::serialize(body));
    ASSERT_EQ(res.status, 201) << res.body;
    // Compared as raw text, since parsing the body would turn the escapes back into the plain
    // characters and hide whether they were there.
    EXPECT_THAT(res.body, HasSubstr(R"("name":"Dept \u003cR\u0026D\u003e")"));
    EXPECT_EQ(res.body.back(), '\n');
    ids.emplace_back(Obj(res.body).at("bot").at("id").as_string());
  }
  const auto list = s.Call("GET", "/v1/bots");
  ASSERT_EQ(list.status, 200);
  auto bots = Obj(list.body).at("bots").as_array();
  // Eight characters keep their last four, so "S3cr3tAB" shows as "****3tAB". Four characters
  // would be shown whole by that rule, so "Zq9w" becomes just "****". An empty secret has no mask.
  const std::string masks[] = {"****3tAB", "****", ""};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (const auto& b : bots) {
      // Bots are matched by id, so the order of the list does not matter.
      if (b.at("id").as_string() != ids[i]) continue;
      const auto& f = b.at("feishu").as_object();
      // A missing mask field and an empty one both count as "".
      EXPECT_EQ(f.contains("app_secret_masked") ? std::string(f.at("app_secret_masked").as_string()) : "", masks[i]);
      EXPECT_EQ(f.at("configured").as_bool(), !secrets[i].empty());
    }
  }
  // The blank token travels beside a real change to enabled. The result is read with a separate
  // GET, so the stored bot is judged and not just the answer to the PATCH.
  const auto patched = s.Call("PATCH", "/v1/bots/" + ids[0], R"({"slack":{"bot_token":"","enabled":false}})");
  EXPECT_EQ(patched.status, 200) << patched.body;
  const auto got = s.Call("GET", "/v1/bots/" + ids[0]);
  EXPECT_EQ(Obj(got.body).at("bot").at("slack").at("has_bot_token"), true) << "a blank token keeps the stored one";
  // This delete also produces the event that ends the read loop below, so it has to come after the
  // other changes whose events are to be searched.
  EXPECT_EQ(s.Call("DELETE", "/v1/bots/" + ids[2]).status, 200);

  std::string seen;
  // ReadChunk adds to seen, so a marker split over two chunks is still found. An error or the end
  // of the stream also ends the loop.
  while (seen.find(R"("action":"deleted")") == std::string::npos) {
    auto more = events->ReadChunk(seen);
    if (!more || !*more) break;
  }
  events->Close();
  // The child must have exited before its stderr and log file are read, or the search could miss
  // the last lines.
  ASSERT_TRUE(s.child.Signal(SIGTERM));
  (void)s.child.Wait();
  const std::string stderr_text = s.err + s.child.Stderr();
  const std::string log_text = base::ReadFile(log, 64 << 20).value_or("");
  // Proves that the log was read and holds requests. A missing file reads as "", and the absence
  // checks below would pass on it.
  EXPECT_THAT(log_text, HasSubstr(R"("http_method":"PATCH")"));
  // The empty secret is left out because every text contains the empty string.
  for (std::string_view secret : {"S3cr3tAB", "Zq9w"}) {
    for (const std::string* text : std::initializer_list<const std::string*>{
             &list.body, &got.body, &patched.body, &seen, &stderr_text, &log_text}) {
      EXPECT_THAT(*text, Not(HasSubstr(secret)));
    }
  }
}

TEST(ServeHTTPBotRoutes, StatelessModeAnswersNoBotRoute) {
  testutil::TempDir data;
  BotServer s(data, {}, {"--mode", "stateless"});
  ASSERT_FALSE(s.url.empty());
  // The first two paths answer 200 in the first test, so the 404 here comes from the mode and not
  // from a wrong path.
  for (std::string_view path : {"/v1/bots", "/v1/bots/templates", "/v1/bots/x/memory"}) {
    EXPECT_EQ(s.Call("GET", path).status, 404) << path;
  }
}

// The messages of a session as the desktop reads them.
boost::json::array sessionMessages(const BotServer& s, std::string_view id) {
  // Any status but 200 gives an empty array beside the recorded failure, so an error body is not
  // searched for messages.
  auto res = s.Call("GET", "/v1/sessions/" + std::string(id) + "/ui-messages");
  EXPECT_EQ(res.status, 200) << res.body;
  return res.status == 200 ? Obj(res.body).at("messages").as_array() : boost::json::array{};
}

TEST(ServeHTTPBotRoutes, ASpecialistOpensWithTheModelsGreetingThenGreetingReady) {
  testutil::FakeAnthropic api;
  // Builds a complete streamed reply with one text block that ends in end_turn.
  auto text = [](std::string t) {
    return testutil::AnthropicStream().MessageStart(10, 1).Text(0, {std::move(t)}).MessageDelta("end_turn", 2).MessageStop().Reply();
  };
  // The first call writes a greeting; the next one fails, which leaves the fixed text.
  api.SetReplies({text("Hi, I'm Ana. I have the Q3 return in hand: shall we start?"),
                  testutil::AnthropicErrorReply(400, "invalid_request_error", "no")});
  testutil::TempDir data;
  // The fixed greeting and the words "in English" expected below belong to this language.
  data.WriteFile("config.toml", "language = \"en\"\n");
  // The fake API is declared before the server, so it is still there for as long as the child may
  // call it.
  BotServer s(data, {}, {},
              {"MOLVEK_API_KEY=k", "MOLVEK_BASE_URL=" + api.BaseURL(), "MOLVEK_MODEL=claude-test-1",
               "MOLVEK_API_PROTOCOL=anthropic"});
  ASSERT_FALSE(s.url.empty());
  auto events = s.Open("/events");
  ASSERT_TRUE(events);
  // Counts only requests whose path ends in /messages, so other traffic to the fake API does not
  // disturb the totals.
  auto model_calls = [&] {
    std::size_t n = 0;
    for (const auto& r : api.server().Requests()) n += r.path.ends_with("/messages");
    return n;
  };

  struct Row {
    std::string body;
    std::string greeting;
    // A running total over the rows so far, not the calls of this row alone.
    std::size_t model_calls;
  };
  // The order matters, since the fake replies are used up in turn. Ana takes the first reply,
  // total 1. Bo brings a greeting, which is trimmed and costs no call, so the total stays 1. Cy
  // meets the 400 reply and gets the fixed text built from name and description, total 2.
  const Row rows[] = {
      {R"({"name":"Ana","description":"tax law","role_kind":"specialist","handoff_context":"- file the Q3 return"})",
       "Hi, I'm Ana. I have the Q3 return in hand: shall we start?", 1},
      {R"({"name":"Bo","role_kind":"specialist","greeting":"  Welcome aboard, Bo here.  "})", "Welcome aboard, Bo here.", 1},
      {R"({"name":"Cy","description":"logistics","role_kind":"specialist"})",
       "Hi! I'm Cy, focused on logistics. I'm all set—tell me what you'd like to work on first.", 2},
  };
  std::string seen;
  std::string ana, ana_main;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto res = s.Call("POST", "/v1/bots", row.body);
    ASSERT_EQ(res.status, 201) << res.body;
    const auto b = Obj(res.body).at("bot").as_object();
    const std::string id(b.at("id").as_string()), main(b.at("main_session_id").as_string());
    // Only the first row's ids are kept, for the rotation after the loop.
    if (ana.empty()) ana = id, ana_main = main;
    // The notice comes once the greeting is written.
    const std::string ready = R"({"bot_id":")" + id + R"(","action":"greeting_ready"})";
    ASSERT_TRUE(ReadUntil(*events, seen, ready)) << seen;
    const auto messages = sessionMessages(s, main);
    ASSERT_EQ(messages.size(), 1u);
    const std::string first = boost::json::serialize(messages.at(0));
    EXPECT_THAT(first, HasSubstr(R"("role":"assistant")"));
    // Serializing the expected greeting gives it the same escapes as the message. It also adds the
    // surrounding quotes, so the whole string must match and untrimmed spaces would fail.
    EXPECT_THAT(first, HasSubstr(boost::json::serialize(boost::json::value(row.greeting)))) << first;
    EXPECT_EQ(model_calls(), row.model_calls);
  }
  // The model was asked as the greeting asks: its limit, the bot and the handoff.
  const std::string asked = api.server().Requests().front().body;
  EXPECT_THAT(asked, HasSubstr(R"("max_tokens":240)"));
  EXPECT_THAT(asked, HasSubstr("Name: Ana"));
  EXPECT_THAT(asked, HasSubstr("Handoff Context Received from Primary Bot:"));
  EXPECT_THAT(asked, HasSubstr("in English"));

  // A rotation opens the new session with one archive greeting, however many write it.
  auto rotated = s.Call("POST", "/v1/bots/" + ana + "/new");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string fresh(Obj(rotated.body).at("main_session_id").as_string());
  const auto messages = sessionMessages(s, fresh);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(boost::json::serialize(messages.at(0)), HasSubstr("Your previous conversation has been archived"));
  // The archived session can still be read by its id and keeps its one greeting.
  EXPECT_EQ(sessionMessages(s, ana_main).size(), 1u);
  // Unchanged from the last row: the archive greeting took no model call.
  EXPECT_EQ(model_calls(), 2u);
  events->Close();
}

// The bot as a fresh engine reads it from the data directory, with its memory.
struct Stored {
  bot::Bot b;
  std::string memory;
};
std::optional<Stored> readBack(const std::string& data_dir, const std::string& id) {
  // Set in the test's own process, and before engine::New, because the engine here runs without a
  // child.
  base::testenv::ScopedEnv master("MOLVEK_VAULT_MASTER_KEY", kMasterKey);
  auto eng = engine::New({.DataDir = data_dir});
  auto b = eng->BotManager()->Store()->Get(base::Background(), id);
  auto mem = eng->BotManager()->Store()->ReadMemory(base::Background(), id);
  (void)eng->Close(base::Background());
  // A bot or a memory that cannot be read gives nullopt, which the caller reports as lost data.
  if (!b || !mem) return std::nullopt;
  return Stored{*b, mem->Content};
}

TEST(ServeHTTPBotRoutes, KilledDuringMemoryWritesAndRotationsLeavesOldOrNewWhole) {
  // The fixed seed repeats the same delays from run to run of one build, while the exact point
  // each kill hits still depends on scheduling.
  std::mt19937 rng(120);
  std::uniform_int_distribution<int> delay_ms(0, 120);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    testutil::TempDir data;
    std::string id, old_main;
    // The two contents differ in letter and in length, 60001 and 64001 bytes, so a cut or mixed
    // file equals neither, and the size printed on failure hints at what happened.
    const std::string old_memory = std::string(60000, 'o') + "\n";
    const std::string new_memory = std::string(64000, 'n') + "\n";
    {
      // The inner block ends the writer and the server before the data directory is opened again.
      BotServer s(data);
      ASSERT_FALSE(s.url.empty());
      auto created = s.Call("POST", "/v1/bots", R"({"name":"K","role_kind":"specialist"})");
      ASSERT_EQ(created.status, 201) << created.body;
      id = std::string(Obj(created.body).at("bot").at("id").as_string());
      old_main = std::string(Obj(created.body).at("bot").at("main_session_id").as_string());
      // The old memory must be stored before the writer starts, as it is one of the two contents
      // accepted after the kill.
      ASSERT_EQ(s.Call("PUT", "/v1/bots/" + id + "/memory",
                       boost::json::serialize(boost::json::object{{"content", old_memory}}))
                    .status,
                200);
      const std::string body = boost::json::serialize(boost::json::object{{"content", new_memory}});
      // Sends its requests directly instead of through Call, because the kill makes one fail and
      // Call would record that as a test failure. The failed request is also what stops the loop
      // early. The thread is declared after the server and body it refers to, so it is joined
      // before they are destroyed.
      std::jthread writer([&] {
        for (int k = 0; k < 20; ++k) {
          base::HttpRequest req("PUT", s.url + "/v1/bots/" + id + "/memory", body);
          req.headers.Set("Authorization", "Bearer tok");
          req.headers.Set("Content-Type", "application/json");
          if (!base::SharedHttpClient().Do(base::Background(), req)) return;
          base::HttpRequest rot("POST", s.url + "/v1/bots/" + id + "/new", "");
          rot.headers.Set("Authorization", "Bearer tok");
          if (!base::SharedHttpClient().Do(base::Background(), rot)) return;
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
      // SIGKILL cannot be handled, so the server gets no chance to finish a write or tidy up.
      ASSERT_TRUE(s.child.Signal(SIGKILL));
      (void)s.child.Wait();
    }
    auto back = readBack(data.Path(), id);
    ASSERT_TRUE(back) << "the bot or its memory no longer reads";
    // Both are right: a kill before the first write took effect leaves the old text, a later one
    // the new.
    EXPECT_TRUE(back->memory == old_memory || back->memory == new_memory) << back->memory.size();
    EXPECT_FALSE(back->b.MainSessionID.empty());
    // Every rotation that reached the file archived the main session before it: the created
    // session first, each id once, never the current main session.
    std::set<std::string> ids;
    for (const auto& a : back->b.ArchivedSessions) {
      EXPECT_TRUE(ids.insert(a.SessionID).second) << a.SessionID;
      EXPECT_FALSE(a.EndedAt.empty());
    }
    // The list is empty when the kill came before a rotation was stored.
    if (!back->b.ArchivedSessions.empty()) {
      EXPECT_EQ(back->b.ArchivedSessions.front().SessionID, old_main);
    }
    EXPECT_FALSE(ids.contains(back->b.MainSessionID));
  }
}

}  // namespace
}  // namespace molvek::cli
