// Derived-history redaction and frame placement of the context runtime.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "internal/memory/context/context_runtime.h"

namespace molvek::memory {
namespace {

using provider::Message;

bool startsSummary(const Message& m) {
  return m.Role == provider::kRoleUser && !m.UserContent.IsBlocks &&
         m.UserContent.Text.starts_with("<compaction-summary>");
}

Message userText(std::string text) { return provider::NewUserTextMessage(std::move(text)); }

// Holds a copy of the anchor, so insertPlaced can move the text out without emptying the entry in
// anchors_.
struct placed {
  contextAnchor anchor;
  std::size_t position = 0;
};

// One pass: each placed frame goes before the message at its position (after the last when
// its position is past the end), equal positions in sequence order.
std::vector<Message> insertPlaced(std::vector<Message> messages, std::vector<placed> list, std::uint64_t epoch) {
  std::ranges::stable_sort(list, [](const placed& a, const placed& b) {
    if (a.position != b.position) return a.position < b.position;
    return a.anchor.sequence < b.anchor.sequence;
  });
  std::vector<Message> out;
  out.reserve(messages.size() + list.size());
  std::size_t j = 0;
  // The list is sorted and j never goes back, so each frame is emitted once. With three messages
  // and positions 0, 2 and 7, k=0 emits the first, k=2 the second, and the closing SIZE_MAX call
  // the third, after the last message.
  auto emitUpTo = [&](std::size_t k) {
    for (; j < list.size() && list[j].position <= k; ++j) {
      contextAnchor& a = list[j].anchor;
      // A frame from another epoch keeps its place but shows the placeholder, even if its anchor
      // has not been marked redacted yet.
      out.push_back(userText(a.epoch == epoch && !a.redacted ? std::move(a.rendered) : std::string(kFrameWithheld)));
    }
  };
  for (std::size_t k = 0; k < messages.size(); ++k) {
    emitUpTo(k);
    out.push_back(std::move(messages[k]));
  }
  emitUpTo(SIZE_MAX);
  return out;
}

}  // namespace

// Yields exactly one message per input message, in the same order; ProjectHistory relies on this
// when it writes the result back over the same indexes.
std::vector<Message> redactDerivedHistory(const std::vector<Message>& messages) {
  // Names come only from calls inside the given messages. A tool_result whose call lies outside
  // them finds no name and is withheld even when it holds a receipt.
  std::unordered_map<std::string, std::string> toolNames;
  for (const Message& m : messages) {
    if (m.Role != provider::kRoleAssistant) continue;
    for (const provider::ContentBlock& b : m.AssistantContent) {
      if (b.Type == "tool_use") toolNames[b.ID] = b.Name;
    }
  }
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const Message& m : messages) {
    if (m.Role == provider::kRoleAssistant) {
      Message r;
      r.Role = m.Role;
      for (const provider::ContentBlock& b : m.AssistantContent) {
        if (b.Type != "tool_use") continue;
        // The id and name stay so that a following tool_result still has its call; the arguments
        // become an empty object.
        r.AssistantContent.push_back(
            provider::ContentBlock{.Type = "tool_use", .ID = b.ID, .Name = b.Name, .Input = base::RawJSON("{}")});
      }
      // Text beside a tool call is dropped without a trace, while a message with no call gets one
      // placeholder block instead of being left empty.
      if (r.AssistantContent.empty()) {
        r.AssistantContent.push_back(provider::ContentBlock{.Type = "text", .Text = std::string(kAssistantWithheld)});
      }
      r.StopReason = m.StopReason;
      r.Usage = m.Usage;
      out.push_back(std::move(r));
    } else if (startsSummary(m)) {
      out.push_back(userText(std::string(kSummaryWithheld)));
    } else if (m.Role == provider::kRoleUser && m.UserContent.IsBlocks) {
      Message r;
      r.Role = m.Role;
      r.UserContent.IsBlocks = true;
      r.UserContent.Blocks.reserve(m.UserContent.Blocks.size());
      for (const provider::UserContentBlock& b : m.UserContent.Blocks) {
        if (b.Type != "tool_result") {
          r.UserContent.Blocks.push_back(b);
          continue;
        }
        provider::UserContentBlock nb{.Type = "tool_result", .ToolUseID = b.ToolUseID, .IsError = b.IsError};
        auto name = toolNames.find(b.ToolUseID);
        // Both tests are needed: receipt-shaped text from another tool is withheld, and so is a
        // context_manage result that is not a receipt.
        if (name != toolNames.end() && name->second == "context_manage" && isGovernanceReceipt(b.Content)) {
          nb.Content = b.Content;
        } else {
          nb.Content.Text = std::string(kToolResultWithheld);
        }
        r.UserContent.Blocks.push_back(std::move(nb));
      }
      out.push_back(std::move(r));
    } else {
      out.push_back(m);
    }
  }
  return out;
}

