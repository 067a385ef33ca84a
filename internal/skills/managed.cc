/*
 * Turns folders that hold a SKILL.md into skill records, and toggles, deletes, installs or reads
 * such folders. Listing and lookup walk the same ordered groups of root folders, built-in first,
 * so the earlier group answers when two hold the same name. Each candidate folder goes through
 * readManagedSkillFromDir, which lays sidecar and store metadata over the frontmatter and yields
 * nothing for a folder it cannot use. Toggling and deleting first pass findWritable, which turns
 * built-in skills away before anything is written. This code caches nothing between calls: each
 * one reads the folders again, and a toggle or an install reports what it then rereads from disk.
 */
#include "internal/skills/managed.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/skills/builtin.h"
#include "internal/skills/discovery.h"
#include "internal/skills/skill_files.h"
#include "internal/skills/store_install.h"

namespace molvek::skills {
namespace {

namespace json = boost::json;
using base::Errorf;

// Returns an owned copy, so the result stays valid after the viewed text is gone.
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Works byte by byte under the current C locale. The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which a plain char above 127 can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Group {
  std::string dir;
  std::string source;
};

// The order of the add calls is the precedence: ListManagedSkills keeps the first skill of a name
// and findManagedSkill stops at the first match. A blank folder gives no group, so unset options
// need no special handling by callers.
std::vector<Group> groups(const ManagedListOptions& o) {
  std::vector<Group> out;
  auto add = [&](const std::string& dir, std::string_view source) {
    if (!base::TrimSpace(dir).empty()) out.push_back({dir, std::string(source)});
  };
  add(o.BuiltinSkillsDir, kSourceBuiltin);
  add(o.UserSkillsDir, kSourceUser);
  add(o.ProjectSkillsDir, kSourceProject);
  for (const auto& d : o.ExtraDirs) add(d, kSourceAgent);
  return out;
}

// The skill folders of a group, sorted by name; links to folders do not count.
template <class Visit>
bool eachSkill(const Group& g, bool with_content, Visit&& visit) {
  // A NUL inside the path would cut it short in a system call and name another folder, so such a
  // group counts as empty.
  if (g.dir.find('\0') != std::string::npos) return true;
  auto entries = listSkillFolder(g.dir);  // sorted by name in byte order
  // A root that is missing or cannot be listed also counts as empty. Returning true lets the
  // caller go on to its next group.
  if (!entries) return true;
  for (const auto& e : *entries) {
    if (!e.IsDir()) continue;
    auto skill = readManagedSkillFromDir(base::Join(g.dir, e.name), e.name, g.source, with_content);
    if (!skill) continue;
    // False comes back only when the visitor asked to stop, which is how findManagedSkill knows to
    // leave its own loop over the groups.
    if (!visit(std::move(*skill), base::Join(g.dir, e.name))) return false;
  }
  return true;
}

// A missing sidecar, a missing key or a value that is not a string all count as no; the comparison
// is exact, including case.
bool builtinSidecarSaysBuiltin(std::string_view dir) {
  auto meta = readBuiltinMetadata(dir);
  const json::value* s = meta ? meta->if_contains("source") : nullptr;
  return s && s->is_string() && s->as_string() == "builtin";
}

// Looks a user or built-in skill up and refuses the built-in ones.
base::Result<std::pair<ManagedSkillDetail, std::string>> findWritable(std::string_view user_dir,
                                                                      std::string_view builtin_dir,
                                                                      std::string_view name) {
  // Only these two roots are set, so a project or extra-folder skill comes back as not found
  // rather than as read-only.
  ManagedListOptions o{.UserSkillsDir = std::string(user_dir), .BuiltinSkillsDir = std::string(builtin_dir)};
  MOLVEK_ASSIGN_OR_RETURN(auto found, findManagedSkill(name, o, false));
  // Either the group or the folder's own sidecar can mark a skill as built-in. Since the built-in
  // group is searched first, a user skill that shares a built-in's name is refused too: with pdf
  // in both roots, the lookup yields the built-in one.
  if (found.first.source == kSourceBuiltin || builtinSidecarSaysBuiltin(found.second)) {
    return base::Unexpected(ErrBuiltinReadOnly());
  }
  return found;
}

// Compares spelling only, and does not resolve links as resolvedInside does.
bool sameCleanPath(std::string_view a, std::string_view b) { return base::Clean(a) == base::Clean(b); }

// Whether inner is outer or lies beneath it, judged on resolved paths.
bool resolvedInside(std::string_view outer, std::string_view inner) {
  auto o = base::RealPath(outer);
  auto i = base::RealPath(inner);
  // A path that does not resolve counts as not inside. That is the usual case for the destination
  // of a first install, which does not exist yet.
  if (!o || !i) return false;
  // The added slash keeps /a/skills from counting as inside /a/skill. The root already ends in a
  // slash, and a second one would match nothing.
  return *i == *o || i->starts_with(*o == "/" ? *o : *o + "/");
}

// Appends to out depth first, with paths relative to the skill folder; rel is empty only at the
// top. The first error ends the whole walk, so a caller gets the full tree or a failure.
base::Status walkTree(const std::string& dir, const std::string& rel, std::vector<FileNode>& out) {
  MOLVEK_ASSIGN_OR_RETURN(auto entries, listSkillFolder(dir));
  for (const auto& e : entries) {
    if (e.name == ".molvek-skill-origin.json") continue;
    std::string path = base::Join(dir, e.name);
    std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    // Entries that are neither folders nor regular files, links among them, match no branch and
    // stay out of the tree. The walk therefore cannot follow a link out of the skill or round in a
    // loop.
    if (e.IsDir()) {
      out.push_back({.path = child, .kind = "directory", .bytes = std::nullopt});
      MOLVEK_RETURN_IF_ERROR(walkTree(path, child, out));
    } else if (S_ISREG(e.type)) {
      // The listing is used here for name and type only; the size takes a call of its own, and a
      // file that vanishes in between fails the walk.
      MOLVEK_ASSIGN_OR_RETURN(auto info, lstatSkillEntry(path));
      out.push_back({.path = child, .kind = hasMarkdownExtension(e.name) ? "markdown" : "file", .bytes = info.size});
    }
  }
  return base::OkStatus();
}

}  // namespace

// The first folder is for user skills, the second for built-in ones. " /data " gives /data/skills
// and /data/builtin-skills; a blank input falls back to the default user folder and a built-in
// folder beside it.
std::pair<std::string, std::string> DefaultDirsFromDataDir(std::string_view data_dir) {
  std::string d = trimmed(data_dir);
  if (!d.empty()) return {base::Join(d, "skills"), base::Join(d, "builtin-skills")};
  std::string user = defaultUserSkillsDir();
  return {user, base::Join(base::Dir(user), "builtin-skills")};
}

// Accepts a single path component, so joining the result to a root stays directly beneath that
// root. Callers must go on with the returned value, which is trimmed, and not with their own
// argument; the error quotes the argument as it was given.
base::Result<std::string> validateDirName(std::string_view name) {
  std::string n = trimmed(name);
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\\') != std::string::npos ||
      base::Base(n) != n) {
    return base::Unexpected(Errorf("%w: invalid skill directory name %q", ErrInvalidInput(), std::string(name)));
  }
  return n;
}

