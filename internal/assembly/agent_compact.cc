/*
 * Compacts a session on request: messages are condensed into a summary, and a checkpoint of what
 * it covers is stored. HandleCompact builds one compactRequest and runs its stages in table order,
 * each reading fields that earlier stages filled. The stages reach the session through a
 * CompactSessionStore, mostly with JSON requests, and managerCompactStore adapts a
 * session::Manager to that interface. The first stage that fails ends the run with its code and
 * message. The helpers before the stages settle the budget, system prompt and endpoint, where a
 * request parameter wins over the config file if both are given.
 */
#include "internal/assembly/agent_compact.h"

#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "internal/assembly/assemble_compaction.h"
#include "internal/assembly/params.h"
#include "internal/assembly/provider_config.h"
#include "internal/assembly/system_prompt.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/compaction/compact.h"
#include "internal/config/store.h"
#include "internal/prompt/desktop_texts.h"

namespace molvek::assembly {
namespace {

struct sessionRef {
  std::string SessionID;
  std::string SessionsDir;
  std::string ImagesDir;
};

// Offset is the number of messages to skip from the start of the session; loadMessages sets it to
// the count the earlier compaction covers.
struct sessionLoadAt {
  std::string SessionID;
  std::string SessionsDir;
  std::string ImagesDir;
  std::int64_t Offset = 0;
};

// The elements stay raw JSON so that loadMessages can decode them one at a time.
struct loadedMessages {
  std::vector<base::RawJSON> Messages;
};

// CoveredMessageCount counts from the start of the session, not from this run's offset.
// saveCheckpoint does not set SchemaVersion, so the default here is what gets written.
struct checkpointRecord {
  std::string SessionID;
  std::string SessionsDir;
  std::string ImagesDir;
  std::uint32_t SchemaVersion = session::kCompactionSchemaVersion;
  std::string CompactionID;
  std::string Summary;
  std::int64_t CoveredMessageCount = 0;
  std::string CoveredThroughRecordID;
  std::string CoveredRecordIDsHash;
};

// CompactedMessageCount and RecentMessageCount describe this run alone. SummaryLength is in bytes,
// so a two-byte UTF-8 character counts as 2.
struct compactAnswer {
  std::int64_t CompactedMessageCount = 0;
  std::int64_t RecentMessageCount = 0;
  std::string SessionID;
  std::int64_t SummaryLength = 0;
};

}  // namespace
}  // namespace molvek::assembly

namespace molvek::base {

// These specialisations cannot be declared inside molvek::assembly, so that namespace is closed
// above and reopened below. They must also come before the first ToJSON or FromJSON call on these
// types.
template <>
struct JsonFields<assembly::sessionRef> {
  using T = assembly::sessionRef;
  static constexpr std::string_view kName = "sessionRef";
  static constexpr auto kFields =
      std::make_tuple(JsonField("session_id", &T::SessionID), JsonField("sessions_dir", &T::SessionsDir),
                      JsonField("images_dir", &T::ImagesDir));
};

template <>
struct JsonFields<assembly::sessionLoadAt> {
  using T = assembly::sessionLoadAt;
  static constexpr std::string_view kName = "sessionLoadAt";
  static constexpr auto kFields =
      std::make_tuple(JsonField("session_id", &T::SessionID), JsonField("sessions_dir", &T::SessionsDir),
                      JsonField("images_dir", &T::ImagesDir), JsonField("offset", &T::Offset));
};

template <>
struct JsonFields<assembly::loadedMessages> {
  using T = assembly::loadedMessages;
  static constexpr std::string_view kName = "loadedMessages";
  static constexpr auto kFields = std::make_tuple(JsonField("messages", &T::Messages));
};

template <>
struct JsonFields<assembly::checkpointRecord> {
  using T = assembly::checkpointRecord;
  static constexpr std::string_view kName = "checkpointRecord";
  static constexpr auto kFields = std::make_tuple(
      JsonField("session_id", &T::SessionID), JsonField("sessions_dir", &T::SessionsDir),
      JsonField("images_dir", &T::ImagesDir), JsonField("schema_version", &T::SchemaVersion),
      JsonField("compaction_id", &T::CompactionID), JsonField("summary", &T::Summary),
      JsonField("covered_message_count", &T::CoveredMessageCount),
      JsonField("covered_through_record_id", &T::CoveredThroughRecordID),
      JsonField("covered_record_ids_hash", &T::CoveredRecordIDsHash));
};

template <>
struct JsonFields<assembly::compactAnswer> {
  using T = assembly::compactAnswer;
  static constexpr std::string_view kName = "compactAnswer";
  static constexpr auto kFields = std::make_tuple(
      JsonField("compacted_message_count", &T::CompactedMessageCount),
      JsonField("recent_message_count", &T::RecentMessageCount), JsonField("session_id", &T::SessionID),
      JsonField("summary_length", &T::SummaryLength));
};

}  // namespace molvek::base

