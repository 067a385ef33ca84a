// The worker's own JSON: a small value type written compactly with object keys in ascending
// byte order, and the strict reader for request lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace molvek_ocr {

class Json;
using JsonArray = std::vector<Json>;
// std::string compares bytes as unsigned char, so a std::map keeps keys in ascending byte order.
using JsonObject = std::map<std::string, Json>;

class Json {
 public:
  struct Null {};
  using Value = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, JsonArray, JsonObject>;

  Json() : value_(Null{}) {}
  Json(std::nullptr_t) : value_(Null{}) {}
  Json(bool b) : value_(b) {}
  Json(int v) : value_(static_cast<std::int64_t>(v)) {}
  Json(std::int64_t v) : value_(v) {}
  Json(std::uint64_t v) : value_(v) {}
  Json(double v) : value_(v) {}
  // A single-precision value is widened before writing, so 0.95f is written as 0.949999988079071.
  Json(float v) : value_(static_cast<double>(v)) {}
  Json(const char* s) : value_(std::string(s)) {}
  Json(std::string s) : value_(std::move(s)) {}
  Json(std::string_view s) : value_(std::string(s)) {}
  Json(JsonArray a) : value_(std::move(a)) {}
  Json(JsonObject o) : value_(std::move(o)) {}

  const Value& value() const { return value_; }
  bool is_null() const { return std::holds_alternative<Null>(value_); }
  const JsonObject* object() const { return std::get_if<JsonObject>(&value_); }
  const JsonArray* array() const { return std::get_if<JsonArray>(&value_); }
  const std::string* string() const { return std::get_if<std::string>(&value_); }

 private:
  Value value_;
};

// Appends the compact form: no white space, keys in byte order, finite floats in the shortest
// round-trip form with ".0" on whole values, non-finite floats as null.
void WriteJson(const Json& value, std::string& out);
std::string ToJson(const Json& value);

// Appends a double in the form above.
void WriteJsonDouble(double v, std::string& out);

// One request line as the peer writes it.
enum class OcrAction { kRecognize, kStatus, kInstall, kCheck };
const char* OcrActionName(OcrAction action);

struct OcrWorkerRequest {
  std::uint64_t id = 0;
  OcrAction action = OcrAction::kCheck;
  bool has_path = false;
  std::string path;
  // The page comes open over the page channel (descriptor 3), tagged with id; path names it.
  bool descriptor = false;
  bool include_boxes = false;
  std::uint64_t max_text_chars = 0;
  bool table = false;
};

struct RequestOrError {
  bool ok = false;
  OcrWorkerRequest request;
  std::string error;  // the reader's description of the fault when !ok
};

// Decodes one line: exactly one JSON object, white space around it allowed; unknown keys are
// ignored, a duplicate key, a missing required key or a type mismatch is an error.
RequestOrError ParseOcrWorkerRequest(std::string_view line);

}  // namespace molvek_ocr
