/*
 * Checks session messages and rewrites them in one normal form: fixed key order, members it does
 * not name left out, unsupported types and values refused. A message is parsed into a tree whose
 * nodes refer to the text read, and the Append functions walk it from message to content to block,
 * writing straight into the output. Strings and JSON already in the written form are copied byte
 * for byte, the rest is encoded again. Long pieces can be listed instead of copied, and then the
 * source text must outlive the list. After an error the output may hold a half-written message, so
 * callers must not use it.
 */
#include "internal/session/records.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_writer.h"
#include "internal/session/json_util.h"

namespace molvek::session {

using base::Errorf;
using base::Result;
using base::Status;
using base::Unexpected;
using namespace std::string_view_literals;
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

using Tree = detail::ViewTree;
using base::JsonType;
constexpr std::size_t npos = Tree::npos;

// Where a normalised message is written: its text and, when long values are let through, the
// list of those left where they lie in the text read.
struct MessageOut {
  // The caller's own string: it is appended to and never cleared, so offsets in long_values count
  // from its start, including whatever it held before.
  std::string& text;
  // Null means every value is copied in full, whatever its length.
  std::vector<LongValue>* long_values = nullptr;

  void push_back(char c) { text.push_back(c); }
  void append(std::string_view s) { text.append(s); }
  MessageOut& operator+=(std::string_view s) {
    text.append(s);
    return *this;
  }
  std::size_t size() const { return text.size(); }
  // A value written as the very bytes it was read as.
  void AsRead(std::string_view bytes) {
    if (long_values == nullptr || bytes.size() < kLongValueBytes) {
      text.append(bytes);
      return;
    }
    long_values->push_back({.at = text.size(), .bytes = bytes});
    text.append(kLongValueStandIn);
  }
};

std::string CannotUnmarshal(const Tree::Node& n, std::string_view expected) {
  return detail::ExpectedGot(expected, n.type);
}

// A value read as a string: null gives "".
Result<std::string_view> StringValue(const Tree& t, std::size_t i) {
  if (t[i].type == JsonType::kNull) return std::string_view();
  if (t[i].type != JsonType::kString) return Unexpected(base::Error(CannotUnmarshal(t[i], "a string")));
  return t[i].text;
}

// The member key of object obj, required to be a string that is not null: its index.
Result<std::size_t> RequireStringNode(const Tree& t, std::size_t obj, std::string_view key) {
  // Null is tested here, before StringValue, which would read it as "". So "text":null gives the
  // same error as no text at all.
  const std::size_t i = t.Get(obj, key);
  if (i == npos || t[i].type == JsonType::kNull) return Unexpected(Errorf("missing string field %q", key));
  if (auto s = StringValue(t, i); !s) return Unexpected(Errorf("field %q must be a string: %w", key, s.error()));
  return i;
}

// The same member's text.
Result<std::string_view> RequireStringField(const Tree& t, std::size_t obj, std::string_view key) {
  MOLVEK_ASSIGN_OR_RETURN(std::size_t i, RequireStringNode(t, obj, key));
  return t[i].text;
}

// The member key when present and not null, read as a string; errors get the prefix what.
Result<std::optional<std::string_view>> OptionalString(const Tree& t, std::size_t obj, std::string_view key,
                                                       std::string_view what) {
  const std::size_t i = t.Get(obj, key);
  // Absent and null give an empty optional, while "" gives an optional holding "". That difference
  // shows later: an empty image ref is written out, and an empty stop_reason is refused as
  // unknown.
  if (i == npos || t[i].type == JsonType::kNull) return std::optional<std::string_view>();
  auto s = StringValue(t, i);
  if (!s) return Unexpected(Errorf("%s: %w", what, s.error()));
  return std::optional<std::string_view>(*s);
}

// The elements of an array as a Go []json.RawMessage sees it: null is an empty list.
Status CheckArray(const Tree& t, std::size_t i) {
  if (t[i].type == JsonType::kNull || t[i].type == JsonType::kArray) return base::OkStatus();
  return Unexpected(base::Error(CannotUnmarshal(t[i], "an array")));
}

// Appends the pieces of the array at i written by each(element), comma separated.
template <class Fn>
Status AppendEach(const Tree& t, std::size_t i, MessageOut& out, Fn&& each) {
  for (std::size_t c = t.FirstChild(i); c != npos; c = t.Next(i, c)) {
    // An array's first element is the node right after the array itself, so every element but that
    // one gets a comma before it.
    if (c != i + 1) out.push_back(',');
    MOLVEK_RETURN_IF_ERROR(each(c));
  }
  return base::OkStatus();
}

Status RequireObject(const Tree& t, std::size_t i, std::string_view not_object) {
  if (t[i].type != JsonType::kObject) return Unexpected(base::Error(std::string(not_object)));
  return base::OkStatus();
}

// Whether string node i is written by base::AppendJSONString as the very bytes it was read from.
// A string the reader left where it lies (its text is the literal's own bytes) had no escape and
// was valid UTF-8, so only the separators, which the writer escapes, could change: the reader
// noted them as it read the string.
bool WrittenAsRead(const Tree& t, std::size_t i) {
  if (t[i].type != JsonType::kString) return false;
  const std::string_view raw = t[i].raw, text = t[i].text;
  // For the literal "hi" the raw form has 4 bytes and the text 2, starting one byte in. Pointer
  // and size together show that the text is the inside of the literal itself.
  if (text.data() == raw.data() + 1 && text.size() + 2 == raw.size()) return !t[i].separator;
  // Text held elsewhere says nothing about how the literal was spelled, so the raw form is judged
  // on its own.
  return detail::IsWriterStringLiteral(raw);
}

// The string node i as base::AppendJSONString writes its text.
void AppendStringNode(const Tree& t, std::size_t i, MessageOut& out) {
  if (WrittenAsRead(t, i)) {
    // Only bytes copied from the source can be left out as a long value; a string that has to be
    // encoded again is written in full, however long.
    out.AsRead(t[i].raw);
  } else {
    base::AppendJSONString(out.text, t[i].text);
  }
}

// Whether valid JSON raw is written unchanged by NormalizeArbitraryJSON: compact, its strings
// ASCII without escapes, the keys of each object in rising byte order without repeats, and no
// "image" anywhere (an image block inside is rewritten).
bool IsNormalArbitraryJSON(std::string_view raw) {
  // The search also hits a key or a plain string spelled "image". That is harmless: false only
  // sends the value through the sorting writer, whereas a wrong true would copy it unsorted.
  if (raw.find("\"image\"") != std::string_view::npos) return false;
  struct Level {
    bool object;
    bool at_key;
    bool has_key;
    std::string_view last;
  };
  // One level per open container. The input must be valid JSON: the pop at a closing bracket and
  // the back() at a comma rely on a level being open.
  std::vector<Level> levels;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    switch (c) {
      case '{':
        levels.push_back({true, true, false, {}});
        break;
      case '[':
        levels.push_back({false, false, false, {}});
        break;
      case '}':
      case ']':
        levels.pop_back();
        break;
      case ',':
        // After a comma in an object the next string is a key. In an array at_key stays false, so
        // its strings are not compared with one another.
        if (levels.back().object) levels.back().at_key = true;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        return false;
      case '"': {
        std::size_t j = i + 1;
        // The loop has no bound of its own and relies on the closing quote of valid JSON. A
        // backslash ends the check at once, so the first quote met is the closing one.
        for (; raw[j] != '"'; ++j) {
          if (raw[j] == '\\' || static_cast<unsigned char>(raw[j]) >= 0x80) return false;
        }
        if (!levels.empty() && levels.back().at_key) {
          Level& l = levels.back();
          const std::string_view key = raw.substr(i + 1, j - i - 1);
          // {"a":1,"b":2} passes. {"b":1,"a":2} fails on order and {"a":1,"a":2} on the repeat,
          // since a key must be strictly greater than the one before it.
          if (l.has_key && !(l.last < key)) return false;
          l.last = key;
          l.has_key = true;
          l.at_key = false;
        }
        // Jumps to the closing quote, so spaces, commas and brackets inside a string are not taken
        // for structure.
        i = j;
        break;
      }
      // Colons and the characters of numbers, true, false and null pass without a check.
      default:
        break;
    }
  }
  return true;
}

