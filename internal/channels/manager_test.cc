/*
 * Drives a whole Manager over a temporary directory and a fake clock, and judges it by what calls
 * return, which events reach a subscriber and what lies on disk. The fixture subscribes before any
 * message goes in, so a test can drain the queue, act, and drain again to see just the events of
 * that step. Text held for batching is forced out with Close, which also ends the event queue.
 * Because time comes from the fake clock, timestamps and file names can be compared exactly.
 */
#include "internal/channels/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json_record.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::channels {
namespace {

using namespace std::chrono_literals;

// The manager gets a pointer to clock_ and the path of dir_. Members are destroyed in reverse
// order, so hub_ must stay declared after both, or its destructor would run when they are already
// gone.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The padded path lets FoldersAndDeduplication check that DataDir comes back trimmed.
    hub_ = NewManager({.DataDir = " " + dir_.Path() + " ", .Clock = &clock_});
    std::tie(events_, unsubscribe_) = hub_->SubscribeEvents(0);
  }
  // Empties the queue without waiting, so it returns just what was published before the call.
  // Ignoring the result is how tests clear the events of earlier steps.
  std::vector<Event> Drain() {
    std::vector<Event> out;
    while (auto e = events_->TryRecv()) out.push_back(std::move(*e));
    return out;
  }
  // The sender is fixed. A message sent without an id is never treated as a repeat, so tests pass
  // an id only where deduplication matters.
  base::Result<IngestResult> Ingest(std::string kind, std::string ref, std::string text, std::string id = "") {
    return hub_->IngestInbound(base::Background(), InboundMessage{.ChannelKind = std::move(kind),
                                                                  .ChannelRef = std::move(ref),
                                                                  .SenderID = "u1",
                                                                  .MessageID = std::move(id),
                                                                  .Text = std::move(text)});
  }

  testutil::TempDir dir_;
  testutil::FakeClock clock_;
  std::unique_ptr<Manager> hub_;
  EventQueue events_;
  std::function<void()> unsubscribe_;
};

