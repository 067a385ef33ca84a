/*
 * Turns a request's memory_learning settings into the learning object of one run, and captures
 * from the run's assistant messages once it has ended. setupRunLearning comes first: it checks the
 * settings, wraps the optional extraction model and yields a runLearning or none. During the run,
 * memory_propose hands the model's calls to the same shared RunLearning. Afterwards finish or
 * scheduleAsync reduces the outcome to a captureInput and runs capture, which yields either a
 * response or an error code. The extraction model makes one completion per call and reports its
 * failures as MEMORY_LEARNING_MODEL codes.
 */
#include "internal/assembly/run_learning.h"

#include <re2/re2.h>

#include <utility>

#include "internal/assembly/context_assembly.h"
#include "internal/assembly/handler.h"
#include "internal/base/json_canonical.h"
#include "internal/base/json_record.h"
#include "internal/base/signal.h"
#include "internal/base/strings.h"
#include "internal/hooks/action_provider.h"
#include "internal/legacycodec/value.h"
#include "internal/memory/learning/run_learning.h"
#include "internal/memory/learning_records.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync_codec.h"
#include "internal/piiredact/redactor.h"
#include "internal/provider/driver.h"
#include "internal/provider/messages.h"

template <>
struct molvek::base::JsonFields<molvek::assembly::memoryLearningInput> {
  using T = molvek::assembly::memoryLearningInput;
  static constexpr std::string_view kName = "assembly.memoryLearningInput";
  static constexpr auto kFields = std::make_tuple(JsonField("current_user_message", &T::CurrentUserMessage),
                                                  JsonField("recent_user_messages", &T::RecentUserMessages),
                                                  JsonField("current_project_keys", &T::CurrentProjectKeys));
};

