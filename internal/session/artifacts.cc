/*
 * Removes what sessions leave outside their logs and decides which folders a request may name.
 * CleanupSessionArtifactsIn goes through the session ids with the removers it is handed, then
 * passes each attachment target to DeleteWorkspaceContainedAttachmentCopies, gathering failures in
 * one result instead of stopping. The two folder checks work apart from that: RequireKnownFolder
 * compares cleaned spellings, while CheckCallerRoot also resolves links before it judges a path.
 */
#include "internal/session/artifacts.h"

#include <openssl/sha.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::session {

// Each byte gives two characters, high half first, so 0x0f becomes "0f" and the 32-byte digest is
// always 64 characters long.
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

bool isSubPathInside(std::string_view parent, std::string_view target) { return base::PathWithin(parent, target); }

// A blank workspace or id, or a workspace that can't be resolved or opened, counts as nothing to
// delete and succeeds. Hashing the id makes it a single path component even if it holds "/" or
// "..". The hash covers the id as given, surrounding blanks included, so callers must pass it in
// the form used when the copies were made; CleanupSessionArtifactsIn passes it trimmed.
base::Status DeleteWorkspaceContainedAttachmentCopies(std::string_view workspace, std::string_view session_id) {
  const std::string_view ws = base::TrimSpace(workspace);
  if (ws.empty() || base::TrimSpace(session_id).empty()) return {};
  auto canonical = base::RealPath(ws);
  if (!canonical) return {};
  auto root = base::ConfinedDir::Open(*canonical);
  if (!root) return {};
  // Walked from the workspace handle with no link followed: a planted link on the way, or the
  // folder itself swapped for one, names nothing outside the workspace.
  const std::string name = base::Join(".molvek", "tmp", "chat-attachments", SHA256Hex(session_id));
  auto st = root->RemoveAll(name);
  // These three codes share one message; other failures go back to the caller unchanged, and
  // success maps to 0, which matches none of them.
  if (const int err = st ? 0 : base::ErrnoOf(st.error()); err == ELOOP || err == ENOTDIR || err == EXDEV) {
    return base::Unexpected(base::Error("attachment cleanup target escapes workspace"));
  }
  return st;
}

// A side file is removed when its flag is set and its remover is present; blank ids are skipped
// and a repeated id is tried again. The folder argument is used, not request.SessionsDir.
SessionLifecycleCleanupResult CleanupSessionArtifactsIn(std::string_view folder,
                                                        const SessionLifecycleCleanupRequest& request,
                                                        const ArtifactRemovers& removers) {
  SessionLifecycleCleanupResult result;
  // Kind and id are copied because the id is a view into the request, which the result may
  // outlive.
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

// Both sides are cleaned before comparing, so "/a/./b" matches a known "/a/b", but the caller's
// own spelling is returned. Links are not resolved here. An empty folder ends in the error, and
// empty known entries never match.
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

namespace {

// Folders of the system itself: neither they nor anything below them holds sessions.
constexpr std::string_view kSystemTrees[] = {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64",
                                             "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr"};
// Top-level folders that may hold one below them, never be one.
constexpr std::string_view kSystemTops[] = {"/home", "/media", "/mnt", "/opt", "/root", "/srv", "/tmp", "/var"};

}  // namespace

// Both true and false accept the root; a refusal is the error. The data folder test comes first,
// so a root below a data folder that itself sits in a system tree is still accepted. Tops are
// compared for equality and trees by containment: "/var" is refused and "/var/x" passes that test,
// while "/etc/x" is refused.
base::Result<bool> CheckCallerRoot(std::string_view root, std::string_view data_dir) {
  const std::string clean = base::Clean(root);
  auto resolved = base::ResolveExistingPrefix(clean);
  if (!resolved) return base::Unexpected(base::Error("cannot be resolved"));
  std::string data;
  // A blank or unresolvable data folder leaves this empty, which switches off both data folder
  // tests below.
  if (!base::TrimSpace(data_dir).empty()) data = base::ResolveExistingPrefix(base::TrimSpace(data_dir)).value_or("");
  // Inside the data folder: the process's own place, and the only one where it creates folders.
  if (!data.empty() && base::PathWithin(data, *resolved) && *resolved != data) return true;
  // Both spellings are tested because a link may hide the real place: "/srv/x" pointing at "/etc"
  // looks harmless until it is resolved.
  for (const std::string& p : {clean, *resolved}) {
    if (p == "/") return base::Unexpected(base::Error("is the root folder"));
    for (std::string_view top : kSystemTops) {
      if (p == top) return base::Unexpected(base::Error("is a system folder"));
    }
    for (std::string_view tree : kSystemTrees) {
      if (base::PathWithin(tree, p)) return base::Unexpected(base::Error("is a system folder"));
    }
  }
  // A root equal to the data folder lands here too, since the early return above excludes
  // equality.
  if (!data.empty() && base::PathWithin(*resolved, data)) {
    return base::Unexpected(base::Error("encloses the data folder"));
  }
  // With home "/home/u", the root "/home/u" is refused and "/home/u/work" passes. Without a known
  // home folder the test is skipped.
  if (auto home = base::HomeDir(); home) {
    const std::string real_home = base::ResolveExistingPrefix(*home).value_or(base::Clean(*home));
    if (base::PathWithin(*resolved, real_home)) return base::Unexpected(base::Error("is or encloses the home folder"));
  }
  return false;
}

}  // namespace molvek::session