namespace molvek::assembly {
namespace {

// Passes on only the request's Params and ID. The load and save calls turn the manager's result
// into a protocol response, so their failures arrive as resp.Error, while CompactionCheckpoint
// hands back a Result.
class managerCompactStore final : public CompactSessionStore {
 public:
  explicit managerCompactStore(std::shared_ptr<session::Manager> mgr) : mgr_(std::move(mgr)) {}
  base::Result<session::Checkpoint> CompactionCheckpoint(const base::Context& ctx, std::string_view session_id,
                                                         std::int64_t covered, const protocol::Request& req) override {
    return mgr_->CompactionCheckpoint(ctx, req.Params, session_id, covered);
  }
  protocol::Response HandleLoad(const base::Context& ctx, const protocol::Request& req) override {
    return session::ToResponse(req.ID, mgr_->HandleLoad(ctx, req.Params));
  }
  protocol::Response HandleLoadCompaction(const base::Context& ctx, const protocol::Request& req) override {
    return session::ToResponse(req.ID, mgr_->HandleLoadCompaction(ctx, req.Params));
  }
  protocol::Response HandleSaveCompaction(const base::Context& ctx, const protocol::Request& req) override {
    return session::ToResponse(req.ID, mgr_->HandleSaveCompaction(ctx, req.Params));
  }

