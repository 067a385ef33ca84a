#include "internal/agents/store_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <map>
#include <memory>
#include <span>

#include <boost/json.hpp>

#include "internal/agents/agent_files.h"
#include "internal/agents/types.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/bot/state.h"
#include "internal/bot/store.h"
#include "internal/storefs/storefs.h"

namespace molvek::agents {
namespace {

namespace json = boost::json;

template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view id) {
  return std::find(set.begin(), set.end(), id) != set.end();
}

std::string LockKey(std::string_view agents_dir) {
  auto real = base::RealPath(agents_dir);
  if (real) return *real;
  return base::Clean(agents_dir);
}

// The entry document of a real agent folder: its name and text, none when it has none.
std::optional<std::pair<std::string, std::string>> ReadEntry(const std::string& folder) {
  const std::string entry = PeekAgentEntryFile(folder);
  if (entry.empty()) return std::nullopt;
  auto text = ReadAgentFile(base::Join(folder, entry), kMaxAgentEntryBytes);
  if (!text) return std::nullopt;
  return std::make_pair(entry, std::move(*text));
}

}  // namespace

int ScenarioAgentListRank(std::string_view id) {
  for (std::size_t i = 0; i < ScenarioBuiltinAgentIDs.size(); ++i) {
    if (ScenarioBuiltinAgentIDs[i] == id) return static_cast<int>(i);
  }
  return id == "5c111000-0000-4000-8000-000000000002" ? 6 : 5;
}

bool IsScenarioBuiltinAgent(std::string_view id) { return In(ScenarioBuiltinAgentIDs, id); }
bool IsBotTemplateBuiltinAgent(std::string_view id) { return In(BotTemplateBuiltinAgentIDs, id); }
bool IsReadOnlyBuiltinAgent(std::string_view id) {
  return In(BuiltinAgentIDs, id) || In(ScenarioBuiltinAgentIDs, id) || In(BotTemplateBuiltinAgentIDs, id);
}

bool IsReservedAgentID(std::string_view id) {
  // The ids are written in lower case; a reader takes any case and blanks around it as the same.
  const std::string key = base::ToLower(base::TrimSpace(id));
  return IsReadOnlyBuiltinAgent(key) || key == bot::kPrimaryBotID;
}

std::unique_lock<std::recursive_mutex> LockAgentsDir(std::string_view agents_dir) {
  static std::mutex table_mu;
  static auto* table = new std::map<std::string, std::unique_ptr<std::recursive_mutex>>();
  std::recursive_mutex* mu = nullptr;
  {
    std::lock_guard<std::mutex> guard(table_mu);
    auto& slot = (*table)[LockKey(agents_dir)];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    mu = slot.get();
  }
  return std::unique_lock<std::recursive_mutex>(*mu);
}

namespace {

void recoverAgentsDir(std::string_view agents_dir, bool at_start) {
  auto lock = LockAgentsDir(agents_dir);
  (void)storefs::RecoverStagedDirectories(agents_dir);
  // Installs and import commits hold the lock from staging to the swap, so a staging folder or
  // backup seen here was left by a process that died.
  auto entries = ReadAgentDir(agents_dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.IsDir()) continue;
    const std::string path = base::Join(agents_dir, e.name);
    if (IsAgentStageName(e.name)) {
      (void)RemoveAgentTree(path);
    } else if (const std::string owner = ImportBackupOwner(e.name); !owner.empty()) {
      // Cut between its two renames: the old folder returns when nothing took its place.
      const std::string dest = base::Join(agents_dir, owner);
      if (auto there = LstatAgentEntry(dest); !there && base::IsNotExist(there.error())) {
        (void)RenameAgentEntry(path, dest);
      } else if (there) {
        (void)RemoveAgentTree(path);
      }
    } else if (at_start && IsImportStagingName(e.name)) {
      // An import staged by a process that is gone can never be committed.
      (void)RemoveAgentTree(path);
    } else {
      SweepAgentTemps(path);  // metadata writes that died
    }
  }
  (void)SyncAgentDir(agents_dir);
  // The legacy entry name is repaired here, in a folder the engine owns, never by a read.
  if (entries = ReadAgentDir(agents_dir); !entries) return;
  for (const auto& e : *entries) {
    if (e.IsDir() && !IsLeftoverAgentDirName(e.name)) (void)FindAgentEntryFile(base::Join(agents_dir, e.name));
  }
}

}  // namespace