namespace molvek::assembly {

namespace {

base::Error invalid(std::string message) { return RunError(-2, std::move(message)); }

// A flag that is on only when it decodes as true.
bool flagOn(const RawParamMap& raw, std::string_view key) {
  // The comparison is on raw JSON text, so the string "true" keeps its quotes and counts as off,
  // as do 1, null and a missing key.
  const RawJSON* v = RawParam(raw, key);
  return v != nullptr && base::TrimSpace(v->view()) == "true";
}

// The code is the whole message, so the provider's own error text goes no further than
// streamFailureCode.
base::Error modelFailure(std::string_view code) { return base::Error(std::string(code)); }

// Sorts a failed stream by the HTTP status found in its message. "provider HTTP 503" gives
// TRANSIENT, 403 gives AUTH_REQUIRED and 404 falls through to CONFIGURATION. A message without a
// status, such as a broken connection, counts as TRANSIENT.
std::string_view streamFailureCode(std::string_view message) {
  // The match is on the wording of the error message, anywhere within it. If that wording changed,
  // every failure would be reported as TRANSIENT.
  static const re2::RE2 status_re(R"(provider HTTP (\d{3}))");
  std::string status;
  if (!re2::RE2::PartialMatch(message, status_re, &status)) return "MEMORY_LEARNING_MODEL_TRANSIENT";
  if (status == "401" || status == "403") return "MEMORY_LEARNING_MODEL_AUTH_REQUIRED";
  if (status == "408" || status == "429" || status.starts_with('5')) return "MEMORY_LEARNING_MODEL_TRANSIENT";
  return "MEMORY_LEARNING_MODEL_CONFIGURATION";
}

// The steady clock keeps the figure from jumping when the wall clock is set. Fractions are cut
// off, so 1.9 ms gives 1.
std::int64_t elapsedMS(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The input schema of memory_propose; made canonical once.
constexpr std::string_view kProposeSchema = R"({
  "type": "object",
  "additionalProperties": false,
  "required": ["op", "statement", "kind", "evidence_quote", "scope", "signal_class"],
  "properties": {
    "op": {"type": "string", "enum": ["remember", "update", "forget"]},
    "semantic_key": {"type": ["string", "null"], "description": "A stable lower-case key for the fact, such as preferred_tree."},
    "statement": {"type": "string", "description": "The short sentence shown to the owner on the confirmation card; not the durable fact itself."},
    "value": {"type": ["string", "null"], "description": "The normalised durable fact, for example birch. Required and non-empty for remember and update, never copied from statement, optional for forget; missing or white space is rejected with MEMORY_PROPOSE_VALUE_REQUIRED and nothing is stored."},
    "kind": {"type": "string", "enum": ["profile", "preference", "constraint", "state", "reference"]},
    "evidence_quote": {"type": "string", "description": "Words copied verbatim from the owner's current message."},
    "scope": {"type": "string", "enum": ["global", "current_project"]},
    "signal_class": {"type": "string", "enum": ["explicit", "implicit", "correction"], "description": "explicit: the owner asked to remember this. implicit: a habit or routine with no such request; a new key is held without a card, while a conflict with a stored value still proposes an update. correction: the owner corrects a stored value."}
  },
  "allOf": [
    {"if": {"properties": {"op": {"const": "remember"}}}, "then": {"required": ["value"], "properties": {"value": {"type": "string", "minLength": 1}}}},
    {"if": {"properties": {"op": {"const": "update"}}}, "then": {"required": ["value"], "properties": {"value": {"type": "string", "minLength": 1}}}}
  ]
})";

// Repeats in prose rules that kProposeSchema also states, such as the non-empty value for remember
// and update, so the two must change together.
constexpr std::string_view kProposeDescription =
    "Propose a change to the owner's long-term memory. Call it only when the owner, in this turn, explicitly asks "
    "to remember, update or forget something durable about themselves, their preferences or their standing "
    "instructions; a habit or a description of a routine is no such request (pass signal_class implicit, or do not "
    "call). A new key is proposed only when signal_class is explicit; an implicit request without a stored value is "
    "held and shows no confirmation card, while an implicit or correction request that conflicts with a stored "
    "value still proposes an update card. Copy evidence_quote verbatim from the owner's current message. value is "
    "the normalised durable fact and statement only the confirmation-card sentence; remember and update need a "
    "non-empty value, a missing or white-space value is rejected with MEMORY_PROPOSE_VALUE_REQUIRED and nothing is "
    "stored, and the runtime never copies statement into value; forget may omit value. Tell the user a "
    "confirmation card is waiting only when the status is pending; when the status is rejected or noop, explain in "
    "the user's language that no card was created and memory did not change. Interpret reason_code internally and "
    "reply with the user-visible outcome only, never quoting status names, field names, semantic key values, "
    "proposal ids or MEMORY_* identifiers. MEMORY_PROPOSE_UNCHANGED means the stored fact already matches (no "
    "change needed, not a refusal by the owner); refer to the fact in the owner's words. MEMORY_PROPOSE_SUPPRESSED "
    "means the owner recently declined this change; do not bypass it by changing key or scope. "
    "MEMORY_PROPOSE_UNCERTAIN (relationship undetermined) and MEMORY_PROPOSE_UNAVAILABLE (no semantic decision "
    "completed) do not mean unchanged: do not retry with another key or scope, and never tell the user the fact is "
    "already saved. Offer only actions the current surface supports and invent no memory or settings page. Never "
    "ask about memory through ask_user_question or a structured clarification. A fact the owner limits to this task "
    "or session is task-local: do not call, never retry with scope global after MEMORY_PROPOSE_NO_PROJECT or "
    "MEMORY_PROPOSE_TASK_LOCAL, and tell the user it will not be kept as long-term memory. statement and value "
    "state the fact itself, without operation words such as \"update\", \"save\" or \"keep the same entry\".";

// Shares ownership of the run's learning object, which therefore lives at least as long as the
// tool does.
class proposeTool final : public tools::Tool {
 public:
  explicit proposeTool(std::shared_ptr<memory::RunLearning> rl) : rl_(std::move(rl)) {}

  tools::ToolSpec Spec() const override {
    // Built on the first call of Spec and reused by later ones; C++ guarantees a single
    // initialisation even when calls run at the same time.
    static const base::RawJSON schema(base::CanonicalJSON(kProposeSchema));
    return tools::ToolSpec{.Name = "memory_propose",
                           .Description = std::string(kProposeDescription),
                           .InputSchema = schema,
                           .Write = false,
                           .SideEffect = std::string(tools::kSideEffectReadOnly)};
  }

  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    // Nothing is checked here: the raw input goes to Propose, and what that returns becomes the
    // text the model reads.
    return tools::TextResult(rl_->Propose(ctx, call.Input.view()));
  }

 private:
  std::shared_ptr<memory::RunLearning> rl_;
};

}  // namespace

