// Message callbacks to inbound events, and the replies and sends that answer them.
#include <utility>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/channels/wecom/adapter.h"

namespace molvek::channels::wecom {
namespace json = boost::json;
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The first of the keys whose value, read as text, is not blank; trimmed.
std::string FirstText(const json::object* obj, std::initializer_list<std::string_view> keys) {
  if (obj == nullptr) return {};
  for (std::string_view k : keys) {
    std::string v = Trimmed(asString(obj->if_contains(k)));
    if (!v.empty()) return v;
  }
  return {};
}

std::string FirstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!base::TrimSpace(v).empty()) return Trimmed(v);
  }
  return {};
}

}  // namespace

void Adapter::handleCallbackFrame(const base::Context& ctx, const Frame& frame) {
  std::string wecom_bot_id;
  BotInboundHandler handler;
  BotInboundTest answers;
  {
    std::lock_guard lock(mu_);
    awaitingCallbackRecovery_ = false;
    callbackRecoveryStarted_ = {};
    wecom_bot_id = cfg_.BotID;
    handler = botHandler_;
    answers = botAnswers_;
  }
  if (!frame.Body) return;
  const json::object& body = *frame.Body;
  const json::value* from_v = body.if_contains("from");
  const json::object* from = from_v == nullptr ? nullptr : from_v->if_object();

  BotInboundEvent ev;
  ev.SenderID = FirstNonBlank({FirstText(from, {"userid"}), FirstText(&body, {"userid"})});
  ev.SenderName = FirstNonBlank({FirstText(from, {"name", "username"}), FirstText(&body, {"sender_name"})});
  ev.ChatType = base::ToLower(FirstText(&body, {"chattype"})) == "group" ? "group" : "direct";
  ev.ChatID = FirstNonBlank({FirstText(&body, {"chatid"}), ev.SenderID});
  ev.ChatName = FirstText(&body, {"chatname", "chat_name"});
  if (ev.ChatID.empty()) return;
  ev.ConversationKey = resolveConversationKey(ev.ChatID, ev.SenderID, ev.ChatType);
  if (ev.ConversationKey.empty()) return;
  ev.ChannelRef = toChannelRef(ev.ConversationKey);
  ev.ReqID = frame.ReqID();
  ev.MessageID = FirstNonBlank({FirstText(&body, {"msgid"}), ev.ReqID});
  {
    std::lock_guard lock(mu_);
    if (!ev.MessageID.empty() && !ev.ReqID.empty()) replies_.replyReqIDs.Set(ev.MessageID, ev.ReqID);
    if (!ev.ReqID.empty()) replies_.lastChatReqIDs.Set(ev.ChatID, ev.ReqID);
  }
  ev.Text = ExtractMessageText(body);
  const std::vector<MediaRef> refs = CollectMediaRefs(body);
  if (ev.Text.empty() && refs.empty()) return;
  // Nobody would see the event: store no files for it.
  if (!handler) return;
  ev.BotID = molvekBotID_;
  ev.WeComBotID = wecom_bot_id;
  ev.ReceivedAt = clock_.Now();

  if (!refs.empty() && !mediaDir_.empty()) {
    // Asked before anything is fetched: a message the bot does not answer leaves no file behind.
    const bool fetch = !answers || answers(ctx, ev);
    const std::string session = molvekBotID_.empty() ? ev.ConversationKey : molvekBotID_ + "-" + ev.ConversationKey;
    for (std::size_t i = 0; i < refs.size() && i < kMaxSavedAttachmentsPerMessage; ++i) {
      const MediaRef& ref = refs[i];
      if (!fetch) {
        ev.Media.push_back(attachmentNotFetched(ref.Kind, FirstNonBlank({ref.Filename, ref.Kind})));
        continue;
      }
      if (!mediaSlots_.Send(ctx, true)) {
        ev.Media.push_back(MediaAttachment{.Kind = ref.Kind, .Name = FirstNonBlank({ref.Filename, ref.Kind}),
                                           .URL = ref.URL, .Skipped = true, .SkipReason = "WeCom websocket closed"});
        continue;
      }
      auto att = fetchAndSaveMedia(ctx, mediaFetchOptions{.URL = ref.URL,
                                                          .Base64Data = ref.Base64Data,
                                                          .AESKey = ref.AESKey,
                                                          .Kind = ref.Kind,
                                                          .Filename = ref.Filename,
                                                          .MediaDir = mediaDir_,
                                                          .SessionID = session,
                                                          .HTTPClient = httpClient_});
      (void)mediaSlots_.TryRecv();
      if (att) {
        ev.Media.push_back(std::move(*att));
        continue;
      }
      ev.Media.push_back(MediaAttachment{.Kind = ref.Kind,
                                         .Name = FirstNonBlank({ref.Filename, ref.Kind}),
                                         .URL = ref.URL,
                                         .Skipped = true,
                                         .SkipReason = att.error().Message()});
    }
    if (refs.size() > kMaxSavedAttachmentsPerMessage) {
      ev.Media.push_back(attachmentsLeftOut(refs.size() - kMaxSavedAttachmentsPerMessage));
    }
  }
  if (ev.Text.empty() && ev.Media.empty()) return;
  handler(ctx, ev);
}

