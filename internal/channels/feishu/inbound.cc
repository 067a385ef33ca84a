#include <boost/json.hpp>

#include "internal/base/strings.h"
#include "internal/channels/feishu/adapter.h"

namespace molvek::channels::feishu::wire {

struct Sender {
  SenderIdentity sender_id;
  std::string sender_type;
};
struct Message {
  std::string message_id, root_id, parent_id, thread_id, chat_id, chat_type, message_type, content;
  std::vector<Mention> mentions;
};
struct EventBody {
  Sender sender;
  Message message;
  std::vector<Mention> mentions;
};
struct EventHeader {
  std::string event_type;
};
struct Event {
  EventHeader header;
  EventBody event;
};

}  // namespace molvek::channels::feishu::wire

namespace fiw = molvek::channels::feishu::wire;
#define FEISHU_EVENT(Type, ...)                                    \
  template <>                                                      \
  struct molvek::base::JsonFields<fiw::Type> {                     \
    using T = fiw::Type;                                           \
    static constexpr std::string_view kName = #Type;               \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__);  \
  }
FEISHU_EVENT(Sender, JsonField("sender_id", &T::sender_id), JsonField("sender_type", &T::sender_type));
FEISHU_EVENT(Message, JsonField("message_id", &T::message_id), JsonField("root_id", &T::root_id),
             JsonField("parent_id", &T::parent_id), JsonField("thread_id", &T::thread_id),
             JsonField("chat_id", &T::chat_id), JsonField("chat_type", &T::chat_type),
             JsonField("message_type", &T::message_type), JsonField("content", &T::content),
             JsonField("mentions", &T::mentions));
FEISHU_EVENT(EventBody, JsonField("sender", &T::sender), JsonField("message", &T::message),
             JsonField("mentions", &T::mentions));
FEISHU_EVENT(EventHeader, JsonField("event_type", &T::event_type));
FEISHU_EVENT(Event, JsonField("header", &T::header), JsonField("event", &T::event));
#undef FEISHU_EVENT

namespace molvek::channels::feishu {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A message a person sent: an event of a received message, naming its chat and itself, not
// sent by an app or a bot.
bool FromAPerson(const wire::Event& ev) {
  if (!ev.header.event_type.empty() && ev.header.event_type != "im.message.receive_v1") return false;
  const wire::Message& m = ev.event.message;
  if (Trimmed(m.chat_id).empty() || Trimmed(m.message_id).empty()) return false;
  const std::string_view sender_type = base::TrimSpace(ev.event.sender.sender_type);
  return !base::EqualFold(sender_type, "app") && !base::EqualFold(sender_type, "bot");
}

// Whether the message names the bot: by its open id or name where the bot knows them, else
// by any mention.
void SetBotMention(BotInboundEvent& out, const BotInfo& info, const std::vector<Mention>& mentions) {
  const std::string bot_open_id = Trimmed(info.OpenID);
  const std::string bot_name = Trimmed(info.AppName);
  if (bot_open_id.empty() && bot_name.empty()) {
    out.BotMentioned = !mentions.empty();
    return;
  }
  out.BotOpenID = bot_open_id;
  out.BotName = bot_name;
  out.BotMentioned = IsBotMentioned(mentions, bot_open_id, bot_name);
}

// Every media reference gives one attachment: fetched (and saved where there is a media
// folder) or skipped with why; past the limit, one that counts those left out.
std::vector<MediaAttachment> InboundMedia(const base::Context& ctx, const std::shared_ptr<feishu::APIClient>& api,
                                          const std::string& media_dir, const std::string& message_id,
                                          const std::string& chat_id, const std::vector<MediaRef>& refs, bool fetch) {
  std::vector<MediaAttachment> media;
  for (std::size_t i = 0; i < refs.size() && i < channels::kMaxSavedAttachmentsPerMessage; ++i) {
    const MediaRef& ref = refs[i];
    if (!fetch) {
      media.push_back(channels::attachmentNotFetched(ref.Kind, ref.FileName));
      continue;
    }
    auto got = api ? api->GetMessageResource(ctx, message_id, ref.FileKey, ref.ResourceType, kInboundMediaLimit)
                   : base::Result<ResourceDownload>(base::Unexpected(channels::ErrNotConnected()));
    if (!got) {
      media.push_back({.Kind = ref.Kind, .Name = ref.FileName, .Skipped = true, .SkipReason = got.error().Message()});
      continue;
    }
    const std::string name = !ref.FileName.empty() ? ref.FileName : got->FileName;
    if (!media_dir.empty()) {
      auto saved = channels::SaveMediaBytes(media_dir, "feishu", chat_id, ref.Kind, name, got->ContentType, got->Bytes);
      if (saved) {
        media.push_back(std::move(*saved));
        continue;
      }
    }
    media.push_back({.Kind = ref.Kind,
                     .Name = name,
                     .MimeType = got->ContentType,
                     .Size = static_cast<std::int64_t>(got->Bytes.size())});
  }
  if (refs.size() > channels::kMaxSavedAttachmentsPerMessage) {
    media.push_back(channels::attachmentsLeftOut(refs.size() - channels::kMaxSavedAttachmentsPerMessage));
  }
  return media;
}

}  // namespace

