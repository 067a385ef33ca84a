/*
 * Cleans the fields of a bot record and refuses those that break a rule, with errors built on
 * ErrInvalidInput. Workspace paths take the longest route: ValidateWorkspaceBinding applies the
 * rules of the mode, validateWorkspaceSinglePath settles the spelling, and
 * ValidateSafeWorkspacePath runs checkSingleWorkspacePathSafety on the cleaned path and again on
 * what resolveCanonicalPath makes of it. No state is kept between calls, but the verdict on a path
 * depends on HOME, MOLVEK_DATA_DIR, the user's account entry and the links on disk at that moment.
 */
#include "internal/bot/validate.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/peer_text.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/bot/errors.h"

namespace molvek::bot {
namespace {

using base::Errorf;
using base::Unexpected;

// Compared with exact case, so /etc/nginx is refused while /ETC passes. The match is textual,
// which is why /private/etc has its own entry: on macOS /etc is a link to it.
constexpr std::array<std::string_view, 9> kForbiddenSystemWorkspaceRoots = {
    "/etc", "/proc", "/sys", "/dev", "/boot", "/root", "/sbin", "/usr/sbin", "/private/etc"};
// Compared without regard to case: /system/library is caught by /System.
constexpr std::array<std::string_view, 2> kForbiddenCaseInsensitiveSystemRoots = {"/System", "/Library/Keychains"};
constexpr std::array<std::string_view, 2> kCredentialDirNames = {".ssh", ".gnupg"};
constexpr std::string_view kRuntimeDataDir = "/var/lib/molvek";
// Joined to each path from HomeCandidates. The home directory itself stays usable as a workspace.
constexpr std::array<std::string_view, 6> kForbiddenHomeRelativeDirs = {".ssh", ".gnupg", ".aws",
                                                                         ".kube", ".molvek", ".config/molvek"};
constexpr int kMaxSymlinkHops = 16;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Empty pieces are kept, so "/a/b" gives "", "a" and "b". The pieces are views into p, whose text
// must outlive them.
std::vector<std::string_view> SplitSlash(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t i = p.find('/', start);
    out.push_back(p.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

// Every symbolic link resolved and every element present, else nothing.
std::optional<std::string> EvalSymlinks(const std::string& p) {
  auto r = base::RealPath(p);
  if (!r) return std::nullopt;
  return base::Clean(*r);
}

std::optional<std::string> ReadLink(const std::string& p) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  // readlink reports no error when it cuts a target short, so a completely filled buffer counts as
  // a failure.
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// lstat looks at the link itself. stat would follow it and fail on a dangling link, the very case
// resolveCanonicalPath has to notice.
bool IsSymlink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::string> PlatformHomeDir() {
  std::array<char, 4096> buf{};
  struct passwd pw {};
  struct passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked. The
  // strings of pw live in buf, hence the copy on return.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return std::nullopt;
  if (result->pw_dir == nullptr) return std::nullopt;
  return std::string(result->pw_dir);
}

// Takes the home from the account database and from HOME, since the two can differ, and adds the
// resolved form of each. The list may be empty, and then the home rules match nothing.
std::vector<std::string> HomeCandidates() {
  std::vector<std::string> out;
  std::vector<std::string> raw;
  if (auto h = PlatformHomeDir()) raw.push_back(*h);
  if (const char* h = std::getenv("HOME")) raw.emplace_back(h);
  auto add = [&](const std::string& c) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  for (const auto& r : raw) {
    std::string t = Trimmed(r);
    if (t.empty()) continue;
    std::string h = base::Clean(t);
    add(h);
    std::string resolved = resolveCanonicalPath(h);
    if (!resolved.empty() && resolved != h) add(resolved);
  }
  return out;
}

// True when s holds a control or bidirectional-format rune (NUL included).
bool HasControlOrBidi(std::string_view s) {
  while (!s.empty()) {
    const auto r = base::DecodeRune(s);
    if (base::IsControlOrBidi(r.rune)) return true;
    s.remove_prefix(r.width);
  }
  return false;
}

}  // namespace

// The limit counts bytes, unlike the one for names: 43 characters of three bytes make 129 and
// fail. A ".." anywhere is refused, so a..b fails too.
base::Result<std::string> ValidateBotID(std::string_view raw) {
  std::string t = Trimmed(raw);
  if (t.empty()) return Unexpected(Errorf("%w: bot id must not be empty", ErrInvalidInput()));
  if (t.size() > kMaxBotIDBytes) return Unexpected(Errorf("%w: bot id is too long", ErrInvalidInput()));
  if (t == "." || t == ".." || t.find_first_of("/\\") != std::string::npos || t.find("..") != std::string::npos ||
      HasControlOrBidi(t)) {
    return Unexpected(Errorf("%w: bot id %q contains invalid path characters", ErrInvalidInput(), raw));
  }
  return t;
}

base::Result<std::string> ValidateName(std::string_view raw) {
  std::string t = Trimmed(raw);
  if (t.empty()) return Unexpected(Errorf("%w: bot name must not be empty", ErrInvalidInput()));
  if (base::RuneCount(t) > kMaxNameChars) {
    return Unexpected(Errorf("%w: bot name exceeds %d characters", ErrInvalidInput(), kMaxNameChars));
  }
  // A name is shown on terminals and in chats: nothing in it may steer them.
  if (HasControlOrBidi(t)) {
    return Unexpected(Errorf("%w: bot name %q contains control or bidirectional characters", ErrInvalidInput(), raw));
  }
  return t;
}

base::Result<std::string> ValidateRoleKind(std::string_view raw) {
  std::string t = Trimmed(raw);
  if (t.empty()) return std::string(kRoleSpecialist);
  if (t == kRolePrimary || t == kRoleSpecialist) return t;
  return Unexpected(Errorf("%w: invalid role_kind %q (expected primary or specialist)", ErrInvalidInput(), raw));
}

bool isWindowsDriveRoot(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (t.size() == 2) return letter(t[0]) && t[1] == ':';
  if (t.size() == 3) return letter(t[0]) && t[1] == ':' && (t[2] == '\\' || t[2] == '/');
  return false;
}

// Decides by text alone, without looking at the disk, so both paths should be cleaned beforehand.
bool isSlashSameOrSubpath(std::string_view path, std::string_view root, bool fold) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // A root of "/" has become empty by now. It matches "/" itself but nothing below it.
  if (root.empty()) return path.empty();
  std::string p(path), q(root);
  if (fold) {
    p = base::ToLower(p);
    q = base::ToLower(q);
  }
  // The character after the prefix must be a slash. With root /etc, /etc/nginx has '/' at index 4
  // and matches, while /etcetera has 'e' there and does not.
  return p == q || (p.size() > q.size() && p.compare(0, q.size(), q) == 0 && p[q.size()] == '/');
}

// Judges one spelling of a path and follows no links in it. The argument must have been through
// base::Clean, because the comparisons are textual. The first rule that matches supplies the
// error, so the order of the blocks shows in the messages.
base::Status checkSingleWorkspacePathSafety(std::string_view cleaned) {
  std::string p(cleaned);
  if (p == "/" || p == "." || isWindowsDriveRoot(p) || base::Dir(p) == p) {
    return Unexpected(Errorf("%w: workspace path %q cannot be a filesystem root directory", ErrInvalidInput(), p));
  }
  for (auto root : kForbiddenSystemWorkspaceRoots) {
    if (isSlashSameOrSubpath(p, root, false)) {
      return Unexpected(
          Errorf("%w: workspace path %q targets forbidden system directory %q", ErrInvalidInput(), p, root));
    }
  }
  for (auto root : kForbiddenCaseInsensitiveSystemRoots) {
    if (isSlashSameOrSubpath(p, root, true)) {
      return Unexpected(
          Errorf("%w: workspace path %q targets forbidden system directory %q", ErrInvalidInput(), p, root));
    }
  }
  // Tests each segment at whatever depth, ignoring case: /home/u/project/.SSH/keys is refused
  // although it is not directly below a home.
  for (auto seg : SplitSlash(p)) {
    for (auto name : kCredentialDirNames) {
      if (base::EqualFold(seg, name)) {
        return Unexpected(
            Errorf("%w: workspace path %q targets forbidden credential directory %q", ErrInvalidInput(), p, seg));
      }
    }
  }
  if (isSlashSameOrSubpath(p, kRuntimeDataDir, true)) {
    return Unexpected(Errorf("%w: workspace path %q targets Molvek runtime data directory", ErrInvalidInput(), p));
  }
  for (const auto& home : HomeCandidates()) {
    for (auto rel : kForbiddenHomeRelativeDirs) {
      if (isSlashSameOrSubpath(p, base::Clean(home + "/" + std::string(rel)), true)) {
        return Unexpected(
            Errorf("%w: workspace path %q targets forbidden directory under home (%s)", ErrInvalidInput(), p, rel));
      }
    }
  }
  const char* env = std::getenv("MOLVEK_DATA_DIR");
  std::string data_dir = env == nullptr ? "" : Trimmed(env);
  // With no absolute data directory there is nothing to compare, and the path passes.
  if (data_dir.empty() || data_dir[0] != '/') return base::OkStatus();
  std::vector<std::string> candidates = {base::Clean(data_dir)};
  std::string resolved = resolveCanonicalPath(candidates[0]);
  if (!resolved.empty() && resolved != candidates[0]) candidates.push_back(resolved);
  for (const auto& d : candidates) {
    // Overlap counts in both directions. With /data/m as data directory, /data/m/sub lies inside
    // it and /data contains it, and both are refused.
    if (isSlashSameOrSubpath(p, d, true) || isSlashSameOrSubpath(d, p, true)) {
      return Unexpected(Errorf("%w: workspace path %q overlaps with MOLVEK_DATA_DIR", ErrInvalidInput(), p));
    }
  }
  return base::OkStatus();
}

base::Status ValidateSafeWorkspacePath(std::string_view raw) {
  std::string t = Trimmed(raw);
  if (t.empty()) return Unexpected(Errorf("%w: workspace path must not be empty", ErrInvalidInput()));
  if (isWindowsDriveRoot(t)) {
    return Unexpected(Errorf("%w: workspace path %q cannot be a filesystem root directory", ErrInvalidInput(), t));
  }
  std::string p = base::Clean(t);
  MOLVEK_RETURN_IF_ERROR(checkSingleWorkspacePathSafety(p));
  // A name can hide its destination: a link /work/to-etc passes the first check, resolves to /etc
  // and fails the second. Wrapping with %w keeps the error recognisable as ErrInvalidInput.
  std::string resolved = resolveCanonicalPath(p);
  if (!resolved.empty() && resolved != p) {
    if (auto st = checkSingleWorkspacePathSafety(resolved); !st) {
      return Unexpected(Errorf("%w (symlink target %q)", st.error(), resolved));
    }
  }
  return base::OkStatus();
}

base::Result<std::string> validateWorkspaceSinglePath(std::string_view field, std::string_view raw) {
  std::string t = Trimmed(raw);
  if (t.empty()) return Unexpected(Errorf("%w: %s must not be empty", ErrInvalidInput(), field));
  if (isWindowsDriveRoot(t)) {
    return Unexpected(Errorf("%w: %s %q cannot be a filesystem root directory", ErrInvalidInput(), field, t));
  }
  if (t[0] != '/') return Unexpected(Errorf("%w: %s must be an absolute path", ErrInvalidInput(), field));
  // Has to run before Clean, which folds such segments away: /work/../etc would come out as /etc
  // with no '..' left to see.
  for (auto seg : SplitSlash(t)) {
    if (seg == "..") return Unexpected(Errorf("%w: %s must not contain '..' segments", ErrInvalidInput(), field));
  }
  std::string p = base::Clean(t);
  MOLVEK_RETURN_IF_ERROR(ValidateSafeWorkspacePath(p));
  return p;
}

// binding_path is the pinned path, already cleaned, or empty when there is none. Blank entries are
// skipped; one bad entry fails the entire list.
base::Result<std::vector<std::string>> validateWorkspaceExtraPaths(const std::vector<std::string>& list,
                                                                   std::string_view binding_path) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  std::set<std::string, std::less<>> seen;
  if (!binding_path.empty()) seen.emplace(binding_path);
  for (const auto& entry : list) {
    if (base::TrimSpace(entry).empty()) continue;
    MOLVEK_ASSIGN_OR_RETURN(std::string p, validateWorkspaceSinglePath("workspace_binding.extra_paths", entry));
    // Compared after cleaning, so /work/b/ repeats /work/b. The set starts with the binding path,
    // which drops an extra path equal to it.
    if (!seen.insert(p).second) continue;
    out.push_back(std::move(p));
    // Counts what was kept, so blanks and repeats do not use up the limit. The seventeenth
    // distinct path fails.
    if (out.size() > kMaxExtraPaths) {
      return Unexpected(Errorf("%w: workspace_binding.extra_paths exceeds maximum of %d directories",
                               ErrInvalidInput(), kMaxExtraPaths));
    }
  }
  return out;
}

base::Result<WorkspaceBinding> ValidateWorkspaceBinding(const WorkspaceBinding& w) {
  std::string mode = Trimmed(w.Mode);
  if (mode.empty()) mode = "default";
  std::string path = Trimmed(w.Path);
  WorkspaceBinding out;
  out.SandboxStrict = w.SandboxStrict;
  if (mode == "none") {
    if (!path.empty()) {
      return Unexpected(Errorf("%w: workspace_binding.path is only allowed when mode is pinned", ErrInvalidInput()));
    }
    for (const auto& e : w.ExtraPaths) {
      if (!base::TrimSpace(e).empty()) {
        return Unexpected(
            Errorf("%w: workspace_binding.extra_paths is not allowed when mode is none", ErrInvalidInput()));
      }
    }
    out.Mode = "none";
    return out;
  }
  if (mode == "pinned") {
    if (path.empty()) {
      return Unexpected(Errorf("%w: workspace_binding.path is required when mode is pinned", ErrInvalidInput()));
    }
    // The path must be set first, because the extra paths are compared with its cleaned form.
    MOLVEK_ASSIGN_OR_RETURN(out.Path, validateWorkspaceSinglePath("workspace_binding.path", path));
    MOLVEK_ASSIGN_OR_RETURN(out.ExtraPaths, validateWorkspaceExtraPaths(w.ExtraPaths, out.Path));
    out.Mode = "pinned";
    return out;
  }
  if (mode == "default") {
    if (!path.empty()) {
      return Unexpected(Errorf("%w: workspace_binding.path is only allowed when mode is pinned", ErrInvalidInput()));
    }
    MOLVEK_ASSIGN_OR_RETURN(out.ExtraPaths, validateWorkspaceExtraPaths(w.ExtraPaths, ""));
    out.Mode = "default";
    return out;
  }
  return Unexpected(Errorf("%w: invalid workspace_binding.mode %q (expected none, default, or pinned)",
                           ErrInvalidInput(), w.Mode));
}

// Each round either finishes or replaces one link by its target and starts over. Let /w/dangling
// point to missing/deeper: /w/dangling/x becomes /w/missing/deeper/x in round one, and round two
// climbs to /w, which exists, and puts the missing names back on.
std::string resolveCanonicalPath(std::string_view abs_path) {
  std::string current = base::Clean(abs_path);
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    if (auto all = EvalSymlinks(current)) return *all;
    std::vector<std::string> tail;  // nearest the root first
    std::string candidate = current;
    std::optional<std::string> target;
    while (true) {
      // A link must be caught before the climb to its parent. Otherwise a dangling link would pass
      // for an ordinary missing name and its target would be lost.
      if (IsSymlink(candidate)) {
        if (auto t = ReadLink(candidate)) {
          target = *t;
          break;
        }
      }
      if (auto resolved = EvalSymlinks(candidate)) {
        std::string joined = *resolved;
        for (const auto& t : tail) joined += "/" + t;
        return base::Clean(joined);
      }
      std::string parent = base::Dir(candidate);
      if (parent == candidate) return current;
      // The climb runs from the leaf upwards, so inserting in front keeps the order needed to
      // rebuild the path.
      tail.insert(tail.begin(), base::Base(candidate));
      candidate = parent;
    }
    // A relative target counts from the directory that holds the link.
    std::string next = (*target)[0] == '/' ? *target : base::Dir(candidate) + "/" + *target;
    for (const auto& t : tail) next += "/" + t;
    current = base::Clean(next);
  }
  // Links that form a cycle end here, with the path as it stood after the last replacement.
  return current;
}

