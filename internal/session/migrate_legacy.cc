#include "internal/session/migrate_legacy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/session/artifacts.h"
#include "internal/session/json_util.h"
#include "internal/session/migrate_files.h"
#include "internal/session/storage.h"

namespace molvek::session {

using base::Result;
using base::Status;
using base::Unexpected;
using detail::Node;

namespace {

constexpr std::string_view kTombstonesDir = ".delete-tombstones";
constexpr std::string_view kImageScheme = "molvek-image://";
constexpr std::array<std::string_view, 3> kSessionFileEndings = {".compaction.json", ".meta.json", ".jsonl"};

std::unexpected<base::Error> IOError(const base::Error& cause) { return Unexpected(base::Wrap(cause, "IO error")); }

// Where a session's files live in one pair of folders.
struct SessionFiles {
  std::string log, meta, compaction, images;
};
SessionFiles FilesOf(std::string_view sessions_dir, std::string_view images_dir, std::string_view id) {
  const std::string s = SanitizeSessionID(id);
  return {base::Join(sessions_dir, s + ".jsonl"), base::Join(sessions_dir, s + ".meta.json"),
          base::Join(sessions_dir, s + ".compaction.json"), base::Join(images_dir, s)};
}

// A tombstone id from a caller's map becomes a file name: it must stay one.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool NodesEqual(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Node::Kind::kNull: return true;
    case Node::Kind::kBool: return a.boolean == b.boolean;
    case Node::Kind::kNumber:
    case Node::Kind::kString: return a.text == b.text;
    case Node::Kind::kArray:
      return std::equal(a.elements.begin(), a.elements.end(), b.elements.begin(), b.elements.end(), NodesEqual);
    case Node::Kind::kObject:
      return std::equal(
          a.members.begin(), a.members.end(), b.members.begin(), b.members.end(),
          [](const auto& x, const auto& y) { return x.first == y.first && NodesEqual(x.second, y.second); });
  }
  return false;
}

void RewriteRefs(Node& n, const std::string& from, const std::string& to) {
  switch (n.kind) {
    case Node::Kind::kString:
      if (n.text.starts_with(from)) n.text = to + n.text.substr(from.size());
      return;
    case Node::Kind::kArray:
      for (Node& e : n.elements) RewriteRefs(e, from, to);
      return;
    case Node::Kind::kObject:
      for (auto& m : n.members) RewriteRefs(m.second, from, to);
      return;
    default: return;
  }
}

Result<Node> ReadJSONAny(const std::string& path) {
  auto text = base::ReadOwnFile(path, kMaxMigrationFileBytes);
  if (!text) return IOError(text.error());
  auto node = migrate::ParseFirstNode(*text);
  if (!node) return Unexpected(base::Wrap(node.error(), "Deserialize error"));
  return node;
}

// Pretty, sorted, literal numbers; the target appears only whole.
Status WriteJSONAtomicMigration(const std::string& path, const Node& value) {
  if (auto st = base::OpenOwnDir(base::Dir(path), /*create=*/true); !st) return IOError(st.error());
  auto text = base::IndentJSON(detail::WriteNode(value), "", "  ");
  if (!text) return Unexpected(base::Wrap(text.error(), "Serialize error"));
  if (auto st = migrate::WriteFileReplacing(path, *text); !st) return IOError(st.error());
  return {};
}

// Nothing (false) when the source is missing or the target exists.
Result<bool> SourceAndNoTarget(const std::string& source, const std::string& target) {
  auto src = filePathExists(source);
  if (!src) return IOError(src.error());
  if (!*src) return false;
  auto dst = migrate::EntryExists(target);
  if (!dst) return IOError(dst.error());
  return !*dst;
}

Result<bool> CopyFileIfMissing(const std::string& source, const std::string& target) {
  MOLVEK_ASSIGN_OR_RETURN(bool go, SourceAndNoTarget(source, target));
  if (!go) return false;
  if (auto st = base::OpenOwnDir(base::Dir(target), /*create=*/true); !st) return IOError(st.error());
  auto copied = migrate::CopyFileNoReplace(source, target);
  if (!copied) return IOError(copied.error());
  return copied->copied;
}

