/*
 * Reviews a finished run with a model and may record what it taught as a generated skill. Parsing
 * turns the run's params into a plan, skillReviewRunFrom condenses the outcome, and
 * scheduleSkillReview runs the review after the response if the sink supports that, else at once.
 * executeSkillReview first passes a series of gates, then lets skillreview::Run work through a
 * model adapter and a store adapter. The result leaves as one event, for a written skill or for a
 * skip with its reason. A process-wide record of claimed runs keeps a run from being reviewed
 * twice while it is remembered.
 */
#include "internal/assembly/skill_review.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_set>

#include <re2/re2.h>

#include "internal/assembly/handler.h"
#include "internal/assembly/params.h"
#include "internal/assembly/provider_config.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/genskills/generated.h"
#include "internal/hooks/action_provider.h"
#include "internal/legacycodec/value.h"
#include "internal/provider/driver.h"
#include "internal/registry/emit.h"
#include "internal/registry/manager.h"

namespace molvek::assembly {

namespace {

// The names listed here must match the keys that readReviewSettings accepts; the placeholder takes
// the offending key.
constexpr std::string_view kUnknownReviewField =
    "invalid skill_review: unknown field `%s`, expected one of `enabled`, `provider`, `min_tool_calls`, "
    "`max_input_chars`, `max_output_chars`";

// A present, non-null member of the params.
const RawJSON* objParam(const RawParamMap& params, std::string_view key) { return RawParam(params, key); }

// Works on the raw JSON text and takes plain digits only, so -1, 5.0, 1e3 and a quoted "5" are all
// refused. A null gives nullopt, and the caller keeps its default.
base::Result<std::optional<std::uint32_t>> decodeU32(std::string_view raw, std::string_view key) {
  const std::string_view t = base::TrimSpace(raw);
  if (t == "null") return std::optional<std::uint32_t>();
  auto bad = [&] {
    return base::Unexpected(base::Error(base::Sprintf("invalid skill_review: invalid type for `%s`, expected u32", key)));
  };
  // The limit of ten digits has to come before stoull: any ten digits fit in 64 bits, so the
  // conversion can't throw. The check after it then lets 4294967295 through and refuses
  // 4294967296.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos || t.size() > 10) return bad();
  const std::uint64_t v = std::stoull(std::string(t));
  if (v > 4294967295ULL) return bad();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v));
}

std::int64_t clampU32(std::uint32_t v, std::int64_t lo, std::int64_t hi) {
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(v), lo, hi);
}

// Returns the text escaped and with its quotes, so callers splice it into JSON without adding
// quotes of their own.
std::string jsonString(std::string_view s) {
  std::string out;
  base::JsonWriter w(out);
  w.String(s);
  return out;
}

std::mutex& reviewedMu() {
  static std::mutex mu;
  return mu;
}

// The number of claims remembered. Once 1024 newer runs have been claimed, the oldest is forgotten
// and could be claimed again.
constexpr std::size_t kReviewedLimit = 1024;

// Names the run for the claim and for the events. Without a frame run ID, session s1 and request 7
// give "s1:7".
std::string sourceRunOf(const skillReviewPlan& plan, const skillReviewRun& run) {
  if (!plan.frameRunID.empty()) return plan.frameRunID;
  return run.sessionID + ":" + run.requestID;
}

// Any end reason other than these two counts as failed, so a new kind of ending doesn't pass the
// completed gate unnoticed.
std::string reviewOutcomeFor(std::string_view end_reason) {
  if (end_reason == kernel::kEndCompleted) return "completed";
  if (end_reason == kernel::kEndAborted) return "aborted";
  return "failed";
}

std::string errorCode(const base::Error& err) {
  const genskills::Error e = genskills::AsError(err);
  switch (e.Kind) {
    case genskills::ErrKind::kNotFound:
      return "GENERATED_SKILL_NOT_FOUND";
    default:
      return e.Code();
  }
}

// The review's model: one plain-text request with its own deadline.
class reviewModel final : public skillreview::Model {
 public:
  reviewModel(provider::Config cfg, std::optional<piiredact::Config> pii, std::shared_ptr<provider::Streamer> streamer)
      : cfg_(std::move(cfg)), pii_(std::move(pii)), streamer_(std::move(streamer)) {}

