/*
 * Fills the empty provider slots of the caller's options with the default tool constructors, then
 * passes the options on to the registry's extensions. Slots the caller has set are kept.
 */
#include "internal/tools/toolset/toolset.h"

#include "internal/tools/files/grep_tool.h"
#include "internal/tools/media/ocr_client.h"
#include "internal/tools/media/ocr_tool.h"
#include "internal/tools/media/office_convert.h"
#include "internal/tools/media/preview_media.h"
#include "internal/tools/process/process_tool.h"

namespace molvek::tools {

RegistryExtension DefaultBuiltinToolsExtension(BuiltinToolsOptions options) {
  // p refers into options, so the slots must be filled before options is moved away below.
  BuiltinToolProviders& p = options.Providers;
  if (!p.NewGrepTool) p.NewGrepTool = NewGrepTool;
  if (!p.NewPreviewMediaTool) p.NewPreviewMediaTool = NewPreviewMediaTool;
  return BuiltinToolsExtensionWithOptions(std::move(options));
}

RegistryExtension DefaultSandboxToolsExtension(NativeSandboxToolsOptions options) {
  SandboxToolProviders& p = options.Providers;
  // Taken from the options before the move. The lambdas keep their own copy, since they run after
  // this function has returned.
  const ProcessToolRuntime runtime{
      .python = options.PythonRuntime, .sandbox = options.Sandbox, .hiddenFiles = options.HiddenFiles};
  if (!p.NewRunProcessTool) {
    p.NewRunProcessTool = [runtime](const ProcessToolParams& params) { return NewRunProcessTool(params, runtime); };
  }
  if (!p.NewRunShellTool) {
    p.NewRunShellTool = [runtime](const ProcessToolParams& params) { return NewRunShellTool(params, runtime); };
  }
  if (!p.NewOcrTool) p.NewOcrTool = NewOcrTool;
  if (!p.OCRWorkerAvailable) p.OCRWorkerAvailable = OCRWorkerAvailable;
  if (!p.NewOfficeConvertTool) p.NewOfficeConvertTool = NewOfficeConvertTool;
  return NativeSandboxToolsExtensionWithOptions(std::move(options));
}

}  // namespace molvek::tools
