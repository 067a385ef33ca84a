/*
 * Copies bots from a legacy folder into one account's folders, leaving the source as it is and
 * never replacing a file at the target. A JSON receipt beside the agents folder controls the run:
 * it names the pending bot folders before the first copy and the migrated ids after the last, so a
 * finished migration is not repeated and an interrupted one resumes. Candidates are filtered by
 * ownership, then by session logs and by what sibling accounts already hold. The chosen bots'
 * folders and state files are copied first, and their folder names and ids then select the
 * channels and WhatsApp folders that follow. Files are built in a temporary folder and linked into
 * place, which lets a resumed run go over the same tree again.
 */
#include "internal/bot/migrate.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/bot/channel_store.h"
#include "internal/bot/conversations.h"
#include "internal/bot/definition.h"
#include "internal/bot/state.h"
#include "internal/bot/store.h"
#include "internal/bot/templates.h"
#include "internal/registry/documents.h"
#include "internal/session/storage.h"

namespace molvek::bot {
namespace {

using base::Errorf;
using base::Unexpected;

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

constexpr std::size_t kMaxLegacyFileBytes = 64u << 20;
constexpr std::size_t kMaxLegacyLogBytes = std::size_t{1} << 30;

// The legacy folders and the targets in the held data folder are listed, examined, read and
// made beneath it, through no link and only this user's entries; a legacy folder elsewhere by
// path, as it is named.
bool held(const std::string& path) { return base::WithinHeldDataFolder(path); }

base::Result<std::vector<base::DirEntry>> listDir(const std::string& path) {
  return held(path) ? base::ReadOwnDir(path) : base::ReadDir(path);
}

base::Result<base::FileInfo> lstatEntry(const std::string& path) {
  return held(path) ? base::LstatOwnEntry(path) : base::Lstat(path);
}

base::Result<std::string> readLegacyFile(const std::string& path, std::size_t max_bytes) {
  return held(path) ? base::ReadOwnFile(path, max_bytes) : base::ReadCallerFile(path, max_bytes);
}

// The folder at path, made first (0700, with its parents) when create.
base::Result<base::ConfinedDir> openFolder(const std::string& path, bool create) {
  if (held(path)) return base::OpenOwnDir(path, create);
  if (create) MOLVEK_RETURN_IF_ERROR(base::MkdirAll(path, 0700));
  return base::ConfinedDir::Open(path);
}

// A failed lookup counts as absent, and a link is not a regular file here because the entry itself
// is examined.
bool regularFileExists(const std::string& path) {
  auto st = lstatEntry(path);
  return st && st->IsRegular();
}

// A folder, a link to one followed outside the held data folder.
bool dirFollowingLinks(const std::string& path) {
  if (held(path)) return base::OpenOwnDir(path).has_value();
  auto st = base::Stat(path);
  return st && st->IsDir();
}

// One legacy bot that passed the ownership check. The folder name also names its state files, and
// the id falls back to it, so a bot without a recorded id can still be matched. The session ids
// are the evidence compared with session logs and with sibling accounts' records.
struct legacyBotCandidate {
  std::string dirName;
  std::string botID;
  std::string srcDir;
  bool isPackage = false;
  bool explicitOwner = false;
  std::vector<std::string> sessionIDs;
};

// Gathers trimmed, distinct session ids in the order they are first seen. A source that is missing
// or cannot be decoded adds nothing and does not stop the others.
struct IDCollector {
  std::vector<std::string> ids;
  void Add(std::string_view raw) {
    std::string id = Trim(raw);
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  void FromRecord(const RawMap& m) {
    Add(stringField(m, "main_session_id"));
    auto it = m.find("archived_sessions");
    if (it == m.end() || it->value().is_null()) return;
    // The untyped value goes back to JSON text so that the typed decoder can read it. If that
    // fails, the main session id added above is still kept.
    auto text = base::MarshalJSONValue(it->value());
    if (!text) return;
    auto list = base::FromJSON<std::vector<ArchivedSession>>(*text);
    if (!list) return;
    for (const auto& a : *list) Add(a.SessionID);
  }
  void FromIndex(const std::string& path) {
    auto text = readLegacyFile(path, kMaxLegacyFileBytes);
    if (!text) return;
    auto doc = base::FromJSON<conversationsDoc>(*text);
    if (!doc || !doc->Conversations) return;
    for (const auto& e : *doc->Conversations) {
      Add(e.SessionID);
      for (const auto& s : e.ArchivedSessionIDs) Add(s);
    }
  }
};

// Takes ids from the bot's records and from three possible places of its conversation index. A
// package is read both merged with its state and by its definition alone, so an id present in
// either form is found.
std::vector<std::string> collectLegacyBotSessionIDs(const std::string& dir, const std::string& name, const RawMap& meta,
                                                    const RawMap* state, bool package,
                                                    const std::string& state_conversations) {
  IDCollector c;
  if (package) {
    c.FromRecord(mergePackageState(meta, state));
    c.FromRecord(meta);
  } else {
    c.FromRecord(meta);
    if (state != nullptr) c.FromRecord(*state);
  }
  c.FromIndex(state_conversations);
  c.FromIndex(dir + "/conversations.json");
  c.FromIndex(dir + "/" + name + ".conversations.json");
  return c.ids;
}

// True when at least one id has a session log that is a regular file with content. An empty log
// proves nothing, since no conversation took place in it.
bool hasRealSessionJSONL(const std::string& sessions_dir, const std::vector<std::string>& ids) {
  if (Trim(sessions_dir).empty() || ids.empty()) return false;
  for (const auto& raw : ids) {
    // The id becomes part of a file name, so it is sanitized before the path is built, and skipped
    // if nothing remains.
    std::string id = session::SanitizeSessionID(Trim(raw));
    if (id.empty()) continue;
    const std::string path = sessions_dir + "/" + id + ".jsonl";
    auto st = held(path) ? base::LstatOwnEntry(path) : base::Stat(path);
    if (st && st->IsRegular() && st->size > 0) return true;
  }
  return false;
}

// The other account folders beside A: (path, name), directories only, links not followed.
std::vector<std::pair<std::string, std::string>> SiblingRoots(const std::string& account_root) {
  std::vector<std::pair<std::string, std::string>> out;
  // Cleaned so that the comparison below can recognise the account's own folder and leave it out
  // of its siblings.
  std::string a = base::Clean(account_root);
  std::string parent = base::Dir(a);
  auto entries = listDir(parent);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.IsDir() || e.name.starts_with(".")) continue;
    std::string p = base::Join(parent, e.name);
    if (p == a) continue;
    out.emplace_back(p, e.name);
  }
  return out;
}

// Includes the "anonymous" account, which existsOrMigratedInSiblingAccount passes over: a session
// log there still counts as a claim.
std::vector<std::string> listSiblingAccountSessionsDirs(const std::string& account_root) {
  std::vector<std::string> out;
  for (const auto& [root, name] : SiblingRoots(account_root)) {
    std::string s = root + "/sessions";
    if (dirFollowingLinks(s)) out.push_back(s);
  }
  return out;
}

// Whether a sibling account already holds this bot. For most bots a definition under the same
// folder name is enough. The primary bot's id is a fixed constant that other accounts can hold
// too, so it must also share a session id with the candidate.
bool matchesSiblingRecord(const legacyBotCandidate& c, const std::string& sibling_root) {
  std::string agents = sibling_root + "/bots/agents";
  std::string dir = agents + "/" + c.dirName;
  if (!regularFileExists(dir + "/" + std::string(kDefinitionFile))) return false;
  if (c.botID != kPrimaryBotID) return true;
  auto meta = readRawMeta(dir + "/" + std::string(kDefinitionFile));
  // An unreadable definition counts as a match, so the bot is left to the sibling when the two
  // cannot be compared.
  if (!meta) return true;
  std::string state_dir = base::Dir(agents) + "/bot-state";
  std::optional<RawMap> state;
  if (auto s = readRawMeta(state_dir + "/" + c.dirName + ".json")) state = std::move(*s);
  auto ids = collectLegacyBotSessionIDs(dir, c.dirName, *meta, state ? &*state : nullptr, false,
                                        state_dir + "/" + c.dirName + ".conversations.json");
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return std::find(c.sessionIDs.begin(), c.sessionIDs.end(), id) != c.sessionIDs.end();
  });
}