// Decoded form of a usage object for the slower path. The optional counts tell an absent count
// from 0; the two required ones cannot, so ParseTokenUsage checks their presence first.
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

// A template of molvek::base cannot be specialised inside molvek::session, so the namespaces are
// closed here and opened again below.
template <>
struct molvek::base::JsonFields<molvek::session::TokenUsageWire> {
  using T = molvek::session::TokenUsageWire;
  static constexpr std::string_view kName = "tokenUsageWire";
  // The same keys in the same order as kKeys in AppendPlainUsage. The two must change together, or
  // one usage would be written in two ways depending on the path it took.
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

// The usage object u written straight from the tree when it holds only the record's own keys,
// once each, with counts written as plain decimals that fit 32 bits and a version read as it is
// written; false otherwise, and out is untouched.
bool AppendPlainUsage(const Tree& t, std::size_t u, std::string& out) {
  constexpr std::array<std::string_view, 8> kKeys = {"usage_schema_version",        "input_tokens",
                                                     "output_tokens",               "total_tokens",
                                                     "reasoning_tokens",            "cache_creation_input_tokens",
                                                     "cache_read_input_tokens",     "cache_miss_input_tokens"};
  if (t[u].type != JsonType::kObject) return false;
  // Tree index of each key's value, npos while unseen. Members are gathered in any order and
  // written in the order of kKeys.
  std::array<std::size_t, kKeys.size()> at;
  at.fill(npos);
  for (std::size_t c = t.FirstChild(u); c != npos; c = t.Next(u, c)) {
    const auto* k = std::find(kKeys.begin(), kKeys.end(), t[c].key);
    if (k == kKeys.end()) return false;
    std::size_t& slot = at[static_cast<std::size_t>(k - kKeys.begin())];
    // A repeated key is left to the decoder of the slower path.
    if (slot != npos) return false;
    slot = c;
    if (k == kKeys.begin()) {
      if (!WrittenAsRead(t, c)) return false;
      continue;
    }
    const std::string_view v = t[c].text;
    // Keeps to counts whose source bytes can be copied: "007" fails on its leading zero, "-1" and
    // "1e3" fail the digit loop below, and null fails on its type.
    if (t[c].type != JsonType::kNumber || v.empty() || v.size() > 10 || (v[0] == '0' && v.size() > 1)) return false;
    for (char d : v) {
      if (d < '0' || d > '9') return false;
    }
    // Strings of equal length made of digits compare as numbers do: "4294967295" passes and
    // "4294967296" does not. Nine digits or fewer always fit.
    if (v.size() == 10 && v > "4294967295") return false;
  }
  // Gives no error here: the caller then runs ParseTokenUsage, which names the missing count.
  if (at[1] == npos || at[2] == npos) return false;
  // The output already holds the start of the message, so the first member is recognised by the
  // size at this point plus the brace. Nothing is written before here, which keeps the promise
  // that false leaves the output untouched.
  const std::size_t mark = out.size();
  out.push_back('{');
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    // An empty version is left out like an absent key; a count of 0 that is present is written.
    if (at[k] == npos || (k == 0 && t[at[k]].text.empty())) continue;
    if (out.size() > mark + 1) out.push_back(',');
    out.push_back('"');
    out.append(kKeys[k]);
    out += "\":"sv;
    out.append(t[at[k]].raw);
  }
  out.push_back('}');
  return true;
}

