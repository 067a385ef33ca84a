/*
 * Builds values by setting the kind tag together with its payload while the other fields keep
 * their defaults, and renders errors as text.
 */
#include "internal/legacyjson/value.h"

#include <cmath>

namespace molvek::legacyjson {

Value Value::MakeBool(bool b) {
  Value v;
  v.Kind = Kind::Bool;
  v.B = b;
  return v;
}

Value Value::MakeString(std::string s) {
  Value v;
  v.Kind = Kind::String;
  v.Str = std::move(s);
  return v;
}

Value Value::MakeNumber(Number n) {
  Value v;
  // v is still default-built here, so its Kind is Null.
  if (n.Kind == numKind::numF64 && !std::isfinite(n.F)) return v;
  v.Kind = Kind::NumberKind;
  v.Num = n;
  return v;
}

Value Value::MakeArray(std::vector<Value> elements) {
  Value v;
  v.Kind = Kind::Array;
  v.Arr = std::move(elements);
  return v;
}

Value Value::MakeObject(std::map<std::string, Value> members) {
  Value v;
  v.Kind = Kind::Object;
  v.Obj = std::move(members);
  return v;
}

std::string Error::Text() const {
  if (Line == 0) return Msg;
  return Msg + " at line " + std::to_string(Line) + " column " + std::to_string(Col);
}

}  // namespace molvek::legacyjson