bool existsOrMigratedInSiblingAccount(const legacyBotCandidate& c, const std::string& account_root) {
  for (const auto& [root, name] : SiblingRoots(account_root)) {
    if (name == "anonymous") continue;
    if (matchesSiblingRecord(c, root)) return true;
    auto text = readLegacyFile(root + "/bots/" + std::string(kLegacyMigrationMarker), kMaxLegacyFileBytes);
    if (!text) continue;
    auto r = base::FromJSON<legacyBotMigrationReceipt>(*text);
    if (!r) continue;
    std::string folder = Trim(c.dirName), id = Trim(c.botID);
    // Pending entries are folder names, so a sibling that was interrupted while copying this bot
    // keeps its claim.
    if (std::find(r->PendingDirs.begin(), r->PendingDirs.end(), folder) != r->PendingDirs.end()) return true;
    for (const auto& raw : r->MigratedBotIDs) {
      std::string m = Trim(raw);
      if (m.empty()) continue;
      // The receipt lists ids, but an id may itself be a folder name used as a fallback, so both
      // are compared. A receipt naming "writer" matches a candidate in folder "writer" even if its
      // id differs.
      if ((!id.empty() && m == id) || (!folder.empty() && m == folder)) return true;
    }
  }
  return false;
}

// A sibling's claim is either a session log with content for one of the bot's sessions, or a
// record or receipt naming the bot.
bool claimedBySibling(const legacyBotCandidate& c, const std::string& account_root) {
  for (const auto& s : listSiblingAccountSessionsDirs(account_root)) {
    if (hasRealSessionJSONL(s, c.sessionIDs)) return true;
  }
  return existsOrMigratedInSiblingAccount(c, account_root);
}

