/*
 * Settles the text, reason and flags a run ends with, and salvages the last assistant message when
 * its delivery broke off. ResolveFinalReply cuts the transcript down to the run, takes the latest
 * assistant text unless tool results still await an answer, gathers the sub-agent assessment and
 * the latest tool denial, then walks a chain of early returns whose order is the precedence. The
 * helpers scan message lists by role and content block. RecoverTransportReply stands apart and
 * edits a clone of its input. Between calls only the constant regexes and the token table persist,
 * built on first use.
 */
#include "internal/chat/final_reply.h"

#include <re2/re2.h>

#include <boost/json.hpp>

#include <cstddef>
#include <map>
#include <optional>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/chat/finalize.h"

namespace molvek::chat {
namespace json = boost::json;

namespace {

// Captures the first value after error_class, code or kind and a colon or equals sign, as in
// kind=network. The value must begin with a letter, so "code: 503" gives no capture and the
// keyword patterns decide.
const RE2& structuredSubAgentClassRe() {
  static const RE2 re(R"re((?i)(?:error_class|code|kind)\s*[:=]\s*"?([A-Za-z][A-Za-z0-9_.:-]{0,63})"?)re");
  return re;
}
const RE2& reTimeoutKeywords() {
  static const RE2 re("(?i)timeout|timed out|deadline");
  return re;
}
const RE2& reCancelKeywords() {
  static const RE2 re("(?i)cancel|aborted|user_stop");
  return re;
}
const RE2& reUpstreamKeywords() {
  static const RE2 re(R"((?i)upstream|econnreset|network|unavailable|http 5\d\d)");
  return re;
}
const RE2& reMultiWhitespace() {
  static const RE2 re(R"(\s+)");
  return re;
}
// Requires a citation_entries element inside the markup, while rollout_ids is optional. It only
// gates the stripping; reMemoryCitationBlock does the removal.
const RE2& reMemoryCitationContent() {
  static const RE2 re(
      R"((?is)<memory_citation>\s*<citation_entries>\s*[\s\S]*?\s*</citation_entries>(?:\s*<rollout_ids>\s*[\s\S]*?\s*</rollout_ids>)?\s*</memory_citation>)");
  return re;
}
const RE2& reMemoryCitationBlock() {
  static const RE2 re("(?is)<memory_citation>.*?</memory_citation>");
  return re;
}
const RE2& reTripleNewlines() {
  static const RE2 re("\n{3,}");
  return re;
}

// Picks the class to report when several sub-agents fail. An unlisted class ranks 0 and cannot
// displace any of the four.
int classRank(std::string_view c) {
  if (c == kSubAgentTimeout) return 4;
  if (c == kSubAgentUpstream) return 3;
  if (c == kSubAgentCancelled) return 2;
  if (c == kSubAgentFailed) return 1;
  return 0;
}

bool matchesCopy(std::string_view reply, std::string_view copy) { return !copy.empty() && reply == copy; }

// reply starts with `lead` and a line feed and holds `cont` further on.
bool denialContinued(std::string_view reply, std::string_view lead, std::string_view cont) {
  // An empty `cont` would be found in every reply, and an empty `lead` would accept any reply that
  // opens with a line feed.
  if (lead.empty() || cont.empty()) return false;
  // The strict size comparison comes first so that reply[lead.size()] stays in range.
  return reply.size() > lead.size() && reply.starts_with(lead) && reply[lead.size()] == '\n' &&
         reply.find(cont) != std::string_view::npos;
}

std::string_view stringMember(const json::object& o, std::string_view key) { return stringField(o, key); }

}  // namespace

// One well-formed block opens the gate, and then every closed memory_citation block goes, even one
// without entries. Cutting a block out from between two blank lines leaves four line feeds, which
// shrink to two. A text made up of citations alone becomes empty, which ResolveFinalReply treats
// as no reply.
std::string stripMemoryCitationMarkup(std::string_view text) {
  if (!RE2::PartialMatch(text, reMemoryCitationContent())) return std::string(text);
  std::string out(text);
  RE2::GlobalReplace(&out, reMemoryCitationBlock(), "");
  RE2::GlobalReplace(&out, reTripleNewlines(), "\n\n");
  return std::string(base::TrimSpace(out));
}

// `ok` must point to a bool; it tells a parsed empty object from a failure, since both return {}.
// Empty text, malformed JSON and JSON of another type, such as an array, leave it false.
json::object parseToolResultPayload(const ContentBlock& block, bool* ok) {
  *ok = false;
  const std::string text = toolResultContentText(block.if_contains("content"));
  if (text.empty()) return {};
  auto v = base::ParseJSON(text);
  if (!v || !v->is_object()) return {};
  *ok = true;
  return std::move(v->get_object());
}

// Looks for a tool_result in the user messages after the last assistant message. For user,
// assistant, user with a tool_result, `from` is 2 and the answer is true; one more assistant
// message moves `from` to 4 and makes it false. Without an assistant message the whole list is
// searched.
bool hasUnansweredToolResult(const MessageList& messages) {
  std::size_t from = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (isAssistant(messages[i])) {
      from = i + 1;
      break;
    }
  }
  for (std::size_t i = from; i < messages.size(); ++i) {
    const json::array* list = isUser(messages[i]) ? contentList(messages[i]) : nullptr;
    if (list == nullptr) continue;
    for (const json::value& e : *list) {
      const json::object* b = e.if_object();
      if (b != nullptr && blockType(*b) == "tool_result") return true;
    }
  }
  return false;
}