void Adapter::handleEventJSON(const base::Context& ctx, const feishu::Config& cfg,
                              const std::shared_ptr<feishu::APIClient>& api, std::string_view payload) {
  BotInboundHandler handler;
  BotInboundTest answers;
  BotInfo info;
  {
    std::shared_lock lock(mu_);
    handler = botHandler_;
    answers = botAnswers_;
    info = botInfo_;
  }
  if (!handler) return;
  auto ev = base::FromMessageJSON<wire::Event>(payload);
  if (!ev || !FromAPerson(*ev)) return;
  const wire::Message& m = ev->event.message;
  const std::string chat_id = Trimmed(m.chat_id);
  const std::string message_id = Trimmed(m.message_id);
  const std::vector<Mention>& mentions = m.mentions.empty() ? ev->event.mentions : m.mentions;
  if (dedup_.SeenOrAdd(botID_ + ":" + message_id)) return;

  ParsedContent parsed = ParseMessageContent(m.message_type, m.content);
  const std::string text = StripMentions(parsed.Text, mentions);
  // Every media reference gives one attachment, fetched or skipped.
  if (text.empty() && parsed.MediaRefs.empty()) return;

  const SenderIdentity& sid = ev->event.sender.sender_id;
  std::string sender_open_id = Trimmed(sid.OpenID);
  if (sender_open_id.empty()) sender_open_id = Trimmed(sid.UserID);
  const std::string chat_type = base::EqualFold(base::TrimSpace(m.chat_type), "p2p") ? "p2p" : "group";
  std::string chat_name;
  if (chat_type == "group" && api) {
    if (auto ci = getCachedChatInfo(ctx, api, chat_id)) chat_name = ci->DisplayName;
  }
  const std::string sender_name = resolveSenderName(ctx, api, chat_id, chat_type, sender_open_id);
  RecordContact(sender_open_id, sender_name, chat_id, chat_type);

  BotInboundEvent out;
  SetBotMention(out, info, mentions);
  out.BotID = botID_;
  out.Domain = NormalizeDomain(cfg.Domain);
  out.ChatID = chat_id;
  out.ChatType = chat_type;
  out.ChatName = chat_name;
  out.MessageID = message_id;
  out.RootID = Trimmed(m.root_id);
  out.ParentID = Trimmed(m.parent_id);
  out.ThreadID = Trimmed(m.thread_id);
  out.MessageType = Trimmed(m.message_type);
  out.SenderID = sid;
  out.SenderOpenID = sender_open_id;
  out.SenderName = sender_name;
  out.Mentions = mentions;
  out.Text = text;
  out.ReceivedAt = clock_.Now();

  // Asked before anything is fetched: a message the bot does not answer leaves no file behind.
  bool fetch = parsed.MediaRefs.empty() || !answers;
  if (!fetch) callOut([&] { fetch = answers(ctx, out); });
  out.Media = InboundMedia(ctx, api, mediaDir_, message_id, chat_id, parsed.MediaRefs, fetch);
  callOut([&] { handler(ctx, out); });
}

