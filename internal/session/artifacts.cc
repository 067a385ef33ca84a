#include "internal/session/artifacts.h"

#include <openssl/sha.h>

#include <climits>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::session {

std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

namespace {

std::optional<std::string> CanonicalPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

bool isSubPathInside(std::string_view parent, std::string_view target) {
  auto rel = base::Rel(base::Clean(parent), base::Clean(target));
  if (!rel) return false;
  if (*rel == ".") return true;
  if (*rel == ".." || rel->starts_with("../") || base::IsAbs(*rel)) return false;
  return true;
}

base::Status DeleteWorkspaceContainedAttachmentCopies(std::string_view workspace, std::string_view session_id) {
  const std::string_view ws = base::TrimSpace(workspace);
  if (ws.empty() || base::TrimSpace(session_id).empty()) return {};
  auto canonical = CanonicalPath(std::string(ws));
  if (!canonical) return {};
  const std::string target = base::Join(*canonical, ".molvek", "tmp", "chat-attachments", SHA256Hex(session_id));
  if (!isSubPathInside(*canonical, target)) {
    return base::Unexpected(base::Error("attachment cleanup target escapes workspace"));
  }
  return base::RemoveAll(target);
}

SessionLifecycleCleanupResult CleanupSessionArtifactsIn(std::string_view folder,
                                                        const SessionLifecycleCleanupRequest& request,
                                                        const ArtifactRemovers& removers) {
  SessionLifecycleCleanupResult result;
  auto fail = [&](std::string_view kind, std::string_view id, const base::Error& e) {
    result.Failures.push_back({std::string(kind), std::string(id), e.Message()});
  };
  for (const std::string& raw : request.SessionIDs) {
    const std::string_view id = base::TrimSpace(raw);
    if (id.empty()) continue;
    if (request.DeleteTurnQueues && removers.TurnQueue) {
      if (auto st = removers.TurnQueue(folder, id); !st) fail("queue", id, st.error());
    }
    if (request.DeleteRecaps && removers.Recap) {
      if (auto st = removers.Recap(folder, id); !st) fail("recap", id, st.error());
    }
  }
  for (const SessionAttachmentCleanupTarget& t : request.AttachmentTargets) {
    const std::string_view id = base::TrimSpace(t.SessionID);
    if (id.empty() || base::TrimSpace(t.Workspace).empty()) continue;
    if (auto st = DeleteWorkspaceContainedAttachmentCopies(t.Workspace, id); !st) fail("attachments", id, st.error());
  }
  result.OK = result.Failures.empty();
  return result;
}

base::Result<std::string> RequireKnownFolder(std::string_view param, std::string_view what, std::string_view folder,
                                             const std::vector<std::string>& known) {
  if (!folder.empty()) {
    const std::string wanted = base::Clean(folder);
    for (const std::string& k : known) {
      if (!k.empty() && base::Clean(k) == wanted) return std::string(folder);
    }
  }
  return base::Unexpected(base::Errorf("%s is not a known %s folder: %s", param, what, folder));
}

}  // namespace molvek::session
