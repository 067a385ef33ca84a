/*
 * Picks a branch by event name and fills the matching fields of a NormalizedEvent from loosely
 * typed JSON. The small readers at the top treat a value of the wrong type as empty or absent, so
 * many events pass with gaps, while those with required fields are dropped whole when one does not
 * read. Integers go through asInt or asInt64, and content of messages and tool results through
 * parseContentBlocks. The functions at the end work on plain text instead and judge from its last
 * characters whether a reply was cut off. No state is carried from one call to the next.
 */
#include "internal/chat/normalize.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::chat {

namespace json = boost::json;

namespace {

// Stands in for event data that is not an object, so the readers simply find each key missing. It
// is static because callers hold a reference to it.
const json::object& emptyObject() {
  static const json::object kEmpty;
  return kEmpty;
}

// Null means the key is missing; a key holding JSON null gives a valid pointer. The pointer refers
// into the object and must not outlive it.
const json::value* get(const json::object& o, std::string_view key) { return o.if_contains(key); }

std::string str(const json::object& o, std::string_view key) { return std::string(stringField(o, key)); }

// An empty string passes, so this tests for presence and type, not for content.
bool isString(const json::value* v) { return v != nullptr && v->is_string(); }

// Keeps a missing flag distinct from false. The number 1 or the string "true" gives no value.
std::optional<bool> boolean(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

// 2^63 as a double: the first value past the signed 64-bit range.
constexpr double kTwo63 = 9223372036854775808.0;

// The upper bound is exclusive because the largest signed 64-bit integer has no exact double and
// rounds up to 2^63, which would overflow in the cast. The lower bound, -2^63, is exact and
// allowed. NaN fails both comparisons.
bool inInt64Range(double f) { return f >= -kTwo63 && f < kTwo63; }

// An empty or wrongly typed first key falls through to the second: {"tool_id":"","id":"t1"} gives
// "t1".
std::string firstNonEmpty(const json::object& o, std::string_view a, std::string_view b) {
  std::string s = str(o, a);
  return s.empty() ? str(o, b) : s;
}

// Go's %v of a decoded JSON value.
void appendGeneralText(std::string& out, const json::value& v) {
  // Containers recurse with blanks between elements: {"b":[1,true],"a":null} becomes "map[a:<nil>
  // b:[1 true]]". Strings are written without quotes.
  switch (v.kind()) {
    case json::kind::null:
      out += "<nil>";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case json::kind::double_:
      out += base::Sprintf("%v", v.get_double());
      return;
    case json::kind::string:
      out += v.get_string();
      return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const json::value& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        appendGeneralText(out, e);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      // The object keeps its members in insertion order, so they are sorted by key to make the
      // text independent of how the sender ordered them. Sorting pointers avoids copying the
      // values.
      std::vector<const json::key_value_pair*> members;
      for (const json::key_value_pair& kv : v.get_object()) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const json::key_value_pair* kv : members) {
        if (!first) out += ' ';
        first = false;
        out += kv->key();
        out += ':';
        appendGeneralText(out, kv->value());
      }
      out += ']';
      return;
    }
  }
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// A negative count reads as missing, which lets callers test for both with one check.
std::optional<std::int64_t> nonNegative(const json::object& o, std::string_view key) {
  std::optional<std::int64_t> n = asInt(get(o, key));
  if (n && *n < 0) return std::nullopt;
  return n;
}

// Accepts the message nested under "message" or spread over the event data itself. The role is
// fixed to "assistant" whatever the source says, and stop_reason is set even when missing, as
// null. Usage is added only if it normalises.
Message completedMessage(const json::object& data) {
  const json::value* nested = get(data, "message");
  const json::object& source = nested != nullptr && nested->is_object() ? nested->get_object() : data;
  Message m;
  m["role"] = "assistant";
  m["content"] = blocksArray(parseContentBlocks(get(source, "content")));
  const json::value* stop = get(source, "stop_reason");
  m["stop_reason"] = stop != nullptr ? *stop : json::value(nullptr);
  if (std::optional<TokenUsage> usage = NormalizeRuntimeTokenUsage(get(source, "usage"))) {
    m["usage"] = tokenUsageObject(*usage);
  }
  return m;
}

// Every check runs before the first assignment, so a false return leaves the event untouched. The
// skill name is not checked and reads as empty when missing.
bool fillSkillInvocation(const json::object& d, NormalizedEvent& ev) {
  const std::string invoke = str(d, "invoke_type");
  if (!isString(get(d, "client_invocation_id")) || !oneOf(invoke, {"explicit", "implicit"})) return false;
  const std::string origin = str(d, "origin");
  if (!oneOf(origin, {"market", "builtin", "local"})) return false;
  if (!isString(get(d, "definition_id")) || !isString(get(d, "skill_slug")) || !isString(get(d, "content_digest"))) {
    return false;
  }
  // The rules depend on the origin: "builtin" and "local" need an installation id, and "local"
  // must not carry a version string. For "market" both are optional.
  if ((origin == "builtin" || origin == "local") && !isString(get(d, "installation_id"))) return false;
  if (origin == "local" && isString(get(d, "skill_version"))) return false;
  ev.ClientInvocationID = str(d, "client_invocation_id");
  ev.InvokeType = invoke;
  ev.Origin = origin;
  ev.DefinitionID = str(d, "definition_id");
  ev.SkillSlug = str(d, "skill_slug");
  ev.ContentDigest = str(d, "content_digest");
  ev.SkillName = str(d, "skill_name");
  ev.SkillVersion = str(d, "skill_version");
  ev.InstallationID = str(d, "installation_id");
  return true;
}

bool isScalar(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
    case json::kind::bool_:
    case json::kind::string:
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return true;
    default:
      return false;
  }
}