  // Redacts the prompt, makes one request and restores the redacted parts in the reply. Each
  // failure is reduced to a SKILL_REVIEW_MODEL_ code, so the provider's own message doesn't travel
  // further.
  base::Result<std::string> Complete(const base::Context& ctx, const std::string& prompt,
                                     std::uint32_t max_output_tokens) override {
    const piiredact::Resolution res = piiredact::Resolve(pii_);
    std::optional<piiredact::Redactor> redactor;
    std::string text = prompt;
    if (res.On) {
      // The redactor is kept until the reply is in, because the instance that replaced the text is
      // also the one that restores it.
      redactor.emplace(res.Mode);
      text = redactor->RedactText(prompt);
    }
    // A copy, so that one call's token limit doesn't stay behind in cfg_ for the next call.
    provider::Config cfg = cfg_;
    cfg.MaxTokens = static_cast<int>(max_output_tokens);
    // The plan's redaction has already been applied to the text; the request carries default
    // settings in place of those in cfg_.
    cfg.PII = std::make_shared<const piiredact::Config>();
    auto [call_ctx, release] = base::WithTimeout(ctx, std::chrono::seconds(90));
    provider::StreamRequest req;
    req.Config = std::move(cfg);
    provider::Message m;
    m.Role = "user";
    m.UserContent.Text = std::move(text);
    req.Messages.push_back(std::move(m));
    // The events of the stream are ignored; only the assembled reply counts.
    auto reply = streamer_->Stream(call_ctx, req, [](const provider::StreamEvent&) {});
    // Taken before release() ends the call's context. The last condition leaves out the case where
    // the outer context has ended as well, which is not counted as a model timeout.
    const bool timed_out = call_ctx.Err() && base::Is(*call_ctx.Err(), base::ErrDeadlineExceeded()) && !ctx.Err();
    release();
    if (!reply) {
      if (timed_out) return base::Unexpected(base::Error("SKILL_REVIEW_MODEL_TIMEOUT"));
      // An error text with "provider HTTP 429" becomes SKILL_REVIEW_MODEL_HTTP_429.
      static const re2::RE2 status_re(R"(provider HTTP (\d{3}))");
      std::string code;
      if (re2::RE2::PartialMatch(reply.error().Message(), status_re, &code)) {
        return base::Unexpected(base::Error("SKILL_REVIEW_MODEL_HTTP_" + code));
      }
      return base::Unexpected(base::Error("SKILL_REVIEW_MODEL_FAILED"));
    }
    const std::string stop = reply->StopReason.value_or("");
    // A reply that was cut off is refused as a whole, since its text may end in the middle. A
    // missing stop reason reads as the empty string and passes.
    if (stop == "incomplete" || stop == provider::kStopMaxTokens) {
      return base::Unexpected(base::Error("SKILL_REVIEW_MODEL_INCOMPLETE"));
    }
    if (stop == provider::kStopContentFilter) return base::Unexpected(base::Error("SKILL_REVIEW_MODEL_REJECTED"));
    std::string out = reply->Text();
    if (redactor) out = redactor->RestoreText(out);
    if (base::TrimSpace(out).empty()) return base::Unexpected(base::Error("SKILL_REVIEW_MODEL_EMPTY"));
    return out;
  }

 private:
  provider::Config cfg_;
  std::optional<piiredact::Config> pii_;
  std::shared_ptr<provider::Streamer> streamer_;
};

// The review's skill store: the generated skills of the store captured with the plan.
class reviewSink final : public skillreview::Sink {
 public:
  reviewSink(std::shared_ptr<registry::Manager> reg, std::shared_ptr<registry::Store> store)
      : reg_(std::move(reg)), store_(std::move(store)) {}

