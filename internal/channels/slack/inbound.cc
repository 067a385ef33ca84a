#include "internal/channels/slack/inbound.h"

#include <re2/re2.h>

#include "internal/base/re2_match.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/channels/slack/adapter.h"
#include "internal/channels/slack/expiring_map.h"

namespace molvek::channels::slack {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The conversation kind Slack's own flags give, or none.
std::string_view TypeOfConversation(const ConversationInfo& c) {
  if (c.IsIM) return "im";
  if (c.IsMPIM) return "mpim";
  if (c.IsGroup || c.IsPrivate) return "group";
  if (c.IsChannel) return "channel";
  return {};
}

}  // namespace

bool dedupCache::MarkIfNew(std::string_view key) {
  if (key.empty()) return true;
  const auto now = clock_.SteadyNow();
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(std::string(key)); it != entries_.end() && it->second > now) return false;
  MakeRoom(entries_, kDedupEntries, now, [](const auto& expiry) { return expiry; });
  entries_.insert_or_assign(std::string(key), now + kDedupTTL);
  return true;
}

void dedupCache::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::size_t dedupCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

const re2::RE2& reSlackMentionTag() {
  static const re2::RE2 re(R"(<@([A-Za-z0-9_-]+)(?:\|[^>]*)?>)");
  return re;
}

bool shouldIgnoreSlackEvent(const slackEventBody& event, std::string_view bot_user_id) {
  if (!base::TrimSpace(event.BotID).empty()) return true;
  const std::string_view subtype = base::TrimSpace(event.Subtype);
  if (!subtype.empty() && subtype != "file_share" && subtype != "thread_broadcast") return true;
  const std::string_view user = base::TrimSpace(event.User);
  if (user.empty()) return true;
  const std::string_view bot = base::TrimSpace(bot_user_id);
  return !bot.empty() && bot == user;
}

bool containsBotMention(std::string_view text, std::string_view bot_user_id) {
  const std::string_view id = base::TrimSpace(bot_user_id);
  if (id.empty() || text.empty()) return false;
  const std::string tag = "<@" + std::string(id);
  return text.find(tag + ">") != std::string_view::npos || text.find(tag + "|") != std::string_view::npos;
}

std::string stripBotMention(std::string_view text, std::string_view bot_user_id) {
  const std::string_view id = base::TrimSpace(bot_user_id);
  if (id.empty() || text.empty()) return Trimmed(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  base::ForEachRegexMatch(reSlackMentionTag(), text,
                          [&](std::size_t start, std::span<const std::string_view> groups) {
                            if (groups[1] != id) return;
                            out.append(text.substr(copied, start - copied));
                            copied = start + groups[0].size();
                          });
  out.append(text.substr(copied));
  return Trimmed(out);
}

std::string normalizeSlackChannelType(std::string_view raw_type, std::string_view channel_id) {
  const std::string type = base::ToLower(base::TrimSpace(raw_type));
  if (type == "im" || type == "mpim" || type == "group" || type == "channel") return type;
  const std::string_view id = base::TrimSpace(channel_id);
  const char first = id.empty() ? '\0' : id.front();
  if (first == 'D' || first == 'd') return "im";
  if (first == 'G' || first == 'g') return "group";
  return "channel";
}

void Adapter::dispatchEventsAPI(std::string_view payload) {
  if (payload.empty()) return;
  auto outer = base::FromMessageJSON<eventsAPIPayload>(payload);
  if (!outer || outer->Event.empty()) return;
  auto ev = base::FromMessageJSON<slackEventBody>(outer->Event.view());
  if (!ev) return;
  if (ev->Type != "message" && ev->Type != "app_mention") return;

  std::string bot_user_id, team_id, bot_id;
  std::shared_ptr<slack::APIClient> client;
  BotInboundHandler handler;
  {
    std::shared_lock lock(mu_);
    bot_user_id = botUserID_;
    team_id = teamID_;
    client = api_;
    handler = onInbound_;
    bot_id = botID_;
  }
  if (!handler) return;
  if (team_id.empty()) team_id = Trimmed(outer->TeamID);
  if (shouldIgnoreSlackEvent(*ev, bot_user_id)) return;
  const std::string channel = Trimmed(ev->Channel);
  const std::string ts = Trimmed(ev->TS);
  if (channel.empty() || ts.empty()) return;
  const bool mentioned = ev->Type == "app_mention" || containsBotMention(ev->Text, bot_user_id);
  if (!dedup_.MarkIfNew(channel + ":" + ts)) return;

  BotInboundEvent rec;
  rec.BotID = bot_id;
  rec.TeamID = team_id;
  rec.BotUserID = bot_user_id;
  rec.ChannelID = channel;
  rec.ChannelType = normalizeSlackChannelType(ev->ChannelType, channel);
  rec.UserID = Trimmed(ev->User);
  rec.Text = stripBotMention(ev->Text, bot_user_id);
  rec.RawText = ev->Text;
  rec.TS = ts;
  rec.ThreadTS = Trimmed(ev->ThreadTS);
  rec.EventType = ev->Type;
  rec.BotMentioned = mentioned;
  const bool type_given = !base::TrimSpace(ev->ChannelType).empty();

  // Lookups talk to Slack: never on the reading task, which only waits when a flood of
  // events holds every task slot.
  eventSlots_.acquire();
  const bool started = events_.Go([this, rec = std::move(rec), client = std::move(client),
                                   handler = std::move(handler), type_given]() mutable {
    base::ScopeExit release([this] { eventSlots_.release(); });
    auto [lookup, done] = base::WithTimeout(base::Background(), kInboundLookupTimeout);
    if (client) {
      if (!rec.UserID.empty()) {
        if (auto user = client->GetUserInfo(lookup, rec.UserID)) rec.UserName = user->BestName();
      }
      if (rec.ChannelType != "im") {
        if (auto conv = client->GetConversationInfo(lookup, rec.ChannelID)) {
          rec.ChannelName = Trimmed(conv->Name);
          const std::string_view derived = TypeOfConversation(*conv);
          if (!type_given && !derived.empty()) rec.ChannelType = std::string(derived);
        }
      }
    }
    rec.ReceivedAt = clock_.Now();
    handler(base::Background(), std::move(rec));
    done();
  });
  if (!started) eventSlots_.release();
}

}  // namespace molvek::channels::slack