// redactedThrough does not count a leading compaction summary, so f moves the end by one. With a
// summary, four more messages and redactedThrough 2, end is 3 and indexes 1 and 2 are redacted;
// when redactSummary is set, start is 0 and the summary goes too.
std::vector<Message> ContextRuntime::ProjectHistory(const std::vector<Message>& messages) const {
  const std::size_t f = !messages.empty() && isCompactionSummary(messages.front()) ? 1 : 0;
  const std::size_t end =
      std::min<std::size_t>(messages.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, history_.redactedThrough)) + f);
  const std::size_t start = f == 1 && !history_.redactSummary ? 1 : 0;
  std::vector<Message> out = messages;
  if (start >= end) return out;
  const std::vector<Message> range(messages.begin() + static_cast<std::ptrdiff_t>(start),
                                   messages.begin() + static_cast<std::ptrdiff_t>(end));
  std::vector<Message> redacted = redactDerivedHistory(range);
  std::ranges::move(redacted, out.begin() + static_cast<std::ptrdiff_t>(start));
  return out;
}

// Walks back to the last message with input from the user itself. Summaries and block messages
// holding nothing but tool results are skipped; a tool result next to a text block still counts as
// a turn.
std::optional<std::size_t> latestUserTurn(const std::vector<Message>& messages) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    const Message& m = messages[i];
    if (m.Role != provider::kRoleUser) continue;
    if (!m.UserContent.IsBlocks) {
      if (!startsSummary(m)) return i;
      continue;
    }
    if (std::ranges::any_of(m.UserContent.Blocks, [](const auto& b) { return b.Type != "tool_result"; })) return i;
  }
  return std::nullopt;
}

// Turns a coordinate into an insertion index, which equals messages.size() for after_record on the
// last message. An empty id never matches, window_start resolves for any history, and
// absolute_index gives nullopt because placeByIndex handles it.
std::optional<std::size_t> resolveAnchorPosition(const anchorCoordinate& c, const std::vector<Message>& messages,
                                                 const std::vector<std::string>& ids) {
  if (c.coordinate == "after_record" || c.coordinate == "before_record") {
    for (std::size_t i = 0; i < ids.size() && i < messages.size(); ++i) {
      if (!ids[i].empty() && ids[i] == c.record_id) return c.coordinate == "after_record" ? i + 1 : i;
    }
    return std::nullopt;
  }
  if (c.coordinate == "window_start") return !messages.empty() && isCompactionSummary(messages.front()) ? 1 : 0;
  return std::nullopt;
}

// For a latest user turn at index 2, ids {r1, r2, X} give before_record X; if the turn has no id
// yet, after_record r2 is used. Both insert at 2, and both still resolve once the history has
// grown.
anchorCoordinate anchorTarget(const std::vector<Message>& messages, const std::vector<std::string>& ids) {
  auto id = [&](std::size_t i) -> const std::string& {
    static const std::string empty;
    return i < ids.size() ? ids[i] : empty;
  };
  if (auto n = latestUserTurn(messages)) {
    if (!id(*n).empty()) return {.coordinate = "before_record", .record_id = id(*n)};
    if (*n > 0 && !id(*n - 1).empty()) return {.coordinate = "after_record", .record_id = id(*n - 1)};
  }
  return {.coordinate = "window_start"};
}

// Without a store, or when the append fails, the anchor exists in memory only: this request still
// gets its frame, but a later run will not find it. The caller has to add the result to anchors_.
contextAnchor ContextRuntime::appendAnchor(const anchorCoordinate& coordinate, const std::string& rendered) {
  if (store_) {
    auto [anchor, st] = store_->append(coordinate, history_.epoch, rendered);
    if (st && anchor) return std::move(*anchor);
  }
  return contextAnchor{.coordinate = coordinate,
                       .epoch = history_.epoch,
                       .sequence = kTransientAnchorSequence,
                       .rendered = rendered};
}