  base::Result<std::vector<skillreview::ExistingSkill>> List(const base::Context& ctx) override {
    MOLVEK_RETURN_IF_ERROR(ensureCurrent());
    auto list = genskills::ListGenerated(ctx, *store_);
    if (!list) return base::Unexpected(base::Error(errorCode(list.error())));
    std::vector<skillreview::ExistingSkill> out;
    for (auto& s : *list) {
      // Generated skills in another state are left out, so the review isn't shown them as
      // existing.
      if (s.state == "active") out.push_back({std::move(s.name), std::move(s.description), s.version});
    }
    return out;
  }
  base::Result<std::optional<skillreview::LoadedSkill>> Read(const base::Context& ctx, const std::string& name) override {
    MOLVEK_RETURN_IF_ERROR(ensureCurrent());
    auto c = genskills::ReadGenerated(ctx, *store_, name);
    if (!c) {
      // A name that isn't there is an ordinary answer, an empty optional; other errors go back as
      // their code.
      if (genskills::AsError(c.error()).Kind == genskills::ErrKind::kNotFound) {
        return std::optional<skillreview::LoadedSkill>();
      }
      return base::Unexpected(base::Error(errorCode(c.error())));
    }
    return std::optional<skillreview::LoadedSkill>(
        skillreview::LoadedSkill{std::move(c->name), c->version, std::move(c->entry_markdown)});
  }
  // A review supplies just the name, description and body: references stay empty and the generator
  // is the fixed constant.
  base::Result<skillreview::WriteOutcome> Write(const base::Context& ctx, const skillreview::Write& w) override {
    MOLVEK_RETURN_IF_ERROR(ensureCurrent());
    auto out = genskills::WriteGenerated(ctx, *store_,
                                         genskills::Write{.Name = w.Name,
                                                          .Description = w.Description,
                                                          .Body = w.Body,
                                                          .References = {},
                                                          .Generator = std::string(genskills::kGenerator),
                                                          .SourceRun = w.SourceRun,
                                                          .ExpectedVersion = w.ExpectedVersion});
    if (!out) return base::Unexpected(out.error());
    // Whatever action isn't "created" is reported as "patched", so the result knows just these two
    // words.
    return skillreview::WriteOutcome{out->name, out->version, out->action == "created" ? "created" : "patched"};
  }

 private:
  // Compares store pointers, not contents. If the manager has switched to another store since the
  // plan was made, List, Read and Write all refuse with REGISTRY_CHANGED instead of working on the
  // store that was replaced.
  base::Status ensureCurrent() const {
    if (!reg_) return base::Unexpected(base::Error("REGISTRY_CHANGED"));
    auto now = reg_->Store();
    if (!now || now->get() != store_.get()) return base::Unexpected(base::Error("REGISTRY_CHANGED"));
    return base::OkStatus();
  }
  std::shared_ptr<registry::Manager> reg_;
  std::shared_ptr<registry::Store> store_;
};

void emitResult(const skillReviewPlan& plan, const skillReviewRun& run, const std::string& source_run,
                const skillreview::Result& r) {
  if (!run.emit) return;
  if (r.Written) {
    if (plan.reg) {
      // jsonString brings the quotes, so the format has none around its %s. A new skill gives
      // {"kind":"skill","name":"deploy","generated":"created","version":1}.
      plan.reg->NotifyChanged(base::RawJSON(base::Sprintf(R"({"kind":"skill","name":%s,"generated":%s,"version":%d})",
                                                          jsonString(r.Written->Name), jsonString(r.Written->Action),
                                                          r.Written->Version)));
    }
    // The object is left open here so that previous_version can still be appended; the closing
    // brace is added when the event is emitted.
    std::string data = "{\"session_id\":" + jsonString(run.sessionID) + ",\"name\":" + jsonString(r.Written->Name) +
                       ",\"action\":" + jsonString(r.Written->Action) +
                       ",\"version\":" + std::to_string(r.Written->Version) +
                       ",\"description\":" + jsonString(r.Description) + ",\"generator\":\"task-review\"" +
                       ",\"source_run\":" + jsonString(source_run);
    if (r.PreviousVersion) data += ",\"previous_version\":" + std::to_string(*r.PreviousVersion);
    run.emit("skill.generated", data + "}");
    return;
  }
  std::string data = "{\"session_id\":" + jsonString(run.sessionID) + ",\"source_run\":" + jsonString(source_run) +
                     ",\"reason\":" + jsonString(r.Skip);
  if (!r.Detail.empty()) data += ",\"detail\":" + jsonString(r.Detail);
  run.emit("skill.review.skipped", data + "}");
}

}  // namespace

// True for the first caller with this source run and false for later ones while it is remembered.
// The set answers the lookup and the queue keeps the order of arrival for dropping the oldest;
// both change together under the lock, so they hold the same runs.
bool claimReviewedRun(const std::string& source_run) {
  static std::unordered_set<std::string> reviewedSet;
  static std::deque<std::string> reviewedOrder;
  std::lock_guard lock(reviewedMu());
  if (reviewedSet.contains(source_run)) return false;
  reviewedSet.insert(source_run);
  reviewedOrder.push_back(source_run);
  while (reviewedOrder.size() > kReviewedLimit) {
    reviewedSet.erase(reviewedOrder.front());
    reviewedOrder.pop_front();
  }
  return true;
}