// Replaces the receipt as a whole, stamping version and time over whatever the caller passed.
// Fields the caller leaves out are gone afterwards, and that is how the last write clears the
// pending folders.
base::Status writeLegacyMigrationMarker(const std::string& path, legacyBotMigrationReceipt r) {
  r.SchemaVersion = 3;
  r.MigratedAt = registry::NowISO();
  base::JsonWriteOptions o;
  o.pretty = true;
  o.escape_html = true;
  MOLVEK_ASSIGN_OR_RETURN(std::string text, base::ToJSON(r, o));
  text += '\n';
  // In the held data folder the marker is written beneath it; a legacy folder elsewhere by path.
  if (base::WithinHeldDataFolder(path)) return base::WriteOwnFileAtomic(path, text, {.create_dirs = true});
  MOLVEK_RETURN_IF_ERROR(base::MkdirAll(base::Dir(path), 0700));
  return base::WriteFileAtomic(path, text, 0600);
}

// Copies what open() gives to dst unless dst exists; dst appears whole or not at all, and a
// file that appears there meanwhile stays (a hard link never replaces). The copy is made in a
// private folder of its own beside dst, everything through the descriptor of dst's folder.
base::Status CopyIfMissing(const std::function<base::Result<base::File>()>& open, const std::string& dst) {
  // Spares the copy when dst is already there. A file that appears after this check is handled by
  // the link step below. Errors other than "not found" end the copy, as they do not show that dst
  // is missing.
  auto st = lstatEntry(dst);
  if (st) return base::OkStatus();
  if (!base::IsNotExist(st.error())) return Unexpected(st.error());
  const std::string parent = base::Dir(dst), name = base::Base(dst);
  MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir dir, openFolder(parent, /*create=*/true));
  // The temporary folder lies inside dst's own folder because a hard link cannot cross file
  // systems.
  MOLVEK_ASSIGN_OR_RETURN(const std::string temp, base::MakeTempDirIn(dir, ".bot-copy-"));
  // Used only to name the file in an error message; the work itself goes through descriptors.
  const std::string tmp = parent + "/" + temp + "/data";
  auto copy_dir = dir.OpenDirNoLinks(temp);
  // Wrapped in a lambda so that each early return still reaches the cleanup below.
  base::Status result = [&]() -> base::Status {
    if (!copy_dir) return Unexpected(copy_dir.error());
    MOLVEK_ASSIGN_OR_RETURN(base::File in, open());
    MOLVEK_ASSIGN_OR_RETURN(base::File out, copy_dir->OpenFileNoLinks("data", O_WRONLY | O_CREAT | O_EXCL, 0600));
    MOLVEK_RETURN_IF_ERROR(copyBytes(in, out));
    // Linking publishes the finished file in one step. EEXIST means another writer was first; its
    // file stays and the call succeeds.
    if (::linkat(copy_dir->Fd(), "data", dir.Fd(), name.c_str(), 0) != 0 && errno != EEXIST) {
      return Unexpected(base::LinkError("link", tmp, dst, errno));
    }
    return base::OkStatus();
  }();
  // This removes only the temporary name, as a linked file lives on under dst. It has to come
  // first, because the folder can be removed only when empty.
  if (copy_dir) (void)::unlinkat(copy_dir->Fd(), "data", 0);
  (void)::unlinkat(dir.Fd(), temp.c_str(), AT_REMOVEDIR);
  return result;
}

