// The request stages of a run's assembly: params, preset, run shape, base prompt, messages and
// the preconditions of a history the host keeps.
#include "internal/assembly/run_build.h"

#include <utility>

#include "internal/assembly/assemble_compaction.h"
#include "internal/assembly/bot_greeting.h"
#include "internal/assembly/child_params.h"
#include "internal/assembly/headless.h"
#include "internal/assembly/hosted_history.h"
#include "internal/assembly/hosted_setup.h"
#include "internal/assembly/provider_config.h"
#include "internal/assembly/system_prompt.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/protocol/envelope.h"
#include "internal/tools/manifests.h"

namespace molvek::assembly {
namespace {

struct sessionLoadParams {
  std::string SessionID;
  std::string SessionsDir;
};

struct sessionLoadResult {
  std::vector<provider::Message> Messages;
};

}  // namespace
}  // namespace molvek::assembly

template <>
struct molvek::base::JsonFields<molvek::assembly::sessionLoadParams> {
  using T = molvek::assembly::sessionLoadParams;
  static constexpr std::string_view kName = "sessionLoadParams";
  static constexpr auto kFields =
      std::make_tuple(JsonField("session_id", &T::SessionID), JsonField("sessions_dir", &T::SessionsDir, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::assembly::sessionLoadResult> {
  using T = molvek::assembly::sessionLoadResult;
  static constexpr std::string_view kName = "sessionLoadResult";
  static constexpr auto kFields = std::make_tuple(JsonField("messages", &T::Messages));
};

namespace molvek::assembly {
namespace {

bool rawIsJSONTrue(const RawParamMap& raw, std::string_view key) {
  const RawJSON* v = RawParam(raw, key);
  return v != nullptr && base::TrimSpace(v->view()) == "true";
}

std::vector<provider::Message> loadSession(const base::Context& ctx, SessionStore& store, const std::string& session_id,
                                           const std::string& sessions_dir) {
  auto params = base::ToJSON(sessionLoadParams{.SessionID = session_id, .SessionsDir = sessions_dir});
  if (!params) return {};
  protocol::Request req{.ID = std::nullopt, .Method = "session.load", .Params = RawJSON(std::move(*params))};
  protocol::Response resp = store.HandleLoad(ctx, req);
  std::string_view result = base::TrimSpace(resp.Result.view());
  if (resp.Error || result.empty() || result == "null") return {};
  auto decoded = base::FromJSON<sessionLoadResult>(result);
  if (!decoded) return {};
  return std::move(decoded->Messages);
}

}  // namespace

base::Status runBuild::readParams() {
  params = base::TrimSpace(raw_params.view());
  if (params.empty() || params == "null") return std::unexpected(base::Error("missing params"));

  // The params are decoded once, into their members (here unless the caller did) and the typed
  // record; every later stage reads those two, so a check and the action it guards see one key
  // alike.
  // Its members' keys are folded as the record matches them (DecodeRunParamMap).
  raw = decoded_params ? std::move(*decoded_params) : DecodeRunParamMap(params);
  decoded_params.reset();
  // The parent run as received; a child's params are then made whole from its parent's.
  probe = ProbeParentRun(raw);
  parent_kind = probe ? probe->Kind : "";
  async_sub_agent_child = parent_kind == "sub-agent";
  principal = tools::CallbackScopeFrom(ctx).Principal;
  if (RawParam(raw, "parent_run") != nullptr) {
    auto whole = InheritChildParams(raw, principal);
    if (!whole) return std::unexpected(RunError(-2, whole.error().Message()));
    inherited = std::move(*whole);
    params = inherited;
    raw = DecodeRunParamMap(params);
  }

  auto decoded = DecodeRunRequestWire(params);
  if (!decoded) return std::unexpected(base::Wrap(decoded.error(), "invalid params"));
  wire = std::move(*decoded);
  // A configuration path that names a pipe or a device ends the run here, before any reader
  // of it could block on it.
  if (base::Status st = tools::CheckToolConfigPath(raw); !st) return std::unexpected(RunError(-2, st.error().Message()));

  MOLVEK_ASSIGN_OR_RETURN(hosted_history, parseHostedHistoryEnabled(raw));
  MOLVEK_ASSIGN_OR_RETURN(host_gate, tools::parseHostToolGate(raw));
  auto emit_skill = raw.find("emit_skill");
  auto facts = registry::ParseEmitSkillRunFactsMember(emit_skill == raw.end() ? nullptr : &emit_skill->second);
  if (!facts) return std::unexpected(RunError(-2, facts.error().Message()));
  emit_facts = std::move(*facts);
  return base::OkStatus();
}

base::Status runBuild::choosePreset() {
  preset = "none";
  if (!opts.Stateless) {
    preset = base::ToLower(base::TrimSpace(wire.Preset));
    if (preset.empty()) preset = "desktop";
    if (preset != "none" && preset != "desktop") {
      return std::unexpected(base::Errorf("unsupported preset %q (expected %q or %q)", wire.Preset, "none", "desktop"));
    }
  }
  desktop = preset == "desktop";

  MOLVEK_ASSIGN_OR_RETURN(provider_cfg, ResolveProviderConfigFromWire(wire, opts.Stateless, opts.DataDir));
  return base::OkStatus();
}

base::Status runBuild::shapeRun() {
  MOLVEK_ASSIGN_OR_RETURN(hosted_run, setupHostedRun(raw, wire, opts.ChildRun || async_sub_agent_child));
  hosted = hosted_run != nullptr;
  headless = opts.Headless && !hosted && !opts.Stateless && !opts.ChildRun && desktop;
  start_entry = headless && opts.StartEntry;
  run_entry = headless && !opts.StartEntry;
  if (run_entry) {
    auto it = raw.find("tool_timeout_ms");
    MOLVEK_ASSIGN_OR_RETURN(tool_timeout,
                            parseHeadlessToolTimeout(it == raw.end() ? std::string_view() : it->second.view()));
  }
  MOLVEK_ASSIGN_OR_RETURN(headless_loop, setupHeadlessLoop(opts, wire, raw, hosted, provider_cfg));
  return base::OkStatus();
}

// The caller's text, or the preset that `prompt` names around its slots.
base::Status runBuild::basePrompt() {
  MOLVEK_ASSIGN_OR_RETURN(system_prompt, assembleSystemPrompt(wire.SystemPrompt.view(), wire.Prompt.view(), !hosted));
  return base::OkStatus();
}

base::Status runBuild::collectMessages() {
  session_id = trimmed(wire.SessionID);
  child_run = opts.ChildRun || async_sub_agent_child;
  // A top-level run is remembered for its children, with the origin of its chain (the owner:
  // bot callers come with the bot runtime).
  remembered = !child_run && !opts.Stateless && !session_id.empty();
  persist_session =
      !opts.Stateless && desktop && !session_id.empty() && opts.SessionStore && wire.PersistSession.value_or(true);
  // What the append at the run's end would refuse (an id too long, another id's log, a session
  // pending deletion) is refused now, before the model is called.
  if (persist_session) {
    if (auto* p = dynamic_cast<sessionManagerProvider*>(opts.SessionStore.get()); p && p->SessionManager()) {
      MOLVEK_RETURN_IF_ERROR(
          p->SessionManager()->StoreForSessionsDir(wire.SessionsDir).EnsureSessionNotDeleted(ctx, session_id));
    }
  }
  if (!wire.Messages.empty()) {
    messages = wire.Messages;
  } else if (!opts.Stateless && desktop && !session_id.empty() && opts.SessionStore &&
             !rawIsJSONTrue(raw, "channel_turn")) {
    messages = loadSession(ctx, *opts.SessionStore, session_id, wire.SessionsDir);
  }

  // User message.
  std::optional<std::string> user_text = wire.Message;
  if (!user_text) user_text = JSONStringValue(wire.Prompt.view());
  if (user_text && !user_text->empty()) {
    appended = provider::NewUserTextMessage(*user_text);
    messages.push_back(*appended);
  }
  return base::OkStatus();
}

// The compaction switch, then the preconditions of a history the host keeps.
base::Status runBuild::checkHistoryPreconditions() {
  bool compaction_enabled = false;
  if (wire.ContextWindow != 0) {
    MOLVEK_ASSIGN_OR_RETURN(agentCompaction c, resolveAgentCompaction(raw, wire.ContextWindow));
    compaction_enabled = c.Enabled;
  }
  MOLVEK_RETURN_IF_ERROR(validateHostedHistoryRun(raw, wire, hosted_history, messages.size(), persist_session,
                                                  compaction_enabled));
  if (hosted_history) MOLVEK_RETURN_IF_ERROR(rejectHostedHistoryContext(raw));

  if (messages.empty() && !hosted_history) {
    return std::unexpected(base::Error("missing params.messages or params.message"));
  }
  return base::OkStatus();
}

}  // namespace molvek::assembly
