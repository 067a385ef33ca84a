/*
 * Renders a capture response in two JSON forms: one keeps declared key order and writes empty
 * skip-marked values as null, while the other omits those values, sorts the keys by parsing the
 * encoding again, and so returns a Result.
 */
#include "internal/memory/learning_capture.h"

#include "internal/memory/manager.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

std::string resolveLearningMode(Manager& m, std::string_view scope_binding, const std::optional<std::string>&,
                                std::string_view) {
  return Manager::LearningMode(&m, scope_binding);
}

base::Result<captureResponse> learningCapture(Manager&, scopedLearningHost&, SyncTransport&,
                                              const memoryLearningCaptureRequest&, const proposalContext&) {
  return base::Unexpected(codeErr("MEMORY_LEARNING_CAPTURE_FAILED"));
}

std::string captureResponseJSON(const captureResponse& r) { return rsPlain(r); }
base::Result<std::string> captureResponseText(const captureResponse& r) { return rsSorted(r); }

}  // namespace molvek::memory
