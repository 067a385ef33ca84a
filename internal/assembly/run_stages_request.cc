// The request stages of a run's assembly: params, preset, run shape, base prompt, messages and
// the preconditions of a history the host keeps.
#include "internal/assembly/run_build.h"

#include <algorithm>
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
#include "internal/config/store.h"
#include "internal/logging/logger.h"
#include "internal/protocol/envelope.h"
#include "internal/provider/driver.h"
#include "internal/provider/json_size.h"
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

// The session's history. A session that cannot be read fails the run with the load's reason:
// a run on part of its history, or none, would answer as if the rest had never been said, and
// its turn would be appended after what could not be read.
base::Result<std::vector<provider::Message>> loadSession(const base::Context& ctx, SessionStore& store,
                                                         const std::string& session_id,
                                                         const std::string& sessions_dir) {
  const auto failed = [](std::string_view reason) {
    return std::unexpected(RunError(-3, "session load failed: " + std::string(reason)));
  };
  auto params = base::ToJSON(sessionLoadParams{.SessionID = session_id, .SessionsDir = sessions_dir});
  if (!params) return failed(params.error().Message());
  protocol::Request req{.ID = std::nullopt, .Method = "session.load", .Params = RawJSON(std::move(*params))};
  protocol::Response resp = store.HandleLoad(ctx, req);
  if (resp.Error) return failed(resp.Error->Message);
  std::string_view result = base::TrimSpace(resp.Result.view());
  if (result.empty() || result == "null") return std::vector<provider::Message>();
  auto decoded = base::FromJSON<sessionLoadResult>(result);
  if (!decoded) return failed(decoded.error().Message());
  return std::move(decoded->Messages);
}

// The most of a session's log a run reads for its history: what the model's context window
// could be sent, at kHistoryBytesPerToken bytes a token (more than a tokenizer packs into one
// but for runs of one character, and eight times the compaction's estimate of four), never below
// kMinHistoryWindow (a short log is read whole whatever its model) nor above
// kMaxHistoryWindow, which is also the window of a model whose context is not known.
constexpr std::uint64_t kHistoryBytesPerToken = 32;
constexpr std::uint64_t kMinHistoryWindow = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxHistoryWindow = std::uint64_t{64} << 20;

// The run's context_window, else that of the model of the run's name in the configured model
// catalogue (the providers' models of config.toml), else 0 when it is not known.
std::uint32_t modelContextWindow(const stageEnv& env, const runRequest& req, const runShape& shape) {
  if (req.wire.ContextWindow > 0) return req.wire.ContextWindow;
  auto loaded = config::StoreForDataDir(env.opts.DataDir).LoadIfExists();
  if (!loaded || !loaded->Exists) return 0;
  const std::string_view model = base::TrimSpace(shape.provider_cfg.Model);
  for (const config::ProviderConfig& p : loaded->Config.Providers) {
    for (const config::ModelConfig& m : p.Models) {
      if (m.Name == model && m.ContextWindow.value_or(0) > 0) return *m.ContextWindow;
    }
  }
  return 0;
}

std::uint64_t historyWindow(std::uint32_t context_window) {
  if (context_window == 0) return kMaxHistoryWindow;
  return std::clamp<std::uint64_t>(context_window * kHistoryBytesPerToken, kMinHistoryWindow, kMaxHistoryWindow);
}

// A user's own message, where a history may begin: no tool result without its call before it.
bool startsATurn(const provider::Message& m) {
  if (m.Role != "user") return false;
  if (!m.UserContent.IsBlocks) return true;
  return std::none_of(m.UserContent.Blocks.begin(), m.UserContent.Blocks.end(),
                      [](const provider::UserContentBlock& b) { return b.Type == "tool_result"; });
}

// What the window counts for a message: its bytes, each image at the token cost the model
// counts for it (compaction's estimate) rather than at its inline data, many times more.
constexpr std::uint64_t kImageWindowBytes = 1000 * kHistoryBytesPerToken;

