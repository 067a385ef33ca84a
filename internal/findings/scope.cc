/*
 * Decides which scope a workspace path or bot belongs to, names the scope's folder and keeps a
 * small meta file in it. Resolution reduces a path to a canonical root, hashes that root into the
 * id, and ScopeDir turns the id into a folder name. The way back starts from a folder name:
 * parseScopeDirName splits it into kind and suffix, and readScopeMeta accepts the meta only if it
 * leads to the same folder again. Both directions therefore rely on the same sanitising and
 * hashing, and a change to either cuts existing folders off from their scopes.
 */
#include "internal/findings/scope.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "internal/base/file.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::findings {
namespace {

constexpr std::size_t kMaxScopeMetaBytes = 65536;
// The longest folder name written or accepted. Shortened names reach it exactly: 87 kept
// characters, an underscore and 8 hash digits make 96.
constexpr std::size_t kMaxSegment = 96;

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool KeptChar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '.' ||
         r == '_';
}

std::string Sha256Hex(std::string_view s) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::optional<std::string> Home() {
  auto h = base::HomeDir();
  if (!h || base::TrimSpace(*h).empty()) return std::nullopt;
  return *h;
}

// Follows links and accepts any file type, so the .git file of a git worktree counts just as a
// .git folder does.
bool PathExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The meta file's bytes when it is a regular file (not followed through a link) within the
// limit; nothing otherwise. `present` tells whether anything stands at the name.
std::optional<std::string> ReadMetaFile(const std::string& path, bool& present) {
  present = false;
  auto info = base::Lstat(path);
  if (!info) {
    // An error other than "not found", such as a denied permission, counts as present, so that the
    // caller does not take the name for free.
    present = !base::IsNotExist(info.error());
    return std::nullopt;
  }
  present = true;
  // Beneath the data folder through no link, and only this user's file.
  auto data = base::ReadOwnFile(path, kMaxScopeMetaBytes);
  if (!data) return std::nullopt;
  return std::move(*data);
}

bool HasLineOrNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos || s.find('\r') != std::string_view::npos ||
         s.find('\n') != std::string_view::npos;
}

}  // namespace

std::shared_ptr<std::mutex> SharedDirLock(std::string_view kind, const std::string& data_dir) {
  if (data_dir.empty()) return std::make_shared<std::mutex>();
  // Guards the registry, not the folders; it is held only while a lock is looked up or made.
  static std::mutex registry_mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  // The NUL keeps the two parts apart, so that kind "a" with folder "bc" cannot share a key with
  // "ab" and "c".
  const std::string key = std::string(kind) + '\0' + base::Clean(data_dir);
  std::lock_guard lock(registry_mu);
  // The registry holds weak pointers, so a lock lives only as long as its users. Expired entries
  // are cleared on each call to keep the map from growing.
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  if (auto m = registry[key].lock()) return m;
  auto m = std::make_shared<std::mutex>();
  registry[key] = m;
  return m;
}

Scope PersonalScope() { return Scope{.Kind = "personal", .ID = "personal", .Label = "personal", .Root = ""}; }

std::string sha256HexPrefix(std::string_view s) { return Sha256Hex(s).substr(0, 16); }

std::string workspaceLabelFromRoot(std::string_view root) {
  const std::string base_name = base::Base(root);
  if (base_name.empty() || base_name == "." || base_name == "/") return std::string(root);
  return base_name;
}

// Resolves the deepest parent that exists and puts the missing parts back. With link pointing to
// /repo/src, /link/not/yet fails as a whole and so does /link/not; /link resolves, and the result
// is /repo/src/not/yet.
std::string resolveSymlinksBestEffort(std::string_view path) {
  const std::string clean = base::Clean(path);
  if (auto r = base::RealPath(clean)) return base::Clean(*r);
  std::vector<std::string> rest;
  std::string cur = clean;
  while (true) {
    const std::string parent = base::Dir(cur);
    // The top was reached and nothing resolved, so the cleaned input is returned as it is.
    if (parent == cur) return clean;
    rest.push_back(base::Base(cur));
    if (auto r = base::RealPath(parent)) {
      std::string out = *r;
      // The parts were collected from the last one upwards, so they are joined in reverse.
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out = base::Join(out, *it);
      return base::Clean(out);
    }
    cur = parent;
  }
}