// Keeps listed keys with scalar values, so a budget of {"tool_calls":3,"surface":[1],"x":1}
// becomes {"tool_calls":3}. An object with nothing usable still yields an empty object, while a
// value that is not an object leaves the key out.
void copyNested(const json::object& raw, json::object& out, std::string_view key,
                std::initializer_list<std::string_view> keys) {
  const json::value* v = get(raw, key);
  if (v == nullptr || !v->is_object()) return;
  json::object kept;
  for (std::string_view k : keys) {
    const json::value* e = get(v->get_object(), k);
    if (e != nullptr && isScalar(*e)) kept[k] = *e;
  }
  out[key] = std::move(kept);
}

}  // namespace

std::optional<std::int64_t> asInt(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->kind()) {
    case json::kind::int64:
      return value->get_int64();
    // The parser picks this kind for integers above the signed maximum, but a value built in code
    // may hold a smaller one that still fits.
    case json::kind::uint64:
      if (value->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(value->get_uint64());
    case json::kind::double_: {
      const double f = value->get_double();
      // The range is checked before the cast, since converting an out-of-range double is undefined
      // behaviour. 3.0 gives 3 and 3.5 gives nothing.
      if (!std::isfinite(f) || !inInt64Range(f) || std::trunc(f) != f) return std::nullopt;
      return static_cast<std::int64_t>(f);
    }
    default:
      return std::nullopt;
  }
}

// Differs from asInt only for doubles: 4096.7 gives 4096 and -0.5 gives 0. Other kinds take the
// same path.
std::optional<std::int64_t> asInt64(const json::value* value) {
  if (value != nullptr && value->is_double()) {
    const double f = std::trunc(value->get_double());
    if (!std::isfinite(f) || !inInt64Range(f)) return std::nullopt;
    return static_cast<std::int64_t>(f);
  }
  return asInt(value);
}

std::optional<TokenUsage> NormalizeRuntimeTokenUsage(const json::value* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const json::object& o = value->get_object();
  TokenUsage u;
  // With the known schema version both main counts are required, and a missing one rejects the
  // record. Without it they default to 0, so {"input_tokens":5} gives 5 and 0, and even an empty
  // object gives a record.
  if (stringField(o, "usage_schema_version") == kChatUsageSchemaVersion) {
    std::optional<std::int64_t> in = asInt64(get(o, "input_tokens"));
    std::optional<std::int64_t> out = asInt64(get(o, "output_tokens"));
    if (!in || !out) return std::nullopt;
    u.UsageSchemaVersion = kChatUsageSchemaVersion;
    u.InputTokens = *in;
    u.OutputTokens = *out;
    std::optional<std::int64_t> total = asInt64(get(o, "total_tokens"));
    // Wraps as the signed addition of the counts would rather than overflowing.
    u.TotalTokens = total ? *total
                          : static_cast<std::int64_t>(static_cast<std::uint64_t>(*in) + static_cast<std::uint64_t>(*out));
    u.ReasoningTokens = asInt64(get(o, "reasoning_tokens"));
    u.CacheCreationInputTokens = asInt64(get(o, "cache_creation_input_tokens"));
    u.CacheReadInputTokens = asInt64(get(o, "cache_read_input_tokens"));
    u.CacheMissInputTokens = asInt64(get(o, "cache_miss_input_tokens"));
    return u;
  }
  // Total, reasoning and cache-miss counts are not read in this form and stay unset, even if the
  // object has them.
  u.InputTokens = asInt64(get(o, "input_tokens")).value_or(0);
  u.OutputTokens = asInt64(get(o, "output_tokens")).value_or(0);
  u.CacheCreationInputTokens = asInt64(get(o, "cache_creation_input_tokens"));
  u.CacheReadInputTokens = asInt64(get(o, "cache_read_input_tokens"));
  return u;
}

