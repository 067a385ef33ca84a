// Folding the tool blocks a client showed live into the blocks of a finished message.
#include <boost/json.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/chat/display.h"
#include "internal/chat/display_util.h"

namespace molvek::chat {
namespace json = boost::json;
using display::Int;
using display::IsToolUse;
using display::Str;

// One of the two versions is chosen as source and gives the status and block source together, so
// that these two never come from different versions. Other members are settled one by one, since
// either version may hold the better value.
DisplayBlock mergeSessionUiToolUseBlock(const DisplayBlock& current, const DisplayBlock& next) {
  const bool cur_running = Str(current, "status") == "running";
  const bool next_running = Str(next, "status") == "running";
  const std::optional<std::int64_t> cur_end = Int(current, "endedAt");
  const std::optional<std::int64_t> next_end = Int(next, "endedAt");
  const DisplayBlock* source = &next;
  if (!next_running && !cur_running) {
    // Of two settled versions the one that ended later counts. On equal ends, or when an end is
    // missing, next is taken.
    if (cur_end && next_end && *next_end < *cur_end) source = &current;
  } else if (next_running && !cur_running) {
    // A late running update must not reopen a tool that has already settled.
    source = &current;
  }

  auto pick = [](std::optional<std::int64_t> a, std::optional<std::int64_t> b, bool smaller) {
    if (a && b) return std::optional<std::int64_t>(smaller ? std::min(*a, *b) : std::max(*a, *b));
    return a ? a : b;
  };
  // The earliest start and the latest end span both versions, and a time known to one side only is
  // kept. With 1000 to 1500 and 1200 to 1900 the result is 1000 to 1900, and 900 elapsed.
  const std::optional<std::int64_t> started = pick(Int(current, "startedAt"), Int(next, "startedAt"), true);
  const std::optional<std::int64_t> ended = pick(cur_end, next_end, false);
  std::optional<std::int64_t> elapsed;
  if (started && ended) {
    // The clamp gives 0 instead of a negative duration when the end lies before the start. A
    // recorded elapsedMs counts only if one of the two times is unknown.
    elapsed = std::max<std::int64_t>(0, *ended - *started);
  } else {
    elapsed = Int(next, "elapsedMs");
    if (!elapsed) elapsed = Int(current, "elapsedMs");
  }

  DisplayBlock merged = cloneMap(current);
  // Members without a rule of their own take next's value. The lines below then repair those where
  // this plain overlay may have put a weaker value over a good one.
  for (const json::key_value_pair& kv : next) merged[kv.key()] = kv.value();

  const std::string_view next_name = Str(next, "name");
  merged["name"] = !next_name.empty() ? next_name : Str(current, "name");

  const std::string_view next_input = Str(next, "input");
  const std::string_view trimmed_input = base::TrimSpace(next_input);
  const std::string_view cur_input = Str(current, "input");
  // A blank or "{}" input does not wipe out text that was already collected. If current has no
  // input either, next's value is kept as it is.
  merged["input"] = (trimmed_input.empty() || trimmed_input == "{}") && !cur_input.empty() ? cur_input : next_input;

  const json::value* status = source->if_contains("status");
  merged["status"] = status != nullptr ? *status : json::value();

  const json::value* next_result = next.if_contains("result");
  const json::value* cur_result = current.if_contains("result");
  // A blank or non-string result in next does not hide an earlier result: "ok" followed by "  "
  // stays "ok".
  if (next_result != nullptr && next_result->is_string() && !base::TrimSpace(next_result->get_string()).empty()) {
    merged["result"] = *next_result;
  } else if (cur_result != nullptr && cur_result->is_string()) {
    merged["result"] = *cur_result;
  }

  if (started) merged["startedAt"] = *started;
  if (ended) merged["endedAt"] = *ended;
  if (elapsed) merged["elapsedMs"] = *elapsed;

  // The overlay may have replaced a flag by a value that is not a boolean, such as null; current's
  // boolean is put back then.
  for (std::string_view key : {"collapsed", "autoCollapse"}) {
    const json::value* n = next.if_contains(key);
    const json::value* c = current.if_contains(key);
    if (n != nullptr && n->is_bool()) {
      merged[key] = *n;
    } else if (c != nullptr && c->is_bool()) {
      merged[key] = *c;
    }
  }

  const json::value* block_source = source->if_contains("blockSource");
  const bool keeps_source = block_source != nullptr && !block_source->is_null() &&
                            !(block_source->is_string() && block_source->get_string().empty());
  if (keeps_source) {
    merged["blockSource"] = *block_source;
  } else {
    // Erasing is needed because the overlay may have carried the member over from the version that
    // was not chosen, and a tool that has gone on would still look blocked.
    merged.erase("blockSource");
  }
  return merged;
}

DisplayBlockList upsertToolBlock(const DisplayBlockList& blocks, const DisplayBlock& next) {
  DisplayBlockList out = blocks;
  const std::string_view id = Str(next, "toolUseId");
  for (DisplayBlock& b : out) {
    if (IsToolUse(b) && Str(b, "toolUseId") == id) {
      b = mergeSessionUiToolUseBlock(b, next);
      return out;
    }
  }
  out.push_back(cloneMap(next));
  return out;
}

DisplayBlockList appendToolInputDelta(const DisplayBlockList& blocks, std::string_view tool_use_id,
                                      std::string_view partial_json, std::int64_t started_at) {
  if (tool_use_id.empty() || partial_json.empty()) return blocks;
  DisplayBlockList out = blocks;
  for (DisplayBlock& b : out) {
    if (IsToolUse(b) && Str(b, "toolUseId") == tool_use_id) {
      std::string input(Str(b, "input"));
      // Fragments are joined as plain text and not parsed, since a single one need not be valid
      // JSON: {"a" and then :1} give {"a":1}.
      input += partial_json;
      b["input"] = std::move(input);
      return out;
    }
  }
  // The name is not known from a fragment, so it starts empty. A later upsert with a name fills it
  // in, because the merge prefers a name that is not empty.
  out.push_back(DisplayBlock{{"type", "tool_use"},
                             {"toolUseId", tool_use_id},
                             {"name", ""},
                             {"input", partial_json},
                             {"status", "running"},
                             {"startedAt", started_at},
                             {"collapsed", true},
                             {"autoCollapse", true}});
  return out;
}

DisplayBlockList mergeAssistantDisplayBlocks(const DisplayBlockList& message_blocks, const DisplayBlockList& streamed) {
  DisplayBlockList out = message_blocks;
  if (streamed.empty()) return out;
  bool has_thinking = false;
  // Becomes the index of the first block that is not thinking, or the end of the list if there is
  // none. New tool blocks go there: with thinking, text and the new tools A and B the result is
  // thinking, A, B, text.
  std::size_t insert_at = out.size();
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (Str(out[i], "type") == "thinking") {
      has_thinking = true;
    } else if (insert_at == out.size()) {
      insert_at = i;
    }
  }
  for (const DisplayBlock& s : streamed) {
    const std::string_view type = Str(s, "type");
    if (type == "thinking") {
      if (has_thinking) continue;
      out.insert(out.begin(), cloneMap(s));
      // The insertion at the front moved everything by one, so the tool position has to follow.
      ++insert_at;
      has_thinking = true;
    } else if (type == "tool_use") {
      const std::string_view id = Str(s, "toolUseId");
      auto it = std::find_if(out.begin(), out.end(),
                             [&](const DisplayBlock& b) { return IsToolUse(b) && Str(b, "toolUseId") == id; });
      if (it != out.end()) {
        *it = mergeSessionUiToolUseBlock(*it, s);
      } else {
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at), cloneMap(s));
        ++insert_at;
      }
    }
  }
  return out;
}

