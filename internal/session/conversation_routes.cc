// The manager's services over a session's conversation block for bots and the engine, the
// artifact clean-up, and the folders a client may name.
#include "internal/base/file_confined.h"
#include "internal/base/own_files.h"
#include "internal/base/strings.h"
#include "internal/logging/logger.h"
#include "internal/session/json_util.h"
#include "internal/session/manager.h"
#include "internal/session/method_util.h"

namespace molvek::session {

// Nullopt means a blank id, no meta store or a meta that cannot be read. A session without a meta
// file gives an empty object instead, and the lookup creates no file.
std::optional<boost::json::object> Manager::LookupSessionConversation(std::string_view sessions_dir,
                                                                      std::string_view session_id) const {
  if (!meta_store_) return std::nullopt;
  const std::string_view id = base::TrimSpace(session_id);
  if (id.empty()) return std::nullopt;
  auto meta = meta_store_->Read(ResolveSessionsDir(sessions_dir), id, "", false);
  if (!meta) return std::nullopt;
  return std::move(meta->Conversation);
}

base::Status Manager::PatchSessionConversation(std::string_view sessions_dir, std::string_view session_id,
                                               const boost::json::object& patch) const {
  const std::string_view id = base::TrimSpace(session_id);
  // An empty patch or a blank id counts as success and returns before the store is touched, so no
  // meta file appears for it.
  if (!meta_store_ || patch.empty() || id.empty()) return {};
  // AllowServerOnlyKeys lets this path set keys such as session_kind, which an update with default
  // options leaves out.
  auto updated = meta_store_->UpdateConversation(
      ResolveSessionsDir(sessions_dir), id, patch,
      {.RetainExplicitEmptyWorkspace = false, .ProcessEpoch = "", .AllowServerOnlyKeys = true});
  if (!updated) return base::Unexpected(updated.error());
  return {};
}

// The presence of localKnowledgeDirs decides, not its value: [] and null refuse the write as well.
// An unreadable meta refuses too, while a session without a meta yet is allowed.
bool Manager::AllowsBotMemoryWrite(std::string_view sessions_dir, std::string_view session_id) const {
  if (!meta_store_ || base::TrimSpace(session_id).empty()) return false;
  auto meta = meta_store_->Read(ResolveSessionsDir(sessions_dir), session_id, "", false);
  return meta && !meta->Conversation.contains("localKnowledgeDirs");
}

SessionLifecycleCleanupResult Manager::CleanupSessionArtifacts(const SessionLifecycleCleanupRequest& request) const {
  ArtifactRemovers removers;
  removers.TurnQueue = [this](std::string_view folder, std::string_view id) {
    return turn_queue_store_->Delete(folder, id);
  };
  removers.Recap = [this](std::string_view folder, std::string_view id) { return recaps_->Delete(folder, id); };
  return CleanupSessionArtifactsIn(ResolveSessionsDir(request.SessionsDir), request, removers);
}

std::vector<std::string> Manager::KnownSessionsDirs() const {
  std::vector<std::string> known{ResolveSessionsDir(""), DefaultSessionsRoot(data_dir_)};
  if (auto cfg = Configured(); cfg && !cfg->root.empty()) known.push_back(cfg->root);
  return known;
}

void Manager::SweepStaleTempFiles() const {
  if (data_dir_.empty()) return;
  // A failure in one folder is logged and the loop goes on to the next, so the caller learns of it
  // through the log alone.
  for (const std::string& dir : {data_dir_, DefaultSessionsRoot(data_dir_)}) {
    // Beneath the held data folder: a folder put in its place loses nothing.
    auto n = base::SweepOwnDeadTempFiles(dir);
    if (!n) logging::Default().Warn("sweeping temporary files failed", "error", n.error().Message());
  }
}

std::vector<std::string> Manager::KnownImagesDirs() const {
  return {ConfiguredImagesDir(), DefaultImagesRoot(data_dir_)};
}

base::Status Manager::CheckClientDirs(const RawJSON& params) const {
  const auto obj = method::DecodeParamsObj(params);
  if (!obj) return {};
  const auto check = [&](std::string_view name, std::string_view kind, auto known) {
    // Every member is visited instead of one key being looked up, because keys match without
    // regard to letter case. With "sessions_dir" naming a known folder and "Sessions_Dir" naming
    // "/", both are checked and the second is refused.
    for (const auto& [key, raw] : obj->members()) {
      // Values that are not JSON strings, such as 7 or null, name no folder and pass.
      if (!base::EqualFold(key, name) || raw.empty() || raw.front() != '"') continue;
      auto dir = detail::DecodeString(raw);
      // Only "" is let through as no choice; "  " is not empty and goes on to the folder check,
      // where it fails.
      if (!dir || dir->empty()) continue;
      // known() runs only once a folder is really named, so requests without one do not build the
      // list.
      if (auto ok = RequireKnownFolder("params." + std::string(name), kind, *dir, known()); !ok) {
        return base::Status(base::Unexpected(MethodError(protocol::ErrInvalidParams, ok.error().Message())));
      }
    }
    return base::Status();
  };
  MOLVEK_RETURN_IF_ERROR(check("sessions_dir", "sessions", [this] { return KnownSessionsDirs(); }));
  return check("images_dir", "images", [this] { return KnownImagesDirs(); });
}

}  // namespace molvek::session
