// The message side of the adapter: which inbound messages reach the handler, and sends.
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/channels/channels.h"
#include "internal/channels/whatsapp/adapter.h"
#include "internal/channels/whatsapp/media.h"

namespace molvek::channels::whatsapp {

using namespace std::chrono_literals;

namespace {
constexpr auto kMediaTimeout = 60s;
constexpr auto kPresenceTimeout = 5s;
}  // namespace

void Adapter::onMessageEvent(const waClient* client, std::uint64_t gen, const MessageEvent& event) {
  if (!event.Content) return;
  std::unique_lock lock(mu_);
  if (!currentLocked(client, gen) || stopRequested_ || closed_) return;
  InboundHandler handler = onInbound_;
  const bool allow_self_chat = cfg_.AllowSelfChat;
  const bool auto_reply = cfg_.AutoReply;
  std::string id(base::TrimSpace(event.ID));
  if (!id.empty() && sentIDs_.erase(id) > 0) return;  // the echo of our own send, swallowed once
  std::shared_ptr<waClient> owner = client_;
  lock.unlock();
  if (!auto_reply || !handler) return;

  InboundEvent in;
  in.ChatJID = NormalizeJID(event.Chat.ToNonAD().String());
  in.ChatType = ChatTypeFromJID(in.ChatJID);
  if (in.ChatType == "other") return;
  std::vector<std::string> own = owner->OwnJIDs();
  in.IsSelfChat = IsSelfChat(&event, own);
  if (event.IsFromMe && !(allow_self_chat && in.IsSelfChat)) return;
  const Message* message = event.Content.get();
  if (in.ChatType == "group") {
    in.GroupTrigger = DetectGroupTrigger(message, own);
    if (in.GroupTrigger.empty()) return;
  }
  in.Text = ExtractMessageText(message);
  std::vector<MediaRef> refs = ExtractMediaRefs(message);
  if (in.Text.empty() && refs.empty()) return;
  in.SenderJID = NormalizeJID(event.Sender.ToNonAD().String());
  if (in.SenderJID.empty() || event.Sender.IsEmpty()) in.SenderJID = in.ChatJID;
  in.BotID = botID_;
  in.MessageID = id;
  in.ChannelRef = ToChannelRef(in.ChatJID);
  in.SenderName = std::string(base::TrimSpace(event.PushName));
  in.IsFromMe = event.IsFromMe;
  in.Timestamp = base::FormatRFC3339Nano(event.Timestamp);

  go([this, owner, gen, handler, refs = std::move(refs), in = std::move(in)]() mutable {
    if (!refs.empty()) {
      auto [media_ctx, cancel] = base::WithTimeout(base::Background(), kMediaTimeout);
      in.Media = DownloadInboundMedia(media_ctx, owner.get(), mediaDir_, refs, maxMediaBytes_);
      cancel();
    }
    {
      std::lock_guard relock(mu_);
      if (closed_ || stopRequested_ || generation_ != gen) return;
    }
    handler(base::Background(), in);
  });
}

base::Result<SendResult> Adapter::SendText(const base::Context& ctx, std::string_view remote_jid,
                                           std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return base::Unexpected(base::Errorf("%w: message text is required", ErrInvalidInput()));
  MOLVEK_ASSIGN_OR_RETURN(JID target, parseTargetJID(remote_jid));

  std::lock_guard send_lock(sendMu_);
  std::shared_ptr<waClient> client;
  std::uint64_t gen = 0;
  std::chrono::nanoseconds timeout{0};
  {
    std::lock_guard lock(mu_);
    if (state_ != kStateConnected || !client_) return base::Unexpected(ErrNotConnected());
    client = client_;
    gen = generation_;
    timeout = sendTimeout_;
  }
  Message msg;
  msg.Conversation = std::string(trimmed);
  auto [send_ctx, cancel] = base::WithTimeout(ctx, timeout);
  auto resp = client->SendMessage(send_ctx, target, msg);
  cancel();
  if (!resp) {
    if (base::Is(resp.error(), base::ErrDeadlineExceeded()) && !ctx.Cancelled()) {
      handleSendTimeout(client.get(), gen, timeout);
    }
    return base::Unexpected(resp.error());
  }
  std::string id(base::TrimSpace(resp->ID));
  if (!id.empty()) {
    std::lock_guard lock(mu_);
    if (sentIDs_.insert(id).second) {
      sentOrder_.push_back(id);
      while (sentOrder_.size() > kMaxSentIDs) {
        sentIDs_.erase(sentOrder_.front());
        sentOrder_.pop_front();
      }
    }
  }
  return SendResult{ToChannelRef(StripChannelRef(remote_jid)), id, false};
}

base::Status Adapter::SendChatPresence(const base::Context& ctx, std::string_view remote_jid, bool composing) {
  MOLVEK_ASSIGN_OR_RETURN(JID target, parseTargetJID(remote_jid));
  std::shared_ptr<waClient> client;
  {
    std::lock_guard lock(mu_);
    if (state_ != kStateConnected || !client_) return base::Unexpected(ErrNotConnected());
    client = client_;
  }
  auto [presence_ctx, cancel] = base::WithTimeout(ctx, kPresenceTimeout);
  base::Status st = client->SendChatPresence(presence_ctx, target, composing ? "composing" : "paused", "");
  cancel();
  return st;
}

}  // namespace molvek::channels::whatsapp
