/*
 * Turns a tree of Any values into JSON text by recursion over the kind of each value, on two
 * separate routes. ToString and ToStringPretty go through WriteValue, whose Writer appends to the
 * caller's string and shares one growing line prefix between all nesting levels. The JsonCodec
 * specialization instead drives a JsonWriter event by event. The routes differ in numbers: Writer
 * passes the literal through AppendNumberString, while the codec hands over its text as it stands.
 * Reading goes the other way, from the raw text of one value through Parse.
 */
#include "internal/legacycodec/write.h"

#include <array>

#include "internal/legacycodec/number.h"

namespace molvek::legacycodec {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that WriteString copies as they are.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x7F up count as plain too, so UTF-8 passes through without being decoded or
  // checked.
  for (int c = 0; c < 256; ++c) t[c] = c >= 0x20 && c != '"' && c != '\\';
  return t;
}();

// One write: the line prefix grows by the indentation unit inside each container and
// shrinks again after it, so deep trees cost no copies of it.
class Writer {
 public:
  // out and indent are only referred to and must outlive the Writer; prefix is copied, since the
  // containers lengthen and cut it.
  Writer(std::string& out, std::string_view indent, std::string_view prefix)
      : out_(out), indent_(indent), prefix_(prefix) {}

  void Write(const Any& v) {
    switch (v.kind()) {
      case Any::Kind::kNull:
        out_ += "null";
        return;
      case Any::Kind::kBool:
        // The kind is settled by the switch, so the accessor's result is dereferenced without a
        // test, here and in the cases below.
        out_ += *v.AsBool() ? "true" : "false";
        return;
      case Any::Kind::kNumber:
        AppendNumberString(out_, v.AsNumber()->text);
        return;
      case Any::Kind::kString:
        WriteString(out_, *v.AsString());
        return;
      case Any::Kind::kList:
        WriteList(*v.AsList());
        return;
      case Any::Kind::kObject:
        WriteEntries(*v.AsObject());
        return;
      case Any::Kind::kOrdered:
        WriteEntries(*v.AsOrdered());
        return;
    }
  }

 private:
  // These overloads give Object members and Ordered entries one face, so that WriteEntries serves
  // both.
  static std::string_view KeyOf(const Object::Member& m) { return m.first; }
  static std::string_view KeyOf(const KV& kv) { return kv.Key; }
  static const Any& ValOf(const Object::Member& m) { return m.second; }
  static const Any& ValOf(const KV& kv) { return kv.Val; }

  template <class Entries>
  void WriteEntries(const Entries& entries) {
    // An empty container returns before the prefix is touched, which keeps "{}" on one line in the
    // indented form as well.
    if (entries.empty()) {
      out_ += "{}";
      return;
    }
    const bool indented = !indent_.empty();
    // The old length is enough to undo the append below. With prefix "\n" and unit "  ", outer is
    // 1 and the members are written with a prefix of 3 bytes.
    const std::size_t outer = prefix_.size();
    if (indented) prefix_.append(indent_);
    out_.push_back('{');
    bool first = true;
    for (const auto& entry : entries) {
      if (!first) out_.push_back(',');
      first = false;
      if (indented) out_ += prefix_;
      WriteString(out_, KeyOf(entry));
      out_.push_back(':');
      if (indented) out_.push_back(' ');
      Write(ValOf(entry));
    }
    // The prefix is cut back before the closing brace, so that the brace lines up with the line
    // that opened the object. In compact form the length has not changed and nothing happens.
    prefix_.resize(outer);
    if (indented) out_ += prefix_;
    out_.push_back('}');
  }

  void WriteList(const List& list) {
    if (list.empty()) {
      out_ += "[]";
      return;
    }
    const bool indented = !indent_.empty();
    const std::size_t outer = prefix_.size();
    if (indented) prefix_.append(indent_);
    out_.push_back('[');
    bool first = true;
    for (const Any& e : list) {
      if (!first) out_.push_back(',');
      first = false;
      if (indented) out_ += prefix_;
      Write(e);
    }
    prefix_.resize(outer);
    if (indented) out_ += prefix_;
    out_.push_back(']');
  }

  std::string& out_;
  std::string_view indent_;
  std::string prefix_;
};

}  // namespace

// Appends whole runs of plain bytes at once and stops only at a byte that needs an escape. For a"b
// that is the run a, the escaped quote, then the run b. A run may be empty, as between two
// adjacent quotes.
void WriteString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    while (i < n && kPlain[p[i]]) ++i;
    out.append(s.data() + start, i - start);
    // The plain run reached the end; without this exit the next line would read past s.
    if (i >= n) break;
    const unsigned char c = p[i++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.push_back('"');
}

void WriteValue(std::string& out, const Any& v, std::string_view indent, std::string_view prefix) {
  Writer(out, indent, prefix).Write(v);
}

std::string ToString(const Any& v) {
  std::string out;
  WriteValue(out, v, "", "");
  return out;
}

std::string ToStringPretty(const Any& v) {
  std::string out;
  WriteValue(out, v, "  ", "\n");
  return out;
}

}  // namespace molvek::legacycodec

namespace molvek::base {

// Returns no status: a literal that is not a JSON number, such as "1x", is reported by the
// JsonWriter's side of the encoding.
void JsonCodec<legacycodec::Any>::Write(JsonWriter& w, const legacycodec::Any& v) {
  using legacycodec::Any;
  switch (v.kind()) {
    case Any::Kind::kNull:
      w.Null();
      return;
    case Any::Kind::kBool:
      w.Bool(*v.AsBool());
      return;
    case Any::Kind::kNumber:
      w.Number(v.AsNumber()->text);
      return;
    case Any::Kind::kString:
      w.String(*v.AsString());
      return;
    case Any::Kind::kList:
      w.BeginArray();
      for (const Any& e : *v.AsList()) Write(w, e);
      w.EndArray();
      return;
    case Any::Kind::kObject:
      w.BeginObject();
      for (const auto& [key, val] : *v.AsObject()) {
        w.Key(key);
        Write(w, val);
      }
      w.EndObject();
      return;
    case Any::Kind::kOrdered:
      w.BeginObject();
      for (const auto& kv : *v.AsOrdered()) {
        w.Key(kv.Key);
        Write(w, kv.Val);
      }
      w.EndObject();
      return;
  }
}

Status JsonCodec<legacycodec::Any>::Read(JsonDecoder& d, legacycodec::Any& v) {
  // The value is taken as raw text first, so that Parse sees the number literals unaltered.
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, d.reader().SkipValue());
  MOLVEK_ASSIGN_OR_RETURN(v, legacycodec::Parse(raw));
  return OkStatus();
}

}  // namespace molvek::base