std::optional<ChatInfo> Adapter::getCachedChatInfo(const base::Context& ctx,
                                                   const std::shared_ptr<feishu::APIClient>& api,
                                                   std::string_view chat_id) {
  {
    std::shared_lock lock(mu_);
    auto it = chatInfoCache_.find(std::string(chat_id));
    if (it != chatInfoCache_.end()) return it->second;
  }
  auto got = api->GetChatInfo(ctx, chat_id);
  if (!got) return std::nullopt;
  std::unique_lock lock(mu_);
  chatInfoCache_[std::string(chat_id)] = *got;
  return *got;
}

base::Result<std::vector<ChatMember>> Adapter::GetChatMembersCached(const base::Context& ctx,
                                                                    std::string_view raw_chat_id, bool refresh) {
  const std::string chat_id = Trimmed(raw_chat_id);
  if (chat_id.empty()) return base::Unexpected("chat_id is required");
  std::shared_ptr<feishu::APIClient> api;
  {
    std::shared_lock lock(mu_);
    if (!refresh) {
      auto it = chatMembersCache_.find(chat_id);
      if (it != chatMembersCache_.end() && it->second.expiresAt > clock_.SteadyNow()) return it->second.members;
    }
    api = api_;
  }
  if (!api) return base::Unexpected(channels::ErrNotConnected());
  MOLVEK_ASSIGN_OR_RETURN(auto members, api->ListChatMembers(ctx, chat_id, 50));
  std::unique_lock lock(mu_);
  chatMembersCache_[chat_id] = {.members = members, .expiresAt = clock_.SteadyNow() + kMembersTTL};
  for (const ChatMember& member : members) recordContactLocked(member.OpenID, member.Name, chat_id, "group");
  return members;
}

void Adapter::RecordContact(std::string_view open_id, std::string_view name, std::string_view chat_id,
                            std::string_view chat_type) {
  if (base::TrimSpace(open_id).empty()) return;
  std::unique_lock lock(mu_);
  recordContactLocked(open_id, name, chat_id, chat_type);
}

void Adapter::recordContactLocked(std::string_view raw_open_id, std::string_view name, std::string_view raw_chat_id,
                                  std::string_view chat_type) {
  const std::string open_id = Trimmed(raw_open_id);
  if (open_id.empty()) return;
  ContactEntry& e = contactCache_[open_id];
  e.OpenID = open_id;
  if (const std::string n = Trimmed(name); !n.empty()) e.Name = n;
  if (const std::string chat_id = Trimmed(raw_chat_id); !chat_id.empty()) {
    if (base::EqualFold(base::TrimSpace(chat_type), "p2p")) {
      e.P2PChatID = chat_id;
    } else if (std::find(e.ChatIDs.begin(), e.ChatIDs.end(), chat_id) == e.ChatIDs.end()) {
      e.ChatIDs.push_back(chat_id);
    }
  }
  e.UpdatedAt = clock_.Now();
}

std::vector<ContactEntry> Adapter::LookupContacts() const {
  std::shared_lock lock(mu_);
  std::vector<ContactEntry> out;
  out.reserve(contactCache_.size());
  for (const auto& [id, e] : contactCache_) out.push_back(e);
  return out;
}

std::string Adapter::LookupContactName(std::string_view open_id) const {
  const std::string id = Trimmed(open_id);
  if (id.empty()) return {};
  std::shared_lock lock(mu_);
  auto it = contactCache_.find(id);
  return it == contactCache_.end() ? std::string() : it->second.Name;
}

std::string Adapter::resolveSenderName(const base::Context& ctx, const std::shared_ptr<feishu::APIClient>& api,
                                       std::string_view chat_id, std::string_view chat_type,
                                       std::string_view sender_open_id) {
  if (sender_open_id.empty()) return {};
  if (std::string known = LookupContactName(sender_open_id); !known.empty()) return known;
  if (chat_type == "group" && !chat_id.empty()) {
    if (auto members = GetChatMembersCached(ctx, chat_id, false)) {
      for (const ChatMember& m : *members) {
        if (m.OpenID == sender_open_id) {
          if (!m.Name.empty()) return m.Name;
          break;
        }
      }
    }
  }
  if (api) {
    if (auto name = api->GetUserName(ctx, sender_open_id); name && !name->empty()) return *name;
  }
  return {};
}

}  // namespace molvek::channels::feishu
