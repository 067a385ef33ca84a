// What a session leaves outside its log, and who may name the folders a request works in:
// the clean-up of turn-queue, recap and attachment-copy artifacts (every item tried, each
// failure reported), and the check that a client's sessions or images folder is one the
// process knows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::session {

struct SessionAttachmentCleanupTarget {
  std::string SessionID;
  std::string Workspace;
};

struct SessionLifecycleCleanupRequest {
  std::string SessionsDir;
  std::vector<std::string> SessionIDs;
  bool DeleteTurnQueues = false;
  bool DeleteRecaps = false;
  std::vector<SessionAttachmentCleanupTarget> AttachmentTargets;
};

struct SessionCleanupFailure {
  std::string Kind;  // "queue", "recap" or "attachments"
  std::string SessionID;
  std::string Message;
};

struct SessionLifecycleCleanupResult {
  bool OK = true;
  std::vector<SessionCleanupFailure> Failures;
};

// Removes one session's side file in a sessions folder.
using SessionFileRemover = std::function<base::Status(std::string_view folder, std::string_view session_id)>;

struct ArtifactRemovers {
  SessionFileRemover TurnQueue;  // queues are left alone when unset
  SessionFileRemover Recap;      // recaps are left alone when unset
};

// Every item of the request tried in order; the folder is the resolved sessions folder.
SessionLifecycleCleanupResult CleanupSessionArtifactsIn(std::string_view folder,
                                                        const SessionLifecycleCleanupRequest& request,
                                                        const ArtifactRemovers& removers);

// Removes <canonical workspace>/.molvek/tmp/chat-attachments/<sha256 of the session id>.
base::Status DeleteWorkspaceContainedAttachmentCopies(std::string_view workspace, std::string_view session_id);

// The lower-case hexadecimal SHA-256 of the bytes.
std::string SHA256Hex(std::string_view bytes);

// Whether target is parent or lies below it, lexically.
bool isSubPathInside(std::string_view parent, std::string_view target);

// The given folder when it names (after lexical cleaning) one of the known ones; otherwise the
// error "<param> is not a known <what> folder: <folder>".
base::Result<std::string> RequireKnownFolder(std::string_view param, std::string_view what, std::string_view folder,
                                             const std::vector<std::string>& known);

// Whether a caller may make root a folder of its sessions or images: the reason why not
// ("is the root folder", "is a system folder", "encloses the data folder", "is or encloses the
// home folder"), else whether root lies inside the data folder (links resolved on both sides),
// the only place where a missing root may be created.
base::Result<bool> CheckCallerRoot(std::string_view root, std::string_view data_dir);

}  // namespace molvek::session

template <>
struct molvek::base::JsonFields<molvek::session::SessionAttachmentCleanupTarget> {
  using T = molvek::session::SessionAttachmentCleanupTarget;
  static constexpr std::string_view kName = "SessionAttachmentCleanupTarget";
  static constexpr auto kFields =
      std::make_tuple(JsonField("session_id", &T::SessionID), JsonField("workspace", &T::Workspace, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::session::SessionLifecycleCleanupRequest> {
  using T = molvek::session::SessionLifecycleCleanupRequest;
  static constexpr std::string_view kName = "SessionLifecycleCleanupRequest";
  static constexpr auto kFields = std::make_tuple(JsonField("sessions_dir", &T::SessionsDir, kOmitEmpty),
                                                  JsonField("session_ids", &T::SessionIDs, kOmitEmpty),
                                                  JsonField("delete_turn_queues", &T::DeleteTurnQueues, kOmitEmpty),
                                                  JsonField("delete_recaps", &T::DeleteRecaps, kOmitEmpty),
                                                  JsonField("attachment_targets", &T::AttachmentTargets, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::session::SessionCleanupFailure> {
  using T = molvek::session::SessionCleanupFailure;
  static constexpr std::string_view kName = "SessionCleanupFailure";
  static constexpr auto kFields = std::make_tuple(JsonField("kind", &T::Kind), JsonField("sessionId", &T::SessionID),
                                                  JsonField("message", &T::Message));
};

template <>
struct molvek::base::JsonFields<molvek::session::SessionLifecycleCleanupResult> {
  using T = molvek::session::SessionLifecycleCleanupResult;
  static constexpr std::string_view kName = "SessionLifecycleCleanupResult";
  static constexpr auto kFields = std::make_tuple(JsonField("ok", &T::OK), JsonField("failures", &T::Failures));
};
