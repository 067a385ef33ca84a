#include "internal/session/records.h"

#include <array>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_writer.h"
#include "internal/session/json_util.h"

namespace molvek::session {

using base::Errorf;
using base::Result;
using base::Unexpected;
using detail::DecodeString;
using detail::RawObject;
using detail::TrimSpace;

namespace {

constexpr std::array<std::string_view, 6> kValidStopReasons = {"end_turn",       "tool_use",       "max_tokens",
                                                               "stop_sequence", "content_filter", "incomplete"};
constexpr std::array<std::string_view, 4> kValidImageMediaTypes = {"image/jpeg", "image/png", "image/gif",
                                                                   "image/webp"};

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

// Go's %q of a key or value.
Result<std::string> RequireStringField(const RawObject& obj, std::string_view key) {
  const auto raw = obj.Get(key);
  if (!raw || detail::IsNullJSON(*raw)) return Unexpected(Errorf("missing string field %q", key));
  auto s = DecodeString(*raw);
  if (!s) return Unexpected(Errorf("field %q must be a string: %w", key, s.error()));
  return s;
}

Result<RawObject> ParseBlock(std::string_view raw, std::string_view not_object) {
  auto obj = RawObject::Parse(raw);
  if (!obj) return Unexpected(base::Error(std::string(not_object)));
  return obj;
}

struct TokenUsageWire {
  std::string usage_schema_version;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> total_tokens;
  std::optional<std::uint32_t> reasoning_tokens;
  std::optional<std::uint32_t> cache_creation_input_tokens;
  std::optional<std::uint32_t> cache_read_input_tokens;
  std::optional<std::uint32_t> cache_miss_input_tokens;
};

}  // namespace
}  // namespace molvek::session

template <>
struct molvek::base::JsonFields<molvek::session::TokenUsageWire> {
  using T = molvek::session::TokenUsageWire;
  static constexpr std::string_view kName = "tokenUsageWire";
  static constexpr auto kFields = std::make_tuple(
      JsonField("usage_schema_version", &T::usage_schema_version, kOmitEmpty),
      JsonField("input_tokens", &T::input_tokens), JsonField("output_tokens", &T::output_tokens),
      JsonField("total_tokens", &T::total_tokens, kOmitEmpty),
      JsonField("reasoning_tokens", &T::reasoning_tokens, kOmitEmpty),
      JsonField("cache_creation_input_tokens", &T::cache_creation_input_tokens, kOmitEmpty),
      JsonField("cache_read_input_tokens", &T::cache_read_input_tokens, kOmitEmpty),
      JsonField("cache_miss_input_tokens", &T::cache_miss_input_tokens, kOmitEmpty));
};