std::uint64_t windowBytes(const provider::Message& m) {
  std::uint64_t images = 0, data = 0;
  const auto image = [&](const std::optional<provider::ImageSource>& src) {
    if (!src) return;
    ++images;
    data += src->Data.size();
  };
  for (const provider::ContentBlock& b : m.AssistantContent) image(b.Source);
  for (const provider::UserContentBlock& b : m.UserContent.Blocks) {
    image(b.Source);
    for (const provider::ToolResultBlock& r : b.Content.Blocks) image(r.Source);
  }
  const std::uint64_t bytes = provider::ApproxMessageJSON(m), counted = images * kImageWindowBytes;
  return bytes - std::min(bytes, data) + counted;
}

// The inline data of a history's images that a run sends: the newest images within it, older
// ones replaced by a note. Below the 32 MB a request may carry to the strictest provider, with
// room for the text beside them.
constexpr std::uint64_t kMaxHistoryImageBytes = std::uint64_t{24} << 20;
constexpr std::string_view kOmittedImageNote = "[Historical image omitted from model context]";

std::uint64_t imageData(const std::optional<provider::ImageSource>& src) { return src ? src->Data.size() : 0; }

// The inline data of m's images; with `strip`, each image is replaced by the note.
std::uint64_t messageImages(provider::Message& m, bool strip) {
  std::uint64_t data = 0;
  for (provider::ContentBlock& b : m.AssistantContent) {
    if (!b.Source) continue;
    data += imageData(b.Source);
    if (strip) b = provider::ContentBlock{.Type = "text", .Text = std::string(kOmittedImageNote)};
  }
  for (provider::UserContentBlock& b : m.UserContent.Blocks) {
    if (b.Source) {
      data += imageData(b.Source);
      if (strip) b = provider::UserContentBlock{.Type = "text", .Text = std::string(kOmittedImageNote)};
    }
    for (provider::ToolResultBlock& r : b.Content.Blocks) {
      if (!r.Source) continue;
      data += imageData(r.Source);
      if (strip) r = provider::ToolResultBlock{.Type = "text", .Text = std::string(kOmittedImageNote)};
    }
  }
  return data;
}

// The newest records of the log into out, oldest first, read back from its end once, each
// decoded as it is met, until they fill the window: they count `window` (an image at its token
// cost) and a user's message is among them, or they count kMaxHistoryWindow. Of the images read,
// the newest within kMaxHistoryImageBytes of data keep it and the older ones become the note.
base::Status readHistoryTail(const stageEnv& env, session::Store& store, const std::string& session_id,
                             std::uint64_t window, std::vector<provider::Message>& out, std::uint64_t& left_out) {
  out.clear();
  left_out = 0;
  std::uint64_t held = 0, counted = 0;
  bool stripping = false, turn_read = false;
  std::string text;
  auto st = store.AppendEachMessageFromEnd(
      env.ctx, session_id, text,
      [&](std::size_t mark) -> base::Result<bool> {
        auto m = base::FromJSON<provider::Message>(std::string_view(text).substr(mark));
        text.resize(mark);
        if (!m) return std::unexpected(m.error());
        if (!stripping) {
          const std::uint64_t data = messageImages(*m, false);
          stripping = held + data > kMaxHistoryImageBytes;
          if (!stripping) held += data;
        }
        if (stripping) (void)messageImages(*m, true);
        counted += windowBytes(*m);
        turn_read = turn_read || startsATurn(*m);
        out.push_back(std::move(*m));
        return counted < kMaxHistoryWindow && (counted < window || !turn_read);
      },
      // The images older than those kept become the note: their data is not even read.
      &left_out, &stripping);
  if (!st) return std::unexpected(RunError(-3, "session load failed: " + st.error().Message()));
  std::reverse(out.begin(), out.end());
  return base::OkStatus();
}

