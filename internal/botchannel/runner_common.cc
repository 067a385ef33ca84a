// Pieces every platform runner shares: short titles, excerpts, attachment lines, the display
// text and the model prompt, sender lists.
#include "internal/base/peer_text.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/botchannel/runners.h"

namespace molvek::botchannel {

namespace {

// The byte offset after the first n code points (the whole length when shorter).
std::size_t runePrefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    // A width of zero still moves one byte on, so the loop cannot stall.
    i += r.width == 0 ? 1 : r.width;
  }
  return i;
}

}  // namespace

std::string titleSuffix(std::string_view chat_id) {
  std::string_view t = base::TrimSpace(chat_id);
  const std::size_t count = base::RuneCount(t);
  if (count <= 6) return std::string(t);
  // Counting is by code point, so a multibyte character is not split. "oc_12345678" has 11, the
  // first 5 are skipped and "345678" remains.
  return std::string(t.substr(runePrefix(t, count - 6)));
}

std::string cutRunes(std::string_view text, std::size_t n) {
  std::string_view t = base::TrimSpace(text);
  const std::size_t end = runePrefix(t, n);
  // The ellipsis is added only when something was cut: with n = 3, "abc" stays as it is and "abcd"
  // becomes "abc…".
  if (end >= t.size()) return std::string(t);
  return std::string(t.substr(0, end)) + "…";
}

std::string topicExcerpt(std::string_view text) { return cutRunes(text, 24); }

std::vector<std::string> attachmentLines(const std::vector<channels::MediaAttachment>& media) {
  std::vector<std::string> out;
  for (const channels::MediaAttachment& m : media) {
    // A skipped attachment is reported as failed even if it has a path. One that is not skipped
    // and has neither path nor name gives no line, so the result can be shorter than media.
    if (m.Skipped) {
      out.push_back("[附件 " + m.Name + " 下载失败: " + m.SkipReason + "]");
    } else if (!m.Path.empty()) {
      out.push_back("[附件(" + m.Kind + "): " + m.Name + " -> " + m.Path + "]");
    } else if (!m.Name.empty()) {
      out.push_back("[附件(" + m.Kind + "): " + m.Name + "]");
    }
  }
  return out;
}

std::string displayText(std::string_view text, const std::vector<std::string>& lines, std::string_view placeholder) {
  std::string out(base::TrimSpace(text));
  // Attachment lines stand in only when there is no text; the placeholder is the last resort, when
  // both are missing.
  if (out.empty() && !lines.empty()) out = std::string(base::TrimSpace(base::JoinStrings(lines, "\n")));
  if (out.empty()) out = std::string(placeholder);
  return out;
}

std::string headerText(std::string_view peer_text) {
  const std::string escaped = base::EscapeControl(base::TrimSpace(peer_text));
  std::string out;
  out.reserve(escaped.size());
  // Going byte by byte is enough, because in UTF-8 a bracket's byte value does not occur inside a
  // multibyte character. "[Bob]" becomes "\x5bBob\x5d".
  for (char c : escaped) {
    if (c == '[') {
      out += "\\x5b";
    } else if (c == ']') {
      out += "\\x5d";
    } else {
      out += c;
    }
  }
  return out;
}

std::string modelPrompt(std::string_view header, std::string_view hint, std::string_view text,
                        const std::vector<std::string>& lines) {
  std::string out(header);
  // Each optional part brings its own leading newline, so a missing one leaves no blank line
  // behind.
  if (!hint.empty()) out.append("\n").append(hint);
  if (std::string_view t = base::TrimSpace(text); !t.empty()) out.append("\n").append(t);
  if (!lines.empty()) out.append("\n").append(base::JoinStrings(lines, "\n"));
  return out;
}

bool senderMatchesList(const std::vector<std::string>& list, const std::vector<std::string_view>& ids) {
  for (const std::string& entry : list) {
    std::string_view e = base::TrimSpace(entry);
    // Blank entries and blank ids are both passed over, so an empty line in a list does not match
    // a sender who lacks one of the ids.
    if (e.empty()) continue;
    for (std::string_view id : ids) {
      if (!id.empty() && id == e) return true;
    }
  }
  return false;
}

std::vector<std::string> adminsWithOwner(const std::vector<std::string>& admins, std::string_view owner) {
  std::vector<std::string> out = admins;
  // An owner who is also listed as admin appears twice, which makes no difference to a membership
  // test.
  if (std::string_view o = base::TrimSpace(owner); !o.empty()) out.emplace_back(o);
  return out;
}

inboundSender decideSender(std::string_view owner, std::initializer_list<std::string_view> owner_ids,
                           const std::vector<std::string>& admins, std::initializer_list<std::string_view> ids) {
  inboundSender s;
  for (std::string_view id : ids) {
    s.ID = std::string(base::TrimSpace(id));
    // Only the first id is taken, even when it is empty; later ids do not fill in for it.
    break;
  }
  const std::string_view o = base::TrimSpace(owner);
  for (std::string_view id : owner_ids) {
    // The test for an empty owner matters: without it, a bot with no owner set would take a sender
    // with a blank id for its owner.
    if (!o.empty() && base::TrimSpace(id) == o) s.Owner = true;
  }
  std::vector<std::string_view> trimmed_ids;
  // The ids are trimmed here because senderMatchesList trims only the list entries.
  for (std::string_view id : ids) trimmed_ids.push_back(base::TrimSpace(id));
  // Owner and Admin exclude each other: an owner who is also in the admin list is reported as
  // owner only.
  s.Admin = !s.Owner && senderMatchesList(admins, trimmed_ids);
  return s;
}

SourceMap sourceMap(std::string_view channel, std::string_view direction,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> keys) {
  SourceMap m{{"channel", channel}, {"direction", direction}};
  for (auto [k, v] : keys) {
    if (!v.empty()) m[k] = v;
  }
  return m;
}

std::shared_ptr<const bot::Bot> loadInboundBot(const base::Context& ctx, const Service* svc, bool has_pool,
                                               std::string_view bot_id) {
  // A non-null result also tells the caller that the service, its Bots and Chat, and the pool
  // exist, so later code can use them without testing again.
  if (!svc || !svc->deps().Bots || !svc->deps().Chat || !has_pool) return nullptr;
  auto got = svc->deps().Bots->Get(ctx, bot_id);
  if (!got) return nullptr;
  // The bot becomes a shared, read-only snapshot that callbacks can keep for as long as the turn
  // lasts.
  return std::make_shared<const bot::Bot>(std::move(*got));
}

channelRunRequest newChannelRequest(std::string_view channel, std::shared_ptr<const bot::Bot> b,
                                    std::string_view chat_type, bot::ChannelConversationKey key,
                                    bot::ConversationHint hint, bool trusted_owner, const inboundSender& sender,
                                    Prompts prompts) {
  channelRunRequest req;
  req.Channel = std::string(channel);
  req.Bot = std::move(b);
  req.ChatType = std::string(chat_type);
  req.ConversationKey = std::move(key);
  req.Hint = std::move(hint);
  // Origin trust and sender role are set separately. When the owner writes in a Feishu group,
  // trusted_owner is false and the origin is untrusted, while Owner below is still true.
  req.OriginTrust = std::string(trusted_owner ? kOriginTrustedOwner : kOriginUntrustedExternal);
  req.OwnerInitiated = sender.OwnerInitiated();
  req.Owner = sender.Owner;
  req.DisplayText = std::move(prompts.Display);
  req.ModelPrompt = std::move(prompts.Model);
  return req;
}

}  // namespace molvek::botchannel
