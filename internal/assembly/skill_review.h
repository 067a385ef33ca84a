// The skill review of a completed run: its settings read from the request before assembly,
// the gate chain, one review per source run per process, the review model and skill store,
// and the skill.generated / skill.review.skipped report.
//
//   MOLVEK_ASSIGN_OR_RETURN(auto plan, parseSkillReviewPlan(params, registry, streamer));
//   ...run...
//   if (plan) scheduleSkillReview(sink, std::move(*plan), skillReviewRunFrom(...));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/params.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kernel/run_loop.h"
#include "internal/piiredact/redactor.h"
#include "internal/provider/config.h"
#include "internal/provider/stream.h"
#include "internal/skillreview/review.h"

namespace molvek::registry {
class Manager;
class Store;
}  // namespace molvek::registry

namespace molvek::assembly {

class EventSink;

struct skillReviewPlan {
  skillreview::Config cfg;
  std::optional<provider::Config> provider;
  std::optional<piiredact::Config> pii;
  std::shared_ptr<registry::Store> store;
  std::shared_ptr<registry::Manager> reg;
  std::shared_ptr<provider::Streamer> streamer;
  std::string goal;
  std::vector<std::string> explicitSkills;
  std::string frameRunID;
  bool creatorSession = false;
};

// What the review keeps of a finished run: the digest instead of the conversation itself.
struct skillReviewRun {
  std::string requestID;
  std::string sessionID;
  std::string endReason;
  skillreview::Signals signals;
  std::string finalReply;
  std::function<void(std::string_view event, std::string json)> emit;
};

base::Result<std::optional<skillReviewPlan>> parseSkillReviewPlan(std::string_view params,
                                                                  std::shared_ptr<registry::Manager> reg,
                                                                  std::shared_ptr<provider::Streamer> streamer);
// The same of params already decoded into their top-level members (DecodeRunParamMap).
base::Result<std::optional<skillReviewPlan>> parseSkillReviewPlan(const RawParamMap& raw,
                                                                  std::shared_ptr<registry::Manager> reg,
                                                                  std::shared_ptr<provider::Streamer> streamer);

// The run as the review sees it; the outcome's messages are only read.
skillReviewRun skillReviewRunFrom(const skillReviewPlan& plan, std::string request_id, std::string session_id,
                                  const kernel::RunOutcome& outcome);

// True when this call claimed the source run; the memory holds the 1024 latest claims.
bool claimReviewedRun(const std::string& source_run);

std::string lastAssistantReply(const std::vector<provider::Message>& messages);

// The review and its report: queued after the reply on a sink that offers it, else at once.
void scheduleSkillReview(EventSink* sink, skillReviewPlan plan, skillReviewRun run);

// The review itself (for callers that run it on a task of their own).
std::pair<skillreview::Result, std::string> executeSkillReview(const base::Context& ctx, const skillReviewPlan& plan,
                                                               const skillReviewRun& run);

}  // namespace molvek::assembly
