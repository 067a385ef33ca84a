#include "internal/skills/discovery.h"

#include <boost/json/value.hpp>

#include <functional>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/skills/skill_files.h"
#include "internal/storefs/storefs.h"

namespace molvek::skills {
namespace {

struct discoverReply {
  std::vector<SkillSummary> skills;
  std::size_t total = 0;
  // Why a folder that is there was not read (a store link refused at the start, a folder of
  // another user): a listing of none says so rather than look empty.
  std::vector<std::string> refused;
};

// One root folder: its entries and a handle that keeps every open beneath it.
struct rootDir {
  std::string path;
  std::vector<base::DirEntry> entries;
  base::ConfinedDir dir;
};

// A root in the data folder is reached as the skill store reaches it (beneath the held folder,
// through no link); any other is opened as named.
std::optional<rootDir> openRoot(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  auto entries = listSkillFolder(path);
  if (!entries) return std::nullopt;
  auto dir = openSkillFolder(path);
  if (!dir) return std::nullopt;
  return rootDir{std::string(path), std::move(*entries), std::move(*dir)};
}

// The file name without its lower-case ".md" suffixes (notes.md.md gives notes).
std::string_view commandStem(std::string_view name) {
  while (name.ends_with(".md")) name.remove_suffix(3);
  return name;
}

enum class rootKind { kSkills, kCommands };

struct scanRoot {
  std::string path;
  rootKind kind;
  std::string source;
};

// The roots in scanning order.
std::vector<scanRoot> rootsOf(const DiscoveryOptions& o) {
  std::vector<scanRoot> out;
  out.push_back({o.UserSkillsDir ? *o.UserSkillsDir : defaultUserSkillsDir(), rootKind::kSkills, std::string(kSourceUser)});
  if (o.ProjectSkillsDir) out.push_back({*o.ProjectSkillsDir, rootKind::kSkills, std::string(kSourceProject)});
  for (const std::string& d : o.ExtraDirs) out.push_back({d, rootKind::kSkills, std::string(kSourceAgent)});
  for (const CommandsDir& c : o.CommandsDirs) out.push_back({c.Dir, rootKind::kCommands, c.Source});
  return out;
}

// Builds the skill of each candidate file of a root, in entry order, until visit says stop.
// A listing (want null) reads only the front-matter prefix; a lookup reads whole files, but
// only of the skills that may have the wanted name.
void scan(const scanRoot& r, const std::string* want, const std::function<bool(Skill)>& visit) {
  auto root = openRoot(r.path);
  if (!root) return;
  const bool commands = r.kind == rootKind::kCommands;
  const bool whole = want != nullptr;
  const buildSwitches switches{.legacyDisableKey = commands, .content = whole, .hints = whole};
  for (const base::DirEntry& e : root->entries) {
    std::string rel;
    std::string_view fallback;
    if (!commands) {
      // A link to a folder is not a skill folder.
      if (!e.IsDir()) continue;
      rel = e.name + "/SKILL.md";
      fallback = e.name;
    } else {
      if (e.IsDir() || !hasMarkdownExtension(e.name)) continue;
      fallback = commandStem(e.name);
      // A listing skips a file whose stem is no name before reading it; a lookup lets the
      // front matter name it.
      if (!whole && !IsValidSkillName(fallback)) continue;
      rel = e.name;
    }
    auto file = openSkillFile(root->dir, rel);
    if (!file) continue;
    // The user's own skills are theirs: one another user planted while the folder was open is
    // not listed.
    if (r.source == kSourceUser && !base::CheckOwnFd(base::Join(r.path, rel), file->Fd(), /*allow_group_write=*/true)) {
      continue;
    }
    std::string text;
    if (whole) {
      auto named = readSkillFile(*file, [&](std::string_view prefix) {
        auto s = buildSkillFromParsed(parseFrontmatter(prefix), "", fallback, r.source, {});
        return s && s->name == *want;
      });
      if (!named || !*named) continue;
      text = std::move(**named);
    } else {
      auto prefix = readFrontmatterPrefix(*file);
      if (!prefix) continue;
      text = std::move(*prefix);
    }
    auto skill = buildSkillFromParsed(parseFrontmatter(text), base::Join(r.path, rel), fallback, r.source, switches);
    if (!skill) continue;
    if (!visit(std::move(*skill))) return;
  }
}

const boost::json::string* stringMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? &it->value().get_string() : nullptr;
}

std::optional<boost::json::object> paramsObject(const base::RawJSON& params) {
  if (params.empty()) return std::nullopt;
  auto v = base::ParseJSON(params.view());
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->get_object());
}

}  // namespace
}  // namespace molvek::skills

template <>
struct molvek::base::JsonFields<molvek::skills::discoverReply> {
  using T = molvek::skills::discoverReply;
  static constexpr std::string_view kName = "discoverReply";
  static constexpr auto kFields = std::make_tuple(JsonField("skills", &T::skills), JsonField("total", &T::total),
                                                  JsonField("refused", &T::refused, kOmitEmpty));
};

