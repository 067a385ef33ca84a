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

// The four tools, in the order note, list, handle, resolve.
std::vector<tools::ToolPtr> NewFindingsTools(const tools::FindingsToolOptions& options);

}  // namespace molvek::findings