std::vector<std::string> dedupeStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& e : in) {
    std::string t = Trimmed(e);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The lists are passed by position and share one type, so a changed order would still compile and
// quietly swap them.
Capabilities NormalizeCapabilities(const Capabilities& c) {
  return {dedupeStrings(c.Plugins), dedupeStrings(c.Skills), dedupeStrings(c.OnlyTools),
          dedupeStrings(c.DisableTools), dedupeStrings(c.MCP)};
}

base::Result<std::pair<std::string, std::string>> validateDescriptionAndPrompt(std::string_view description,
                                                                               std::string_view prompt) {
  std::string d = Trimmed(description);
  // Measured in runes after trimming, so surrounding blanks cost nothing. Either text may be
  // empty.
  if (base::RuneCount(d) > kMaxDescriptionChars) {
    return Unexpected(Errorf("%w: description exceeds %d characters", ErrInvalidInput(), kMaxDescriptionChars));
  }
  std::string p = Trimmed(prompt);
  if (base::RuneCount(p) > kMaxSystemPromptChars) {
    return Unexpected(Errorf("%w: system_prompt exceeds %d characters", ErrInvalidInput(), kMaxSystemPromptChars));
  }
  return std::pair{std::move(d), std::move(p)};
}

// Shape and palette are checked separately, shape first, so any known shape goes with any known
// palette. Case matters: "Rounded" fails.
base::Result<BotAvatar> ValidateAvatar(const BotAvatar& a) {
  BotAvatar out{Trimmed(a.Shape), Trimmed(a.Palette)};
  bool shape_ok = out.Shape == kPrimaryAvatarShape ||
                  std::find(std::begin(SpecialistAvatarShapes), std::end(SpecialistAvatarShapes), out.Shape) !=
                      std::end(SpecialistAvatarShapes);
  if (!shape_ok) return Unexpected(Errorf("%w: invalid avatar.shape %q", ErrInvalidInput(), a.Shape));
  if (std::find(std::begin(CuratedAvatarPalettes), std::end(CuratedAvatarPalettes), out.Palette) ==
      std::end(CuratedAvatarPalettes)) {
    return Unexpected(Errorf("%w: invalid avatar.palette %q", ErrInvalidInput(), a.Palette));
  }
  return out;
}

BotAvatar FallbackAvatarForLegacyBot(std::string_view id, std::string_view role_kind) {
  if (role_kind == kRolePrimary) return {std::string(kPrimaryAvatarShape), std::string(kPrimaryAvatarPalette)};
  // For "abc" the hash is 440920331. Modulo 3 gives 2, bookmark; a third of it, 146973443, gives 1
  // modulo 7, sky. Modulo 7 leaves out the eighth palette, butter, which is the primary's.
  // Reordering the tables would change the avatars of existing ids.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : base::TrimSpace(id)) {
    h ^= c;
    h *= 16777619u;
  }
  return {std::string(SpecialistAvatarShapes[h % 3]), std::string(CuratedAvatarPalettes[(h / 3) % 7])};
}

