// The capture after a task: the extraction model reads the transcript against the current
// memory, its drafts are gated and merged into the scope's candidate store, proposals are
// built and, in the automatic learning mode, some are committed at once. The answer has two
// encodings: the method result (every key present, absent values null) and the run's record
// (the learning codec with sorted keys, empty values left out).
//
//   MOLVEK_ASSIGN_OR_RETURN(captureResponse r, learningCapture(m, host, host.sync(), req, ctx));
//   std::string method_result = captureResponseJSON(r);
//   MOLVEK_ASSIGN_OR_RETURN(std::string run_text, captureResponseText(r));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/memory/learning/learning_plan.h"
#include "internal/memory/learning_host.h"
#include "internal/memory/learning_records.h"

namespace molvek::memory {

class Manager;

// Candidate extraction asks for at most this many tokens.
inline constexpr std::uint32_t kExtractionTokens = 2048;

// "confirm" or "auto": the request's mode when not blank, else the context's, else the
// scope's configured mode.
std::string resolveLearningMode(Manager& m, std::string_view scope_binding,
                                const std::optional<std::string>& request_mode, std::string_view context_mode);

base::Result<captureResponse> learningCapture(Manager& m, scopedLearningHost& host, SyncTransport& t,
                                              const memoryLearningCaptureRequest& req,
                                              const proposalContext& ctx = {});

// The method result: keys in declared order, absent optional values and empty lists null.
std::string captureResponseJSON(const captureResponse& r);
// The run's record: rsSorted, absent status, task id and proposals left out.
base::Result<std::string> captureResponseText(const captureResponse& r);

}  // namespace molvek::memory