// Gives nullopt for each way a folder can fail to be a skill, without telling them apart. Values
// are layered: frontmatter first, then the sidecar, then store metadata, the later ones replacing
// the earlier.
std::optional<ManagedSkillDetail> readManagedSkillFromDir(std::string_view dir, std::string_view dir_name,
                                                          std::string_view source, bool with_content) {
  auto root = openSkillFolder(dir);
  if (!root) return std::nullopt;
  // SKILL.md is opened relative to the folder opened above rather than by a fresh walk of the
  // whole path.
  auto file = openSkillFileIn(*root, dir, "SKILL.md");
  if (!file) return std::nullopt;
  std::string text;
  if (with_content) {
    auto whole = readSkillFile(*file, [](std::string_view) { return true; });
    // There are two layers to check: the read may fail, or succeed with an empty optional. Both
    // drop the skill.
    if (!whole || !*whole) return std::nullopt;
    text = std::move(**whole);
  } else {
    // Without content the frontmatter is enough, which spares a listing from reading whole skill
    // bodies.
    auto prefix = readFrontmatterPrefix(*file);
    if (!prefix) return std::nullopt;
    text = std::move(*prefix);
  }
  parsedFrontmatter parsed = parseFrontmatter(text);
  // Must be fetched before parsed is moved into buildSkillFromParsed below.
  std::optional<fmValue> version = parsed.Get("version");
  std::string file_path = base::Join(dir, "SKILL.md");
  auto skill = buildSkillFromParsed(std::move(parsed), file_path, dir_name, source,
                                    {.legacyDisableKey = false, .content = with_content, .hints = with_content});
  if (!skill) return std::nullopt;
  ManagedSkillDetail m;
  m.name = skill->name;
  m.dir_name = std::string(dir_name);
  m.description = skill->description;
  m.file_path = file_path;
  m.source = std::string(source);
  m.disable_auto_invocation = skill->disable_auto_invocation;
  m.python_runtime = skill->python_runtime;
  if (version && version->kind == fmValue::Kind::kString) m.version = version->str;
  std::optional<StoreMetadata> store;
  // A built-in takes its version from its sidecar when that holds a non-empty string. Its enabled
  // flag is not looked up, so it keeps the default of true.
  if (source == kSourceBuiltin) {
    if (auto meta = readBuiltinMetadata(dir)) {
      if (const json::value* v = meta->if_contains("version"); v && v->is_string() && !v->as_string().empty()) {
        m.version = std::string(v->as_string());
      }
    }
    if (auto s = ReadStoreMetadata(dir, true); s) store = *s;
  } else {
    if (auto meta = readLocalMetadata(dir)) {
      // Only a JSON boolean counts; a missing key or another type leaves the skill enabled.
      if (const json::value* e = meta->if_contains("enabled"); e && e->is_bool()) m.enabled = e->as_bool();
    }
    // A failed read of the store metadata is treated like none at all, so the skill is still
    // listed with its frontmatter values.
    if (auto s = ReadStoreMetadata(dir, false); s) store = *s;
  }
  if (store) {
    // Name, description and version are replaced only by non-empty store values. Frontmatter
    // "store" with storeName "Store Name" is therefore shown, found and deduplicated as "Store
    // Name", while dir_name still reads "store".
    if (!store->storeName.empty()) m.name = store->storeName;
    if (!store->storeDescription.empty()) m.description = store->storeDescription;
    m.store_slug = store->storeSlug;
    m.store_version = store->storeVersion;
    m.store_expert_id = store->storeExpertId;
    m.installed_at = store->installedAt;
    if (!store->storeVersion.empty()) m.version = store->storeVersion;
    if (source != kSourceBuiltin) {
      m.store_local_owner = store->storeLocalOwner;
      m.store_review_status = store->storeReviewStatus;
      m.store_review_reason = store->storeReviewReason;
    }
  }
  // Has to follow the overrides above, because it takes the final version: a store version of
  // 2.0.0 is passed here, not the one from the frontmatter.
  m.update = BuildCapabilityUpdateInfo(m.version, store);
  if (with_content) m.content = trimmed(skill->content);
  return m;
}

