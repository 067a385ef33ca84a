#include "internal/chat/ocr_parse.h"

#include <boost/json/value.hpp>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/chat/normalize.h"

namespace molvek::chat {

std::int64_t countNonEmptyLines(std::string_view text) {
  std::int64_t n = 0;
  while (true) {
    const std::size_t nl = text.find('\n');
    if (!base::TrimSpace(text.substr(0, nl)).empty()) ++n;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return n;
}

ParsedOcrOutput ParseOcrOutput(std::string_view raw) {
  ParsedOcrOutput out;
  base::Result<boost::json::value> doc = base::ParseJSON(raw);
  const boost::json::object* o = doc ? doc->if_object() : nullptr;
  if (o == nullptr) {
    out.Text = std::string(base::TrimSpace(raw));
    out.RecognizedLines = countNonEmptyLines(out.Text);
    return out;
  }
  const boost::json::value* text = o->if_contains("text");
  out.Text = std::string(base::TrimSpace(text != nullptr && text->is_string() ? std::string_view(text->get_string()) : raw));
  out.RecognizedLines = countNonEmptyLines(out.Text);
  out.ElapsedMs = asInt64(o->if_contains("elapsedMs"));
  if (const boost::json::value* t = o->if_contains("truncated"); t != nullptr && t->is_bool()) out.Truncated = t->get_bool();
  const std::pair<std::string_view, std::string ParsedOcrOutput::*> kFacts[] = {
      {"engine", &ParsedOcrOutput::Engine},
      {"runtime", &ParsedOcrOutput::Runtime},
      {"ocrRsVersion", &ParsedOcrOutput::OcrRsVersion},
      {"mnnVersion", &ParsedOcrOutput::MnnVersion},
      {"rapidocrVersion", &ParsedOcrOutput::RapidocrVersion},
      {"onnxruntimeVersion", &ParsedOcrOutput::OnnxruntimeVersion},
      {"ocrVersion", &ParsedOcrOutput::OcrVersion},
      {"modelType", &ParsedOcrOutput::ModelType},
  };
  for (const auto& [key, field] : kFacts) {
    const boost::json::value* v = o->if_contains(key);
    if (v == nullptr || !v->is_string() || base::TrimSpace(v->get_string()).empty()) continue;
    out.*field = std::string(v->get_string());
  }
  return out;
}

}  // namespace molvek::chat