void reportHistoryCut(const stageEnv& env, const std::string& session_id, std::uint64_t window,
                      std::uint64_t left_out, std::size_t left_out_messages, std::size_t kept_messages) {
  logging::Default().Warn("session history is longer than the model's window; its oldest messages are left out",
                          "session_id", session_id, "window_bytes", window, "left_out_bytes", left_out,
                          "left_out_messages", static_cast<std::int64_t>(left_out_messages));
  if (!env.opts.Emit) return;
  using kernel::EventValue;
  const auto num = [](std::uint64_t n) { return EventValue::Int(static_cast<std::int64_t>(n)); };
  (void)env.opts.Emit("history_window", EventValue::Object({{"session_id", EventValue::String(session_id)},
                                                            {"window_bytes", num(window)},
                                                            {"left_out_bytes", num(left_out)},
                                                            {"left_out_messages", num(left_out_messages)},
                                                            {"kept_messages", num(kept_messages)}}));
}

// The session's history as loadSession reads it, of the newest records of the log only, each
// message decoded as it is read: a run never holds more of a long log than its model could be
// sent. The log is read from its end as far back as the window counts (an image at its token
// cost), and further until a user's message is among what was read, up to kMaxHistoryWindow
// as the window counts it; of the images read, the newest within kMaxHistoryImageBytes of data
// keep it and the older ones become a note, so that a long screenshot session keeps its
// steps, its start and the request within what a provider takes. A history cut so begins at
// the oldest user's message from which on the rest fits the window or, when none does, at the
// newest one, so that the turn the run goes on from is kept whole; the cut is told in the run's
// events.
base::Result<std::vector<provider::Message>> loadSessionWindow(const stageEnv& env, session::Store& store,
                                                               const std::string& session_id, std::uint64_t window) {
  std::vector<provider::Message> out;
  std::uint64_t left_out = 0;
  MOLVEK_RETURN_IF_ERROR(readHistoryTail(env, store, session_id, window, out, left_out));
  // From the newest back: the oldest place to begin that fits, else the newest place at all.
  std::optional<std::size_t> fits, newest;
  std::uint64_t kept = 0;
  for (std::size_t i = out.size(); i-- > 0;) {
    kept += windowBytes(out[i]);
    if (!startsATurn(out[i]) && !(i == 0 && left_out == 0)) continue;
    if (!newest) newest = i;
    if (kept <= window) fits = i;
  }
  const std::size_t first = fits ? *fits : newest ? *newest : out.size();
  if (first == 0 && left_out == 0) return out;
  reportHistoryCut(env, session_id, window, left_out, first, out.size() - first);
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first));
  return out;
}

}  // namespace

base::Status readParams(const stageEnv& env, runRequest& req) {
  req.params = base::TrimSpace(env.raw_params.view());
  if (req.params.empty() || req.params == "null") return std::unexpected(base::Error("missing params"));

  // The params are decoded once, into their members (here unless the caller did) and the typed
  // record; every later stage reads those two, so a check and the action it guards see one key
  // alike.
  // Its members' keys are folded as the record matches them (DecodeRunParamMap).
  req.raw = req.decoded_params ? std::move(*req.decoded_params) : DecodeRunParamMap(req.params);
  req.decoded_params.reset();
  // The parent run as received; a child's params are then made whole from its parent's.
  req.probe = ProbeParentRun(req.raw);
  req.parent_kind = req.probe ? req.probe->Kind : "";
  req.async_sub_agent_child = req.parent_kind == "sub-agent";
  req.principal = tools::CallbackScopeFrom(env.ctx).Principal;
  if (RawParam(req.raw, "parent_run") != nullptr) {
    auto whole = InheritChildParams(req.raw, req.principal);
    if (!whole) return std::unexpected(RunError(-2, whole.error().Message()));
    req.inherited = std::move(*whole);
    req.params = req.inherited;
    req.raw = DecodeRunParamMap(req.params);
  }

  auto decoded = DecodeRunRequestWire(req.params);
  if (!decoded) return std::unexpected(base::Wrap(decoded.error(), "invalid params"));
  req.wire = std::move(*decoded);
  // A configuration path that names a pipe or a device ends the run here, before any reader
  // of it could block on it.
  if (base::Status st = tools::CheckToolConfigPath(req.raw); !st)
    return std::unexpected(RunError(-2, st.error().Message()));

  MOLVEK_ASSIGN_OR_RETURN(req.hosted_history, parseHostedHistoryEnabled(req.raw));
  MOLVEK_ASSIGN_OR_RETURN(req.host_gate, tools::parseHostToolGate(req.raw));
  auto emit_skill = req.raw.find("emit_skill");
  auto facts = registry::ParseEmitSkillRunFactsMember(emit_skill == req.raw.end() ? nullptr : &emit_skill->second);
  if (!facts) return std::unexpected(RunError(-2, facts.error().Message()));
  req.emit_facts = std::move(*facts);
  return base::OkStatus();
}

