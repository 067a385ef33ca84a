#include "internal/assembly/context_assembly.h"

#include <boost/json.hpp>

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/assembly/handler.h"
#include "internal/base/json_canonical.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/memory/context/context_backend.h"
#include "internal/memory/context/context_storage.h"
#include "internal/memory/manager.h"

namespace molvek::assembly {
namespace {

struct contextAssemblyWire {
  std::optional<bool> LocalMemory;
  std::optional<bool> EnterpriseKnowledge;
  std::string ScopeBinding;
  std::string SessionID;
  std::vector<std::string> CurrentProjectKeys;
  bool AllowMemoryControl = false;
  std::optional<bool> HasUntrackedHistory;
  std::optional<bool> HasDerivedHistory;
  std::vector<std::string> LegacyScopeBindings;
  std::string SpaceID;
  std::string AgentKey;
};

}  // namespace
}  // namespace molvek::assembly

template <>
struct molvek::base::JsonFields<molvek::assembly::contextAssemblyWire> {
  using T = molvek::assembly::contextAssemblyWire;
  static constexpr std::string_view kName = "contextAssemblyWire";
  static constexpr auto kFields = std::make_tuple(
      JsonField("local_memory", &T::LocalMemory), JsonField("enterprise_knowledge", &T::EnterpriseKnowledge),
      JsonField("scope_binding", &T::ScopeBinding), JsonField("session_id", &T::SessionID),
      JsonField("current_project_keys", &T::CurrentProjectKeys),
      JsonField("allow_memory_control", &T::AllowMemoryControl),
      JsonField("has_untracked_history", &T::HasUntrackedHistory),
      JsonField("has_derived_history", &T::HasDerivedHistory),
      JsonField("legacy_scope_bindings", &T::LegacyScopeBindings), JsonField("space_id", &T::SpaceID),
      JsonField("agent_key", &T::AgentKey));
};

namespace molvek::assembly {
namespace {

constexpr std::string_view kWireKeys[] = {"local_memory",          "enterprise_knowledge", "scope_binding",
                                          "session_id",            "current_project_keys", "allow_memory_control",
                                          "has_untracked_history", "has_derived_history",  "legacy_scope_bindings",
                                          "space_id",              "agent_key"};

// Strict decoding: a member the record does not declare is refused.
base::Result<contextAssemblyWire> decodeWire(std::string_view text) {
  if (auto v = base::ParseJSON(text); v && v->is_object()) {
    for (const auto& member : v->as_object()) {
      if (std::ranges::find(kWireKeys, std::string_view(member.key())) == std::end(kWireKeys)) {
        return std::unexpected(base::Errorf("unknown field %q", std::string(member.key())));
      }
    }
  }
  return base::FromJSON<contextAssemblyWire>(text);
}

// What the run's context pieces need to outlive: the tools and the runtime's host point at
// the coordinator, the coordinator at the clock and the backend.
struct contextState {
  memory::SystemContextClock clock;
  std::shared_ptr<memory::ContextBackend> backend;
  std::unique_ptr<memory::ContextCoordinator> coordinator;
  std::optional<memory::CoordinatorHost> host;
};

// A governed change may cancel the run before the kernel bound its cancel function.
struct cancelRelay {
  std::mutex mu;
  bool cancelled = false;
  base::CancelFunc cancel;
  bool bound = false;

  void fire() {
    base::CancelFunc fn;
    bool have = false;
    {
      std::lock_guard lock(mu);
      cancelled = true;
      fn = cancel;
      have = bound;
    }
    if (have) fn();
  }
  void bind(base::CancelFunc fn) {
    bool now = false;
    {
      std::lock_guard lock(mu);
      cancel = fn;
      bound = true;
      now = cancelled;
    }
    if (now) fn();
  }
};

class contextToolImpl final : public tools::Tool {
 public:
  contextToolImpl(memory::ContextTool def, std::shared_ptr<void> keepAlive)
      : def_(std::move(def)), keep_(std::move(keepAlive)), schema_(base::CanonicalJSON(def_.Schema)) {}

