// The value tree of the strict record codec and its parser.
//
// The codec reads and writes the stored records (the job file, hook and plugin manifests,
// memory records) whose byte forms and error texts must stay exactly as clients and existing
// data expect. A caller parses text into an `Any`, decodes it with a field list (decode.h)
// and writes trees back with the writer (write.h):
//
//   MOLVEK_ASSIGN_OR_RETURN(legacycodec::Any v, legacycodec::Parse(text));
//   Job job;
//   MOLVEK_RETURN_IF_ERROR(legacycodec::DecodeStruct(v, "struct Job", true, {
//       legacycodec::Required("id", legacycodec::String(job.id)),
//       legacycodec::Option("name", legacycodec::OptString(job.name))}));
//   std::string text = legacycodec::ToStringPretty(legacycodec::Ordered{{"id", job.id}, {"n", 3}});
//
// Numbers are held as their literal text and only classified when read (number.h), so 1.50,
// 1E2 and -0 survive a parse unchanged. Objects keep no key order: their members are kept
// sorted by the bytes of their keys, which is the order the decoder walks them and the order
// the writer writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace molvek::legacycodec {

class Any;
struct KV;

// A JSON number as its literal text ("-1.50e+3"). The parser only makes valid literals; a
// Number built by hand should hold one too (anything else is read leniently, never trusted).
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

using List = std::vector<Any>;

// Written as an object with its keys in list order (a repeated key is written twice).
using Ordered = std::vector<KV>;

// A map from keys to values, kept sorted by the UTF-8 bytes of its keys, each key once.
class Object {
 public:
  using Member = std::pair<std::string, Any>;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  // Members in any order; of a repeated key the last one wins.
  explicit Object(std::vector<Member> members);
  Object(std::initializer_list<Member> members);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  const std::vector<Member>& members() const { return members_; }

  // The value under key, or nullptr.
  const Any* Find(std::string_view key) const;
  bool Contains(std::string_view key) const;
  // Inserts or replaces.
  void Set(std::string key, Any value);
  // Removes key; false when it was absent.
  bool Erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

struct Value;

// A node of the value tree: null, boolean, number, string, list or object, and for writing
// an Ordered list of entries. Copyable and comparable; the default is null.
//
// Integers and doubles given to the constructor become what the program's JSON encoding
// makes of them (3.0 becomes the number 3, a NaN or an infinity becomes null), exactly as
// the writer's conversion of native values (FromNative) would. A string is held byte for
// byte, invalid UTF-8 included.
class Any {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kList, kObject, kOrdered };

  Any();
  Any(std::nullptr_t);
  Any(bool b);
  Any(Number n);
  Any(std::string s);
  Any(std::string_view s);
  Any(const char* s);
  Any(List l);
  Any(Object o);
  Any(Ordered o);
  // Unwraps: a Value is written exactly as the value it holds.
  Any(Value v);
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
             !std::is_same_v<T, wchar_t>)
  Any(T v);
  Any(double d);
  Any(float f);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // The held value of that kind, or nullptr.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const Number* AsNumber() const { return std::get_if<Number>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  const Object* AsObject() const { return std::get_if<Object>(&v_); }
  const Ordered* AsOrdered() const { return std::get_if<Ordered>(&v_); }
  List* AsList() { return std::get_if<List>(&v_); }
  Object* AsObject() { return std::get_if<Object>(&v_); }

  friend bool operator==(const Any& a, const Any& b);

 private:
  std::variant<std::monostate, bool, Number, std::string, List, Object, Ordered> v_;
};

struct KV {
  std::string Key;
  Any Val;
  friend bool operator==(const KV&, const KV&) = default;
};

// A record with one member, written as that member.
struct Value {
  Any V;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline bool Object::Contains(std::string_view key) const { return Find(key) != nullptr; }

inline Any::Any() = default;
inline Any::Any(std::nullptr_t) {}
inline Any::Any(bool b) : v_(b) {}
inline Any::Any(Number n) : v_(std::move(n)) {}
inline Any::Any(std::string s) : v_(std::move(s)) {}
inline Any::Any(std::string_view s) : v_(std::string(s)) {}
inline Any::Any(const char* s) : v_(std::string(s)) {}
inline Any::Any(List l) : v_(std::move(l)) {}
inline Any::Any(Object o) : v_(std::move(o)) {}
inline Any::Any(Ordered o) : v_(std::move(o)) {}
inline Any::Any(Value v) : Any(std::move(v.V)) {}
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
           !std::is_same_v<T, wchar_t>)
Any::Any(T v) : v_(Number{std::to_string(v)}) {}

// Reads the first JSON value of raw (white space before it skipped) and ignores whatever
// follows it: "[1,2] [3]" gives [1,2], "123abc" 123, "truex" true. Strings have their escapes
// resolved, with U+FFFD for each invalid UTF-8 byte and each unpaired surrogate escape;
// duplicate keys keep the last value. Nesting deeper than 1000 levels is refused
// ("invalid character '[' exceeded max depth"): the tree's walks recurse, so trees
// built by hand should stay that shallow too.
//
// Errors: "EOF" for an empty or all-white-space input (Is ErrEOF()), "unexpected EOF" when
// the input ends inside the value (Is ErrUnexpectedEOF()), else the syntax error of the
// first offending byte ("invalid character '}' looking for beginning of value"). Every
// error carries a base::JsonSyntaxError detail with the byte offset of the offending byte
// (the input's size for the two end-of-input errors).
base::Result<Any> Parse(std::string_view raw);

// raw trimmed of Unicode white space, then parsed: the object, or nullopt when the text is
// empty, does not parse or holds another kind of value (null included).
std::optional<Object> ParseObject(std::string_view raw);

// The integer of an unsigned-integer number (number.h class kUnsigned), else nullopt.
std::optional<std::uint64_t> AsU64(const Any& v);

const base::Error& ErrEOF();
const base::Error& ErrUnexpectedEOF();

}  // namespace molvek::legacycodec