base::Status choosePreset(const stageEnv& env, const runRequest& req, runShape& shape) {
  shape.preset = "none";
  if (!env.opts.Stateless) {
    shape.preset = base::ToLower(base::TrimSpace(req.wire.Preset));
    if (shape.preset.empty()) shape.preset = "desktop";
    if (shape.preset != "none" && shape.preset != "desktop") {
      return std::unexpected(
          base::Errorf("unsupported preset %q (expected %q or %q)", req.wire.Preset, "none", "desktop"));
    }
  }
  shape.desktop = shape.preset == "desktop";

  MOLVEK_ASSIGN_OR_RETURN(shape.provider_cfg,
                          ResolveProviderConfigFromWire(req.wire, env.opts.Stateless, env.opts.DataDir));
  return base::OkStatus();
}

base::Status shapeRun(const stageEnv& env, const runRequest& req, runShape& shape) {
  MOLVEK_ASSIGN_OR_RETURN(shape.hosted_run,
                          setupHostedRun(req.raw, req.wire, env.opts.ChildRun || req.async_sub_agent_child));
  shape.hosted = shape.hosted_run != nullptr;
  shape.headless = env.opts.Headless && !shape.hosted && !env.opts.Stateless && !env.opts.ChildRun && shape.desktop;
  shape.start_entry = shape.headless && env.opts.StartEntry;
  shape.run_entry = shape.headless && !env.opts.StartEntry;
  if (shape.run_entry) {
    auto it = req.raw.find("tool_timeout_ms");
    MOLVEK_ASSIGN_OR_RETURN(shape.tool_timeout,
                            parseHeadlessToolTimeout(it == req.raw.end() ? std::string_view() : it->second.view()));
  }
  MOLVEK_ASSIGN_OR_RETURN(shape.headless_loop,
                          setupHeadlessLoop(env.opts, req.wire, req.raw, shape.hosted, shape.provider_cfg));
  return base::OkStatus();
}

// The caller's text, or the preset that `prompt` names around its slots.
base::Status basePrompt(const runRequest& req, const runShape& shape, runPrompt& prompt) {
  MOLVEK_ASSIGN_OR_RETURN(prompt.system_prompt,
                          assembleSystemPrompt(req.wire.SystemPrompt.view(), req.wire.Prompt.view(), !shape.hosted));
  return base::OkStatus();
}