// The order of steps matters: home and relative paths are made absolute first, then links are
// resolved, and only then does the search for .git climb. Climbing from an unresolved link would
// visit the parents of the link and not those of its target.
std::string CanonicalWorkspaceRoot(std::string_view raw) {
  std::string p = Trim(raw);
  if (p.empty()) return {};
  if (p == "~" || p.starts_with("~/") || p.starts_with("~\\")) {
    // Dropping two characters covers both "~/" and "~\". A form such as ~user is left alone, and
    // so is "~" when no home is known.
    if (auto home = Home()) p = p.size() == 1 ? *home : base::Join(*home, std::string_view(p).substr(2));
  }
  p = base::Clean(p);
  if (auto abs = base::Abs(p)) p = base::Clean(*abs);
  p = resolveSymlinksBestEffort(p);
  if (auto info = base::Stat(p); info && !info->IsDir()) p = base::Dir(p);
  std::string level = p;
  while (true) {
    // The nearest folder holding .git wins, so a repository nested in another keeps a root of its
    // own.
    if (PathExists(base::Join(level, ".git"))) return base::Clean(level);
    const std::string parent = base::Dir(level);
    if (parent == level) break;
    level = parent;
  }
  // Without .git at any level, the folder itself is the root.
  return base::Clean(p);
}

std::vector<std::string> DefaultScratchWorkspaceRoots(std::string_view default_root) {
  std::vector<std::string> candidates;
  if (auto home = Home()) candidates.push_back(base::Join(*home, "Calvenor", "default"));
  if (const std::string root = Trim(default_root); !root.empty()) candidates.push_back(base::Join(root, "default"));
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    std::string r = CanonicalWorkspaceRoot(c);
    // Two candidates can lead to the same folder, for instance when the configured root is the one
    // under the home folder.
    if (r.empty() || std::find(out.begin(), out.end(), r) != out.end()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// Compares whole canonical roots and does not test containment, so a project folder below a
// scratch folder can still be a workspace.
bool IsDefaultScratchWorkspace(std::string_view path, std::string_view default_root) {
  const std::string root = CanonicalWorkspaceRoot(path);
  if (root.empty()) return false;
  const std::vector<std::string> roots = DefaultScratchWorkspaceRoots(default_root);
  return std::find(roots.begin(), roots.end(), root) != roots.end();
}

// An explicit workspace comes first, then the bot's pinned one, then the bot itself, then
// personal. A scratch folder counts as no workspace at either of the first two steps, so work done
// there goes to the bot or to the personal scope.
Scope ResolveScopeWithDefaultScratch(const base::Context& ctx, std::string_view workspace_in, std::string_view bot_in,
                                     const BotWorkspaceResolver* bots, std::string_view default_root) {
  std::string workspace = Trim(workspace_in);
  const std::string bot_id = Trim(bot_in);
  if (!workspace.empty() && IsDefaultScratchWorkspace(workspace, default_root)) workspace.clear();
  if (workspace.empty() && !bot_id.empty() && bots != nullptr) {
    if (auto pinned = bots->PinnedWorkspacePath(ctx, bot_id)) {
      std::string p = Trim(*pinned);
      if (!p.empty() && !IsDefaultScratchWorkspace(p, default_root)) workspace = std::move(p);
    }
  }
  if (!workspace.empty()) {
    // The id hashes the canonical root and not the given path, so each subfolder of a repository
    // leads to the same scope.
    std::string root = CanonicalWorkspaceRoot(workspace);
    return Scope{.Kind = "workspace",
                 .ID = "workspace:" + sha256HexPrefix(root),
                 .Label = workspaceLabelFromRoot(root),
                 .Root = root};
  }
  if (bot_id.empty()) return PersonalScope();
  // The label keeps the bot id as given while the id holds its sanitised form: "Ops Team/α" gets
  // bot:Ops_Team.
  return Scope{.Kind = "bot", .ID = "bot:" + SanitizeScopeSegment(bot_id), .Label = bot_id, .Root = ""};
}

// Replaces each character outside the allowed set by an underscore, breaks up double dots, then
// trims dots and underscores at both ends. "Ops Team/α" becomes Ops_Team__ and then Ops_Team.
std::string SanitizeScopeSegment(std::string_view raw) {
  const std::string_view in = base::TrimSpace(raw);
  if (in.empty()) return "unknown";
  std::string s;
  s.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    // Bytes that are not valid UTF-8 decode to the error rune and become an underscore too.
    const base::DecodedRune r = base::DecodeRune(in.substr(i));
    if (r.rune != base::kRuneError && KeptChar(r.rune)) {
      s += static_cast<char>(r.rune);
    } else {
      s += '_';
    }
    i += r.width;
  }
  for (std::size_t pos; (pos = s.find("..")) != std::string::npos;) {
    std::string next;
    next.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      // Pairs are taken from the left without overlap, so a...b becomes a_.b.
      if (s.compare(i, 2, "..") == 0) {
        next += '_';
        i += 2;
      } else {
        next += s[i++];
      }
    }
    s = std::move(next);
    (void)pos;
  }
  const std::size_t first = s.find_first_not_of("._");
  // Nothing but dots and underscores is left, as for "αβγ". The hash of the input keeps such names
  // apart, where a fixed word would merge them.
  if (first == std::string::npos) return Sha256Hex(in).substr(0, 12);
  const std::size_t last = s.find_last_not_of("._");
  s = s.substr(first, last - first + 1);
  if (s.size() <= kMaxSegment) return s;
  // The hash covers the whole input, so long names that share their first 87 characters still get
  // different segments.
  return s.substr(0, 87) + "_" + Sha256Hex(in).substr(0, 8);
}