// Searches from the end and joins the text blocks of a message. Assistant messages without visible
// text, such as those that hold only tool calls, are passed over. The text is returned untrimmed,
// or empty if no message has any.
std::string lastAssistantReply(const std::vector<provider::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role != "assistant") continue;
    std::string text;
    for (const auto& b : it->AssistantContent) {
      if (b.Type == "text") text += b.Text;
    }
    if (!base::TrimSpace(text).empty()) return text;
  }
  return "";
}

namespace {

// The members of `skill_review` itself: the switch, the limits (clamped) and the provider's
// raw value, which is resolved once the limits are known to be well formed.
base::Status readReviewSettings(const RawJSON& review, skillReviewPlan& plan, std::optional<std::string>& provider_raw) {
  base::JsonReader r(review.view());
  auto kind = r.Peek();
  if (!kind || *kind != base::JsonType::kObject || !r.BeginObject()) {
    return base::Unexpected(base::Error("invalid skill_review: expected an object"));
  }
  // Defaults for limits that are absent or null.
  std::uint32_t min_calls = 5, max_in = 24000, max_out = 12000;
  std::string_view key;
  for (;;) {
    auto more = r.NextKey(key);
    if (!more) return base::Unexpected(base::Error("invalid skill_review: expected an object"));
    if (!*more) break;
    // Copied before the reader moves on, since key is only a view.
    const std::string k(key);
    auto value = r.SkipValue();
    if (!value) return base::Unexpected(base::Error("invalid skill_review: expected an object"));
    if (k == "enabled") {
      // The value is compared as raw JSON, so a quoted "true" still has its quotes and is refused.
      // A null leaves the switch as it was.
      if (*value == "true" || *value == "false") {
        plan.cfg.Enabled = *value == "true";
      } else if (*value != "null") {
        return base::Unexpected(base::Error("invalid skill_review: invalid type for `enabled`, expected a boolean"));
      }
    } else if (k == "provider") {
      provider_raw = std::string(*value);
    } else if (k == "min_tool_calls" || k == "max_input_chars" || k == "max_output_chars") {
      MOLVEK_ASSIGN_OR_RETURN(std::optional<std::uint32_t> v, decodeU32(*value, k));
      // The conditional picks the variable to assign; a null leaves its default in place.
      if (v) (k == "min_tool_calls" ? min_calls : k == "max_input_chars" ? max_in : max_out) = *v;
    } else {
      return base::Unexpected(base::Error(base::Sprintf(kUnknownReviewField, k)));
    }
  }
  // Limits out of range are adjusted, not refused: min_tool_calls 0 becomes 1, max_input_chars 100
  // becomes 2000 and 500000 becomes 200000.
  plan.cfg.MinToolCalls = min_calls == 0 ? 1 : min_calls;
  plan.cfg.MaxInputChars = clampU32(max_in, 2000, 200000);
  plan.cfg.MaxOutputChars = clampU32(max_out, 500, 60000);
  return base::OkStatus();
}

// A review provider of its own needs its inline key.
base::Status resolveReviewProvider(const std::optional<std::string>& provider_raw, skillReviewPlan& plan) {
  // No provider is not an error here. plan.provider stays unset, and unless the caller fills it
  // in, the review is later skipped as provider_unavailable.
  if (!provider_raw || RawIsBlank(*provider_raw)) return base::OkStatus();
  auto obj = legacycodec::ParseObject(*provider_raw);
  const legacycodec::Any* key_value = obj ? obj->Find("api_key") : nullptr;
  if (!obj || key_value == nullptr || key_value->AsString() == nullptr) {
    return base::Unexpected(base::Error("invalid skill_review.provider: inline api_key is required"));
  }
  auto cfg = hooks::ResolveAgentProvider(*obj);
  if (!cfg) return base::Unexpected(base::Error("invalid skill_review.provider: " + cfg.error().Message()));
  plan.provider = std::move(*cfg);
  return base::OkStatus();
}

// The run's redaction settings, decoded as the run decodes them, applied by the review to what
// it reads. Settings the run refuses end the run before any review.
std::optional<piiredact::Config> reviewPII(const RawParamMap& raw) {
  const RawJSON* pii = objParam(raw, "pii");
  if (pii == nullptr) return std::nullopt;
  auto settings = decodeRunPII(pii->view());
  if (!settings || !*settings) return std::nullopt;
  return **settings;
}

// A run that may write skills: well-formed `emit_skill` facts, or the native `emit_skill` tool.
bool reviewCreatorSession(const RawParamMap& raw) {
  bool creator = false;
  // Malformed facts don't count and don't fail the parse; the list of tools can still mark the
  // run.
  if (const RawJSON* emit = objParam(raw, "emit_skill")) {
    auto facts = registry::ParseEmitSkillRunFactsMember(emit);
    if (facts && *facts) creator = true;
  }
  const RawJSON* tools = objParam(raw, "native_tools");
  if (tools == nullptr) return creator;
  base::JsonReader tr(tools->view());
  if (!tr.BeginArray()) return creator;
  // Elements that aren't strings are stepped over. A read error ends the scan but keeps what was
  // found before it.
  for (;;) {
    auto more = tr.NextElement();
    if (!more || !*more) break;
    auto t = tr.Peek();
    if (!t) break;
    if (*t == base::JsonType::kString) {
      auto s = tr.ReadString();
      if (!s) break;
      if (*s == "emit_skill") creator = true;
    } else if (!tr.SkipValue()) {
      break;
    }
  }
  return creator;
}

// What the run was for, the frame it ran in and the skills the user invoked by name.
void readReviewRunFacts(const RawParamMap& raw, skillReviewPlan& plan) {
  if (const RawJSON* input = objParam(raw, "memory_learning_input")) {
    const RawParamMap inner = DecodeRawParamMap(input->view());
    if (auto msg = RawParamString(inner, "current_user_message"); msg && !base::TrimSpace(*msg).empty()) {
      plan.goal = *msg;
    }
  }
  // The message of the params is used only when the learning input gave no goal that has more than
  // blanks.
  if (plan.goal.empty()) {
    if (auto msg = RawParamString(raw, "message")) plan.goal = *msg;
  }
  if (const RawJSON* frame = objParam(raw, "context_frame")) {
    const RawParamMap inner = DecodeRawParamMap(frame->view());
    // A blank ID is ignored, so that sourceRunOf falls back to the session and request.
    if (auto id = RawParamString(inner, "run_id"); id && !base::TrimSpace(*id).empty()) plan.frameRunID = *id;
  }
  if (const RawJSON* calls = objParam(raw, "explicit_skill_invocations")) {
    base::JsonReader cr(calls->view());
    if (cr.BeginArray()) {
      for (;;) {
        auto more = cr.NextElement();
        if (!more || !*more) break;
        auto entry = cr.SkipValue();
        if (!entry) break;
        const RawParamMap inner = DecodeRawParamMap(*entry);
        // Slug and name are both collected, so one invocation can add two entries.
        if (auto slug = RawParamString(inner, "skill_slug")) plan.explicitSkills.push_back(*slug);
        if (auto name = RawParamString(inner, "skill_name")) plan.explicitSkills.push_back(*name);
      }
    }
  }
}

}  // namespace