BotAvatar AssignSpecialistAvatar(const std::vector<Bot>& existing) {
  constexpr std::size_t kPalettes = std::size(CuratedAvatarPalettes);
  std::array<std::size_t, kPalettes> counts{};
  std::array<bool, kPalettes> primary_uses{};
  std::size_t total = 0;
  for (const auto& b : existing) {
    BotAvatar a = b.Avatar ? *b.Avatar : FallbackAvatarForLegacyBot(b.ID, b.RoleKind);
    auto it = std::find(std::begin(CuratedAvatarPalettes), std::end(CuratedAvatarPalettes), a.Palette);
    // A palette outside the table yields kPalettes as index. The bounds checks keep it out of the
    // arrays, though such a specialist still adds to total.
    std::size_t idx = static_cast<std::size_t>(it - std::begin(CuratedAvatarPalettes));
    if (b.RoleKind == kRolePrimary) {
      if (idx < kPalettes) primary_uses[idx] = true;
      continue;
    }
    if (idx < kPalettes) ++counts[idx];
    ++total;
  }
  std::optional<std::size_t> pick;
  // Prefers a palette that no bot uses, the primary included. The next pass gives up on avoiding
  // the primary's, and after that the least used one wins, the earliest in the table on a tie.
  for (std::size_t i = 0; i < kPalettes && !pick; ++i) {
    if (counts[i] == 0 && !primary_uses[i]) pick = i;
  }
  for (std::size_t i = 0; i < kPalettes && !pick; ++i) {
    if (counts[i] == 0) pick = i;
  }
  if (!pick) pick = static_cast<std::size_t>(std::min_element(counts.begin(), counts.end()) - counts.begin());
  // Shapes rotate with the number of specialists: none gives dogear, one rounded, two bookmark,
  // three dogear again.
  return {std::string(SpecialistAvatarShapes[total % 3]), std::string(CuratedAvatarPalettes[*pick])};
}

}  // namespace molvek::bot
