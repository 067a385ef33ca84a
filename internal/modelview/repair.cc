/*
 * Rewrites a message history so that each tool call it keeps is answered in the next message, by
 * its recorded result or by a made-up failure. It is a single pass: assistant messages put their
 * call ids into Pending, and the message that follows settles them. Pending must therefore be
 * empty before another assistant message, a message without list content or the end of the history
 * is passed. The statistics object is filled along the way and returned beside the messages.
 */
#include "internal/modelview/repair.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/modelview/params.h"
#include "internal/modelview/project.h"

namespace molvek::modelview {
namespace {

using legacycodec::List;
using legacycodec::Object;

// Calls still waiting for their results, in order, each once.
class Pending {
 public:
  // Two calls with the same id wait for one result. Calls without an id share the empty string.
  void Add(std::string id) {
    if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) ids_.push_back(std::move(id));
  }
  bool Has(std::string_view id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }
  const std::vector<std::string>& ids() const { return ids_; }
  bool empty() const { return ids_.empty(); }
  void clear() { ids_.clear(); }

 private:
  std::vector<std::string> ids_;
};

Any failedResult(std::string_view id) {
  return Any(Object{{"content", Any(List{Any(Object{{"text", Any(kMissingToolResultText)}, {"type", Any("text")}})})},
                    {"is_error", Any(true)},
                    {"tool_use_id", Any(std::string(id))},
                    {"type", Any("tool_result")}});
}

// Answers all waiting calls with failures in one new user message. It must run before the next
// message is put into out, or the results would no longer follow their calls.
void flushPending(List& out, Pending& pending, RepairStats& stats) {
  if (pending.empty()) return;
  List results;
  for (const std::string& id : pending.ids()) results.push_back(failedResult(id));
  stats.InsertedMissingToolResults += static_cast<std::int64_t>(results.size());
  stats.Changed = true;
  out.push_back(Any(Object{{"content", Any(std::move(results))}, {"role", Any("user")}}));
  pending.clear();
}

bool nonBlankText(const Any& block) {
  const std::string* t = stringMember(block, "text");
  return t != nullptr && !base::TrimSpace(*t).empty();
}

std::string idMember(const Any& block, std::string_view key) {
  const std::string* s = stringMember(block, key);
  return s == nullptr ? std::string() : *s;
}

void repairAssistant(Any& message, List& out, Pending& pending, bool strip_images, RepairStats& stats) {
  // Comes first, so calls of the previous assistant message are settled even when this one is
  // dropped.
  flushPending(out, pending, stats);
  Object& o = *message.AsObject();
  const Any* content = o.Find("content");
  // Content that is not a list, a plain string included, counts as no blocks, so such a message is
  // dropped as empty.
  const List* incoming = content == nullptr ? nullptr : content->AsList();
  const List none;
  const List& in = incoming == nullptr ? none : *incoming;
  bool has_image = false;
  List kept;
  kept.reserve(in.size());
  for (const Any& b : in) {
    const bool image = isObjectOfType(b, "image");
    // Noted before stripping, so a message that held nothing but an image is not taken for an
    // empty one.
    has_image = has_image || image;
    if (image && strip_images) continue;
    if (isObjectOfType(b, "text") && !nonBlankText(b)) continue;
    kept.push_back(b);
  }
  // Other blocks, such as thinking, do not keep a message alive by themselves.
  const bool usable = std::any_of(kept.begin(), kept.end(), [](const Any& b) {
    return isObjectOfType(b, "text") || isObjectOfType(b, "tool_use");
  });
  if (!usable) {
    if (!has_image) {
      ++stats.DroppedEmptyAssistant;
      stats.Changed = true;
      return;
    }
    // Without stripping, an image-only message stays with its image; with it, this text takes the
    // place of what was removed.
    if (strip_images) kept.push_back(Any(Object{{"text", Any(kAssistantImagePlaceholder)}, {"type", Any("text")}}));
  }
  for (const Any& b : kept) {
    if (isObjectOfType(b, "tool_use")) pending.Add(idMember(b, "id"));
  }
  // This is why blocks are copied into kept and not moved: in still refers to the message's own
  // list. Set replaces that list, so in must not be read afterwards.
  if (kept != in) {
    o.Set("content", Any(std::move(kept)));
    ++stats.NormalizedAssistant;
    stats.Changed = true;
  }
  out.push_back(std::move(message));
}

// Expects an object with list content, which repair checks before calling.
void answerPending(Any& message, List& out, Pending& pending, RepairStats& stats) {
  Object& o = *message.AsObject();
  List& blocks = *const_cast<Any*>(o.Find("content"))->AsList();
  std::vector<std::string> answered;
  List kept;
  kept.reserve(blocks.size());
  for (Any& b : blocks) {
    if (isObjectOfType(b, "tool_result")) {
      std::string id = idMember(b, "tool_use_id");
      // A result is dropped when no call waits for it, or when an earlier block of this message
      // has already answered that call.
      if (!pending.Has(id) || std::find(answered.begin(), answered.end(), id) != answered.end()) {
        ++stats.DroppedOrphanToolResults;
        stats.Changed = true;
        continue;
      }
      answered.push_back(std::move(id));
    }
    kept.push_back(std::move(b));
  }
  List next;
  // Failures for unanswered calls go before the message's own blocks, in call order. With a and b
  // waiting and only b answered, the list starts with the failure for a.
  for (const std::string& id : pending.ids()) {
    if (std::find(answered.begin(), answered.end(), id) == answered.end()) next.push_back(failedResult(id));
  }
  if (!next.empty()) {
    stats.InsertedMissingToolResults += static_cast<std::int64_t>(next.size());
    stats.Changed = true;
  }
  // Only now, since the loop above still reads the waiting ids.
  pending.clear();
  for (Any& b : kept) next.push_back(std::move(b));
  // Nothing left, so the message is dropped. No counter records this, and a list that was empty
  // from the start leaves the statistics untouched.
  if (next.empty()) return;
  // Needed even when nothing changed, because the blocks were moved out of the old list.
  o.Set("content", Any(std::move(next)));
  out.push_back(std::move(message));
}

}  // namespace

