// The findings tools of a run (findings_note, findings_list, findings_handle,
// findings_resolve) and the process-wide findings store they use.
#pragma once

#include <memory>
#include <vector>

#include "internal/findings/store.h"
#include "internal/tools/registry.h"

namespace molvek::findings {

void SetGlobalFindingsStore(std::shared_ptr<Store> store);
std::shared_ptr<Store> getGlobalFindingsStore();

std::shared_ptr<Store> resolveFindingsStore(const tools::FindingsToolOptions& options);

// A store's answer as a tool result: its compact JSON as text and details, or its error's
// message as a failure.
template <class T>
tools::ToolResult StoreAnswer(const base::Result<T>& r) {
  if (!r) return tools::ErrorResult(r.error().Message());
  auto text = base::ToJSON(*r, base::JsonWriteOptions{.escape_html = true});
  if (!text) return tools::ErrorResult(text.error().Message());
  return tools::TextResult(std::move(*text)).WithDetails(*r);
}

// The four tools, in the order note, list, handle, resolve.
std::vector<tools::ToolPtr> NewFindingsTools(const tools::FindingsToolOptions& options);

}  // namespace molvek::findings
