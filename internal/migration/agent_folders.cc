// The agent-folder step: agent folders moved to folders named by their ids, with the desktop's
// job list following them.
//
// A move copies the folder to a staging folder, marks the copy with its source and a token,
// renames it into place, and removes the old folder once the job list names the new ids. Every
// folder the step makes (staging, and the old folder renamed on its way out) and every move is
// recorded in a journal in the agents folder before it is made, so a killed run is finished or
// swept by the next one from what was recorded, never from names that merely look like ours.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/cron/store.h"
#include "internal/migration/pipeline.h"

namespace molvek::migration {
namespace {

namespace json = boost::json;

constexpr std::string_view kAgentMetaFile = "molvek-agent.json";
constexpr std::string_view kLegacyAgentMetaFile = "wembra-agent.json";
constexpr std::array<std::string_view, 2> kAgentEntryFiles = {"CLAUDE.md", "AGENTS.md"};
constexpr std::string_view kLegacyAgentEntryFile = "AGENT.md";
constexpr std::size_t kMaxAgentMetaBytes = std::size_t{4} << 20;
constexpr std::size_t kMaxJournalBytes = std::size_t{4} << 20;
constexpr std::int64_t kMiB = 1048576;
// Folders of agentsDir that a move makes: a copy on its way into place and an old folder on
// its way out.
constexpr std::string_view kStagingPrefix = ".molvek-migrate-staging-";
constexpr std::string_view kRemovingPrefix = ".molvek-migrate-removing-";
constexpr std::string_view kJournalFile = ".molvek-migrate-journal.json";
// Written into a copy before it is renamed into place: which folder it was made from, and the
// token of the journal's record of that move.
constexpr std::string_view kMovedMarkerFile = ".molvek-migrated-from.json";

std::function<void(std::string_view)>& stepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Marks the end of one step of a move for the test seam.
void step(std::string_view name) {
  if (stepHook()) stepHook()(name);
}

// The agents folder is a store of the data folder: everything the step looks at, makes, moves
// and removes in it is reached beneath the held data folder (own_files), through no link and as
// this user's own only, so a folder put in the data folder's place gets nothing.
bool lexists(const std::string& p) { return base::OwnEntryExists(p).value_or(false); }

// Renames without replacing anything at the destination (an EEXIST error when something is
// there), beneath the folders as OpenOwnDir reaches them.
base::Status renameNoReplace(const std::string& from, const std::string& to) {
  MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir from_dir, base::OpenOwnDir(base::Dir(from)));
  std::optional<base::ConfinedDir> to_dir;
  if (base::Dir(to) != base::Dir(from)) {
    MOLVEK_ASSIGN_OR_RETURN(to_dir, base::OpenOwnDir(base::Dir(to)));
  }
  if (::renameat2(from_dir.Fd(), base::Base(from).c_str(), to_dir ? to_dir->Fd() : from_dir.Fd(),
                base::Base(to).c_str(), RENAME_NOREPLACE) != 0) {
    return base::Unexpected(base::LinkError("rename", from, to, errno));
  }
  return base::OkStatus();
}

std::string randomToken() {
  auto bytes = base::RandomBytes(12);
  return bytes ? base::HexLower(*bytes) : base::NewID("t", 24);
}

bool reservedName(std::string_view name) {
  return name.starts_with(kStagingPrefix) || name.starts_with(kRemovingPrefix);
}

// Sorted keys, two-space indentation, no final line break.
base::Result<std::string> encodeDesktopJSON(const json::value& v) {
  return base::ToJSON(v, base::JsonWriteOptions{.escape_html = true, .pretty = true, .sort_keys = true});
}

// A file of the agents folder, read without blocking beneath the held data folder: a FIFO, a
// device, a link or another user's file in its place is not read (nullopt), nor is a missing one.
std::optional<std::string> readOwn(const std::string& path, std::size_t max) {
  auto text = base::ReadOwnFile(path, max);
  if (!text) return std::nullopt;
  return std::move(*text);
}

struct journalMove {
  std::string source;
  std::string target;
  std::string token;
};

// What the step made and is moving, kept in the agents folder across kills.
class journal {
 public:
  explicit journal(std::string agents_dir)
      : dir_(std::move(agents_dir)), path_(base::Join(dir_, kJournalFile)) {}