namespace molvek::session {
namespace {

Result<std::string> ParseTokenUsage(std::string_view raw) {
  auto obj = RawObject::Parse(raw);
  if (!obj) return Unexpected(Errorf("invalid usage: %w", obj.error()));
  if (!obj->Has("input_tokens")) return Unexpected(base::Error("usage missing input_tokens"));
  if (!obj->Has("output_tokens")) return Unexpected(base::Error("usage missing output_tokens"));
  auto usage = base::FromJSON<TokenUsageWire>(raw);
  if (!usage) return Unexpected(Errorf("invalid usage: %w", usage.error()));
  return base::ToJSON(*usage);
}

void TransformNestedImageBlocks(detail::Node& n, bool dehydrate) {
  using Kind = detail::Node::Kind;
  if (n.kind == Kind::kObject) {
    const detail::Node* type = n.Find("type");
    detail::Node* source = n.Find("source");
    if (type != nullptr && type->kind == Kind::kString && type->text == "image" && source != nullptr &&
        source->kind == Kind::kObject) {
      const detail::Node* ref = source->Find("ref");
      if (dehydrate && ref != nullptr && ref->kind == Kind::kString && !detail::IsBlank(ref->text)) {
        source->Set("type", detail::Node::String("ref"));
        source->Erase("data");
      } else if (!dehydrate) {
        const detail::Node* st = source->Find("type");
        if (st != nullptr && st->kind == Kind::kString && st->text == "file_ref") {
          source->Set("type", detail::Node::String("ref"));
        }
      }
    }
    for (auto& m : n.members) TransformNestedImageBlocks(m.second, dehydrate);
  } else if (n.kind == Kind::kArray) {
    for (auto& e : n.elements) TransformNestedImageBlocks(e, dehydrate);
  }
}

Result<std::string> NormalizeImageSource(std::string_view raw, bool dehydrate) {
  MOLVEK_ASSIGN_OR_RETURN(RawObject src, ParseBlock(raw, "image source must be an object"));
  MOLVEK_ASSIGN_OR_RETURN(std::string type, RequireStringField(src, "type"));
  MOLVEK_ASSIGN_OR_RETURN(std::string media_type, RequireStringField(src, "media_type"));
  if (!Contains(kValidImageMediaTypes, media_type)) {
    return Unexpected(Errorf("unsupported image media_type %q", media_type));
  }
  std::string out;
  base::JsonWriter w(out);
  auto write_ref = [&](const std::string& ref) {
    w.BeginObject();
    w.Key("media_type");
    w.String(media_type);
    w.Key("ref");
    w.String(ref);
    w.Key("type");
    w.String("ref");
    w.EndObject();
  };
  if (type == "base64") {
    MOLVEK_ASSIGN_OR_RETURN(std::string data, RequireStringField(src, "data"));
    std::optional<std::string> ref;
    if (auto r = src.Get("ref"); r && !IsNullJSON(*r)) {
      auto s = DecodeString(*r);
      if (!s) return Unexpected(Errorf("invalid image source.ref: %w", s.error()));
      ref = std::move(*s);
    }
    if (dehydrate && ref && !detail::IsBlank(*ref)) {
      write_ref(*ref);
    } else {
      w.BeginObject();
      w.Key("data");
      w.String(data);
      w.Key("media_type");
      w.String(media_type);
      if (ref) {
        w.Key("ref");
        w.String(*ref);
      }
      w.Key("type");
      w.String("base64");
      w.EndObject();
    }
  } else if (type == "ref" || type == "file_ref") {
    MOLVEK_ASSIGN_OR_RETURN(std::string ref, RequireStringField(src, "ref"));
    write_ref(ref);
  } else {
    return Unexpected(Errorf("unknown image source type %q", type));
  }
  MOLVEK_RETURN_IF_ERROR(w.status());
  return out;
}

Result<std::string> ImageBlock(const RawObject& block, std::string_view missing, bool dehydrate) {
  auto source = block.Get("source");
  if (!source) return Unexpected(base::Error(std::string(missing)));
  MOLVEK_ASSIGN_OR_RETURN(std::string src, NormalizeImageSource(*source, dehydrate));
  return "{\"source\":" + src + ",\"type\":\"image\"}";
}

Result<std::string> TextBlock(std::string_view text) {
  std::string out = "{\"text\":";
  base::AppendJSONString(out, text);
  out += ",\"type\":\"text\"}";
  return out;
}

Result<std::string> NormalizeToolResultContent(std::string_view raw, bool dehydrate) {
  const std::string_view t = TrimSpace(raw);
  if (!t.empty() && t.front() == '"') {
    MOLVEK_ASSIGN_OR_RETURN(std::string s, DecodeString(t));
    return base::QuoteJSON(s);
  }
  if (t.empty() || t.front() != '[') return Unexpected(base::Error("tool_result content must be string or array"));
  MOLVEK_ASSIGN_OR_RETURN(auto elems, detail::DecodeRawArray(t));
  std::string out = "[";
  for (std::size_t i = 0; i < elems.size(); ++i) {
    MOLVEK_ASSIGN_OR_RETURN(RawObject b, ParseBlock(elems[i], "tool_result content block must be an object"));
    MOLVEK_ASSIGN_OR_RETURN(std::string type, RequireStringField(b, "type"));
    std::string norm;
    if (type == "text") {
      MOLVEK_ASSIGN_OR_RETURN(std::string text, RequireStringField(b, "text"));
      MOLVEK_ASSIGN_OR_RETURN(norm, TextBlock(text));
    } else if (type == "image") {
      MOLVEK_ASSIGN_OR_RETURN(norm, ImageBlock(b, "tool_result image block missing source", dehydrate));
    } else {
      return Unexpected(Errorf("unknown tool_result block type %q", type));
    }
    if (i > 0) out.push_back(',');
    out += norm;
  }
  out.push_back(']');
  return out;
}

Result<std::string> NormalizeUserContentBlock(std::string_view raw, bool dehydrate) {
  MOLVEK_ASSIGN_OR_RETURN(RawObject b, ParseBlock(raw, "user content block must be an object"));
  MOLVEK_ASSIGN_OR_RETURN(std::string type, RequireStringField(b, "type"));
  if (type == "text") {
    MOLVEK_ASSIGN_OR_RETURN(std::string text, RequireStringField(b, "text"));
    return TextBlock(text);
  }
  if (type == "image") return ImageBlock(b, "image block missing source", dehydrate);
  if (type == "tool_result") {
    MOLVEK_ASSIGN_OR_RETURN(std::string tool_use_id, RequireStringField(b, "tool_use_id"));
    auto content = b.Get("content");
    if (!content) return Unexpected(base::Error("tool_result block missing content"));
    MOLVEK_ASSIGN_OR_RETURN(std::string norm, NormalizeToolResultContent(*content, dehydrate));
    bool is_error = false;
    if (auto e = b.Get("is_error"); e && !IsNullJSON(*e)) {
      auto v = detail::DecodeBool(*e);
      if (!v) return Unexpected(Errorf("invalid tool_result.is_error: %w", v.error()));
      is_error = *v;
    }
    std::string out = "{\"content\":" + norm;
    if (is_error) out += ",\"is_error\":true";
    out += ",\"tool_use_id\":";
    base::AppendJSONString(out, tool_use_id);
    out += ",\"type\":\"tool_result\"}";
    return out;
  }
  return Unexpected(Errorf("unknown user content block type %q", type));
}

Result<std::string> NormalizeUserContent(std::string_view raw, bool dehydrate) {
  const std::string_view t = TrimSpace(raw);
  if (!t.empty() && t.front() == '"') {
    MOLVEK_ASSIGN_OR_RETURN(std::string s, DecodeString(t));
    return base::QuoteJSON(s);
  }
  if (t.empty() || t.front() != '[') return Unexpected(base::Error("user content must be string or block array"));
  MOLVEK_ASSIGN_OR_RETURN(auto elems, detail::DecodeRawArray(t));
  std::string out = "[";
  for (std::size_t i = 0; i < elems.size(); ++i) {
    MOLVEK_ASSIGN_OR_RETURN(std::string b, NormalizeUserContentBlock(elems[i], dehydrate));
    if (i > 0) out.push_back(',');
    out += b;
  }
  out.push_back(']');
  return out;
}

Result<std::string> NormalizeAssistantContentBlock(std::string_view raw, bool dehydrate) {
  MOLVEK_ASSIGN_OR_RETURN(RawObject b, ParseBlock(raw, "assistant content block must be an object"));
  // Held in its Result: g++ 12 misreads the moved-out string as uninitialised at -O3.
  const Result<std::string> type_or = RequireStringField(b, "type");
  if (!type_or) return Unexpected(type_or.error());
  const std::string& type = *type_or;
  std::string out = "{";
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    base::AppendJSONString(out, k);
    out.push_back(':');
  };
  if (type == "text") {
    MOLVEK_ASSIGN_OR_RETURN(std::string text, RequireStringField(b, "text"));
    if (auto c = b.Get("citations"); c && !IsNullJSON(*c)) {
      auto elems = detail::DecodeRawArray(*c);
      if (!elems) return Unexpected(Errorf("invalid text citations: %w", elems.error()));
      if (!elems->empty()) {
        key("citations");
        out.push_back('[');
        for (std::size_t i = 0; i < elems->size(); ++i) {
          if (i > 0) out.push_back(',');
          MOLVEK_RETURN_IF_ERROR(base::AppendCompactJSON(out, (*elems)[i]));
        }
        out.push_back(']');
      }
    }
    key("text");
    base::AppendJSONString(out, text);
  } else if (type == "image") {
    return ImageBlock(b, "image block missing source", dehydrate);
  } else if (type == "thinking") {
    MOLVEK_ASSIGN_OR_RETURN(std::string thinking, RequireStringField(b, "thinking"));
    key("thinking");
    base::AppendJSONString(out, thinking);
  } else if (type == "tool_use") {
    MOLVEK_ASSIGN_OR_RETURN(std::string id, RequireStringField(b, "id"));
    MOLVEK_ASSIGN_OR_RETURN(std::string name, RequireStringField(b, "name"));
    std::string input = "null";
    if (auto in = b.Get("input")) {
      MOLVEK_ASSIGN_OR_RETURN(input, NormalizeArbitraryJSON(*in, dehydrate));
    }
    key("id");
    base::AppendJSONString(out, id);
    key("input");
    out += input;
    key("name");
    base::AppendJSONString(out, name);
  } else if (type == "provider_state") {
    MOLVEK_ASSIGN_OR_RETURN(std::string provider, RequireStringField(b, "provider"));
    std::string data = "null";
    if (auto d = b.Get("data")) {
      MOLVEK_ASSIGN_OR_RETURN(data, NormalizeArbitraryJSON(*d, dehydrate));
    }
    key("data");
    out += data;
    key("provider");
    base::AppendJSONString(out, provider);
  } else if (type == "redacted_thinking") {
    std::string data;
    if (auto d = b.Get("data"); d && !IsNullJSON(*d)) {
      auto s = DecodeString(*d);
      if (!s) return Unexpected(Errorf("invalid redacted_thinking.data: %w", s.error()));
      data = std::move(*s);
    }
    key("data");
    base::AppendJSONString(out, data);
  } else if (type == "malformed_tool_use") {
    MOLVEK_ASSIGN_OR_RETURN(std::string id, RequireStringField(b, "id"));
    MOLVEK_ASSIGN_OR_RETURN(std::string name, RequireStringField(b, "name"));
    MOLVEK_ASSIGN_OR_RETURN(std::string arguments, RequireStringField(b, "arguments"));
    key("arguments");
    base::AppendJSONString(out, arguments);
    key("id");
    base::AppendJSONString(out, id);
    key("name");
    base::AppendJSONString(out, name);
  } else {
    return Unexpected(Errorf("unknown assistant content block type %q", type));
  }
  key("type");
  base::AppendJSONString(out, type);
  out.push_back('}');
  return out;
}

}  // namespace