Result<bool> CopyJSONWithRefRewrite(const std::string& source, const std::string& target, std::string_view from_id,
                                    std::string_view to_id) {
  MOLVEK_ASSIGN_OR_RETURN(bool go, SourceAndNoTarget(source, target));
  if (!go) return false;
  MOLVEK_ASSIGN_OR_RETURN(Node value, ReadJSONAny(source));
  value = rewriteManagedImageRefs(std::move(value), from_id, to_id);
  MOLVEK_RETURN_IF_ERROR(WriteJSONAtomicMigration(target, value));
  return true;
}

// The log at source as the migration writes it for to_id: every line re-encoded with its
// image references rewritten, blank lines dropped.
Result<std::string> RewrittenJSONL(const std::string& source, std::string_view from_id, std::string_view to_id) {
  auto text = base::ReadOwnFile(source, kMaxMigrationFileBytes);
  if (!text) return IOError(text.error());
  std::string out;
  out.reserve(text->size());
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (detail::IsBlank(line)) continue;
    auto node = migrate::ParseFirstNode(line);
    if (!node) return Unexpected(base::Wrap(node.error(), "Deserialize error"));
    detail::AppendNode(out, rewriteManagedImageRefs(std::move(*node), from_id, to_id));
    out.push_back('\n');
  }
  return out;
}

Result<bool> CopyJSONLWithRefRewrite(const std::string& source, const std::string& target, std::string_view from_id,
                                     std::string_view to_id) {
  MOLVEK_ASSIGN_OR_RETURN(bool go, SourceAndNoTarget(source, target));
  if (!go) return false;
  MOLVEK_ASSIGN_OR_RETURN(std::string out, RewrittenJSONL(source, from_id, to_id));
  if (auto st = base::OpenOwnDir(base::Dir(target), /*create=*/true); !st) return IOError(st.error());
  // Through a temporary file: a copy cut short must not stand as the session's log later.
  if (auto st = migrate::WriteFileReplacing(target, out); !st) return IOError(st.error());
  return true;
}

struct DirPair {
  std::string source, target;
};

Result<std::int64_t> CopyDirContentsIfMissing(const std::string& source, const std::string& target) {
  auto exists = filePathExists(source);
  if (!exists) return IOError(exists.error());
  if (!*exists) return 0;
  std::int64_t copied = 0;
  std::vector<DirPair> stack{{source, target}};
  while (!stack.empty()) {
    DirPair p = std::move(stack.back());
    stack.pop_back();
    if (auto st = base::OpenOwnDir(p.target, /*create=*/true); !st) return IOError(st.error());
    auto entries = base::ReadOwnDir(p.source);
    if (!entries) return IOError(entries.error());
    for (const base::DirEntry& e : *entries) {
      const std::string src = base::Join(p.source, e.name);
      const std::string dst = base::Join(p.target, e.name);
      if (e.IsDir()) {
        stack.push_back({src, dst});
        continue;
      }
      if (e.type != S_IFREG) continue;
      auto there = migrate::EntryExists(dst);
      if (!there) return IOError(there.error());
      if (*there) continue;
      auto c = migrate::CopyFileNoReplace(src, dst);
      if (!c) return IOError(c.error());
      if (c->copied) ++copied;
    }
  }
  return copied;
}

Result<bool> SessionResourceExists(std::string_view sessions_dir, std::string_view images_dir, std::string_view id) {
  const SessionFiles f = FilesOf(sessions_dir, images_dir, id);
  for (const std::string* p : {&f.log, &f.meta, &f.compaction}) {
    auto e = filePathExists(*p);
    if (!e) return IOError(e.error());
    if (*e) return true;
  }
  auto e = migrate::EntryExists(f.images);
  if (!e) return IOError(e.error());
  return *e;
}

struct SessionCopy {
  bool migrated = false;
  std::int64_t images = 0;
};

