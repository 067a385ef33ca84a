/*
 * Works on a conversation history that the host stores, through request events sent out and
 * answers received in a mailbox. Prepare binds the history to its source, loads it page by page,
 * compacts it while it grows and returns normalized messages; later Flush appends new messages and
 * Compact replaces the oldest with a summary. The list of ids runs parallel to the run's messages,
 * and the revision names the host state the next request builds on; a mutex guards both. That
 * mutex is released before a host request, since the request blocks until an answer comes.
 * Failures are mostly reported as short CONTEXT_ codes.
 */
#include "internal/assembly/host_history.h"

#include <boost/json.hpp>

#include <algorithm>

#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/compaction/budget.h"
#include "internal/compaction/compact.h"
#include "internal/kernel/kernel_compactor.h"
#include "internal/kernel/normalize.h"
#include "internal/memory/store.h"

namespace molvek::assembly {
namespace {

namespace json = boost::json;
using provider::Message;

// Counted in code points, not bytes, so a cut never splits a UTF-8 character.
constexpr std::size_t kPreviewChars = 6000;
// The ceiling for one load request; a smaller remaining budget lowers it further.
constexpr std::uint64_t kMaxPageBytes = 131072;

base::Error code(std::string_view c) { return base::Error(std::string(c)); }

// Decides whether a failed answer's text may be passed on as an error code. CONTEXT_GONE passes; a
// sentence, a digit or a lower-case letter does not, and the caller then reports a general storage
// failure.
bool isContextCode(std::string_view s) {
  if (s.size() < 8 || !s.starts_with("CONTEXT_")) return false;
  return std::ranges::all_of(s, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// Boost.JSON may hold the same whole number as signed or unsigned, so both are accepted. Negative
// numbers, doubles such as 5.0 and a missing value give nothing.
std::optional<std::uint64_t> u64(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

std::string marker(std::string_view id) {
  std::string m(kConversationReferenceMarker);
  // The marker text must contain %s: without it find returns npos and replace throws.
  m.replace(m.find("%s"), 2, id);
  return m;
}

// The first n code points of s.
std::string_view prefixChars(std::string_view s, std::size_t n, bool& cut) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) do not count. For aéb with n = 2, a and é are counted, the
    // second byte of é is skipped, and at b the count is reached, so the first three bytes are
    // returned.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) {
      cut = true;
      return s.substr(0, i);
    }
    ++count;
  }
  cut = false;
  return s;
}

void markText(std::string& text, const std::string& mark, bool preview) {
  if (preview) {
    bool cut = false;
    std::string_view head = prefixChars(text, kPreviewChars, cut);
    // The cut comes before the mark is added, so a long text still ends with its whole reference.
    if (cut) text = std::string(head) + std::string(kToolOutputOmitted);
  }
  // A text that already ends with its mark does not get it twice.
  if (!text.ends_with(mark)) text += mark;
}

// Goes through text so that the message has its normal JSON form and can be nested in a request as
// a value, not as a quoted string.
base::Result<json::value> messageJSON(const Message& m) {
  MOLVEK_ASSIGN_OR_RETURN(std::string text, base::ToJSON(m));
  return base::ParseJSON(text);
}

// One decoded answer to a load request. records and redacted have the same length, and entry i of
// one belongs to entry i of the other.
struct page {
  std::uint64_t revision = 0;
  bool hasCheckpoint = false;
  std::string summary;
  std::optional<std::string> checkpointSource;
  std::vector<std::pair<std::string, Message>> records;
  std::vector<bool> redacted;
  std::uint64_t cursor = 0;
  bool hasMore = false;
};

// A page of the "load" answer; version is checked by the caller.
base::Result<std::pair<std::uint64_t, page>> decodePage(const json::value& v) {
  auto bad = [] { return std::unexpected(code("CONTEXT_INVALID_PAGE")); };
  if (!v.is_object()) return bad();
  const json::object& o = v.as_object();
  auto version = u64(o.if_contains("version"));
  auto revision = u64(o.if_contains("revision"));
  auto cursor = u64(o.if_contains("cursor"));
  const json::value* more = o.if_contains("has_more");
  const json::value* records = o.if_contains("records");
  // Only a version beyond 32 bits is refused here, as an invalid page; a smaller unknown version
  // such as 2 goes through, so the caller can report it as unsupported.
  if (!version || *version > UINT32_MAX || !revision || !cursor || more == nullptr || !more->is_bool() ||
      records == nullptr || !records->is_array()) {
    return bad();
  }
  page p{.revision = *revision, .cursor = *cursor, .hasMore = more->as_bool()};
  if (const json::value* cp = o.if_contains("checkpoint"); cp != nullptr && !cp->is_null()) {
    if (!cp->is_object()) return bad();
    const json::value* summary = cp->as_object().if_contains("summary");
    if (summary == nullptr || !summary->is_string()) return bad();
    p.hasCheckpoint = true;
    p.summary = std::string(summary->as_string());
    if (const json::value* src = cp->as_object().if_contains("source_revision"); src != nullptr && !src->is_null()) {
      if (!src->is_string()) return bad();
      p.checkpointSource = std::string(src->as_string());
    }
  }
  // One malformed record refuses the whole page, so no message goes missing unnoticed from the
  // middle of the history.
  for (const json::value& r : records->as_array()) {
    if (!r.is_object()) return bad();
    const json::value* id = r.as_object().if_contains("id");
    const json::value* msg = r.as_object().if_contains("message");
    const json::value* red = r.as_object().if_contains("redacted");
    if (id == nullptr || !id->is_string() || msg == nullptr || red == nullptr || !red->is_bool()) return bad();
    auto m = provider::ParseMessage(json::serialize(*msg));
    if (!m) return bad();
    p.records.emplace_back(std::string(id->as_string()), std::move(*m));
    p.redacted.push_back(red->as_bool());
  }
  return std::pair{*version, std::move(p)};
}

}  // namespace

