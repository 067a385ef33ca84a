/*
 * Parses JSON text into a tree of Any nodes and keeps the members of every Object sorted and
 * unique. Parse and ParseObject share ParseValue, which tracks open containers on its own stack
 * instead of recursing; Parse then rewords end-of-input errors, while ParseObject reduces any
 * failure to nullopt. Object's lookups and edits are binary searches that rely on the order its
 * constructors establish. Numbers stay as text until something such as AsU64 classifies them.
 */
#include "internal/legacycodec/value.h"

#include "internal/base/strings.h"

#include <algorithm>
#include <memory>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"
#include "internal/legacycodec/number.h"

namespace molvek::legacycodec {
namespace {

bool KeyLess(const Object::Member& a, const Object::Member& b) { return a.first < b.first; }

// Compares a member with a bare key, so a search needs no temporary Member. Bytes compare as
// unsigned, which puts "Z" before "a" and both before any non-ASCII key.
struct KeyCompare {
  bool operator()(const Object::Member& m, std::string_view k) const { return std::string_view(m.first) < k; }
  bool operator()(std::string_view k, const Object::Member& m) const { return k < std::string_view(m.first); }
};

// Sorts by key and keeps the last of each repeated key.
void Normalise(std::vector<Object::Member>& m) {
  if (m.size() < 2) return;
  // Looks for a neighbouring pair that is not strictly ascending, so equal keys also lead to the
  // sort below.
  if (std::adjacent_find(m.begin(), m.end(), [](const auto& a, const auto& b) { return !(a.first < b.first); }) ==
      m.end()) {
    return;  // already strictly ascending, the common case
  }
  // Stability matters: equal keys keep their input order, so the last of a run is the one given
  // last.
  std::stable_sort(m.begin(), m.end(), KeyLess);
  std::size_t out = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    // For b:1, a:2, b:3 the sorted order is a:2, b:1, b:3. b:1 is skipped, b:3 moves into slot 1
    // and two members remain.
    if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;  // a later one wins
    if (out != i) m[out] = std::move(m[i]);
    ++out;
  }
  m.resize(out);
}

// Deep enough for any stored record, shallow enough that every recursive walk of a tree
// (writing, copying, comparing, freeing) stays far from the stack's end, sanitizers included.
constexpr int kMaxNesting = 1000;

base::Error WithOffset(base::Error e, std::size_t offset) {
  return e.WithDetail(std::make_shared<const base::JsonSyntaxError>(offset));
}

// The reader reports the end of the input at its size (or names the blank it imagines
// there); the stored forms were read by a stream reader whose texts say EOF instead.
base::Error ParseError(const base::Error& e, std::string_view raw) {
  const auto* syntax = base::As<base::JsonSyntaxError>(e);
  // Only a syntax error at or past the end of raw is reworded; one at an earlier byte, or an error
  // without that detail, passes through unchanged.
  if (syntax == nullptr || syntax->offset < raw.size()) return e;
  const bool blank = std::all_of(raw.begin(), raw.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  });
  const base::Error& sentinel = blank ? ErrEOF() : ErrUnexpectedEOF();
  // Builds a new error with the sentinel as its cause, leaving the shared sentinel untouched and
  // letting base::Is recognise it.
  return WithOffset(base::Error(sentinel.Message()).WithCause(sentinel), raw.size());
}

base::Error TooDeep(std::string_view raw, std::size_t at) {
  // Reads raw[at], so at must lie inside raw; callers pass the offset of the opening bracket.
  return WithOffset(base::Error(std::string("invalid character '") + raw[at] + "' exceeded max depth"), at);
}

// An open container while parsing.
struct Frame {
  // Selects which of the two containers below is in use; the other stays empty.
  bool object;
  List list;
  std::vector<Object::Member> members;
};