  // A journal that is not this user's own file (a link, another user's, a FIFO planted in its
  // place) is refused, naming it: what it records would decide what the step removes.
  base::Status load() {
    made_.clear();
    moves_.clear();
    auto text = base::ReadOwnFile(path_, kMaxJournalBytes);
    if (!text) {
      if (base::IsNotExist(text.error())) return base::OkStatus();
      return base::Unexpected(text.error());
    }
    auto doc = base::ParseJSON(*text);
    if (!doc || !doc->is_object()) return base::OkStatus();
    const json::object& o = doc->as_object();
    if (const json::array* made = o.contains("made") ? o.at("made").if_array() : nullptr) {
      for (const json::value& v : *made) {
        if (v.is_string()) made_.emplace_back(v.as_string());
      }
    }
    if (const json::array* moves = o.contains("moves") ? o.at("moves").if_array() : nullptr) {
      for (const json::value& v : *moves) {
        const json::object* m = v.if_object();
        if (!m) continue;
        auto str = [&](std::string_view k) {
          const json::value* s = m->if_contains(k);
          return s && s->is_string() ? std::string(s->as_string()) : std::string();
        };
        journalMove jm{str("source"), str("target"), str("token")};
        if (!jm.source.empty() && !jm.target.empty() && !jm.token.empty()) moves_.push_back(std::move(jm));
      }
    }
    return base::OkStatus();
  }

  // Durable before the folder it names is made: a kill right after leaves a record.
  base::Status save() const {
    if (made_.empty() && moves_.empty()) {
      MOLVEK_RETURN_IF_ERROR(base::RemoveOwnFile(path_));
      return base::SyncOwnDir(dir_);
    }
    json::object o;
    json::array made;
    for (const auto& m : made_) made.emplace_back(m);
    json::array moves;
    for (const auto& m : moves_) moves.emplace_back(json::object{{"source", m.source}, {"target", m.target}, {"token", m.token}});
    o["made"] = std::move(made);
    o["moves"] = std::move(moves);
    MOLVEK_ASSIGN_OR_RETURN(std::string text, base::ToJSON(json::value(std::move(o))));
    // Its temporaries keep the names the sweep knows.
    return base::WriteOwnFileAtomic(path_, text, {.temp_name = [](std::string_view name, std::string_view random) {
                                                    return base::Sprintf("%s.tmp.%d.%s", name,
                                                                         static_cast<long long>(::getpid()), random);
                                                  }});
  }

  std::vector<std::string>& made() { return made_; }
  std::vector<journalMove>& moves() { return moves_; }
  const std::vector<journalMove>& moves() const { return moves_; }

