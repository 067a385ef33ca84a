#include "internal/modelview/params.h"

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/strconv.h"

namespace molvek::modelview {
namespace {

using legacycodec::List;
using legacycodec::Object;

base::Error fail(std::string text) { return base::Error(std::move(text)); }

bool hasFraction(std::string_view literal) { return literal.find_first_of(".eE") != std::string_view::npos; }

std::string listNames(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += '`';
    out += n;
    out += '`';
  }
  return out;
}

base::Error missingField(std::string_view key) { return fail(base::Sprintf("missing field `%s`", key)); }

base::Error invalidType(const Any& v, std::string_view expected) {
  return fail(base::Sprintf("invalid type: %s, %s", unexpected(v), expected));
}

base::Result<Any> decodeValue(std::string_view params) {
  // Absent params count as null.
  return legacycodec::Parse(params.empty() ? std::string_view("null") : params);
}

base::Result<const List*> requireArray(const Object& o, std::string_view key) {
  const Any* v = o.Find(key);
  if (v == nullptr) return base::Unexpected(missingField(key));
  const List* l = v->AsList();
  if (l == nullptr) return base::Unexpected(invalidType(*v, "expected a sequence"));
  return l;
}

base::Result<std::string> requireString(const Object& o, std::string_view key) {
  const Any* v = o.Find(key);
  if (v == nullptr) return base::Unexpected(missingField(key));
  const std::string* s = v->AsString();
  if (s == nullptr) return base::Unexpected(invalidType(*v, "expected a string"));
  return *s;
}

base::Result<IDList> requireIDs(const Object& o) {
  MOLVEK_ASSIGN_OR_RETURN(const List* l, requireArray(o, "ids"));
  IDList ids;
  ids.reserve(l->size());
  for (const Any& e : *l) {
    if (e.IsNull()) {
      ids.emplace_back();
    } else if (const std::string* s = e.AsString()) {
      ids.emplace_back(*s);
    } else {
      return base::Unexpected(invalidType(e, "expected a string"));
    }
  }
  return ids;
}

base::Result<std::vector<std::string>> requireRecordIDs(const Object& o) {
  MOLVEK_ASSIGN_OR_RETURN(const List* l, requireArray(o, "record_ids"));
  std::vector<std::string> ids;
  ids.reserve(l->size());
  for (const Any& e : *l) {
    const std::string* s = e.AsString();
    if (s == nullptr) return base::Unexpected(invalidType(e, "expected a string"));
    ids.push_back(*s);
  }
  return ids;
}

base::Result<std::uint64_t> requireUsize(const Object& o, std::string_view key) {
  const Any* v = o.Find(key);
  if (v == nullptr) return base::Unexpected(missingField(key));
  const legacycodec::Number* n = v->AsNumber();
  if (n == nullptr || hasFraction(n->text)) return base::Unexpected(invalidType(*v, "expected usize"));
  const std::string_view t = n->text;
  constexpr std::uint64_t kMax = 9223372036854775807ULL;
  std::uint64_t out = 0;
  bool ok = !t.empty();
  for (char c : t) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (out > (kMax - d) / 10) {
      ok = false;
      break;
    }
    out = out * 10 + d;
  }
  if (!ok) return base::Unexpected(fail(base::Sprintf("invalid value: integer `%s`, expected usize", t)));
  return out;
}

base::Result<std::map<std::string, ModelViewAttachment, std::less<>>> requireAttachments(const Object& o) {
  const Any* v = o.Find("attachments");
  if (v == nullptr) return base::Unexpected(missingField("attachments"));
  const Object* m = v->AsObject();
  if (m == nullptr) return base::Unexpected(invalidType(*v, "expected a map"));
  std::map<std::string, ModelViewAttachment, std::less<>> out;
  for (const auto& [key, entry] : *m) {
    const Object* e = entry.AsObject();
    if (e == nullptr) return base::Unexpected(invalidType(entry, "expected struct ModelViewAttachment"));
    ModelViewAttachment a;
    MOLVEK_ASSIGN_OR_RETURN(a.Content, requireString(*e, "content"));
    MOLVEK_ASSIGN_OR_RETURN(a.StableID, requireString(*e, "stableId"));
    out.emplace(key, std::move(a));
  }
  return out;
}

std::optional<Any> optionalRuntime(const Object& o) {
  const Any* v = o.Find("runtime_context");
  if (v == nullptr || v->IsNull()) return std::nullopt;
  return *v;
}