// Input and output counts are written even when 0, while unset optional counts leave no key. A
// record made by NormalizeRuntimeTokenUsage therefore reads back unchanged through it.
json::object tokenUsageObject(const TokenUsage& usage) {
  json::object o;
  if (!usage.UsageSchemaVersion.empty()) o["usage_schema_version"] = usage.UsageSchemaVersion;
  o["input_tokens"] = usage.InputTokens;
  o["output_tokens"] = usage.OutputTokens;
  auto put = [&o](std::string_view key, const std::optional<std::int64_t>& v) {
    if (v) o[key] = *v;
  };
  put("total_tokens", usage.TotalTokens);
  put("reasoning_tokens", usage.ReasoningTokens);
  put("cache_creation_input_tokens", usage.CacheCreationInputTokens);
  put("cache_read_input_tokens", usage.CacheReadInputTokens);
  put("cache_miss_input_tokens", usage.CacheMissInputTokens);
  return o;
}

ToolCall toToolCall(const json::object& data) {
  ToolCall c;
  c.ID = firstNonEmpty(data, "tool_id", "id");
  c.Name = str(data, "name");
  const json::value* input = get(data, "input");
  // Input of any other type leaves an empty object, so the call itself is still reported.
  if (input != nullptr && input->is_object()) c.Input = input->get_object();
  return c;
}

ToolResult toToolResult(const json::value* value) {
  ToolResult r;
  if (value == nullptr) return r;
  if (value->is_string()) {
    r.Content.push_back(textBlock(value->get_string()));
    return r;
  }
  const json::object* o = value->if_object();
  if (o == nullptr) return r;
  r.IsError = boolean(*o, "is_error").value_or(false);
  const json::value* outcome = get(*o, "outcome");
  if (outcome != nullptr && outcome->is_object()) {
    const std::string_view kind = stringField(outcome->get_object(), "kind");
    // A non-empty outcome kind overrides is_error in both directions: is_error true with kind
    // "success" ends as false, and any other kind ends as true. Without a kind, is_error stands.
    if (!kind.empty()) r.IsError = kind != "success";
  }
  r.Content = parseContentBlocks(get(*o, "content"));
  const json::value* details = get(*o, "details");
  if (details != nullptr && details->is_object()) r.Details = details->get_object();
  return r;
}

std::vector<ContentBlock> parseContentBlocks(const json::value* value) {
  std::vector<ContentBlock> out;
  if (value == nullptr) return out;
  if (value->is_string()) {
    out.push_back(textBlock(value->get_string()));
  } else if (const json::array* list = value->if_array()) {
    for (const json::value& e : *list) {
      // Objects are taken as they are, with no check of their type or fields. Bare strings inside
      // a list are dropped, although a string in place of the list becomes a text block.
      if (const json::object* b = e.if_object()) out.push_back(*b);
    }
  }
  return out;
}

// Builds a new object from known keys rather than removing unknown ones, so a new receipt field
// does not pass until it is listed here. An unknown outcome is left out without rejecting the
// receipt.
json::object sanitizeRunReceipt(const json::object& raw) {
  json::object out;
  const std::string_view outcome = stringField(raw, "outcome");
  if (oneOf(outcome, {"completed", "error", "aborted", "budget", "fallback"})) {
    out["outcome"] = outcome;
  }
  // An explicit null is kept as null, so it stays distinct from a missing key.
  for (std::string_view key : {"end_reason", "error_class", "fallback"}) {
    const json::value* v = get(raw, key);
    if (v != nullptr && (v->is_string() || v->is_null())) out[key] = *v;
  }
  // Fractions are truncated, so 12.9 becomes 12; the string "12" is left out.
  for (std::string_view key : {"empty_final_reply_count", "visible_chars"}) {
    const json::value* v = get(raw, key);
    if (v == nullptr) continue;
    if (v->is_null()) {
      out[key] = nullptr;
    } else if (std::optional<std::int64_t> n = asInt64(v)) {
      out[key] = *n;
    }
  }
  copyNested(raw, out, "budget",
             {"surface", "tool_calls", "wall_clock_ms", "goal_stagnation", "tool_call_limits", "wall_clock_limits",
              "goal_stagnation_limits", "soft_triggered", "hard_triggered"});
  copyNested(raw, out, "write_receipts", {"attempted", "succeeded", "failed"});
  copyNested(raw, out, "verify_receipts", {"attempted", "succeeded", "failed"});
  return out;
}