std::vector<Message> ContextRuntime::placeByRecord(std::vector<Message> messages, const std::string& rendered,
                                                   const std::vector<std::string>& recordIDs) {
  std::vector<std::string> ids(messages.size());
  for (std::size_t i = 0; i < ids.size() && i < recordIDs.size(); ++i) ids[i] = recordIDs[i];
  std::vector<placed> list;
  std::vector<const contextAnchor*> unresolved;
  for (const contextAnchor& a : anchors_) {
    if (auto pos = resolveAnchorPosition(a.coordinate, messages, ids)) {
      list.push_back({a, *pos});
    } else {
      unresolved.push_back(&a);
    }
  }
  auto shows = [&](const auto& range, auto text) {
    return std::ranges::any_of(range, [&](const auto& p) { return text(p) == rendered; });
  };
  const bool matching = shows(list, [](const placed& p) -> const std::string& { return p.anchor.rendered; });
  if (!unresolved.empty()) {
    // Must be computed before the erase below, because unresolved holds pointers into anchors_ and
    // erase_if invalidates them.
    const bool carried = shows(unresolved, [](const contextAnchor* a) -> const std::string& { return a->rendered; });
    std::set<std::uint64_t> kept;
    for (const placed& p : list) kept.insert(p.anchor.sequence);
    auto keep = [&](const contextAnchor& a) { return kept.contains(a.sequence); };
    if (store_) (void)store_->retain(keep);
    std::erase_if(anchors_, [&](const contextAnchor& a) { return !keep(a); });
    // A lost anchor is replaced only if it carried the current text and no resolved anchor shows
    // that text already; lost anchors with other text just disappear.
    if (carried && !matching) {
      // The frame outlived the records it was anchored to.
      contextAnchor a = appendAnchor({.coordinate = "window_start"}, rendered);
      anchors_.push_back(a);
      list.push_back({std::move(a), resolveAnchorPosition({.coordinate = "window_start"}, messages, ids).value_or(0)});
    }
  }
  // Looks at the list again because the step above may have added the frame; relying on matching
  // here would insert it twice.
  if (!shows(list, [](const placed& p) -> const std::string& { return p.anchor.rendered; })) {
    const anchorCoordinate target = anchorTarget(messages, ids);
    contextAnchor a = appendAnchor(target, rendered);
    anchors_.push_back(a);
    list.push_back({std::move(a), resolveAnchorPosition(target, messages, ids).value_or(0)});
  }
  ++prepared_;
  return insertPlaced(std::move(messages), std::move(list), history_.epoch);
}

// Indexes here are absolute: the window offset w plus the place in the window, not counting a
// leading summary (s). l is the latest user turn in that count, kept between 0 and historyCount.
std::vector<Message> ContextRuntime::placeByIndex(std::vector<Message> messages, const std::string& rendered,
                                                  std::int64_t historyCount) {
  const std::int64_t w = history_.windowOffset;
  const std::int64_t s = !messages.empty() && isCompactionSummary(messages.front()) ? 1 : 0;
  const std::int64_t n = static_cast<std::int64_t>(latestUserTurn(messages).value_or(0));
  const std::int64_t l = std::max<std::int64_t>(0, std::min(historyCount, n - s));
  const contextAnchor* last = nullptr;
  // The newest anchor of the current epoch alone is compared, so a frame that changes and then
  // changes back is anchored anew.
  for (const contextAnchor& a : anchors_) {
    if (a.epoch == history_.epoch) last = &a;
  }
  bool inWindow = false;
  bool carried = false;
  if (last != nullptr && last->rendered == rendered && last->coordinate.coordinate == "absolute_index" &&
      last->coordinate.absolute_index) {
    inWindow = *last->coordinate.absolute_index >= w;
    carried = !inWindow;
  }
  if (!inWindow) {
    // With w at 0, four messages and the latest user turn at 2, the first request gives 2 and a
    // changed frame later gives 4, the end. A frame last anchored at 2 when the window starts at 5
    // gives 5.
    std::int64_t index = w + historyCount;
    if (carried) {
      index = w;
    } else if (prepared_ == 0) {
      index = w + l;
    }
    anchors_.push_back(appendAnchor({.coordinate = "absolute_index", .absolute_index = index}, rendered));
  }
  ++prepared_;
  std::vector<placed> list;
  for (const contextAnchor& a : anchors_) {
    if (a.coordinate.coordinate != "absolute_index" || !a.coordinate.absolute_index) continue;
    const std::int64_t x = *a.coordinate.absolute_index;
    // Anchors outside the window are not shown but stay in anchors_. With x and w both 5 and a
    // leading summary, the position is 1, right behind the summary.
    if (x < w || x > w + historyCount) continue;
    list.push_back({a, static_cast<std::size_t>(x + s - w)});
  }
  return insertPlaced(std::move(messages), std::move(list), history_.epoch);
}

std::vector<Message> ContextRuntime::projectFrameHistory(std::vector<Message> messages,
                                                         const std::string& rendered, std::int64_t historyCount,
                                                         bool useIDs, const std::vector<std::string>& recordIDs) {
  if (!store_) {
    // Taken before messages is moved away below. This path records no anchor, so the frame follows
    // the latest user turn from request to request.
    const std::size_t at = latestUserTurn(messages).value_or(0);
    return insertPlaced(std::move(messages), {placed{.anchor = {.epoch = history_.epoch, .rendered = rendered}, .position = at}}, history_.epoch);
  }
  if (useIDs) return placeByRecord(std::move(messages), rendered, recordIDs);
  return placeByIndex(std::move(messages), rendered, historyCount);
}

}  // namespace molvek::memory
