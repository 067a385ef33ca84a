/*
 * Turns messages into canonical JSON keys and uses those keys to match assistant messages with
 * recorded turns. A key is made by taking the message's blocks, cleaning their text, adding the
 * stop reason and writing the whole with sorted members and double numbers. The alignment compares
 * these keys with the ones stored in the turns, then tries tool-use ids for the messages left
 * over. A turn is given to at most one message.
 */
#include "internal/chat/history_hints.h"

#include <boost/json.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/json_writer.h"
#include "internal/chat/final_reply.h"

namespace molvek::chat {
namespace json = boost::json;

json::value normalizeForSortedJSON(const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      const json::object& o = v.get_object();
      std::vector<const json::key_value_pair*> members;
      members.reserve(o.size());
      for (const json::key_value_pair& kv : o) members.push_back(&kv);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->key() < b->key(); });
      // The object keeps insertion order, so adding the members in sorted order is what sorts the
      // written text.
      json::object out;
      out.reserve(members.size());
      for (const json::key_value_pair* kv : members) out.emplace(kv->key(), normalizeForSortedJSON(kv->value()));
      return out;
    }
    case json::kind::array: {
      json::array out;
      out.reserve(v.get_array().size());
      for (const json::value& e : v.get_array()) out.push_back(normalizeForSortedJSON(e));
      return out;
    }
    case json::kind::int64:
      // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992, as it does in
      // JavaScript.
      return static_cast<double>(v.get_int64());
    case json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case json::kind::double_:
      // Negative zero prints as 0 in the script engine.
      return v.get_double() == 0 ? 0.0 : v.get_double();
    default:
      return v;
  }
}

std::string canonicalSortedJSON(const json::value& v, bool escape_html) {
  std::string out;
  base::JsonWriter w(out, base::JsonWriteOptions{.escape_html = escape_html});
  w.Value(normalizeForSortedJSON(v));
  if (!w.status()) return {};
  return out;
}

std::string assistantHistoryMessageKey(const Message& message) {
  json::array content;
  for (ContentBlock& b : messageBlocks(message)) {
    if (blockType(b) == "text") {
      if (json::value* text = b.if_contains("text"); text != nullptr && text->is_string()) {
        *text = stripMemoryCitationMarkup(text->get_string());
      }
    }
    content.push_back(std::move(b));
  }
  json::object key;
  key["content"] = std::move(content);
  // A missing stop_reason becomes null, so it gives the same key as an explicit null.
  const json::value* stop = message.if_contains("stop_reason");
  key["stopReason"] = stop != nullptr ? *stop : json::value();
  return canonicalSortedJSON(key);
}

std::vector<std::int64_t> AlignAssistantHistoryHints(const MessageList& messages,
                                                     const std::vector<AssistantHistoryTurnHintInput>& turns) {
  std::vector<const Message*> assistants;
  for (const Message& m : messages) {
    if (isAssistant(m)) assistants.push_back(&m);
  }
  std::vector<std::int64_t> out(assistants.size(), -1);
  std::vector<bool> used(turns.size(), false);
  // Exact keys are matched for all messages before any id is tried, so an id match cannot take a
  // turn that a later message matches by key. Among equal keys the lowest free turn wins, which
  // pairs repeated messages in order.
  for (std::size_t i = 0; i < assistants.size(); ++i) {
    const std::string key = assistantHistoryMessageKey(*assistants[i]);
    for (std::size_t t = 0; t < turns.size(); ++t) {
      if (!used[t] && turns[t].MessageKey == key) {
        out[i] = static_cast<std::int64_t>(t);
        used[t] = true;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < assistants.size(); ++i) {
    if (out[i] != -1) continue;
    const std::vector<std::string> ids = assistantToolUseIDs(*assistants[i]);
    if (ids.empty()) continue;
    // The set holds views into ids, so ids must outlive it.
    const std::set<std::string_view> idset(ids.begin(), ids.end());
    // The test of out[i] ends this loop once the inner one has found a turn, as break leaves just
    // the inner loop.
    for (std::size_t t = 0; t < turns.size() && out[i] == -1; ++t) {
      if (used[t]) continue;
      for (const std::string& id : turns[t].DeclaredToolUseIDs) {
        if (idset.contains(id)) {
          out[i] = static_cast<std::int64_t>(t);
          used[t] = true;
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace molvek::chat
