// The raw answer of text recognition (a JSON object, or plain text) as one uniform record:
// the text, its line count and the engine facts.
//
//   ParsedOcrOutput p = ParseOcrOutput(R"({"text":" a\n\nb ","elapsedMs":12.9})");
//   // p.Text "a\n\nb", p.RecognizedLines 2, p.ElapsedMs 12
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json_record.h"

namespace molvek::chat {

struct ParsedOcrOutput {
  std::string Text;
  std::int64_t RecognizedLines = 0;
  std::optional<std::int64_t> ElapsedMs;
  std::optional<bool> Truncated;
  std::string Engine;
  std::string Runtime;
  std::string OcrRsVersion;
  std::string MnnVersion;
  std::string RapidocrVersion;
  std::string OnnxruntimeVersion;
  std::string OcrVersion;
  std::string ModelType;
};

// Never fails: any input gives at least its trimmed text.
ParsedOcrOutput ParseOcrOutput(std::string_view raw);
// Lines (split at line feeds) that are not blank after trimming.
std::int64_t countNonEmptyLines(std::string_view text);

}  // namespace molvek::chat

template <>
struct molvek::base::JsonFields<molvek::chat::ParsedOcrOutput> {
  using T = molvek::chat::ParsedOcrOutput;
  static constexpr std::string_view kName = "ParsedOcrOutput";
  static constexpr auto kFields = std::make_tuple(
      JsonField("text", &T::Text), JsonField("recognizedLineCount", &T::RecognizedLines),
      JsonField("elapsedMs", &T::ElapsedMs, kOmitEmpty), JsonField("truncated", &T::Truncated, kOmitEmpty),
      JsonField("engine", &T::Engine, kOmitEmpty), JsonField("runtime", &T::Runtime, kOmitEmpty),
      JsonField("ocrRsVersion", &T::OcrRsVersion, kOmitEmpty), JsonField("mnnVersion", &T::MnnVersion, kOmitEmpty),
      JsonField("rapidocrVersion", &T::RapidocrVersion, kOmitEmpty),
      JsonField("onnxruntimeVersion", &T::OnnxruntimeVersion, kOmitEmpty),
      JsonField("ocrVersion", &T::OcrVersion, kOmitEmpty), JsonField("modelType", &T::ModelType, kOmitEmpty));
};