std::string ScopeDir(const Scope& scope) {
  std::string id = Trim(scope.ID);
  if (id.empty()) return "personal";
  std::replace(id.begin(), id.end(), ':', '_');
  // The limit applies to the id with its kind, so a bot segment of 96 characters makes 100 with
  // "bot_" and is shortened a second time.
  return SanitizeScopeSegment(id);
}

// Accepts only the forms ScopeDir gives for the three kinds of scope; for other names ok stays
// false and the remaining fields stay empty.
ScopeDirName parseScopeDirName(std::string_view name) {
  ScopeDirName out;
  if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return out;
  }
  if (name == "personal") {
    out.ok = true;
    out.kind = "personal";
    return out;
  }
  if (name.starts_with("workspace_")) {
    const std::string_view rest = name.substr(10);
    if (rest.size() != 16) return out;
    for (char c : rest) {
      // Hashes are written in lower case, so upper-case digits are refused and a workspace keeps a
      // single folder name.
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return out;
    }
    out = {true, "workspace", std::string(rest)};
    return out;
  }
  if (name.starts_with("bot_")) {
    if (name.size() <= 4 || name.size() > kMaxSegment) return out;
    const std::string_view rest = name.substr(4);
    // Sanitising trims these characters at both ends, so a name that has them there was not made
    // by it.
    if (rest.front() == '.' || rest.front() == '_' || name.back() == '.' || name.back() == '_') return out;
    for (char c : rest) {
      if (!KeptChar(static_cast<unsigned char>(c))) return out;
    }
    out = {true, "bot", std::string(rest)};
  }
  return out;
}

bool isWithinRoot(std::string_view root, std::string_view target) {
  auto rel = base::Rel(base::Clean(root), base::Clean(target));
  if (!rel) return false;
  const std::string& r = *rel;
  // Only a whole ".." step means outside, so an entry whose name merely starts with two dots still
  // counts as inside. The root itself does not.
  return !(r == "." || r == ".." || r.starts_with("../") || r.starts_with("/"));
}

std::string encodeScopeMeta(const Scope& s) {
  auto text = base::ToJSON(s, base::JsonWriteOptions{.escape_html = true, .pretty = true});
  return text ? *text + "\n" : std::string();
}