// Slower path for usage objects AppendPlainUsage declines. It decodes into TokenUsageWire and
// writes that out again, so the result has the record's key order whatever the input's order was.
Result<std::string> ParseTokenUsage(std::string_view raw) {
  auto obj = RawObject::Parse(raw);
  if (!obj) return Unexpected(Errorf("invalid usage: %w", obj.error()));
  if (!obj->Has("input_tokens")) return Unexpected(base::Error("usage missing input_tokens"));
  if (!obj->Has("output_tokens")) return Unexpected(base::Error("usage missing output_tokens"));
  auto usage = base::FromJSON<TokenUsageWire>(raw);
  if (!usage) return Unexpected(Errorf("invalid usage: %w", usage.error()));
  return base::ToJSON(*usage);
}

// Whether every byte is ASCII, looked at eight at a time.
bool allASCII(std::string_view s) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    // memcpy reads the word without needing an aligned address. Byte order does not matter,
    // because the mask tests the same bit in all eight bytes.
    std::memcpy(&w, s.data() + i, 8);
    any |= w;
  }
  // The tail goes into the lowest byte alone, which the mask covers too. Eleven bytes take one
  // word and three steps here.
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ULL) == 0;
}

// Writes the source with its keys in alphabetical order. The media type is checked for every kind
// of source, including those that only carry a ref.
Status AppendImageSource(const Tree& t, std::size_t i, ImageData images, MessageOut& out) {
  MOLVEK_RETURN_IF_ERROR(RequireObject(t, i, "image source must be an object"));
  MOLVEK_ASSIGN_OR_RETURN(std::string_view type, RequireStringField(t, i, "type"));
  MOLVEK_ASSIGN_OR_RETURN(std::string_view media_type, RequireStringField(t, i, "media_type"));
  if (!Contains(kValidImageMediaTypes, media_type)) {
    return Unexpected(Errorf("unsupported image media_type %q", media_type));
  }
  auto write_ref = [&](std::string_view ref) {
    out += "{\"media_type\":"sv;
    base::AppendJSONString(out.text, media_type);
    out += ",\"ref\":"sv;
    base::AppendJSONString(out.text, ref);
    out += ",\"type\":\"ref\"}"sv;
  };
  if (type == "base64") {
    // The data is required even when it will not be written, so the choice of images does not
    // change which messages are accepted.
    MOLVEK_ASSIGN_OR_RETURN(std::size_t data_node, RequireStringNode(t, i, "data"));
    const std::string_view data = t[data_node].text, data_raw = t[data_node].raw;
    MOLVEK_ASSIGN_OR_RETURN(auto ref, OptionalString(t, i, "ref", "invalid image source.ref"));
    // Only a ref that is not blank can replace the data. Without one the base64 is kept, since
    // dropping it would leave nothing to find the image by.
    if (images == ImageData::kDehydrated && ref && !detail::IsBlank(*ref)) {
      write_ref(*ref);
    } else {
      out += "{\"data\":"sv;
      // Base64 as stored (no escape, ASCII alone) is already in the written form: copied as it
      // stands, since a screenshot's megabytes are most of a computer-use log.
      if (images == ImageData::kLeftOut) {
        // The key stays with an empty string, so the source still has the members of a base64
        // source.
        out += "\"\""sv;
      } else if (data_raw.size() == data.size() + 2 && allASCII(data)) {
        out.AsRead(data_raw);
      } else {
        base::AppendJSONString(out.text, data);
      }
      out += ",\"media_type\":"sv;
      base::AppendJSONString(out.text, media_type);
      // A ref that is present is kept beside the data even when it is empty; a null one is left
      // out.
      if (ref) {
        out += ",\"ref\":"sv;
        base::AppendJSONString(out.text, *ref);
      }
      out += ",\"type\":\"base64\"}"sv;
    }
  } else if (type == "ref" || type == "file_ref") {
    MOLVEK_ASSIGN_OR_RETURN(std::string_view ref, RequireStringField(t, i, "ref"));
    write_ref(ref);
  } else {
    return Unexpected(Errorf("unknown image source type %q", type));
  }
  return base::OkStatus();
}

