// Bots answering chats through a real serve-http child: a platform fake delivers the message,
// the fake model answers, and the reply, the run events on /v1/events/stream and the session
// the message lands in are checked from outside the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/channels/feishu/pending.h"
#include "internal/engine/engine.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"

#pragma push_macro("MOLVEK_TESTDATA_DIR")
#undef MOLVEK_TESTDATA_DIR
// Holds whole conversations with a serve-http child and watches three sides of each: the calls
// that reach the platform fake, the requests that reach the model fake, and the run events, which
// EventLog gathers on a thread. BotHome sets the environment and writes the primary bot before the
// child starts, and the EventLog is opened before the first message is pushed, so that no event is
// missed. Replies that halt on a base::Signal keep a run half done for as long as a test needs to
// look at it. Files are read only after the child has ended.
#define MOLVEK_TESTDATA_DIR MOLVEK_SOURCE_DIR "/internal/channels/feishu/testdata"
#include "internal/channels/feishu/fake_platform_test_util.h"
#undef MOLVEK_TESTDATA_DIR
// The macro is set anew before each fake's header, so that each is compiled with its own
// platform's directory; the pop then restores the value from before.
#define MOLVEK_TESTDATA_DIR MOLVEK_SOURCE_DIR "/internal/channels/slack/testdata"
#include "internal/channels/slack/fake_slack_test_util.h"
#pragma pop_macro("MOLVEK_TESTDATA_DIR")
#include "internal/channels/wecom/wecom_fake_test_util.h"

namespace molvek::cli {
namespace {

namespace json = boost::json;
using base::testenv::ScopedEnv;
using channels::feishu::FakePlatform;
using Report = FakePlatform::Report;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Used on both sides: bindPrimary stores the bot's secrets under it in this process, and the child
// has to open them with the same key.
constexpr const char* kMasterKey = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";

// What every bot test child needs: the vault key, the fake model as the default provider and
// the channel busy mode left to the configuration.
struct ModelEnv {
  // Only the base URL depends on the fake; the other variables have fixed values and are set by
  // their member initializers.
  explicit ModelEnv(const testutil::FakeAnthropic& api)
      : base_url("MOLVEK_BASE_URL", api.BaseURL().c_str()) {}
  ScopedEnv master{"MOLVEK_VAULT_MASTER_KEY", kMasterKey};
  ScopedEnv key{"MOLVEK_API_KEY", "k"};
  ScopedEnv base_url;
  ScopedEnv model{"MOLVEK_MODEL", "claude-test-1"};
  ScopedEnv protocol{"MOLVEK_API_PROTOCOL", "anthropic"};
  ScopedEnv busy{"MOLVEK_CHANNEL_BUSY_MODE", nullptr};
};

// The primary bot of the data directory, given these platform settings; its id.
std::string bindPrimary(const testutil::TempDir& data, const bot::UpdateInput& patch) {
  // The engine is closed again before the function returns, so it no longer holds the directory
  // when the child opens it.
  auto eng = engine::New({.DataDir = data.Path()});
  std::string id;
  if (auto b = eng->BotManager()->Store()->EnsurePrimary(base::Background())) {
    auto updated = eng->BotManager()->Store()->Update(base::Background(), b->ID, patch);
    EXPECT_TRUE(updated) << updated.error().Message();
    // Set even when the update failed, as that failure is already recorded. An empty id therefore
    // means that there was no primary bot, which the tests assert on first.
    id = b->ID;
  } else {
    ADD_FAILURE() << b.error().Message();
  }
  (void)eng->Close(base::Background());
  return id;
}

// The fake model as the default provider and a data directory whose primary bot has these
// platform settings.
struct BotHome {
  // bot_id must stay the last member. Members are initialized in the order of their declaration,
  // and bindPrimary needs the vault key from env and the directory from data.
  explicit BotHome(const bot::UpdateInput& patch) : bot_id(bindPrimary(data, patch)) {}
  // Comes first because env takes its address, and is destroyed last for the same reason. The
  // tests unpack the struct by position, so a new order here changes what their names mean.
  testutil::FakeAnthropic api;
  ModelEnv env{api};
  testutil::TempDir data;
  std::string bot_id;
};

// The runtime events of /v1/events/stream, collected on a thread of their own.
class EventLog {
 public:
  // Subscribes and then blocks until the greeting has arrived, so a message sent after
  // construction cannot outrun the subscription. Without a stream no thread is started and Join
  // has nothing to wait for.
  explicit EventLog(const ServedHTTP& s) : stream_(s.Open("GET", "/v1/events/stream")) {
    if (!stream_) return;
    reader_ = std::thread([this] {
      std::string got;
      for (;;) {
        // Read without the lock, since it can block for long and waiters must be able to look at
        // the events meanwhile.
        auto more = stream_->ReadChunk(got);
        std::lock_guard lock(mu_);
        // Takes only complete lines; a cut one stays in got for the next chunk. If "data: {" comes
        // first and "}" with its line break later, one event is stored, after the second chunk.
        for (std::size_t nl; (nl = got.find('\n')) != std::string::npos; got.erase(0, nl + 1)) {
          std::string_view line = std::string_view(got).substr(0, nl);
          // Blank lines and other fields of the event stream are passed over; the JSON starts
          // after the six characters of the prefix.
          if (!line.starts_with("data: ")) continue;
          auto v = base::ParseJSON(line.substr(6));
          if (v && v->is_object()) events_.push_back(std::move(v->get_object()));
        }
        // An error and a regular end are treated alike. The flag wakes the waiters at once, so
        // they need not sit out their 20 seconds for an event that cannot come.
        if (!more || !*more) {
          eof_ = true;
          cv_.notify_all();
          return;
        }
        cv_.notify_all();
      }
    });
    // The greeting says the subscription is live.
    EXPECT_TRUE(WaitFor([](const json::object& o) { return o.contains("http_addr"); }));
  }
  // Call once the child is gone, which ends the stream.
  void Join() {
    // After an explicit Join the thread is no longer joinable, so the destructor's second call
    // does nothing.
    if (reader_.joinable()) reader_.join();
  }
  ~EventLog() { Join(); }

