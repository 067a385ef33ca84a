// The history search: words of a bot's earlier conversations (its main session and the sessions
// archived by "/new"), or of every local session, found again as ranked short snippets.
//
//   auto r = SearchBotHistory(ctx, store, source, bot_id, {.Query = "deploy path"});
//   for (const auto& m : r->Matches) ...   // best first: session, time, role, snippet
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/bot/manager.h"
#include "internal/tools/collab/conversation_search.h"
#include "internal/tools/tool.h"

namespace molvek::bot {

struct HistorySearchRequest {
  std::string currentSessionID;
  bool modelSearch = false;
  std::string Query;
  std::string Scope;
  std::int64_t Limit = 0;
  std::int64_t MaxSnippetRunes = 0;
  std::string SessionsDir;
};

struct HistorySearchMatch {
  std::string SessionID;
  bool Archived = false;
  std::string Timestamp;
  std::string Role;
  std::string Snippet;
  std::vector<std::string> Highlights;
  std::int64_t Score = 0;
};

struct HistorySearchResult {
  std::string Query;
  std::string Scope;
  std::string BotID;
  std::vector<std::string> Tokens;
  std::vector<HistorySearchMatch> Matches;
  std::int64_t TotalMatches = 0;
  std::int64_t SearchedSessions = 0;
  bool Truncated = false;
};

base::Result<HistorySearchResult> SearchBotHistory(const base::Context& ctx, Store* store,
                                                   SessionHistorySource* source, std::string_view bot_id,
                                                   const HistorySearchRequest& req);

tools::ToolPtr NewHistorySearchTool(std::shared_ptr<Store> store, std::shared_ptr<SessionHistorySource> source,
                                    std::string_view bot_id, std::string_view sessions_dir,
                                    std::string_view current_session_id);

struct scoredMessage {
  std::int64_t score = 0;
  std::vector<std::string> highlights;
};
scoredMessage scoreHistoryMessage(std::string_view text, std::string_view lower_query,
                                  const std::vector<tools::ConversationSearchKeyword>& keywords);
std::string buildHistorySnippet(std::string_view text, std::string_view lower_query,
                                const std::vector<std::string>& highlights, std::int64_t snippet_runes);
std::string compactAlnumLower(std::string_view text);
// The words of the text joined by single spaces.
std::string collapseWhitespace(std::string_view text);
struct searchableMessage {
  std::string role;
  std::string text;
};
// The role ("user" or "assistant") and plain text of one stored message; empty for others.
searchableMessage extractSearchableMessageText(std::string_view raw);

}  // namespace molvek::bot

MOLVEK_BOT_FIELDS(HistorySearchMatch, JsonField("session_id", &T::SessionID), JsonField("archived", &T::Archived),
                  JsonField("timestamp", &T::Timestamp), JsonField("role", &T::Role),
                  JsonField("snippet", &T::Snippet), JsonField("highlights", &T::Highlights, kOmitEmpty),
                  JsonField("score", &T::Score))
MOLVEK_BOT_FIELDS(HistorySearchResult, JsonField("query", &T::Query), JsonField("scope", &T::Scope),
                  JsonField("bot_id", &T::BotID, kOmitEmpty), JsonField("tokens", &T::Tokens),
                  JsonField("matches", &T::Matches), JsonField("total_matches", &T::TotalMatches),
                  JsonField("searched_sessions", &T::SearchedSessions), JsonField("truncated", &T::Truncated))