base::Status writeFileAtomicPerm(const std::string& path, std::string_view data, std::string_view pattern,
                                 mode_t mode) {
  // The pattern .scope-*.tmp with the random part ab12 gives .scope-ab12.tmp; without a star the
  // random part goes at the end.
  auto temp_name = [pattern = std::string(pattern)](std::string_view, std::string_view random) {
    std::string name = pattern;
    if (const std::size_t star = name.find('*'); star == std::string::npos) {
      name += random;
    } else {
      name.replace(star, 1, random);
    }
    return name;
  };
  return base::WriteOwnFileAtomic(path, data, {.mode = mode, .create_dirs = true, .temp_name = temp_name});
}

// Reads, compares and then writes without taking a lock, so the caller has to keep other writers
// of the folder out meanwhile.
void ensureScopeMetaLocked(std::string_view folder, const Scope& scope, MetaWriteMode mode) {
  if (base::TrimSpace(folder).empty() || base::TrimSpace(scope.Kind).empty() || base::TrimSpace(scope.ID).empty()) {
    return;
  }
  const std::string path = base::Join(folder, ".scope.json");
  bool present = false;
  if (auto data = ReadMetaFile(path, present)) {
    // A meta that differs or does not parse falls through and is rewritten.
    if (auto got = base::FromJSON<Scope>(*data); got && *got == scope) return;
  } else if (present) {
    // Something that is not a plain file within the limit stands there: a link is never
    // followed or replaced, a folder cannot be.
    auto info = base::Lstat(path);
    // A regular file that could not be read, for example one over the size limit, may be replaced;
    // a link or folder stays as it is.
    if (!info || !info->IsRegular()) return;
  }
  const std::string bytes = encodeScopeMeta(scope);
  if (bytes.empty()) return;
  if (mode == MetaWriteMode::kBoard) {
    (void)writeFileAtomicPerm(path, bytes, ".scope-*.tmp", 0600);
  } else {
    (void)writeFileAtomic(path, bytes);
  }
}

std::optional<Scope> readScopeMeta(std::string_view folder, std::string_view name, std::string_view kind,
                                   std::string_view suffix) {
  bool present = false;
  auto data = ReadMetaFile(base::Join(folder, ".scope.json"), present);
  if (!data) return std::nullopt;
  auto parsed = base::FromJSON<Scope>(*data);
  if (!parsed) return std::nullopt;
  // Fields are trimmed before the checks, so blank ones count as missing and can take their
  // default below.
  Scope s{.Kind = Trim(parsed->Kind), .ID = Trim(parsed->ID), .Label = Trim(parsed->Label), .Root = Trim(parsed->Root)};
  if (HasLineOrNul(s.Kind) || HasLineOrNul(s.ID) || HasLineOrNul(s.Label) || HasLineOrNul(s.Root)) {
    return std::nullopt;
  }
  if (s.Kind != kind) return std::nullopt;
  // The personal scope is fixed, so the id, label and root in the file are ignored.
  if (s.Kind == "personal") return PersonalScope();
  if (s.Kind == "bot") {
    if (s.ID != "bot:" + std::string(suffix) || ScopeDir(s) != name) return std::nullopt;
    if (!s.Label.empty()) {
      // The label is the raw bot id, so it must lead to this folder as well: ops-bot! fits
      // bot_ops-bot, another bot's name does not.
      Scope probe{.ID = "bot:" + SanitizeScopeSegment(s.Label)};
      if (ScopeDir(probe) != name) return std::nullopt;
    } else {
      s.Label = std::string(suffix);
    }
    s.Root.clear();
    return s;
  }
  if (s.Kind == "workspace") {
    if (s.ID != "workspace:" + std::string(suffix) || ScopeDir(s) != name) return std::nullopt;
    if (!s.Root.empty()) {
      std::string root = base::Clean(s.Root);
      // A root that already matches the hash is accepted as stored, even if resolving it today
      // would give another path. Only on a mismatch is it resolved and tried once more.
      if (sha256HexPrefix(root) != suffix) {
        root = CanonicalWorkspaceRoot(root);
        if (sha256HexPrefix(root) != suffix) return std::nullopt;
      }
      s.Root = root;
    }
    if (s.Label.empty()) s.Label = s.Root.empty() ? s.ID : workspaceLabelFromRoot(s.Root);
    return s;
  }
  return std::nullopt;
}

}  // namespace molvek::findings
