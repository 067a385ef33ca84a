/*
 * Searches stored conversations for a free-text query and offers the search to the model as a
 * read-only tool. SearchBotHistory validates the request, builds a list of sessions without
 * duplicates, and passes each message through text extraction, scoring and snippet building before
 * ranking and cutting the matches. The tool decodes the model's input, adds the identity it was
 * constructed with, and turns results and errors into tool results. Each search reads the sessions
 * afresh, with no index or cache kept between calls.
 */
#include "internal/bot/history_search.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "internal/base/json_reader.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/bot/errors.h"
#include "internal/bot/tools.h"

namespace molvek::bot {

using base::Errorf;
using base::Unexpected;

namespace {

constexpr std::int64_t kDefaultLimit = 8;
constexpr std::int64_t kMaxLimit = 20;
// Stands in for a requested size of zero or less. Other sizes are clamped to the bounds below, so
// 10 becomes 80 and 1000 becomes 400.
constexpr std::int64_t kDefaultSnippet = 240;
constexpr std::int64_t kMinSnippet = 80;
constexpr std::int64_t kMaxSnippet = 400;
// Added once per message, however often the whole query occurs in it.
constexpr std::int64_t kFullQueryBonus = 6;
// Caps the extra points per keyword: the second and third occurrence add one each, later ones
// nothing.
constexpr std::int64_t kMaxRepeatBonus = 2;
constexpr std::string_view kEllipsis = "…";

// One element per code point lets buildHistorySnippet cut by index without splitting a UTF-8
// sequence. The byte length is enough to reserve, since each step consumes at least one byte.
std::u32string toRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = base::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.width);
  }
  return out;
}
std::string fromRunes(std::u32string_view r) {
  std::string out;
  out.reserve(r.size());
  for (char32_t c : r) base::AppendRune(out, c);
  return out;
}