 private:
  // Never null, because NewManagerCompactStore returns before constructing the adapter when it has
  // no manager. Shared, so the manager lives at least as long as this store.
  std::shared_ptr<session::Manager> mgr_;
};

// The string under key when it is a JSON string, else empty.
std::string stringParam(const RawParamMap& raw, std::string_view key) {
  return RawParamString(raw, key).value_or(std::string());
}

// config_path when it holds anything but blanks and tabs (used untrimmed), else the data
// directory's file. Only a regular file is read, and nothing is created.
std::optional<config::AppConfig> loadCompactConfig(const RawParamMap& raw, const std::string& data_dir) {
  std::string path;
  // A config_path that is not blank settles the choice: if it names no regular file the result is
  // none, and the data directory's file is not tried instead.
  if (auto given = RawParamString(raw, "config_path"); given && given->find_first_not_of(" \t") != std::string::npos) {
    path = std::move(*given);
  } else if (!data_dir.empty()) {
    path = config::StoreForDataDir(data_dir).Path();
  }
  if (path.empty()) return std::nullopt;
  // With an error code passed in, a path that cannot be examined gives false here instead of
  // throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto loaded = config::NewStoreWithPath(path).LoadIfExists();
  // A file that fails to load looks the same to callers as one that is absent, so they carry on
  // with their defaults.
  if (!loaded || !loaded->Exists) return std::nullopt;
  return std::move(loaded->Config);
}

// The endpoint settings alone: the other members of the request are not run parameters here.
base::Result<RunRequestWire> decodeProviderKeys(const RawParamMap& raw) {
  static constexpr std::string_view kKeys[] = {"provider",   "hosted_provider", "base_url",      "api_key",
                                               "authorization", "provider_type", "api_protocol", "model",
                                               "request_id", "headers",         "max_tokens",    "temperature"};
  // Builds a smaller JSON object from the raw value texts and decodes that. For example,
  // {"model":"m","session_id":"s"} becomes {"model":"m"}. A key that a provider setting needs must
  // be in kKeys, or its value is silently left out.
  std::string only = "{";
  for (std::string_view key : kKeys) {
    auto it = raw.find(std::string(key));
    if (it == raw.end()) continue;
    // At size 1 the text is just the opening brace, so the first member found gets no comma,
    // whichever key it is.
    if (only.size() > 1) only += ',';
    only += base::QuoteJSON(key);
    only += ':';
    only += it->second.view();
  }
  only += '}';
  return DecodeRunRequestWire(only);
}

// Carries no ID, since these calls go straight to the store; the client's own ID is used only for
// the final answer or error.
protocol::Request storeRequest(std::string method, std::string params) {
  return protocol::Request{.ID = std::nullopt, .Method = std::move(method), .Params = base::RawJSON(std::move(params))};
}

}  // namespace

// Null in gives null out, which readRequest reports as "session store unavailable" when it is used
// as the Store of CompactDeps.
std::shared_ptr<CompactSessionStore> NewManagerCompactStore(std::shared_ptr<session::Manager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<managerCompactStore>(std::move(manager));
}

// A missing, non-string or blank config_path passes, as loadCompactConfig ignores it too. Keep the
// two blank tests alike, or a path could be read there that was not checked here. With no data
// directory, any other path is refused.
base::Status checkCompactConfigPath(const RawParamMap& raw, std::string_view data_dir) {
  auto given = RawParamString(raw, "config_path");
  if (!given || given->find_first_not_of(" \t") == std::string::npos) return base::OkStatus();
  if (data_dir.empty() || !base::ResolvedWithin(data_dir, *given)) {
    return base::Unexpected(base::Errorf("params.config_path is outside the data folder: %s", *given));
  }
  return base::OkStatus();
}

// There is no default window: a missing value or a quoted number such as "128000" is an error.
// Exponent notation works, so 1.28e5 gives 128000.
base::Result<std::uint32_t> parseContextWindow(const RawParamMap& raw) {
  const base::Error invalid("params.context_window must be a positive integer");
  const RawJSON* v = RawParam(raw, "context_window");
  if (v == nullptr || JSONKind(v->view()) != base::JsonType::kNumber) return base::Unexpected(invalid);
  auto f = base::ParseJSONFloat64(base::TrimSpace(v->view()));
  // The upper bound is the largest 32-bit value; converting a larger double to uint32_t would be
  // undefined behaviour.
  if (!f || !(*f > 0) || *f > 4294967295.0) return base::Unexpected(invalid);
  return static_cast<std::uint32_t>(std::trunc(*f));
}

// The reserve comes from the request first, then from the settings: with 20000 in the file and
// 16000 in the request, 16000 is used. KeepRecentTokens is taken from the settings alone.
base::Result<compaction::ResolvedBudget> resolveCompactionBudget(const RawParamMap& raw, std::uint32_t context_window,
                                                                 const std::string& data_dir) {
  config::CompactionSettings settings;
  if (auto cfg = loadCompactConfig(raw, data_dir)) settings = cfg->Compaction;
  std::optional<std::uint32_t> reserve = settings.ReserveTokens;
  if (const RawJSON* v = RawParam(raw, "compaction_reserve_tokens")) {
    // A bad value in the request is an error, even when the settings hold a usable one; it does
    // not fall back.
    reserve = parsePositiveU32Field(v->view());
    if (!reserve) return base::Unexpected(base::Error("compaction_reserve_tokens must be a positive u32"));
  }
  return compaction::ResolveBudget(context_window, reserve, settings.KeepRecentTokens);
}

// Tries the request, then the config file, then the built-in prompt, and takes the first that is
// not empty. An empty string in the request therefore does not mean "no prompt"; it moves on to
// the config file.
std::string ResolveSystemPromptFromParams(const RawParamMap& raw, const std::string& data_dir) {
  if (const RawJSON* v = RawParam(raw, "system_prompt")) {
    if (auto text = JSONStringValue(v->view())) {
      if (!text->empty()) return std::move(*text);
    } else if (auto parsed = parseSystemPrompt(v->view()); parsed && !parsed->empty()) {
      return std::move(*parsed);
    }
  }
  if (auto cfg = loadCompactConfig(raw, data_dir); cfg && cfg->SystemPrompt && !cfg->SystemPrompt->empty()) {
    return std::move(*cfg->SystemPrompt);
  }
  return std::string(prompt::kDefaultBasePrompt);
}

namespace {

// One compaction request, stage by stage; a stage that fails gives the answer's code and text.
struct compactRequest {
  // Keeps references to all three arguments, and params is a view into req's text, so they must
  // outlive this object. HandleCompact meets this by keeping it local to the call.
  compactRequest(const base::Context& ctx, const CompactDeps& deps, const protocol::Request& req)
      : ctx(ctx), deps(deps), req(req), params(base::TrimSpace(req.Params.view())) {}

