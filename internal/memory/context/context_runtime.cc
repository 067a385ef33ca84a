/*
 * Keeps the current context frame of a run and prepares the messages of each request around it.
 * NewContextRuntime restores the redaction state and then the anchors of earlier runs. Each
 * request goes through prepare, which refreshes the frame, updates and applies the redaction,
 * reports a receipt to the host and places the rendered frame last. AfterCompaction moves the
 * offsets and record ids when old messages leave the window. mu_ covers frame_ alone; history_,
 * anchors_ and recordIDs_ are used without a lock, so requests on one runtime must not overlap.
 */
#include "internal/memory/context/context_runtime.h"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::memory {
namespace {

base::Error runtimeError(const char* code) { return base::Error(code); }

// Two absent versions are equal; an absent one differs from any present one.
bool sameVersion(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// Whether the new frame may follow the previous one under the same conversation.
base::Status checkTransition(const ContextFrame& previous, const ContextFrame& next) {
  if (next.ScopeBinding != previous.ScopeBinding || next.RunID != previous.RunID) {
    return base::Unexpected(runtimeError("CONTEXT_SCOPE_CHANGED"));
  }
  // The keys are views into previous, which outlives the map. If a reference occurs twice, its
  // first evidence is the one compared.
  std::map<std::string_view, const ContextEvidence*> index;
  if (previous.Blocks) {
    for (const ContextBlock& b : *previous.Blocks) {
      if (!b.Evidence) continue;
      for (const ContextEvidence& e : *b.Evidence) index.try_emplace(e.Reference, &e);
    }
  }
  if (next.Blocks) {
    for (const ContextBlock& b : *next.Blocks) {
      if (!b.Evidence) continue;
      for (const ContextEvidence& e : *b.Evidence) {
        auto it = index.find(e.Reference);
        if (it == index.end()) continue;
        const ContextEvidence& old = *it->second;
        // A reference must keep naming the same object, version and source kind. Pointing it
        // elsewhere is accepted only with a frame that redacts the history; references new in next
        // are not compared.
        const bool rebound =
            e.ObjectID != old.ObjectID || !sameVersion(e.Version, old.Version) || e.SourceKind != old.SourceKind;
        if (rebound) {
          // Going from "evidence" to "navigation_only" without RedactHistory is refused, while a
          // change of Freshness with UsePolicy still "evidence" passes.
          if (!next.RedactHistory) return base::Unexpected(runtimeError("CONTEXT_REFERENCE_REBOUND"));
        } else if (!next.RedactHistory && (e.Freshness != old.Freshness || e.UsePolicy != old.UsePolicy) &&
                   e.UsePolicy == "navigation_only") {
          return base::Unexpected(runtimeError("CONTEXT_INVALIDATION_REQUIRED"));
        }
      }
    }
  }
  // Redaction is sticky: once a frame asked for it, a following frame without the flag is refused.
  if (previous.RedactHistory && !next.RedactHistory) {
    return base::Unexpected(runtimeError("CONTEXT_INVALIDATION_REQUIRED"));
  }
  return base::OkStatus();
}

}  // namespace

std::uint64_t nowUnixMilli() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

base::Result<std::unique_ptr<ContextRuntime>> NewContextRuntime(ContextFrame frame, std::shared_ptr<ContextHost> host,
                                                                const std::optional<ContextScope>& scope,
                                                                ContextNowFunc now) {
  if (!now) now = nowUnixMilli;
  MOLVEK_RETURN_IF_ERROR(validate(frame, now()));
  auto rt = std::make_unique<ContextRuntime>(std::move(frame), std::move(host), std::move(now));
  // Read from the runtime because frame has been moved from by now.
  const std::string scopeBinding = rt->frame_.ScopeBinding;
  if (scope) {
    // Has to be set before the redaction file is read, since the stored bound is made relative to
    // it.
    rt->history_.windowOffset = scope->WindowOffset;
    rt->redactPath_ = redactionPath(scope->SessionsDir, scope->SessionID);
    if (scope->PersistFrameStore) rt->store_ = openFrameStore(scope->SessionsDir, scope->SessionID, scopeBinding);
    if (scope->HasHistoryRecordID) {
      rt->hasIDs_ = true;
      rt->recordIDs_ = scope->HistoryRecordIDs;
    }
  }
  if (!rt->redactPath_.empty()) {
    if (auto stored = loadRedactionFile(rt->redactPath_, scopeBinding)) {
      rt->history_.previous = std::move(stored->basis);
      // The file holds an absolute bound: 8 with a window offset of 5 becomes 3, and a bound
      // before the window becomes 0.
      rt->history_.redactedThrough = std::max<std::int64_t>(0, stored->redacted_through_absolute - rt->history_.windowOffset);
      rt->history_.redactSummary = stored->redact_summary;
      rt->history_.epoch = stored->epoch;
    }
  }
  if (rt->store_) {
    rt->anchors_ = rt->store_->load();
    const std::uint64_t epoch = rt->history_.epoch;
    // ObserveHistory saves the new epoch before it scrubs, so a run that ended between the two
    // leaves older frame text in the log. Loading the epoch first lets this check finish that
    // work.
    if (std::ranges::any_of(rt->anchors_, [&](const contextAnchor& a) { return a.epoch < epoch && !a.redacted; })) {
      rt->scrub(epoch);
    }
  }
  return rt;
}

ContextFrame ContextRuntime::Snapshot() {
  std::lock_guard lock(mu_);
  return frame_;
}

// frame_ is replaced only after all checks have passed; on an error the previous frame stays
// current. The host is called without holding mu_. With no host, the same frame is validated again
// against the present time.
base::Result<ContextFrame> ContextRuntime::Refresh(const base::Context& ctx) {
  const ContextFrame previous = Snapshot();
  ContextFrame next = previous;
  if (host_) {
    MOLVEK_ASSIGN_OR_RETURN(next, host_->Prepare(ctx, ContextPrepareRequest{.SchemaVersion = previous.SchemaVersion,
                                                                           .ScopeBinding = previous.ScopeBinding,
                                                                           .RunID = previous.RunID}));
  }
  // Checked after the host call, so a reply that arrives once the request is cancelled is not
  // installed.
  if (ctx.Cancelled()) return base::Unexpected(runtimeError("CONTEXT_CANCELLED"));
  MOLVEK_RETURN_IF_ERROR(validate(next, nowMS_()));
  MOLVEK_RETURN_IF_ERROR(checkTransition(previous, next));
  std::lock_guard lock(mu_);
  frame_ = next;
  return next;
}

// A failing store is ignored and the anchors in memory are redacted regardless. They are not
// removed, so a placeholder can still mark their place.
void ContextRuntime::scrub(std::uint64_t epoch) {
  if (store_) (void)store_->scrubBeforeEpoch(epoch);
  for (contextAnchor& a : anchors_) {
    if (a.epoch < epoch && !a.redacted) redactAnchor(a);
  }
}

void ContextRuntime::saveRedaction() {
  if (redactPath_.empty() || !history_.previous) return;
  auto text = encodeRedaction(persistedRedaction{.redacted_through_absolute =
                                                     history_.windowOffset + history_.redactedThrough,
                                                 .redact_summary = history_.redactSummary,
                                                 .epoch = history_.epoch,
                                                 .basis = *history_.previous});
  // Every request observes the history; a state already on disk is not written again.
  if (!text || *text == savedRedaction_) return;
  // savedRedaction_ changes only after a successful write, so a failed one is tried again on the
  // next request.
  if (writeRedactionFile(redactPath_, *text)) savedRedaction_ = std::move(*text);
}

// A redaction starts when the frame asks for one and the previous frame was missing, was not
// redacting, or its basis is not retained. It then covers all messageCount messages and raises the
// epoch, for example from 0 to 1. Later frames that continue it return false and change neither.
bool ContextRuntime::ObserveHistory(const ContextFrame& frame, std::int64_t messageCount) {
  ContextFrame basis = canonicalBasis(frame);
  const std::optional<ContextFrame>& prev = history_.previous;
  const bool started =
      frame.RedactHistory && !(prev && prev->RedactHistory && retainsPreviousBasis(*prev, basis));
  if (started) {
    history_.redactedThrough = messageCount;
    history_.redactSummary = true;
    ++history_.epoch;
  }
  // prev refers to this field, so it must not be read as the old basis from here on.
  history_.previous = std::move(basis);
  saveRedaction();
  if (started) scrub(history_.epoch);
  return started;
}

base::Result<std::vector<provider::Message>> ContextRuntime::prepare(const base::Context& ctx,
                                                                     const std::vector<provider::Message>& messages,
                                                                     std::int64_t historyCount, bool useIDs,
                                                                     const std::vector<std::string>& recordIDs) {
  MOLVEK_ASSIGN_OR_RETURN(const ContextFrame frame, Refresh(ctx));
  // Comes before ProjectHistory so that a redaction starting with this request already applies to
  // its messages.
  ObserveHistory(frame, historyCount);
  std::vector<provider::Message> redacted = ProjectHistory(messages);
  const std::string rendered = RenderFrame(frame);
  ContextReceipt receipt{.RunID = frame.RunID,
                         .FrameRevision = frame.Revision,
                         .InputChars = static_cast<std::int64_t>(base::RuneCount(rendered))};
  if (frame.Blocks) {
    for (const ContextBlock& b : *frame.Blocks) {
      if (!b.Evidence) continue;
      for (const ContextEvidence& e : *b.Evidence) receipt.References.push_back(e.Reference);
    }
  }
  // If the host refuses the receipt, the request fails before any anchor is added, because placing
  // the frame is the last step.
  if (host_) MOLVEK_RETURN_IF_ERROR(host_->RecordRequest(ctx, receipt));
  // The clock is read again because the frame may have expired while the host was recording.
  MOLVEK_RETURN_IF_ERROR(validate(frame, nowMS_()));
  return projectFrameHistory(std::move(redacted), rendered, historyCount, useIDs, recordIDs);
}

base::Result<std::vector<provider::Message>> ContextRuntime::PrepareMessages(
    const base::Context& ctx, const std::vector<provider::Message>& messages) {
  // The whole list counts as history here, and the ids are those kept since construction and
  // trimmed by AfterCompaction.
  const std::vector<std::string> ids = recordIDs_;
  return prepare(ctx, messages, static_cast<std::int64_t>(messages.size()), hasIDs_, ids);
}

base::Result<std::vector<provider::Message>> ContextRuntime::PrepareMessagesForHistory(
    const base::Context& ctx, const std::vector<provider::Message>& messages, std::int64_t historyCount,
    const std::vector<std::string>& recordIDs) {
  return prepare(ctx, messages, historyCount, true, recordIDs);
}

void ContextRuntime::AfterCompaction(int compacted, int recent, int before) {
  // With redactedThrough 10, compacted 6 and recent 3, the bound becomes min(4, 3) = 3. The save
  // has to wait until windowOffset has moved too, since the file stores their sum.
  history_.redactedThrough = std::min<std::int64_t>(std::max<std::int64_t>(0, history_.redactedThrough - compacted),
                                                    recent);
  history_.windowOffset += compacted;
  history_.redactSummary = false;
  saveRedaction();
  if (store_) {
    const std::int64_t offset = history_.windowOffset;
    // Drops index anchors that fall before the new window; anchors by record stay and are sorted
    // out by the next placeByRecord.
    auto keep = [offset](const contextAnchor& a) {
      return !(a.coordinate.coordinate == "absolute_index" && a.coordinate.absolute_index &&
               *a.coordinate.absolute_index < offset);
    };
    (void)store_->retain(keep);
    std::erase_if(anchors_, [&](const contextAnchor& a) { return !keep(a); });
    // Makes the next request count as the first again, so a new index anchor goes to the latest
    // user turn and not to the end.
    prepared_ = 0;
  }
  if (hasIDs_) {
    // If the ids do not match the message count before compaction, dropping some would misalign
    // the rest, so all go. Otherwise five ids with three compacted leave the last two.
    if (static_cast<std::size_t>(before) != recordIDs_.size() || recordIDs_.size() < static_cast<std::size_t>(compacted)) {
      recordIDs_.clear();
    } else {
      recordIDs_.erase(recordIDs_.begin(), recordIDs_.begin() + compacted);
    }
  }
}

bool isCompactionSummary(const provider::Message& m) {
  return m.Role == provider::kRoleUser && !m.UserContent.IsBlocks &&
         base::TrimSpace(m.UserContent.Text).starts_with("<compaction-summary>");
}

// Accepts only a small, flat JSON object with known fields; one unknown key, nested value or
// overlong string rejects the whole text. This matters because redactDerivedHistory keeps an
// accepted receipt word for word.
bool isGovernanceReceipt(const provider::ToolResultContent& content) {
  std::string_view text;
  if (!content.IsBlocks) {
    text = content.Text;
  } else {
    // Several blocks are refused even if one of them holds a receipt, as the others would be kept
    // with it.
    if (content.Blocks.size() != 1 || content.Blocks[0].Type != "text") return false;
    text = content.Blocks[0].Text;
  }
  // Tested before parsing, so large results cost no JSON work.
  if (text.size() > 2048) return false;
  auto v = base::ParseJSON(text);
  if (!v || !v->is_object()) return false;
  static constexpr std::string_view kFields[] = {"kind",      "status",       "source_kind", "operation",
                                                 "operationId", "contextReset", "code"};
  for (const auto& [key, val] : v->as_object()) {
    if (std::ranges::find(kFields, std::string_view(key)) == std::end(kFields)) return false;
    if (val.is_object() || val.is_array()) return false;
    if (val.is_string() && val.as_string().size() > 512) return false;
  }
  const auto& o = v->as_object();
  const auto* kind = o.if_contains("kind");
  if (kind == nullptr || !kind->is_string() || kind->as_string() != "context_governance_receipt") return false;
  const auto* status = o.if_contains("status");
  if (status == nullptr || !status->is_string()) return false;
  const std::string_view s = status->as_string();
  return s == "committed" || s == "cleanup_pending" || s == "cancelled" || s == "not_committed";
}

}  // namespace molvek::memory