std::size_t countNonOverlapping(std::string_view hay, std::string_view needle) {
  // An empty needle matches at every position without moving pos forward, so the loop below would
  // not end.
  if (needle.empty()) return 0;
  std::size_t n = 0;
  // Resuming after the whole match keeps hits apart: "aa" is counted twice in "aaaa", not three
  // times.
  for (std::size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Uppercase letters give false, so the text has to be lowercased first, as scoreHistoryMessage
// does with its keywords.
bool asciiAlnum(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

struct sessionTarget {
  std::string id;
  bool archived = false;
};

}  // namespace

// Turns each run of white space into one space and drops it at both ends: " a \n b " becomes "a
// b". Other characters are copied as their original bytes.
std::string collapseWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  while (!text.empty()) {
    auto d = base::DecodeRune(text);
    std::string_view piece = text.substr(0, d.width);
    text.remove_prefix(d.width);
    if (base::IsSpace(d.rune)) {
      // A space is only noted here and written before the next visible character. Leading space is
      // not noted because out is still empty, and trailing space is never written.
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.append(piece);
  }
  return out;
}

std::string compactAlnumLower(std::string_view text) { return tools::conversationCompactToken(text); }

// Yields text only for user and assistant messages, from either a plain string or an array of
// blocks. Anything unusable comes back with empty text instead of an error, and SearchBotHistory
// skips such messages.
searchableMessage extractSearchableMessageText(std::string_view raw) {
  const base::Result<boost::json::value> v = base::ParseJSON(raw);
  if (!v || !v->is_object()) return {};
  const auto& o = v->get_object();
  const auto* role = o.if_contains("role");
  if (role && !role->is_string() && !role->is_null()) return {};
  std::string r = role && role->is_string() ? std::string(base::TrimSpace(role->get_string())) : "";
  if (r != "user" && r != "assistant") return {};
  const auto* content = o.if_contains("content");
  if (!content || content->is_null()) return {r, ""};
  if (content->is_string()) return {r, std::string(base::TrimSpace(content->get_string()))};
  if (!content->is_array()) return {r, ""};
  std::string text;
  for (const auto& block : content->get_array()) {
    if (!block.is_object()) {
      if (block.is_null()) continue;
      // A block of the wrong type discards the text already gathered from earlier blocks, whereas
      // a null block is merely passed over.
      return {r, ""};
    }
    const auto* type = block.get_object().if_contains("type");
    const auto* t = block.get_object().if_contains("text");
    if ((type && !type->is_string() && !type->is_null()) || (t && !t->is_string() && !t->is_null())) return {r, ""};
    // Blocks of another type, or without text, do not contribute, so only visible text is
    // searched.
    if (!type || !type->is_string() || type->get_string() != "text" || !t || !t->is_string()) continue;
    std::string_view piece = base::TrimSpace(t->get_string());
    if (piece.empty()) continue;
    if (!text.empty()) text.push_back('\n');
    text.append(piece);
  }
  return {r, text};
}

// The score is the full-query bonus plus, for each keyword found, its weight and a capped repeat
// bonus. With one keyword of weight 1 equal to the query and found three times, that is 6 + 1 + 2
// = 9; five occurrences give 9 as well. lower_query must already be lowercase, because it is
// compared with lowered text.
scoredMessage scoreHistoryMessage(std::string_view text, std::string_view lower_query,
                                  const std::vector<tools::ConversationSearchKeyword>& keywords) {
  scoredMessage out;
  const std::string lower = base::ToLower(text);
  if (!lower_query.empty() && lower.find(lower_query) != std::string::npos) out.score = kFullQueryBonus;
  std::optional<std::string> compact;
  for (const auto& kw : keywords) {
    const std::string k = base::ToLower(kw.Text);
    if (k.empty()) continue;
    std::size_t count = countNonOverlapping(lower, k);
    if (count == 0 && asciiAlnum(k)) {
      // The compact form is built at most once per message, and only when a plain alphanumeric
      // keyword was not found directly.
      if (!compact) compact = compactAlnumLower(text);
      count = countNonOverlapping(*compact, k);
    }
    if (count == 0) continue;
    out.score += kw.Weight + std::min<std::int64_t>(static_cast<std::int64_t>(count) - 1, kMaxRepeatBonus);
    // Highlights keep the keyword's own spelling and list it once, even if the keyword occurs
    // twice in the list and scores twice.
    if (std::find(out.highlights.begin(), out.highlights.end(), kw.Text) == out.highlights.end()) {
      out.highlights.push_back(kw.Text);
    }
  }
  return out;
}

// Returns the whole collapsed text when it fits, otherwise a window around the best hit. The full
// query is located first, then the earliest highlight. All positions are code points of the
// collapsed text, so lengths do not depend on how many bytes a character takes.
std::string buildHistorySnippet(std::string_view text, std::string_view lower_query,
                                const std::vector<std::string>& highlights, std::int64_t snippet_runes) {
  const std::string collapsed = collapseWhitespace(text);
  const std::u32string runes = toRunes(collapsed);
  const auto n = static_cast<std::int64_t>(runes.size());
  if (n <= snippet_runes) return collapsed;
  // An offset found in this copy is applied to runes, which relies on lowercasing mapping each
  // code point to exactly one.
  const std::u32string lower = toRunes(base::ToLower(collapsed));
  std::int64_t match = -1;
  if (!lower_query.empty()) {
    auto p = lower.find(toRunes(lower_query));
    if (p != std::u32string::npos) match = static_cast<std::int64_t>(p);
  }
  if (match < 0) {
    for (const auto& h : highlights) {
      const std::u32string hl = toRunes(base::ToLower(h));
      if (hl.empty()) continue;
      auto p = lower.find(hl);
      // Keeps the smallest offset over all highlights, so the window opens at the first hit in the
      // text and not at the first keyword in the list.
      if (p != std::u32string::npos && (match < 0 || static_cast<std::int64_t>(p) < match)) {
        match = static_cast<std::int64_t>(p);
      }
    }
  }
  // Reached, for example, when a keyword scored only through the compact form and does not occur
  // literally; the snippet then starts at the beginning.
  if (match < 0) match = 0;
  // A third of the window goes before the hit, the rest after it. With 240 code points and a hit
  // at 500, the window starts at 420 and ends at 660.
  std::int64_t start = std::max<std::int64_t>(0, match - snippet_runes / 3);
  std::int64_t end = start + snippet_runes;
  // A window running past the end slides back to keep its size: for 1000 code points and a hit at
  // 950, 870 to 1110 becomes 760 to 1000.
  if (end > n) {
    end = n;
    start = std::max<std::int64_t>(0, end - snippet_runes);
  }
  const bool front = start > 0;
  const bool back = end < n;
  const std::int64_t due = (front ? 1 : 0) + (back ? 1 : 0);
  if (end - start > due) end -= due;
  std::string out;
  if (front) out += kEllipsis;
  out += base::TrimSpace(fromRunes(std::u32string_view(runes).substr(start, end - start)));
  if (back) out += kEllipsis;
  return out;
}

// Bad input, a missing store or a failed bot lookup or session listing is returned as an error,
// while a session that cannot be read is just left out. A bot id is required for scope "bot" and
// optional for "all". No match is a normal, empty result.
base::Result<HistorySearchResult> SearchBotHistory(const base::Context& ctx, Store* store,
                                                   SessionHistorySource* source, std::string_view bot_id,
                                                   const HistorySearchRequest& req) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  const std::string query(base::TrimSpace(req.Query));
  if (query.empty()) return Unexpected(Errorf("%w: query must not be empty", ErrInvalidInput()));
  std::string scope(base::TrimSpace(base::ToLower(req.Scope)));
  if (scope.empty()) scope = "bot";
  if (scope != "bot" && scope != "all") {
    return Unexpected(Errorf("%w: invalid scope %q (expected bot or all)", ErrInvalidInput(), req.Scope));
  }
  if (req.Limit < 0) return Unexpected(Errorf("%w: limit must be positive", ErrInvalidInput()));
  // Zero means unset and becomes 8; a limit above 20 is lowered silently instead of being
  // rejected.
  const std::int64_t limit = req.Limit == 0 ? kDefaultLimit : std::min(req.Limit, kMaxLimit);
  if (!source) return Unexpected(Errorf("%w: session history store is unavailable", ErrInvalidInput()));
  const std::string id(base::TrimSpace(bot_id));
  std::int64_t snippet = req.MaxSnippetRunes <= 0 ? kDefaultSnippet : req.MaxSnippetRunes;
  snippet = std::clamp(snippet, kMinSnippet, kMaxSnippet);
  std::optional<Bot> b;
  if (!id.empty()) {
    // The bot store is needed only when an id is given, so a search over all sessions without a
    // bot works with a null store.
    if (!store) return Unexpected(Errorf("%w: bot store is unavailable", ErrInvalidInput()));
    auto got = store->Get(ctx, id);
    if (!got) return Unexpected(got.error());
    b = std::move(*got);
  } else if (scope == "bot") {
    return Unexpected(Errorf("%w: bot_id is required when scope is bot", ErrInvalidInput()));
  }
  const std::string sessions_dir(base::TrimSpace(req.SessionsDir));
  auto sessions = source->StoreForSessionsDir(sessions_dir);
  if (!sessions) return Unexpected(Errorf("%w: session history store is unavailable", ErrInvalidInput()));

  std::vector<sessionTarget> targets;
  std::set<std::string, std::less<>> seen, archived;
  // The first addition of an id wins. The main session is added first, so it stays unarchived even
  // if the archive list names it too.
  auto add = [&](std::string_view raw, bool arch) {
    std::string sid(base::TrimSpace(raw));
    if (sid.empty() || !seen.insert(sid).second) return;
    targets.push_back({std::move(sid), arch});
  };
  if (b) {
    for (const auto& a : b->ArchivedSessions) archived.emplace(base::TrimSpace(a.SessionID));
    add(b->MainSessionID, false);
    // Walks the archive list from its end, so the entry added last is searched first.
    for (auto it = b->ArchivedSessions.rbegin(); it != b->ArchivedSessions.rend(); ++it) add(it->SessionID, true);
  }
  if (scope == "all") {
    auto list = sessions->List(ctx);
    if (!list) return Unexpected(list.error());
    for (const auto& s : *list) add(s.session_id, archived.contains(base::TrimSpace(s.session_id)));
  }

  auto tokens = tools::TokenizeConversationSearch(query);
  const std::string lower_query = base::ToLower(query);
  // A query that yields no keywords is searched as one phrase of weight 1, so a message containing
  // it once scores 6 + 1 = 7.
  if (tokens.Keywords.empty()) {
    tokens.Keywords = {{lower_query, 1}};
    tokens.Tokens = {lower_query};
  }
  HistorySearchResult out{.Query = query, .Scope = scope, .BotID = b ? b->ID : "", .Tokens = tokens.Tokens};
  std::vector<HistorySearchMatch> matches;
  matches.reserve(static_cast<std::size_t>(limit));
  // Null when the source does not implement this interface; a model search is then confined to the
  // current session.
  auto* allower = dynamic_cast<botMemoryWriteAllower*>(source);
  for (const auto& t : targets) {
    if (auto err = ctx.Err()) return Unexpected(*err);
    if (req.modelSearch && t.id != req.currentSessionID) {
      // The model never reads other sessions that keep a reference snapshot of local knowledge.
      if (!allower || !allower->AllowsBotMemoryWrite(sessions_dir, t.id)) continue;
    }
    auto records = sessions->LoadUIRecords(ctx, t.id, 0);
    // An unreadable or empty session is skipped without an error and is not counted in
    // SearchedSessions.
    if (!records || records->empty()) continue;
    for (const auto& rec : *records) {
      auto msg = extractSearchableMessageText(rec.message.view());
      if (msg.text.empty()) continue;
      auto scored = scoreHistoryMessage(msg.text, lower_query, tokens.Keywords);
      if (scored.score <= 0) continue;
      // Members are initialised in the order written, so the snippet is built from
      // scored.highlights before that list is moved away. Moving it first would leave the snippet
      // builder without highlights.
      matches.push_back({.SessionID = t.id,
                         .Archived = t.archived,
                         .Timestamp = rec.ts,
                         .Role = msg.role,
                         .Snippet = buildHistorySnippet(msg.text, lower_query, scored.highlights, snippet),
                         .Highlights = std::move(scored.highlights),
                         .Score = scored.score});
    }
    ++out.SearchedSessions;
  }
  // Best score first, then the newest, then by session id. The stable sort keeps messages that tie
  // on all three in the order they were read.
  std::stable_sort(matches.begin(), matches.end(), [](const HistorySearchMatch& a, const HistorySearchMatch& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    if (a.Timestamp != b.Timestamp) return a.Timestamp > b.Timestamp;
    return a.SessionID < b.SessionID;
  });
  // Counted before the cut, so the caller learns how many messages matched even when only the
  // first limit of them are returned.
  out.TotalMatches = static_cast<std::int64_t>(matches.size());
  if (out.TotalMatches > limit) matches.resize(static_cast<std::size_t>(limit));
  out.Matches = std::move(matches);
  out.Truncated = out.TotalMatches > limit;
  return out;
}

// ---- the tool ----

namespace {

struct historySearchInput {
  std::string query;
  std::string scope;
  // An omitted limit stays zero, which SearchBotHistory reads as its default; an empty scope
  // likewise becomes "bot".
  std::int64_t limit = 0;
};

}  // namespace
}  // namespace molvek::bot