// Searches messages and their blocks backwards, so the newest denial wins. Results of other kinds
// are skipped rather than ending the search, so an older denial still counts after later tools
// have succeeded.
std::string latestToolBlockedSource(const MessageList& messages) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    const json::array* list = isUser(messages[i]) ? contentList(messages[i]) : nullptr;
    if (list == nullptr) continue;
    for (std::size_t j = list->size(); j-- > 0;) {
      const json::object* b = (*list)[j].if_object();
      if (b == nullptr || blockType(*b) != "tool_result") continue;
      bool ok = false;
      const json::object payload = parseToolResultPayload(*b, &ok);
      if (!ok || stringMember(payload, "kind") != "tool_blocked") continue;
      return std::string(stringMember(payload, "source"));
    }
  }
  return {};
}

bool hasLatestStructuredClarificationAnswer(const MessageList& messages) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (!isUser(messages[i])) continue;
    const json::array* list = contentList(messages[i]);
    // The newest user message decides alone: without a content list it ends the search, and an
    // older answer is not considered.
    if (list == nullptr) return false;
    for (const json::value& e : *list) {
      const json::object* b = e.if_object();
      if (b == nullptr || blockType(*b) != "tool_result") continue;
      bool ok = false;
      const json::object payload = parseToolResultPayload(*b, &ok);
      if (ok && stringMember(payload, "kind") == "structured_user_clarification_answer") return true;
    }
    return false;
  }
  return false;
}

// Recognises a reply that is itself one of the client's fallback texts. Apart from the two
// continued denials the match is exact. If two texts are identical, the earlier check names the
// reason. Stopped is not checked, so that text counts as an ordinary reply.
std::string classifyExistingFallback(std::string_view reply, const FinalReplyCopy& copy) {
  if (denialContinued(reply, copy.BlockedTimeout, copy.PermissionDenialContinue)) return "confirmation-timeout";
  if (denialContinued(reply, copy.BlockedExplicit, copy.PermissionDenialContinue)) return "explicit-deny";
  if (matchesCopy(reply, copy.BlockedExplicit)) return "explicit-deny";
  if (matchesCopy(reply, copy.BlockedPolicy)) return "policy-deny";
  if (matchesCopy(reply, copy.BlockedTimeout)) return "confirmation-timeout";
  if (matchesCopy(reply, copy.MaxTurns)) return "max-turns";
  if (matchesCopy(reply, copy.RepeatedToolCalls)) return "repeated-tool-calls";
  if (matchesCopy(reply, copy.Budget)) return "budget";
  if (matchesCopy(reply, copy.ClarificationEmpty)) return "clarification-empty";
  if (matchesCopy(reply, copy.Empty)) return "empty";
  return {};
}