// Names the open folder through its descriptor, so a listing shows that very folder even if its
// path has since been renamed or replaced.
std::string fdPath(const base::ConfinedDir& dir) { return base::Sprintf("/proc/self/fd/%d", dir.Fd()); }

// Removes the temporary folders a killed run left in dir (and below it when recursive): a
// `.bot-copy-*` folder holding nothing but its `data` file. Only targets of a pending receipt
// are swept, folders this migration was copying into; all through the folders' descriptors.
void sweepCopyLeftoversIn(const base::ConfinedDir& dir, bool recursive) {
  auto entries = base::ReadDir(fdPath(dir));
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.IsDir()) continue;
    auto sub = dir.OpenDirNoLinks(e.name);
    if (!sub) continue;
    if (!e.name.starts_with(".bot-copy-")) {
      if (recursive) sweepCopyLeftoversIn(*sub, true);
      continue;
    }
    // An empty folder qualifies too: a run can be killed before "data" is created or after it is
    // unlinked. Any other content leaves the folder untouched.
    auto inside = base::ReadDir(fdPath(*sub));
    if (!inside || inside->size() > 1 ||
        (inside->size() == 1 && ((*inside)[0].name != "data" || !S_ISREG((*inside)[0].type)))) {
      continue;
    }
    (void)::unlinkat(sub->Fd(), "data", 0);
    (void)::unlinkat(dir.Fd(), e.name.c_str(), AT_REMOVEDIR);
  }
}

// Opens without creating, so a target the interrupted run never reached is passed over.
void sweepCopyLeftovers(const std::string& dir, bool recursive) {
  if (auto folder = openFolder(dir, /*create=*/false)) sweepCopyLeftoversIn(*folder, recursive);
}

using MigratedSet = std::set<std::string>;

// Looks for a migrated bot in the channel's name, then its member list, then its log, so the log,
// which may be large, is read only when the first two give no match.
bool channelInvolvesMigratedBot(const std::string& dir, const std::string& stem, const std::string& meta_name,
                                const std::string& log_name, const MigratedSet& set) {
  if (stem.starts_with("dm:")) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    for (;;) {
      std::size_t c = stem.find(':', pos);
      parts.push_back(stem.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
      if (c == std::string::npos) break;
      pos = c + 1;
    }
    // "dm:a:b" splits into "dm", "a" and "b", and either of the last two may be the bot. An id
    // that itself contains a colon gives more parts, and the decision falls to the members and the
    // log.
    if (parts.size() == 3 && (set.contains(parts[1]) || set.contains(parts[2]))) return true;
  }
  if (!meta_name.empty()) {
    if (auto text = readLegacyFile(dir + "/" + meta_name, kMaxLegacyFileBytes)) {
      if (auto c = base::FromJSON<Channel>(*text)) {
        for (const auto& m : c->Members) {
          if (set.contains(Trim(m))) return true;
        }
      }
    }
  }
  if (!log_name.empty()) {
    auto text = readLegacyFile(dir + "/" + log_name, kMaxLegacyLogBytes);
    if (!text) return false;
    bool found = false;
    forEachChannelLine(*text, [&](std::string_view line) {
      // A line that cannot be decoded is skipped. The callback returns false once a match is found
      // and true to go on.
      auto m = decodeChannelLine(line);
      if (!m) return true;
      if (set.contains(Trim(m->AuthorBotID))) found = true;
      for (const auto& x : m->Mentions) found = found || set.contains(Trim(x));
      for (const auto& r : m->Receipts) found = found || set.contains(Trim(r.BotID));
      return !found;
    });
    return found;
  }
  return false;
}