base::Result<Any> ParseValue(std::string_view raw) {
  base::JsonReader r(raw);
  std::vector<Frame> open;
  std::string_view key;
  Any done;
  // Places a finished value in its container or as the result; true when it is the result.
  auto place = [&](Any v) -> bool {
    if (open.empty()) {
      done = std::move(v);
      return true;
    }
    Frame& f = open.back();
    if (f.object) {
      // The member was added with a null placeholder when its key was read, so the last member is
      // the one waiting for this value.
      f.members.back().second = std::move(v);
    } else {
      f.list.push_back(std::move(v));
    }
    return false;
  };
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(base::JsonType t, r.Peek());
    bool finished = false;
    switch (t) {
      case base::JsonType::kNull:
        MOLVEK_RETURN_IF_ERROR(r.ReadNull());
        finished = place(Any());
        break;
      case base::JsonType::kBool: {
        MOLVEK_ASSIGN_OR_RETURN(bool b, r.ReadBool());
        finished = place(Any(b));
        break;
      }
      case base::JsonType::kNumber: {
        MOLVEK_ASSIGN_OR_RETURN(std::string_view lit, r.ReadNumber());
        finished = place(Any(Number{std::string(lit)}));
        break;
      }
      case base::JsonType::kString: {
        MOLVEK_ASSIGN_OR_RETURN(std::string_view s, r.ReadString());
        finished = place(Any(std::string(s)));
        break;
      }
      case base::JsonType::kObject:
        // Checked before the container opens, so 1000 may be open at once and the next one is
        // refused.
        if (r.depth() >= kMaxNesting) return std::unexpected(TooDeep(raw, r.offset()));
        MOLVEK_RETURN_IF_ERROR(r.BeginObject());
        open.push_back(Frame{true, {}, {}});
        break;
      case base::JsonType::kArray:
        if (r.depth() >= kMaxNesting) return std::unexpected(TooDeep(raw, r.offset()));
        MOLVEK_RETURN_IF_ERROR(r.BeginArray());
        open.push_back(Frame{false, {}, {}});
        break;
    }
    // True only for a scalar outside any container. Returning here leaves the text after it
    // unread.
    if (finished) return done;
    // Close finished containers until the place of the next value is found.
    for (;;) {
      if (open.empty()) return done;
      Frame& f = open.back();
      bool more;
      if (f.object) {
        MOLVEK_ASSIGN_OR_RETURN(more, r.NextKey(key));
        // Copies the key and reserves its null slot; the next value, scalar or container, is
        // placed there.
        if (more) f.members.emplace_back(std::string(key), Any());
      } else {
        MOLVEK_ASSIGN_OR_RETURN(more, r.NextElement());
      }
      if (more) break;
      // Takes the contents out before pop_back destroys the frame f refers to; place then sees the
      // parent. Building the Object is also where the members are sorted and repeated keys
      // dropped.
      Any v = f.object ? Any(Object(std::move(f.members))) : Any(std::move(f.list));
      open.pop_back();
      if (place(std::move(v))) return done;
    }
  }
}

Any NumberOrNull(const base::Status& st, std::string text) {
  // A double the JSON encoder refuses becomes null, and whatever text it left is discarded.
  if (!st) return Any();
  return Any(Number{std::move(text)});
}

}  // namespace

Object::Object(std::vector<Member> members) : members_(std::move(members)) { Normalise(members_); }

Object::Object(std::initializer_list<Member> members) : members_(members) { Normalise(members_); }

const Any* Object::Find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyCompare{});
  // lower_bound gives the first key not below the wanted one, which may be a different key, so
  // equality is checked too.
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

void Object::Set(std::string key, Any value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyCompare{});
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  // Inserting at the search position keeps the order without a new sort. It may move other
  // members, so pointers from Find do not outlive it.
  members_.emplace(it, std::move(key), std::move(value));
}

bool Object::Erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyCompare{});
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// Compares the kinds first, then the contents. Numbers compare as text, so 1.0 and 1 differ, and
// an Object never equals an Ordered.
bool operator==(const Any& a, const Any& b) { return a.v_ == b.v_; }

Any::Any(double d) {
  std::string text;
  const base::Status st = base::AppendJSONFloat(text, d);
  *this = NumberOrNull(st, std::move(text));
}

Any::Any(float f) {
  std::string text;
  const base::Status st = base::AppendJSONFloat32(text, f);
  *this = NumberOrNull(st, std::move(text));
}

const base::Error& ErrEOF() {
  // Created on first use, so one instance serves every caller.
  static const base::Error e("EOF");
  return e;
}

const base::Error& ErrUnexpectedEOF() {
  static const base::Error e("unexpected EOF");
  return e;
}

base::Result<Any> Parse(std::string_view raw) {
  base::Result<Any> v = ParseValue(raw);
  // The untouched raw is passed along because its size decides whether the error lies at the end
  // of the input.
  if (!v) return std::unexpected(ParseError(v.error(), raw));
  return v;
}

std::optional<Object> ParseObject(std::string_view raw) {
  const std::string_view s = base::TrimSpace(raw);
  if (s.empty()) return std::nullopt;
  base::Result<Any> v = ParseValue(s);
  if (!v) return std::nullopt;
  Object* o = v->AsObject();
  if (o == nullptr) return std::nullopt;
  // o points into the local v, so the object is moved out before v goes away.
  return std::move(*o);
}

std::optional<std::uint64_t> AsU64(const Any& v) {
  const Number* n = v.AsNumber();
  if (n == nullptr) return std::nullopt;
  const NumberClass c = ClassifyNumber(n->text);
  // The literal's form decides, not its value: "1.0" is kFloat and gives nullopt although it is
  // whole.
  if (c.kind != NumKind::kUnsigned) return std::nullopt;
  return c.u;
}

}  // namespace molvek::legacycodec