  tools::ToolSpec Spec() const override {
    return {.Name = def_.Name,
            .Description = def_.Description,
            .InputSchema = schema_,
            .Write = def_.Write,
            .SideEffect = std::string(def_.Write ? tools::kSideEffectWrite : tools::kSideEffectReadOnly),
            .Tags = def_.Tags,
            .PromptSnippet = def_.PromptSnippet,
            .PromptGuidelines = def_.PromptGuidelines};
  }
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    memory::ContextToolResult r = def_.Run(ctx, call.Input.view());
    tools::ToolResult out;
    out.Content.push_back({.Type = "text", .Text = std::move(r.Text)});
    out.Outcome.Kind = std::string(r.IsError ? tools::kOutcomeToolFailure : tools::kOutcomeSuccess);
    return out;
  }

 private:
  memory::ContextTool def_;
  std::shared_ptr<void> keep_;
  base::RawJSON schema_;
};

}  // namespace

tools::ToolPtr contextTool(memory::ContextTool def, std::shared_ptr<void> keepAlive) {
  return std::make_shared<contextToolImpl>(std::move(def), std::move(keepAlive));
}

namespace {

// One run's context assembly, stage by stage.
struct contextAssembly {
  explicit contextAssembly(const contextAssemblyInput& in) : in(in), raw(*in.raw) {}

  const contextAssemblyInput& in;
  const RawParamMap& raw;
  std::optional<std::string> memoryScope;
  bool asked = false;
  std::optional<contextAssemblyWire> wire;
  const RawJSON* idsRaw = nullptr;
  std::vector<std::string> recordIDs;
  std::shared_ptr<contextState> state;
  memory::ContextCoordinator* coord = nullptr;
  std::optional<memory::ContextFrame> frame;
  std::unique_ptr<memory::ContextRuntime> runtime;
  std::shared_ptr<contextSetup> setup;

  base::Status readScope() {
    if (RawParam(raw, "memory_scope_binding") == nullptr) return base::OkStatus();
    memoryScope = RawParamString(raw, "memory_scope_binding");
    if (!memoryScope) return std::unexpected(RunError(-2, "invalid params.memory_scope_binding"));
    if (memoryScope->empty() || memoryScope->size() > 256) {
      return std::unexpected(RunError(-2, "MEMORY_GOVERNANCE_INVALID_SCOPE"));
    }
    return base::OkStatus();
  }

  base::Status readAssembly() {
    const RawJSON* assembly = RawParam(raw, "context_assembly");
    const bool frameGiven = RawParam(raw, "context_frame") != nullptr;
    if (assembly != nullptr && frameGiven) {
      return std::unexpected(RunError(-2, "params.context_assembly and params.context_frame are mutually exclusive"));
    }
    if (assembly == nullptr) {
      if (!memoryScope || frameGiven) return base::OkStatus();
      return std::unexpected(RunError(-2, "params.memory_scope_binding requires params.context_frame"));
    }
    auto decoded = decodeWire(assembly->view());
    if (!decoded) return std::unexpected(RunError(-2, "invalid params.context_assembly: " + decoded.error().Message()));
    wire = std::move(*decoded);
    if (base::TrimSpace(wire->ScopeBinding).empty() || wire->ScopeBinding.size() > 256 ||
        base::TrimSpace(wire->SessionID).empty()) {
      return std::unexpected(RunError(-2, "params.context_assembly requires scope_binding and session_id"));
    }
    if (!in.memory) return std::unexpected(RunError(-2, "MEMORY_STORE_NOT_CONFIGURED"));
    asked = true;
    return base::OkStatus();
  }