// The caller passes the error text for a missing source, so the message says whether the block was
// inside a tool result. A null source gets past this test and fails in AppendImageSource as not an
// object.
Status AppendImageBlock(const Tree& t, std::size_t block, std::string_view missing, ImageData images,
                        MessageOut& out) {
  const std::size_t source = t.Get(block, "source");
  if (source == npos) return Unexpected(base::Error(std::string(missing)));
  out += "{\"source\":"sv;
  MOLVEK_RETURN_IF_ERROR(AppendImageSource(t, source, images, out));
  out += ",\"type\":\"image\"}"sv;
  return base::OkStatus();
}

void AppendTextBlock(const Tree& t, std::size_t text, MessageOut& out) {
  out += "{\"text\":"sv;
  AppendStringNode(t, text, out);
  out += ",\"type\":\"text\"}"sv;
}

// A content that is a string or an array of blocks, each written by block.
template <class Fn>
Status AppendStringOrBlocks(const Tree& t, std::size_t i, std::string_view neither, MessageOut& out, Fn&& block) {
  if (t[i].type == JsonType::kString) {
    AppendStringNode(t, i, out);
    return base::OkStatus();
  }
  // Null is refused here too, though CheckArray would take it as an empty list. An empty array is
  // allowed and is written as [].
  if (t[i].type != JsonType::kArray) return Unexpected(base::Error(std::string(neither)));
  out.push_back('[');
  MOLVEK_RETURN_IF_ERROR(AppendEach(t, i, out, block));
  out.push_back(']');
  return base::OkStatus();
}

