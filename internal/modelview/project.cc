/*
 * Decodes a projection request, runs the one operation it names and frames the object that
 * operation returns. Messages and record ids are two lists matched by index, so an operation that
 * inserts a message must put an entry at the same place in the ids. The id list may be shorter
 * than the messages, and a missing entry means the same as null. The operations taking mutable
 * params move the messages out of them, so those params are spent after one call.
 */
#include "internal/modelview/project.h"

#include <set>

#include "internal/base/strings.h"
#include "internal/prompt/slot_texts.h"

namespace molvek::modelview {
namespace {

using legacycodec::List;
using legacycodec::Object;

// Members are changed in place on trees the operation owns.
Any* findMut(Object& o, std::string_view key) { return const_cast<Any*>(o.Find(key)); }

List idsToList(const IDList& ids) {
  List out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id ? Any(*id) : Any());
  return out;
}

// Reading past the end gives nullopt, so callers need no length check for a short id list.
std::optional<std::string> idAt(const IDList& ids, std::size_t i) { return i < ids.size() ? ids[i] : std::nullopt; }

Any messagesAndIDs(List messages, const IDList& ids) {
  return Any(Object{{"ids", Any(idsToList(ids))}, {"messages", Any(std::move(messages))}});
}

// A tagged user message, such as an older runtime context, still counts as genuine; only one made
// up of tool results does not.
bool genuineUser(const Any& m) {
  const std::string* role = stringMember(m, "role");
  return role != nullptr && *role == "user" && !isToolResultOnly(m);
}

}  // namespace

// Gives nullptr alike for a non-object, a missing key and a value that is not a string. The
// pointer refers into v, so it must not be used after that member is replaced.
const std::string* stringMember(const Any& v, std::string_view key) {
  const Object* o = v.AsObject();
  if (o == nullptr) return nullptr;
  const Any* m = o->Find(key);
  return m == nullptr ? nullptr : m->AsString();
}

bool isObjectOfType(const Any& v, std::string_view type) {
  const std::string* t = stringMember(v, "type");
  return t != nullptr && *t == type;
}

// List content never matches, even when its text blocks carry the tag. Only the two ends are
// compared; what stands between them is not looked at.
bool taggedUser(const Any& message, std::string_view tag) {
  const std::string* role = stringMember(message, "role");
  if (role == nullptr || *role != "user") return false;
  const std::string* content = stringMember(message, "content");
  if (content == nullptr) return false;
  const std::string_view t = base::TrimSpace(*content);
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  return t.starts_with(open) && t.ends_with(close);
}

bool isToolResultOnly(const Any& message) {
  const Object* o = message.AsObject();
  if (o == nullptr) return false;
  const Any* c = o->Find("content");
  const List* l = c == nullptr ? nullptr : c->AsList();
  // An empty list is not tool-result-only, so a user message with empty list content is still
  // genuine.
  if (l == nullptr || l->empty()) return false;
  for (const Any& e : *l) {
    if (!isObjectOfType(e, "tool_result")) return false;
  }
  return true;
}

// The last runtime-context message alone decides. An older one with matching content does not
// count once a different one follows it.
bool snapshotIsCurrent(const List& messages, const std::optional<Any>& runtime_context) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!taggedUser(*it, "runtime-context")) continue;
    const Object* rc = runtime_context ? runtime_context->AsObject() : nullptr;
    if (rc == nullptr) return false;
    const Any* want = rc->Find("content");
    // taggedUser has just matched this message, so it is an object and AsObject cannot give
    // nullptr.
    const Any* have = it->AsObject()->Find("content");
    return want != nullptr && !want->IsNull() && have != nullptr && *want == *have;
  }
  return false;
}

std::string renderLanguageSlot(std::string_view language, std::string_view text) {
  return prompt::languageText(language, text);
}

Any assemble(SessionModelViewParams& p) {
  if (!p.RuntimeContext || snapshotIsCurrent(p.Messages, p.RuntimeContext)) {
    return messagesAndIDs(std::move(p.Messages), p.IDs);
  }
  // Without a genuine user message the context goes at the end.
  std::size_t at = p.Messages.size();
  for (std::size_t i = p.Messages.size(); i > 0; --i) {
    if (genuineUser(p.Messages[i - 1])) {
      at = i - 1;
      break;
    }
  }
  p.Messages.insert(p.Messages.begin() + static_cast<std::ptrdiff_t>(at), *p.RuntimeContext);
  // A short id list gets its null at its own end: with at = 2 and no ids, the insertion point is
  // 0. Without the min the iterator would run past the end.
  p.IDs.insert(p.IDs.begin() + static_cast<std::ptrdiff_t>(std::min(at, p.IDs.size())), std::nullopt);
  return messagesAndIDs(std::move(p.Messages), p.IDs);
}