// Fixes the source revision that bind and compact later send: a constant without a frame,
// otherwise one derived from the frame's snapshot. That snapshot is also the first state Validate
// compares a refresh with.
Hosted::Hosted(HostedOptions opts) : opts_(std::move(opts)) {
  sourceRevision_ = "no-context-v1";
  if (opts_.Frame) {
    accepted_ = opts_.Frame->Snapshot();
    sourceRevision_ = memory::HistoryBasisRevision(*accepted_).value_or("");
  }
}

// The result of the event is ignored, so a status that cannot be delivered does not fail the work
// it reports on.
void Hosted::status(std::string_view state) {
  if (!opts_.Emit) return;
  json::object o{{"state", state}};
  (void)opts_.Emit("conversation.context_status", kernel::EventValue::Raw(base::RawJSON(json::serialize(o))));
}

// Sends one operation to the host and blocks until its answer, a closed queue or the end of the
// context. A successful answer is a single text block holding JSON. Must not be called with mu_
// held, as other users of the ids would wait for the host.
base::Result<json::value> Hosted::call(const base::Context& ctx, std::string_view operation,
                                       const json::object& params) {
  if (ctx.Cancelled()) return std::unexpected(code("CONTEXT_CANCELLED"));
  if (!opts_.Mailbox || !opts_.Emit) return std::unexpected(code("CONTEXT_STORAGE_FAILED"));
  // Sixteen random bytes give 32 hex digits, two a byte: 0xAF is written as af. The id ties the
  // answer to this request.
  auto random = base::RandomBytes(16);
  if (!random) return std::unexpected(code("CONTEXT_STORAGE_FAILED"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "hist_";
  for (unsigned char b : *random) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  // Registered before the event goes out, so that even an immediate answer finds its queue.
  auto queue = opts_.Mailbox->RegisterScoped(id, opts_.Scope);
  if (!queue) return std::unexpected(code("CONTEXT_STORAGE_FAILED"));
  json::object event{{"request_id", id},
                     {"name", "__conversation_history"},
                     {"params", json::object{{"operation", operation}, {"params", params}}}};
  if (!opts_.Emit("conversation.history", kernel::EventValue::Raw(base::RawJSON(json::serialize(event))))) {
    // No answer can come for an event that was not sent, so the registration is taken back.
    opts_.Mailbox->Remove(id);
    return std::unexpected(code("CONTEXT_STORAGE_FAILED"));
  }
  auto answer = (*queue)->Recv(ctx);
  if (!answer && answer.error() != base::ChanStatus::kClosed) {
    // The host is told to cancel only if the request was still registered here. A closed queue
    // skips this branch and counts as a storage failure.
    if (opts_.Mailbox->Remove(id)) {
      (void)opts_.Emit("tool.cancel",
                       kernel::EventValue::Raw(base::RawJSON(json::serialize(json::object{{"request_id", id}}))));
    }
    return std::unexpected(code("CONTEXT_CANCELLED"));
  }
  if (!answer) return std::unexpected(code("CONTEXT_STORAGE_FAILED"));
  const tools::ToolResult& r = *answer;
  if (r.Content.size() != 1 || r.Content[0].Type != "text") return std::unexpected(code("CONTEXT_INVALID_RESPONSE"));
  const std::string& text = r.Content[0].Text;
  if (r.Outcome.Kind.empty() || r.Outcome.Kind == "success") {
    auto v = base::ParseJSON(text);
    if (!v) return std::unexpected(code("CONTEXT_INVALID_RESPONSE"));
    return std::move(*v);
  }
  if (isContextCode(text)) return std::unexpected(code(text));
  return std::unexpected(code("CONTEXT_STORAGE_FAILED"));
}

// One Prepare, stage by stage: the history bound to its source, the budget its messages must
// fit, its pages loaded (and compacted as they grow), and its ids repaired with the messages.
struct Hosted::preparation {
  Hosted& h;
  const base::Context& ctx;
  kernel::RunCompaction& rc;
  std::string_view systemPrompt;
  const std::vector<provider::ToolSchema>& schemas;
  // Window tokens left for messages, set by budget; the page size and the compaction limits below
  // depend on it.
  std::uint64_t available = 0;
  std::optional<kernel::KernelCompactor> compactor;  // the loading's own, with the history on
  // Entry i matches entry i of the ids in h, so whatever adds to or drops from one must do the
  // same to the other.
  std::vector<Message> collected;
  std::uint64_t previousCursor = 0;
  std::vector<Message> messages;

  base::Status bind() {
    h.status("preparing");
    MOLVEK_RETURN_IF_ERROR(h.call(ctx, "bind", json::object{{"source_revision", h.sourceRevision_}}));
    return base::OkStatus();
  }

  // What is left of the window once the prompt and the tools are in; the run keeps recent
  // messages within a twelfth of it.
  base::Status budget() {
    compaction::Config settings;
    // Another kind of compactor has no settings to take over, so the defaults are used.
    if (auto k = std::dynamic_pointer_cast<kernel::KernelCompactor>(rc.Compactor)) settings = k->Settings();
    const std::uint64_t window =
        settings.ContextWindow > settings.ReserveTokens ? settings.ContextWindow - settings.ReserveTokens : 0;
    const std::uint64_t prefix = compaction::RequestBudgetTokens(systemPrompt, schemas, std::nullopt);
    // With a window of 100000, a reserve of 16000 and a prefix of 12000, the window becomes 84000
    // and available 72000. Both subtractions stop at zero, as unsigned values would otherwise wrap
    // to huge budgets.
    available = window > prefix ? window - prefix : 0;
    if (available < 2048) return std::unexpected(code("CONTEXT_PREFIX_TOO_LARGE"));
    // With 72000 available at most 6000 tokens of recent messages are kept; a smaller setting
    // stays.
    settings.KeepRecentTokens =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(settings.KeepRecentTokens, available / 12));
    settings.ToolSchemas = schemas;
    // The run gets a compactor with the adjusted settings. The loading uses a separate one below,
    // with hosted history and compaction switched on, so these two flags do not reach the run's.
    rc.Compactor = kernel::NewKernelCompactor(settings);
    compaction::Config loading = settings;
    loading.HostedHistory = true;
    loading.Enabled = true;
    compactor.emplace(loading);
    return base::OkStatus();
  }

  base::Status loadPages() {
    for (bool first = true;; first = false) {
      MOLVEK_ASSIGN_OR_RETURN(bool more, loadPage(first));
      if (!more) return base::OkStatus();
    }
  }

  // One page after the previous one; true while the host has more.
  base::Result<bool> loadPage(bool first) {
    json::object params{{"max_bytes", std::min(available, kMaxPageBytes)}};
    // Later pages name the place to go on from and the revision they belong to. The revision is
    // read again for each page because a compaction after the previous one moves it.
    if (!first) {
      std::lock_guard lock(h.mu_);
      params["after"] = previousCursor;
      params["revision"] = h.revision_;
    }
    MOLVEK_ASSIGN_OR_RETURN(json::value answer, h.call(ctx, "load", params));
    auto decoded = decodePage(answer);
    if (!decoded) return std::unexpected(decoded.error());
    auto& [version, p] = *decoded;
    if (version != 1) return std::unexpected(code("CONTEXT_VERSION_UNSUPPORTED"));
    if (first) {
      if (p.hasCheckpoint) {
        // The checkpoint stands for messages that are not loaded, so it is used only if its
        // summary is complete and was made from the same source revision.
        if (!compaction::IsSummaryComplete(p.summary)) return std::unexpected(code("CONTEXT_CHECKPOINT_INVALID"));
        if (!p.checkpointSource || *p.checkpointSource != h.sourceRevision_) {
          return std::unexpected(code("CONTEXT_SOURCE_CHANGED"));
        }
        rc.Data = kernel::CompactionData{.Summary = p.summary};
      }
      std::lock_guard lock(h.mu_);
      h.revision_ = p.revision;
    } else if (p.hasMore && p.cursor <= previousCursor) {
      return std::unexpected(code("CONTEXT_CURSOR_STALLED"));
    }
    for (std::size_t i = 0; i < p.records.size(); ++i) {
      Message m = std::move(p.records[i].second);
      // Redacted before the message is collected, so neither the summarizer nor the run gets the
      // original.
      if (p.redacted[i]) m = memory::redactDerivedHistory({m}).front();
      collected.push_back(std::move(m));
      std::lock_guard lock(h.mu_);
      h.ids_.push_back(p.records[i].first);
    }
    // Runs after the page's ids and messages are both in, and outside the lock, because it reads
    // the ids and may call the host.
    MOLVEK_RETURN_IF_ERROR(keepWithinBudget());
    previousCursor = p.cursor;
    return p.hasMore;
  }

  // Past half the budget the loaded messages are compacted; what cannot be compacted must
  // still fit.
  base::Status keepWithinBudget() {
    // Measured and summarized with the reference marks in place, since they take up room and let
    // the summary refer to message ids.
    const std::vector<Message> projected = h.project(collected);
    const std::uint64_t estimate =
        compaction::RequestBudgetTokens("", std::nullopt, projected) + (rc.Data ? rc.Data->Summary.size() : 0);
    // With 72000 available, 36000 passes at once and 50000 starts a compaction. If nothing can be
    // compacted, 50000 is still accepted, while 80000 fails as too large.
    if (estimate <= available / 2) return base::OkStatus();
    auto res = compactor->Compact(ctx, projected, systemPrompt, "threshold", rc.Data);
    if (!res) {
      if (ctx.Cancelled()) return std::unexpected(code("CONTEXT_CANCELLED"));
      return std::unexpected(base::Error("CONTEXT_PREPARATION_FAILED: " + res.error().Message()));
    }
    if (res->CompactedCount > 0) {
      // The host records the compaction first; only then are the local summary and messages
      // changed. Hosted::Compact drops the ids, and the erase below drops the same number of
      // messages.
      MOLVEK_RETURN_IF_ERROR(h.Compact(ctx, res->Summary, res->CompactedCount));
      rc.Data = kernel::CompactionData{.Summary = res->Summary};
      collected.erase(collected.begin(),
                      collected.begin() + std::min<std::ptrdiff_t>(res->CompactedCount, collected.size()));
    } else if (estimate > available) {
      return std::unexpected(code("CONTEXT_INPUT_TOO_LARGE"));
    }
    return base::OkStatus();
  }

  base::Status normalize() {
    std::vector<std::string> ids = h.IDs();
    // Normalizing may change the list of messages, so the ids are repaired in the same pass and
    // replaced as a whole to stay aligned.
    auto [normalized, repaired] = kernel::NormalizeWithIDs(collected, ids);
    {
      std::lock_guard lock(h.mu_);
      h.ids_ = std::move(repaired);
    }
    messages = std::move(normalized);
    h.status("ready");
    return base::OkStatus();
  }
};

base::Result<std::vector<Message>> Hosted::Prepare(const base::Context& ctx, kernel::RunCompaction& rc,
                                                   std::string_view systemPrompt,
                                                   const std::vector<provider::ToolSchema>& schemas) {
  using stage = base::Status (preparation::*)();
  // The order matters: the pages need the budget and compactor of the stage before, and
  // normalizing needs the full list. The first stage that fails ends Prepare with its error.
  static constexpr stage kStages[] = {&preparation::bind, &preparation::budget, &preparation::loadPages,
                                      &preparation::normalize};
  preparation p{.h = *this, .ctx = ctx, .rc = rc, .systemPrompt = systemPrompt, .schemas = schemas};
  for (stage s : kStages) MOLVEK_RETURN_IF_ERROR((p.*s)());
  return std::move(p.messages);
}

// Confirms that the history still rests on an accepted source and that the host is still at the
// known revision. Flush and Compact start with it, so neither writes on top of a state the run has
// not seen.
base::Status Hosted::Validate(const base::Context& ctx) {
  if (opts_.Frame) {
    MOLVEK_ASSIGN_OR_RETURN(memory::ContextFrame refreshed, opts_.Frame->Refresh(ctx));
    std::lock_guard lock(mu_);
    // Without an AcceptsTransition callback every refresh counts as a changed source. An accepted
    // frame becomes the basis for the next comparison.
    const bool accepts = opts_.AcceptsTransition && accepted_ && opts_.AcceptsTransition(*accepted_, refreshed);
    if (!accepts) return std::unexpected(code("CONTEXT_SOURCE_CHANGED"));
    accepted_ = std::move(refreshed);
  }
  std::uint64_t revision;
  {
    std::lock_guard lock(mu_);
    revision = revision_;
  }
  MOLVEK_RETURN_IF_ERROR(call(ctx, "check", json::object{{"revision", revision}}));
  return base::OkStatus();
}

base::Status Hosted::Flush(const base::Context& ctx, const std::vector<Message>& messages) {
  MOLVEK_RETURN_IF_ERROR(Validate(ctx));
  std::uint64_t revision;
  std::size_t known;
  {
    std::lock_guard lock(mu_);
    revision = revision_;
    known = ids_.size();
  }
  // The ids stand for messages already stored; a shorter list means stored ones were dropped
  // outside Compact, and appending could not express that.
  if (messages.size() < known) return std::unexpected(code("CONTEXT_HISTORY_REWRITTEN"));
  // With 5 known ids and 7 messages, only indexes 5 and 6 are sent. Each goes in its own request,
  // built on the revision the previous answer returned.
  for (std::size_t i = known; i < messages.size(); ++i) {
    auto msg = messageJSON(messages[i]);
    if (!msg) return std::unexpected(code("CONTEXT_INVALID_RESPONSE"));
    MOLVEK_ASSIGN_OR_RETURN(json::value answer,
                            call(ctx, "append",
                                 json::object{{"operation_id", memory::newUUID()},
                                              {"revision", revision},
                                              {"messages", json::array{std::move(*msg)}}}));
    const json::object* o = answer.if_object();
    const json::value* records = o ? o->if_contains("records") : nullptr;
    auto next = u64(o ? o->if_contains("revision") : nullptr);
    std::optional<std::string> id;
    if (records && records->is_array() && records->as_array().size() == 1 && records->as_array()[0].is_object()) {
      for (const auto& kv : records->as_array()[0].as_object()) {
        if (base::EqualFold(kv.key(), "id") && kv.value().is_string()) id = std::string(kv.value().as_string());
      }
    }
    if (!id || !next) return std::unexpected(code("CONTEXT_INVALID_RESPONSE"));
    revision = *next;
    // Recorded after each append, so if a later one fails, the next Flush goes on after the
    // messages already stored.
    std::lock_guard lock(mu_);
    ids_.push_back(std::move(*id));
    revision_ = revision;
  }
  return base::OkStatus();
}

// Replaces the first compacted messages with the summary at the host and drops their ids here. The
// caller must remove the same number from its own list, or the next Flush compares misaligned
// lists.
base::Status Hosted::Compact(const base::Context& ctx, std::string_view summary, int compacted) {
  MOLVEK_RETURN_IF_ERROR(Validate(ctx));
  std::string covered;
  std::uint64_t revision;
  {
    std::lock_guard lock(mu_);
    if (compacted <= 0 || static_cast<std::size_t>(compacted) > ids_.size()) {
      return std::unexpected(code("CONTEXT_INVALID_BOUNDARY"));
    }
    // Finds the last id that is not empty within the range, as messages may lack one. For ids a,
    // empty, b and compacted = 2, the host is told that a is covered.
    for (int i = 0; i < compacted; ++i) {
      if (!ids_[i].empty()) covered = ids_[i];
    }
    revision = revision_;
  }
  if (covered.empty()) return std::unexpected(code("CONTEXT_INVALID_BOUNDARY"));
  MOLVEK_ASSIGN_OR_RETURN(json::value answer, call(ctx, "compact",
                                                   json::object{{"operation_id", memory::newUUID()},
                                                                {"revision", revision},
                                                                {"summary", summary},
                                                                {"covered_id", covered},
                                                                {"source_revision", sourceRevision_}}));
  auto next = u64(answer.is_object() ? answer.as_object().if_contains("revision") : nullptr);
  if (!next) return std::unexpected(code("CONTEXT_INVALID_RESPONSE"));
  {
    std::lock_guard lock(mu_);
    revision_ = *next;
    // The ids are trimmed only after the host has answered with a new revision, so a refused
    // compaction leaves them whole.
    ids_.erase(ids_.begin(), ids_.begin() + std::min<std::ptrdiff_t>(compacted, ids_.size()));
  }
  if (opts_.Emit) {
    json::object ev{{"covered_id", covered},
                    {"revision", *next},
                    {"compacted_message_count", compacted},
                    {"summary_bytes", summary.size()}};
    (void)opts_.Emit("conversation.context_compaction", kernel::EventValue::Raw(base::RawJSON(json::serialize(ev))));
  }
  status("ready");
  return base::OkStatus();
}

// Works on a copy and marks user messages with their ids, so the model can refer to them; the
// stored messages stay free of marks. Messages past the end of the ids, or with an empty one, are
// left alone.
std::vector<Message> Hosted::project(const std::vector<Message>& messages) {
  std::vector<std::string> ids = IDs();
  std::vector<Message> out = messages;
  for (std::size_t i = 0; i < out.size() && i < ids.size(); ++i) {
    Message& m = out[i];
    if (m.Role != provider::kRoleUser || ids[i].empty()) continue;
    const std::string mark = marker(ids[i]);
    if (!m.UserContent.IsBlocks) {
      if (!m.UserContent.Text.ends_with(mark)) m.UserContent.Text += mark;
      continue;
    }
    for (provider::UserContentBlock& b : m.UserContent.Blocks) {
      if (b.Type != "tool_result") continue;
      if (!b.Content.IsBlocks) {
        markText(b.Content.Text, mark, true);
        continue;
      }
      bool hasText = false;
      for (provider::ToolResultBlock& tb : b.Content.Blocks) {
        if (tb.Type != "text") continue;
        hasText = true;
        markText(tb.Text, mark, true);
      }
      // A result without text, such as one of images only, gets a text block of its own to carry
      // the mark.
      if (!hasText) b.Content.Blocks.push_back({.Type = "text", .Text = mark});
    }
  }
  return out;
}

base::Result<std::vector<Message>> Hosted::Project(const base::Context&, const std::vector<Message>& messages) {
  return project(messages);
}

std::vector<std::string> Hosted::IDs() {
  std::lock_guard lock(mu_);
  return ids_;
}

// Wraps a summarizer so that it asks for message ids to be kept and works only on a valid history.
// It holds a weak pointer, so it does not keep this object alive; once the object is gone, or if
// no shared_ptr owns it, the call fails as a storage failure.
compaction::Summarizer Hosted::GuardSummarizer(compaction::Summarizer inner) {
  return [weak = weak_from_this(), inner = std::move(inner)](
             const base::Context& ctx, const compaction::SummarizationInput& input) -> base::Result<std::string> {
    auto self = weak.lock();
    if (!self) return std::unexpected(code("CONTEXT_STORAGE_FAILED"));
    compaction::SummarizationInput guarded = input;
    guarded.Instruction += "\nKeep stable original conversation message IDs for important details and unresolved work.\n";
    MOLVEK_RETURN_IF_ERROR(self->Validate(ctx));
    self->status("compacting");
    if (!inner) return std::unexpected(base::Error("no summarizer"));
    auto summary = inner(ctx, guarded);
    if (ctx.Cancelled()) return std::unexpected(code("CONTEXT_CANCELLED"));
    if (!summary) return summary;
    // Checked again because the source may have changed while the summary was being written; such
    // a summary is dropped.
    MOLVEK_RETURN_IF_ERROR(self->Validate(ctx));
    return summary;
  };
}

// The frame is refreshed first, so the history is observed against its current state; if the
// refresh fails, nothing is observed.
base::Result<bool> frameHistoryContext::Refresh(const base::Context& ctx, int count) {
  MOLVEK_ASSIGN_OR_RETURN(memory::ContextFrame frame, rt_->Refresh(ctx));
  return rt_->ObserveHistory(frame, count);
}

std::vector<Message> frameHistoryContext::ProjectHistory(const std::vector<Message>& messages) {
  return rt_->ProjectHistory(messages);
}

base::Result<std::vector<Message>> frameHistoryContext::PrepareRequest(const base::Context& ctx,
                                                                       const std::vector<Message>& messages, int count,
                                                                       const std::vector<std::string>& ids) {
  return rt_->PrepareMessagesForHistory(ctx, messages, count, ids);
}

void frameHistoryContext::AfterCompaction(int compacted, int kept, int before) {
  rt_->AfterCompaction(compacted, kept, before);
}

}  // namespace molvek::assembly
