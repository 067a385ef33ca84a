// Text recognition of a turn's images when the chosen model cannot see them: for each image a
// prompt fact, a tool_start/tool_end event pair and a tool display block as if the model had
// called the ocr tool, and telemetry records. Images go one at a time through the dispatcher's
// ocr.status, ocr.install and ocr.recognize.
//
//   auto r = PreprocessOCRImages(ctx, dispatch, files, cwd, workspace, "s1");
//   // r->Facts[i].Text or .Error; only a missing dispatcher or an ended context fail the call.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/chat/manager.h"

namespace molvek::chat {

inline constexpr std::int64_t kOCRPreprocessMaxTextChars = 12000;

struct OCRPreprocessFile {
  std::string Name;
  std::string Path;
  std::int64_t Size = 0;
  std::string Source;
  std::string AttachmentKind;
};

struct OCRFactOut {
  std::string Name;
  std::string Path;
  std::string Text;
  std::string Error;
  std::optional<std::int64_t> ElapsedMs;
  std::optional<bool> Truncated;
};

struct OCRTelemetryOut {
  std::string Name;
  boost::json::object Properties;
};

struct OCRPreprocessResult {
  std::vector<OCRFactOut> Facts;
  boost::json::array PreludeToolBlocks;
  boost::json::array ToolEvents;
  std::vector<OCRTelemetryOut> Telemetry;
};

base::Result<OCRPreprocessResult> PreprocessOCRImages(const base::Context& ctx, const RPCDispatcher& dispatch,
                                                      const std::vector<OCRPreprocessFile>& files,
                                                      std::string_view cwd, std::string_view workspace,
                                                      std::string_view session_id,
                                                      const base::Clock* clock = nullptr);

// The lower-case extension of the name's (else the path's) final element; "" without a dot.
std::string ocrFileExt(std::string_view name, std::string_view path);

}  // namespace molvek::chat

template <>
struct molvek::base::JsonFields<molvek::chat::OCRPreprocessFile> {
  using T = molvek::chat::OCRPreprocessFile;
  static constexpr std::string_view kName = "OCRPreprocessFile";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("path", &T::Path), JsonField("size", &T::Size, kOmitEmpty),
      JsonField("source", &T::Source, kOmitEmpty), JsonField("attachmentKind", &T::AttachmentKind, kOmitEmpty));
};
template <>
struct molvek::base::JsonFields<molvek::chat::OCRFactOut> {
  using T = molvek::chat::OCRFactOut;
  static constexpr std::string_view kName = "OCRFactOut";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("path", &T::Path), JsonField("text", &T::Text, kOmitEmpty),
      JsonField("error", &T::Error, kOmitEmpty), JsonField("elapsed_ms", &T::ElapsedMs, kOmitEmpty),
      JsonField("truncated", &T::Truncated, kOmitEmpty));
};
template <>
struct molvek::base::JsonFields<molvek::chat::OCRTelemetryOut> {
  using T = molvek::chat::OCRTelemetryOut;
  static constexpr std::string_view kName = "OCRTelemetryOut";
  static constexpr auto kFields =
      std::make_tuple(JsonField("name", &T::Name), JsonField("properties", &T::Properties, kSortKeys));
};
template <>
struct molvek::base::JsonFields<molvek::chat::OCRPreprocessResult> {
  using T = molvek::chat::OCRPreprocessResult;
  static constexpr std::string_view kName = "OCRPreprocessResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("facts", &T::Facts), JsonField("preludeToolBlocks", &T::PreludeToolBlocks),
                      JsonField("toolEvents", &T::ToolEvents), JsonField("telemetry", &T::Telemetry));
};