TEST_F(ManagerTest, FoldersAndDeduplication) {
  EXPECT_EQ(hub_->DataDir(), dir_.Path());
  EXPECT_EQ(hub_->MediaDir(), dir_.Path() + "/channels/media");
  EXPECT_EQ(hub_->Bindings().Path(), dir_.Path() + "/channels/bindings.json");

  auto first = Ingest("wecom", "chat", "hi", "m1");
  ASSERT_TRUE(first);
  // Uses a hand-made result, not the returned one, to pin the JSON form: fields left at their
  // defaults, such as the command, are omitted.
  EXPECT_EQ(*base::ToJSON(IngestResult{.Accepted = true, .Batched = true, .IsNew = true}),
            R"({"accepted":true,"batched":true,"is_new":true})");
  EXPECT_TRUE(first->Accepted && first->Batched && first->IsNew);
  Drain();
  // Kind and message id are normalised before the lookup, so the padded and differently cased pair
  // still counts as the first message.
  auto again = Ingest(" WeCom ", "chat", "hi", " m1 ");
  ASSERT_TRUE(again);
  EXPECT_EQ(*base::ToJSON(*again), R"({"accepted":false,"deduplicated":true})");
  EXPECT_TRUE(Drain().empty());  // nothing else happens
  // The id is remembered per kind: "m1" from another channel is a new message. The two messages
  // without an id below are both accepted although their text is equal.
  EXPECT_TRUE(Ingest("slack", "chat", "hi", "m1")->Accepted);
  EXPECT_TRUE(Ingest("wecom", "chat", "no id")->Accepted);
  EXPECT_TRUE(Ingest("wecom", "chat", "no id")->Accepted);
  // By 301 seconds the remembered id has expired, so the same message is taken again.
  clock_.Advance(301s);
  EXPECT_TRUE(Ingest("wecom", "chat", "hi", "m1")->Accepted);

  auto bad = Ingest(" ", "chat", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid channel input: channel_kind and channel_ref are required");
}

TEST_F(ManagerTest, IncomingEventAndBatch) {
  auto r = Ingest("feishu", "feishu:oc_1", "hello <b>", "m1");
  ASSERT_TRUE(r);
  auto ev = Drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "incoming");
  EXPECT_EQ(ev[0].ConversationID, r->Binding->ConversationID);
  EXPECT_EQ(ev[0].Timestamp, "2026-01-02T03:04:05Z");
  // The message waits for its batch, yet the "incoming" event is already out. The angle brackets
  // must appear unescaped in the JSON.
  EXPECT_EQ(*base::ToJSON(ev[0].Data),
            R"({"is_new":true,"media_count":0,"message_id":"m1","sender_id":"u1","text":"hello <b>"})");
  ASSERT_TRUE(hub_->Close(base::Background()));  // the pending text leaves as a batch first
  ev = Drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "batch");
  EXPECT_EQ(ev[0].ChannelRef, "feishu:oc_1");
  EXPECT_EQ(ev[0].ConversationID, r->Binding->ConversationID);
  EXPECT_EQ(ev[0].Data.at("text"), "hello <b>");
  EXPECT_EQ(ev[0].Data.at("message_ids").as_array().size(), 1u);
  EXPECT_EQ(ev[0].Data.at("media_count"), 0);
  // With no attachments the "media" key is left out altogether, while "media_count" is still
  // present as 0.
  EXPECT_FALSE(ev[0].Data.contains("media"));
  EXPECT_EQ(ev[0].Data.at("binding").at("conversation_id").as_string(), r->Binding->ConversationID);
  EXPECT_FALSE(events_->Recv(base::Background()).has_value());  // the queue was closed

  // After Close a message the batcher would drop is refused instead of answered "batched".
  auto late = Ingest("feishu", "feishu:oc_1", "late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "channels service unavailable: hub closed");
  EXPECT_TRUE(base::Is(late.error(), ErrUnavailable()));
  // Closing twice is allowed and succeeds again.
  EXPECT_TRUE(hub_->Close(base::Background()));
}

TEST_F(ManagerTest, SlashCommands) {
  auto first = Ingest("feishu", "c", "text waiting in the batch");
  const std::string conv = first->Binding->ConversationID;
  Drain();
  // The "@bot" suffix is cut off before the command is matched, so this is plain "new". It binds
  // the chat to a fresh conversation, hence IsNew and a conversation id that differs from conv.
  auto reset = Ingest("feishu", "c", "/new@bot");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->Command, "new");
  EXPECT_TRUE(reset->IsNew);
  EXPECT_FALSE(reset->Batched);
  EXPECT_NE(reset->Binding->ConversationID, conv);
  auto ev = Drain();
  // One event only: the text that was waiting produced no "batch" event when the command came in.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "command");
  EXPECT_EQ(ev[0].ConversationID, reset->Binding->ConversationID);
  EXPECT_EQ(ev[0].Data.at("command"), "new");
  EXPECT_EQ(ev[0].Data.at("is_new"), true);
  EXPECT_FALSE(ev[0].Data.contains("meta"));

  // Unlike "/new", "/help" keeps the current conversation. In a chat seen for the first time it
  // still creates the binding, so IsNew is true there. Commands match in any case.
  auto help = Ingest("feishu", "c", "/help");
  EXPECT_FALSE(help->IsNew);
  EXPECT_EQ(help->Binding->ConversationID, reset->Binding->ConversationID);
  EXPECT_TRUE(Ingest("feishu", "fresh", "/HELP")->IsNew);
  // The whole word has to match: "/newest" merely begins with a command, so it is batched like
  // ordinary text.
  EXPECT_TRUE(Ingest("feishu", "c", "/newest")->Batched);
  Drain();
  // The text before /new never leaves as a batch; /newest does.
  ASSERT_TRUE(hub_->Close(base::Background()));
  ev = Drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Data.at("text"), "/newest");
}

