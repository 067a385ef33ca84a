// The companion programs' JSON values: strict RFC 8259 JSON whose number classes, float form and
// error texts other programs depend on byte for byte. Links nothing else of the project.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace molvek::legacyjson {

enum class Kind : int { Null = 0, Bool = 1, NumberKind = 2, String = 3, Array = 4, Object = 5 };

enum class numKind : int { numU64 = 0, numI64 = 1, numF64 = 2 };

struct Number {
  numKind Kind = numKind::numU64;
  uint64_t U = 0;
  int64_t I = 0;  // always negative when Kind is numI64
  double F = 0;

  static Number FromU64(uint64_t u) { return Number{.Kind = numKind::numU64, .U = u}; }
  static Number FromI64(int64_t i) { return Number{.Kind = numKind::numI64, .I = i}; }
  static Number FromF64(double f) { return Number{.Kind = numKind::numF64, .F = f}; }
};

struct Value {
  legacyjson::Kind Kind = Kind::Null;
  bool B = false;
  Number Num;
  std::string Str;
  std::vector<Value> Arr;
  // Keyed by the exact key bytes; std::string orders them byte-wise as unsigned, which is the
  // order the writer needs.
  std::map<std::string, Value> Obj;

  static Value MakeBool(bool b);
  static Value MakeString(std::string s);
  // A non-finite double has no JSON form: it becomes Null.
  static Value MakeNumber(Number n);
  static Value MakeArray(std::vector<Value> elements);
  static Value MakeObject(std::map<std::string, Value> members);
};

// An error of the codec. Line 0 means it has no position yet.
struct Error {
  std::string Msg;
  int64_t Line = 0;
  int64_t Col = 0;

  std::string Text() const;  // "%s at line %d column %d", or Msg alone without a position
};

// None on success: errors are returned by pointer.
using ErrorPtr = std::unique_ptr<Error>;

}  // namespace molvek::legacyjson