  const base::Context& ctx;
  const CompactDeps& deps;
  const protocol::Request& req;
  const std::string_view params;
  // Filled by readRequest and read by most later stages, so no lookup in it makes sense before
  // that stage has run.
  RawParamMap raw;
  std::string session_id;
  provider::Config provider_cfg;
  std::uint32_t window = 0;
  sessionRef ref;
  // Stays empty unless loadPrevious finds and decodes an earlier compaction; its summary and its
  // count are used in separate stages.
  std::optional<session::CompactionData> previous;
  std::int64_t previously_covered = 0;
  std::vector<provider::Message> messages;
  // Set only by compact. saveCheckpoint and answer dereference it without a test, so they may run
  // only after compact has succeeded.
  std::optional<compaction::Result> result;

  // The shape of the parameters is checked before they are decoded, and the store is checked last,
  // so a malformed request is reported as such even when there is no store.
  base::Status readRequest() {
    if (JSONKind(params) != base::JsonType::kObject) return base::Unexpected(RunError(protocol::ErrInvalidParams, "missing params"));
    raw = DecodeRunParamMap(params);
    session_id = stringParam(raw, "session_id");
    if (session_id.empty()) return base::Unexpected(RunError(protocol::ErrInvalidParams, "missing params.session_id"));
    // Runs before any stage uses a path from the request to read the config or the session, so it
    // has to stay in the first stage. When no check is set, the paths go on as given.
    if (deps.CheckPaths) {
      if (base::Status st = deps.CheckPaths(req.Params, raw); !st) {
        return base::Unexpected(RunError(protocol::ErrInvalidParams, st.error().Message()));
      }
    }
    if (!deps.Store) return base::Unexpected(RunError(protocol::ErrInternal, "session store unavailable"));
    return base::OkStatus();
  }

  // The model that writes the summary, and the window it is written for.
  base::Status resolveModel() {
    // Endpoint, model and window problems all answer with ErrInvalidParams, and they surface
    // before the session is loaded.
    auto wire = decodeProviderKeys(raw);
    if (!wire) return base::Unexpected(RunError(protocol::ErrInvalidParams, wire.error().Message()));
    auto cfg = resolveProviderConfig(*wire, false, deps.DataDir);
    if (!cfg) return base::Unexpected(RunError(protocol::ErrInvalidParams, cfg.error().Message()));
    provider_cfg = std::move(*cfg);
    auto w = parseContextWindow(raw);
    if (!w) return base::Unexpected(RunError(protocol::ErrInvalidParams, w.error().Message()));
    window = *w;
    return base::OkStatus();
  }

