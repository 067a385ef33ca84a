/*
 * Turns agent package folders on disk into gallery entries and into specialist bots. ListTemplates
 * and CreateFromTemplate both take their search folders from templateRoots, where an earlier root
 * wins over a later one, and both pass a folder through readInstalledTemplate, which finds, parses
 * and vets its manifest. Creation settles everything that can be refused before it calls the
 * store's Create, then writes the memory seed and copies the bundled skill folders, deleting the
 * bot if either step fails. Files are reached through descriptors opened relative to their parent
 * folder, with links refused or skipped on the way. The one piece of shared state is the
 * replacement-skills function, kept behind a mutex.
 */
#include "internal/bot/templates.h"
#include "internal/bot/memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <shared_mutex>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/bot/errors.h"
#include "internal/bot/state.h"
#include "internal/bot/store.h"
#include "internal/bot/validate.h"
#include "internal/registry/documents.h"
#include "internal/skills/skill_pack.h"

namespace molvek::bot {
namespace {

using base::Errorf;
using base::Unexpected;
using ReplacementMap = std::map<std::string, std::vector<std::string>>;

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Guards ReplSlot. A function-local static is built on first use, so code that runs during static
// initialization elsewhere can already take it.
std::shared_mutex& ReplMu() {
  static std::shared_mutex mu;
  return mu;
}
// Holds the skill store's lookup until SetLegacyReplacementSkills puts another in its place. Hold
// ReplMu while touching the returned reference.
LegacyReplacementSkillsFunc& ReplSlot() {
  static LegacyReplacementSkillsFunc fn = skills::LegacyReplacementSkills;
  return fn;
}

// In order of preference: readInstalledTemplate settles on the first name that exists, even if
// that file then turns out to be unusable.
constexpr std::string_view kManifestNames[] = {"molvek-agent.json", "wembra-agent.json"};
// Each path is kept as separate elements because copyBundledSkillTrees opens one element at a time
// and checks each for links.
const std::vector<std::vector<std::string>>& SkillTrees() {
  static const std::vector<std::vector<std::string>> trees = {{"skills"}, {".agents", "skills"}, {".claude", "skills"}};
  return trees;
}
// An entry document or manifest of a template is read whole up to this size.
constexpr std::size_t kMaxTemplateFileBytes = 8u << 20;

// A store's own templates folder wins when it is not blank, otherwise its agents folder serves. A
// store that offers neither interface gives an empty string, which templateRoots turns into an
// empty list.
std::string resolveTemplatesDir(Store* store) {
  if (auto* t = dynamic_cast<templatesDirStore*>(store)) {
    std::string dir = Trim(t->TemplatesDir());
    if (!dir.empty()) return dir;
  }
  if (auto* a = dynamic_cast<agentsDirStore*>(store)) return Trim(a->AgentsDir());
  return "";
}

// Copies the function under the shared lock and calls it after the lock is released, so a slow
// lookup does not hold up SetLegacyReplacementSkills and one that calls it does not deadlock.
ReplacementMap templateReplacements(const std::string& templates_dir) {
  LegacyReplacementSkillsFunc fn;
  {
    std::shared_lock lock(ReplMu());
    fn = ReplSlot();
  }
  if (!fn) return {};
  // The built-in packs are looked for beside the templates folder: /data/agents leads to
  // /data/builtin-skills.
  return fn(base::Join(base::Dir(templates_dir), "builtin-skills"));
}

// A template's file, read without following a link; in the held data folder beneath it, and
// only a file of this user's.
base::Result<std::string> readTemplateFile(const std::string& path) {
  if (base::WithinHeldDataFolder(path)) return base::ReadOwnFile(path, kMaxTemplateFileBytes);
  return base::ReadCallerFile(path, kMaxTemplateFileBytes);
}

// A template's entry, examined without following it (beneath the held data folder there).
base::Result<base::FileInfo> lstatTemplateEntry(const std::string& path) {
  return base::LstatStoreEntry(path);
}

// The entry document, read without following a link: a link planted in a template must not
// turn an outside file into a bot's prompt.
base::Result<std::string> templateSystemPrompt(const std::string& dir) {
  // The legacy name is tried only when the current one does not exist. A current file that is
  // blank still wins and gives an empty prompt, and a template with neither file also gives an
  // empty prompt rather than an error.
  for (auto name : {kEntryFile, kLegacyEntryFile}) {
    auto text = readTemplateFile(dir + "/" + std::string(name));
    if (text) return Trim(registry::StripLeadingFrontmatter(*text));
    // A link, a folder, a FIFO or an oversized file is the template's fault, said without the
    // data folder's path.
    if (!base::IsNotExist(text.error())) {
      return Unexpected(Errorf("%w: template %q: %s is not a readable regular file", ErrInvalidInput(),
                               base::Base(dir), name));
    }
  }
  return std::string();
}

// Combines the template's policy with the caller's path. "none" refuses a path, "user_choice"
// demands one, and any other policy, an empty one included, pins the path if given and otherwise
// uses the default workspace. A path of blanks counts as no path.
base::Result<WorkspaceBinding> workspaceFromTemplate(std::string_view policy, std::string_view raw_path) {
  std::string path = Trim(raw_path);
  WorkspaceBinding w;
  if (policy == "none") {
    if (!path.empty()) {
      return Unexpected(Errorf("%w: workspace_path is not allowed when workspace_policy is none", ErrInvalidInput()));
    }
    w.Mode = "none";
  } else if (policy == "user_choice") {
    if (path.empty()) {
      return Unexpected(Errorf("%w: workspace_policy user_choice requires workspace_path", ErrInvalidInput()));
    }
    w = {"pinned", path};
  } else {
    w = path.empty() ? WorkspaceBinding{"default"} : WorkspaceBinding{"pinned", path};
  }
  return ValidateWorkspaceBinding(w);
}

// With both parts blank the bot gets no avatar here and the store is not read. With one blank,
// only that part is filled from AssignSpecialistAvatar: a template that sets Shape keeps it and
// takes just the picked Palette.
base::Result<std::optional<BotAvatar>> avatarFromTemplate(const base::Context& ctx, Store* store,
                                                          const TemplateAppearance& look) {
  BotAvatar a{Trim(look.Shape), Trim(look.Palette)};
  if (a.Shape.empty() && a.Palette.empty()) return std::optional<BotAvatar>();
  if (a.Shape.empty() || a.Palette.empty()) {
    MOLVEK_ASSIGN_OR_RETURN(auto bots, store->List(ctx));
    BotAvatar pick = AssignSpecialistAvatar(bots);
    if (a.Shape.empty()) a.Shape = pick.Shape;
    if (a.Palette.empty()) a.Palette = pick.Palette;
  }
  MOLVEK_ASSIGN_OR_RETURN(BotAvatar valid, ValidateAvatar(a));
  return std::optional<BotAvatar>(valid);
}

// Empty means nothing to report, which is also the answer when the caller gave no PluginInstalled
// check. A required plugin "x" that is absent gives "required plugin x is not installed".
std::string dependencyInstallWarning(const TemplateDependency& d, const TemplateCreateOptions& o) {
  if (!o.PluginInstalled || o.PluginInstalled(d.ID)) return "";
  return std::string(d.Required ? "required " : "") + d.Kind + " " + d.ID + " is not installed";
}

struct TemplateCapabilities {
  Capabilities caps;
  std::vector<TemplateConnector> connectors;
  std::vector<std::string> warnings;
};

// Sorts dependencies by kind: skills and plugins become capabilities, while connectors are
// returned apart for the bot's TemplateConnectors. Skills get no install check, and a dependency
// of another kind is passed over. Absent plugins and connectors produce warnings, not errors, even
// when required.
TemplateCapabilities capabilitiesFromTemplate(const TemplateSpec& t, const TemplateCreateOptions& o) {
  TemplateCapabilities out;
  Capabilities c;
  for (const auto& d : t.Dependencies) {
    if (d.Kind == "skill") {
      c.Skills.push_back(d.ID);
    } else if (d.Kind == "plugin" || d.Kind == "connector") {
      if (d.Kind == "plugin") {
        c.Plugins.push_back(d.ID);
      } else {
        out.connectors.push_back({d.ID, d.Required, d.Reason});
      }
      if (auto w = dependencyInstallWarning(d, o); !w.empty()) out.warnings.push_back(std::move(w));
    }
  }
  // An unset list and an empty one become the same empty list here, so the difference between them
  // does not reach the bot.
  c.OnlyTools = t.CapabilityBoundary.Tools.OnlyTools.value_or(std::vector<std::string>{});
  c.DisableTools = t.CapabilityBoundary.Tools.DisableTools.value_or(std::vector<std::string>{});
  out.caps = NormalizeCapabilities(c);
  return out;
}

std::vector<SuggestedRoutine> routinesFromTemplate(const std::vector<TemplateRoutine>& list) {
  std::vector<SuggestedRoutine> out;
  for (const auto& r : list) {
    std::string title = Trim(r.Title);
    // A routine without a title shows its translation key instead of nothing.
    if (title.empty()) title = Trim(r.TitleI18nKey);
    out.push_back({r.ID, title, r.Prompt, r.Schedule});
  }
  return out;
}

// Puts the seed ahead of whatever memory the bot already has: seed "A" over content "B" is written
// as "A", a blank line, "B". Running it twice would add the seed twice, so it belongs to creation
// alone.
base::Status applyMemorySeed(const base::Context& ctx, Store* store, const std::string& id, std::string_view seed) {
  std::string s = Trim(seed);
  if (s.empty()) return base::OkStatus();
  // Held until return, so that no other holder of this lock can change the memory between the read
  // and the write and have its change overwritten.
  auto lock = lockBotMemory(id);
  MOLVEK_ASSIGN_OR_RETURN(BotMemory existing, store->ReadMemory(ctx, id));
  std::string old = Trim(existing.Content);
  std::string content = old.empty() ? s : s + "\n\n" + old;
  MOLVEK_RETURN_IF_ERROR(store->WriteMemory(ctx, id, content));
  return base::OkStatus();
}

base::Result<std::optional<Bot>> findOpenedTemplateBot(const base::Context& ctx, Store* store,
                                                       std::string_view template_id) {
  MOLVEK_ASSIGN_OR_RETURN(auto bots, store->List(ctx));
  return oldestTemplateBot(bots, template_id);
}

// Gives nothing for blank or unparsable text instead of failing, which lets templateBotOlder fall
// back to comparing the raw strings.
std::optional<base::SysTime> parseBotTime(std::string_view raw) {
  std::string t = Trim(raw);
  if (t.empty()) return std::nullopt;
  if (auto v = base::ParseRFC3339(t)) return *v;
  return std::nullopt;
}

}  // namespace

// Takes effect for later lookups; one that has already copied the old function finishes with it.
// An empty function switches replacement off, since templateReplacements then returns an empty
// map.
void SetLegacyReplacementSkills(LegacyReplacementSkillsFunc fn) {
  std::unique_lock lock(ReplMu());
  ReplSlot() = std::move(fn);
}

base::Error bundledSkillLimitError() {
  return Errorf("%w: bundled skills exceed the %d file or %d byte limit", ErrInvalidInput(), bundledSkillFileCap,
                bundledSkillByteCap);
}

// Trims first and returns the trimmed id, so callers must use the result and not their input: "
// researcher " becomes "researcher". Any ".." is refused, even inside a name such as "a..b", as is
// a leading dot. The limit counts bytes, so 128 passes and 129 fails.
base::Result<std::string> validateTemplateID(std::string_view raw) {
  std::string id = Trim(raw);
  bool ok = !id.empty() && !id.starts_with(".") && id.size() <= kMaxTemplateIDBytes &&
            id.find('/') == std::string::npos && id.find('\\') == std::string::npos &&
            id.find("..") == std::string::npos && id.find('\0') == std::string::npos && base::Base(id) == id;
  if (!ok) {
    return Unexpected(Errorf("%w: template_id %q is not a single safe path segment", ErrInvalidInput(), raw));
  }
  return id;
}

// The order is a precedence: the store's own folder first, then the "agents" folder beside its
// built-in skills, so /app/skills adds /app/agents. Without a first folder the list is empty, even
// if the store has built-in skills.
std::vector<std::string> templateRoots(Store* store) {
  std::string first = resolveTemplatesDir(store);
  if (first.empty()) return {};
  std::vector<std::string> roots{first};
  if (auto* b = dynamic_cast<builtinSkillsDirStore*>(store)) {
    std::string skills = Trim(b->builtinSkillsDir());
    if (!skills.empty()) {
      std::string second = base::Join(base::Dir(skills), "agents");
      // The first root is cleaned for the comparison so that another spelling of the same folder,
      // such as one with a trailing slash, is not listed a second time.
      if (second != base::Clean(first)) roots.push_back(second);
    }
  }
  return roots;
}

// Bots live under the agents folder, which can itself be a template root, so a manifest that
// belongs to a bot has to be told apart from a template.
bool templateCapable(const RawMap& meta) { return !botOwnedMeta(meta); }

// Builds the copy that goes to ParseTemplateSpec, leaving meta as it was. A manifest that says
// schema 3 and has role_kind, but none of the v3TemplateKeys, is presented as schema 2; with any
// one of those keys it stays 3. The version may be written 3 or 3.0.
RawMap templateMetadataView(const RawMap& meta) {
  RawMap view = withoutRuntimeKeys(meta);
  auto sv = meta.find("schema_version");
  bool is3 = sv != meta.end() && ((sv->value().is_int64() && sv->value().get_int64() == 3) ||
                                  (sv->value().is_double() && sv->value().get_double() == 3.0));
  if (meta.contains("role_kind") && is3 &&
      std::none_of(v3TemplateKeys.begin(), v3TemplateKeys.end(),
                   [&](std::string_view k) { return meta.contains(k); })) {
    view["schema_version"] = 2;
  }
  return view;
}

// Callers can tell two outcomes apart: ErrNotFound when the folder holds neither manifest name,
// and ErrInvalidInput when a manifest exists but cannot be used. A hidden template, a bot's own
// manifest and a template replaced by a skill pack fall in the second group.
base::Result<InstalledTemplate> readInstalledTemplate(const std::string& dir, const ReplacementMap& repl) {
  std::string name, path;
  for (auto candidate : kManifestNames) {
    std::string p = dir + "/" + std::string(candidate);
    auto st = lstatTemplateEntry(p);
    // Absence alone moves on to the next name. A link or folder called molvek-agent.json is an
    // error even with a good wembra-agent.json beside it.
    if (!st && base::IsNotExist(st.error())) continue;
    if (!st || !st->IsRegular())
      return Unexpected(Errorf("%w: invalid template manifest %s", ErrInvalidInput(), candidate));
    name = candidate;
    path = p;
    break;
  }
  if (name.empty()) return Unexpected(Errorf("%w: template %q", ErrNotFound(), base::Base(dir)));
  auto text = readTemplateFile(path);
  if (!text) return Unexpected(Errorf("%w: unreadable template manifest %s", ErrInvalidInput(), name));
  auto raw = ParseDefinition(*text);
  if (!raw || raw->empty()) return Unexpected(Errorf("%w: invalid template manifest %s", ErrInvalidInput(), name));
  AgentPackageParser parser = agentPackageParser();
  auto meta = parser.ParseAgentMetadataInput(boost::json::value(std::move(*raw)));
  if (!meta) return Unexpected(Errorf("%w: invalid template manifest: %v", ErrInvalidInput(), meta.error()));
  if (!templateCapable(*meta)) return Unexpected(Errorf("%w: not a template", ErrInvalidInput()));
  if (auto h = meta->find("hidden"); h != meta->end()) {
    if (!h->value().is_bool()) {
      return Unexpected(Errorf("%w: invalid template manifest: hidden must be a boolean", ErrInvalidInput()));
    }
    if (h->value().get_bool()) return Unexpected(Errorf("%w: template is hidden", ErrInvalidInput()));
  }
  auto spec = parser.ParseTemplateSpec(templateMetadataView(*meta));
  if (!spec) return Unexpected(Errorf("%w: invalid template manifest: %v", ErrInvalidInput(), spec.error()));
  // A key mapped to an empty list does not count as replaced; at least one replacing skill file is
  // needed.
  if (auto it = repl.find(spec->AgentKey); it != repl.end() && !it->second.empty()) {
    return Unexpected(Errorf("%w: template replaced by an installed skill-pack", ErrInvalidInput()));
  }
  // The metadata returned is the full parsed set, not the view made for the spec parser, so
  // ListTemplates can still read keys such as icon from it.
  return InstalledTemplate{std::move(*spec), std::move(*meta)};
}

// Compares instants when both times parse: 2024-01-01T10:00:00+02:00 is older than
// 2024-01-01T09:00:00Z although its text sorts later. If either fails to parse, the raw strings
// decide.
bool templateBotOlder(const Bot& a, const Bot& b) {
  auto ta = parseBotTime(a.CreatedAt), tb = parseBotTime(b.CreatedAt);
  if (ta && tb && *ta != *tb) return *ta < *tb;
  // Reached with two parsed times only when they are equal, so the ID breaks the tie and the
  // choice does not depend on listing order.
  if ((ta && tb) || a.CreatedAt == b.CreatedAt) return a.ID < b.ID;
  return a.CreatedAt < b.CreatedAt;
}

// Scans for the oldest specialist whose recorded source matches, comparing trimmed ids. A blank id
// would match a bot whose recorded source id is blank, so both paths that lead here check for
// blank first. The result is a clone because the pointer kept during the scan leads into the
// caller's list.
std::optional<Bot> oldestTemplateBot(const std::vector<Bot>& bots, std::string_view template_id) {
  std::string want = Trim(template_id);
  const Bot* taken = nullptr;
  for (const auto& b : bots) {
    if (b.RoleKind != kRoleSpecialist || !b.SourceTemplate || Trim(b.SourceTemplate->ID) != want) continue;
    if (taken == nullptr || templateBotOlder(b, *taken)) taken = &b;
  }
  if (taken == nullptr) return std::nullopt;
  return cloneBot(*taken);
}

// Works on the text of the paths and does not look at the disk. With root /t, /t/skills/a gives
// "skills/a" and /t/../x gives "../x", which is refused. The root itself gives "." and passes, and
// so does a name that merely begins with two dots, such as "..a".
base::Result<std::string> relativeInside(std::string_view root, std::string_view path) {
  MOLVEK_ASSIGN_OR_RETURN(std::string rel, base::Rel(root, path));
  rel = base::Clean(rel);
  if (rel == ".." || rel.starts_with("../") || rel.starts_with("/")) {
    return Unexpected(Errorf("%w: bundled skill path escapes the template directory", ErrInvalidInput()));
  }
  return rel;
}

namespace {

// A bot's folder: made beneath the held data folder when it lies in it, so that a folder put
// in the held one's place gets none; by path elsewhere.
base::Status MakeBotDir(const std::string& dir) { return base::MakeStoreDirs(dir, 0700); }

// Copies from an open regular file to dst (created 0600, truncated); in the held data folder
// dst is made beneath it, through no link.
base::Result<std::int64_t> CopyOpenFile(base::File& in, const std::string& dst) {
  // The parent folder is made first because O_CREAT creates the file but not the folders above it.
  MOLVEK_RETURN_IF_ERROR(MakeBotDir(base::Dir(dst)));
  MOLVEK_ASSIGN_OR_RETURN(base::File out, base::WithinHeldDataFolder(dst)
                                              ? base::OpenOwnFile(dst, O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                              : base::File::Open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  return copyBytes(in, out);
}

// Opens name relative to dirfd; full serves for messages. O_NONBLOCK keeps the open from hanging
// on a FIFO with no writer, and the check that follows then rejects it. O_NOFOLLOW covers the last
// path element only.
base::Result<base::File> OpenRegularAt(int dirfd, const std::string& name, const std::string& full) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Unexpected(base::PathError("open", full, errno));
  base::File f(fd, full);
  MOLVEK_ASSIGN_OR_RETURN(auto st, f.Stat());
  if (!st.IsRegular()) return Unexpected(Errorf("%s is not a regular file", full));
  return f;
}

// The entries of the folder open at dirfd, sorted by name.
base::Result<std::vector<std::string>> ListNames(int dirfd, const std::string& path) {
  // Opens the folder afresh because fdopendir takes over its descriptor and closedir closes it,
  // while the caller still needs dirfd for openat. A dup would share the read position with dirfd;
  // a new open has its own.
  int list_fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return Unexpected(base::PathError("open", path, errno));
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    ::close(list_fd);
    return Unexpected(base::PathError("fdopendir", path, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The callback state for walkTreeNoLinks. One object serves all the skill trees of a template, so
// both counters are totals for the bot and not per tree. bytes stays at or below the cap for as
// long as Visit succeeds.
struct SkillCopy {
  std::string template_dir, bot_dir;
  std::size_t files = 0;
  std::int64_t bytes = 0;

  base::Status Visit(const TreeEntry& e) {
    // The path below the template is kept for the bot: .agents/skills/x/SKILL.md in one lands at
    // .agents/skills/x/SKILL.md in the other.
    MOLVEK_ASSIGN_OR_RETURN(std::string r, relativeInside(template_dir, e.path));
    std::string target = base::Join(bot_dir, r);
    if (!relativeInside(bot_dir, target)) {
      return Unexpected(Errorf("%w: bundled skill path escapes the bot directory", ErrInvalidInput()));
    }
    // Folders are created as they are met, so empty ones are copied too, and they do not count
    // towards the file cap.
    if (S_ISDIR(e.mode)) return MakeBotDir(target);
    // Sockets, FIFOs and devices are left out without failing the copy.
    if (!S_ISREG(e.mode)) return base::OkStatus();
    // Counted before the file is opened: the 2000th file passes and the 2001st stops the copy.
    if (++files > bundledSkillFileCap) return Unexpected(bundledSkillLimitError());
    // The size and the copy come from the opened file: one swapped in after the listing is
    // examined again there.
    MOLVEK_ASSIGN_OR_RETURN(base::File in, OpenRegularAt(e.dirfd, e.name, e.path));
    MOLVEK_ASSIGN_OR_RETURN(auto info, in.Stat());
    // Refuses before anything is written. With 33554000 bytes copied, a file of 432 just fits and
    // one of 433 does not. Testing the size alone first keeps the sum from overflowing, as both
    // parts are then at most the cap.
    if (info.size < 0 || info.size > bundledSkillByteCap || bytes + info.size > bundledSkillByteCap) {
      return Unexpected(bundledSkillLimitError());
    }
    MOLVEK_ASSIGN_OR_RETURN(std::int64_t copied, CopyOpenFile(in, target));
    bytes += copied;
    // Checked again on what was really copied, since a file can grow between Stat and the end of
    // the copy.
    if (bytes > bundledSkillByteCap) return Unexpected(bundledSkillLimitError());
    return base::OkStatus();
  }
};

}  // namespace

// The names are read in full before the first callback, so entries added to this folder during the
// walk are not visited, and one removed meanwhile ends it with an lstat error. An error from fn
// stops the whole walk. One descriptor stays open for each level of nesting.
base::Status walkTreeNoLinks(int dirfd, const std::string& path,
                             const std::function<base::Status(const TreeEntry&)>& fn) {
  MOLVEK_ASSIGN_OR_RETURN(auto names, ListNames(dirfd, path));
  for (const auto& n : names) {
    TreeEntry e{dirfd, n, path + "/" + n, 0};
    struct stat st {};
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Unexpected(base::PathError("lstat", e.path, errno));
    }
    if (S_ISLNK(st.st_mode)) continue;
    e.mode = st.st_mode;
    // Called before descending, which lets SkillCopy make the bot's folder ahead of the files that
    // go in it.
    MOLVEK_RETURN_IF_ERROR(fn(e));
    if (!S_ISDIR(st.st_mode)) continue;
    // If the folder was exchanged for a link after fstatat, O_NOFOLLOW makes this fail instead of
    // leading the walk out of the tree.
    int sub = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return Unexpected(base::PathError("open", e.path, errno));
    // Owns the descriptor so that it is closed on an early return as well; the recursive call
    // merely borrows it.
    base::File hold(sub, e.path);
    MOLVEK_RETURN_IF_ERROR(walkTreeNoLinks(sub, e.path, fn));
  }
  return base::OkStatus();
}

base::Result<base::File> openRegularAt(int dirfd, const std::string& name, const std::string& full) {
  return OpenRegularAt(dirfd, name, full);
}

base::Result<std::int64_t> copyOpenFile(base::File& in, const std::string& dst) { return CopyOpenFile(in, dst); }

// Reads from the current position of in, 64 KiB at a time, until a read gives zero bytes; an empty
// file returns 0. On a failure, what was already written stays in out.
base::Result<std::int64_t> copyBytes(base::File& in, base::File& out) {
  std::int64_t total = 0;
  char buf[64 << 10];
  for (;;) {
    auto n = in.Read(buf);
    if (!n) return Unexpected(n.error());
    if (*n == 0) break;
    if (auto st = out.WriteAll(std::string_view(buf, *n)); !st) return Unexpected(st.error());
    total += static_cast<std::int64_t>(*n);
  }
  // Closed here, not left to the destructor, because a write error can surface as late as close
  // and would otherwise go unreported.
  MOLVEK_RETURN_IF_ERROR(out.Close());
  return total;
}

// AT_FDCWD makes a relative src resolve against the working directory. The bundled skill caps do
// not apply on this path.
base::Result<std::int64_t> copyRegularFile(const std::string& src, const std::string& dst) {
  MOLVEK_ASSIGN_OR_RETURN(base::File in, OpenRegularAt(AT_FDCWD, src, src));
  return CopyOpenFile(in, dst);
}

// Copies each skill tree the template has and skips those it lacks. A failure part way leaves the
// files copied so far, which CreateFromTemplate clears by deleting the bot.
base::Status copyBundledSkillTrees(const std::string& template_dir, const std::string& bot_dir) {
  SkillCopy copy{template_dir, bot_dir};
  for (const auto& tree : SkillTrees()) {
    // Each element of the tree's path is opened without following a link; a template in the
    // held data folder is reached beneath it.
    base::File cur;
    if (base::WithinHeldDataFolder(template_dir)) {
      MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir held, base::OpenOwnDir(template_dir));
      // Release hands the descriptor over to cur, so it has a single owner.
      cur = base::File(held.Release(), template_dir);
    } else {
      int fd = ::open(template_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return Unexpected(base::PathError("open", template_dir, errno));
      cur = base::File(fd, template_dir);
    }
    bool skip = false;
    std::string rel;
    // Goes down one element at a time: for the second tree rel is ".agents", then
    // ".agents/skills", and cur ends up as the open skills folder.
    for (const std::string& p : tree) {
      rel = rel.empty() ? p : rel + "/" + p;
      struct stat st {};
      if (::fstatat(cur.Fd(), p.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
          skip = true;
          break;
        }
        return Unexpected(base::PathError("lstat", template_dir + "/" + rel, errno));
      }
      // The status describes the entry itself, so a link to a folder is not a folder here and the
      // whole tree is skipped without an error.
      if (!S_ISDIR(st.st_mode)) {
        skip = true;
        break;
      }
      int next = ::openat(cur.Fd(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return Unexpected(base::PathError("open", template_dir + "/" + rel, errno));
      // The parent's handle is replaced only now, since openat above still needed it.
      cur = base::File(next, template_dir + "/" + rel);
    }
    if (skip) continue;
    // The walk reports what lies beneath the tree's top folder and not the folder itself, so it is
    // made here, also for an empty tree.
    MOLVEK_RETURN_IF_ERROR(MakeBotDir(base::Join(bot_dir, rel)));
    MOLVEK_RETURN_IF_ERROR(
        walkTreeNoLinks(cur.Fd(), template_dir + "/" + rel, [&](const TreeEntry& e) { return copy.Visit(e); }));
  }
  return base::OkStatus();
}

// One bad template does not spoil the gallery: a folder that readInstalledTemplate refuses is left
// out. A root that exists but cannot be read, or a failing store, fails the whole call.
base::Result<std::vector<TemplateSummary>> ListTemplates(const base::Context& ctx, Store* store,
                                                         std::string_view lang) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  std::vector<std::string> roots = templateRoots(store);
  if (roots.empty()) return Unexpected(ErrInvalidInput());
  std::map<std::string, std::string> folders;
  // Goes from the last root to the first so that earlier roots overwrite later ones. A non-folder
  // in an earlier root removes a later root's folder of that name, in line with
  // CreateFromTemplate, which stops at the first root holding the name and refuses a non-folder.
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
    auto entries = base::ReadStoreDir(*it);
    if (!entries) {
      if (base::IsNotExist(entries.error())) continue;
      return Unexpected(entries.error());
    }
    for (const auto& e : *entries) {
      if (e.IsDir()) {
        folders[e.name] = *it + "/" + e.name;
      } else {
        folders.erase(e.name);
      }
    }
  }
  std::vector<TemplateSummary> out;
  if (folders.empty()) return out;
  MOLVEK_ASSIGN_OR_RETURN(auto bots, store->List(ctx));
  ReplacementMap repl = templateReplacements(roots[0]);
  AgentPackageParser parser = agentPackageParser();
  for (const auto& [name, dir] : folders) {
    // CreateFromTemplate trims the id it is given, so a folder whose name has outer blanks could
    // not be opened by that name and is not offered.
    if (!validateTemplateID(name) || Trim(name) != name) continue;
    auto t = readInstalledTemplate(dir, repl);
    if (!t) continue;
    TemplateSpec& s = t->spec;
    TemplateSummary sum;
    // Takes the spec by mutable reference, so it has to run before the fields below are read from
    // it.
    sum.Card = parser.LocalizeTemplateDisplay(dir, t->meta, s, lang);
    // ID is the folder name, which CreateFromTemplate expects as its template_id. TemplateID comes
    // from the manifest, may differ, and is what ties existing bots to the template.
    sum.ID = name;
    sum.TemplateID = s.TemplateID;
    sum.Name = Trim(s.Appearance.DefaultName);
    if (sum.Name.empty()) sum.Name = Trim(s.TemplateID);
    if (sum.Name.empty()) sum.Name = name;
    sum.NameI18nKey = s.Appearance.DefaultNameI18nKey;
    sum.Description = Trim(s.Delegation.Description);
    sum.DescriptionI18nKey = s.Delegation.DescriptionI18nKey;
    if (auto icon = t->meta.find("icon"); icon != t->meta.end() && icon->value().is_string()) {
      sum.Icon = Trim(icon->value().get_string());
    }
    sum.Shape = s.Appearance.Shape;
    sum.Palette = s.Appearance.Palette;
    sum.Scope = s.Scope;
    sum.WorkspacePolicy = s.WorkspacePolicy;
    sum.Version = s.TemplateVersion;
    if (!Trim(s.TemplateID).empty()) {
      if (auto b = oldestTemplateBot(bots, s.TemplateID)) sum.ExistingBotID = b->ID;
    }
    out.push_back(std::move(sum));
  }
  // Byte order of the names, with the folder name as tie-breaker. Folder names are unique map
  // keys, so the order is the same on each call for the same set.
  std::stable_sort(out.begin(), out.end(), [](const TemplateSummary& a, const TemplateSummary& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.ID < b.ID;
  });
  return out;
}

// Everything that can reject the request runs before Create, so those failures leave nothing to
// clean up.
base::Result<TemplateCreateResult> CreateFromTemplate(const base::Context& ctx, Store* store,
                                                      const TemplateCreateInput& in,
                                                      const TemplateCreateOptions& options) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  auto* agents = dynamic_cast<agentsDirStore*>(store);
  std::string agents_dir = agents != nullptr ? Trim(agents->AgentsDir()) : "";
  if (agents_dir.empty()) {
    return Unexpected(Errorf("%w: bot store does not expose an agents directory", ErrInvalidInput()));
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string id, validateTemplateID(in.TemplateID));
  std::vector<std::string> roots = templateRoots(store);
  if (roots.empty()) return Unexpected(ErrInvalidInput());

  std::string dir;
  // Starts as "not found" because a Result needs a value; the loop overwrites it at least once, as
  // roots is not empty.
  base::Result<base::FileInfo> found = Unexpected(base::PathError("lstat", "", ENOENT));
  for (const auto& root : roots) {
    dir = base::Join(root, id);
    if (!relativeInside(root, dir)) {
      return Unexpected(Errorf("%w: template_id escapes the agents directory", ErrInvalidInput()));
    }
    // The first root where the name exists decides, and so does an error other than absence. A
    // broken entry there is reported, not passed over for the next root.
    found = lstatTemplateEntry(dir);
    if (!found && base::IsNotExist(found.error())) continue;
    break;
  }
  if (!found) {
    if (base::IsNotExist(found.error())) return Unexpected(Errorf("%w: template %q", ErrNotFound(), id));
    return Unexpected(found.error());
  }
  if (found->IsSymlink()) return Unexpected(Errorf("%w: template %q is a symlink", ErrInvalidInput(), id));
  if (!found->IsDir()) return Unexpected(Errorf("%w: template %q is not a directory", ErrInvalidInput(), id));

  MOLVEK_ASSIGN_OR_RETURN(InstalledTemplate t, readInstalledTemplate(dir, templateReplacements(roots[0])));
  const TemplateSpec& s = t.spec;
  // Reuse is decided after the manifest is read because bots record the manifest's id, not the
  // folder name. The existing bot comes back as it is: Name, WorkspacePath and the other inputs
  // are not applied, and there are no warnings.
  if (!in.CreateNew && !Trim(s.TemplateID).empty()) {
    MOLVEK_ASSIGN_OR_RETURN(auto opened, findOpenedTemplateBot(ctx, store, s.TemplateID));
    if (opened) return TemplateCreateResult{std::move(*opened), true, {}};
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string prompt, templateSystemPrompt(dir));
  std::string name = Trim(in.Name);
  // Noted before the fallbacks fill the name in, after which a typed name could not be told from a
  // default.
  bool named_by_user = !name.empty();
  if (name.empty()) name = Trim(s.Appearance.DefaultName);
  if (name.empty()) name = Trim(s.TemplateID);
  if (name.empty()) name = id;
  MOLVEK_ASSIGN_OR_RETURN(WorkspaceBinding workspace, workspaceFromTemplate(s.WorkspacePolicy, in.WorkspacePath));
  MOLVEK_ASSIGN_OR_RETURN(auto avatar, avatarFromTemplate(ctx, store, s.Appearance));
  TemplateCapabilities caps = capabilitiesFromTemplate(s, options);

  CreateInput c;
  c.Name = name;
  c.NamedByUser = named_by_user;
  c.Description = s.Delegation.Description;
  c.SystemPrompt = prompt;
  c.HandoffContext = in.HandoffContext;
  c.RoleKind = std::string(kRoleSpecialist);
  c.Avatar = avatar;
  c.Capabilities = caps.caps;
  c.WorkspaceBinding = workspace;
  c.Discoverable = s.Delegation.Discoverable;
  // This record is what oldestTemplateBot later matches to find the bot again.
  c.SourceTemplate = SourceTemplate{s.TemplateID, s.TemplateVersion, s.ContentVersion, s.Scope, s.UpgradePolicy};
  c.SuggestedRoutines = routinesFromTemplate(s.SuggestedRoutines);
  c.TemplateConnectors = caps.connectors;
  c.Greeting = s.Greeting;
  MOLVEK_ASSIGN_OR_RETURN(Bot bot, store->Create(ctx, c));

  // From here on a failure removes the half-made bot.
  auto undo = [&](base::Error err) -> base::Result<TemplateCreateResult> {
    (void)store->Delete(ctx, bot.ID);
    return Unexpected(std::move(err));
  };
  // Both steps need the new bot's ID, so they can only follow Create. The error returned is that
  // of the failed step; the outcome of the Delete is dropped.
  if (auto st = applyMemorySeed(ctx, store, bot.ID, s.MemorySeed); !st) return undo(st.error());
  if (auto st = copyBundledSkillTrees(dir, base::Join(agents_dir, bot.ID)); !st) return undo(st.error());
  return TemplateCreateResult{std::move(bot), false, std::move(caps.warnings)};
}

}  // namespace molvek::bot