 private:
  std::string dir_;
  std::string path_;
  std::vector<std::string> made_;
  std::vector<journalMove> moves_;
};

struct movedMarker {
  std::string source;
  std::string token;
};

std::optional<movedMarker> readMarker(const std::string& folder) {
  auto text = readOwn(base::Join(folder, kMovedMarkerFile), 4096);
  if (!text) return std::nullopt;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::object& o = doc->as_object();
  const json::value* s = o.if_contains("source");
  const json::value* t = o.if_contains("token");
  if (!s || !s->is_string() || !t || !t->is_string()) return std::nullopt;
  return movedMarker{std::string(s->as_string()), std::string(t->as_string())};
}

// One agent folder as the step sees it.
struct agentFolder {
  std::string name;
  std::string path;
  std::string id;
  json::object meta;
};

// Why a folder is left where it is, as the run's summary tells it.
inline constexpr std::string_view kUnmappedInvalidID = "invalid-id";
inline constexpr std::string_view kUnmappedIDInUse = "id-in-use";
inline constexpr std::string_view kUnmappedUnreadableMeta = "unreadable-metadata";
inline constexpr std::string_view kUnmappedJobsNotUpdated = "job-list-not-updated";

class agentMigration {
 public:
  agentMigration(std::string agents_dir, std::string user_data_dir)
      : dir_(std::move(agents_dir)), user_data_dir_(std::move(user_data_dir)), journal_(dir_) {}
  ~agentMigration() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  // Two runs on one agents folder would sweep each other's copies: the second is refused.
  base::Status lock() {
    MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir dir, base::OpenOwnDir(dir_));
    lock_fd_ = ::openat(dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_fd_ < 0) return base::Unexpected(base::PathError("open", dir_, errno));
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return base::Unexpected("agent folders are being migrated by another run");
      return base::Unexpected(base::PathError("flock", dir_, errno));
    }
    return base::OkStatus();
  }

  // What a killed run left: the folders it recorded making are removed; a recorded move whose
  // copy never landed is forgotten, and one whose old folder is gone is finished.
  base::Status sweep() {
    MOLVEK_RETURN_IF_ERROR(journal_.load());
    for (const std::string& name : journal_.made()) {
      if (reservedName(name) && validAgentFolderID(name)) (void)base::RemoveOwnTree(dir_, name);
    }
    journal_.made().clear();
    std::erase_if(journal_.moves(), [&](const journalMove& m) { return settled(m); });
    // Temporary files of a killed journal write.
    if (auto entries = base::ReadOwnDir(dir_)) {
      const std::string tmp_prefix = std::string(kJournalFile) + ".tmp.";
      for (const auto& e : *entries) {
        if (!e.IsDir() && e.name.starts_with(tmp_prefix)) (void)base::RemoveOwnFile(base::Join(dir_, e.name));
      }
    }
    return journal_.save();
  }

  // The folders that look like agents, in name order; the step's own are not among them.
  base::Result<std::vector<std::string>> candidates() const {
    MOLVEK_ASSIGN_OR_RETURN(auto entries, base::ReadOwnDir(dir_));
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (e.IsDir() && !reservedName(e.name)) out.push_back(e.name);
    }
    return out;
  }

  // Reads the folder's metadata and settles its id; nullopt when there is nothing to move.
  std::optional<agentFolder> inspect(const std::string& name) {
    agentFolder f{.name = name, .path = base::Join(dir_, name)};
    if (findAndRepairAgentEntryFile(f.path).empty()) return std::nullopt;
    const std::string meta_path = base::Join(f.path, kAgentMetaFile);
    const std::string legacy_path = base::Join(f.path, kLegacyAgentMetaFile);
    const std::string& read_path = lexists(meta_path) ? meta_path : legacy_path;
    std::optional<std::string> raw;
    if (lexists(read_path)) {
      raw = readOwn(read_path, kMaxAgentMetaBytes);
      // A FIFO, a device or a link in the metadata's place is neither read nor replaced.
      if (!raw) return leave(name, kUnmappedUnreadableMeta);
    }
    if (raw) {
      if (auto v = base::ParseJSON(*raw); v && v->is_object()) f.meta = std::move(v->as_object());
    }
    if (const json::value* v = f.meta.if_contains("id"); v && v->is_string()) f.id = std::string(v->as_string());
    if (!f.id.empty() && f.id == name) return std::nullopt;
    if (f.id.empty()) f.id = base::NewUUIDv4();
    if (!validAgentFolderID(f.id) || reservedName(f.id)) return leave(name, kUnmappedInvalidID);
    const json::value* display = f.meta.if_contains("name");
    if (!display || !display->is_string() || display->as_string().empty()) f.meta["name"] = name;
    f.meta["id"] = f.id;
    return f;
  }

  // A folder whose id names an existing folder: that folder is this one's finished move only
  // when it carries the marker of a move this step recorded from here.
  bool finishedMove(const agentFolder& f) const {
    auto marker = readMarker(base::Join(dir_, f.id));
    if (!marker || marker->source != f.name) return false;
    return std::ranges::any_of(journal_.moves(), [&](const journalMove& m) {
      return m.source == f.name && m.target == f.id && m.token == marker->token;
    });
  }

  // Copies the folder into place under its id; false when the id was taken meanwhile.
  base::Result<bool> place(const agentFolder& f) {
    MOLVEK_RETURN_IF_ERROR(checkSpace(f.path));
    MOLVEK_ASSIGN_OR_RETURN(std::string encoded, encodeDesktopJSON(json::value(f.meta)));
    MOLVEK_RETURN_IF_ERROR(base::WriteOwnFileAtomic(base::Join(f.path, kAgentMetaFile), encoded, {.mode = 0644}));
    step("metadata");
    const std::string token = randomToken();
    const std::string staging_name = std::string(kStagingPrefix) + randomToken();
    const std::string staging = base::Join(dir_, staging_name);
    journal_.made().push_back(staging_name);
    journal_.moves().push_back({f.name, f.id, token});
    MOLVEK_RETURN_IF_ERROR(journal_.save());
    step("recorded");
    {
      MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir agents, base::OpenOwnDir(dir_));
      if (::mkdirat(agents.Fd(), staging_name.c_str(), 0755) != 0) {
        return base::Unexpected(base::PathError("mkdir", staging, errno));
      }
    }
    step("staging");
    // Links stay links: what they lead to is not the agent's, nor counted by the space check.
    if (auto st = CopyDirRecursive(f.path, staging, /*keep_links=*/true); !st) {
      (void)base::RemoveOwnTree(dir_, staging_name);
      return base::Unexpected(st.error());
    }
    step("copied");
    MOLVEK_ASSIGN_OR_RETURN(std::string marker,
                            base::ToJSON(json::value(json::object{{"source", f.name}, {"token", token}})));
    if (auto st = base::WriteOwnFileAtomic(base::Join(staging, kMovedMarkerFile), marker, {.mode = 0644}); !st) {
      (void)base::RemoveOwnTree(dir_, staging_name);
      return base::Unexpected(st.error());
    }
    step("marked");
    const std::string target = base::Join(dir_, f.id);
    if (auto st = renameNoReplace(staging, target); !st) {
      const int err = base::ErrnoOf(st.error());
      (void)base::RemoveOwnTree(dir_, staging_name);
      if (err == EEXIST || err == ENOTEMPTY) return false;
      return base::Unexpected(st.error());
    }
    (void)base::SyncOwnDir(dir_);
    step("placed");
    return true;
  }

  // The old folders of finished moves go, each out of the way in one rename first, so a
  // killed removal never leaves half an agent under its old name.
  base::Status removeOld(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const std::string removing_name = std::string(kRemovingPrefix) + randomToken();
      const std::string removing = base::Join(dir_, removing_name);
      journal_.made().push_back(removing_name);
      MOLVEK_RETURN_IF_ERROR(journal_.save());
      step("recorded");
      MOLVEK_RETURN_IF_ERROR(renameNoReplace(base::Join(dir_, name), removing));
      step("renamed");
      MOLVEK_RETURN_IF_ERROR(base::RemoveOwnTree(dir_, removing_name));
      step("removed");
    }
    return base::OkStatus();
  }

  // Forgets what is done: folders made and gone, moves whose old folder is gone.
  base::Status finish() {
    std::erase_if(journal_.made(), [&](const std::string& name) { return !lexists(base::Join(dir_, name)); });
    std::erase_if(journal_.moves(), [&](const journalMove& m) { return settled(m); });
    return journal_.save();
  }

  base::Status updateJobs(const std::map<std::string, std::string>& mapping) const {
    if (mapping.empty() || user_data_dir_.empty()) return base::OkStatus();
    return UpdateCronJobsAgentIDs(base::Join(user_data_dir_, cron::kJobsFile), mapping);
  }

  std::map<std::string, std::string>& unmapped() { return unmapped_; }

 private:
  std::nullopt_t leave(const std::string& name, std::string_view reason) {
    unmapped_[name] = std::string(reason);
    return std::nullopt;
  }

  // A recorded move needs no more care once its copy never landed, or once its old folder is
  // gone (its marker is then taken out of the copy).
  bool settled(const journalMove& m) const {
    const std::string target = base::Join(dir_, m.target);
    auto marker = readMarker(target);
    if (!marker || marker->token != m.token || marker->source != m.source) return true;
    if (lexists(base::Join(dir_, m.source))) return false;
    (void)base::RemoveOwnFile(base::Join(target, kMovedMarkerFile));
    return true;
  }

  base::Status checkSpace(const std::string& folder) const {
    MOLVEK_ASSIGN_OR_RETURN(std::int64_t need, DiskUsage(folder));
    auto available = AvailableSpace(dir_);
    if (!available || *available >= need) return base::OkStatus();
    const auto mib = [](std::int64_t n) { return n <= 0 ? 0 : (n + kMiB - 1) / kMiB; };
    return base::Unexpected(
        base::Sprintf("Insufficient disk space. Required: %dMB, Available: %dMB", mib(need), mib(*available)));
  }

  std::string dir_;
  std::string user_data_dir_;
  journal journal_;
  int lock_fd_ = -1;
  std::map<std::string, std::string> unmapped_;
};

}  // namespace