TEST_F(ManagerTest, ExternalStatus) {
  // Status names are matched exactly, so a capital letter is enough for refusal. The message
  // quotes the value with escapes, which keeps a quote or line break in it from garbling the
  // error.
  auto bad = hub_->UpdateExternalStatus("x", "Connected", "", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid channel input: invalid status \"Connected\"");
  bad = hub_->UpdateExternalStatus("x", "a\"b\n", "", {});
  EXPECT_EQ(bad.error().Message(), "invalid channel input: invalid status \"a\\\"b\\n\"");
  EXPECT_EQ(hub_->UpdateExternalStatus(" ", "connected", "", {}).error().Message(),
            "invalid channel input: channel kind is required");
  boost::json::object details;
  // Inserted as z then a, but expected as a then z: the JSON output sorts object keys.
  details["z"] = 1;
  details["a"] = 2;
  // The kind is trimmed and lower-cased and the error text trimmed, as the expected JSON shows.
  auto s = hub_->UpdateExternalStatus(" Web ", "error", " boom ", details);
  ASSERT_TRUE(s);
  EXPECT_EQ(*base::ToJSON(*s),
            R"({"kind":"web","status":"error","error":"boom","external":true,"updated_at":"2026-01-02T03:04:05Z","details":{"a":2,"z":1}})");
  auto ev = Drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(*base::ToJSON(ev[0]),
            R"({"type":"status","channel":"web","timestamp":"2026-01-02T03:04:05Z","data":{"details":{"a":2,"z":1},"error":"boom","external":true,"status":"error"}})");
  EXPECT_EQ(hub_->Status("WEB")->Status, "error");
  EXPECT_EQ(hub_->Status("nope").error().Message(), "channel not found: nope");

  // A pushed message makes an unseen kind appear connected; a known status stays.
  ASSERT_TRUE(hub_->UpdateExternalStatus("tg", "disconnected", "", {}));
  ASSERT_TRUE(hub_->IngestExternalMessage(base::Background(), " TG ", {.ChannelKind = "ignored", .ChannelRef = "r"}));
  ASSERT_TRUE(hub_->IngestExternalMessage(base::Background(), "line", {.ChannelRef = "r", .Text = "x"}));
  auto list = hub_->ListChannels();
  // The three kinds are "line", "tg" and "web", listed in name order and not in the order they
  // appeared.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Kind, "line");
  EXPECT_EQ(list[0].Status, "connected");
  EXPECT_TRUE(list[0].External);
  EXPECT_EQ(list[1].Kind, "tg");
  EXPECT_EQ(list[1].Status, "disconnected");
  // The kind passed as an argument wins over the one inside the message: the binding sits under
  // "tg", not "ignored".
  EXPECT_TRUE(hub_->Bindings().Get("tg", "r"));
  EXPECT_EQ(hub_->IngestExternalMessage(base::Background(), "", {.ChannelRef = "r"}).error().Message(),
            "invalid channel input: channel kind is required");
}

// The hub has no adapter of its own here. Even "web", whose status was pushed from outside, is
// "not found" for requests that need one, because an external status only reports on a channel.
TEST_F(ManagerTest, OwnChannelRequestsAreRefused) {
  const base::Context ctx;
  ASSERT_TRUE(hub_->UpdateExternalStatus("web", "connected", "", {}));
  for (std::string kind : {"slack", " Web "}) {
    const std::string want = "channel not found: " + normalizeKind(kind);
    EXPECT_EQ(hub_->Connect(ctx, kind, "{}").error().Message(), want);
    EXPECT_EQ(hub_->Disconnect(ctx, kind).error().Message(), want);
    EXPECT_EQ(hub_->Logout(ctx, kind).error().Message(), want);
    auto sent = hub_->SendText(ctx, {.Channel = kind, .Text = "hi"});
    EXPECT_EQ(sent.error().Message(), want);
    EXPECT_TRUE(base::Is(sent.error(), ErrChannelNotFound()));
  }
  EXPECT_EQ(hub_->Connect(ctx, " ", "").error().Message(), "invalid channel input: channel kind is required");
  EXPECT_EQ(hub_->SendText(ctx, {.Text = "hi"}).error().Message(), "invalid channel input: channel is required");
  // Input is checked before the channel is looked up: "x" is unknown too, but the blank text is
  // what gets reported.
  EXPECT_EQ(hub_->SendText(ctx, {.Channel = "x", .Text = " "}).error().Message(),
            "invalid channel input: text is required");
  // An empty request is no error here: the call succeeds and both halves of the returned pair test
  // false.
  auto native = hub_->TryNativeChannelSend(ctx, {});
  ASSERT_TRUE(native);
  EXPECT_FALSE(native->second);
  EXPECT_FALSE(native->first);
}

