// The tool catalogue: the model-facing specification of the built-in tools whose spec is not
// their own (file, process, OCR, office, tool search, browser and job tools), carried inside the
// program as one JSON document and loaded once on first use.
//
//   std::optional<ToolSpec> spec = ToolCatalogSpec("run_process");   // nullopt for "grep"
//   ToolSpec spec = CatalogSpecOrDie("read");                        // a built-in's own lookup
//   std::vector<ToolPtr> tools = WithToolCatalogSpecs(std::move(native));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/tool.h"

namespace molvek::tools {

// The catalogue's spec of `name`; nullopt when it has no such entry (no error).
std::optional<ToolSpec> ToolCatalogSpec(std::string_view name);

// The spec of a built-in tool that takes it from the catalogue: a missing entry is a build
// fault and stops the process.
ToolSpec CatalogSpecOrDie(std::string_view name);

// The names of the catalogue's entries, in ascending order.
std::vector<std::string> ToolCatalogNames();

// Reports the catalogue's spec in place of the wrapped tool's; Execute passes through.
class CatalogSpecTool : public Tool {
 public:
  CatalogSpecTool(ToolPtr inner, ToolSpec spec) : inner_(std::move(inner)), spec_(std::move(spec)) {}
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override { return inner_->Execute(ctx, call); }
  ToolSpec Spec() const override { return spec_; }
  bool Builtin() const override { return inner_->Builtin(); }
  const ToolPtr& inner() const { return inner_; }

 private:
  ToolPtr inner_;
  ToolSpec spec_;
};

// The same list with every tool whose name has a catalogue entry replaced, in its slot, by a
// CatalogSpecTool.
std::vector<ToolPtr> WithToolCatalogSpecs(std::vector<ToolPtr> tools);

// The embedded document (catalog_data.cc).
std::string_view EmbeddedToolCatalog();

// Faults of the embedded data (a catalogue or manifest that does not parse, a missing entry)
// end the process: the handler gets the message, then the process aborts. Without a handler the
// message goes to the process logger and to standard error.
using FatalHandler = std::function<void(std::string_view message)>;
void SetFatalHandler(FatalHandler handler);
[[noreturn]] void FatalFault(std::string_view message);

}  // namespace molvek::tools