  // The history's record ids, one per seed message.
  base::Status readHistoryIDs() {
    idsRaw = RawParam(raw, "history_record_ids");
    if (idsRaw == nullptr) return base::OkStatus();
    auto ids = base::FromJSON<std::vector<std::optional<std::string>>>(idsRaw->view());
    if (!ids) return std::unexpected(RunError(-2, "invalid params.history_record_ids: " + ids.error().Message()));
    if (ids->size() != in.seedCount) {
      return std::unexpected(RunError(-2, "params.history_record_ids must have the same length as params.messages"));
    }
    for (auto& id : *ids) recordIDs.push_back(id.value_or(""));
    return base::OkStatus();
  }

  base::Status openCoordinator() {
    state = std::make_shared<contextState>();
    auto backend = memory::NewContextBackendWithOptions(
        *in.memory, in.runCtx, wire->ScopeBinding, wire->LocalMemory.value_or(false), memoryScope, in.requestID,
        {.SpaceID = std::string(base::TrimSpace(wire->SpaceID)),
         .AgentKey = std::string(base::TrimSpace(wire->AgentKey))});
    if (!backend) return std::unexpected(RunError(-2, backend.error().Message()));
    state->backend = std::move(*backend);
    auto coordinator = memory::NewContextCoordinator(
        {.ScopeBinding = wire->ScopeBinding,
         .SessionID = wire->SessionID,
         .CurrentProjectKeys = wire->CurrentProjectKeys,
         .AllowMemoryControl = wire->AllowMemoryControl,
         .HasUntrackedHistory = wire->HasUntrackedHistory.value_or(false),
         .LegacyScopeBindings = wire->LegacyScopeBindings,
         .EnterpriseKnowledge = wire->EnterpriseKnowledge.value_or(false)},
        state->backend, state->clock);
    if (!coordinator) return std::unexpected(RunError(-2, coordinator.error().Error()));
    state->coordinator = std::move(*coordinator);
    coord = state->coordinator.get();
    return base::OkStatus();
  }

  // The run's frame and the runtime that keeps it, in the session's frame store when the run
  // has a session.
  base::Status prepareFrame() {
    auto prepared = coord->Prepare(in.runCtx, wire->HasDerivedHistory.value_or(false));
    if (!prepared) {
      const std::string& code = prepared.error().Code();
      return std::unexpected(RunError(-3, "CONTEXT_ASSEMBLY_FAILED: " + (code.empty() ? "source_unavailable" : code)));
    }
    frame = std::move(*prepared);
    std::optional<memory::ContextScope> scope;
    if (!in.sessionsDir.empty() && !in.sessionID.empty()) {
      scope = memory::ContextScope{.SessionsDir = in.sessionsDir,
                                   .SessionID = in.sessionID,
                                   .PersistFrameStore = true,
                                   .HistoryRecordIDs = recordIDs,
                                   .HasHistoryRecordID = idsRaw != nullptr};
    } else if (idsRaw != nullptr) {
      scope = memory::ContextScope{.HistoryRecordIDs = recordIDs, .HasHistoryRecordID = true};
    }
    state->host.emplace(coord);
    std::shared_ptr<memory::ContextHost> host(state, &*state->host);
    auto made = memory::NewContextRuntime(*frame, host, scope, nullptr);
    if (!made) return std::unexpected(RunError(-3, "CONTEXT_ASSEMBLY_FAILED: " + made.error().Message()));
    runtime = std::move(*made);
    memory::BindRunLane(*in.memory, *state->backend, frame->RunID);
    return base::OkStatus();
  }

  base::Status fillSetup() {
    setup = std::make_shared<contextSetup>();
    setup->runID = frame->RunID;
    setup->scope = memoryScope.value_or(frame->ScopeBinding);
    setup->runtime = std::shared_ptr<memory::ContextRuntime>(std::move(runtime));
    setup->coordinator = std::shared_ptr<memory::ContextCoordinator>(state, coord);
    for (memory::ContextTool& t : coord->Tools()) setup->tools.push_back(contextTool(std::move(t), state));
    setup->project = [rt = setup->runtime](const base::Context& ctx, const std::vector<provider::Message>& msgs) {
      return rt->PrepareMessages(ctx, msgs);
    };
    setup->afterCmp = [rt = setup->runtime](int compacted, int recent, int before) {
      rt->AfterCompaction(compacted, recent, before);
    };
    return base::OkStatus();
  }

