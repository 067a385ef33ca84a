/*
 * Packs log values into a kind plus a payload and reads them back. Numbers, bools, durations and
 * times live in bits_, text in str_, and groups, custom values and valuers behind the type-erased
 * ptr_, which copies of a Value share. The kind is what tells an accessor how to read the payload,
 * so each factory sets both together.
 */
#include "internal/logging/attr.h"

#include <bit>

#include "internal/base/format.h"

namespace molvek::logging {
namespace {

class ErrorAny final : public AnyValue {
 public:
  explicit ErrorAny(base::Error e) : err_(std::move(e)) {}
  base::Status WriteJSON(base::JsonWriter& w) const override {
    w.String(err_.Message());
    return w.status();
  }
  const base::Error* AsError() const override { return &err_; }
  std::optional<std::string> Text() const override { return err_.Message(); }

 private:
  base::Error err_;
};

const std::vector<Attr>& NoAttrs() {
  static const std::vector<Attr> none;
  return none;
}

}  // namespace

std::string LevelString(Level level) {
  const int v = static_cast<int>(level);
  auto rel = [](std::string_view base, int d) {
    return d == 0 ? std::string(base) : base::Sprintf("%s%+d", base, d);
  };
  // Each name covers the range from its own level up to the next one: 2 gives "INFO+2" and 10
  // gives "ERROR+2". Values below kDebug still count from it, so -6 gives "DEBUG-2".
  if (v < static_cast<int>(Level::kInfo)) return rel("DEBUG", v - static_cast<int>(Level::kDebug));
  if (v < static_cast<int>(Level::kWarn)) return rel("INFO", v - static_cast<int>(Level::kInfo));
  if (v < static_cast<int>(Level::kError)) return rel("WARN", v - static_cast<int>(Level::kWarn));
  return rel("ERROR", v - static_cast<int>(Level::kError));
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.str_ = std::move(s);
  return v;
}

Value Value::Int64(std::int64_t i) {
  Value v;
  v.kind_ = Kind::kInt64;
  v.bits_ = static_cast<std::uint64_t>(i);
  return v;
}

Value Value::Uint64(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint64;
  v.bits_ = u;
  return v;
}

Value Value::Float64(double f) {
  Value v;
  v.kind_ = Kind::kFloat64;
  v.bits_ = std::bit_cast<std::uint64_t>(f);
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bits_ = b ? 1 : 0;
  return v;
}

Value Value::Duration(std::chrono::nanoseconds d) {
  Value v = Int64(d.count());
  v.kind_ = Kind::kDuration;
  return v;
}

Value Value::Time(base::SysTime t) {
  Value v = Int64(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  v.kind_ = Kind::kTime;
  return v;
}

Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.kind_ = Kind::kGroup;
  v.ptr_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

Value Value::Error(base::Error err) { return Any(std::make_shared<const ErrorAny>(std::move(err))); }

Value Value::Any(std::shared_ptr<const AnyValue> a) {
  Value v;
  v.kind_ = Kind::kAny;
  // The pointer is already an AnyValue pointer when its type is erased, so any() can cast it back
  // to exactly that type. A null one gives the empty value.
  v.ptr_ = std::move(a);
  return v;
}

Value Value::Lazy(std::shared_ptr<const LogValuer> l) {
  Value v;
  // A null valuer becomes the empty value, so kLogValuer implies a non-null ptr_ and Resolve can
  // dereference it unchecked.
  if (!l) return v;
  v.kind_ = Kind::kLogValuer;
  v.ptr_ = std::move(l);
  return v;
}

double Value::float64() const { return std::bit_cast<double>(bits_); }

base::SysTime Value::time() const {
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(int64())));
}

const std::vector<Attr>& Value::group() const {
  if (kind_ != Kind::kGroup) return NoAttrs();
  return *static_cast<const std::vector<Attr>*>(ptr_.get());
}

const AnyValue* Value::any() const {
  if (kind_ != Kind::kAny) return nullptr;
  return static_cast<const AnyValue*>(ptr_.get());
}

Value Value::Resolve() const {
  // A valuer that keeps handing out valuers is cut off, as a cycle would never end.
  constexpr int kMaxResolve = 100;
  Value v = *this;
  for (int i = 0; i < kMaxResolve && v.kind_ == Kind::kLogValuer; ++i) {
    // LogValue returns a finished Value before the assignment releases the old ptr_, so this
    // reference keeps the valuer alive during its own call.
    v = static_cast<const LogValuer*>(v.ptr_.get())->LogValue();
  }
  // Reached when the hundredth call still gave a valuer; the text replaces it, so callers never
  // get kLogValuer back.
  if (v.kind_ == Kind::kLogValuer) return Value::String("LogValue called too many times on Value of type LogValuer");
  return v;
}

}  // namespace molvek::logging