// A listed token beats keywords elsewhere in the text. "error_class: Timed-Out" becomes timed_out
// and yields sub_agent_timeout, while "code: E42 network" has an unlisted token and falls through
// to the keywords, giving sub_agent_upstream.
SubAgentFailureClass ClassifySubAgentFailureText(std::string_view text) {
  re2::StringPiece group;
  if (RE2::PartialMatch(text, structuredSubAgentClassRe(), &group)) {
    std::string token = base::ToLower(base::TrimSpace(std::string_view(group.data(), group.size())));
    for (char& c : token) {
      if (c == ' ' || c == '-') c = '_';
    }
    static const std::map<std::string, std::string_view, std::less<>> kTokens = {
        {"tool", kSubAgentFailed},           {"failed", kSubAgentFailed},
        {"tool_error", kSubAgentFailed},     {"sub_agent_failed", kSubAgentFailed},
        {"timeout", kSubAgentTimeout},       {"deadline", kSubAgentTimeout},
        {"timed_out", kSubAgentTimeout},     {"sub_agent_timeout", kSubAgentTimeout},
        {"network", kSubAgentUpstream},      {"provider", kSubAgentUpstream},
        {"upstream", kSubAgentUpstream},     {"sub_agent_upstream", kSubAgentUpstream},
        {"aborted", kSubAgentCancelled},     {"canceled", kSubAgentCancelled},
        {"cancelled", kSubAgentCancelled},   {"sub_agent_canceled", kSubAgentCancelled},
        {"sub_agent_cancelled", kSubAgentCancelled},
    };
    if (auto it = kTokens.find(token); it != kTokens.end()) return std::string(it->second);
  }
  // Order matters when several keywords occur: "upstream timeout" is a timeout and "network
  // request aborted" a cancellation. Text with none of them, empty text included, is a plain
  // failure.
  if (RE2::PartialMatch(text, reTimeoutKeywords())) return std::string(kSubAgentTimeout);
  if (RE2::PartialMatch(text, reCancelKeywords())) return std::string(kSubAgentCancelled);
  if (RE2::PartialMatch(text, reUpstreamKeywords())) return std::string(kSubAgentUpstream);
  return std::string(kSubAgentFailed);
}

// `at` is a byte offset that advances by whole code points, so no character is cut in half: the
// first two code points of "héllo" end at byte 3.
std::string truncateRunes(std::string_view text, std::size_t max_runes) {
  std::size_t at = 0;
  for (std::size_t n = 0; at < text.size() && n < max_runes; ++n) at += base::DecodeRune(text.substr(at)).width;
  return std::string(text.substr(0, at));
}

// In RE2, \s covers ASCII white space only, so the replacement leaves a no-break space alone.
std::string collapseWhitespace(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, reMultiWhitespace(), " ");
  return std::string(base::TrimSpace(s));
}

// Collapsing comes before counting so that runs of blanks don't use up the limit. A longer text
// gets an ellipsis on top, 241 code points in all.
std::string excerptSubAgentText(std::string_view text) {
  constexpr std::size_t kMaxRunes = 240;
  std::string t = collapseWhitespace(text);
  if (base::RuneCount(t) <= kMaxRunes) return t;
  return truncateRunes(t, kMaxRunes) + "\u2026";
}