  // The session's earlier compaction, when it has one: the load starts after what it covers.
  base::Status loadPrevious() {
    ref = sessionRef{.SessionID = session_id,
                     .SessionsDir = stringParam(raw, "sessions_dir"),
                     .ImagesDir = stringParam(raw, "images_dir")};
    // This stage cannot fail. A store error, a blank result or one that does not decode counts as
    // no earlier compaction, which leaves previously_covered at 0 and loads the session from its
    // start.
    if (auto p = base::ToJSON(ref)) {
      protocol::Response resp = deps.Store->HandleLoadCompaction(ctx, storeRequest("session.load-compaction", *p));
      if (!resp.Error && !RawIsBlank(resp.Result.view())) {
        if (auto decoded = base::FromJSON<session::CompactionData>(base::TrimSpace(resp.Result.view()))) {
          previous = std::move(*decoded);
        }
      }
    }
    previously_covered = previous ? previous->CoveredMessageCount : 0;
    return base::OkStatus();
  }

  base::Status loadMessages() {
    auto load_params = base::ToJSON(sessionLoadAt{.SessionID = ref.SessionID,
                                                  .SessionsDir = ref.SessionsDir,
                                                  .ImagesDir = ref.ImagesDir,
                                                  .Offset = previously_covered});
    if (!load_params) return base::Unexpected(RunError(protocol::ErrInternal, "failed to load session"));
    protocol::Response loaded = deps.Store->HandleLoad(ctx, storeRequest("session.load", std::move(*load_params)));
    if (loaded.Error) {
      if (loaded.Error->Message.empty()) return base::Unexpected(RunError(protocol::ErrInternal, "failed to load session"));
      return base::Unexpected(
          RunError(protocol::ErrInternal, base::Sprintf("failed to load session: %s", loaded.Error->Message)));
    }
    loadedMessages list;
    // The decode status is dropped on purpose of the next test: an empty list, whether from a
    // failed decode or because nothing follows the offset, gives the "nothing to compact" answer.
    if (!RawIsBlank(loaded.Result.view())) (void)base::FromJSON(base::TrimSpace(loaded.Result.view()), list);
    if (list.Messages.empty()) {
      return base::Unexpected(RunError(protocol::ErrInvalidParams, "session is empty, nothing to compact"));
    }
    messages.reserve(list.Messages.size());
    for (const RawJSON& m : list.Messages) {
      if (auto decoded = base::FromJSON<provider::Message>(m.view())) messages.push_back(std::move(*decoded));
    }
    return base::OkStatus();
  }

  // Summarises the loaded messages through the request's model. A bad reserve value is found only
  // here, after the session has been loaded, but is still reported as ErrInvalidParams.
  base::Status compact() {
    auto budget = resolveCompactionBudget(raw, window, deps.DataDir);
    if (!budget) return base::Unexpected(RunError(protocol::ErrInvalidParams, budget.error().Message()));
    const std::string system_prompt = deps.ResolveSystemPrompt ? deps.ResolveSystemPrompt(raw, deps.DataDir) : "";
    // Enabled is fixed to true, and the settings file reaches this config only through the two
    // token figures of the budget. The summarizer gets the endpoint that resolveModel worked out.
    compaction::Config cfg{.HostedHistory = false,
                           .Enabled = true,
                           .ContextWindow = window,
                           .ReserveTokens = budget->ReserveTokens,
                           .KeepRecentTokens = budget->KeepRecentTokens,
                           .PreserveRecentTurns = compaction::defaultPreserveTurns,
                           .ToolResultMaxChars = compaction::defaultToolResultMax,
                           .ToolResultPreviewChars = compaction::defaultToolPreviewChars,
                           .Summarize = compaction::NewStreamerSummarizer(deps.Streamer, provider_cfg)};
    std::optional<compaction::Data> earlier;
    // Messages before the offset were not loaded, so the earlier summary is all that compact can
    // pass on about them.
    if (previous && !previous->Summary.empty()) earlier = compaction::Data{.Summary = previous->Summary};
    auto compacted =
        compaction::Compact(ctx, messages, system_prompt, cfg, std::string(compaction::kReasonThreshold), earlier);
    if (!compacted) {
      return base::Unexpected(
          RunError(protocol::ErrInternal, base::Sprintf("compaction failed: %v", compacted.error())));
    }
    result = std::move(*compacted);
    return base::OkStatus();
  }