// Copies all it needs, so the result stays valid after the outcome is gone; scheduleAsync relies
// on this.
captureInput newCaptureInput(const kernel::RunOutcome& outcome) {
  captureInput in;
  // Any end reason other than completed or aborted counts as failed, including one added later.
  in.outcome = outcome.EndReason == kernel::kEndCompleted ? "completed"
               : outcome.EndReason == kernel::kEndAborted ? "cancelled"
                                                          : "failed";
  for (const provider::Message& m : outcome.RunMessages) {
    if (m.Role != "assistant") continue;
    std::string text;
    for (const provider::ContentBlock& b : m.AssistantContent) {
      // Empty texts are skipped before the separator is added, so blocks "a", "" and "b" give
      // "a\nb" without a blank line.
      if (b.Type != "text" || b.Text.empty()) continue;
      if (!text.empty()) text += '\n';
      text += b.Text;
    }
    // A message without text, for example one with only tool calls, still adds an empty string, so
    // the entries match the assistant messages one for one.
    in.assistant.push_back(std::move(text));
  }
  return in;
}

// Callers tell the cases apart by the second member: empty means success. rl must be set, since it
// is dereferenced without a test; finish checks it first.
std::pair<base::RawJSON, std::string> runLearning::capture(const base::Context& ctx, const captureInput& in) const {
  auto got = rl->Capture(ctx, in.outcome, in.assistant);
  if (!got) return {base::RawJSON(), memory::SafeAutoCaptureErrorCode(got)};
  return {base::RawJSON(std::move(*got)), ""};
}

void runLearning::finish(const base::Context& ctx, const kernel::RunOutcome& outcome, learningResultKeys& into) const {
  if (!enabled) return;
  const auto start = std::chrono::steady_clock::now();
  // Setup sets noFrame whenever rl is null, but the fields are public, so both are tested before
  // capture uses rl.
  if (noFrame || !rl) {
    into.memoryLearningError = "MEMORY_LEARNING_CONTEXT_UNAVAILABLE";
    // On this early exit an async run gets the error alone, while a synchronous one also gets its
    // time, close to 0 because no capture ran.
    if (!async) into.memoryLearningElapsedMS = elapsedMS(start);
    return;
  }
  auto [response, code] = capture(ctx, newCaptureInput(outcome));
  if (!code.empty()) {
    into.memoryLearningError = std::move(code);
  } else {
    into.memoryLearning = std::move(response);
  }
  into.memoryLearningElapsedMS = elapsedMS(start);
}

// rl must be set before the call. The callback keeps sink as a plain pointer, so a sink that is
// not null must live until the callback has run.
void runLearning::scheduleAsync(const base::Context& ctx, EventSink* sink, AfterResponseSink& after,
                                const kernel::RunOutcome& outcome, std::function<void()> release,
                                goBackgroundFunc go) const {
  // Taken now because outcome is only a reference and may no longer exist when the callback runs.
  captureInput in = newCaptureInput(outcome);
  // Sent before the callback is handed over, so pending comes ahead of finished however soon the
  // callback runs.
  if (sink != nullptr) (void)sink->SendEvent("memory_capture_pending", RawJSON("{}"));
  // The clock starts here and not in the callback, so the reported time includes the wait for the
  // reply to go out.
  const auto start = std::chrono::steady_clock::now();
  // The capture keeps the request's values but not its end: a client that goes away does not
  // stop it; closing the engine does, through the background task that carries it.
  after.AfterResponse([self = *this, values = base::WithoutCancel(ctx), in = std::move(in), sink, start,
                       release = std::move(release), go = std::move(go)] {
    auto [capture_ctx, cancel] = base::WithCancel(values);
    std::pair<base::RawJSON, std::string> got;
    base::Signal done;
    // The task uses this frame's locals by reference. That holds only because the callback blocks
    // on done until the task has finished with them.
    const bool started = go && go([&](const base::Context& bg) {
      // Ties the two contexts together: when the background context is cancelled, so is the one
      // the capture runs under.
      auto stop = bg.OnCancel([cancel = cancel] { cancel(); });
      got = self.capture(capture_ctx, in);
      // Must follow the write to got, since the waiting callback reads got as soon as done is
      // closed.
      done.Close();
    });
    if (started) {
      done.Wait();
    } else {
      // The task was not taken on, or go is empty. The capture then runs here under an already
      // cancelled context, so the finished event still has a result or code to report.
      cancel();
      got = self.capture(capture_ctx, in);
    }
    // Both paths end here, so cancel may be called more than once and has to bear that.
    cancel();
    // All three keys are always written, with null for the absent one. A failure after 12 ms with
    // code X gives
    // {"memory_learning":null,"memory_learning_elapsed_ms":12,"memory_learning_error":"X"}.
    std::string data = R"({"memory_learning":)";
    data += got.second.empty() ? std::string(got.first.view()) : "null";
    data += R"(,"memory_learning_elapsed_ms":)" + std::to_string(elapsedMS(start));
    data += R"(,"memory_learning_error":)" + (got.second.empty() ? std::string("null") : base::QuoteJSON(got.second));
    data += '}';
    if (sink != nullptr) (void)sink->SendEvent("memory_capture_finished", RawJSON(std::move(data)));
    // Comes last, so whatever release lets go of is still held while the finished event is sent.
    if (release) release();
  });
}