base::Result<std::pair<std::string, std::string>> Adapter::resolveSendDestination(std::string_view destination) const {
  const std::string dest = Trimmed(destination);
  if (dest.empty() || dest == "home" || dest == "default") {
    std::string def_ref, owner;
    {
      std::lock_guard lock(mu_);
      def_ref = cfg_.DefaultSendChannelRef;
      owner = cfg_.OwnerUserID;
    }
    if (!base::TrimSpace(def_ref).empty()) return std::pair{toChannelRef(def_ref), extractChatIDFromRef(def_ref)};
    if (!base::TrimSpace(owner).empty()) return std::pair{toChannelRef(owner), Trimmed(owner)};
    return base::Unexpected(base::Errorf("%w: no authorized WeCom conversation available", ErrInvalidInput()));
  }
  std::string ref = toChannelRef(dest);
  std::string chat = extractChatIDFromRef(ref);
  if (chat.empty()) {
    return base::Unexpected(base::Errorf("%w: invalid WeCom destination %q", ErrInvalidInput(), destination));
  }
  return std::pair{std::move(ref), std::move(chat)};
}

base::Result<SendResult> Adapter::SendText(const base::Context& ctx, std::string_view destination,
                                           std::string_view text) {
  const std::vector<std::string> chunks = ChunkMarkdown(text, kMaxChunkRunes);
  if (chunks.empty()) return base::Unexpected(base::Errorf("%w: message text is empty", ErrInvalidInput()));
  MOLVEK_ASSIGN_OR_RETURN(auto dest, resolveSendDestination(destination));
  std::string message_id;
  for (const std::string& chunk : chunks) {
    json::object body{{"chatid", dest.second}, {"msgtype", "markdown"}, {"markdown", json::object{{"content", chunk}}}};
    MOLVEK_ASSIGN_OR_RETURN(Frame resp, tracker_.sendRequest(ctx, kCmdSendMsg, std::move(body)));
    MOLVEK_RETURN_IF_ERROR(assertFrameSuccess(resp, "send markdown"));
    if (std::string id = extractResponseMessageID(resp); !id.empty()) message_id = std::move(id);
  }
  return SendResult{.Channel = "wecom", .ChannelRef = dest.first, .MessageID = message_id, .Duplicate = false};
}

base::Result<SendResult> Adapter::Reply(const base::Context& ctx, const ReplyRequest& req) {
  const std::vector<std::string> chunks = ChunkMarkdown(req.Text, kMaxChunkRunes);
  if (chunks.empty()) return base::Unexpected(base::Errorf("%w: reply text is empty", ErrInvalidInput()));
  std::string chat_id = Trimmed(req.ChatID);
  const std::string ref_in = Trimmed(req.ChannelRef);
  if (chat_id.empty() && !ref_in.empty()) chat_id = extractChatIDFromRef(ref_in);
  const bool group = base::ToLower(base::TrimSpace(req.ChatType)) == "group";
  std::string req_id = Trimmed(req.ReqID);
  if (req_id.empty()) {
    std::lock_guard lock(mu_);
    req_id = replies_.lookupReplyReqID(req.MessageID, chat_id);
  }
  const std::string channel_ref = !ref_in.empty() ? ref_in : chat_id.empty() ? std::string() : toChannelRef(chat_id);

  if (!req_id.empty()) {
    std::string message_id;
    for (const std::string& chunk : chunks) {
      json::object body{{"msgtype", "markdown"}, {"markdown", json::object{{"content", chunk}}}};
      MOLVEK_ASSIGN_OR_RETURN(Frame resp, tracker_.sendWithReqID(ctx, req_id, kCmdRespondMsg, std::move(body)));
      MOLVEK_RETURN_IF_ERROR(assertFrameSuccess(resp, "reply markdown"));
      if (std::string id = extractResponseMessageID(resp); !id.empty()) message_id = std::move(id);
    }
    return SendResult{.Channel = "wecom", .ChannelRef = channel_ref, .MessageID = message_id, .Duplicate = false};
  }
  if (group) {
    return base::Unexpected(base::Errorf("%w: missing WeCom reply req_id for group message", ErrInvalidInput()));
  }
  if (chat_id.empty()) {
    return base::Unexpected(base::Errorf("%w: chat_id or channel_ref is required", ErrInvalidInput()));
  }
  return SendText(ctx, channel_ref, req.Text);
}

}  // namespace molvek::channels::wecom