// Allows text and image blocks alone, so a tool_result cannot be nested in another.
Status AppendToolResultContent(const Tree& t, std::size_t i, ImageData images, MessageOut& out) {
  return AppendStringOrBlocks(t, i, "tool_result content must be string or array", out, [&](std::size_t b) -> Status {
    MOLVEK_RETURN_IF_ERROR(RequireObject(t, b, "tool_result content block must be an object"));
    MOLVEK_ASSIGN_OR_RETURN(std::string_view type, RequireStringField(t, b, "type"));
    if (type == "text") {
      MOLVEK_ASSIGN_OR_RETURN(std::size_t text, RequireStringNode(t, b, "text"));
      AppendTextBlock(t, text, out);
      return base::OkStatus();
    }
    if (type == "image") return AppendImageBlock(t, b, "tool_result image block missing source", images, out);
    return Unexpected(Errorf("unknown tool_result block type %q", type));
  });
}

Status AppendUserContentBlock(const Tree& t, std::size_t b, ImageData images, MessageOut& out) {
  MOLVEK_RETURN_IF_ERROR(RequireObject(t, b, "user content block must be an object"));
  MOLVEK_ASSIGN_OR_RETURN(std::string_view type, RequireStringField(t, b, "type"));
  if (type == "text") {
    MOLVEK_ASSIGN_OR_RETURN(std::size_t text, RequireStringNode(t, b, "text"));
    AppendTextBlock(t, text, out);
    return base::OkStatus();
  }
  if (type == "image") return AppendImageBlock(t, b, "image block missing source", images, out);
  if (type == "tool_result") {
    // Looked up before anything is written, though its key comes after content in the output. A
    // block that lacks both is therefore reported for its id.
    MOLVEK_ASSIGN_OR_RETURN(std::size_t tool_use_id, RequireStringNode(t, b, "tool_use_id"));
    const std::size_t content = t.Get(b, "content");
    if (content == npos) return Unexpected(base::Error("tool_result block missing content"));
    out += "{\"content\":"sv;
    MOLVEK_RETURN_IF_ERROR(AppendToolResultContent(t, content, images, out));
    // Only true is written. Absent, null and false all come out without the key, so they give the
    // same bytes; a string or number is an error.
    if (const std::size_t e = t.Get(b, "is_error"); e != npos && t[e].type != JsonType::kNull) {
      if (t[e].type != JsonType::kBool) {
        return Unexpected(Errorf("invalid tool_result.is_error: %s", CannotUnmarshal(t[e], "a boolean")));
      }
      if (t[e].boolean) out += ",\"is_error\":true"sv;
    }
    out += ",\"tool_use_id\":"sv;
    AppendStringNode(t, tool_use_id, out);
    out += ",\"type\":\"tool_result\"}"sv;
    return base::OkStatus();
  }
  return Unexpected(Errorf("unknown user content block type %q", type));
}

Status AppendUserContent(const Tree& t, std::size_t i, ImageData images, MessageOut& out) {
  return AppendStringOrBlocks(t, i, "user content must be string or block array", out,
                              [&](std::size_t b) { return AppendUserContentBlock(t, b, images, out); });
}