Result<SessionCopy> MigrateSessionResources(const LegacyStoreMigrationInput& in, std::string_view legacy_id,
                                            std::string_view target_id) {
  const SessionFiles from = FilesOf(in.LegacySessionsDir, in.LegacyImagesDir, legacy_id);
  const SessionFiles to = FilesOf(in.TargetSessionsDir, in.TargetImagesDir, target_id);
  SessionCopy out;
  MOLVEK_ASSIGN_OR_RETURN(bool log, CopyJSONLWithRefRewrite(from.log, to.log, legacy_id, target_id));
  MOLVEK_ASSIGN_OR_RETURN(bool meta, CopyJSONWithRefRewrite(from.meta, to.meta, legacy_id, target_id));
  MOLVEK_ASSIGN_OR_RETURN(bool compaction, CopyFileIfMissing(from.compaction, to.compaction));
  out.migrated = log || meta || compaction;
  if (!detail::IsBlank(in.LegacyImagesDir)) {
    MOLVEK_ASSIGN_OR_RETURN(out.images, CopyDirContentsIfMissing(from.images, to.images));
  }
  return out;
}

void RewriteTombstoneSessionIDs(Node& tombstone, const IDMap& session_map) {
  if (tombstone.kind != Node::Kind::kObject) return;
  if (Node* ids = tombstone.Find("session_ids"); ids != nullptr && ids->kind == Node::Kind::kArray) {
    std::vector<Node> kept;
    for (Node& e : ids->elements) {
      if (e.kind != Node::Kind::kString) continue;
      auto it = session_map.find(e.text);
      kept.push_back(Node::String(it != session_map.end() ? it->second : std::move(e.text)));
    }
    ids->elements = std::move(kept);
  }
  if (Node* linked = tombstone.Find("linked_session_id"); linked != nullptr && linked->kind == Node::Kind::kString) {
    if (auto it = session_map.find(linked->text); it != session_map.end()) linked->text = it->second;
  }
}

// The legacy tombstone files: (id, path) for every *.json entry that is not a folder.
Result<std::vector<std::pair<std::string, std::string>>> LegacyTombstoneFiles(std::string_view legacy_sessions_dir) {
  std::vector<std::pair<std::string, std::string>> out;
  if (detail::IsBlank(legacy_sessions_dir)) return out;
  const std::string dir = base::Join(legacy_sessions_dir, kTombstonesDir);
  auto entries = readDirIfExists(dir);
  if (!entries) return IOError(entries.error());
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() || base::Ext(e.name) != ".json") continue;
    out.emplace_back(e.name.substr(0, e.name.size() - 5), base::Join(dir, e.name));
  }
  return out;
}

Result<std::int64_t> MigrateLegacyTombstones(const LegacyStoreMigrationInput& in, const IDMap& session_map,
                                             IDMap& tombstone_map, LegacyStoreMigrationStats& stats) {
  MOLVEK_ASSIGN_OR_RETURN(auto files, LegacyTombstoneFiles(in.LegacySessionsDir));
  const std::string target_dir = base::Join(in.TargetSessionsDir, kTombstonesDir);
  std::int64_t written = 0;
  for (const auto& [legacy_id, path] : files) {
    if (legacy_id.empty()) continue;
    MOLVEK_ASSIGN_OR_RETURN(Node tombstone, ReadJSONAny(path));
    RewriteTombstoneSessionIDs(tombstone, session_map);
    std::string target_id = legacy_id;
    const auto fixed = tombstone_map.find(legacy_id);
    if (fixed != tombstone_map.end()) {
      target_id = fixed->second;
      if (!IsPlainFileName(target_id)) {
        return Unexpected(base::Sprintf("Invalid input: invalid tombstone id %q", target_id));
      }
    } else {
      const std::string existing_path = base::Join(target_dir, legacy_id + ".json");
      auto exists = filePathExists(existing_path);
      if (!exists) return IOError(exists.error());
      if (*exists) {
        MOLVEK_ASSIGN_OR_RETURN(Node existing, ReadJSONAny(existing_path));
        if (!NodesEqual(existing, tombstone)) {
          target_id = buildConflictTombstoneID(legacy_id);
          ++stats.Conflicts;
        }
      }
    }
    tombstone_map[legacy_id] = target_id;
    const std::string target_path = base::Join(target_dir, target_id + ".json");
    auto exists = migrate::EntryExists(target_path);
    if (!exists) return IOError(exists.error());
    if (*exists) continue;
    MOLVEK_RETURN_IF_ERROR(WriteJSONAtomicMigration(target_path, tombstone));
    ++written;
  }
  return written;
}

