// The value of a run event: a small JSON-shaped tree whose objects are written with their
// keys sorted (as maps are on the wire), plus typed records (the finished reply, a tool
// result, usage, a receipt) kept as they are and written through their JSON codec only when
// a sink serialises them.
//
//   EventValue v = EventValue::Object({{"turn", EventValue::Int(1)}});
//   base::ToJSON(v)                        -> {"turn":1}
//   const auto* m = message_event.As<provider::AssistantMessage>();
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"

namespace molvek::kernel {

class EventValue;
using EventMember = std::pair<std::string, EventValue>;

class EventValue {
 public:
  enum class Kind { kNull, kString, kBool, kInt, kRaw, kObject, kTyped };

  EventValue() = default;  // null
  // A copy owns its text, a lent one's too; a move keeps what it lends.
  EventValue(const EventValue& other);
  EventValue& operator=(const EventValue& other);
  EventValue(EventValue&&) noexcept = default;
  EventValue& operator=(EventValue&&) noexcept = default;

  static EventValue Null() { return {}; }
  static EventValue String(std::string s);
  static EventValue Bool(bool b);
  static EventValue Int(std::int64_t i);
  // JSON text copied as it stands (an empty text is written as null).
  static EventValue Raw(base::RawJSON raw);
  // The same two, lending the text rather than copying it: for an event emitted at once from
  // text that outlives the call (a call's id or input may be megabytes). Whoever keeps the
  // event copies it, and a copy owns its text.
  static EventValue LentString(const std::string& s);
  static EventValue LentRaw(const base::RawJSON& raw);
  static EventValue Object(std::vector<EventMember> members);
  // A string, or null when the text is blank.
  static EventValue StringOrNull(std::string s);

  // A record with a JSON codec, kept typed.
  template <class T>
  static EventValue Of(T v) {
    EventValue out;
    out.kind_ = Kind::kTyped;
    out.typed_ = std::make_shared<const std::any>(std::move(v));
    out.write_ = [](base::JsonWriter& w, const std::any& a) { base::WriteJSON(w, std::any_cast<const T&>(a)); };
    return out;
  }
  // The same, lending the record rather than copying it, for an event emitted at once (a
  // finished reply may hold megabytes of calls); a copy of the event owns a copy of it.
  template <class T>
  static EventValue LentOf(const T& v) {
    EventValue out;
    out.kind_ = Kind::kTyped;
    out.write_ = [](base::JsonWriter& w, const std::any& a) { base::WriteJSON(w, std::any_cast<const T&>(a)); };
    out.lent_typed_ = &v;
    out.lent_type_ = &typeid(T);
    out.write_lent_ = [](base::JsonWriter& w, const void* p) { base::WriteJSON(w, *static_cast<const T*>(p)); };
    out.own_lent_ = [](const void* p) { return std::make_shared<const std::any>(*static_cast<const T*>(p)); };
    return out;
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  // The string of a kString value, else nullptr.
  const std::string* AsString() const { return kind_ == Kind::kString ? &text() : nullptr; }
  std::optional<std::int64_t> AsInt() const;
  std::optional<bool> AsBool() const;
  // The members of an object, else nullptr.
  const std::vector<EventMember>* Members() const { return kind_ == Kind::kObject ? &members_ : nullptr; }
  // A member of an object, else nullptr.
  const EventValue* Get(std::string_view key) const;
  // The typed record, when this holds a T.
  template <class T>
  const T* As() const {
    if (kind_ != Kind::kTyped) return nullptr;
    if (lent_typed_ != nullptr) return *lent_type_ == typeid(T) ? static_cast<const T*>(lent_typed_) : nullptr;
    return std::any_cast<T>(typed_.get());
  }

  // An object with the member set (replaced when present); other kinds are left unchanged.
  EventValue With(std::string key, EventValue v) const;

  void Write(base::JsonWriter& w) const;
  // The value's plain text, as a %v would print it: strings as they are, others as JSON.
  std::string Text() const;

 private:
  const std::string& text() const { return lent_ != nullptr ? *lent_ : str_; }

  Kind kind_ = Kind::kNull;
  std::string str_;                     // kString, kRaw
  const std::string* lent_ = nullptr;  // kString, kRaw: the text, when lent
  std::int64_t int_ = 0;
  bool bool_ = false;
  std::vector<EventMember> members_;
  std::shared_ptr<const std::any> typed_;
  void (*write_)(base::JsonWriter&, const std::any&) = nullptr;
  // kTyped, when lent: the record, its type, how it is written and how a copy comes to own it.
  const void* lent_typed_ = nullptr;
  const std::type_info* lent_type_ = nullptr;
  void (*write_lent_)(base::JsonWriter&, const void*) = nullptr;
  std::shared_ptr<const std::any> (*own_lent_)(const void*) = nullptr;
};

// The event sink of a run. "tool_update" may arrive from any thread; everything else comes
// from the run's own thread.
using EmitFunc = std::function<void(std::string_view event, const EventValue& value)>;

}  // namespace molvek::kernel

template <>
struct molvek::base::JsonCodec<molvek::kernel::EventValue> {
  static void Write(JsonWriter& w, const molvek::kernel::EventValue& v) { v.Write(w); }
  static Status Read(JsonDecoder& d, molvek::kernel::EventValue& v);
  static std::string TypeName() { return "kernel.EventValue"; }
};
