// The message side of a WhatsApp bot: the inbound event record, what is read from a
// message (text, context, group trigger, self chat) and the address helpers that turn JIDs
// into channel references and back.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/channels/channels.h"
#include "internal/channels/whatsapp/client.h"

namespace molvek::channels::whatsapp {

struct InboundEvent {
  std::string BotID;
  std::string MessageID;
  std::string ChatJID;
  std::string ChannelRef;
  std::string ChatType;
  std::string SenderJID;
  std::string SenderName;
  bool IsFromMe = false;
  bool IsSelfChat = false;
  std::string GroupTrigger;
  std::string Text;
  std::vector<MediaAttachment> Media;
  std::string Timestamp;  // RFC 3339 with nanoseconds
};

using InboundHandler = std::function<void(const base::Context&, const InboundEvent&)>;

// The outcome of one WhatsApp send; Duplicate is set only by the pool's idempotent send.
struct SendResult {
  std::string ChannelRef;
  std::string MessageID;
  bool Duplicate = false;
};

inline constexpr std::string_view kChannelRefPrefix = "whatsapp:";

std::string NormalizeJID(std::string_view raw);
// "group", "direct" or "other".
std::string ChatTypeFromJID(std::string_view jid);
std::string ToChannelRef(std::string_view raw);
std::string StripChannelRef(std::string_view ref);
std::string DefaultConversationTitle(std::string_view remote_jid);

std::string ExtractMessageText(const Message* message);
const ContextInfo* ExtractContextInfo(const Message* message);
// "mention", "quoted-reply" or empty.
std::string DetectGroupTrigger(const Message* message, const std::vector<std::string>& own_jids);
bool IsSelfChat(const MessageEvent* event, const std::vector<std::string>& own_jids);

// The address of a send target: a JID or channel reference with a user and a server part,
// without agent and device; "invalid whatsapp jid %q" wrapping ErrInvalidInput otherwise.
base::Result<JID> parseTargetJID(std::string_view remote_jid);

}  // namespace molvek::channels::whatsapp

template <>
struct molvek::base::JsonFields<molvek::channels::whatsapp::InboundEvent> {
  using T = molvek::channels::whatsapp::InboundEvent;
  static constexpr std::string_view kName = "InboundEvent";
  static constexpr auto kFields = std::make_tuple(
      JsonField("bot_id", &T::BotID), JsonField("message_id", &T::MessageID), JsonField("chat_jid", &T::ChatJID),
      JsonField("channel_ref", &T::ChannelRef), JsonField("chat_type", &T::ChatType),
      JsonField("sender_jid", &T::SenderJID), JsonField("sender_name", &T::SenderName, kOmitEmpty),
      JsonField("is_from_me", &T::IsFromMe), JsonField("is_self_chat", &T::IsSelfChat),
      JsonField("group_trigger", &T::GroupTrigger, kOmitEmpty), JsonField("text", &T::Text),
      JsonField("media", &T::Media, kOmitEmpty), JsonField("timestamp", &T::Timestamp));
};