  // The nth event of that name (counted from 1); none after 20 s or the stream's end.
  std::optional<json::object> Wait(std::string_view name, std::size_t nth = 1) {
    return WaitFor([&](const json::object& o) { return Name(o) == name; }, nth);
  }
  // Counts from the start of the log, not from the call, so an event that has already arrived is
  // found as well. match runs with mu_ held and must not call Wait or Count, which lock it again.
  std::optional<json::object> WaitFor(const std::function<bool(const json::object&)>& match, std::size_t nth = 1) {
    std::unique_lock lock(mu_);
    std::optional<json::object> found;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      std::size_t k = 0;
      for (const auto& o : events_) {
        // k grows on matches only: with nth 2 the first match sets it to 1 and the search goes on,
        // and the second is returned.
        if (match(o) && ++k == nth) {
          // A copy, because the vector may grow and move its elements once the lock is gone.
          found = o;
          return true;
        }
      }
      return eof_;
    });
    if (!found) ADD_FAILURE() << "no event #" << nth << " among " << events_.size();
    return found;
  }
  std::size_t Count(std::string_view name) {
    std::lock_guard lock(mu_);
    return std::ranges::count_if(events_, [&](const json::object& o) { return Name(o) == name; });
  }
  static std::string Name(const json::object& o) { return Str(o.if_contains("event")); }
  // Refers into the object passed in, so the caller has to keep that event alive while using the
  // result.
  static const json::object& Data(const json::object& o) { return o.at("data").as_object(); }

 private:
  std::unique_ptr<base::HttpStream> stream_;
  // Started in the constructor's body, when the members declared below it, which the thread uses,
  // already exist.
  std::thread reader_;
  // Guards events_ and eof_, which the reader thread writes and the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::object> events_;
  bool eof_ = false;
};

// The orderly end: the child must exit with success after SIGTERM. An ASSERT that fails here
// leaves only this helper, not the test.
void stop(ServedHTTP& s) {
  s.child.CloseStdin();
  ASSERT_TRUE(s.child.Signal(SIGTERM));
  EXPECT_TRUE(s.child.Wait().Success());
}