std::string ShortDigest(std::string_view text) { return SHA256Hex(text).substr(0, 8); }

}  // namespace

Node rewriteManagedImageRefs(Node value, std::string_view from_id, std::string_view to_id) {
  const std::string from = std::string(kImageScheme) + SanitizeSessionID(from_id) + "/";
  const std::string to = std::string(kImageScheme) + SanitizeSessionID(to_id) + "/";
  if (from != to) RewriteRefs(value, from, to);
  return value;
}

std::string buildConflictSessionID(std::string_view id) {
  return std::string(id) + "__legacy_" + ShortDigest("legacy-session:" + std::string(id));
}

std::string buildConflictTombstoneID(std::string_view id) {
  return "legacy-" + ShortDigest("legacy-tombstone:" + std::string(id)) + "-" + std::string(id);
}

Result<std::vector<base::DirEntry>> readDirIfExists(std::string_view dir) {
  auto entries = base::ReadOwnDir(dir);
  if (!entries && base::IsNotExist(entries.error())) return std::vector<base::DirEntry>{};
  return entries;
}

Result<bool> filePathExists(std::string_view path) {
  auto info = base::LstatOwnEntry(path);
  if (info) return true;
  if (base::IsNotExist(info.error())) return false;
  return Unexpected(info.error());
}

