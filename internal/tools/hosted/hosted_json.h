// JSON values of the hosted tools: object members keep the order in which they were read or
// set, numbers keep one canonical text, and the value writes itself compact.
//
//   MOLVEK_ASSIGN_OR_RETURN(ojValue v, parseOrdered(body));
//   v.set("ok", ojBoolV(true));
//   std::string text = v.json();
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_reader.h"

namespace molvek::tools {

enum class ojKind { null, boolean, number, string, array, object };

struct ojField;

struct ojValue {
  ojKind kind = ojKind::null;
  bool b = false;
  std::string num;
  std::string str;
  std::vector<ojValue> arr;
  std::vector<ojField> fields;

  void write(std::string& out) const;
  std::string json() const;
  ojValue clone() const;
  // The member's value; null when this is no object or has no such member.
  const ojValue* get(std::string_view key) const;
  // On an object: replaces an existing member's value in its place, else appends the member.
  void set(std::string_view key, ojValue val);
  bool isNull() const { return kind == ojKind::null; }
  bool isObj() const { return kind == ojKind::object; }
  bool isStr() const { return kind == ojKind::string; }
};

struct ojField {
  std::string key;
  ojValue val;
};

// "invalid json"
const base::Error& errOrderedJSON();

base::Result<ojValue> parseOrdered(std::string_view bytes);
base::Result<ojValue> ojDecode(base::JsonReader& r);
std::string ojNumberText(std::string_view literal);
std::string ojString(std::string_view s);
void appendOJString(std::string& out, std::string_view s);

ojValue ojNullV();
ojValue ojBoolV(bool b);
ojValue ojIntV(std::int64_t n);
ojValue ojStrV(std::string s);
ojValue ojArrV(std::vector<ojValue> items);
ojValue ojObjV(std::vector<std::pair<std::string, ojValue>> members);

}  // namespace molvek::tools