// A streamed answer that sends its first words, waits for release, then ends with the rest.
testutil::FakeReply twoPartReply(std::string_view first, std::string_view rest, const base::Signal& release) {
  // QuoteJSON adds the quotes and escapes the text; the two braces close the delta and the event
  // around it.
  auto delta = [](std::string_view t) {
    return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + base::QuoteJSON(t) +
           "}}";
  };
  // Both deltas belong to block 0 and so form one text. The stall between them keeps the stream
  // open with only the first part delivered.
  return testutil::AnthropicStream()
      .MessageStart(10, 1)
      .Event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")
      .Event("content_block_delta", delta(first))
      .Stall(release)
      .Event("content_block_delta", delta(rest))
      .Event("content_block_stop", R"({"type":"content_block_stop","index":0})")
      .MessageDelta("end_turn", 2)
      .MessageStop()
      .Reply();
}
testutil::FakeReply textReply(std::string text) {
  return testutil::AnthropicStream().MessageStart(10, 1).Text(0, {std::move(text)}).MessageDelta("end_turn", 2).MessageStop().Reply();
}

// The model requests so far, as their bodies.
std::vector<std::string> modelBodies(testutil::FakeAnthropic& api) {
  std::vector<std::string> out;
  for (const auto& r : api.server().Requests()) {
    // Leaves out requests to other paths, so the size of the result is the number of model calls.
    if (r.path.ends_with("/messages")) out.push_back(r.body);
  }
  return out;
}

// ---- Feishu ----

// A text message; a "post" of the text and one image when image_key is set.
std::string feishuEvent(std::string_view chat_type, std::string_view chat_id, std::string_view sender,
                        std::string_view message_id, std::string_view text, std::string_view parent_id = {},
                        std::string_view image_key = {}) {
  // The content travels as JSON inside a string and is serialized again with the whole event.
  // cardText undoes the same nesting on the cards that come back.
  json::object content{{"text", text}};
  if (!image_key.empty()) {
    // A post is a list of paragraphs, each a list of elements; here the text and the image share a
    // single paragraph.
    content = {{"content", json::array{json::array{json::object{{"tag", "text"}, {"text", text}},
                                                   json::object{{"tag", "img"}, {"image_key", image_key}}}}}};
  }
  json::object message{{"message_id", message_id},
                       {"chat_id", chat_id},
                       {"chat_type", chat_type},
                       {"message_type", image_key.empty() ? "text" : "post"},
                       {"content", json::serialize(content)}};
  if (!parent_id.empty()) message["parent_id"] = parent_id;
  // The event id follows from the message id, om_dm1 giving ev-om_dm1, so different messages are
  // different events too.
  json::object ev{
      {"schema", "2.0"},
      {"header", {{"event_id", std::string("ev-") + std::string(message_id)}, {"event_type", "im.message.receive_v1"}}},
      {"event", {{"sender", {{"sender_id", {{"open_id", sender}}}, {"sender_type", "user"}}}, {"message", message}}}};
  return json::serialize(ev);
}

void sendFeishu(FakePlatform& fake, const std::string& payload, std::string_view frame_id) {
  json::object cmd{{"cmd", "send_event"}, {"payload", payload}};
  // The message_id here names the frame, such as f-1, and is separate from the message's own id
  // inside the payload.
  cmd["headers"] = json::array{json::array{"message_id", frame_id}, json::array{"sum", "1"}, json::array{"seq", "0"}};
  fake.Command(json::serialize(cmd));
}

bool isPatch(const Report& r) { return r.at("ev") == "http" && r.at("method") == "PATCH"; }
bool isReply(const Report& r) {
  return r.at("ev") == "http" && r.at("method") == "POST" && std::string_view(r.at("path").as_string()).ends_with("/reply");
}
// The markdown of the card a reply or patch carries.
std::string cardText(const Report& r) {
  // Two decodings are needed, first the request body and then the card held as a string in its
  // content. A missing or malformed card gives an empty text, so predicates that look for a
  // certain text just do not match.
  auto body = base::ParseJSON(std::string(r.at("body").as_string()));
  if (!body || !body->is_object()) return "";
  auto card = base::ParseJSON(Str(body->get_object().if_contains("content")));
  if (!card || !card->is_object()) return "";
  const json::value* elements = card->get_object().if_contains("elements");
  if (!elements || !elements->is_array() || elements->get_array().empty()) return "";
  // Only the first element counts as the card's text.
  return Str(elements->get_array()[0].as_object().if_contains("content"));
}