base::Status collectMessages(const stageEnv& env, const runRequest& req, runShape& shape, runHistory& history) {
  shape.session_id = trimmed(req.wire.SessionID);
  shape.child_run = env.opts.ChildRun || req.async_sub_agent_child;
  // A top-level run is remembered for its children, with the origin of its chain (the owner:
  // bot callers come with the bot runtime).
  shape.remembered = !shape.child_run && !env.opts.Stateless && !shape.session_id.empty();
  shape.persist_session = !env.opts.Stateless && shape.desktop && !shape.session_id.empty() && env.opts.SessionStore &&
                          req.wire.PersistSession.value_or(true);
  std::optional<std::string> user_text = req.wire.Message;
  if (!user_text) user_text = JSONStringValue(req.wire.Prompt.view());
  // Runs whose steps are appended as they end (a bot's dispatched child among them), and the
  // callers that keep a run's turn in its session themselves once it ends.
  const bool caller_keeps = req.wire.StepCheckpoint || rawIsJSONTrue(req.raw, "channel_turn") ||
                            req.parent_kind == "cron" || req.parent_kind == "sub-agent";
  shape.keeps_turn = shape.persist_session || (caller_keeps && !env.opts.Stateless && shape.desktop &&
                                               !shape.session_id.empty() && env.opts.SessionStore);
  // What the append at the run's end would refuse (an id too long, another id's log, a session
  // pending deletion, a log with no room for the turn) is refused now, before the model is
  // called. The room kept is the new message and one reply at its bound, with their records;
  // before each later model call, the run's messages so far and one more reply.
  if (shape.keeps_turn) {
    if (auto* p = dynamic_cast<sessionManagerProvider*>(env.opts.SessionStore.get()); p && p->SessionManager()) {
      session::Store store = p->SessionManager()->StoreForSessionsDir(req.wire.SessionsDir);
      MOLVEK_RETURN_IF_ERROR(store.EnsureSessionNotDeleted(env.ctx, shape.session_id));
      constexpr std::size_t kRecordRoom = 1024;
      const std::size_t user = (user_text ? user_text->size() : 0) + kRecordRoom;
      if (base::Status st = store.CheckRoom(env.ctx, shape.session_id, user + provider::kMaxReplyBytes + kRecordRoom); !st) {
        return std::unexpected(RunError(-3, st.error().Message()));
      }
      // The run's messages the log does not hold yet come counted as it will store them. A run
      // with step checkpoints has appended its message and each step as it ended: the log then
      // needs room for the results about to join, if any, and the next reply.
      const bool appended = req.wire.StepCheckpoint;
      shape.room_for_step = [store, id = shape.session_id, user, appended, ctx = env.ctx](std::size_t bytes,
                                                                                          std::size_t count) mutable {
        const std::size_t turn = (appended ? 0 : user) + bytes + count * kRecordRoom;
        return store.CheckRoom(ctx, id, turn + provider::kMaxReplyBytes + kRecordRoom);
      };
    }
  }
  if (!req.wire.Messages.empty()) {
    history.messages = req.wire.Messages;
  } else if (!env.opts.Stateless && shape.desktop && !shape.session_id.empty() && env.opts.SessionStore &&
             !rawIsJSONTrue(req.raw, "channel_turn")) {
    auto* p = dynamic_cast<sessionManagerProvider*>(env.opts.SessionStore.get());
    if (p != nullptr && p->SessionManager()) {
      session::Store store = p->SessionManager()->StoreForSessionsDir(req.wire.SessionsDir);
      MOLVEK_ASSIGN_OR_RETURN(history.messages,
                              loadSessionWindow(env, store, shape.session_id,
                                                historyWindow(modelContextWindow(env, req, shape))));
    } else {
      MOLVEK_ASSIGN_OR_RETURN(history.messages,
                              loadSession(env.ctx, *env.opts.SessionStore, shape.session_id, req.wire.SessionsDir));
    }
  }

  // User message.
  if (user_text && !user_text->empty()) {
    history.appended = provider::NewUserTextMessage(*user_text);
    history.messages.push_back(*history.appended);
  }
  return base::OkStatus();
}

// The compaction switch, then the preconditions of a history the host keeps.
base::Status checkHistoryPreconditions(const runRequest& req, const runShape& shape, const runHistory& history) {
  bool compaction_enabled = false;
  if (req.wire.ContextWindow != 0) {
    MOLVEK_ASSIGN_OR_RETURN(agentCompaction c, resolveAgentCompaction(req.raw, req.wire.ContextWindow));
    compaction_enabled = c.Enabled;
  }
  MOLVEK_RETURN_IF_ERROR(validateHostedHistoryRun(req.raw, req.wire, req.hosted_history, history.messages.size(),
                                                  shape.persist_session, compaction_enabled));
  if (req.hosted_history) MOLVEK_RETURN_IF_ERROR(rejectHostedHistoryContext(req.raw));

  if (history.messages.empty() && !req.hosted_history) {
    return std::unexpected(base::Error("missing params.messages or params.message"));
  }
  return base::OkStatus();
}

}  // namespace molvek::assembly
