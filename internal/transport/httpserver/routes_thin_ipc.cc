// The thin local routes: the hook list and hook state, the hook runs, a session's plan state,
// the conversation image store, the sub-agents of a parent session, and the legacy child-task
// history with its migration. Each checks its input and answers one service's result. Every
// folder or file a request names must lie in this process's data folders.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agenthost/services.h"
#include "internal/agenthost/subagent_registry.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/engine/method.h"
#include "internal/hooks/hooks_file.h"
#include "internal/hooks/methods.h"
#include "internal/hooks/run_store.h"
#include "internal/session/images.h"
#include "internal/session/manager.h"
#include "internal/session/migrate_child_tasks.h"
#include "internal/tools/collab/plan_tools.h"
#include "internal/transport/httpserver/routes_chat.h"
#include "internal/transport/httpserver/routes_plugins.h"
#include "internal/transport/httpserver/routes_recovery.h"
#include "internal/transport/httpserver/routes_session_meta.h"

namespace molvek::transport::httpserver {
namespace {

struct setHookEnabledRequest {
  std::string key;
  std::optional<bool> enabled;
};
struct trustHookRequest {
  std::string key;
  std::string current_hash;
};
struct hookRunsReply {
  std::vector<hooks::HookRunSummary> runs;
};
struct planParams {
  std::string session_id;
  std::string sessions_dir;
  std::string images_dir;
};
struct saveImageRequest {
  std::string conversation_id;
  std::string media_type;
  std::string data;
  std::string images_dir;
};
struct imageRefReply {
  std::string ref;
};
struct thinOKReply {
  bool ok = true;
};
struct childHistoryReply {
  std::vector<session::ChildTaskHistoryEntry> entries;
};
struct migrateChildTasksBody {
  std::string homeDir;
  std::vector<std::string> sessionsDirs;
  std::vector<std::string> extraLegacyDirs;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;
using molvek::base::kOmitEmpty;

MOLVEK_HTTP_RECORD(setHookEnabledRequest, JsonField("key", &T::key), JsonField("enabled", &T::enabled));
MOLVEK_HTTP_RECORD(trustHookRequest, JsonField("key", &T::key), JsonField("current_hash", &T::current_hash));
MOLVEK_HTTP_RECORD(hookRunsReply, JsonField("runs", &T::runs));
MOLVEK_HTTP_RECORD(planParams, JsonField("session_id", &T::session_id),
                   JsonField("sessions_dir", &T::sessions_dir, kOmitEmpty),
                   JsonField("images_dir", &T::images_dir, kOmitEmpty));
MOLVEK_HTTP_RECORD(saveImageRequest, JsonField("conversation_id", &T::conversation_id),
                   JsonField("media_type", &T::media_type), JsonField("data", &T::data),
                   JsonField("images_dir", &T::images_dir));
MOLVEK_HTTP_RECORD(imageRefReply, JsonField("ref", &T::ref));
MOLVEK_HTTP_RECORD(thinOKReply, JsonField("ok", &T::ok));
MOLVEK_HTTP_RECORD(childHistoryReply, JsonField("entries", &T::entries));
MOLVEK_HTTP_RECORD(migrateChildTasksBody, JsonField("homeDir", &T::homeDir), JsonField("sessionsDirs", &T::sessionsDirs),
                   JsonField("extraLegacyDirs", &T::extraLegacyDirs));

namespace molvek::transport::httpserver {
namespace {

using engine::Engine;

constexpr std::size_t kMaxHookBodyBytes = 1048576;

// Refuses a stateless engine (whose server never mounts these routes) with 409.
bool ensureLocalThinIPCMode(base::ResponseWriter& w, const Engine& eng, std::string_view service) {
  if (eng.Mode() != engine::kModeStateless) return true;
  writeErrorJSON(w, 409, std::string(service) + "_unavailable",
                 std::string(service) + " service is unavailable in stateless mode");
  return false;
}

std::string resolveImagesDir(const Engine& eng, std::string_view override_dir) {
  const std::string_view dir = base::TrimSpace(override_dir);
  return dir.empty() ? chatDefaultImagesDir(eng) : std::string(dir);
}

// The hook bodies: at most 1 MiB is read; a longer one cannot be decoded.
template <class T>
bool readHookBody(base::ResponseWriter& w, base::ServerRequest& r, T& out) {
  auto body = r.Body(kMaxHookBodyBytes);
  if (!body && !base::Is(body.error(), base::ErrRequestBodyTooLarge())) {
    writeErrorJSON(w, 400, "invalid_request", "read body: " + body.error().Message());
    return false;
  }
  if (!body) {
    writeErrorJSON(w, 400, "invalid_request", "invalid JSON body: unexpected end of JSON input");
    return false;
  }
  if (auto st = base::FromJSON(*body, out); !st) {
    writeErrorJSON(w, 400, "invalid_request", "invalid JSON body: " + st.error().Message());
    return false;
  }
  return true;
}

void writeHookError(base::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, hooks::ErrHookInvalidInput())) {
    writeErrorJSON(w, 400, "invalid_request", err.Message());
  } else {
    writeErrorJSON(w, 500, "internal_error", err.Message());
  }
}

void handleListHooks(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (!ensureLocalThinIPCMode(w, eng, "hooks")) return;
  auto cfg = resolvePluginsConfigPath(w, eng, r);
  if (!cfg) return;
  const std::string_view cwd = queryValue(r, "cwd");
  writeJSON(w, 200, hooks::discoverHooks(*cfg, cwd.empty() ? std::nullopt : std::optional<std::string>(cwd)));
}

void handleSetHookEnabled(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (!ensureLocalThinIPCMode(w, eng, "hooks")) return;
  auto cfg = resolvePluginsConfigPath(w, eng, r);
  if (!cfg) return;
  setHookEnabledRequest req;
  if (!readHookBody(w, r, req)) return;
  if (base::TrimSpace(req.key).empty()) return writeErrorJSON(w, 400, "HOOKS_INVALID_KEY", "key is required");
  if (!req.enabled) return writeErrorJSON(w, 400, "HOOKS_INVALID_ENABLED", "enabled must be a boolean");
  if (auto st = hooks::SetHookEnabled(*cfg, req.key, *req.enabled); !st) return writeHookError(w, st.error());
  writeJSON(w, 200, hooks::HookEnabledReply{.enabled = *req.enabled, .key = req.key});
}

void handleTrustHook(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (!ensureLocalThinIPCMode(w, eng, "hooks")) return;
  auto cfg = resolvePluginsConfigPath(w, eng, r);
  if (!cfg) return;
  trustHookRequest req;
  if (!readHookBody(w, r, req)) return;
  if (base::TrimSpace(req.key).empty()) return writeErrorJSON(w, 400, "HOOKS_INVALID_KEY", "key is required");
  if (base::TrimSpace(req.current_hash).empty()) {
    return writeErrorJSON(w, 400, "HOOKS_INVALID_HASH", "current_hash is required");
  }
  if (auto st = hooks::TrustHook(*cfg, req.key, req.current_hash); !st) return writeHookError(w, st.error());
  writeJSON(w, 200, hooks::HookTrustReply{.key = req.key, .trusted_hash = req.current_hash});
}

void handleListHookRuns(Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  if (!ensureLocalThinIPCMode(w, eng, "hooks")) return;
  writeJSON(w, 200, hookRunsReply{hooks::List(eng.HookRuns().get())});
}

void handleGetPlanState(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (!ensureLocalThinIPCMode(w, eng, "plan")) return;
  const std::string_view id = base::TrimSpace(r.PathValue("sessionId"));
  if (id.empty()) return writeErrorJSON(w, 400, "PLAN_INVALID_SESSION_ID", "sessionId is required");
  const auto& mgr = eng.SessionManager();
  if (!mgr) return writeErrorJSON(w, 503, "plan_unavailable", "session manager unavailable");
  const planParams params{std::string(id), std::string(queryValue(r, "sessions_dir")),
                          std::string(queryValue(r, "images_dir"))};
  if (!checkClientDirs(w, eng, params.sessions_dir, params.images_dir)) return;
  auto raw = base::ToJSON(params);
  if (!raw) return writeErrorJSON(w, 500, "PLAN_STATE_FAILED", raw.error().Message());
  auto history = mgr->LoadHistory(r.Ctx(), base::RawJSON(std::move(*raw)), id);
  if (!history) {
    return writeErrorJSON(w, 500, "PLAN_STATE_FAILED", "failed to load session history: " + history.error().Message());
  }
  writeJSON(w, 200, tools::FoldPlanState(tools::ExtractPlanUpdates(*history)));
}

void handleDeleteConversationImages(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (!ensureLocalThinIPCMode(w, eng, "images")) return;
  const std::string_view id = base::TrimSpace(r.PathValue("conversationId"));
  if (id.empty()) return writeErrorJSON(w, 400, "invalid_request", "conversationId is required");
  const std::string_view dir = queryValue(r, "images_dir");
  if (!checkClientDirs(w, eng, "", dir)) return;
  if (auto st = session::DeleteConversation(resolveImagesDir(eng, dir), id); !st) {
    return writeErrorJSON(w, 500, "image_delete_failed", st.error().Message());
  }
  writeJSON(w, 200, thinOKReply{});
}

agenthost::SubAgentRegistry* subAgentRegistry(const Engine& eng) {
  const auto& host = eng.AgentHost();
  return host ? host->SubAgentRegistry.get() : nullptr;
}

void handleGetSubAgents(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (!ensureLocalThinIPCMode(w, eng, "sub_agents")) return;
  const std::string parent(queryValue(r, "parent_session_id"));
  if (parent.empty()) return writeErrorJSON(w, 400, "invalid_request", "parent_session_id is required");
  agenthost::SubAgentRegistry* reg = subAgentRegistry(eng);
  if (reg == nullptr) return writeJSON(w, 200, agenthost::SubAgentSessionSnapshot{.ParentSessionID = parent});
  agenthost::SubAgentSessionSnapshot snap = reg->SnapshotByParentSession(parent);
  // The children of another token holder's live runs are not this caller's to see.
  const std::string principal = engine::CallbackScopeFrom(r.Ctx()).Principal;
  std::set<std::string> others;
  for (const auto& c : reg->liveChildrenOfSession(parent)) others.insert(c.ID);
  for (const auto& c : reg->liveChildrenOfSession(parent, std::string_view(principal))) others.erase(c.ID);
  if (!others.empty()) {
    std::erase_if(snap.Children, [&others](const agenthost::SubAgentInfo& c) { return others.contains(c.ID); });
    snap.Waiting = snap.Waiting && std::any_of(snap.Children.begin(), snap.Children.end(), [](const auto& c) {
                     return agenthost::IsUnfinishedStatus(c.Status);
                   });
  }
  writeJSON(w, 200, snap);
}

void handleStopSubAgent(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (!ensureLocalThinIPCMode(w, eng, "sub_agents")) return;
  const std::string child(base::TrimSpace(r.PathValue("childId")));
  if (child.empty()) return writeErrorJSON(w, 400, "invalid_request", "childId is required");
  agenthost::SubAgentRegistry* reg = subAgentRegistry(eng);
  if (reg == nullptr) return writeErrorJSON(w, 503, "sub_agents_unavailable", "sub_agent registry unavailable");
  // Only a child of the caller's own runs can be stopped.
  const std::string principal = engine::CallbackScopeFrom(r.Ctx()).Principal;
  if (const std::string err = reg->stopChild(child, true, std::string_view(principal)); !err.empty()) {
    const bool unknown = err.find("unknown child_id") != std::string::npos;
    return writeErrorJSON(w, unknown ? 404 : 500, unknown ? "unknown_child_id" : "sub_agent_stop_failed", err);
  }
  writeJSON(w, 200, thinOKReply{});
}

void handleListChildTaskHistory(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (!ensureLocalThinIPCMode(w, eng, "child_task_history")) return;
  const std::string_view given = queryValue(r, "molvek_home");
  if (!requireKnownPath(w, eng, "molvek_home", given)) return;
  const std::string home = given.empty() ? session::LegacyChildTaskHomeDir() : std::string(given);
  childHistoryReply reply{session::ReadChildTaskHistory(base::Join(home, "child-task-history.json"))};
  const std::string_view parent = queryValue(r, "parent_session_id");
  if (!parent.empty()) {
    std::erase_if(reply.entries, [parent](const auto& e) { return e.ParentSessionID != parent; });
    const auto& mgr = eng.SessionManager();
    if (!mgr) return writeErrorJSON(w, 500, "history_unavailable", "session manager unavailable");
    auto children = mgr->ListSubAgentHistory(r.Ctx(), "", parent, eng.ProcessEpoch());
    if (!children) return writeErrorJSON(w, 500, "history_unavailable", children.error().Message());
    reply.entries.insert(reply.entries.end(), children->begin(), children->end());
  }
  writeJSON(w, 200, reply);
}

void handleMigrateChildTaskHistory(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  if (!ensureLocalThinIPCMode(w, eng, "child_task_history")) return;
  migrateChildTasksBody body;
  if (!readLimitedJSONBody(w, r, body)) return;
  // The migration copies and rewrites files in every folder it is given.
  if (!requireKnownPath(w, eng, "homeDir", body.homeDir)) return;
  for (const std::string& dir : body.sessionsDirs) {
    if (!requireKnownPath(w, eng, "sessionsDirs", dir)) return;
  }
  for (const std::string& dir : body.extraLegacyDirs) {
    if (!requireKnownPath(w, eng, "extraLegacyDirs", dir)) return;
  }
  const std::string_view home = base::TrimSpace(body.homeDir);
  session::LegacyChildTaskMigrationOptions options;
  if (const auto& mgr = eng.SessionManager()) options.Meta = mgr->MetaStore().get();
  writeJSON(w, 200,
            session::MigrateLegacyChildTaskHistory(home.empty() ? session::LegacyChildTaskHomeDir() : std::string(home),
                                                   body.sessionsDirs, body.extraLegacyDirs, options));
}

}  // namespace

void Server::registerThinIPCRoutes() {
  mount("GET /v1/hooks", handleListHooks);
  mount("PATCH /v1/hooks/enabled", handleSetHookEnabled);
  mount("POST /v1/hooks/trust", handleTrustHook);
  mount("GET /v1/hooks/runs", handleListHookRuns);
  mount("GET /v1/plans/{sessionId}", handleGetPlanState);
  // The body limit of an image is the server's own.
  handle(
      "POST /v1/images",
      [this](base::ResponseWriter& w, base::ServerRequest& r) {
        if (!ensureLocalThinIPCMode(w, *eng_, "images")) return;
        auto body = r.Body(static_cast<std::size_t>(limits_.MaxBodyBytes));
        if (!body) {
          if (base::Is(body.error(), base::ErrRequestBodyTooLarge())) {
            return writeErrorJSON(w, 413, "body_too_large", "image request exceeds maximum body size");
          }
          return writeErrorJSON(w, 400, "invalid_request", "read body: " + body.error().Message());
        }
        saveImageRequest req;
        if (auto st = base::FromJSON(*body, req); !st) {
          return writeErrorJSON(w, 400, "invalid_request", "invalid JSON body: " + st.error().Message());
        }
        if (base::TrimSpace(req.conversation_id).empty()) {
          return writeErrorJSON(w, 400, "invalid_request", "conversation_id is required");
        }
        if (base::TrimSpace(req.media_type).empty()) {
          return writeErrorJSON(w, 400, "invalid_request", "media_type is required");
        }
        if (req.data.empty()) return writeErrorJSON(w, 400, "invalid_request", "data is required");
        if (!checkClientDirs(w, *eng_, "", req.images_dir)) return;
        auto ref = session::Save(resolveImagesDir(*eng_, req.images_dir), req.conversation_id, req.media_type, req.data);
        if (!ref) {
          const std::string& msg = ref.error().Message();
          return writeErrorJSON(w, msg.starts_with("Base64 decode error:") ? 400 : 500,
                                msg.starts_with("Base64 decode error:") ? "invalid_image_data" : "image_save_failed",
                                msg);
        }
        writeJSON(w, 200, imageRefReply{*ref});
      });
  mount("DELETE /v1/images/conversations/{conversationId}", handleDeleteConversationImages);
  mount("GET /v1/sub-agents", handleGetSubAgents);
  mount("POST /v1/sub-agents/{childId}/stop", handleStopSubAgent);
  mount("GET /v1/child-task-history", handleListChildTaskHistory);
  mount("POST /v1/child-task-history/migrate", handleMigrateChildTaskHistory);
}

}  // namespace molvek::transport::httpserver