Status copyFileBytes(std::string_view source, std::string_view target) {
  MOLVEK_ASSIGN_OR_RETURN(base::File in, base::OpenOwnFile(source, O_RDONLY));
  MOLVEK_ASSIGN_OR_RETURN(base::File out, base::OpenOwnFile(target, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (auto st = migrate::StreamCopy(in, out); !st) {
    out = base::File();
    (void)base::RemoveOwnFile(target);
    return Unexpected(st.error());
  }
  return out.Close();
}

std::string nowISO(const base::Clock& clock) { return base::FormatRFC3339Nano(clock.Now()); }

Result<std::vector<std::string>> collectLegacySessionIDs(std::string_view legacy_sessions_dir,
                                                         std::string_view legacy_images_dir) {
  std::set<std::string> ids;
  // A file named only by its ending would name every session's folder; it names none.
  auto add = [&ids](std::string_view id) {
    const std::string_view t = base::TrimSpace(id);
    if (!t.empty()) ids.emplace(id);
  };
  if (!detail::IsBlank(legacy_sessions_dir)) {
    auto entries = readDirIfExists(legacy_sessions_dir);
    if (!entries) return IOError(entries.error());
    for (const base::DirEntry& e : *entries) {
      if (e.IsDir()) continue;
      for (std::string_view ending : kSessionFileEndings) {
        if (e.name.ends_with(ending)) {
          add(std::string_view(e.name).substr(0, e.name.size() - ending.size()));
          break;
        }
      }
    }
  }
  if (!detail::IsBlank(legacy_images_dir)) {
    auto entries = readDirIfExists(legacy_images_dir);
    if (!entries) return IOError(entries.error());
    for (const base::DirEntry& e : *entries) {
      if (e.IsDir()) add(e.name);
    }
  }
  MOLVEK_ASSIGN_OR_RETURN(auto tombstones, LegacyTombstoneFiles(legacy_sessions_dir));
  for (const auto& [id, path] : tombstones) {
    auto text = base::ReadOwnFile(path, kMaxMigrationFileBytes);
    if (!text) return IOError(text.error());
    auto obj = detail::RawObject::Parse(*text);
    if (!obj) return Unexpected(base::Wrap(obj.error(), "Deserialize error"));
    if (auto raw = obj->Get("session_ids")) {
      auto elems = detail::DecodeRawArray(*raw);
      if (elems) {
        for (std::string_view el : *elems) {
          if (el.empty() || el.front() != '"') continue;
          if (auto s = detail::DecodeString(el)) add(base::TrimSpace(*s));
        }
      }
    }
    if (auto raw = obj->Get("linked_session_id"); raw && !raw->empty() && raw->front() == '"') {
      if (auto s = detail::DecodeString(*raw)) add(base::TrimSpace(*s));
    }
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

// The target's log is what this migration writes for the legacy log under the same id: a
// run cut short copied it already, so it is the same session, not a conflict.
Result<bool> SameMigratedLog(std::string_view legacy_sessions_dir, std::string_view target_sessions_dir,
                             std::string_view legacy_id) {
  if (detail::IsBlank(legacy_sessions_dir)) return false;
  const std::string legacy = FilesOf(legacy_sessions_dir, "", legacy_id).log;
  const std::string target = FilesOf(target_sessions_dir, "", legacy_id).log;
  auto there = base::ReadOwnFile(target, kMaxMigrationFileBytes);
  if (!there) return false;
  auto src = filePathExists(legacy);
  if (!src || !*src) return false;
  auto rewritten = RewrittenJSONL(legacy, legacy_id, legacy_id);
  return rewritten && *rewritten == *there;
}

Result<std::string> resolveTargetSessionID(IDMap& session_map, std::string_view target_sessions_dir,
                                           std::string_view target_images_dir, std::string_view legacy_id,
                                           std::string_view legacy_sessions_dir) {
  const std::string key(legacy_id);
  if (auto it = session_map.find(key); it != session_map.end()) return it->second;
  MOLVEK_ASSIGN_OR_RETURN(bool taken, SessionResourceExists(target_sessions_dir, target_images_dir, legacy_id));
  if (taken) {
    MOLVEK_ASSIGN_OR_RETURN(bool same, SameMigratedLog(legacy_sessions_dir, target_sessions_dir, legacy_id));
    taken = !same;
  }
  std::string target = taken ? buildConflictSessionID(legacy_id) : key;
  session_map[key] = target;
  return target;
}

Result<LegacyStoreMigrationResult> MigrateLegacyStore(const LegacyStoreMigrationInput& in) {
  if (detail::IsBlank(in.TargetSessionsDir)) return Unexpected("Invalid input: missing target_sessions_dir");
  if (detail::IsBlank(in.TargetImagesDir)) return Unexpected("Invalid input: missing target_images_dir");
  for (const std::string* dir : {&in.TargetSessionsDir, &in.TargetImagesDir}) {
    if (auto st = base::OpenOwnDir(*dir, /*create=*/true); !st) return IOError(st.error());
  }
  MOLVEK_ASSIGN_OR_RETURN(auto legacy_ids, collectLegacySessionIDs(in.LegacySessionsDir, in.LegacyImagesDir));
  LegacyStoreMigrationResult res;
  res.AccountScopeID = in.AccountScopeID;
  res.MigrationID = in.MigrationID;
  res.SessionIDMap = in.SessionIDMap;
  res.TombstoneIDMap = in.TombstoneIDMap;
  LegacyStoreMigrationStats& stats = res.Stats;
  for (const std::string& legacy_id : legacy_ids) {
    MOLVEK_ASSIGN_OR_RETURN(std::string target_id, resolveTargetSessionID(res.SessionIDMap, in.TargetSessionsDir,
                                                                          in.TargetImagesDir, legacy_id,
                                                                          in.LegacySessionsDir));
    if (target_id != legacy_id) ++stats.Conflicts;
    MOLVEK_ASSIGN_OR_RETURN(SessionCopy copy, MigrateSessionResources(in, legacy_id, target_id));
    if (copy.migrated) {
      ++stats.MigratedSessions;
    } else {
      ++stats.SkippedSessions;
    }
    stats.MigratedImages += copy.images;
  }
  MOLVEK_ASSIGN_OR_RETURN(stats.MigratedTombstones,
                          MigrateLegacyTombstones(in, res.SessionIDMap, res.TombstoneIDMap, stats));
  res.Completed = true;
  return res;
}

Result<std::vector<std::string>> collectLegacyTombstoneIDs(std::string_view legacy_sessions_dir) {
  MOLVEK_ASSIGN_OR_RETURN(auto files, LegacyTombstoneFiles(legacy_sessions_dir));
  std::vector<std::string> ids;
  ids.reserve(files.size());
  for (auto& [id, path] : files) {
    if (!id.empty()) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace molvek::session