Any appendRuntime(SessionModelViewParams& p) {
  if (!p.RuntimeContext || snapshotIsCurrent(p.Messages, p.RuntimeContext)) {
    return messagesAndIDs(std::move(p.Messages), p.IDs);
  }
  p.Messages.push_back(*p.RuntimeContext);
  p.IDs.emplace_back(p.StableID);
  // If the lists were not the same length before, the new id would sit beside the wrong message,
  // so all ids are given up: one message with no ids ends as two nulls, without the stable id.
  if (p.IDs.size() != p.Messages.size()) p.IDs.assign(p.Messages.size(), std::nullopt);
  return messagesAndIDs(std::move(p.Messages), p.IDs);
}

Any reattach(SessionModelViewParams& p) {
  List out;
  IDList ids;
  out.reserve(p.Messages.size());
  ids.reserve(p.Messages.size());
  // Attachments already placed. When a record id occurs on several messages, only the first gets
  // the attachment in front of it.
  std::set<std::string, std::less<>> used;
  for (std::size_t i = 0; i < p.Messages.size(); ++i) {
    std::optional<std::string> id = idAt(p.IDs, i);
    if (id) {
      auto att = p.Attachments.find(*id);
      if (att != p.Attachments.end() && used.insert(*id).second) {
        out.push_back(Any(Object{{"content", Any(att->second.Content)}, {"role", Any("user")}}));
        ids.emplace_back(att->second.StableID);
      }
    }
    out.push_back(std::move(p.Messages[i]));
    ids.push_back(std::move(id));
  }
  return messagesAndIDs(std::move(out), ids);
}

// Finds the messages from SeedCount on that have no id and are neither runtime context nor memory
// snapshot, then pairs them in order with RecordIDs.
Any backfill(const SessionModelViewParams& p) {
  std::vector<std::size_t> slots;
  for (std::size_t k = p.SeedCount; k < p.Messages.size(); ++k) {
    if (idAt(p.IDs, k)) continue;
    const Any& m = p.Messages[k];
    if (taggedUser(m, "runtime-context") || taggedUser(m, "memory-snapshot")) continue;
    slots.push_back(k);
  }
  // Signed, because a seed count beyond the messages gives a negative number: 1 message and a seed
  // of 3 give -2. Messages past the seed that already have an id are counted here too.
  const std::int64_t skipped = static_cast<std::int64_t>(p.Messages.size()) -
                               static_cast<std::int64_t>(p.SeedCount) - static_cast<std::int64_t>(slots.size());
  // Stays null unless there is exactly one record id per slot, since a different count leaves no
  // way to tell which id belongs where.
  Any ids;
  if (p.RecordIDs.size() == slots.size()) {
    IDList filled = p.IDs;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // Grows a short list only as far as the slot being filled; the gap becomes null.
      if (slots[i] >= filled.size()) filled.resize(slots[i] + 1);
      filled[slots[i]] = p.RecordIDs[i];
    }
    ids = Any(idsToList(filled));
  }
  return Any(Object{{"ids", std::move(ids)}, {"skippedModelOnly", Any(skipped)}});
}

Any replayLanguage(List& messages, std::string_view language) {
  for (Any& m : messages) {
    Object* o = m.AsObject();
    if (o == nullptr) continue;
    const std::string* role = stringMember(m, "role");
    if (role == nullptr || *role != "user") continue;
    if (taggedUser(m, "runtime-context") || taggedUser(m, "memory-snapshot") || taggedUser(m, "stop-hook-feedback")) {
      continue;
    }
    Any* content = findMut(*o, "content");
    if (content == nullptr) {
      // A user message without content leaves with an explicit null content.
      o->Set("content", Any());
      continue;
    }
    if (List* blocks = content->AsList()) {
      for (Any& b : *blocks) {
        Object* bo = b.AsObject();
        if (bo == nullptr || !isObjectOfType(b, "text")) continue;
        const std::string* text = stringMember(b, "text");
        bo->Set("text", Any(renderLanguageSlot(language, text == nullptr ? std::string_view() : *text)));
        // Only the first text block is rendered; later ones keep their text.
        break;
      }
    } else if (const std::string* s = content->AsString()) {
      // The summary prefix exempts string content only. A text block that starts with it is
      // rendered like any other.
      if (!s->starts_with("<compaction-summary>\n")) *content = Any(renderLanguageSlot(language, *s));
    }
  }
  return Any(Object{{"messages", Any(std::move(messages))}});
}

protocol::Response HandleProjectModelView(const protocol::Request& req) {
  base::Result<SessionModelViewParams> p = decodeViewParams(req.Params.view());
  if (!p) return errorResponse(req, p.error());
  switch (p->operation) {
    case Operation::kAssemble: return okResponse(req, assemble(*p));
    case Operation::kAppendRuntime: return okResponse(req, appendRuntime(*p));
    case Operation::kReattach: return okResponse(req, reattach(*p));
    case Operation::kBackfill: return okResponse(req, backfill(*p));
    case Operation::kReplayLanguage: return okResponse(req, replayLanguage(p->Messages, p->Language));
  }
  return okResponse(req, Any());
}

}  // namespace molvek::modelview