namespace molvek::skills {

std::string defaultUserSkillsDir(std::string_view data_dir) {
  if (const std::string_view dir = base::TrimSpace(data_dir); !dir.empty()) return base::Join(dir, "skills");
  auto home = base::HomeDir();
  return base::Join(home && !home->empty() ? *home : std::string("/tmp"), ".wembra", "skills");
}

std::optional<std::vector<base::DirEntry>> readSortedEntries(std::string_view dir) {
  // A NUL would cut the path short at the system call: such a folder cannot be named.
  if (dir.empty() || dir.find('\0') != std::string_view::npos) return std::nullopt;
  auto entries = base::ReadDir(dir);  // sorted by name in byte order
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

bool hasMarkdownExtension(std::string_view name) {
  const std::size_t dot = name.find_last_of("./");
  if (dot == std::string_view::npos || name[dot] != '.') return false;
  return base::ToLower(name.substr(dot)) == ".md";
}

DiscoveryOptions ResolveOptions(const base::RawJSON& params) {
  DiscoveryOptions o;
  auto obj = paramsObject(params);
  if (!obj) return o;
  if (auto* s = stringMember(*obj, "user_dir")) o.UserSkillsDir = std::string(*s);
  if (auto* s = stringMember(*obj, "project_dir")) o.ProjectSkillsDir = std::string(*s);
  if (auto it = obj->find("extra_dirs"); it != obj->end() && it->value().is_array()) {
    for (const boost::json::value& d : it->value().get_array()) {
      if (d.is_string()) o.ExtraDirs.emplace_back(d.get_string());
    }
  }
  if (auto it = obj->find("commands_dirs"); it != obj->end() && it->value().is_array()) {
    for (const boost::json::value& c : it->value().get_array()) {
      if (!c.is_object()) continue;
      const boost::json::string* dir = stringMember(c.get_object(), "dir");
      if (!dir) continue;
      const boost::json::string* source = stringMember(c.get_object(), "source");
      std::string src(kSourceProject);
      if (source && (*source == kSourceUser || *source == kSourceAgent)) src = std::string(*source);
      o.CommandsDirs.push_back({std::string(*dir), std::move(src)});
    }
  }
  return o;
}

std::vector<SkillSummary> DiscoverSummaries(const DiscoveryOptions& options) {
  std::vector<SkillSummary> out;
  std::set<std::string, std::less<>> seen;
  for (const scanRoot& r : rootsOf(options)) {
    scan(r, nullptr, [&](Skill s) {
      if (seen.insert(s.name).second) {
        out.push_back({.name = std::move(s.name),
                       .description = std::move(s.description),
                       .file_path = std::move(s.file_path),
                       .source = std::move(s.source),
                       .disable_auto_invocation = s.disable_auto_invocation});
      }
      return true;
    });
  }
  return out;
}

std::optional<Skill> GetSkill(std::string_view name, const DiscoveryOptions& options) {
  std::optional<Skill> found;
  const std::string wanted(name);
  for (const scanRoot& r : rootsOf(options)) {
    scan(r, &wanted, [&](Skill s) {
      if (s.name != name) return true;
      found = std::move(s);
      return false;
    });
    if (found) break;
  }
  return found;
}

Handler::Handler(std::string_view data_dir) : dataDir(base::TrimSpace(data_dir)) {
  // An install cut short by a crash left the previous skill folder beside its place: the
  // start puts it back, so a skill is never missing after a restart. Nothing to do is the
  // common case; a failure leaves the folders as they are for the next start.
  if (!dataDir.empty()) {
    (void)storefs::RecoverStagedDirectories(base::Join(dataDir, "skills"));
    (void)storefs::RecoverStagedDirectories(base::Join(dataDir, "builtin-skills"));
  }
}

DiscoveryOptions Handler::resolveOptions(const base::RawJSON& params) const {
  DiscoveryOptions o = ResolveOptions(params);
  if (!o.UserSkillsDir && !dataDir.empty()) o.UserSkillsDir = base::Join(dataDir, "skills");
  return o;
}

protocol::Response Handler::HandleDiscover(const base::Context&, const protocol::Request& req) const {
  discoverReply reply;
  const DiscoveryOptions options = resolveOptions(req.Params);
  reply.skills = DiscoverSummaries(options);
  reply.total = reply.skills.size();
  for (const scanRoot& r : rootsOf(options)) {
    if (r.path.empty() || r.path.find('\0') != std::string::npos) continue;
    auto listed = listSkillFolder(r.path);
    if (!listed && !base::IsNotExist(listed.error()) && base::ErrnoOf(listed.error()) != ENOTDIR) {
      reply.refused.push_back(listed.error().Message());
    }
  }
  return protocol::OKResponse(req.ID, reply);
}

protocol::Response Handler::HandleGet(const base::Context&, const protocol::Request& req) const {
  auto obj = paramsObject(req.Params);
  const boost::json::string* name = obj ? stringMember(*obj, "name") : nullptr;
  if (!name) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "missing params.name");
  const std::string wanted(*name);
  auto skill = GetSkill(wanted, resolveOptions(req.Params));
  if (!skill) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, base::Sprintf("skill not found: %s", wanted));
  return protocol::OKResponse(req.ID, *skill);
}

}  // namespace molvek::skills