base::Result<std::optional<skillReviewPlan>> parseSkillReviewPlan(std::string_view params,
                                                                  std::shared_ptr<registry::Manager> reg,
                                                                  std::shared_ptr<provider::Streamer> streamer) {
  // Decodes the text once and leaves the rest to the overload for decoded params.
  return parseSkillReviewPlan(DecodeRunParamMap(base::TrimSpace(params)), std::move(reg), std::move(streamer));
}

base::Result<std::optional<skillReviewPlan>> parseSkillReviewPlan(const RawParamMap& raw,
                                                                  std::shared_ptr<registry::Manager> reg,
                                                                  std::shared_ptr<provider::Streamer> streamer) {
  const RawJSON* review = objParam(raw, "skill_review");
  // Without the skill_review member the run has no review; that is nullopt, not an error.
  if (review == nullptr) return std::optional<skillReviewPlan>();
  skillReviewPlan plan;
  std::optional<std::string> provider_raw;
  // The settings are read before the provider is resolved, so a bad limit is reported ahead of a
  // bad provider.
  MOLVEK_RETURN_IF_ERROR(readReviewSettings(*review, plan, provider_raw));
  // Copied, not moved, because reg is used again below.
  plan.reg = reg;
  plan.streamer = std::move(streamer);
  MOLVEK_RETURN_IF_ERROR(resolveReviewProvider(provider_raw, plan));
  if (reg) {
    // This is the store the review is bound to; reviewSink later checks that it is still the
    // manager's current one. If none can be had, the store stays null and the review is skipped as
    // registry_unavailable.
    if (auto store = reg->Store()) plan.store = *store;
  }
  plan.pii = reviewPII(raw);
  plan.creatorSession = reviewCreatorSession(raw);
  readReviewRunFacts(raw, plan);
  return std::optional<skillReviewPlan>(std::move(plan));
}