std::vector<ManagedSkill> ListManagedSkills(const ManagedListOptions& options) {
  // Trimmed and lowercased before the comparison, so "  USER " selects the group whose source is
  // "user".
  std::string filter = lower(base::TrimSpace(options.SourceFilter));
  std::vector<ManagedSkill> out;
  std::set<std::string> seen;
  for (const Group& g : groups(options)) {
    // A filtered-out group never reaches seen, so its names shadow nothing: a user pdf hidden by
    // the built-in one appears once the filter is "user".
    if (!filter.empty() && g.source != filter) continue;
    eachSkill(g, false, [&](ManagedSkillDetail s, const std::string&) {
      // This test comes before the name is recorded, so a disabled skill left out here does not
      // hide a skill of the same name in a later group.
      if (!s.enabled && !options.IncludeDisabled) return true;
      // Names are compared trimmed and without regard to case; the first one met wins.
      if (!seen.insert(lower(base::TrimSpace(s.name))).second) return true;
      // Moves just the ManagedSkill part, leaving content behind.
      out.push_back(std::move(static_cast<ManagedSkill&>(s)));
      return true;
    });
  }
  return out;
}

// Matches the folder name or the shown name exactly, including case, and returns the skill with
// its folder path. SourceFilter and IncludeDisabled play no part, so a disabled skill can still be
// found and enabled again.
base::Result<std::pair<ManagedSkillDetail, std::string>> findManagedSkill(std::string_view name,
                                                                          const ManagedListOptions& options,
                                                                          bool with_content) {
  std::string want = trimmed(name);
  if (want.empty()) return base::Unexpected(Errorf("%w: missing skill name", ErrInvalidInput()));
  std::optional<std::pair<ManagedSkillDetail, std::string>> found;
  for (const Group& g : groups(options)) {
    bool more = eachSkill(g, with_content, [&](ManagedSkillDetail s, const std::string& dir) {
      // Both names are tested on each skill in turn, so a shown name in an earlier folder wins
      // over a folder name in a later one.
      if (s.dir_name != want && s.name != want) return true;
      found.emplace(std::move(s), dir);
      return false;
    });
    if (!more) break;
  }
  if (!found) return base::Unexpected(Errorf("%w: %s", ErrNotFound(), want));
  return std::move(*found);
}

