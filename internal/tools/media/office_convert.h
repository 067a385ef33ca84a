// The office_convert tool: Office's own PDF export and legacy-format conversion, which needs
// Microsoft Office on a Windows desktop. Here the request is parsed and checked in full, so the
// model learns exactly what was wrong with it, and is then answered that the capability is not
// available on this platform (a success for `status`, a failure for the others).
//
//   ToolPtr office = NewOfficeConvertTool("/w");
//   office->Execute(ctx, {.Input = RawJSON(R"({"action":"export_pdf","input_path":"r.docx","output_path":"r.pdf"})")});
//
// Nothing is started or written.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/tools/legacy_compat.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

// The platform the answer names.
#ifdef __APPLE__
inline constexpr std::string_view kOfficePlatform = "macos";
#else
inline constexpr std::string_view kOfficePlatform = "linux";
#endif

struct OfficeRequest {
  std::string Action;  // status, export_pdf or convert
  std::string App;     // word, excel or powerpoint; empty while chosen from the input extension
  std::string Input;   // resolved; empty for status
  std::string Output;  // resolved; empty for status
  std::chrono::milliseconds Timeout{0};
  double TimeoutSecondsSpec = 0;
};

// The request, or the message for the model.
std::expected<OfficeRequest, std::string> ParseOfficeRequest(const JSONMap& params, std::string_view cwd);
// Checks a request with both paths; nullopt when it passes.
std::optional<std::string> ValidateOfficePaths(const OfficeRequest& req);
// The guidance text for an input that is not an Office file (ext lower case, "" for none).
std::string OfficeUnsupportedInput(std::string_view path, std::string_view ext);
// The lower-case extension of the final name and whether there is one: none without a ".", or
// when the only "." starts the name; "a." has the empty extension.
std::pair<std::string, bool> LowerExt(std::string_view path);
// Both name one file: links resolved (the second only when it exists), case ignored.
bool SameLogicalPath(const std::string& a, const std::string& b);

class OfficeConvertTool : public Tool {
 public:
  explicit OfficeConvertTool(std::string cwd) : cwd_(std::move(cwd)) {}
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;

 private:
  std::string cwd_;
};

ToolPtr NewOfficeConvertTool(const std::string& cwd);

}  // namespace molvek::tools