MOLVEK_BOT_FIELDS(historySearchInput, JsonField("query", &T::query), JsonField("scope", &T::scope),
                  JsonField("limit", &T::limit))

namespace molvek::bot {
namespace {

// The limits 8 and 20 are repeated here as text and must be kept in step with kDefaultLimit and
// kMaxLimit.
constexpr std::string_view kHistorySearchSchema = R"({
  "type": "object",
  "properties": {
    "query": {
      "type": "string",
      "description": "Free-text keywords or phrase to search in previous conversations."
    },
    "scope": {
      "type": "string",
      "enum": [
        "bot",
        "all"
      ],
      "description": "Search scope: \"bot\" (default, current Bot's main session and archived sessions) or \"all\" (all local sessions)."
    },
    "limit": {
      "type": "integer",
      "minimum": 1,
      "maximum": 20,
      "description": "Maximum number of matched snippets to return (default 8, max 20)."
    }
  },
  "required": [
    "query"
  ],
  "additionalProperties": false
})";

// Binds a search to one bot, sessions directory and current session at construction, so the model
// can choose only the query, scope and limit.
class historySearchTool : public tools::Tool {
 public:
  historySearchTool(std::string current, std::shared_ptr<Store> store, std::shared_ptr<SessionHistorySource> source,
                    std::string bot_id, std::string sessions_dir)
      : currentSessionID_(std::move(current)),
        store_(std::move(store)),
        source_(std::move(source)),
        botID_(std::move(bot_id)),
        sessionsDir_(std::move(sessions_dir)) {}