DisplayBlockList replaceAssistantToolDisplayBlocks(const DisplayBlockList& display_blocks,
                                                   const DisplayBlockList& tool_blocks) {
  std::unordered_map<std::string_view, const DisplayBlock*> by_id;
  for (const DisplayBlock& t : tool_blocks) {
    // The map and the set hold views and pointers into the two argument lists, which outlive them.
    // If two tool blocks share an id, the later one replaces the displayed block.
    if (const std::string_view id = Str(t, "toolUseId"); !id.empty()) by_id[id] = &t;
  }
  std::set<std::string_view> used;
  DisplayBlockList kept;
  kept.reserve(display_blocks.size());
  for (const DisplayBlock& b : display_blocks) {
    if (!IsToolUse(b)) {
      kept.push_back(cloneMap(b));
      continue;
    }
    const std::string_view id = Str(b, "toolUseId");
    auto it = by_id.find(id);
    // Also drops a second displayed block with the same id, so that a tool is shown once.
    if (it == by_id.end() || used.contains(id)) continue;
    kept.push_back(cloneMap(*it->second));
    used.insert(id);
  }
  DisplayBlockList missing;
  for (const DisplayBlock& t : tool_blocks) {
    const std::string_view id = Str(t, "toolUseId");
    // Tools without an id can't be matched to a displayed block, so they always go through the
    // merge. With text, A, B displayed and B, C given, kept is text, B and the result is C, text,
    // B.
    if (id.empty() || !used.contains(id)) missing.push_back(t);
  }
  return mergeAssistantDisplayBlocks(kept, missing);
}

}  // namespace molvek::chat