void RecoverAgentsDir(std::string_view agents_dir) { recoverAgentsDir(agents_dir, false); }
void RecoverAgentsDirAtStart(std::string_view agents_dir) { recoverAgentsDir(agents_dir, true); }

RemoveOnExit::~RemoveOnExit() {
  if (!path.empty()) (void)RemoveAgentTree(path);
}

base::Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* tmp = ::getenv("TMPDIR");
  std::string pattern = base::Join(tmp && *tmp ? tmp : "/tmp", std::string(prefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return base::Unexpected(base::PathError("mkdtemp", pattern, errno));
  return pattern;
}

std::string agentFolderOf(std::string_view agents_dir, std::string_view agent_id, std::string* dir_name) {
  const std::string name = ResolveAgentDirName(agents_dir, agent_id);
  if (name.empty()) return "";
  const std::string path = base::Join(agents_dir, name);
  if (base::Dir(path) != base::Clean(agents_dir)) return "";
  // A link in the agents folder is never taken for an agent: it would lead the reads and
  // writes of an agent to a folder elsewhere.
  auto st = LstatAgentEntry(path);
  if (!st || !st->IsDir()) return "";
  if (dir_name) *dir_name = name;
  return path;
}

std::vector<AgentInfo> ListAgentsFromDir(std::string_view agents_dir, std::string_view language,
                                         bool include_hidden) {
  std::vector<AgentInfo> out;
  auto entries = ReadAgentDir(agents_dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    // What a cut-short install left is no agent: the start puts it back or removes it.
    if (!e.IsDir() || IsLeftoverAgentDirName(e.name)) continue;
    auto entry = ReadEntry(base::Join(agents_dir, e.name));
    if (!entry) continue;
    out.push_back(resolveAgentInfo(agents_dir, e.name, entry->first, entry->second, language));
  }
  std::stable_sort(out.begin(), out.end(), [](const AgentInfo& a, const AgentInfo& b) {
    return ScenarioAgentListRank(a.ID) < ScenarioAgentListRank(b.ID);
  });
  if (!include_hidden) {
    std::erase_if(out, [](const AgentInfo& a) { return a.Hidden.value_or(false); });
  }
  return out;
}

std::optional<AgentEntryContent> ReadAgentEntryContentFromDir(std::string_view agents_dir,
                                                              std::string_view agent_id,
                                                              std::string_view language) {
  std::string name;
  const std::string folder = agentFolderOf(agents_dir, agent_id, &name);
  if (folder.empty()) return std::nullopt;
  auto entry = ReadEntry(folder);
  if (!entry) return std::nullopt;
  AgentEntryContent out;
  out.Agent = resolveAgentInfo(agents_dir, name, entry->first, entry->second, language);
  out.Content = std::move(entry->second);
  return out;
}

base::Result<std::string> UpdateAgentMetadata(std::string_view agents_dir, std::string_view agent_id,
                                              const json::value& raw_metadata) {
  if (base::TrimSpace(agent_id).empty()) return base::Unexpected(NewCodedError("AGENTS_INVALID_AGENT_ID"));
  MOLVEK_ASSIGN_OR_RETURN(json::object input, ParseAgentMetadataInput(raw_metadata));
  RecoverAgentsDir(agents_dir);
  auto lock = LockAgentsDir(agents_dir);
  const std::string name = ResolveAgentDirName(agents_dir, agent_id);
  if (name.empty()) return base::Unexpected(NewCodedError("AGENTS_NOT_FOUND", "Agent not found"));
  const std::string folder = agentFolderOf(agents_dir, agent_id);
  if (folder.empty()) return base::Unexpected(NewCodedError("AGENTS_INVALID_DIRECTORY", "Invalid agent directory"));
  json::object meta = ReadAgentMetadata(folder);
  const auto text = [&](std::string_view key) -> std::string {
    const json::value* v = input.if_contains(key);
    if (!v || !v->is_string()) return "";
    return std::string(base::TrimSpace(v->get_string()));
  };
  meta["name"] = text("name");
  meta["description"] = text("description");
  if (const json::value* v = input.if_contains("available_skills"); v && !v->is_null()) {
    meta["available_skills"] = v->is_string() && v->get_string() == "bundled-only" ? "bundled-only" : "all";
  }
  MOLVEK_RETURN_IF_ERROR(WriteAgentMetadata(folder, meta));
  return name;
}

base::Status DeleteAgent(std::string_view agents_dir, std::string_view agent_id) {
  if (base::TrimSpace(agent_id).empty()) return base::Unexpected(NewCodedError("AGENTS_INVALID_AGENT_ID"));
  if (IsReadOnlyBuiltinAgent(agent_id)) return base::Unexpected(NewCodedError("AGENTS_BUILTIN_READ_ONLY"));
  if (auto entry = ReadAgentEntryContentFromDir(agents_dir, agent_id, "en"); entry && entry->Agent.Source == "builtin") {
    return base::Unexpected(NewCodedError("AGENTS_BUILTIN_READ_ONLY"));
  }
  auto lock = LockAgentsDir(agents_dir);
  const std::string name = ResolveAgentDirName(agents_dir, agent_id);
  if (name.empty()) return base::Unexpected(NewCodedError("AGENTS_NOT_FOUND", "Agent not found"));
  const std::string path = base::Join(agents_dir, name);
  if (base::Dir(path) != base::Clean(agents_dir)) {
    return base::Unexpected(NewCodedError("AGENTS_INVALID_DIRECTORY", "Invalid agent directory"));
  }
  // Removal never follows a link: a link inside the folder, or the agent folder itself being
  // one, goes as a link and what it leads to stays.
  return RemoveAgentTree(path);
}

namespace {

struct openedSource {
  base::File file;
  mode_t perm;
};

// A package file opened to read: a regular file, never a pipe (O_NONBLOCK lets the open of one
// return at once, to be refused below), a final link only as links says.
base::Result<openedSource> openSourceFile(const std::string& s, LinkMode links) {
  if (InHeldDataFolder(s)) {
    // A package in the held data folder is read beneath it: no link, this user's files only.
    auto own = base::OpenOwnFile(s, O_RDONLY);
    if (!own) {
      if (base::ErrnoOf(own.error()) != 0) return base::Unexpected(own.error());
      return base::Unexpected(NewCodedError("AGENTS_INVALID_DIRECTORY", own.error().Message()));
    }
    MOLVEK_ASSIGN_OR_RETURN(base::FileInfo info, own->Stat());
    mode_t perm = info.Perm() & 0777;
    if (perm == 0) perm = 0644;
    return openedSource{std::move(*own), perm};
  }
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (links == LinkMode::kRefuse) flags |= O_NOFOLLOW;
  const int in = ::open(s.c_str(), flags);
  if (in < 0) {
    const int err = errno;
    if (links == LinkMode::kRefuse && err == ELOOP) {
      return base::Unexpected(
          NewCodedError("AGENTS_INVALID_DIRECTORY", base::Sprintf("symbolic link not allowed in package: %s", s)));
    }
    return base::Unexpected(base::PathError("open", s, err));
  }
  base::File input(in, s);
  MOLVEK_ASSIGN_OR_RETURN(base::FileInfo info, input.Stat());
  if (info.IsDir()) return base::Unexpected(base::PathError("read", s, EISDIR));
  // A pipe, a socket or a device in the package is the package's fault, the caller's to mend.
  if (!info.IsRegular()) {
    return base::Unexpected(NewCodedError("AGENTS_INVALID_DIRECTORY", base::Sprintf("%s is not a regular file", s)));
  }
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
  mode_t perm = info.Perm() & 0777;
  if (perm == 0) perm = 0644;
  return openedSource{std::move(input), perm};
}

base::Status streamInto(base::File& input, base::File output) {
  std::string buf(64 << 10, '\0');
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(std::size_t n, input.Read(std::span<char>(buf.data(), buf.size())));
    if (n == 0) break;
    MOLVEK_RETURN_IF_ERROR(output.WriteAll(std::string_view(buf.data(), n)));
  }
  return output.Close();
}

// Copies the tree at src into the fresh folder dest: every name is created anew beneath dest
// (O_EXCL, no link followed), so nothing lands outside it whatever appears there meanwhile.
// At the top level the legacy entry name is copied under entry's name or left out.
base::Status copyPackageInto(const std::string& src, const base::ConfinedDir& dest, const ImportAgentEntry* entry) {
  MOLVEK_ASSIGN_OR_RETURN(auto entries, ReadAgentDir(src));
  for (const auto& e : entries) {
    const std::string from = base::Join(src, e.name);
    std::string name = e.name;
    if (entry != nullptr && e.name == kMisnamedAgentEntryFile) {
      if (entry->SourceEntryFile != kMisnamedAgentEntryFile) continue;
      name = entry->EntryFile;
    }
    // Made beneath a handle, a copy could go deeper than any path can name: what reads the
    // installed agent later by path would not see it.
    if (const std::string to = base::Join(dest.Name(), name); storefs::PathTooLong(to)) {
      return base::Unexpected(base::PathError("open", to, ENAMETOOLONG));
    }
    if (e.IsDir()) {
      if (::mkdirat(dest.Fd(), name.c_str(), 0755) != 0) {
        return base::Unexpected(base::PathError("mkdir", base::Join(dest.Name(), name), errno));
      }
      MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir sub, dest.OpenDirNoLinks(name));
      MOLVEK_RETURN_IF_ERROR(copyPackageInto(from, sub, nullptr));
      continue;
    }
    MOLVEK_ASSIGN_OR_RETURN(openedSource in, openSourceFile(from, LinkMode::kRefuse));
    MOLVEK_ASSIGN_OR_RETURN(base::File out,
                            dest.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, in.perm));
    MOLVEK_RETURN_IF_ERROR(streamInto(in.file, std::move(out)));
  }
  return base::OkStatus();
}

}  // namespace