// Each branch writes its keys in alphabetical order, with type last, and copies only the members
// it names. Required strings are looked up before the first of them is written.
Status AppendAssistantContentBlock(const Tree& t, std::size_t b, ImageData images, MessageOut& out) {
  MOLVEK_RETURN_IF_ERROR(RequireObject(t, b, "assistant content block must be an object"));
  MOLVEK_ASSIGN_OR_RETURN(std::string_view type, RequireStringField(t, b, "type"));
  if (type == "image") return AppendImageBlock(t, b, "image block missing source", images, out);
  // The comma test in key compares with this position, since the output already holds the message
  // so far.
  const std::size_t mark = out.size();
  out.push_back('{');
  // The keys are this file's own names, which need no escaping.
  auto key = [&](std::string_view k) {
    if (out.size() > mark + 1) out.push_back(',');
    out.push_back('"');
    out.append(k);
    out += "\":"sv;
  };
  // A member of arbitrary JSON (absent is null), normalised as tool inputs are.
  auto arbitrary = [&](std::string_view name) -> Status {
    const std::size_t v = t.Get(b, name);
    if (v == npos) {
      out += "null"sv;
      return base::OkStatus();
    }
    // A value already in normal form is copied as read and may be left out as a long value.
    // Anything else goes through the sorting writer and lands in the text in full.
    if (IsNormalArbitraryJSON(t[v].raw)) {
      out.AsRead(t[v].raw);
      return base::OkStatus();
    }
    // Images nested in the value are dehydrated only for kDehydrated; for kLeftOut they are
    // handled as for kAsStored.
    return AppendNormalizedArbitraryJSON(out.text, t[v].raw, images == ImageData::kDehydrated);
  };
  if (type == "text") {
    MOLVEK_ASSIGN_OR_RETURN(std::size_t text, RequireStringNode(t, b, "text"));
    if (const std::size_t c = t.Get(b, "citations"); c != npos && t[c].type != JsonType::kNull) {
      if (auto st = CheckArray(t, c); !st) return Unexpected(Errorf("invalid text citations: %w", st.error()));
      // An empty list is dropped just like a null or absent one, so the three give the same block.
      if (t.FirstChild(c) != npos) {
        key("citations");
        out.push_back('[');
        MOLVEK_RETURN_IF_ERROR(
            AppendEach(t, c, out, [&](std::size_t e) { return base::AppendCompactJSON(out.text, t[e].raw); }));
        out.push_back(']');
      }
    }
    key("text");
    AppendStringNode(t, text, out);
  } else if (type == "thinking") {
    MOLVEK_ASSIGN_OR_RETURN(std::size_t thinking, RequireStringNode(t, b, "thinking"));
    key("thinking");
    AppendStringNode(t, thinking, out);
  } else if (type == "tool_use") {
    MOLVEK_ASSIGN_OR_RETURN(std::size_t id, RequireStringNode(t, b, "id"));
    MOLVEK_ASSIGN_OR_RETURN(std::size_t name, RequireStringNode(t, b, "name"));
    key("id");
    AppendStringNode(t, id, out);
    key("input");
    // A tool_use without input is accepted and written with "input":null.
    MOLVEK_RETURN_IF_ERROR(arbitrary("input"));
    key("name");
    AppendStringNode(t, name, out);
  } else if (type == "provider_state") {
    MOLVEK_ASSIGN_OR_RETURN(std::string_view provider, RequireStringField(t, b, "provider"));
    key("data");
    MOLVEK_RETURN_IF_ERROR(arbitrary("data"));
    key("provider");
    base::AppendJSONString(out.text, provider);
  } else if (type == "redacted_thinking") {
    // Absent and null data both become "", so the written block has the key in every case.
    MOLVEK_ASSIGN_OR_RETURN(auto data, OptionalString(t, b, "data", "invalid redacted_thinking.data"));
    key("data");
    base::AppendJSONString(out.text, data.value_or(std::string_view()));
  } else if (type == "malformed_tool_use") {
    MOLVEK_ASSIGN_OR_RETURN(std::string_view id, RequireStringField(t, b, "id"));
    MOLVEK_ASSIGN_OR_RETURN(std::string_view name, RequireStringField(t, b, "name"));
    // The arguments are read as a string and written as one. They are not parsed, so text that is
    // not JSON is kept as it is.
    MOLVEK_ASSIGN_OR_RETURN(std::string_view arguments, RequireStringField(t, b, "arguments"));
    key("arguments");
    base::AppendJSONString(out.text, arguments);
    key("id");
    base::AppendJSONString(out.text, id);
    key("name");
    base::AppendJSONString(out.text, name);
  } else {
    return Unexpected(Errorf("unknown assistant content block type %q", type));
  }
  // One of the block types named above, which need no escaping.
  key("type");
  out.push_back('"');
  out.append(type);
  out.push_back('"');
  out.push_back('}');
  return base::OkStatus();
}

}  // namespace