base::Result<std::optional<memoryLearningInput>> parseMemoryLearningInput(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  // Blank text and a JSON null both mean that no input was given, which is not an error.
  if (text.empty() || text == "null") return std::optional<memoryLearningInput>();
  memoryLearningInput in;
  // Decoding comes before the key check, so malformed input gets the decoder's message and not the
  // one about a missing field.
  if (auto st = memory::decodeStrict(text, in, {}); !st) {
    return base::Unexpected(invalid("invalid params.memory_learning_input: " + st.error().Message()));
  }
  // Present counts, also with a null value.
  if (!DecodeRawParamMap(text).contains("current_user_message")) {
    return base::Unexpected(invalid("invalid params.memory_learning_input: missing field `current_user_message`"));
  }
  // 39 recent messages pass and 40 are refused; with the current message that makes at most 40 in
  // all.
  if (in.RecentUserMessages.size() >= 40) return base::Unexpected(invalid("MEMORY_LEARNING_TOO_LARGE"));
  if (auto st = memory::validateProjectKeys(in.CurrentProjectKeys); !st) {
    return base::Unexpected(invalid(st.error().Message()));
  }
  return std::optional<memoryLearningInput>(std::move(in));
}

base::Result<std::optional<runLearning>> setupRunLearning(const runLearningInput& in) {
  // Stands in when no params are given, so a null raw reads as learning switched off.
  static const RawParamMap none;
  const RawParamMap& raw = in.raw != nullptr ? *in.raw : none;
  // Tested before the other settings, so a bad mode or provider raises no error while learning is
  // off.
  if (!flagOn(raw, "memory_learning_enabled") || !in.memory) return std::optional<runLearning>();
  const bool async = flagOn(raw, "memory_capture_async");
  std::string mode;
  if (const RawJSON* v = RawParam(raw, "memory_learning_mode")) {
    std::optional<std::string> s = JSONStringValue(v->view());
    if (!s) return base::Unexpected(invalid("invalid memory_learning_mode: must be a string"));
    // Trimming makes " auto " valid. A blank string is accepted too and leaves the mode unset, as
    // if the key were missing.
    mode = std::string(base::TrimSpace(*s));
    if (!mode.empty() && mode != "auto" && mode != "confirm") {
      return base::Unexpected(invalid("invalid memory_learning_mode: must be auto or confirm"));
    }
  }
  std::optional<memoryLearningInput> input;
  if (const RawJSON* v = RawParam(raw, "memory_learning_input")) {
    MOLVEK_ASSIGN_OR_RETURN(input, parseMemoryLearningInput(v->view()));
  }
  // Stays empty when the request brings no provider, and is passed on like that.
  memory::LearningModelFunc model;
  if (const RawJSON* v = RawParam(raw, "memory_learning_provider")) {
    std::optional<legacycodec::Object> obj = legacycodec::ParseObject(v->view());
    const legacycodec::Any* key = obj ? obj->Find("api_key") : nullptr;
    // A value that is no object, a missing api_key and one that is no string all end here. Past
    // this point obj is known to hold a value, which the next call needs.
    if (key == nullptr || key->AsString() == nullptr) {
      return base::Unexpected(invalid("invalid memory_learning_provider: inline api_key is required"));
    }
    auto cfg = hooks::ResolveAgentProvider(*obj);
    if (!cfg) return base::Unexpected(invalid("invalid memory_learning_provider: " + cfg.error().Message()));
    // Shared because std::function needs a copyable target; its copies use one config and
    // streamer, which stay alive after setup returns.
    auto lm = std::make_shared<learningModel>(
        learningModel{.cfg = std::move(*cfg), .streamer = in.streamer ? in.streamer : provider::NewDriver()});
    model = [lm](const base::Context& ctx, std::string_view prompt, std::uint32_t max_tokens) {
      return lm->complete(ctx, prompt, max_tokens);
    };
  }
  // A stateless request overrides memory_capture_async, so its capture counts as synchronous.
  runLearning out{.rl = nullptr, .enabled = true, .noFrame = false, .async = async && !in.stateless};
  if (in.context != nullptr && !in.context->runID.empty()) {
    out.rl = memory::NewRunLearning(
        in.memory, {.scope = in.context->scope,
                    .taskID = in.context->runID,
                    .requestID = in.requestID,
                    .ownerText = input ? input->CurrentUserMessage.value_or("") : std::string(),
                    .projectKeys = input ? input->CurrentProjectKeys : std::vector<std::string>(),
                    .model = std::move(model)});
    // Without a mode in the request, the learning object keeps the one it was created with.
    if (out.rl && !mode.empty()) out.rl->SetLearningMode(mode);
  }
  // The result is still returned and not none, so that finish can report
  // MEMORY_LEARNING_CONTEXT_UNAVAILABLE instead of staying silent.
  if (!out.rl) out.noFrame = true;
  return std::optional<runLearning>(std::move(out));
}