bool IsNullJSON(std::string_view raw) { return detail::IsNullJSON(raw); }

Result<std::string> NormalizeArbitraryJSON(std::string_view raw, bool dehydrate) {
  MOLVEK_ASSIGN_OR_RETURN(detail::Node n, detail::ParseNode(raw));
  TransformNestedImageBlocks(n, dehydrate);
  return detail::WriteNode(n);
}

Result<std::string> MarshalArbitraryCompact(std::string_view raw) {
  MOLVEK_ASSIGN_OR_RETURN(detail::Node n, detail::ParseNode(raw));
  return detail::WriteNode(n);
}

Result<std::string> ValidateAndNormalizeMessage(std::string_view raw, bool dehydrate) {
  const std::string_view t = TrimSpace(raw);
  if (t.empty() || t == "null") return Unexpected(base::Error("expected Message object"));
  auto msg = RawObject::Parse(t);
  if (!msg) return Unexpected(Errorf("expected Message object: %w", msg.error()));
  MOLVEK_ASSIGN_OR_RETURN(std::string role, RequireStringField(*msg, "role"));
  if (role == "user") {
    auto content = msg->Get("content");
    if (!content) return Unexpected(base::Error("missing field `content`"));
    MOLVEK_ASSIGN_OR_RETURN(std::string norm, NormalizeUserContent(*content, dehydrate));
    return "{\"content\":" + norm + ",\"role\":\"user\"}";
  }
  if (role == "assistant") {
    auto content = msg->Get("content");
    if (!content) return Unexpected(base::Error("missing field `content`"));
    bool was_null = false;
    auto elems = detail::DecodeRawArray(*content, &was_null);
    if (elems && was_null) return Unexpected(base::Error("assistant content must be an array"));
    if (!elems) return Unexpected(Errorf("invalid assistant content: %w", elems.error()));
    std::string out = "{\"content\":[";
    for (std::size_t i = 0; i < elems->size(); ++i) {
      MOLVEK_ASSIGN_OR_RETURN(std::string b, NormalizeAssistantContentBlock((*elems)[i], dehydrate));
      if (i > 0) out.push_back(',');
      out += b;
    }
    out += "],\"role\":\"assistant\",\"stop_reason\":";
    if (auto sr = msg->Get("stop_reason"); sr && !IsNullJSON(*sr)) {
      auto s = DecodeString(*sr);
      if (!s) return Unexpected(Errorf("invalid stop_reason: %w", s.error()));
      if (!Contains(kValidStopReasons, *s)) return Unexpected(Errorf("unknown stop_reason %q", *s));
      base::AppendJSONString(out, *s);
    } else {
      out += "null";
    }
    if (auto u = msg->Get("usage"); u && !IsNullJSON(*u)) {
      MOLVEK_ASSIGN_OR_RETURN(std::string usage, ParseTokenUsage(*u));
      out += ",\"usage\":" + usage;
    }
    out.push_back('}');
    return out;
  }
  return Unexpected(Errorf("unknown message role %q", role));
}

std::string NewUUIDv4() { return base::NewUUIDv4(); }

std::string NowISO(const base::Clock& clock) { return base::FormatISOMillis(clock.Now()); }

std::string FormatRFC3339UTC(base::SysTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t frac = ns % 1000000000;
  if (frac < 0) frac += 1000000000;
  int digits = 9;
  if (frac == 0) {
    digits = 0;
  } else if (frac % 1000000 == 0) {
    digits = 3;
  } else if (frac % 1000 == 0) {
    digits = 6;
  }
  return base::FormatRFC3339Fraction(t, std::chrono::seconds(0), digits, false, false);
}

}  // namespace molvek::session