  // A summary that covers messages is kept as the session's compaction checkpoint.
  base::Status saveCheckpoint() {
    // When nothing was compacted or the summary is empty, the stage succeeds without writing, and
    // the client still gets a normal answer.
    if (result->CompactedMessageCount <= 0 || result->Summary.empty()) return base::OkStatus();
    // The count accumulates over runs. If 40 messages were covered and this run compacts 25, then
    // 65 is stored, and the next load starts at offset 65.
    const std::int64_t covered = previously_covered + result->CompactedMessageCount;
    auto ref_params = base::ToJSON(ref);
    if (!ref_params) {
      return base::Unexpected(
          RunError(protocol::ErrInternal, "compaction checkpoint failed: cannot encode the request"));
    }
    // Asked for with the new total, so the record ID and hash that come back describe the same
    // span as the count saved beside them. It must therefore come before the record is built.
    auto checkpoint = deps.Store->CompactionCheckpoint(ctx, session_id, covered,
                                                       storeRequest("session.compaction-checkpoint", *ref_params));
    if (!checkpoint) {
      return base::Unexpected(
          RunError(protocol::ErrInternal, base::Sprintf("compaction checkpoint failed: %v", checkpoint.error())));
    }
    auto record = base::ToJSON(checkpointRecord{.SessionID = ref.SessionID,
                                                .SessionsDir = ref.SessionsDir,
                                                .ImagesDir = ref.ImagesDir,
                                                .CompactionID = base::NewUUIDv4(),
                                                .Summary = result->Summary,
                                                .CoveredMessageCount = covered,
                                                .CoveredThroughRecordID = checkpoint->covered_through_record_id,
                                                .CoveredRecordIDsHash = checkpoint->covered_record_ids_hash});
    if (!record) {
      return base::Unexpected(RunError(protocol::ErrInternal, "compaction save failed: cannot encode the checkpoint"));
    }
    protocol::Response saved =
        deps.Store->HandleSaveCompaction(ctx, storeRequest("session.save-compaction", std::move(*record)));
    // A failed save fails the whole request, so the client is not told of a compaction that was
    // not stored.
    if (saved.Error) {
      return base::Unexpected(
          RunError(protocol::ErrInternal, base::Sprintf("compaction save failed: %s", saved.Error->Message)));
    }
    return base::OkStatus();
  }

  // Reports this run's count, not the running total: in the case of 40 covered earlier and 25 now,
  // the answer says 25 while the stored record says 65.
  protocol::Response answer() const {
    return protocol::OKResponse(
        req.ID, compactAnswer{.CompactedMessageCount = result->CompactedMessageCount,
                              .RecentMessageCount = static_cast<std::int64_t>(result->RecentMessages.size()),
                              .SessionID = session_id,
                              .SummaryLength = static_cast<std::int64_t>(result->Summary.size())});
  }
};

using compactStage = base::Status (compactRequest::*)();

// The order is binding: raw feeds resolveModel, previously_covered feeds loadMessages, messages
// feed compact, and result feeds saveCheckpoint. Put a new stage after the ones that fill what it
// reads.
constexpr compactStage kCompactStages[] = {
    &compactRequest::readRequest,  &compactRequest::resolveModel, &compactRequest::loadPrevious,
    &compactRequest::loadMessages, &compactRequest::compact,      &compactRequest::saveCheckpoint,
};

}  // namespace

// Each stage must build its failures with RunError, because the detail looked up below is
// dereferenced without a null test. Stages after the failing one do not run.
protocol::Response HandleCompact(const base::Context& ctx, const CompactDeps& deps, const protocol::Request& req) {
  compactRequest r(ctx, deps, req);
  for (compactStage stage : kCompactStages) {
    if (base::Status st = (r.*stage)(); !st) {
      const auto* failed = base::As<RunErrorDetail>(st.error());
      return protocol::ErrorResponse(req.ID, failed->Code, failed->Message);
    }
  }
  return r.answer();
}

}  // namespace molvek::assembly