bool IsNullJSON(std::string_view raw) { return detail::IsNullJSON(raw); }

std::size_t ArbitraryJSONBound(std::size_t text_size) {
  // The sorted copy holds at most about sixteen bytes per byte of its text (a container of
  // three bytes takes a slot of twenty, and vectors grow by doubling). Thirty-two times the
  // text, up to a fixed cap, is twice that for every value up to 8 MiB, twice the tool
  // argument cap: no value this system writes is refused on append or when it is read back.
  constexpr std::size_t kTimesText = 32;
  constexpr std::size_t kStructureCap = std::size_t{256} << 20;
  // Dividing the cap instead of multiplying the size keeps a huge size from overflowing. 10 MiB is
  // above the 8 MiB limit of the division and gets the cap, a bound of 266 MiB in all.
  const std::size_t structure = text_size > kStructureCap / kTimesText ? kStructureCap : kTimesText * text_size;
  // The floor of 1 MiB serves short texts: 1000 bytes would get 32000 by the factor, but the bound
  // becomes 1000 + 1048576 = 1049576.
  return text_size + std::max(structure, std::size_t{1} << 20);
}

// Appends after whatever out holds. The bound is worked out from this value's own size, not from
// that of the message around it.
Status AppendNormalizedArbitraryJSON(std::string& out, std::string_view raw, bool dehydrate) {
  return detail::AppendSortedJSON(out, raw, dehydrate ? detail::NestedImages::kDehydrate : detail::NestedImages::kRename,
                                  ArbitraryJSONBound(raw.size()));
}

Result<std::string> NormalizeArbitraryJSON(std::string_view raw, bool dehydrate) {
  std::string out;
  out.reserve(raw.size());
  MOLVEK_RETURN_IF_ERROR(AppendNormalizedArbitraryJSON(out, raw, dehydrate));
  return out;
}

// Differs from NormalizeArbitraryJSON in one point: nested images are passed as kKeep, so they are
// neither renamed nor dehydrated.
Result<std::string> MarshalArbitraryCompact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  MOLVEK_RETURN_IF_ERROR(detail::AppendSortedJSON(out, raw, detail::NestedImages::kKeep, ArbitraryJSONBound(raw.size())));
  return out;
}

namespace {

// Writes content, role and, for an assistant, stop_reason and usage. On a user message the last
// two are neither checked nor written.
Status WriteNormalizedMessage(const Tree& t, std::size_t msg, ImageData images, MessageOut& out) {
  if (t[msg].type == JsonType::kNull) return Unexpected(base::Error("expected Message object"));
  if (t[msg].type != JsonType::kObject) {
    return Unexpected(
        Errorf("expected Message object: %s", CannotUnmarshal(t[msg], "an object")));
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string_view role, RequireStringField(t, msg, "role"));
  if (role != "user" && role != "assistant") return Unexpected(Errorf("unknown message role %q", role));
  const std::size_t content = t.Get(msg, "content");
  if (content == npos) return Unexpected(base::Error("missing field `content`"));
  out += "{\"content\":"sv;
  if (role == "user") {
    MOLVEK_RETURN_IF_ERROR(AppendUserContent(t, content, images, out));
    out += ",\"role\":\"user\"}"sv;
    return base::OkStatus();
  }
  // Tested on its own because CheckArray would let null through as an empty list.
  if (t[content].type == JsonType::kNull) return Unexpected(base::Error("assistant content must be an array"));
  if (auto st = CheckArray(t, content); !st) return Unexpected(Errorf("invalid assistant content: %w", st.error()));
  out.push_back('[');
  MOLVEK_RETURN_IF_ERROR(AppendEach(t, content, out,
                                    [&](std::size_t b) { return AppendAssistantContentBlock(t, b, images, out); }));
  out += "],\"role\":\"assistant\",\"stop_reason\":"sv;
  MOLVEK_ASSIGN_OR_RETURN(auto stop_reason, OptionalString(t, msg, "stop_reason", "invalid stop_reason"));
  if (stop_reason) {
    if (!Contains(kValidStopReasons, *stop_reason)) return Unexpected(Errorf("unknown stop_reason %q", *stop_reason));
    base::AppendJSONString(out.text, *stop_reason);
  } else {
    // Unlike usage, which is left out when absent, stop_reason is written for every assistant
    // message.
    out += "null"sv;
  }
  if (const std::size_t u = t.Get(msg, "usage"); u != npos && t[u].type != JsonType::kNull) {
    out += ",\"usage\":"sv;
    // A false return has written nothing, so the slower result can follow the "usage" key
    // directly.
    if (!AppendPlainUsage(t, u, out.text)) {
      MOLVEK_ASSIGN_OR_RETURN(std::string usage, ParseTokenUsage(t[u].raw));
      out += usage;
    }
  }
  out.push_back('}');
  return base::OkStatus();
}

Status WriteValidatedMessage(std::string_view raw, bool dehydrate, MessageOut& out) {
  const std::string_view text = TrimSpace(raw);
  if (text.empty() || text == "null") return Unexpected(base::Error("expected Message object"));
  Tree tree;
  if (auto st = tree.Parse(text, kMessageTreeDepth, kMessageRawKeys); !st) {
    // The object reader's own account of the fault, as callers have always seen it.
    auto obj = RawObject::Parse(text);
    // When the object reader finds no fault, the tree's own error is the one reported.
    return Unexpected(Errorf("expected Message object: %w", obj ? st.error() : obj.error()));
  }
  // Node 0 is the root of the parsed text. The tree ends with this call, but noted long values
  // point into raw, which belongs to the caller.
  return WriteNormalizedMessage(tree, 0, dehydrate ? ImageData::kDehydrated : ImageData::kAsStored, out);
}

}  // namespace

