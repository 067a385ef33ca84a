/*
 * Brings WhatsApp addresses into one form and reads text, context and triggers out of messages.
 * Comparisons with the bot's own addresses go through NormalizeJID and then lower-casing, so
 * device suffixes and letter case never decide a match. Channel references are the normalized
 * address behind kChannelRefPrefix. The functions keep no state, and a null message or event gives
 * an empty, null or false result.
 */
#include "internal/channels/whatsapp/messages.h"

#include <unordered_set>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace molvek::channels::whatsapp {

std::string NormalizeJID(std::string_view raw) {
  std::string_view s = base::TrimSpace(raw);
  if (s.empty()) return {};
  std::size_t at = s.find('@');
  if (at != std::string_view::npos && at != 0 && at != s.size() - 1) {
    std::string server = base::ToLower(base::TrimSpace(s.substr(at + 1)));
    std::string_view user = s.substr(0, at);
    if (std::size_t colon = user.find(':'); colon != std::string_view::npos) user = user.substr(0, colon);
    user = base::TrimSpace(user);
    if (!user.empty() && !server.empty()) return std::string(user) + "@" + server;
  }
  return std::string(s);
}

std::string ChatTypeFromJID(std::string_view jid) {
  std::string n = base::ToLower(NormalizeJID(jid));
  // The size check comes first so that the index of the character before the server is valid. That
  // character must be @, so a bare "g.us" does not match.
  auto ends_with_server = [&](std::string_view server) {
    return n.size() > server.size() && n.ends_with(server) && n[n.size() - server.size() - 1] == '@';
  };
  if (ends_with_server(kGroupServer)) return "group";
  if (ends_with_server(kDefaultUserServer) || ends_with_server(kHiddenUserServer)) return "direct";
  return "other";
}

namespace {

std::string_view DropPrefix(std::string_view s) {
  if (s.size() >= kChannelRefPrefix.size() && base::EqualFold(s.substr(0, kChannelRefPrefix.size()), kChannelRefPrefix)) {
    s.remove_prefix(kChannelRefPrefix.size());
  }
  return s;
}

// Blank addresses are dropped, so an empty participant can never match the set.
std::unordered_set<std::string> OwnSet(const std::vector<std::string>& own_jids) {
  std::unordered_set<std::string> set;
  for (const auto& j : own_jids) {
    std::string n = base::ToLower(NormalizeJID(j));
    if (!n.empty()) set.insert(std::move(n));
  }
  return set;
}

std::string Folded(std::string_view jid) { return base::ToLower(NormalizeJID(jid)); }

}  // namespace

std::string ToChannelRef(std::string_view raw) {
  std::string_view s = base::TrimSpace(raw);
  if (s.empty()) return {};
  std::string n = NormalizeJID(DropPrefix(s));
  if (n.empty()) return {};
  return std::string(kChannelRefPrefix) + n;
}

std::string StripChannelRef(std::string_view ref) { return NormalizeJID(DropPrefix(base::TrimSpace(ref))); }

std::string DefaultConversationTitle(std::string_view remote_jid) {
  std::string n = NormalizeJID(remote_jid);
  if (ChatTypeFromJID(n) == "group") return "WhatsApp 群 · " + n;
  return "WhatsApp · " + n;
}

std::string ExtractMessageText(const Message* message) {
  if (message == nullptr) return {};
  // The order is the priority: the first text that is not blank wins. Absent parts are null and
  // skipped.
  const std::string* candidates[] = {
      &message->Conversation,
      message->ExtendedText ? &message->ExtendedText->Text : nullptr,
      message->Image ? &message->Image->Caption : nullptr,
      message->Video ? &message->Video->Caption : nullptr,
      message->Document ? &message->Document->Caption : nullptr,
  };
  for (const std::string* c : candidates) {
    if (c == nullptr) continue;
    std::string_view t = base::TrimSpace(*c);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// The result points into the message and is valid only as long as it is. Extended text without
// context does not end the search.
const ContextInfo* ExtractContextInfo(const Message* message) {
  if (message == nullptr) return nullptr;
  if (message->ExtendedText && message->ExtendedText->Context) return &*message->ExtendedText->Context;
  for (const auto* m : {&message->Image, &message->Video, &message->Document, &message->Audio, &message->Sticker}) {
    if (*m && (*m)->Context) return &*(*m)->Context;
  }
  return nullptr;
}

std::string DetectGroupTrigger(const Message* message, const std::vector<std::string>& own_jids) {
  const ContextInfo* ctx = ExtractContextInfo(message);
  if (ctx == nullptr || own_jids.empty()) return {};
  auto own = OwnSet(own_jids);
  if (own.empty()) return {};
  // Mentions are checked before the quote, so a message with both is a "mention".
  for (const auto& m : ctx->MentionedJIDs) {
    if (own.contains(Folded(m))) return "mention";
  }
  std::string participant = Folded(ctx->Participant);
  // A participant alone is not enough; the quoted message must be there too.
  if (!participant.empty() && ctx->QuotedMessage && own.contains(participant)) return "quoted-reply";
  return {};
}

bool IsSelfChat(const MessageEvent* event, const std::vector<std::string>& own_jids) {
  if (event == nullptr || own_jids.empty()) return false;
  auto own = OwnSet(own_jids);
  if (own.contains(Folded(event->Chat.ToNonAD().String()))) return true;
  if (!event->RecipientAlt.Server.empty() && own.contains(Folded(event->RecipientAlt.ToNonAD().String()))) {
    return true;
  }
  return false;
}

base::Result<JID> parseTargetJID(std::string_view remote_jid) {
  auto jid = ParseJID(StripChannelRef(remote_jid));
  if (!jid || jid->User.empty() || jid->Server.empty()) {
    // The error quotes the input as given, not its stripped form.
    return base::Unexpected(base::Errorf("%w: invalid whatsapp jid %q", ErrInvalidInput(), remote_jid));
  }
  return jid->ToNonAD();
}

}  // namespace molvek::channels::whatsapp