List repair(List messages, bool strip_images, RepairStats& stats) {
  List out;
  out.reserve(messages.size());
  Pending pending;
  for (Any& m : messages) {
    const std::string* role = stringMember(m, "role");
    if (role != nullptr && *role == "assistant") {
      repairAssistant(m, out, pending, strip_images, stats);
      continue;
    }
    const Object* o = m.AsObject();
    const Any* content = o == nullptr ? nullptr : o->Find("content");
    // Whatever is not from the assistant and has list content may carry results; its role is not
    // checked further.
    if (content != nullptr && content->AsList() != nullptr) {
      answerPending(m, out, pending, stats);
      continue;
    }
    // Strings, missing content and values that are not objects cannot hold results, so waiting
    // calls are failed first and the message passes unchanged.
    flushPending(out, pending, stats);
    out.push_back(std::move(m));
  }
  // Calls in the last assistant message have nothing after them to answer them.
  flushPending(out, pending, stats);
  return out;
}

Any statsObject(const RepairStats& s) {
  return Any(Object{{"changed", Any(s.Changed)},
                    {"droppedEmptyAssistant", Any(s.DroppedEmptyAssistant)},
                    {"droppedOrphanToolResults", Any(s.DroppedOrphanToolResults)},
                    {"insertedMissingToolResults", Any(s.InsertedMissingToolResults)},
                    {"normalizedAssistant", Any(s.NormalizedAssistant)}});
}

protocol::Response HandleRepairModelHistory(const protocol::Request& req) {
  base::Result<SessionRepairModelHistoryParams> p = decodeRepairParams(req.Params.view());
  if (!p) return errorResponse(req, p.error());
  RepairStats stats;
  List messages = repair(std::move(p->Messages), p->StripAssistantImages, stats);
  // repair has finished filling stats by the time they are encoded here.
  return okResponse(req, Any(Object{{"messages", Any(std::move(messages))}, {"stats", statsObject(stats)}}));
}

}  // namespace molvek::modelview