  tools::ToolSpec Spec() const override {
    return {.Name = "history_search",
            .Description = "Search past conversation history locally across this Bot's active session and all /new "
                           "archived sessions (or all local sessions with scope=\"all\"). Returns ranked bounded "
                           "snippets with session_id, archived flag, timestamp, role, and matched highlights.",
            .InputSchema = base::RawJSON(std::string(kHistorySearchSchema)),
            .SideEffect = std::string(tools::kSideEffectReadOnly),
            .Tags = {"search", "bot", "memory"},
            .PromptSnippet = "Call history_search to look up earlier decisions, facts, or context from previous "
                             "conversations (including sessions archived via /new).",
            .PromptGuidelines = {
                "When the user references earlier discussions that are not in the current context window "
                "(especially after /new), call history_search with concise keywords",
                "Prefer scope=\"bot\" first; broaden to scope=\"all\" only if the user explicitly asks about "
                "conversations from another Bot or chat"}};
  }

  // Failures are returned as tool results for the model to read, both for input that cannot be
  // decoded and for errors from the search.
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    historySearchInput in;
    if (auto st = base::FromJSON(call.Input.view(), in); !st) {
      return tools::ErrorResult("BOT_INVALID_INPUT: " + st.error().Message());
    }
    HistorySearchRequest req{.currentSessionID = currentSessionID_,
                             .modelSearch = true,
                             .Query = in.query,
                             .Scope = in.scope,
                             .Limit = in.limit,
                             .SessionsDir = sessionsDir_};
    auto r = SearchBotHistory(ctx, store_.get(), source_.get(), botID_, req);
    if (!r) return botErrorToolResult(r.error());
    return jsonToolResult(*r);
  }

 private:
  const std::string currentSessionID_;
  // Shared ownership keeps the store and the source alive as long as the tool, since Execute hands
  // out raw pointers to both.
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<SessionHistorySource> source_;
  const std::string botID_;
  const std::string sessionsDir_;
};

}  // namespace

// A null store or source is accepted here and reported by SearchBotHistory when a call needs it. A
// blank bot_id leaves only scope "all" usable.
tools::ToolPtr NewHistorySearchTool(std::shared_ptr<Store> store, std::shared_ptr<SessionHistorySource> source,
                                    std::string_view bot_id, std::string_view sessions_dir,
                                    std::string_view current_session_id) {
  return std::make_shared<historySearchTool>(std::string(current_session_id), std::move(store), std::move(source),
                                             std::string(base::TrimSpace(bot_id)),
                                             std::string(base::TrimSpace(sessions_dir)));
}

}  // namespace molvek::bot