// Copies the channels that involve a migrated bot. A missing legacy folder means there are none,
// while a copy that fails ends the migration with its receipt still pending.
base::Status copyMatchingChannelsNonDestructive(const std::string& legacy, const std::string& target,
                                                const MigratedSet& set) {
  auto entries = listDir(legacy);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return base::OkStatus();
    return Unexpected(entries.error());
  }
  // Pairs the two files of a channel so that a match in either one brings both. "x.meta.json" and
  // "x.jsonl" share the stem "x", left after cutting 10 and 6 characters; a channel may have just
  // one of them.
  std::map<std::string, std::pair<std::string, std::string>> stems;  // stem -> (meta, log)
  for (const auto& e : *entries) {
    if (e.IsDir() || e.name.starts_with(".") || S_ISLNK(e.type)) continue;
    if (e.name.size() >= 10 && e.name.ends_with(".meta.json")) {
      stems[e.name.substr(0, e.name.size() - 10)].first = e.name;
    } else if (e.name.size() >= 6 && e.name.ends_with(".jsonl")) {
      stems[e.name.substr(0, e.name.size() - 6)].second = e.name;
    }
  }
  for (const auto& [stem, files] : stems) {
    if (!channelInvolvesMigratedBot(legacy, stem, files.first, files.second, set)) continue;
    for (const auto& name : {files.first, files.second}) {
      if (name.empty()) continue;
      MOLVEK_RETURN_IF_ERROR(copyFileIfMissing(legacy + "/" + name, target + "/" + name));
    }
  }
  return base::OkStatus();
}

base::Status copyMatchingWhatsAppSessionsNonDestructive(const std::string& legacy, const std::string& target,
                                                        const MigratedSet& set) {
  for (const auto& raw : set) {
    std::string id = Trim(raw);
    // The id becomes a path component, so values that would name another folder, such as ".." or
    // anything with a slash, are skipped.
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
        id.find('\\') != std::string::npos) {
      continue;
    }
    auto st = lstatEntry(legacy + "/" + id);
    if (!st) {
      // The set holds both folder names and ids, so finding nothing under one of them is normal.
      if (base::IsNotExist(st.error())) continue;
      return Unexpected(st.error());
    }
    if (!st->IsDir()) continue;
    MOLVEK_RETURN_IF_ERROR(copyDirNonDestructive(legacy + "/" + id, target + "/" + id));
  }
  return base::OkStatus();
}

}  // namespace

// The source is opened only after dst is found missing, and by the rule for where the source lies.
// CopyIfMissing picks the rule for dst separately, so the two may lie on different sides of the
// held data folder.
base::Status copyFileIfMissing(const std::string& src, const std::string& dst) {
  if (held(src)) return CopyIfMissing([&] { return base::OpenOwnFile(src, O_RDONLY); }, dst);
  return CopyIfMissing([&] { return openRegularAt(AT_FDCWD, src, src); }, dst);
}

// Merges the tree at src into dst: folders are created, missing files copied and existing ones
// kept, so a second pass after an interruption adds just what is absent.
base::Status copyDirNonDestructive(const std::string& src, const std::string& dst) {
  // Keeps src open for the whole walk, which starts from this descriptor and not from the path.
  base::File hold;
  if (held(src)) {
    // Beneath the held data folder, a folder of this user's; its files are this user's too.
    MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir dir, base::OpenOwnDir(src));
    hold = base::File(dir.Release(), src);
  } else {
    // O_NOFOLLOW makes the open fail when src itself is a link.
    int fd = ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Unexpected(base::PathError("open", src, errno));
    hold = base::File(fd, src);
  }
  MOLVEK_RETURN_IF_ERROR(openFolder(dst, /*create=*/true));
  const bool own_files = held(src);
  return walkTreeNoLinks(hold.Fd(), src, [&](const TreeEntry& e) -> base::Status {
    // An entry "src/notes/a.md" gives "notes/a.md", which becomes "dst/notes/a.md".
    MOLVEK_ASSIGN_OR_RETURN(std::string rel, relativeInside(src, e.path));
    std::string target = base::Join(dst, rel);
    if (S_ISDIR(e.mode)) {
      MOLVEK_RETURN_IF_ERROR(openFolder(target, /*create=*/true));
      return base::OkStatus();
    }
    // Links, sockets and other special files are left out without an error.
    if (!S_ISREG(e.mode)) return base::OkStatus();
    return CopyIfMissing(
        [&]() -> base::Result<base::File> {
          // Opened relative to the walker's folder descriptor, and the ownership check then
          // examines the opened file, so both concern the same file whatever happens to the path.
          MOLVEK_ASSIGN_OR_RETURN(base::File f, openRegularAt(e.dirfd, e.name, e.path));
          if (own_files) MOLVEK_RETURN_IF_ERROR(base::CheckOwnFd(e.path, f.Fd(), /*allow_group_write=*/true));
          return f;
        },
        target);
  });
}