// Every file under the data directory, one after another.
std::string allFiles(const testutil::TempDir& data) {
  // One string for the whole directory lets a single search tell whether a text was stored
  // anywhere, whichever file would hold it.
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data.Path())) {
    if (!e.is_regular_file()) continue;
    if (auto text = base::ReadFile(e.path().string(), 8 << 20)) all += *text;
  }
  return all;
}

// Takes one child through the owner's two direct messages, four messages it has to ignore and an
// answer to a pending question. Runs, replies and model calls are numbered across the whole test,
// so an extra one at an early step upsets the later counts.
TEST(ServeHTTPBotChat, FeishuOwnerGetsAThinkingCardPatchedToTheReplyAndTheChatKeepsItsSession) {
  FakePlatform fake;
  if (!fake.Start()) GTEST_SKIP() << "node is not installed";
  ScopedEnv base_url("MOLVEK_FEISHU_API_BASE_URL", fake.Base().c_str());
  // ou_owner and ou_blocked are known from these settings, ou_member only as the target of the
  // pending question, and ou_x and ou_intruder not at all.
  BotHome home({.Feishu = bot::FeishuConfig{.Enabled = true, .AppID = "cli_app", .AppSecret = "fs-app-secret-7731",
                                            .OwnerOpenID = "ou_owner", .GroupPolicy = "open",
                                            .BlockedUsers = {"ou_blocked"}}});
  ASSERT_FALSE(home.bot_id.empty());
  auto& [api, env, data, bot_id] = home;
  // A question the desktop asked a member of the team chat before this start.
  {
    // Written before the child starts, so the question is already on disk when the child comes up.
    auto pending = channels::feishu::NewPendingConfirmStore(base::Join(data.Path(), "feishu-pending.json"));
    ASSERT_TRUE(pending->Add({.BotID = bot_id, .SessionID = "desk", .ChatID = "oc_team", .ChatType = "group",
                              .MessageID = "om_ask", .TargetOpenIDs = {"ou_member"}, .Summary = "ship it?"}));
  }
  base::Signal release;
  api.SetReplies({twoPartReply("Hel", "lo from the bot", release), textReply("again")});

  // The log lies inside the data directory, so the search through all files at the end covers it
  // too, and at debug level.
  const std::string log_file = base::Join(data.Path(), "logs", "molvek.log");
  ServedHTTP s(data, {}, {}, {"MOLVEK_LOG_FILE=" + log_file, "MOLVEK_LOG_LEVEL=debug"});
  ASSERT_FALSE(s.url.empty());
  EventLog events(s);
  ASSERT_TRUE(fake.WaitFor([](const Report& r) { return r.at("ev") == "ws_open"; }));

  // The owner's direct message: a thinking card at once, patched with the first words.
  sendFeishu(fake, feishuEvent("p2p", "oc_dm", "ou_owner", "om_dm1", "hi bot"), "f-1");
  auto placeholder = fake.WaitFor([](const Report& r) { return FakePlatform::IsHTTP(r, "/open-apis/im/v1/messages/om_dm1/reply"); });
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(cardText(*placeholder), "思考中…");
  // The model is still held after "Hel", so the first patch cannot contain more, however slow the
  // test is.
  auto first = fake.WaitFor(isPatch);
  ASSERT_TRUE(first);
  // om_sent_1 is the id the fake gave the thinking card, so the patch edits that card.
  EXPECT_EQ(first->at("path"), "/open-apis/im/v1/messages/om_sent_1");
  EXPECT_EQ(cardText(*first), "Hel");
  release.Close();
  auto started = events.Wait("chat.run.started");
  auto finished = events.Wait("chat.run.finished");
  ASSERT_TRUE(started && finished);
  // The fake's report of the last patch may trail the run's end.
  ASSERT_TRUE(fake.WaitFor([](const Report& r) { return isPatch(r) && cardText(r) == "Hello from the bot"; }));
  std::vector<std::string> patches;
  for (const Report& r : fake.All(isPatch)) patches.push_back(cardText(r));
  ASSERT_FALSE(patches.empty());
  EXPECT_EQ(patches.back(), "Hello from the bot");
  // Each patch has to be a beginning of the final text: "Hel" passes, while a card showing only
  // "lo from" would mean that an earlier part was lost.
  for (const std::string& p : patches) EXPECT_TRUE(std::string_view("Hello from the bot").starts_with(p)) << p;
  EXPECT_EQ(fake.Count(isReply), 1u);  // the final text patched the card, no second message

  const json::object& sd = EventLog::Data(*started);
  const std::string session = Str(sd.if_contains("session_id"));
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(Str(sd.if_contains("bot_id")), bot_id);
  ASSERT_TRUE(sd.at("source").is_object());
  EXPECT_EQ(Str(sd.at("source").as_object().if_contains("channel")), "feishu");
  EXPECT_EQ(Str(sd.at("source").as_object().if_contains("messageId")), "om_dm1");
  const json::object& fd = EventLog::Data(*finished);
  EXPECT_EQ(Str(fd.if_contains("status")), "completed");
  EXPECT_EQ(Str(fd.at("source").as_object().if_contains("direction")), "outbound");
  // The started event names the message that came in, the finished event the card that went out.
  EXPECT_EQ(Str(fd.at("source").as_object().if_contains("messageId")), "om_sent_1");

  // The next message lands in the same session, the first turn before it; its image is fetched.
  sendFeishu(fake, feishuEvent("p2p", "oc_dm", "ou_owner", "om_dm2", "and now?", {}, "img_own"), "f-2");
  auto second = events.Wait("chat.run.finished", 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(Str(EventLog::Data(*second).if_contains("session_id")), session);
  auto bodies = modelBodies(api);
  // One request per run so far. The second must carry the question and the answer of the first
  // turn, which shows that the history was used and not just the session id.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(bodies[1], HasSubstr("hi bot"));
  EXPECT_THAT(bodies[1], HasSubstr("Hello from the bot"));

  // An unmentioned group message: no reply, no run, no model call.
  const std::size_t replies = fake.Count(isReply);
  // The words "no mention" double as a marker: they are searched for later in the model's requests
  // and in the files on disk.
  sendFeishu(fake, feishuEvent("group", "oc_other", "ou_x", "om_grp", "no mention"), "f-3");
  // Nor do a blocked stranger's or an unmentioned group image: neither is fetched nor saved.
  sendFeishu(fake, feishuEvent("p2p", "oc_spam", "ou_blocked", "om_spam", "look", {}, "img_spam"), "f-6");
  sendFeishu(fake, feishuEvent("group", "oc_other", "ou_x", "om_gimg", "no mention", {}, "img_grp"), "f-7");
  // Nor does someone the question was not put to, answering it.
  sendFeishu(fake, feishuEvent("group", "oc_team", "ou_intruder", "om_hijack", "no mention: ship it", "om_ask"), "f-5");
  // The member's reply to the desktop's question runs in the desktop's session; the chat only
  // hears that the answer went back there. Arriving after the group message, its run also shows
  // that those messages left nothing behind.
  sendFeishu(fake, feishuEvent("group", "oc_team", "ou_member", "om_ans", "yes, ship it", "om_ask"), "f-4");
  // Had one of the ignored messages started a run, that would be the third, and its session would
  // not be "desk".
  auto third = events.Wait("chat.run.started", 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(Str(EventLog::Data(*third).if_contains("session_id")), "desk");
  ASSERT_TRUE(events.Wait("chat.run.finished", 3));
  auto receipt = fake.WaitFor([](const Report& r) { return isPatch(r) && cardText(r) == "已收到，处理结果已回到发起询问的对话。"; });
  ASSERT_TRUE(receipt);
  EXPECT_EQ(fake.Count(isReply), replies + 1);
  EXPECT_EQ(fake.Count([](const Report& r) { return FakePlatform::IsHTTP(r, "/open-apis/im/v1/messages/om_grp/reply"); }), 0u);
  EXPECT_EQ(fake.Count([](const Report& r) { return FakePlatform::IsHTTP(r, "/open-apis/im/v1/messages/om_hijack/reply"); }), 0u);
  bodies = modelBodies(api);
  ASSERT_EQ(bodies.size(), 3u);
  // The model is told which question is being answered, by the summary stored with it.
  EXPECT_THAT(bodies[2], HasSubstr("[飞书确认回复 · 对应询问: ship it?"));
  EXPECT_THAT(bodies[2], Not(HasSubstr("no mention")));
  EXPECT_EQ(events.Count("chat.run.started"), 3u);
  const auto resource = [](const Report& r) {
    return r.at("ev") == "http" && std::string_view(r.at("path").as_string()).find("/resources/") != std::string_view::npos;
  };
  // Three images were sent, and only the one in the owner's direct message may have been
  // downloaded.
  ASSERT_EQ(fake.Count(resource), 1u);
  EXPECT_EQ(fake.All(resource)[0].at("path"), "/open-apis/im/v1/messages/om_dm2/resources/img_own");
  EXPECT_THAT(bodies[1], HasSubstr("[附件(image): pic.png -> "));

  stop(s);
  events.Join();
  // Nothing of the group message reached a session, the index or the log; the app secret
  // stays in the vault.
  const std::string all = allFiles(data);
  // Shows first that the search does reach stored messages; without it the absence checks below
  // would also pass on an empty text.
  EXPECT_THAT(all, HasSubstr("hi bot"));
  EXPECT_THAT(all, Not(HasSubstr("no mention")));
  EXPECT_THAT(all, Not(HasSubstr("oc_other")));
  EXPECT_THAT(all, Not(HasSubstr("ou_intruder")));
  EXPECT_THAT(all, Not(HasSubstr("img_spam")));
  std::size_t media_files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(base::Join(data.Path(), "channels", "media"))) {
    media_files += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(media_files, 1u);
  EXPECT_THAT(all, Not(HasSubstr("fs-app-secret-7731")));
  const std::string log = base::ReadFile(log_file, 8 << 20).value_or("");
  EXPECT_THAT(log, HasSubstr("channel.run.started"));
  EXPECT_THAT(log, HasSubstr("channel.inbound"));
}

// Every JSON file under the data directory parses, and every line of every JSON-lines file.
void expectDataParses(const testutil::TempDir& data) {
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data.Path())) {
    if (!e.is_regular_file()) continue;
    const std::string path = e.path().string();
    // Such a file is checked line by line, other JSON files as a whole, and files of other kinds,
    // such as logs, are skipped.
    const bool lines = path.ends_with(".jsonl");
    if (!lines && !path.ends_with(".json")) continue;
    ++files;
    const std::string text = base::ReadFile(path, 8 << 20).value_or("");
    if (!lines) {
      EXPECT_TRUE(base::ParseJSON(text)) << path;
      continue;
    }
    // A write that was cut off shows as a last line without its line break, even if what is there
    // happens to parse.
    EXPECT_TRUE(text.empty() || text.ends_with('\n')) << "torn last line: " << path;
    // Each pass parses up to the next line break and drops that part; without a break the rest is
    // taken whole and the loop ends. An empty line in between is parsed as well and fails.
    for (std::string_view rest = text; !rest.empty();) {
      const std::size_t nl = rest.find('\n');
      EXPECT_TRUE(base::ParseJSON(rest.substr(0, nl))) << path << ": " << rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  // Keeps the check from passing on a directory where it found nothing to parse.
  EXPECT_GT(files, 0u);
}

TEST(ServeHTTPBotChat, AServerKilledMidReplyLeavesDataThatParsesAndTheChatKeepsItsSession) {
  FakePlatform fake;
  if (!fake.Start()) GTEST_SKIP() << "node is not installed";
  ScopedEnv base_url("MOLVEK_FEISHU_API_BASE_URL", fake.Base().c_str());
  BotHome home({.Feishu = bot::FeishuConfig{.Enabled = true, .AppID = "cli_app", .AppSecret = "secret",
                                            .OwnerOpenID = "ou_owner"}});
  ASSERT_FALSE(home.bot_id.empty());
  auto& [api, env, data, bot_id] = home;
  base::Signal release;
  // One reply for each question; the middle one stays held, so the kill cannot come after its end.
  api.SetReplies({textReply("first answer"), twoPartReply("Half", " never sent", release), textReply("back again")});
  auto opened = [](const Report& r) { return r.at("ev") == "ws_open"; };

  std::string session;
  {
    ServedHTTP s(data);
    ASSERT_FALSE(s.url.empty());
    EventLog events(s);
    ASSERT_TRUE(fake.WaitFor(opened));
    sendFeishu(fake, feishuEvent("p2p", "oc_dm", "ou_owner", "om_k1", "first question"), "k-1");
    auto done = events.Wait("chat.run.finished");
    ASSERT_TRUE(done);
    session = Str(EventLog::Data(*done).if_contains("session_id"));
    // The second reply is streaming when the server is killed.
    sendFeishu(fake, feishuEvent("p2p", "oc_dm", "ou_owner", "om_k2", "second question"), "k-2");
    // The card showing "Half" proves that the run is under way and has already put out text when
    // the kill comes.
    ASSERT_TRUE(fake.WaitFor([](const Report& r) { return isPatch(r) && cardText(r) == "Half"; }));
    ASSERT_TRUE(s.child.Signal(SIGKILL));
    (void)s.child.Wait();
    events.Join();
  }
  // Released only now that the child is gone, so the rest of the answer cannot reach it.
  release.Close();
  // Checked before the restart, so that a repair made at start-up cannot hide a damaged file.
  expectDataParses(data);

  ServedHTTP s(data);
  ASSERT_FALSE(s.url.empty());
  EventLog events(s);
  // The fake still holds the report of the first connection, so the restarted child's is the
  // second.
  ASSERT_TRUE(fake.WaitFor(opened, 2));
  sendFeishu(fake, feishuEvent("p2p", "oc_dm", "ou_owner", "om_k3", "are you back?"), "k-3");
  auto done = events.Wait("chat.run.finished");
  ASSERT_TRUE(done);
  EXPECT_EQ(Str(EventLog::Data(*done).if_contains("session_id")), session);
  auto bodies = modelBodies(api);
  // The first answer, the one cut off and the new one: a fourth request would mean that the
  // restart had asked the interrupted question again.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_THAT(bodies[2], HasSubstr("first answer"));
  stop(s);
  events.Join();
  expectDataParses(data);
}

// ---- Slack ----

std::string slackField(const json::object& call, std::string_view key) {
  // The marker sets a field that was not sent apart from one sent empty.
  const json::value* v = call.at("fields").as_object().if_contains(key);
  if (v == nullptr) return "<absent>";
  return v->is_string() ? std::string(v->as_string()) : json::serialize(*v);
}

TEST(ServeHTTPBotChat, SlackMentionGetsEyesOnAndOffAndAThreadReplyUpdatedInPlace) {
  namespace slack = channels::slack;
  auto fake = slack::testing::FakeSlack::Start();
  if (!fake) GTEST_SKIP() << "node is not installed";
  ScopedEnv base_url("MOLVEK_SLACK_API_BASE_URL", fake->APIURL().c_str());
  BotHome home({.Slack = bot::SlackConfig{.Enabled = true, .AppToken = "xapp-test", .BotToken = "xoxb-test",
                                          .OwnerUserID = "UOWN"}});
  ASSERT_FALSE(home.bot_id.empty());
  auto& [api, env, data, bot_id] = home;
  base::Signal release;
  api.SetReply(twoPartReply("Working on **it**", ", done", release));

  ServedHTTP s(data);
  ASSERT_FALSE(s.url.empty());
  EventLog events(s);
  ASSERT_TRUE(fake->WaitFor([](const json::object& o) { return slack::testing::FakeSlack::Is(o, "ws-open"); }));
  const std::string channel = "C0123456789", ts = "1700000000.000200";
  // The sender U1 is not the configured owner, and the text addresses the bot by a mention in a
  // channel.
  json::object msg = slack::testing::Message(channel, ts, "U1", "<@UBOT> please check");
  msg["channel_type"] = "channel";
  fake->Send(slack::testing::EventsEnvelope("E1", std::move(msg)));
  // The rest of the answer is held until the first part has been posted, so the post and the
  // update are two calls with known texts.
  auto posted = fake->WaitFor([](const json::object& o) {
    return slack::testing::FakeSlack::Is(o, "http") && o.at("method") == "chat.postMessage";
  });
  ASSERT_TRUE(posted);
  release.Close();
  auto finished = events.Wait("chat.run.finished");
  ASSERT_TRUE(finished);
  // The eyes may come off after the run's end has been reported, so the calls are collected only
  // once the removal is in.
  ASSERT_TRUE(fake->WaitFor([](const json::object& o) {
    return slack::testing::FakeSlack::Is(o, "http") && o.at("method") == "reactions.remove";
  }));

  std::vector<json::object> calls;
  std::vector<std::string> methods;
  for (auto& o : fake->Lines("http")) {
    const std::string m(o.at("method").as_string());
    // Drops calls such as those that open the connection. conversations.replies is kept on
    // purpose: it is not in the expected list, so fetching the thread would fail the exact match
    // below.
    if (m.starts_with("reactions.") || m.starts_with("chat.") || m == "conversations.replies") {
      methods.push_back(m);
      calls.push_back(std::move(o));
    }
  }
  ASSERT_THAT(methods, ElementsAre("reactions.add", "chat.postMessage", "chat.update", "reactions.remove"));
  EXPECT_EQ(slackField(calls[0], "name"), "eyes");
  EXPECT_EQ(slackField(calls[0], "timestamp"), ts);
  EXPECT_EQ(slackField(calls[3], "name"), "eyes");
  EXPECT_EQ(slackField(calls[1], "thread_ts"), ts);
  // The model's double asterisks become Slack's single ones, in the first post as well as in the
  // update.
  EXPECT_EQ(slackField(calls[1], "text"), "Working on *it*");
  EXPECT_EQ(slackField(calls[2], "ts"), "1700000000.000100");  // the posted reply, in place
  EXPECT_EQ(slackField(calls[2], "text"), "Working on *it*, done");
  // The calls kept here must use the bot token; the app token would show as xapp-test.
  for (const auto& c : calls) EXPECT_EQ(c.at("auth"), "Bearer xoxb-test");

  auto started = events.Wait("chat.run.started");
  ASSERT_TRUE(started);
  const json::object& src = EventLog::Data(*started).at("source").as_object();
  EXPECT_EQ(Str(src.if_contains("channel")), "slack");
  EXPECT_EQ(Str(EventLog::Data(*finished).if_contains("status")), "completed");
  stop(s);
  events.Join();
}

// ---- WeCom ----

TEST(ServeHTTPBotChat, WeComOwnersDirectMessageIsAnsweredWithItsRequestID) {
  namespace wecom = channels::wecom;
  auto fake = wecom::testing::WeComFake::Start();
  if (!fake) GTEST_SKIP() << "node is not installed";
  // The socket address is part of the bot's own settings, not of the environment, so the fake has
  // to be up before the bot is written.
  BotHome home({.WeCom = bot::WeComBindingConfig{.Enabled = true, .BotID = "wb1", .Secret = "s",
                                                 .WebsocketURL = fake->WsURL(), .OwnerUserID = "boss"}});
  ASSERT_FALSE(home.bot_id.empty());
  auto& [api, env, data, bot_id] = home;
  api.SetReply(textReply("收到"));

  ServedHTTP s(data);
  ASSERT_FALSE(s.url.empty());
  EventLog events(s);
  // The message is pushed only after the child has subscribed, as there is no one to receive it
  // earlier.
  ASSERT_TRUE(fake->WaitFrame("aibot_subscribe", 1));
  fake->Push({{"cmd", "aibot_msg_callback"},
              {"headers", {{"req_id", "req-77"}}},
              {"body", json::parse(R"({"msgid":"m1","chattype":"single","from":{"userid":"boss"},"text":{"content":"hi"}})")}});
  auto respond = fake->WaitFrame("aibot_respond_msg", 1);
  ASSERT_TRUE(respond);
  // The answer has to repeat the request id of the callback, which ties it to the message it
  // replies to.
  EXPECT_EQ(respond->at("headers").at("req_id"), "req-77");
  EXPECT_THAT(json::serialize(respond->at("body")), HasSubstr("收到"));
  auto finished = events.Wait("chat.run.finished");
  ASSERT_TRUE(finished);
  EXPECT_EQ(Str(EventLog::Data(*finished).at("source").as_object().if_contains("channel")), "wecom");
  auto bodies = modelBodies(api);
  ASSERT_EQ(bodies.size(), 1u);
  // The pushed message carries no display name, so the user id stands in both places of the
  // heading given to the model.
  EXPECT_THAT(bodies[0], HasSubstr("[来自企业微信 · boss (boss) · 私聊"));
  stop(s);
  events.Join();
}

}  // namespace
}  // namespace molvek::cli