skillReviewRun skillReviewRunFrom(const skillReviewPlan& plan, std::string request_id, std::string session_id,
                                  const kernel::RunOutcome& outcome) {
  skillReviewRun run;
  run.requestID = std::move(request_id);
  // The session named by the outcome wins over the one passed in, which serves only when the
  // outcome has none.
  run.sessionID = outcome.SessionID.empty() ? std::move(session_id) : outcome.SessionID;
  run.endReason = outcome.EndReason;
  const std::size_t own = outcome.RunMessages.size();
  const std::size_t all = outcome.Messages.size();
  std::vector<provider::Message> prior;
  // The run's own messages are taken to be the tail of the history: with 10 messages of which 3
  // are the run's, the first 7 are prior. If the run has more than the whole history, prior stays
  // empty, because the end iterator would land before the beginning.
  if (own <= all) prior.assign(outcome.Messages.begin(), outcome.Messages.end() - static_cast<std::ptrdiff_t>(own));
  run.signals = skillreview::Collect(prior, outcome.RunMessages, plan.explicitSkills);
  run.finalReply = lastAssistantReply(outcome.RunMessages);
  return run;
}

// Each path returns the source run beside the result, so that a skip can be reported under the
// same name as a written skill.
std::pair<skillreview::Result, std::string> executeSkillReview(const base::Context& ctx, const skillReviewPlan& plan,
                                                               const skillReviewRun& run) {
  const std::string source = sourceRunOf(plan, run);
  auto skip = [&](std::string reason, std::string detail = {}) {
    skillreview::Result r;
    r.Skip = std::move(reason);
    r.Detail = std::move(detail);
    return std::pair{std::move(r), source};
  };
  if (!plan.cfg.Enabled) return skip("disabled");
  const std::string word = reviewOutcomeFor(run.endReason);
  if (word != "completed") return skip("run_not_finalized", "outcome is " + word);
  if (plan.creatorSession) return skip("creator_session");
  // A correction by the user qualifies the run however few tools it called. Without one, the
  // default minimum of 5 skips a run with 4 calls and lets one with 5 go on.
  if (run.signals.Corrections.empty() && run.signals.ToolCalls < static_cast<std::int64_t>(plan.cfg.MinToolCalls)) {
    return skip("below_threshold");
  }
  // Claimed after the gates above, so a run they turn away isn't recorded. Of two calls racing
  // with the same source, just one gets past this line.
  if (!claimReviewedRun(source)) return skip("already_reviewed");
  if (!plan.provider) return skip("provider_unavailable");
  if (!plan.store) return skip("registry_unavailable");
  skillreview::Input in;
  in.Goal = plan.goal;
  in.Outcome = "completed";
  in.FinalReply = run.finalReply;
  in.Signals = run.signals;
  // A streamer given with the plan takes precedence; a new driver is made only without one.
  std::shared_ptr<provider::Streamer> streamer = plan.streamer ? plan.streamer : provider::NewDriver();
  reviewModel model(*plan.provider, plan.pii, std::move(streamer));
  reviewSink sink(plan.reg, plan.store);
  // The model and sink are locals lent to Run for this call and are gone when it returns.
  return {skillreview::Run(ctx, plan.cfg, std::move(in), source, model, sink), source};
}

// The job owns the plan and the run, whose shared pointers keep the registry and streamer alive
// after the request is over. It doesn't hold the sink: events leave through run.emit, which
// therefore has to stay usable until the job has run.
void scheduleSkillReview(EventSink* sink, skillReviewPlan plan, skillReviewRun run) {
  auto job = [plan = std::move(plan), run = std::move(run)] {
    // The review outlives the request: none of its deadline or values.
    auto [result, source] = executeSkillReview(base::Background(), plan, run);
    emitResult(plan, run, source, result);
  };
  // A null sink also casts to null and so takes the direct path below.
  if (auto* after = dynamic_cast<AfterResponseSink*>(sink)) {
    after->AfterResponse(std::move(job));
    return;
  }
  // Runs on the caller's thread, so this function returns only after the review, with its model
  // requests, has finished.
  job();
}

}  // namespace molvek::assembly