  // The run is active in the frame's scope (and the memory scope it binds): a governed change
  // there cancels it, also before the kernel bound its cancel function.
  base::Status registerActiveRun() {
    auto relay = std::make_shared<cancelRelay>();
    setup->bindCancel = [relay](base::CancelFunc fn) { relay->bind(std::move(fn)); };
    std::vector<std::function<void()>> releases;
    auto releaseAll = [](const std::vector<std::function<void()>>& list) {
      for (const auto& release : list) release();
    };
    std::vector<std::string> scopes{frame->ScopeBinding};
    if (memoryScope && *memoryScope != frame->ScopeBinding) scopes.push_back(*memoryScope);
    for (const std::string& s : scopes) {
      auto reg = in.memory->RegisterActiveRun(s, frame->RunID, [relay] { relay->fire(); });
      if (!reg) {
        releaseAll(releases);
        return std::unexpected(RunError(-4, reg.error().Message()));
      }
      releases.push_back(std::move(reg->release));
    }
    setup->cleanup = [releases = std::move(releases), releaseAll] { releaseAll(releases); };
    return base::OkStatus();
  }
};

using contextStage = base::Status (contextAssembly::*)();

// What the request asks for, then, when it asks for a frame, the frame and what the run holds.
constexpr contextStage kContextRequestStages[] = {&contextAssembly::readScope, &contextAssembly::readAssembly};
constexpr contextStage kContextStages[] = {
    &contextAssembly::readHistoryIDs, &contextAssembly::openCoordinator,   &contextAssembly::prepareFrame,
    &contextAssembly::fillSetup,      &contextAssembly::registerActiveRun,
};

}  // namespace

base::Result<std::shared_ptr<contextSetup>> setupContextAssembly(const contextAssemblyInput& in) {
  contextAssembly c(in);
  for (contextStage stage : kContextRequestStages) MOLVEK_RETURN_IF_ERROR((c.*stage)());
  if (!c.asked) return std::shared_ptr<contextSetup>();
  for (contextStage stage : kContextStages) MOLVEK_RETURN_IF_ERROR((c.*stage)());
  return std::move(c.setup);
}

void applyContextSetup(kernel::RunParams& params, const contextSetup* setup) {
  if (setup == nullptr) return;
  params.ProjectMessages = setup->project;
  params.AfterCompaction = setup->afterCmp;
  params.BindCancel = setup->bindCancel;
  params.Cleanup = setup->cleanup;
}

std::vector<tools::ToolPtr> contextToolsFirst(std::vector<tools::ToolPtr> list, const contextSetup* setup) {
  if (setup == nullptr || setup->tools.empty()) return list;
  std::set<std::string, std::less<>> names;
  for (const tools::ToolPtr& t : setup->tools) names.insert(t->Spec().Name);
  std::vector<std::pair<std::string, tools::ToolPtr>> front;
  std::vector<tools::ToolPtr> rest;
  for (tools::ToolPtr& t : list) {
    std::string name = t ? t->Spec().Name : "";
    if (names.contains(name)) {
      front.emplace_back(std::move(name), std::move(t));
    } else {
      rest.push_back(std::move(t));
    }
  }
  std::ranges::stable_sort(front, [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<tools::ToolPtr> out;
  out.reserve(front.size() + rest.size());
  for (auto& [name, t] : front) out.push_back(std::move(t));
  for (tools::ToolPtr& t : rest) out.push_back(std::move(t));
  return out;
}

}  // namespace molvek::assembly