base::Result<ManagedSkill> SetSkillEnabled(std::string_view user_dir, std::string_view builtin_dir,
                                           std::string_view name, bool enabled) {
  MOLVEK_ASSIGN_OR_RETURN(auto found, findWritable(user_dir, builtin_dir, name));
  const std::string& dir = found.second;
  json::object o;
  // Starts from the sidecar already there, so store fields kept in the same file survive the
  // toggle. If it is missing, unreadable, not valid JSON or not an object, o stays empty and the
  // new file holds only enabled.
  if (auto text = readSkillText(base::Join(dir, kLocalMetadataFile), 1 << 20)) {
    boost::system::error_code ec;
    json::value v = json::parse(*text, ec);
    if (!ec && v.is_object()) o = std::move(v.as_object());
  }
  o["enabled"] = enabled;
  MOLVEK_RETURN_IF_ERROR(writeSidecarObject(dir, false, o));
  // Reads the folder again, so the returned record shows what was stored rather than what was
  // asked for.
  auto reloaded = readManagedSkillFromDir(dir, found.first.dir_name, found.first.source, false);
  if (!reloaded) return base::Unexpected(Errorf("failed to reload skill metadata for %s", found.first.dir_name));
  return static_cast<ManagedSkill>(*reloaded);
}

base::Result<ManagedSkill> DeleteSkill(std::string_view user_dir, std::string_view builtin_dir,
                                       std::string_view name) {
  MOLVEK_ASSIGN_OR_RETURN(auto found, findWritable(user_dir, builtin_dir, name));
  // The folder must be a direct child of the user root: for user/notes the parent has to be user
  // itself. This stands between the lookup and a recursive removal.
  if (!sameCleanPath(base::Dir(base::Clean(found.second)), user_dir)) {
    return base::Unexpected(Errorf("%w: skill directory outside user skills root", ErrAccessDenied()));
  }
  MOLVEK_RETURN_IF_ERROR(removeSkillTree(found.second));
  // This record was read before the removal, so its file_path names a file that is now gone.
  return static_cast<ManagedSkill>(found.first);
}