// Runs the migration for one account. A finished receipt makes it return at once. An error after
// the pending receipt is written leaves that receipt in place, and the next call takes up the same
// folders.
base::Status migrateLegacyBotsForAccount(std::string_view legacy_dir, std::string_view account_root,
                                         std::string_view target_agents, std::string_view target_state,
                                         std::string_view target_channels, const Ownership& owner) {
  const std::string L(legacy_dir), A(account_root), agents(target_agents), state_dir(target_state),
      channels(target_channels);
  // Stands beside the agents folder: for "/a/bots/agents" the receipt is in "/a/bots", which is
  // where sibling accounts look for it.
  const std::string marker = base::Dir(base::Clean(agents)) + "/" + std::string(kLegacyMigrationMarker);

  legacyBotMigrationReceipt receipt;
  if (auto text = held(marker) ? base::ReadOwnFile(marker, kMaxLegacyFileBytes)
                                : base::ReadFile(marker, kMaxLegacyFileBytes)) {
    auto r = base::FromJSON<legacyBotMigrationReceipt>(*text);
    // A receipt that cannot be decoded stops the run without copying and is left as it is.
    if (!r) return base::OkStatus();
    receipt = std::move(*r);
    // Finished means a newer schema, a list of migrated ids, or version 3 with nothing pending. An
    // older receipt without migrated ids does not block a new attempt.
    if (receipt.SchemaVersion > 3 || !receipt.MigratedBotIDs.empty() ||
        (receipt.SchemaVersion == 3 && receipt.PendingDirs.empty())) {
      return base::OkStatus();
    }
  } else if (!base::IsNotExist(text.error())) {
    return Unexpected(text.error());
  }
  const bool resuming = !receipt.PendingDirs.empty();

  const std::string legacy_agents = DefaultAgentsDir(L);
  const std::string legacy_state = base::Dir(base::Clean(legacy_agents)) + "/bot-state";
  auto entries = listDir(legacy_agents);
  if (!entries) {
    if (!base::IsNotExist(entries.error())) return Unexpected(entries.error());
    // This receipt has no pending folders, so later calls end at the check above.
    return writeLegacyMigrationMarker(marker, {.SkippedReason = "no_legacy_agents_dir"});
  }

  std::vector<legacyBotCandidate> candidates;
  for (const auto& e : *entries) {
    if (e.name.starts_with(".") || !e.IsDir()) continue;
    // On resuming, a folder already at the target is expected, perhaps half copied, so the pending
    // list decides. On a first run, whatever already exists under that name excludes the bot.
    if (resuming) {
      if (std::find(receipt.PendingDirs.begin(), receipt.PendingDirs.end(), e.name) == receipt.PendingDirs.end()) {
        continue;
      }
    } else {
      auto st = lstatEntry(agents + "/" + e.name);
      if (st) continue;
      if (!base::IsNotExist(st.error())) return Unexpected(st.error());
    }
    std::string src = legacy_agents + "/" + e.name;
    auto meta = readRawMeta(src + "/" + std::string(kDefinitionFile));
    if (!meta) continue;
    bool package = isPackageDir(src, *meta);
    std::optional<RawMap> state;
    if (auto s = readRawMeta(legacy_state + "/" + e.name + ".json")) state = std::move(*s);
    std::string state_index = legacy_state + "/" + e.name + ".conversations.json";
    bool has_index = regularFileExists(state_index);
    // A package with neither state nor a conversation index shows no sign of use and is not
    // migrated.
    if (package && !state && !has_index) continue;
    RawMap record = package ? mergePackageState(*meta, state ? &*state : nullptr) : *meta;
    if (!ownershipMatches(record, owner)) continue;
    legacyBotCandidate c;
    c.dirName = e.name;
    c.srcDir = src;
    c.isPackage = package;
    c.sessionIDs = collectLegacyBotSessionIDs(src, e.name, *meta, state ? &*state : nullptr, package, state_index);
    // The id in the state comes first, then the definition's, then the folder name, so a bot
    // without a recorded id still has one for the receipt.
    c.botID = state ? stringField(*state, "id") : "";
    if (c.botID.empty()) c.botID = stringField(*meta, "id");
    if (c.botID.empty()) c.botID = e.name;
    c.explicitOwner = !stringField(record, "owner_kind").empty();
    candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return writeLegacyMigrationMarker(marker, {.SkippedReason = "no_legacy_candidates"});

  const std::string own_sessions = A + "/sessions";
  const std::string legacy_sessions = L + "/sessions";
  const bool anonymous = base::Base(base::Clean(A)) == "anonymous";
  // Points into candidates, which must not grow from here on, since that could move its elements.
  std::vector<const legacyBotCandidate*> chosen;
  for (const auto& c : candidates) {
    // A session log in the account's own folder settles the matter, whatever siblings hold.
    if (hasRealSessionJSONL(own_sessions, c.sessionIDs)) {
      chosen.push_back(&c);
      continue;
    }
    // The anonymous account takes bots on that evidence alone and makes none of the weaker claims
    // below.
    if (anonymous) continue;
    // Without such a log a claim needs a recorded owner kind, a personal account with a
    // non-package bot, or a log in the legacy sessions folder. It then yields to any sibling's
    // claim.
    bool claimable = c.explicitOwner || (owner.OwnerKind == "personal" && !c.isPackage) ||
                     hasRealSessionJSONL(legacy_sessions, c.sessionIDs);
    if (claimable && !claimedBySibling(c, A)) chosen.push_back(&c);
  }

  // Written before the first copy, because otherwise a later run would take half-copied folders at
  // the target for existing bots and skip them.
  if (!chosen.empty() && !resuming) {
    for (const auto* c : chosen) receipt.PendingDirs.push_back(c->dirName);
    MOLVEK_RETURN_IF_ERROR(writeLegacyMigrationMarker(marker, receipt));
  }

  if (resuming) {
    for (const auto* c : chosen) sweepCopyLeftovers(agents + "/" + c->dirName, true);
    // State files and channel files are copied directly into these folders, so their leftovers lie
    // at the top level; bot and WhatsApp folders are trees and are swept in depth.
    sweepCopyLeftovers(state_dir, false);
    sweepCopyLeftovers(channels, false);
    sweepCopyLeftovers(channels + "/whatsapp", true);
  }
  MigratedSet set;
  std::vector<std::string> ids;
  for (const auto* c : chosen) {
    MOLVEK_RETURN_IF_ERROR(copyDirNonDestructive(c->srcDir, agents + "/" + c->dirName));
    // For a folder "writer" these are "writer.json", "writer.MEMORY.md" and
    // "writer.conversations.json". Each is optional.
    for (std::string_view suffix : {".json", ".MEMORY.md", ".conversations.json"}) {
      std::string name = c->dirName + std::string(suffix);
      if (regularFileExists(legacy_state + "/" + name)) {
        MOLVEK_RETURN_IF_ERROR(copyFileIfMissing(legacy_state + "/" + name, state_dir + "/" + name));
      }
    }
    // Channels and WhatsApp folders may refer to a bot by folder name or by id, so both go in; the
    // set folds them when they are equal.
    set.insert(c->dirName);
    set.insert(c->botID);
    ids.push_back(c->botID);
  }
  // Runs after the loop because one channel may involve several bots, and the complete set is
  // needed to select it.
  if (!set.empty()) {
    MOLVEK_RETURN_IF_ERROR(copyMatchingChannelsNonDestructive(DefaultChannelsDir(L), channels, set));
    MOLVEK_RETURN_IF_ERROR(
        copyMatchingWhatsAppSessionsNonDestructive(base::Clean(L) + "/channels/whatsapp", channels + "/whatsapp", set));
  }
  std::sort(ids.begin(), ids.end());
  // Written last, and without pending folders, which marks the work as done. With nothing chosen
  // the list is empty and the receipt still counts as finished.
  return writeLegacyMigrationMarker(marker, {.MigratedBotIDs = ids});
}

}  // namespace molvek::bot