void setAgentStepHookForTest(std::function<void(std::string_view)> hook) { stepHook() = std::move(hook); }

bool validAgentFolderID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string findAndRepairAgentEntryFile(std::string_view dir) {
  for (std::string_view name : kAgentEntryFiles) {
    if (lexists(base::Join(dir, name))) return std::string(name);
  }
  const std::string legacy = base::Join(dir, kLegacyAgentEntryFile);
  if (lexists(legacy) && renameNoReplace(legacy, base::Join(dir, "AGENTS.md"))) return "AGENTS.md";
  return {};
}

base::Status UpdateCronJobsAgentIDs(std::string_view path, const std::map<std::string, std::string>& mapping) {
  if (mapping.empty()) return base::OkStatus();
  // The job store's own storage writes through a temporary file and a rename, so a killed run
  // leaves the old list or the new one.
  auto storage = cron::localJobsFileStorage(path);
  const std::string file(path);
  // The job list of the data folder: read beneath it as the job store reads it.
  auto text = base::ReadOwnFile(file, cron::kMaxJobFileBytes);
  if (!text) {
    if (base::IsNotExist(text.error())) return base::OkStatus();
    return base::Unexpected(text.error());
  }
  auto doc = base::ParseJSON(*text);
  if (!doc) return base::Unexpected(doc.error());
  if (!doc->is_array()) return base::Unexpected(base::Sprintf("%s is not a JSON array", storage->jobsFile()));
  bool changed = false;
  for (json::value& job : doc->as_array()) {
    // What is no job (a null) names no agent: it stays as it is and the others follow.
    if (!job.is_object()) continue;
    json::object& o = job.as_object();
    const json::value* agent = o.if_contains("agentId");
    if (!agent || !agent->is_string() || agent->as_string().empty()) continue;
    auto it = mapping.find(std::string(agent->as_string()));
    if (it == mapping.end() || it->second.empty()) continue;
    o["agentId"] = it->second;
    changed = true;
  }
  if (!changed) return base::OkStatus();
  MOLVEK_ASSIGN_OR_RETURN(std::string out, encodeDesktopJSON(*doc));
  return storage->Write(base::Background(), storage->jobsFile(), out);
}