// Learns tool names from assistant tool_use blocks and looks them up by tool_use_id, all in one
// forward pass, so a result counts only if its call came earlier in the list.
SubAgentTurnAssessment AssessSubAgentTurn(const MessageList& messages) {
  SubAgentTurnAssessment out;
  std::map<std::string, std::string, std::less<>> names;
  std::optional<std::size_t> last_tool_result;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (isAssistant(m)) {
      for (const ContentBlock& b : messageBlocks(m)) {
        const std::string_view id = stringField(b, "id");
        if (blockType(b) == "tool_use" && !id.empty()) names[std::string(id)] = std::string(stringField(b, "name"));
      }
      continue;
    }
    const json::array* list = isUser(m) ? contentList(m) : nullptr;
    if (list == nullptr) continue;
    for (const json::value& e : *list) {
      const json::object* b = e.if_object();
      if (b == nullptr || blockType(*b) != "tool_result") continue;
      // Set before the sub_agent filter, so HasPostToolSynthesis demands text after the last
      // result of any tool.
      last_tool_result = i;
      auto it = names.find(stringField(*b, "tool_use_id"));
      if (it == names.end() || it->second != "sub_agent") continue;
      const std::string text = toolResultContentText(b->if_contains("content"));
      const json::value* is_error = b->if_contains("is_error");
      // A missing or non-boolean is_error counts as success.
      if (is_error != nullptr && is_error->is_bool() && is_error->get_bool()) {
        ++out.FailureCount;
        std::string cls = ClassifySubAgentFailureText(text);
        // A cancellation followed by a timeout ends as a timeout, rank 4 over 2, and a later plain
        // failure leaves that unchanged.
        if (out.FailureClass.empty() || classRank(cls) > classRank(out.FailureClass)) out.FailureClass = std::move(cls);
      } else {
        ++out.SuccessCount;
        std::string excerpt = excerptSubAgentText(text);
        if (!excerpt.empty() && out.PartialResults.size() < 3) out.PartialResults.push_back(std::move(excerpt));
      }
    }
  }
  if (last_tool_result) {
    for (std::size_t i = *last_tool_result + 1; i < messages.size(); ++i) {
      if (isAssistant(messages[i]) && !base::TrimSpace(assistantVisibleText(messages[i])).empty()) {
        out.HasPostToolSynthesis = true;
        break;
      }
    }
  }
  return out;
}