base::Status copyFile(std::string_view src, std::string_view dest, LinkMode links) {
  MOLVEK_ASSIGN_OR_RETURN(openedSource in, openSourceFile(std::string(src), links));
  int out_flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (links == LinkMode::kRefuse) out_flags |= O_NOFOLLOW;
  MOLVEK_ASSIGN_OR_RETURN(base::File output, OpenAgentFile(dest, out_flags, in.perm));
  return streamInto(in.file, std::move(output));
}

base::Status CopyDir(std::string_view src, std::string_view dest, LinkMode links) {
  MOLVEK_RETURN_IF_ERROR(MakeAgentDirs(dest, 0755));
  MOLVEK_ASSIGN_OR_RETURN(auto entries, ReadAgentDir(src));
  for (const auto& e : entries) {
    const std::string from = base::Join(src, e.name), to = base::Join(dest, e.name);
    if (e.IsDir()) {
      MOLVEK_RETURN_IF_ERROR(CopyDir(from, to, links));
    } else {
      MOLVEK_RETURN_IF_ERROR(copyFile(from, to, links));
    }
  }
  return base::OkStatus();
}

base::Status CopyAgentPackageForImport(std::string_view src, std::string_view dest, const ImportAgentEntry& entry) {
  const std::string target = base::Clean(dest);
  MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir parent, OpenAgentDir(base::Dir(target)));
  return CopyAgentPackageForImport(src, parent, base::Base(target), entry);
}