TEST_F(ManagerTest, Destinations) {
  const base::Context ctx;
  ASSERT_TRUE(hub_->Bindings().Put("wecom", {.ChannelRef = "wecom:b", .Title = "Bee"}));
  ASSERT_TRUE(hub_->Bindings().Put("wecom", {.ChannelRef = "a"}));
  // Destinations come from the bindings alone, as no status was ever set for this kind. The chat
  // id is the reference without its "wecom:" prefix, so "wecom:b" gives "b", and a missing title
  // drops "display_name".
  auto d = hub_->ListDestinations(ctx, "WECOM");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ(*base::ToJSON(*d), R"([{"chat_id":"a","channel_ref":"a"},{"chat_id":"b","channel_ref":"wecom:b","display_name":"Bee"}])");
  EXPECT_EQ(hub_->ListDestinations(ctx, "none").error().Message(), "channel not found: none");
  // A kind with a status but no bindings is known, so the answer changes from an error to an empty
  // list.
  ASSERT_TRUE(hub_->UpdateExternalStatus("none", "qr", "", {}));
  EXPECT_TRUE(hub_->ListDestinations(ctx, "none")->empty());
}

TEST_F(ManagerTest, SlowSubscriberLosesOnlyItsOwnEvents) {
  // This queue has room for one event. Of the three published, it keeps one and loses two, while
  // the fixture's queue receives all three.
  auto [slow, unsub_slow] = hub_->SubscribeEvents(1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hub_->UpdateExternalStatus("k", "connecting", "", {}));
  EXPECT_EQ(Drain().size(), 3u);
  EXPECT_TRUE(slow->TryRecv().has_value());
  EXPECT_FALSE(slow->TryRecv().has_value());
  unsub_slow();
  unsub_slow();  // a second call does nothing
  // A timestamp that is already filled in is passed through unchanged.
  hub_->PublishEvent({.Type = "status", .Channel = "k", .Timestamp = "set"});
  EXPECT_EQ(Drain().at(0).Timestamp, "set");
  EXPECT_FALSE(slow->TryRecv().has_value());
}

TEST_F(ManagerTest, CorruptBindingsSurviveTheHub) {
  // The old manager must be gone before the broken file is written, so that two managers never
  // share the directory. events_ still belongs to the old one, so Drain would show nothing from
  // the new hub.
  hub_.reset();
  dir_.WriteFile("channels/bindings.json", "{\"version\":1,\"channels\":{\"k\":");
  hub_ = NewManager({.DataDir = dir_.Path(), .Clock = &clock_});
  // A truncated bindings file must not stop the hub from working. The broken bytes are kept under
  // a name ending in the clock's milliseconds, which the fake clock makes predictable.
  ASSERT_TRUE(Ingest("k", "r", "hello"));
  EXPECT_EQ(dir_.ReadFile("channels/bindings.json.corrupt-" + std::to_string(base::UnixMilli(clock_.Now()))),
            "{\"version\":1,\"channels\":{\"k\":");
}

}  // namespace
}  // namespace molvek::channels