ResolveFinalReplyResult ResolveFinalReply(const ResolveFinalReplyRequest& req) {
  const std::size_t start = req.RunStartIndex < 0 ? 0 : static_cast<std::size_t>(req.RunStartIndex);
  // An index at or past the end gives an empty run, so Tail is not asked for an offset outside the
  // list.
  const MessageList run = start >= req.Messages.size() ? MessageList::Empty() : req.Messages.Tail(start);
  const FinalReplyCopy& copy = req.Copy;

  ResolveFinalReplyResult out;
  std::string effective;
  // While a tool result is unanswered, earlier assistant text is not taken as the final reply and
  // `effective` stays empty.
  if (!hasUnansweredToolResult(run)) effective = stripMemoryCitationMarkup(ExtractLatestAssistantReply(run));
  std::string reason;
  if (!effective.empty()) reason = classifyExistingFallback(effective, copy);
  const bool stopped = req.EndReason == "aborted";
  const bool drained = req.EndReason == "drained_for_restart";
  // Clearing lets the stopped branch below supply its own text instead of the generic one. It must
  // precede the EffectiveReply assignment, which would otherwise keep the discarded text.
  if (stopped && reason == "empty") effective.clear();

  out.SubAgentAssessment = AssessSubAgentTurn(run);
  out.LatestToolBlockedSource = latestToolBlockedSource(run);
  out.EffectiveReply = effective;
  const SubAgentTurnAssessment& sub = out.SubAgentAssessment;

  // Returns a copy of `out`, so flags such as SubAgentNeedsNotice must be set before the call.
  auto fallback = [&](const std::string& text, std::string_view why) {
    out.Reply = text;
    out.UsedFallback = true;
    out.Reason = std::string(why);
    return out;
  };
  // A drained run reports whatever text it has, possibly none, without a reason or fallback flag,
  // even if sub-agents failed.
  if (drained) {
    out.Reply = effective;
    return out;
  }
  // Tested before the ordinary reply, so Reply stays empty here while EffectiveReply keeps any
  // text found. Visible text after the last tool result averts the notice unless the run ended in
  // "error" or "fallback".
  if (!stopped && sub.FailureCount > 0 &&
      (!sub.HasPostToolSynthesis || req.EndReason == "error" || req.EndReason == "fallback")) {
    out.SubAgentNeedsNotice = true;
    return fallback("", "sub-agent-failure");
  }
  if (!effective.empty()) {
    out.Reply = effective;
    out.UsedFallback = !reason.empty();
    out.Reason = reason;
    return out;
  }
  if (stopped) {
    out.Reply = copy.Stopped;
    return out;
  }
  // Denials precede the chat check, so they are explained whatever the source.
  if (out.LatestToolBlockedSource == "policy_deny") return fallback(copy.BlockedPolicy, "policy-deny");
  if (out.LatestToolBlockedSource == "explicit_human_deny") return fallback(copy.BlockedExplicit, "explicit-deny");
  if (out.LatestToolBlockedSource == "timeout") return fallback(copy.BlockedTimeout, "confirmation-timeout");
  const bool repeated = req.HardTriggered == "repeated_tool_calls";
  // A silent chat run is flagged as an anomaly with an empty Reply; the end-reason texts below
  // thus serve other sources.
  if (req.Source == "chat" && !repeated) {
    out.Reason = "completed-without-visible-reply";
    out.Anomaly = true;
    return out;
  }
  if (repeated) return fallback(copy.RepeatedToolCalls, "repeated-tool-calls");
  if (req.EndReason == "max_turns") return fallback(copy.MaxTurns, "max-turns");
  if (req.EndReason == "budget") return fallback(copy.Budget, "budget");
  if (req.EndReason == "fallback") return fallback(copy.Empty, "runtime-fallback");
  if (hasLatestStructuredClarificationAnswer(run)) return fallback(copy.ClarificationEmpty, "clarification-empty");
  return fallback(copy.Empty, "empty");
}

RecoverTransportResult RecoverTransportReply(const MessageList& messages, std::int64_t loaded_history_count,
                                             std::string_view mode, std::string_view partial_reply_notice) {
  RecoverTransportResult out;
  out.Messages = cloneMessages(messages);
  // Clamps the count to the list size, and the search stops there. With 5 messages and a count of
  // 3, indexes 4 and 3 are tried; a count of 9 leaves nothing to try.
  const std::size_t floor = std::min<std::size_t>(
      loaded_history_count < 0 ? 0 : static_cast<std::size_t>(loaded_history_count), messages.size());
  std::optional<std::size_t> at;
  for (std::size_t i = messages.size(); i-- > floor;) {
    if (isAssistant(messages[i])) {
      at = i;
      break;
    }
  }
  if (!at) return out;
  const std::string text = assistantVisibleText(messages[*at]);
  const std::string_view visible = base::TrimSpace(text);
  // Only the newest assistant message is considered; if it has no visible text, an earlier one is
  // not tried.
  if (visible.empty()) return out;
  out.Recovered = true;
  out.ReplyLength = static_cast<std::int64_t>(base::RuneCount(visible));
  if (mode != "chat" || partial_reply_notice.empty()) return out;
  // AppendedNotice follows from a non-blank text block, whereas `added` decides whether the cloned
  // list is edited.
  for (const ContentBlock& b : messageBlocks(messages[*at])) {
    if (blockType(b) == "text" && !base::TrimSpace(stringField(b, "text")).empty()) out.AppendedNotice = true;
  }
  auto [message, added] = appendNoticeToLastTextBlock(messages[*at], partial_reply_notice);
  if (added) {
    MessageListEditor editor(out.Messages);
    editor.Set(*at, std::move(message));
    out.Messages = editor.Share();
  }
  return out;
}

}  // namespace molvek::chat