base::Status CopyAgentPackageForImport(std::string_view src, const base::ConfinedDir& parent, std::string_view leaf_name,
                                       const ImportAgentEntry& entry) {
  if (std::find(AgentEntryFiles.begin(), AgentEntryFiles.end(), entry.EntryFile) == AgentEntryFiles.end()) {
    return base::Unexpected(NewCodedError("AGENTS_INVALID_DIRECTORY", base::Sprintf("invalid import entry file %q", entry.EntryFile)));
  }
  const std::string leaf(leaf_name);
  const std::string target = base::Join(parent.Name(), leaf);
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) {
    return base::Unexpected(NewCodedError("AGENTS_INVALID_DIRECTORY", base::Sprintf("invalid import destination %q", target)));
  }
  // The destination is made here and must not exist: an existing folder (the temporary folder
  // itself, one holding planted links) is never written into.
  if (::mkdirat(parent.Fd(), leaf.c_str(), 0755) != 0) {
    const int err = errno;
    if (err == EEXIST) {
      return base::Unexpected(
          NewCodedError("AGENTS_INVALID_DIRECTORY", base::Sprintf("import destination already exists: %s", target)));
    }
    return base::Unexpected(base::PathError("mkdir", target, err));
  }
  auto copied = [&]() -> base::Status {
    MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir out, parent.OpenDirNoLinks(leaf));
    return copyPackageInto(std::string(src), out, &entry);
  }();
  if (!copied) {
    (void)parent.RemoveAll(leaf);
    return copied;
  }
  // The copy may stand in an agents folder before its preparation: it holds no bot state and no
  // memory of the package's.
  auto settled = [&]() -> base::Status {
    MOLVEK_RETURN_IF_ERROR(DropPackageMemory(target));
    json::object meta = ReadAgentMetadata(target);
    if (!DropBotStateFields(meta)) return base::OkStatus();
    return WriteAgentMetadata(target, meta);
  }();
  if (!settled) (void)parent.RemoveAll(leaf);
  return settled;
}

