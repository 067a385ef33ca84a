// The worker script a run's runtime executes: the bundle built from workflow-worker/, embedded
// by worker_bundle.S.
#include <cstddef>

#include "internal/workflow/manager.h"

extern "C" const char molvek_workflow_worker[];
extern "C" const char molvek_workflow_worker_end[];

namespace molvek::workflow {

std::string_view workerScript() {
  return {molvek_workflow_worker, static_cast<std::size_t>(molvek_workflow_worker_end - molvek_workflow_worker)};
}

}  // namespace molvek::workflow