// The flag can ask for stored or dehydrated images only; kLeftOut needs the overload that takes
// ImageData.
Status AppendNormalizedMessage(const Tree& t, std::size_t msg, bool dehydrate, std::string& out) {
  return AppendNormalizedMessage(t, msg, dehydrate ? ImageData::kDehydrated : ImageData::kAsStored, out);
}

Status AppendNormalizedMessage(const Tree& t, std::size_t msg, ImageData images, std::string& out) {
  MessageOut o{.text = out};
  return WriteNormalizedMessage(t, msg, images, o);
}

Status AppendValidatedMessage(std::string_view raw, bool dehydrate, std::string& out) {
  MessageOut o{.text = out};
  return WriteValidatedMessage(raw, dehydrate, o);
}

Status AppendValidatedMessage(std::string_view raw, bool dehydrate, std::string& out,
                              std::vector<LongValue>& long_values) {
  MessageOut o{.text = out, .long_values = &long_values};
  return WriteValidatedMessage(raw, dehydrate, o);
}

Result<std::string> ValidateAndNormalizeMessage(std::string_view raw, bool dehydrate) {
  // The normalised form is about the size of the input: sized once, a long reply is not
  // regrown to twice its length; a form much smaller (a dropped inline image) gives back the rest.
  const std::size_t size = TrimSpace(raw).size();
  std::string out;
  // 16000 bytes of input reserve 16000 + 1000 + 64 = 17064, which leaves some room for escapes
  // that make the form longer than its source.
  out.reserve(size + size / 16 + 64);
  MOLVEK_RETURN_IF_ERROR(AppendValidatedMessage(raw, dehydrate, out));
  // With 17064 bytes reserved, a result of 200 exceeds its limit of 4496 and is shrunk, while one
  // of 7000 has a limit of 18096 and stays. Small results are thus not reallocated to save a few
  // bytes.
  if (out.capacity() > 2 * out.size() + 4096) out.shrink_to_fit();
  return out;
}

std::string NewUUIDv4() { return base::NewUUIDv4(); }

std::string NowISO(const base::Clock& clock) { return base::FormatISOMillis(clock.Now()); }

std::string FormatRFC3339UTC(base::SysTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t frac = ns % 1000000000;
  // The remainder takes the sign of the time, so an instant before 1970 gives a negative one. Half
  // a second before the epoch is -500000000 and becomes 500000000, counted up from the second
  // below.
  if (frac < 0) frac += 1000000000;
  // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120 ms takes 3, 250 microseconds
  // take 6 and 1500 ns take 9. Zeros inside a group stay, so 120 ms is not cut to two digits.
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
