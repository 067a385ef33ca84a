// The learning of one agent run: the memory_propose calls the model makes during the run,
// each planned and answered at once (and committed at once in the automatic mode when the
// owner need not confirm it), and the capture after the run, which hands the bounded
// transcript and the recorded calls to the learning pipeline. Nothing is stored here except
// by an automatic commit.
//
//   auto rl = NewRunLearning(m, {.scope = scope, .taskID = run_id, .requestID = id, .ownerText = msg});
//   std::string answer = rl->Propose(ctx, tool_input_json);   // {"status":"pending",...}
//   auto text = rl->Capture(ctx, "completed", assistant_texts);
//   std::string code = SafeAutoCaptureErrorCode(text);        // "" on success
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/learning_host.h"
#include "internal/memory/learning_records.h"

namespace molvek::memory {

class Manager;

// The transcript a capture hands on: the owner's text first, then the non-empty assistant
// texts, each cut to 8000 UTF-16 units, 48000 units and 40 messages in all.
std::vector<learningTranscriptMessage> buildTranscript(std::string_view owner_text,
                                                       const std::vector<std::string>& assistant);

// "" without an error; the error's trimmed text when it is one of the codes a run may report;
// else MEMORY_LEARNING_CAPTURE_FAILED, so that no model text, path or host message leaks.
std::string SafeAutoCaptureErrorCode(const base::Error* err);
template <class T>
std::string SafeAutoCaptureErrorCode(const base::Result<T>& r) {
  return r ? std::string() : SafeAutoCaptureErrorCode(&r.error());
}

struct RunLearningOptions {
  std::string scope;
  std::string taskID;
  std::string requestID;
  std::string ownerText;
  std::vector<std::string> projectKeys;
  LearningModelFunc model;  // none: the host completes the prompts
};

}  // namespace molvek::memory