base::Result<std::map<std::string, std::string>> MigrateAgentDirectories(std::string_view agents_dir,
                                                                         std::string_view user_data_dir,
                                                                         std::map<std::string, std::string>* partial,
                                                                         std::map<std::string, std::string>* unmapped) {
  std::map<std::string, std::string> mapping;
  if (agents_dir.empty()) return mapping;
  auto info = base::LstatOwnEntry(agents_dir);
  if (!info && base::IsNotExist(info.error())) return mapping;
  // A link in the folder's place, or a folder on the way that is refused, is said, naming it.
  if (!info || info->IsSymlink()) MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(agents_dir));
  if (!info || !info->IsDir()) return mapping;
  agentMigration run{std::string(agents_dir), std::string(user_data_dir)};
  auto fail = [&](const base::Error& err) -> base::Result<std::map<std::string, std::string>> {
    if (partial) *partial = mapping;
    if (unmapped) *unmapped = run.unmapped();
    return base::Unexpected(err);
  };
  if (auto s = run.lock(); !s) return fail(s.error());
  if (auto s = run.sweep(); !s) return fail(s.error());
  auto names = run.candidates();
  if (!names) return fail(names.error());

  // Old folders whose copy is in place; they go once the job list names the new ids.
  std::vector<std::string> moved;
  for (const std::string& name : *names) {
    std::optional<agentFolder> f = run.inspect(name);
    if (!f) continue;
    bool placed = false;
    if (lexists(base::Join(agents_dir, f->id))) {
      placed = run.finishedMove(*f);
    } else {
      auto done = run.place(*f);
      if (!done) return fail(done.error());
      placed = *done;
    }
    if (!placed) {
      // Another folder holds the id (a copy of this one made in a file manager, say): both
      // keep their files and this one stays where it is.
      run.unmapped()[name] = std::string(kUnmappedIDInUse);
      continue;
    }
    mapping[name] = f->id;
    moved.push_back(name);
  }
  if (!run.updateJobs(mapping)) {
    // The job list cannot follow (unreadable, a link, not a list): the copies go instead and
    // every agent stays in the folder its jobs name; a later run moves them once it can.
    std::vector<std::string> copies;
    for (const std::string& name : moved) {
      copies.push_back(mapping.at(name));
      run.unmapped()[name] = std::string(kUnmappedJobsNotUpdated);
    }
    mapping.clear();
    moved = std::move(copies);
  }
  step("jobs");
  if (auto s = run.removeOld(moved); !s) return fail(s.error());
  if (auto s = run.finish(); !s) return fail(s.error());
  if (unmapped) *unmapped = run.unmapped();
  return mapping;
}

}  // namespace molvek::migration