namespace {

// Keys that make a folder read as the bot store's own (a bot it made, one opened from a
// template): a package naming them would answer for the owner's template or a built-in one, and
// its folder would hold the bot's state.
constexpr std::string_view kStoreOwnedKeys[] = {"created_by", "source_template"};
// Keys only the store's installer writes: a package naming them would read as installed from the
// store (and be replaced by, or updated as, another package).
constexpr std::string_view kStoreInstallKeys[] = {"source",
                                                  "hidden",
                                                  "store_slug",
                                                  "store_version",
                                                  "store_local_owner",
                                                  "store_expert_id",
                                                  "installed_at",
                                                  "update_policy",
                                                  "pinned_version",
                                                  "latest_version",
                                                  "latest_published_at",
                                                  "latest_changelog",
                                                  "last_update_check_at"};

bool eraseKeys(json::object& meta, std::span<const std::string_view> keys) {
  bool dropped = false;
  for (std::string_view key : keys) dropped = meta.erase(key) > 0 || dropped;
  return dropped;
}

std::string shownWish(const json::value& v) {
  std::string shown = json::serialize(v);
  if (shown.size() > kMaxShownWishBytes) {
    shown = base::ReplaceInvalidUTF8(std::string_view(shown).substr(0, kMaxShownWishBytes)) + "...";
  }
  return shown;
}

// A name of the package's top level read in any letter case, as a folder on a case-blind disk
// would serve it.
bool sameName(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

}  // namespace

std::vector<PackageWish> PackageBotWishes(const json::object& meta) {
  std::vector<PackageWish> out;
  const auto add = [&](std::span<const std::string_view> keys) {
    for (std::string_view key : keys) {
      if (const json::value* v = meta.if_contains(key)) out.push_back({std::string(key), shownWish(*v)});
    }
  };
  add(bot::botRuntimeKeys);
  add(kStoreOwnedKeys);
  add(kStoreInstallKeys);
  return out;
}

std::vector<std::string> PackageMemoryEntries(std::string_view folder) {
  std::vector<std::string> out;
  auto entries = ReadAgentDir(folder);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (sameName(e.name, bot::kMemoryFile) || (e.IsDir() && sameName(e.name, ".molvek"))) {
      out.push_back(e.name);
    } else if (e.IsDir() && sameName(e.name, ".claude")) {
      // The memory a workspace keeps beside its agent files; the rest of the folder is the package's.
      if (auto inner = ReadAgentDir(base::Join(folder, e.name))) {
        for (const auto& i : *inner) {
          if (i.IsDir() && sameName(i.name, "memory")) out.push_back(e.name + "/" + i.name);
        }
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<PackageWish> PackageNotGranted(std::string_view folder) {
  std::vector<PackageWish> out = PackageBotWishes(ReadAgentMetadata(folder));
  for (std::string& name : PackageMemoryEntries(folder)) out.push_back({std::move(name), std::string(kPackageMemoryWish)});
  return out;
}

base::Status DropPackageMemory(std::string_view folder) {
  for (const std::string& name : PackageMemoryEntries(folder)) {
    MOLVEK_RETURN_IF_ERROR(RemoveAgentTree(base::Join(folder, name)));
  }
  return base::OkStatus();
}

base::Status DropStoreOwnedFieldsIn(std::string_view folder) {
  json::object meta = ReadAgentMetadata(folder);
  if (!eraseKeys(meta, kStoreOwnedKeys)) return base::OkStatus();
  return WriteAgentMetadata(folder, meta);
}

bool DropBotStateFields(json::object& meta) {
  const bool dropped = eraseKeys(meta, bot::botRuntimeKeys);
  return eraseKeys(meta, kStoreOwnedKeys) || dropped;
}

bool DropInstallerFields(json::object& meta) {
  // What the bot may reach and who it is (its folders, tools, channels, sessions, role) is the
  // owner's to give, never a package's; so is whether the folder reads as the store's.
  bool dropped = DropBotStateFields(meta);
  dropped = eraseKeys(meta, kStoreInstallKeys) || dropped;
  // A reserved id as it is written is dropped; any other spelling of one is refused where it is
  // checked.
  if (const json::value* id = meta.if_contains("id");
      id && id->is_string() && (IsReadOnlyBuiltinAgent(id->get_string()) || id->get_string() == bot::kPrimaryBotID)) {
    meta.erase("id");
    dropped = true;
  }
  return dropped;
}

base::Status DropInstallerFieldsInPackage(std::string_view folder) {
  MOLVEK_RETURN_IF_ERROR(DropPackageMemory(folder));
  json::object meta = ReadAgentMetadata(folder);
  if (!DropInstallerFields(meta)) return base::OkStatus();
  return WriteAgentMetadata(folder, meta);
}

namespace {

// An id an installed agent may have: a folder name of its own, never a path or a leftover's.
// Ids are compared byte for byte, so an id is written in ASCII alone: letters of another script
// (a Cyrillic "о", a fullwidth "ｏ") read as the same id as a built-in's or another agent's
// while no comparison finds them alike.
bool plainAgentID(std::string_view id) {
  if (base::TrimSpace(id).empty() || id == "." || id == ".." || id.size() > NAME_MAX) return false;
  for (char c : id) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || b < 0x20 || b >= 0x7f) return false;
  }
  return !IsLeftoverAgentDirName(id);
}

// An id as a reader takes it: blanks around it and the case of its letters tell no two apart
// (" helper-1" and "HELPER-1" read as "helper-1").
std::string idKey(std::string_view id) { return base::ToLower(base::TrimSpace(id)); }

base::Status invalid(std::string_view code, std::string message = {}) {
  return base::Unexpected(message.empty() ? NewCodedError(code) : NewCodedError(code, std::move(message)));
}

}  // namespace

base::Status CheckImportedAgentFields(const json::object& meta, std::string_view agents_dir,
                                      std::string_view own_folder) {
  const json::value* id = meta.if_contains("id");
  if (id != nullptr && (!id->is_string() || !plainAgentID(id->get_string()) || IsReservedAgentID(id->get_string()))) {
    return invalid("AGENTS_INVALID_AGENT_ID");
  }
  for (const auto& [key, code] : {std::pair{"name", "AGENTS_INVALID_NAME"}, {"description", "AGENTS_INVALID_DESCRIPTION"}}) {
    if (const json::value* v = meta.if_contains(key); v != nullptr && !v->is_string()) return invalid(code);
  }
  if (const json::value* v = meta.if_contains("available_skills");
      v != nullptr && !(v->is_string() && (v->get_string() == "all" || v->get_string() == "bundled-only"))) {
    return invalid("AGENTS_INVALID_AVAILABLE_SKILLS");
  }
  if (id == nullptr || agents_dir.empty()) return base::OkStatus();
  // Another installed agent answering to the id, by its folder's name or its own metadata.
  auto entries = ReadAgentDir(agents_dir);
  if (!entries) return base::Unexpected(entries.error());
  const std::string_view want = id->get_string();
  const std::string key = idKey(want);
  for (const auto& e : *entries) {
    if (!e.IsDir() || e.name == own_folder || IsLeftoverAgentDirName(e.name)) continue;
    const json::object other = ReadAgentMetadata(base::Join(agents_dir, e.name));
    const json::value* other_id = other.if_contains("id");
    if (idKey(e.name) == key || (other_id != nullptr && other_id->is_string() && idKey(other_id->get_string()) == key)) {
      return invalid("AGENTS_INVALID_AGENT_ID", base::Sprintf("agent id %q belongs to another installed agent", want));
    }
  }
  return base::OkStatus();
}

base::Status SettleImportedMetadata(std::string_view package, std::string_view destination,
                                    const std::optional<std::string>& reviewed) {
  const std::string own = base::Join(package, kAgentMetadataFile);
  // An agent answers to its folder's name too (to it alone when its metadata names no id): a
  // reserved id's folder is no import's, whatever the staged package became after its
  // preparation.
  const auto landsAsReserved = [&](const json::object& meta) {
    const json::value* id = meta.if_contains("id");
    return IsReservedAgentID(base::Base(destination)) ||
           (id != nullptr && id->is_string() && IsReservedAgentID(id->get_string()));
  };
  if (!reviewed && !LstatAgentEntry(own)) {
    if (landsAsReserved(json::object{})) return invalid("AGENTS_INVALID_AGENT_ID");
    return DropInstallerFieldsInPackage(package);
  }
  // What the caller's preparation set stands in the copy; everything else is taken from the
  // reviewed file, whatever the copy says.
  // A package's memory is none of its bot's: it is left out whatever the review saw.
  MOLVEK_RETURN_IF_ERROR(DropPackageMemory(package));
  const json::object prepared = ReadAgentMetadata(package);
  json::object meta;
  if (reviewed) {
    if (auto doc = base::ParseJSON(*reviewed); doc && doc->is_object()) meta = std::move(doc->get_object());
  } else {
    MOLVEK_RETURN_IF_ERROR(RemoveAgentFile(own));
    meta = ReadAgentMetadata(package);
  }
  for (std::string_view key : {"id", "name", "description", "available_skills"}) {
    if (const json::value* v = prepared.if_contains(key)) meta[key] = *v;
  }
  (void)DropInstallerFields(meta);
  if (landsAsReserved(meta)) return invalid("AGENTS_INVALID_AGENT_ID");
  // What installs is checked as its preparation was, and against the agents installed beside it
  // (a built-in's id was dropped above: the package installs as an ordinary agent).
  MOLVEK_RETURN_IF_ERROR(CheckImportedAgentFields(meta, base::Dir(destination), base::Base(destination)));
  return WriteAgentMetadata(package, meta);
}

base::Result<PreparedAgent> PrepareImportedAgent(std::string_view staged_dir, std::string_view agent_id,
                                                 std::string_view default_name, const json::value* raw_overrides) {
  MOLVEK_ASSIGN_OR_RETURN(std::optional<ImportOverrides> overrides, ParseAgentImportOverrides(raw_overrides));
  // An import never takes a built-in's place, nor the primary bot's.
  if (IsReservedAgentID(agent_id)) {
    return base::Unexpected(NewCodedError("AGENTS_INVALID_AGENT_ID"));
  }
  auto entry = FindImportAgentEntry(staged_dir);
  if (!entry) return base::Unexpected(NewCodedError("AGENTS_INVALID_DIRECTORY", "No CLAUDE.md or AGENTS.md found"));
  if (entry->SourceEntryFile == kMisnamedAgentEntryFile) {
    MOLVEK_RETURN_IF_ERROR(
        RenameAgentEntry(base::Join(staged_dir, entry->SourceEntryFile), base::Join(staged_dir, entry->EntryFile)));
  }
  json::object meta = ReadAgentMetadata(staged_dir);
  (void)DropInstallerFields(meta);
  std::string name(default_name);
  if (const json::value* v = meta.if_contains("name"); v && v->is_string() && !v->get_string().empty()) {
    name = std::string(v->get_string());
  }
  if (overrides && overrides->HasName && !overrides->Name.empty()) name = overrides->Name;
  meta["id"] = agent_id;
  meta["name"] = name;
  if (overrides && overrides->HasDescription) meta["description"] = overrides->Description;
  if (overrides && overrides->HasAvailableSkills) meta["available_skills"] = overrides->AvailableSkills;
  // The folder it will be installed as is not known yet: the commit checks the agents beside it.
  MOLVEK_RETURN_IF_ERROR(CheckImportedAgentFields(meta, "", ""));
  MOLVEK_RETURN_IF_ERROR(WriteAgentMetadata(staged_dir, meta));
  return PreparedAgent{entry->EntryFile, name};
}

std::string UnwrapSingleSubdir(std::string_view dir) {
  auto entries = ReadAgentDir(dir);
  if (!entries) return std::string(dir);
  std::string only;
  int folders = 0;
  for (const auto& e : *entries) {
    if (e.IsDir()) {
      ++folders;
      only = e.name;
    }
  }
  if (folders == 1 && !FindImportAgentEntry(dir)) return base::Join(dir, only);
  return std::string(dir);
}

}  // namespace molvek::agents