void writeAny(std::string& out, const Any& v) {
  switch (v.kind()) {
    case Any::Kind::kNull: out += "null"; return;
    case Any::Kind::kBool: out += *v.AsBool() ? "true" : "false"; return;
    case Any::Kind::kNumber: out += v.AsNumber()->text; return;
    case Any::Kind::kString: base::AppendJSONString(out, *v.AsString(), false); return;
    case Any::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Any& e : *v.AsList()) {
        if (!first) out += ',';
        first = false;
        writeAny(out, e);
      }
      out += ']';
      return;
    }
    case Any::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : *v.AsObject()) {
        if (!first) out += ',';
        first = false;
        base::AppendJSONString(out, k, false);
        out += ':';
        writeAny(out, e);
      }
      out += '}';
      return;
    }
    case Any::Kind::kOrdered: {
      out += '{';
      bool first = true;
      for (const legacycodec::KV& kv : *v.AsOrdered()) {
        if (!first) out += ',';
        first = false;
        base::AppendJSONString(out, kv.Key, false);
        out += ':';
        writeAny(out, kv.Val);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string unexpected(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::kNull: return "null";
    case Any::Kind::kBool: return base::Sprintf("boolean `%t`", *v.AsBool());
    case Any::Kind::kNumber: {
      const std::string& t = v.AsNumber()->text;
      return base::Sprintf(hasFraction(t) ? "floating point `%s`" : "integer `%s`", t);
    }
    case Any::Kind::kString: return base::Sprintf("string %q", *v.AsString());
    case Any::Kind::kList: return "sequence";
    case Any::Kind::kObject:
    case Any::Kind::kOrdered: return "map";
  }
  return "null";
}

base::Result<SessionModelViewParams> decodeViewParams(std::string_view params) {
  MOLVEK_ASSIGN_OR_RETURN(Any v, decodeValue(params));
  const Object* o = v.AsObject();
  if (o == nullptr) {
    if (const List* l = v.AsList(); l != nullptr && l->empty()) return base::Unexpected(missingField("operation"));
    return base::Unexpected(invalidType(v, "expected internally tagged enum SessionModelViewParams"));
  }
  const Any* op = o->Find("operation");
  if (op == nullptr) return base::Unexpected(missingField("operation"));
  const std::string* name = op->AsString();
  if (name == nullptr) return base::Unexpected(invalidType(*op, "expected variant identifier"));
  SessionModelViewParams p;
  std::size_t which = std::size(kOperations);
  for (std::size_t i = 0; i < std::size(kOperations); ++i) {
    if (kOperations[i] == *name) which = i;
  }
  if (which == std::size(kOperations)) {
    return base::Unexpected(
        fail(base::Sprintf("unknown variant `%s`, expected one of %s", *name, listNames(kOperations))));
  }
  p.operation = static_cast<Operation>(which);

  MOLVEK_ASSIGN_OR_RETURN(const List* messages, requireArray(*o, "messages"));
  // The tree is ours: the messages move out of it once every key has passed.
  auto takeMessages = [&] { p.Messages = std::move(*const_cast<List*>(messages)); };
  if (p.operation == Operation::kReplayLanguage) {
    MOLVEK_ASSIGN_OR_RETURN(p.Language, requireString(*o, "language"));
    bool known = false;
    for (std::string_view l : kLanguages) known = known || l == p.Language;
    if (!known) {
      return base::Unexpected(
          fail(base::Sprintf("unknown variant `%s`, expected one of %s", p.Language, listNames(kLanguages))));
    }
    takeMessages();
    return p;
  }
  MOLVEK_ASSIGN_OR_RETURN(p.IDs, requireIDs(*o));
  if (p.operation == Operation::kAssemble || p.operation == Operation::kAppendRuntime) {
    p.RuntimeContext = optionalRuntime(*o);
  }
  if (p.operation == Operation::kAppendRuntime) {
    MOLVEK_ASSIGN_OR_RETURN(p.StableID, requireString(*o, "stable_id"));
  } else if (p.operation == Operation::kReattach) {
    MOLVEK_ASSIGN_OR_RETURN(p.Attachments, requireAttachments(*o));
  } else if (p.operation == Operation::kBackfill) {
    MOLVEK_ASSIGN_OR_RETURN(p.SeedCount, requireUsize(*o, "seed_count"));
    MOLVEK_ASSIGN_OR_RETURN(p.RecordIDs, requireRecordIDs(*o));
  }
  takeMessages();
  return p;
}

base::Result<SessionRepairModelHistoryParams> decodeRepairParams(std::string_view params) {
  MOLVEK_ASSIGN_OR_RETURN(Any v, decodeValue(params));
  // A short list stands for the struct's fields in order.
  if (List* l = v.AsList()) {
    if (l->empty()) {
      return base::Unexpected(fail("invalid length 0, expected struct SessionRepairModelHistoryParams with 2 elements"));
    }
    if (l->size() > 2) {
      return base::Unexpected(fail(base::Sprintf("invalid length %d, expected fewer elements in array", l->size())));
    }
    Object o;
    o.Set("messages", std::move((*l)[0]));
    if (l->size() == 2) o.Set("strip_assistant_images", std::move((*l)[1]));
    v = Any(std::move(o));
  }
  const Object* o = v.AsObject();
  if (o == nullptr) return base::Unexpected(invalidType(v, "expected struct SessionRepairModelHistoryParams"));
  SessionRepairModelHistoryParams p;
  MOLVEK_ASSIGN_OR_RETURN(const List* messages, requireArray(*o, "messages"));
  if (const Any* s = o->Find("strip_assistant_images")) {
    const bool* b = s->AsBool();
    if (b == nullptr) return base::Unexpected(invalidType(*s, "expected a boolean"));
    p.StripAssistantImages = *b;
  }
  p.Messages = std::move(*const_cast<List*>(messages));
  return p;
}

base::Result<std::string> MarshalLine(const Any& v) {
  std::string out;
  writeAny(out, v);
  return out;
}

protocol::Response okResponse(const protocol::Request& req, const Any& result) {
  base::Result<std::string> text = MarshalLine(result);
  if (!text) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInternal,
                                   "failed to serialize response result: " + text.error().Message());
  }
  protocol::Response r;
  r.ID = req.ID;
  r.Result = base::RawJSON(text->empty() ? std::string("null") : std::move(*text));
  return r;
}

protocol::Response errorResponse(const protocol::Request& req, const base::Error& err) {
  return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, err.Message());
}

}  // namespace molvek::modelview
