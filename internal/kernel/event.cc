#include "internal/kernel/event.h"

#include <algorithm>

namespace molvek::kernel {

EventValue EventValue::String(std::string s) {
  EventValue v;
  v.kind_ = Kind::kString;
  v.str_ = std::move(s);
  return v;
}

EventValue::EventValue(const EventValue& other)
    : kind_(other.kind_),
      str_(other.text()),
      int_(other.int_),
      bool_(other.bool_),
      members_(other.members_),
      typed_(other.lent_typed_ != nullptr ? other.own_lent_(other.lent_typed_) : other.typed_),
      write_(other.write_) {}

EventValue& EventValue::operator=(const EventValue& other) {
  if (this != &other) *this = EventValue(other);
  return *this;
}

EventValue EventValue::LentString(const std::string& s) {
  EventValue v;
  v.kind_ = Kind::kString;
  v.lent_ = &s;
  return v;
}

EventValue EventValue::LentRaw(const base::RawJSON& raw) {
  EventValue v;
  v.kind_ = Kind::kRaw;
  v.lent_ = &raw.str();
  return v;
}

EventValue EventValue::StringOrNull(std::string s) {
  bool blank = std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  return blank ? Null() : String(std::move(s));
}

EventValue EventValue::Bool(bool b) {
  EventValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

EventValue EventValue::Int(std::int64_t i) {
  EventValue v;
  v.kind_ = Kind::kInt;
  v.int_ = i;
  return v;
}

EventValue EventValue::Raw(base::RawJSON raw) {
  EventValue v;
  v.kind_ = Kind::kRaw;
  v.str_ = raw.str();
  return v;
}

EventValue EventValue::Object(std::vector<EventMember> members) {
  EventValue v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

std::optional<std::int64_t> EventValue::AsInt() const {
  if (kind_ != Kind::kInt) return std::nullopt;
  return int_;
}

std::optional<bool> EventValue::AsBool() const {
  if (kind_ != Kind::kBool) return std::nullopt;
  return bool_;
}

const EventValue* EventValue::Get(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

EventValue EventValue::With(std::string key, EventValue v) const {
  if (kind_ != Kind::kObject) return *this;
  EventValue out = *this;
  for (auto& [k, old] : out.members_) {
    if (k == key) {
      old = std::move(v);
      return out;
    }
  }
  out.members_.emplace_back(std::move(key), std::move(v));
  return out;
}

void EventValue::Write(base::JsonWriter& w) const {
  switch (kind_) {
    case Kind::kNull:
      w.Null();
      return;
    case Kind::kString:
      w.String(text());
      return;
    case Kind::kBool:
      w.Bool(bool_);
      return;
    case Kind::kInt:
      w.Int(int_);
      return;
    case Kind::kRaw:
      w.Raw(text());
      return;
    case Kind::kTyped:
      if (lent_typed_ != nullptr) {
        write_lent_(w, lent_typed_);
      } else {
        write_(w, *typed_);
      }
      return;
    case Kind::kObject: {
      // Written as a map is: keys in byte order.
      std::vector<const EventMember*> sorted;
      sorted.reserve(members_.size());
      for (const auto& m : members_) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(), [](const EventMember* a, const EventMember* b) { return a->first < b->first; });
      w.BeginObject();
      for (const EventMember* m : sorted) {
        w.Key(m->first);
        m->second.Write(w);
      }
      w.EndObject();
      return;
    }
  }
}

std::string EventValue::Text() const {
  if (kind_ == Kind::kString) return text();
  std::string out;
  base::JsonWriter w(out);
  Write(w);
  return out;
}

}  // namespace molvek::kernel

molvek::base::Status molvek::base::JsonCodec<molvek::kernel::EventValue>::Read(JsonDecoder&, molvek::kernel::EventValue&) {
  return Unexpected("kernel.EventValue cannot be decoded");
}
