/*
 * Checks the address helpers and message readers on small tables of inputs, with no client or
 * network. Addresses vary in case, spacing, prefix and device suffix to show which differences are
 * removed and which are kept. Messages are built by hand, with WithContext placing the context in
 * extended text.
 */
#include "internal/channels/whatsapp/messages.h"

#include <gtest/gtest.h>

#include "internal/base/json_record.h"
#include "internal/base/strconv.h"

namespace molvek::channels::whatsapp {
namespace {

TEST(JIDTest, NormalizeKeepsUserAndLowerCasesServer) {
  // Only the server is lower-cased, so "Ab.1" keeps its capital and its ".1". The rows lacking a
  // user or server come back trimmed but not otherwise changed.
  const std::pair<std::string, std::string> rows[] = {
      {"  15550001:12@S.WhatsApp.NET ", "15550001@s.whatsapp.net"},
      {"Ab.1:2@LID", "Ab.1@lid"},
      {"@s.whatsapp.net", "@s.whatsapp.net"},
      {"15550001@", "15550001@"},
      {" no-at ", "no-at"},
      {"", ""},
      {" :3@g.us", ":3@g.us"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(NormalizeJID(in), want) << in;
}

TEST(JIDTest, ChatTypesRefsAndTitles) {
  const std::pair<std::string, std::string> types[] = {
      {"123-456@G.US", "group"}, {"1555@s.whatsapp.net", "direct"}, {"abc@lid", "direct"},
      {"status@broadcast", "other"}, {"1@newsletter", "other"}, {"g.us", "other"}, {"", "other"},
  };
  for (const auto& [in, want] : types) EXPECT_EQ(ChatTypeFromJID(in), want) << in;

  // Prefix and address each contain a colon: the first is removed with the prefix, the second
  // starts the device part that is cut.
  EXPECT_EQ(ToChannelRef(" WhatsApp:1555:2@S.WHATSAPP.NET "), "whatsapp:1555@s.whatsapp.net");
  EXPECT_EQ(ToChannelRef("   "), "");
  EXPECT_EQ(ToChannelRef("whatsapp:"), "");
  for (std::string j : {"1555@s.whatsapp.net", " x:1@LID", "12-34@g.us", "plain", "whatsapp:abc@lid"}) {
    // One of the inputs already has the prefix, so it is stripped on the expected side as well.
    EXPECT_EQ(StripChannelRef(ToChannelRef(j)), NormalizeJID(StripChannelRef(j))) << j;
  }
  EXPECT_EQ(StripChannelRef("WHATSAPP:1555@s.whatsapp.net"), "1555@s.whatsapp.net");
  EXPECT_EQ(DefaultConversationTitle("12-34@g.us"), "WhatsApp 群 · 12-34@g.us");
  EXPECT_EQ(DefaultConversationTitle("1555:3@s.whatsapp.net"), "WhatsApp · 1555@s.whatsapp.net");
}

TEST(JIDTest, TargetsNeedAUserAndAServer) {
  auto ok = parseTargetJID("whatsapp:1555.2:7@s.whatsapp.net");
  ASSERT_TRUE(ok);
  // Normalizing removes ":7" but leaves ".2"; the agent part goes only when the parsed address is
  // reduced to its user form.
  EXPECT_EQ(ok->String(), "1555@s.whatsapp.net");
  // "@s.whatsapp.net" and "1555@" pass through normalizing unchanged and are refused for their
  // empty part.
  for (std::string bad : {"", "no-server", "@s.whatsapp.net", "1555@"}) {
    auto r = parseTargetJID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidInput()));
    EXPECT_EQ(r.error().Message(), "invalid channel input: invalid whatsapp jid " + base::Quote(bad));
  }
}

Message WithContext(std::vector<std::string> mentions, std::string participant, bool quoted) {
  Message m;
  ContextInfo ctx;
  ctx.MentionedJIDs = std::move(mentions);
  ctx.Participant = std::move(participant);
  // An empty message is enough, since the trigger only asks whether a quoted message is present.
  if (quoted) ctx.QuotedMessage = std::make_shared<Message>();
  m.ExtendedText = ExtendedTextMessage{"hi", ctx};
  return m;
}

TEST(MessageTest, GroupTriggers) {
  const std::vector<std::string> own = {"15550001@s.whatsapp.net", "9990001@lid"};
  struct Row {
    Message msg;
    std::string want;
  };
  Message plain;
  plain.Conversation = "hello all";
  Message image_ctx;
  image_ctx.Image = MediaMessage{};
  // The context sits on the image, with no extended text, to cover the search through the media
  // parts.
  image_ctx.Image->Context = ContextInfo{{"9990001@LID"}, "", nullptr};
  // The rows with the bot as participant show the rule: with a quoted message it is a reply,
  // without one nothing, and with a mention as well the mention wins.
  const Row rows[] = {
      {plain, ""},
      {WithContext({"15550001:4@S.WHATSAPP.NET"}, "", false), "mention"},
      {WithContext({"9990001@lid"}, "", false), "mention"},
      {WithContext({}, "15550001:2@s.whatsapp.net", true), "quoted-reply"},
      {WithContext({}, "15550001@s.whatsapp.net", false), ""},
      {WithContext({"15550001@s.whatsapp.net"}, "15550001@s.whatsapp.net", true), "mention"},
      {WithContext({"someone@s.whatsapp.net"}, "other@s.whatsapp.net", true), ""},
      {image_ctx, "mention"},
  };
  for (const Row& r : rows) EXPECT_EQ(DetectGroupTrigger(&r.msg, own), r.want);
  // The same message is a mention in the table; without own addresses there is nothing to match.
  EXPECT_EQ(DetectGroupTrigger(&rows[1].msg, {}), "");
  EXPECT_EQ(DetectGroupTrigger(nullptr, own), "");
}

TEST(MessageTest, TextAndSelfChat) {
  Message m;
  // A blank conversation must be passed over, so the image caption is found, ahead of the
  // document's.
  m.Conversation = "  ";
  m.Image = MediaMessage{};
  m.Image->Caption = "  a caption ";
  m.Document = MediaMessage{};
  m.Document->Caption = "doc";
  EXPECT_EQ(ExtractMessageText(&m), "a caption");
  // Extended text comes before captions, so adding it changes the answer.
  m.ExtendedText = ExtendedTextMessage{" extended ", std::nullopt};
  EXPECT_EQ(ExtractMessageText(&m), "extended");
  EXPECT_EQ(ExtractMessageText(nullptr), "");

  const std::vector<std::string> own = {"15550001@s.whatsapp.net", "9990001@lid"};
  MessageEvent e;
  e.Chat = *ParseJID("15550001:3@s.whatsapp.net");
  EXPECT_TRUE(IsSelfChat(&e, own));
  e.Chat = *ParseJID("other@lid");
  EXPECT_FALSE(IsSelfChat(&e, own));
  // Chat is still the foreign address, so only RecipientAlt can make this a self chat.
  e.RecipientAlt = *ParseJID("9990001@lid");
  EXPECT_TRUE(IsSelfChat(&e, own)) << "the alternative recipient address counts";
  EXPECT_FALSE(IsSelfChat(&e, {}));
}

TEST(MessageTest, InboundEventJSONLeavesOutEmptyOptionalFields) {
  InboundEvent e;
  e.BotID = "b";
  e.ChatType = "direct";
  e.Timestamp = "2026-01-02T03:04:05Z";
  auto json = base::ToJSON(e);
  ASSERT_TRUE(json);
  // The sender name, group trigger and media are left out when empty, while empty required fields
  // such as message_id are still written as "".
  EXPECT_EQ(*json,
            R"({"bot_id":"b","message_id":"","chat_jid":"","channel_ref":"","chat_type":"direct","sender_jid":"",)"
            R"("is_from_me":false,"is_self_chat":false,"text":"","timestamp":"2026-01-02T03:04:05Z"})");
}

}  // namespace
}  // namespace molvek::channels::whatsapp