// The name is stored first, and each branch then fills only its own fields. Returning nothing
// drops the event, so a branch should do that only for data it cannot do without.
std::optional<NormalizedEvent> NormalizeWireEvent(std::string_view event, const json::value& value) {
  const json::object& d = value.is_object() ? value.get_object() : emptyObject();
  NormalizedEvent ev;
  ev.Type = std::string(event);
  if (event == "agent_start") return ev;
  if (event == "turn_start" || event == "turn_end") {
    // A missing or fractional turn becomes 0, not an unset value.
    ev.Turn = asInt(get(d, "turn")).value_or(0);
    return ev;
  }
  if (event == "text_delta") {
    // The data may be the text itself or an object holding it.
    ev.Text = value.is_string() ? std::string(value.get_string()) : str(d, "text");
    return ev;
  }
  if (event == "thinking_delta") {
    ev.Thinking = value.is_string() ? std::string(value.get_string()) : str(d, "thinking");
    return ev;
  }
  if (event == "tool_use_start" || event == "tool_call_start") {
    ev.ID = firstNonEmpty(d, "tool_id", "id");
    // Only tool_use_start passes a name on; for tool_call_start it is ignored even if sent.
    if (event == "tool_use_start") ev.Name = str(d, "name");
    return ev;
  }
  if (event == "tool_input_delta") {
    ev.ID = firstNonEmpty(d, "tool_id", "id");
    ev.PartialJSON = firstNonEmpty(d, "partial_json", "partialJson");
    return ev;
  }
  if (event == "tool_start") {
    ev.Call = toToolCall(d);
    return ev;
  }
  if (event == "tool_update" || event == "tool_end") {
    ev.Call = toToolCall(d);
    // The result is set even when the data has none, as an empty result without an error.
    ev.Result = toToolResult(get(d, "result"));
    return ev;
  }
  if (event == "tool_blocked") {
    ev.Call = toToolCall(d);
    ev.Reason = str(d, "reason");
    const std::string source = str(d, "source");
    // An unknown source is left empty, and the event still goes through.
    if (oneOf(source, {"explicit_human_deny", "policy_deny", "timeout"})) ev.Source = source;
    return ev;
  }
  if (event == "message_complete") {
    ev.Message = completedMessage(d);
    return ev;
  }
  if (event == "usage") {
    ev.Usage = NormalizeRuntimeTokenUsage(&value);
    if (!ev.Usage) return std::nullopt;
    return ev;
  }
  if (event == "agent_end") {
    ev.Reason = str(d, "reason");
    ev.Error = str(d, "error");
    return ev;
  }
  if (event == "compaction") {
    const std::string reason = str(d, "reason");
    // The comparison is case-sensitive, so "threshold" drops the event.
    if (!oneOf(reason, {"Threshold", "Overflow", "ProviderContinuation"})) return std::nullopt;
    ev.Reason = reason;
    ev.CompactedMessageCount = nonNegative(d, "compacted");
    ev.RecentMessageCount = nonNegative(d, "recent");
    if (!ev.CompactedMessageCount || !ev.RecentMessageCount) return std::nullopt;
    return ev;
  }
  if (event == "steer_applied") {
    const json::value* id = get(d, "steer_id");
    // An id that is not a string is rendered as text, so 7 becomes "7". A missing or null id
    // leaves the field empty but keeps the event.
    if (id != nullptr && id->is_string()) {
      ev.SteerID = std::string(id->get_string());
    } else if (id != nullptr && !id->is_null()) {
      appendGeneralText(ev.SteerID, *id);
    }
    return ev;
  }
  if (event == "run_outcome") {
    ev.Receipt = sanitizeRunReceipt(d);
    return ev;
  }
  if (event == "skill_invocation") {
    if (!fillSkillInvocation(d, ev)) return std::nullopt;
    return ev;
  }
  if (event == "server_tool_status") {
    if (!isString(get(d, "id")) || !isString(get(d, "name")) || !isString(get(d, "status"))) return std::nullopt;
    ev.ID = str(d, "id");
    ev.Name = str(d, "name");
    ev.Status = str(d, "status");
    const json::value* metadata = get(d, "metadata");
    if (metadata != nullptr && metadata->is_object()) ev.Metadata = metadata->get_object();
    return ev;
  }
  if (event == "provider_continuation") {
    // Both numbers must be whole: 2.0 passes, while 2.5 drops the event.
    ev.Attempt = asInt(get(d, "attempt"));
    ev.MaxAttempts = asInt(get(d, "max_attempts"));
    if (!ev.Attempt || !ev.MaxAttempts || !isString(get(d, "cause"))) return std::nullopt;
    ev.Cause = str(d, "cause");
    // Unlike in a compaction event, missing or negative counts are accepted here and stay unset.
    ev.CompactedMessageCount = nonNegative(d, "compacted");
    ev.RecentMessageCount = nonNegative(d, "recent");
    ev.ContextChanged = boolean(d, "context_changed");
    ev.Mode = str(d, "mode");
    ev.DiscardPartial = boolean(d, "discard_partial");
    return ev;
  }
  // Reached by unknown names and also by kRetryResetEvent, which has no branch here.
  return std::nullopt;
}

