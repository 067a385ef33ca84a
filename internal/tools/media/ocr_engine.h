// The facts about the OCR worker's engine that the worker's replies and the main program's
// status record both carry, in one place so that the two always agree. The worker includes
// this header too; it holds constants only.
#pragma once

#include <string_view>

namespace molvek::ocr_engine {

inline constexpr std::string_view kName = "paddle-ocr-opencv";
inline constexpr std::string_view kRuntime = "opencv-dnn-cpu";
inline constexpr std::string_view kPipelineVersion = "2.4.0";
inline constexpr std::string_view kOcrVersion = "PP-OCRv4";
inline constexpr std::string_view kModelType = "mobile";
// The inference library's version: that of the OpenCV the worker is built against.
inline constexpr std::string_view kInferenceVersion = MOLVEK_OCR_INFERENCE_VERSION;

}  // namespace molvek::ocr_engine