// Source, name and SKILL.md are checked before anything is created, so a bad request leaves the
// user root untouched. An empty dir_name takes the name of the source folder.
base::Result<ManagedSkill> InstallLocalSkill(std::string_view user_dir, std::string_view source_dir,
                                             std::string_view dir_name, bool overwrite) {
  std::string source = trimmed(source_dir);
  if (source.empty()) return base::Unexpected(Errorf("%w: missing source_dir", ErrInvalidInput()));
  auto info = base::Stat(source);
  if (!info || !info->IsDir()) {
    return base::Unexpected(Errorf("%w: source_dir does not exist or is not a directory", ErrInvalidInput()));
  }
  std::string given = trimmed(dir_name);
  // Clean comes before Base so that a trailing slash does not matter: /src/tool/ gives tool. The
  // derived name must pass the same check as a given one.
  MOLVEK_ASSIGN_OR_RETURN(std::string name, validateDirName(given.empty() ? base::Base(base::Clean(source)) : given));
  if (!readManagedSkillFromDir(source, name, kSourceUser, false)) {
    return base::Unexpected(Errorf("%w: source_dir does not contain a valid %s", ErrInvalidInput(), "SKILL.md"));
  }
  // Must precede the overlap test below: resolvedInside treats a path that does not resolve as no
  // overlap, so the user root has to exist by then.
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(user_dir, /*create=*/true, 0700));
  std::string dest = base::Join(user_dir, name);
  if (!sameCleanPath(base::Dir(base::Clean(dest)), user_dir)) {
    return base::Unexpected(Errorf("%w: invalid destination directory", ErrInvalidInput()));
  }
  // An overwrite must not remove its own source, and a copy must not descend into itself.
  if (resolvedInside(dest, source) || resolvedInside(source, user_dir)) {
    // With destination skills/new-skill, the source skills/new-skill/inner trips the first test. A
    // source that is the parent of skills trips the second, since the copy would land inside the
    // tree being copied.
    return base::Unexpected(Errorf("%w: source_dir overlaps the destination directory", ErrInvalidInput()));
  }
  // A failed check ends the install instead of passing for a free name.
  MOLVEK_ASSIGN_OR_RETURN(const bool exists, base::OwnEntryExists(dest));
  if (exists && !overwrite) return base::Unexpected(Errorf("%w: %s", ErrAlreadyExists(), name));
  // Built beside its place and swapped in: a full disk or a crash keeps the old skill whole.
  MOLVEK_RETURN_IF_ERROR(installSkillFolder(user_dir, dest, source, nullptr));
  auto installed = readManagedSkillFromDir(dest, name, kSourceUser, false);
  if (!installed) return base::Unexpected(Errorf("failed to read installed skill %s", name));
  return static_cast<ManagedSkill>(*installed);
}

// Looks up without findWritable, because listing changes nothing and built-in skills may be listed
// too.
base::Result<SkillFileTree> ListSkillFileTree(std::string_view user_dir, std::string_view builtin_dir,
                                              std::string_view name) {
  ManagedListOptions o{.UserSkillsDir = std::string(user_dir), .BuiltinSkillsDir = std::string(builtin_dir)};
  MOLVEK_ASSIGN_OR_RETURN(auto found, findManagedSkill(name, o, false));
  SkillFileTree tree{.dir_name = found.first.dir_name, .nodes = {}};
  MOLVEK_RETURN_IF_ERROR(walkTree(found.second, "", tree.nodes));
  // Sorting whole paths differs from the order of the walk: docs.md sorts before docs/a because
  // '.' is less than '/', though the walk lists docs/a first.
  std::sort(tree.nodes.begin(), tree.nodes.end(), [](const FileNode& a, const FileNode& b) { return a.path < b.path; });
  return tree;
}

base::Result<SkillFileText> ReadSkillFile(std::string_view user_dir, std::string_view builtin_dir,
                                          std::string_view name, std::string_view rel_path) {
  std::string rel = trimmed(rel_path);
  if (rel.empty()) return base::Unexpected(Errorf("%w: missing file path", ErrInvalidInput()));
  ManagedListOptions o{.UserSkillsDir = std::string(user_dir), .BuiltinSkillsDir = std::string(builtin_dir)};
  MOLVEK_ASSIGN_OR_RETURN(auto found, findManagedSkill(name, o, false));
  std::string base_dir = base::Clean(found.second);
  // Joining makes a leading slash harmless: /docs/b.txt becomes docs/b.txt beneath the skill
  // folder.
  std::string target = base::Clean(base::Join(base_dir, rel));
  auto inside = base::Rel(base_dir, target);
  // "." is the skill folder itself, not a file in it. The prefix is "../" with its slash, so a
  // file whose name merely starts with two dots is not refused.
  if (!inside || *inside == "." || *inside == ".." || inside->starts_with("../")) {
    return base::Unexpected(Errorf("%w: file outside skill directory", ErrAccessDenied()));
  }
  // Opened beneath the skill folder: a link that leads out of it is refused like a path that does.
  MOLVEK_ASSIGN_OR_RETURN(auto root, openSkillFolder(base_dir));
  auto file = openSkillFileIn(root, base_dir, *inside);
  if (!file) {
    // The skill is there; the file is what is missing (still a not-found for the callers).
    if (base::IsNotExist(file.error())) return base::Unexpected(base::Error("file not found: " + rel).WithCause(ErrNotFound()));
    // These two codes from the open get the same message as the path check above, so callers see
    // one error for a path that climbs out and for a link that leads out.
    if (base::ErrnoOf(file.error()) == EXDEV || base::ErrnoOf(file.error()) == ELOOP) {
      return base::Unexpected(Errorf("%w: file outside skill directory", ErrAccessDenied()));
    }
    return base::Unexpected(file.error());
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string text, file->ReadAll(kMaxManagedFileBytes));
  return SkillFileText{.dir_name = found.first.dir_name, .text = std::move(text)};
}