namespace {

// Closing quotes and brackets count because they may follow the final stop, and a colon counts as
// well. Only this one character is judged, not what precedes it.
bool isSentenceTerminator(char32_t r) {
  switch (r) {
    case U'.':
    case U'!':
    case U'?':
    case U'\u3002':
    case U'\uFF01':
    case U'\uFF1F':
    case U'\u2026':
    case U'\uFF09':
    case U')':
    case U'"':
    case U'\u201D':
    case U'\'':
    case U'\u2019':
    case U']':
    case U'\u300D':
    case U'\u300F':
    case U':':
      return true;
    default:
      return false;
  }
}

char32_t lastRune(std::string_view s) { return base::DecodeLastRune(s).rune; }

}  // namespace

bool endsWithEmoji(std::string_view text) {
  if (text.empty()) return false;
  base::DecodedRune last = base::DecodeLastRune(text);
  char32_t r = last.rune;
  // Variation selectors and skin-tone modifiers follow the character they alter, so one of them is
  // stepped over to reach the base. For U+2764 U+FE0F the base U+2764 falls in the last range
  // below. A modifier that is the whole text is judged as it stands.
  const bool modifier = r == 0xFE0E || r == 0xFE0F || (r >= 0x1F3FB && r <= 0x1F3FF);
  if (modifier && text.size() > last.width) r = lastRune(text.substr(0, text.size() - last.width));
  return (r >= 0x1F1E6 && r <= 0x1F1FF) || (r >= 0x1F300 && r <= 0x1FAFF) || (r >= 0x2600 && r <= 0x27BF);
}

// Expects trailing blanks to be gone, since the later checks look at the very end of the text:
// "Done. " is not complete here, but "Done." is.
bool isCompleteReplyEnd(std::string_view text) {
  const std::size_t nl = text.rfind('\n');
  const std::string_view last_line = base::TrimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1));
  // A last line made only of three or more backticks is a code fence.
  if (last_line.size() >= 3 && last_line.find_first_not_of('`') == std::string_view::npos) return true;
  // A closing bar is taken as the end of a table row.
  if (!last_line.empty() && last_line.back() == '|') return true;
  if (endsWithEmoji(text)) return true;
  if (text.ends_with("**")) {
    // Looks through closing bold marks: "**Done.**" is complete because of the stop inside, while
    // "**Done**" fails here and again at the final check, where the last character is an asterisk.
    const std::string_view inner = trimRightSpace(text.substr(0, text.size() - 2));
    if (!inner.empty() && isSentenceTerminator(lastRune(inner))) return true;
  }
  if (text.empty()) return false;
  return isSentenceTerminator(lastRune(text));
}

// Trims first, as isCompleteReplyEnd needs. Blank text is not reported as truncated, while "and
// then the" is.
bool LooksTruncatedReplyEnd(std::string_view text) {
  const std::string_view trimmed = trimRightSpace(text);
  if (trimmed.empty()) return false;
  return !isCompleteReplyEnd(trimmed);
}

}  // namespace molvek::chat