base::Result<std::string> learningModel::complete(const base::Context& ctx, std::string_view prompt,
                                                  std::uint32_t max_tokens) const {
  const piiredact::Resolution res = piiredact::Resolve(nullptr);
  // The redactor that hides values in the prompt must also restore them in the reply, so it lives
  // for the whole call. It stays empty when redaction is off.
  std::optional<piiredact::Redactor> redactor;
  std::string text(prompt);
  if (res.On) {
    redactor.emplace(res.Mode);
    text = redactor->RedactText(text);
  }
  provider::StreamRequest req;
  // A copy for each call: the token limit and PII settings below change this request only, not the
  // shared cfg.
  req.Config = cfg;
  req.Config.MaxTokens = static_cast<int>(max_tokens);
  // Redacted here once; the driver must not redact again.
  req.Config.PII = std::make_shared<const piiredact::Config>();
  req.Messages.push_back(provider::NewUserTextMessage(std::move(text)));
  // The streamed events are ignored, as only the assembled reply is used.
  auto reply = streamer->Stream(ctx, req, [](const provider::StreamEvent&) {});
  if (!reply) return base::Unexpected(modelFailure(streamFailureCode(reply.error().Message())));
  const std::string stop = reply->StopReason.value_or("");
  // A reply cut short is refused as a whole, so no partial text is returned as a result. A missing
  // stop reason reads as "" and passes both stop checks.
  if (stop == "incomplete" || stop == provider::kStopMaxTokens) {
    return base::Unexpected(modelFailure("MEMORY_LEARNING_MODEL_INCOMPLETE"));
  }
  if (stop == provider::kStopContentFilter) return base::Unexpected(modelFailure("MEMORY_LEARNING_MODEL_REJECTED"));
  std::string out;
  for (const provider::ContentBlock& b : reply->Content) {
    // Blocks are joined with no separator, unlike the newline in newCaptureInput, so text split as
    // "ab" and "cd" comes back as "abcd".
    if (b.Type == "text") out += b.Text;
  }
  // Restored before trimming, so the check for an empty reply sees the final text.
  if (redactor) out = redactor->RestoreText(out);
  const std::string_view trimmed = base::TrimSpace(out);
  if (trimmed.empty()) return base::Unexpected(modelFailure("MEMORY_LEARNING_MODEL_EMPTY"));
  return std::string(trimmed);
}

// rl must not be null, because Execute dereferences it; a run without a context frame has none and
// gets no such tool.
tools::ToolPtr newProposeTool(std::shared_ptr<memory::RunLearning> rl) {
  return std::make_shared<proposeTool>(std::move(rl));
}

}  // namespace molvek::assembly