// Only reads: it builds the preview from the user's SKILL.md and, when present, the store
// metadata. The skill is addressed by folder name, not by shown name.
base::Result<StorePublishPreview> PrepareStorePublish(std::string_view user_dir, std::string_view dir_name) {
  MOLVEK_ASSIGN_OR_RETURN(std::string name, validateDirName(dir_name));
  std::string dir = base::Join(base::Clean(user_dir), name);
  if (!sameCleanPath(base::Dir(base::Clean(dir)), user_dir)) {
    return base::Unexpected(Errorf("%w: invalid skill directory", ErrInvalidInput()));
  }
  auto root = openSkillFolder(dir);
  // Carries a failure to open the folder into file, so one check handles both. A missing folder
  // thus reports "No SKILL.md found", just like a missing file.
  base::Result<base::File> file =
      root ? openSkillFileIn(*root, dir, "SKILL.md") : base::Result<base::File>(base::Unexpected(root.error()));
  if (!file) {
    if (base::IsNotExist(file.error())) return base::Unexpected(Errorf("%w: No %s found", ErrNotFound(), "SKILL.md"));
    return base::Unexpected(file.error());
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string text, file->ReadAll(kMaxManagedFileBytes));
  parsedFrontmatter fm = parseFrontmatter(text);
  StorePublishPreview p;
  p.dirName = name;
  if (auto n = fm.Get("name"); n && n->kind == fmValue::Kind::kString) p.name = trimmed(n->str);
  if (p.name.empty()) p.name = name;
  if (auto d = fm.Get("description"); d && d->kind == fmValue::Kind::kString) p.description = trimmed(d->str);
  // The whole text goes in, frontmatter included, which is why extractFallbackDescription has to
  // skip key lines and the "---" marks.
  if (p.description.empty()) p.description = extractFallbackDescription(text);
  // The quoted part is the shown name, while the path uses the folder name; the two may differ.
  p.instruction = base::Sprintf(
      "Use the bundled skill \"%s\" when the user's request matches its purpose. Prefer the files under skills/%s/ as "
      "the source of truth for this package.",
      p.name, name);
  if (auto store = ReadStoreMetadata(dir, false); store && *store) p.storeExpertId = (*store)->storeExpertId;
  return p;
}

// Returns the first line that reads like prose, without its list marker and backticks, or an empty
// string when there is none.
std::string extractFallbackDescription(std::string_view text) {
  std::size_t start = 0;
  // The bound includes size(), so empty text still gets one pass. A last line without a newline
  // sets start to size() + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (line.empty() || line == "---") continue;
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    // One to six '#' followed by a space make a heading. "####### seven" has seven and is kept as
    // text, as is "#tag", which has no space.
    if (hashes >= 1 && hashes <= 6 && hashes < line.size() && line[hashes] == ' ') continue;
    std::size_t colon = line.find(':');
    // Skips lines that look like frontmatter keys: "key: value" goes, but "a b: c" stays because
    // of the space before the colon. A line that starts with the colon is kept.
    if (colon != std::string_view::npos && colon >= 1) {
      bool key = true;
      for (std::size_t i = 0; i < colon && key; ++i) {
        char c = line[i];
        key = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (i > 0 && c == '-');
      }
      if (key) continue;
    }
    std::string_view rest = line;
    // Each marker is tried once, in this order: "- * x" loses both and gives "x", while "* - x"
    // gives "- x".
    for (std::string_view marker : {"- ", "* ", "+ "}) {
      if (rest.starts_with(marker)) rest.remove_prefix(marker.size());
    }
    std::string out;
    for (char c : rest) {
      if (c != '`') out += c;
    }
    // Trimmed again because dropping a backtick can expose a space, as in "` a`".
    return trimmed(out);
  }
  return "";
}

}  // namespace molvek::skills
