// The ocr tool and the ocr.* methods: text recognition in a local image through the OCR worker,
// the engine's status, and warming the engine.
//
//   ToolPtr ocr = NewOcrTool("/w");
//   ocr->Execute(ctx, {.Input = RawJSON(R"({"path":"scan.png","include_boxes":true})")});
//   ocr->Execute(ctx, {.Input = RawJSON("{}")});                  // the status record
//   protocol::Response r = HandleOCR(ctx, {.ID = "1", .Method = "ocr.recognize",
//                                          .Params = RawJSON(R"({"path":"/w/scan.png"})")});
//
// The image is checked here (it must exist, be a regular file of at most 25 MiB with an image
// extension) before the worker sees it; every failure is a tool_failure result whose text tells
// the model which tool fits the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file.h"
#include "internal/protocol/envelope.h"
#include "internal/tools/handler.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

inline constexpr std::int64_t kMaxOCRImageBytes = 26214400;

class OcrTool : public Tool {
 public:
  explicit OcrTool(std::string cwd) : cwd_(std::move(cwd)) {}
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;

 private:
  std::string cwd_;
};

ToolPtr NewOcrTool(const std::string& cwd);

// The image at path opened for the worker: a regular file within the worker's size with an
// image extension, no final link followed (beneath the run's roots when it has some). When it
// cannot go to the worker, problem holds the message for the model.
base::Result<base::File> OcrOpenImage(const base::Context& ctx, const std::string& path, std::string& problem);
// The guidance text for an extension (lower case, without the dot) that is not an image the
// worker reads.
std::string OcrUnsupportedError(std::string_view path, std::string_view ext);

// ocr.status, ocr.install, ocr.check and ocr.recognize.
protocol::Response HandleOCR(const base::Context& ctx, const protocol::Request& req);
// The four methods for the engine's method table: ocr.status neither streams nor can be
// cancelled; the other three can be cancelled.
std::vector<ToolMethod> OCRMethods();

}  // namespace molvek::tools
