/*
 * Keeps versioned generated skills in a text store: a live copy under skills/<name>, and an
 * archive under .skill-versions/<name> with one folder per version plus an index.json. Writing,
 * disabling and rolling back validate their input, take one process-wide lock, classify the live
 * folder by its origin record and check the caller's expected version before they change anything.
 * New versions go through commitVersion, which archives the files, replaces the live folder when
 * asked and writes the index last. A rollback commits a copy of the old version under a new
 * number. Listing and reading skip the lock and derive the state from the live folder, not from
 * the index.
 */
#include "internal/genskills/generated.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/registry/documents.h"
#include "internal/registry/path.h"

namespace molvek::genskills {

namespace {

using registry::Path;
using registry::Store;

struct VersionEntry {
  std::uint32_t version = 0;
  std::string createdAt;
  // Paths relative to the version's references/ folder. Snapshots are read back through this list,
  // so a file that is not named here is not seen by the comparison or the capture of external
  // edits.
  std::vector<std::string> references;
  std::optional<std::string> description;
  std::optional<std::string> sourceRun;
  // Set by a rollback to the version whose content was copied; it stays empty for ordinary writes
  // and captured edits.
  std::optional<std::uint32_t> restoredFrom;
  bool externalEdit = false;
};

struct VersionIndex {
  std::uint32_t schemaVersion = 1;
  std::string name;
  std::string generator;
  std::string state;
  // The version committed last, kept while the skill is disabled. Callers' expected versions are
  // compared with this number.
  std::uint32_t currentVersion = 0;
  std::string description;
  std::optional<std::string> sourceRun;
  std::string updatedAt;
  std::vector<VersionEntry> versions;

  // Returns a pointer into versions, so it is valid only until that vector changes or the index is
  // moved or destroyed. It is null when the number is not listed.
  const VersionEntry* entry(std::uint32_t v) const {
    for (const auto& e : versions) {
      if (e.version == v) return &e;
    }
    return nullptr;
  }
};

}  // namespace
}  // namespace molvek::genskills

// The specialization has to stand outside molvek::genskills, which does not enclose molvek::base,
// and ahead of the first use that serializes the type. The keys must stay equal to those
// parseVersionEntry looks up; those marked kOmitEmpty are read there as optional fields, so an
// entry without them still parses.
template <>
struct molvek::base::JsonFields<molvek::genskills::VersionEntry> {
  using T = molvek::genskills::VersionEntry;
  static constexpr std::string_view kName = "versionEntry";
  static constexpr auto kFields = std::make_tuple(
      JsonField("version", &T::version), JsonField("createdAt", &T::createdAt), JsonField("references", &T::references),
      JsonField("description", &T::description, kOmitEmpty), JsonField("sourceRun", &T::sourceRun, kOmitEmpty),
      JsonField("restoredFrom", &T::restoredFrom, kOmitEmpty), JsonField("externalEdit", &T::externalEdit, kOmitEmpty));
};
// Keys must match parseVersionIndex, which rejects the whole index when a required one is absent.
// Only sourceRun may be left out.
template <>
struct molvek::base::JsonFields<molvek::genskills::VersionIndex> {
  using T = molvek::genskills::VersionIndex;
  static constexpr std::string_view kName = "versionIndex";
  static constexpr auto kFields = std::make_tuple(
      JsonField("schemaVersion", &T::schemaVersion), JsonField("name", &T::name), JsonField("generator", &T::generator),
      JsonField("state", &T::state), JsonField("currentVersion", &T::currentVersion),
      JsonField("description", &T::description), JsonField("sourceRun", &T::sourceRun, kOmitEmpty),
      JsonField("updatedAt", &T::updatedAt), JsonField("versions", &T::versions));
};

namespace molvek::genskills {

namespace {

// ---- errors ----

base::Error fail(ErrKind kind, std::string name = {}, std::string detail = {}) {
  Error e;
  e.Kind = kind;
  e.Name = std::move(name);
  e.Detail = std::move(detail);
  return e.AsBase();
}
base::Error invalid(std::string detail) { return fail(ErrKind::kInvalid, {}, std::move(detail)); }
// Carries both numbers, so a caller can read the actual version from the error and retry with it.
// An empty expected means that the caller gave none.
base::Error stale(std::string name, std::optional<std::uint32_t> expected, std::uint32_t actual) {
  Error e;
  e.Kind = ErrKind::kStale;
  e.Name = std::move(name);
  e.Expected = expected;
  e.Actual = actual;
  return e.AsBase();
}
base::Error versionNotFound(std::string name, std::uint32_t version) {
  Error e;
  e.Kind = ErrKind::kVersionNotFound;
  e.Name = std::move(name);
  e.Version = version;
  return e.AsBase();
}

// ---- the process-wide write lock ----

class WriteLock {
 public:
  // Waits until the lock is free or the context is cancelled. Ownership is the flag held_, not the
  // mutex, so mu_ is held only briefly and a waiter can be woken by cancellation. When the lock is
  // free it is granted even on a cancelled context, because only held_ is tested after the loop.
  base::Status Acquire(const base::Context& ctx) {
    // Subscribed before the mutex is taken: the callback runs at once on a done context.
    base::Subscription wake = ctx.OnCancel([this] {
      // Taking mu_ before notifying closes the gap between a waiter's test of Cancelled() and its
      // wait; without it the wake-up could fall into that gap and be lost.
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    // Declared after wake, so it is destroyed first: mu_ is unlocked before the subscription goes
    // away.
    std::unique_lock l(mu_);
    while (held_ && !ctx.Cancelled()) cv_.wait(l);
    // Still held here means that the loop ended through cancellation. The lock was not obtained,
    // and the caller must not release it.
    if (held_) {
      auto err = ctx.Err();
      return base::Unexpected(fail(ErrKind::kStore, {}, err ? err->Message() : std::string("context canceled")));
    }
    held_ = true;
    return base::OkStatus();
  }
  void Release() {
    {
      std::lock_guard g(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// The function-local static is built once, on first use, and gives all writers in the process the
// same lock, whichever Store they work on.
WriteLock& writeLock() {
  static WriteLock lock;
  return lock;
}

// Releases the lock on every return path. Create it only after Acquire has succeeded; otherwise
// its destructor would free a lock that another writer holds.
struct Held {
  ~Held() { writeLock().Release(); }
};

// ---- layout ----

base::Result<Path> skillsDir(std::string_view name) { return registry::MustPath("skills").Join(name); }
base::Result<Path> archiveDir(std::string_view name) { return registry::MustPath(".skill-versions").Join(name); }
// Builds the folder of one archived version: name "notes" and v 3 give .skill-versions/notes/v3.
base::Result<Path> versionDir(std::string_view name, std::uint32_t v) {
  auto a = archiveDir(name);
  if (!a) return a;
  return a->Join(base::Sprintf("v%d", v));
}

// The text of one skill version without its origin record. The map is ordered by reference path,
// so two snapshots compare equal regardless of the order in which their files were read.
struct Snapshot {
  std::string entry;
  std::map<std::string, std::string> references;
};

struct File {
  Path path;
  std::string text;
};

struct NewVersion {
  Snapshot snapshot;
  std::string description;
  std::optional<std::string> sourceRun;
  std::optional<std::uint32_t> restoredFrom;
  bool externalEdit = false;
  // When false, commitVersion leaves the live folder alone and marks the index as disabled;
  // disabling uses this to archive an edit before the folder is removed.
  bool activate = true;
};

// What stands under skills/<name>: no folder, a folder whose origin record matches this generator
// and name, or a folder of some other kind, which the writing calls refuse to touch.
enum class Active { kAbsent, kGenerated, kForeign };

struct LiveState {
  Active kind = Active::kAbsent;
  registry::SkillOriginRecord origin;
};

// ---- index ----

std::optional<VersionEntry> parseVersionEntry(std::string_view raw) {
  // A missing version or createdAt rejects the entry, and so does an optional field that fails its
  // ok check. Absent optional fields are accepted, and an absent externalEdit counts as false.
  auto obj = registry::DecodeObject(raw);
  if (!obj) return std::nullopt;
  VersionEntry e;
  auto v = registry::RequiredField<std::uint32_t>(*obj, "version");
  auto at = registry::RequiredField<std::string>(*obj, "createdAt");
  if (!v || !at) return std::nullopt;
  e.version = *v;
  e.createdAt = *at;
  auto refs = registry::OptionalField<std::vector<std::string>>(*obj, "references");
  auto desc = registry::OptionalField<std::string>(*obj, "description");
  auto run = registry::OptionalField<std::string>(*obj, "sourceRun");
  auto from = registry::OptionalField<std::uint32_t>(*obj, "restoredFrom");
  auto ext = registry::OptionalField<bool>(*obj, "externalEdit");
  if (!refs.ok || !desc.ok || !run.ok || !from.ok || !ext.ok) return std::nullopt;
  e.references = std::move(refs.value);
  if (desc.present) e.description = std::move(desc.value);
  if (run.present) e.sourceRun = std::move(run.value);
  if (from.present) e.restoredFrom = from.value;
  e.externalEdit = ext.present && ext.value;
  return e;
}

// Strict by design of its result: one bad entry, a missing required field or a state other than
// "active" or "disabled" gives nullopt for the whole index. readIndex turns that into kNotOwned,
// so a damaged index stops a write instead of being replaced by a fresh one.
std::optional<VersionIndex> parseVersionIndex(std::string_view text) {
  auto obj = registry::DecodeObject(text);
  if (!obj) return std::nullopt;
  VersionIndex ix;
  auto schema = registry::RequiredField<std::uint32_t>(*obj, "schemaVersion");
  auto name = registry::RequiredField<std::string>(*obj, "name");
  auto gen = registry::RequiredField<std::string>(*obj, "generator");
  auto state = registry::RequiredField<std::string>(*obj, "state");
  auto cur = registry::RequiredField<std::uint32_t>(*obj, "currentVersion");
  auto desc = registry::RequiredField<std::string>(*obj, "description");
  auto at = registry::RequiredField<std::string>(*obj, "updatedAt");
  auto versions = registry::RequiredField<std::vector<base::RawJSON>>(*obj, "versions");
  auto run = registry::OptionalField<std::string>(*obj, "sourceRun");
  if (!schema || !name || !gen || !state || !cur || !desc || !at || !versions || !run.ok) return std::nullopt;
  if (*state != "active" && *state != "disabled") return std::nullopt;
  ix.schemaVersion = *schema;
  ix.name = std::move(*name);
  ix.generator = std::move(*gen);
  ix.state = std::move(*state);
  ix.currentVersion = *cur;
  ix.description = std::move(*desc);
  ix.updatedAt = std::move(*at);
  if (run.present) ix.sourceRun = std::move(run.value);
  for (const auto& raw : *versions) {
    auto e = parseVersionEntry(raw.view());
    if (!e) return std::nullopt;
    ix.versions.push_back(std::move(*e));
  }
  return ix;
}

// A missing index is no error; an unreadable or foreign one is kNotOwned.
base::Result<std::optional<VersionIndex>> readIndex(const base::Context& ctx, Store& store, std::string_view name) {
  // The result has two layers: an error when the store fails or the index is not ours, and an
  // empty optional when no index exists. An index must also repeat the folder's name and list at
  // least one version.
  auto dir = archiveDir(name);
  if (!dir) return base::Unexpected(dir.error());
  auto text = store.ReadText(ctx, registry::mustJoin(*dir, "index.json"));
  if (!text) return base::Unexpected(text.error());
  if (!*text) return std::optional<VersionIndex>();
  auto ix = parseVersionIndex(**text);
  if (!ix || ix->name != name || ix->generator != kGenerator || ix->versions.empty()) {
    return base::Unexpected(fail(ErrKind::kNotOwned, std::string(name)));
  }
  return ix;
}

// For callers that need an existing skill: it turns the empty optional of readIndex into
// kNotFound.
base::Result<VersionIndex> requireIndex(const base::Context& ctx, Store& store, std::string_view name) {
  auto ix = readIndex(ctx, store, name);
  if (!ix) return base::Unexpected(ix.error());
  if (!*ix) return base::Unexpected(fail(ErrKind::kNotFound, std::string(name)));
  return std::move(**ix);
}

// ---- files ----

base::Status writeVerified(const base::Context& ctx, Store& store, const std::vector<File>& files) {
  // Writes all files first and then reads each one back, so a success means that the store
  // returned exactly the text given. It stops at the first failure and undoes nothing; replaceLive
  // does its own restoring.
  for (const auto& f : files) MOLVEK_RETURN_IF_ERROR(store.WriteText(ctx, f.path, f.text));
  for (const auto& f : files) {
    auto back = store.ReadText(ctx, f.path);
    if (!back) return base::Unexpected(back.error());
    if (!*back || **back != f.text) return base::Unexpected(fail(ErrKind::kStore, {}, "verify failed: " + f.path.String()));
  }
  return base::OkStatus();
}

// Maps a snapshot to files below dir, which may be a live or an archive folder. With dir
// skills/notes, the reference "guide.md" becomes skills/notes/references/guide.md.
base::Result<std::vector<File>> snapshotFiles(const Path& dir, const Snapshot& snap) {
  std::vector<File> files;
  files.push_back({registry::mustJoin(dir, "SKILL.md"), snap.entry});
  for (const auto& [ref, text] : snap.references) {
    auto p = dir.Join("references/" + ref);
    if (!p) return base::Unexpected(p.error());
    files.push_back({std::move(*p), text});
  }
  return files;
}

// Without a SKILL.md there is no snapshot and the optional is empty. A listed reference that is
// missing is just left out, so a deleted reference shows up as a difference when two snapshots are
// compared.
base::Result<std::optional<Snapshot>> readSnapshot(const base::Context& ctx, Store& store, const Path& dir,
                                                   const std::vector<std::string>& refs) {
  auto entry = store.ReadText(ctx, registry::mustJoin(dir, "SKILL.md"));
  if (!entry) return base::Unexpected(entry.error());
  if (!*entry) return std::optional<Snapshot>();
  Snapshot snap{.entry = std::move(**entry), .references = {}};
  for (const auto& ref : refs) {
    auto p = dir.Join("references/" + ref);
    if (!p) continue;  // a hand-edited index may list a path that is no registry path
    auto text = store.ReadText(ctx, *p);
    if (!text) return base::Unexpected(text.error());
    if (*text) snap.references.emplace(ref, std::move(**text));
  }
  return std::optional<Snapshot>(std::move(snap));
}

// Reports kVersionNotFound both when the index does not list v and when it does but the archived
// SKILL.md is gone. After a success, ix.entry(v) is therefore known to be non-null.
base::Result<Snapshot> readArchived(const base::Context& ctx, Store& store, const VersionIndex& ix, std::uint32_t v) {
  const VersionEntry* e = ix.entry(v);
  if (e == nullptr) return base::Unexpected(versionNotFound(ix.name, v));
  auto dir = versionDir(ix.name, v);
  if (!dir) return base::Unexpected(dir.error());
  auto snap = readSnapshot(ctx, store, *dir, e->references);
  if (!snap) return base::Unexpected(snap.error());
  if (!*snap) return base::Unexpected(versionNotFound(ix.name, v));
  return std::move(**snap);
}

base::Status writeIndex(const base::Context& ctx, Store& store, const VersionIndex& ix) {
  auto text = registry::PrettyJSON(ix);
  if (!text) return base::Unexpected(fail(ErrKind::kStore, {}, text.error().Message()));
  auto dir = archiveDir(ix.name);
  if (!dir) return base::Unexpected(dir.error());
  return writeVerified(ctx, store, {{registry::mustJoin(*dir, "index.json"), std::move(*text)}});
}

// ---- live folder ----

base::Result<LiveState> activeState(const base::Context& ctx, Store& store, std::string_view name) {
  // Looks at the folder listing first, so kAbsent means that no folder exists. A folder whose
  // origin record is missing, unparsable, or made for another generator or name is kForeign. A
  // store failure is returned as an error and not taken for either case.
  auto dirs = store.ListDirs(ctx, registry::MustPath("skills"));
  if (!dirs) return base::Unexpected(dirs.error());
  if (std::find(dirs->begin(), dirs->end(), name) == dirs->end()) return LiveState{};
  auto dir = skillsDir(name);
  if (!dir) return base::Unexpected(dir.error());
  auto text = store.ReadText(ctx, registry::mustJoin(*dir, registry::kOriginFileName));
  if (!text) return base::Unexpected(text.error());
  if (*text) {
    auto origin = registry::ParseSkillOrigin(**text);
    if (origin && origin->Generator == kGenerator && origin->Name == name) {
      return LiveState{.kind = Active::kGenerated, .origin = std::move(*origin)};
    }
  }
  return LiveState{.kind = Active::kForeign, .origin = {}};
}

// Tells whether the live folder is still what the current version put there. The origin record
// must carry the current version number, and SKILL.md and the references listed for that version
// must be equal in text. A missing version entry or SKILL.md on either side counts as a mismatch,
// not as an error.
base::Result<bool> liveMatchesArchive(const base::Context& ctx, Store& store, const VersionIndex& ix,
                                      const registry::SkillOriginRecord& origin) {
  if (!origin.Version || *origin.Version != ix.currentVersion) return false;
  const VersionEntry* e = ix.entry(ix.currentVersion);
  if (e == nullptr) return false;
  auto live_dir = skillsDir(ix.name);
  auto arch_dir = versionDir(ix.name, ix.currentVersion);
  if (!live_dir || !arch_dir) return false;
  auto live = readSnapshot(ctx, store, *live_dir, e->references);
  if (!live) return base::Unexpected(live.error());
  auto arch = readSnapshot(ctx, store, *arch_dir, e->references);
  if (!arch) return base::Unexpected(arch.error());
  if (!*live || !*arch) return false;
  return (*live)->entry == (*arch)->entry && (*live)->references == (*arch)->references;
}

// Swaps the live folder for snap and tries to put the old content back if that fails. The old
// files are read into memory before anything is removed.
base::Status replaceLive(const base::Context& ctx, Store& store, std::string_view name, std::uint32_t version,
                         const std::string& now, const std::optional<std::string>& source_run, const Snapshot& snap) {
  auto dir = skillsDir(name);
  if (!dir) return base::Unexpected(dir.error());
  const Path origin_path = registry::mustJoin(*dir, registry::kOriginFileName);
  std::vector<File> previous;
  auto old_origin = store.ReadText(ctx, origin_path);
  if (!old_origin) return base::Unexpected(old_origin.error());
  // The old content is saved for restoring only when an origin record is present.
  if (*old_origin) {
    previous.push_back({origin_path, **old_origin});
    std::vector<std::string> refs;
    // commitVersion writes the index after this call, so the index read here still describes the
    // folder about to be replaced and names its references. If it cannot be read, only the origin
    // record and SKILL.md are saved.
    if (auto ix = readIndex(ctx, store, name); ix && *ix) {
      if (const VersionEntry* e = (*ix)->entry((*ix)->currentVersion)) refs = e->references;
    }
    auto live = readSnapshot(ctx, store, *dir, refs);
    if (!live) return base::Unexpected(live.error());
    if (*live) {
      auto files = snapshotFiles(*dir, **live);
      if (!files) return base::Unexpected(files.error());
      previous.insert(previous.end(), files->begin(), files->end());
    }
  }
  registry::SkillOriginRecord rec{.SessionID = std::string(kGenerator),
                                  .UpdatedAt = now,
                                  .Name = std::string(name),
                                  .Mode = {},
                                  .Generator = std::string(kGenerator),
                                  .Version = version,
                                  .SourceRun = source_run};
  auto files = snapshotFiles(*dir, snap);
  if (!files) return base::Unexpected(files.error());
  // The origin record is written first, so a folder whose writing broke off part way is already
  // marked with its generator and name.
  files->insert(files->begin(), File{origin_path, rec.JSON()});
  // Removing the whole folder drops references that the new version no longer has; writing over
  // the old files would leave them behind.
  base::Status st = store.RemoveDir(ctx, *dir);
  if (st) st = writeVerified(ctx, store, *files);
  // Clears what was partly written, then writes the saved files back. The results of both steps
  // are ignored, so the caller gets the error that caused the failure.
  if (!st) {
    (void)store.RemoveDir(ctx, *dir);
    if (!previous.empty()) (void)writeVerified(ctx, store, previous);
  }
  return st;
}

// Adds one version on top of previous, or version 1 when there is none, and returns the new index.
// The caller must hold the write lock, since the number is derived from an index read earlier.
base::Result<VersionIndex> commitVersion(const base::Context& ctx, Store& store, std::string_view name,
                                         const std::optional<VersionIndex>& previous, const NewVersion& nv) {
  std::uint32_t highest = 0;
  if (previous) {
    // The next number comes from the highest one listed, not from the order of the list or from
    // currentVersion: entries 1, 2 and 5 give version 6.
    for (const auto& e : previous->versions) highest = std::max(highest, e.version);
  }
  // This is the largest 32-bit unsigned value; adding 1 would wrap to version 0.
  if (highest == 4294967295u) return base::Unexpected(fail(ErrKind::kStore, {}, "version overflow"));
  const std::uint32_t n = highest + 1;
  const std::string now = registry::NowISO();
  auto vdir = versionDir(name, n);
  if (!vdir) return base::Unexpected(vdir.error());
  // An earlier commit that failed before its index was written can have left files under this same
  // number. They are cleared so that they do not mix with the new ones.
  MOLVEK_RETURN_IF_ERROR(store.RemoveDir(ctx, *vdir));
  auto files = snapshotFiles(*vdir, nv.snapshot);
  if (!files) return base::Unexpected(files.error());
  MOLVEK_RETURN_IF_ERROR(writeVerified(ctx, store, *files));

  VersionIndex ix;
  if (previous) ix.versions = previous->versions;
  VersionEntry e{.version = n,
                 .createdAt = now,
                 .references = {},
                 .description = nv.description,
                 .sourceRun = nv.sourceRun,
                 .restoredFrom = nv.restoredFrom,
                 .externalEdit = nv.externalEdit};
  for (const auto& [ref, text] : nv.snapshot.references) e.references.push_back(ref);
  ix.versions.push_back(std::move(e));
  ix.name = std::string(name);
  ix.generator = std::string(kGenerator);
  ix.state = nv.activate ? "active" : "disabled";
  ix.currentVersion = n;
  ix.description = nv.description;
  ix.sourceRun = nv.sourceRun;
  ix.updatedAt = now;
  // The archive copy is complete and verified before the live folder is touched, and the index is
  // written after both. A failure in an earlier step thus leaves the old index in place, without
  // an entry for the unfinished version.
  if (nv.activate) MOLVEK_RETURN_IF_ERROR(replaceLive(ctx, store, name, n, now, nv.sourceRun, nv.snapshot));
  MOLVEK_RETURN_IF_ERROR(writeIndex(ctx, store, ix));
  return ix;
}

// Archives a live folder changed outside the program as a version of its own.
base::Result<VersionIndex> captureExternalEdit(const base::Context& ctx, Store& store, VersionIndex ix,
                                               const registry::SkillOriginRecord& origin, bool activate) {
  // If the live folder still matches its archive, or has no SKILL.md to archive, the index comes
  // back unchanged and nothing is written. Otherwise the edit becomes the next version: with
  // current version 3, the edited text is stored as 4 and the returned currentVersion is 4.
  auto matches = liveMatchesArchive(ctx, store, ix, origin);
  if (!matches) return base::Unexpected(matches.error());
  if (*matches) return ix;
  std::vector<std::string> refs;
  if (const VersionEntry* e = ix.entry(ix.currentVersion)) refs = e->references;
  auto dir = skillsDir(ix.name);
  if (!dir) return base::Unexpected(dir.error());
  auto live = readSnapshot(ctx, store, *dir, refs);
  if (!live) return base::Unexpected(live.error());
  if (!*live) return ix;
  std::string name = ix.name;
  return commitVersion(ctx, store, name, ix,
                       NewVersion{.snapshot = std::move(**live),
                                  .description = ix.description,
                                  .sourceRun = ix.sourceRun,
                                  .restoredFrom = std::nullopt,
                                  .externalEdit = true,
                                  .activate = activate});
}

// ---- writes ----

base::Status validateName(std::string_view name) {
  if (!IsValidSkillName(name)) return base::Unexpected(invalid("invalid skill name: " + std::string(name)));
  return base::OkStatus();
}

// Finds C0 controls, DEL and C1 controls by code point. Testing bytes would be wrong: "É" is
// stored as C3 89, and its second byte falls in the C1 range although the character is U+00C9.
bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    // A zero length would leave i where it is and loop forever.
    if (n == 0) break;
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
    i += n;
  }
  return false;
}

// Runs before the lock is taken, as it needs nothing from the store. The description is measured
// in characters after flattening, while the body and references are measured in bytes.
base::Status validateWrite(const Write& w) {
  if (w.Generator != kGenerator) return base::Unexpected(invalid("unsupported generator: " + w.Generator));
  MOLVEK_RETURN_IF_ERROR(validateName(w.Name));
  const std::string desc = registry::FlattenDescription(w.Description);
  if (desc.empty()) return base::Unexpected(invalid("description must not be empty"));
  if (base::RuneCount(desc) > kMaxDescriptionChars) return base::Unexpected(invalid("description is too long"));
  if (base::TrimSpace(w.Body).empty()) return base::Unexpected(invalid("body must not be empty"));
  if (w.Body.size() > kMaxBodyBytes) return base::Unexpected(invalid("body is too large"));
  if (w.Body.find('\0') != std::string::npos) return base::Unexpected(invalid("body must be text"));
  if (w.SourceRun && (w.SourceRun->empty() || w.SourceRun->size() > 256 || hasControl(*w.SourceRun))) {
    return base::Unexpected(invalid("invalid source_run"));
  }
  if (w.References.size() > kMaxReferences) return base::Unexpected(invalid("too many references"));
  for (const auto& [ref, text] : w.References) {
    auto p = registry::ParsePath(ref);
    if (!p) return base::Unexpected(invalid("invalid reference path: " + ref));
    const std::string& s = p->String();
    // The size test must come first: with fewer than 3 bytes, size() - 3 would wrap around. The
    // suffix is compared without regard to case, so "guide.MD" passes.
    if (s.size() < 3 || !base::EqualFold(std::string_view(s).substr(s.size() - 3), ".md")) {
      return base::Unexpected(invalid("references must be .md files: " + ref));
    }
    // The key is used unchanged in the index and in file paths, so a spelling that ParsePath would
    // alter is refused instead of being stored under another name.
    if (s != ref) return base::Unexpected(invalid("reference path must be normalized: " + ref));
    if (text.size() > kMaxReferenceBytes) return base::Unexpected(invalid("reference is too large: " + ref));
    if (text.find('\0') != std::string::npos) return base::Unexpected(invalid("reference must be text: " + ref));
  }
  return base::OkStatus();
}

// Builds the document and parses its front matter back, to be sure that the name and a non-empty
// description survive the round trip. The first occurrence of each key counts, and a missing name
// compares unequal to any name.
base::Result<std::string> buildEntry(std::string_view name, std::string_view description, std::string_view body) {
  std::string doc = registry::BuildEntryMarkdown(name, description, body);
  std::optional<std::string> got_name, got_desc;
  for (const auto& kv : registry::ParseFrontmatter(doc)) {
    if (kv.Key == "name" && !got_name) got_name = kv.Value;
    if (kv.Key == "description" && !got_desc) got_desc = kv.Value;
  }
  if (got_name != name || !got_desc || got_desc->empty()) {
    return base::Unexpected(invalid("frontmatter must carry name and description"));
  }
  return doc;
}

// The key for spotting duplicate skills: descriptions that differ only in letter case, or in what
// flattening evens out, are equal.
std::string normalizeDescription(std::string_view text) { return base::ToLower(registry::FlattenDescription(text)); }

// Where a write will land. With patch set, index holds a value and name may differ from the name
// the caller asked for; without it, index is empty and the skill is new.
struct Target {
  bool patch = false;
  std::string name;
  std::optional<VersionIndex> index;
  registry::SkillOriginRecord origin;
};

// Decides between patching and creating. A live generated folder with an index is patched, while
// an index without a live folder means that the skill is disabled and must not be revived by a
// plain write. If neither exists, the other skills are searched for the same description, so that
// one purpose does not end up under two names.
base::Result<Target> resolveTarget(const base::Context& ctx, Store& store, const Write& w) {
  auto live = activeState(ctx, store, w.Name);
  if (!live) return base::Unexpected(live.error());
  if (live->kind == Active::kForeign) return base::Unexpected(fail(ErrKind::kNotOwned, w.Name));
  auto ix = readIndex(ctx, store, w.Name);
  if (live->kind == Active::kGenerated) {
    if (!ix) return base::Unexpected(ix.error());
    if (!*ix) return base::Unexpected(fail(ErrKind::kNotOwned, w.Name));
    return Target{.patch = true, .name = w.Name, .index = std::move(*ix), .origin = std::move(live->origin)};
  }
  if (!ix) return base::Unexpected(ix.error());
  if (*ix) return base::Unexpected(fail(ErrKind::kDisabled, w.Name));

  const std::string key = normalizeDescription(w.Description);
  auto dirs = store.ListDirs(ctx, registry::MustPath(".skill-versions"));
  if (!dirs) return base::Unexpected(dirs.error());
  for (const auto& other : *dirs) {
    if (other == w.Name || !IsValidSkillName(other)) continue;
    auto oix = readIndex(ctx, store, other);
    // Another skill's missing or unreadable index does not block this write; that skill is just
    // passed over.
    if (!oix || !*oix) continue;
    if (normalizeDescription((*oix)->description) != key) continue;
    auto olive = activeState(ctx, store, other);
    if (!olive) return base::Unexpected(olive.error());
    // The write is redirected to the existing skill. A caller who meant to create one has no
    // expected version for it, so WriteGenerated answers kStale with this name and its current
    // version.
    if (olive->kind == Active::kGenerated) {
      return Target{.patch = true, .name = other, .index = std::move(*oix), .origin = std::move(olive->origin)};
    }
    // A disabled twin blocks the write under its own name. If its live folder is foreign, the
    // search goes on.
    if (olive->kind == Active::kAbsent) return base::Unexpected(fail(ErrKind::kDisabled, other));
  }
  return Target{.patch = false, .name = w.Name, .index = std::nullopt, .origin = {}};
}

// The version check is optional here: without an expected number, disabling and rollback go ahead.
// Patching in WriteGenerated is stricter and requires one.
base::Status rejectStale(const VersionIndex& ix, std::optional<std::uint32_t> expected) {
  if (expected && *expected != ix.currentVersion) return base::Unexpected(stale(ix.name, expected, ix.currentVersion));
  return base::OkStatus();
}

}  // namespace

// ---- Error ----

std::string Error::Code() const {
  switch (Kind) {
    case ErrKind::kInvalid:
      return "GENERATED_SKILL_INVALID";
    case ErrKind::kNotOwned:
      return "GENERATED_SKILL_NOT_OWNED";
    case ErrKind::kStale:
      return "GENERATED_SKILL_STALE";
    case ErrKind::kDisabled:
      return "GENERATED_SKILL_DISABLED";
    case ErrKind::kNotFound:
      return "GENERATED_SKILL_NOT_FOUND";
    case ErrKind::kVersionNotFound:
      return "GENERATED_SKILL_VERSION_NOT_FOUND";
    // Leaves the switch, so kStore shares the final return with any value that has no case.
    case ErrKind::kStore:
      break;
  }
  return "GENERATED_SKILL_STORE_FAILED";
}

// Builds the text from the fields that matter for the kind, for example "GENERATED_SKILL_STALE:
// notes expected=none actual=3" or "GENERATED_SKILL_VERSION_NOT_FOUND: notes v7". Kinds without a
// case of their own show the code and the name.
std::string Error::Message() const {
  const std::string code = Code();
  switch (Kind) {
    case ErrKind::kInvalid:
    case ErrKind::kStore:
      return code + ": " + Detail;
    case ErrKind::kStale:
      return base::Sprintf("%s: %s expected=%s actual=%d", code, Name,
                           Expected ? std::to_string(*Expected) : std::string("none"), Actual);
    case ErrKind::kVersionNotFound:
      return base::Sprintf("%s: %s v%d", code, Name, Version);
    default:
      return code + ": " + Name;
  }
}

// Attaches a copy of the whole Error as detail, from which AsError can recover the kind and the
// version numbers.
base::Error Error::AsBase() const {
  return base::Error(Message(), Code()).WithDetail(std::make_shared<Error>(*this));
}

// An error that carries no Error detail, such as one passed through from the store, becomes kStore
// with its message as Detail.
Error AsError(const base::Error& err) {
  if (const Error* e = base::As<Error>(err)) return *e;
  Error out;
  out.Kind = ErrKind::kStore;
  out.Detail = err.Message();
  return out;
}

// Accepts 2 to 48 characters of a-z, 0-9 and '-', starting with a letter, with no hyphen at the
// end and no two in a row: "a-1" passes, "a--b" and "a-" do not. The size test stands first
// because front() and back() need a non-empty view.
bool IsValidSkillName(std::string_view name) {
  if (name.size() < 2 || name.size() > 48 || name.front() < 'a' || name.front() > 'z' || name.back() == '-') {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || (c == '-' && i > 0 && name[i - 1] == '-')) return false;
  }
  return true;
}

// Creates a skill or patches an existing one. w.References is the full set for the new version: a
// reference left out is absent from it and from the live folder.
base::Result<WriteOutcome> WriteGenerated(const base::Context& ctx, Store& store, const Write& w) {
  MOLVEK_RETURN_IF_ERROR(validateWrite(w));
  MOLVEK_RETURN_IF_ERROR(writeLock().Acquire(ctx));
  Held held;
  const std::string desc = registry::FlattenDescription(w.Description);
  auto target = resolveTarget(ctx, store, w);
  if (!target) return base::Unexpected(target.error());
  if (target->patch) {
    const VersionIndex& ix = *target->index;
    // Patching needs the exact current version, so that a writer who has not seen the latest
    // content cannot replace it.
    if (!w.ExpectedVersion || *w.ExpectedVersion != ix.currentVersion) {
      return base::Unexpected(stale(target->name, w.ExpectedVersion, ix.currentVersion));
    }
    auto matches = liveMatchesArchive(ctx, store, ix, target->origin);
    if (!matches) return base::Unexpected(matches.error());
    // A live folder edited by hand is also answered with kStale, here with the same number as
    // expected and actual. Unlike disabling and rollback, a patch does not capture the edit.
    if (!*matches) return base::Unexpected(stale(target->name, w.ExpectedVersion, ix.currentVersion));
  } else if (w.ExpectedVersion) {
    // An expected version claims that the skill exists, so it is refused when a new one would be
    // created.
    return base::Unexpected(fail(ErrKind::kNotFound, w.Name));
  }
  // Uses the target's name and not w.Name, because a redirected write must keep the front matter
  // in line with the folder it lands in.
  auto entry = buildEntry(target->name, desc, w.Body);
  if (!entry) return base::Unexpected(entry.error());
  auto ix = commitVersion(ctx, store, target->name, target->index,
                          NewVersion{.snapshot = {.entry = std::move(*entry), .references = w.References},
                                     .description = desc,
                                     .sourceRun = w.SourceRun,
                                     .restoredFrom = std::nullopt,
                                     .externalEdit = false,
                                     .activate = true});
  if (!ix) return base::Unexpected(ix.error());
  return WriteOutcome{.name = target->name, .version = ix->currentVersion, .action = target->patch ? "patched" : "created"};
}

// Removes the live folder but keeps the archive, so a rollback can bring the skill back. Disabling
// a skill without a live folder writes nothing and returns changed = false.
base::Result<DisableOutcome> DisableGenerated(const base::Context& ctx, Store& store, std::string_view name,
                                              std::optional<std::uint32_t> expected) {
  MOLVEK_RETURN_IF_ERROR(validateName(name));
  MOLVEK_RETURN_IF_ERROR(writeLock().Acquire(ctx));
  Held held;
  auto live = activeState(ctx, store, name);
  if (!live) return base::Unexpected(live.error());
  if (live->kind == Active::kForeign) return base::Unexpected(fail(ErrKind::kNotOwned, std::string(name)));
  if (live->kind == Active::kAbsent) {
    auto ix = requireIndex(ctx, store, name);
    if (!ix) return base::Unexpected(ix.error());
    MOLVEK_RETURN_IF_ERROR(rejectStale(*ix, expected));
    return DisableOutcome{.name = std::string(name), .version = ix->currentVersion, .changed = false};
  }
  auto read = readIndex(ctx, store, name);
  if (!read) return base::Unexpected(read.error());
  if (!*read) return base::Unexpected(fail(ErrKind::kNotOwned, std::string(name)));
  MOLVEK_RETURN_IF_ERROR(rejectStale(**read, expected));
  // Hand edits are archived before the folder is removed, or they would be lost. The returned
  // version can thus be one above the expected one that was just checked.
  auto ix = captureExternalEdit(ctx, store, std::move(**read), live->origin, false);
  if (!ix) return base::Unexpected(ix.error());
  MOLVEK_RETURN_IF_ERROR(store.RemoveDir(ctx, *skillsDir(name)));
  // When there was no edit to capture, the index still has its earlier state, so it is set here
  // and written after the folder is gone.
  ix->state = "disabled";
  ix->updatedAt = registry::NowISO();
  MOLVEK_RETURN_IF_ERROR(writeIndex(ctx, store, *ix));
  return DisableOutcome{.name = std::string(name), .version = ix->currentVersion, .changed = true};
}

// Restores an archived version by committing its content as a new one, and also reactivates a
// disabled skill. Going back to 1 from an unedited version 3 gives version 4 with restoredFrom 1;
// if the live folder was edited, the edit becomes 4 and the restored copy 5.
base::Result<WriteOutcome> RollbackGenerated(const base::Context& ctx, Store& store, std::string_view name,
                                             std::uint32_t to_version, std::optional<std::uint32_t> expected) {
  MOLVEK_RETURN_IF_ERROR(validateName(name));
  MOLVEK_RETURN_IF_ERROR(writeLock().Acquire(ctx));
  Held held;
  auto live = activeState(ctx, store, name);
  if (!live) return base::Unexpected(live.error());
  if (live->kind == Active::kForeign) return base::Unexpected(fail(ErrKind::kNotOwned, std::string(name)));
  VersionIndex ix;
  if (live->kind == Active::kGenerated) {
    auto read = readIndex(ctx, store, name);
    if (!read) return base::Unexpected(read.error());
    if (!*read) return base::Unexpected(fail(ErrKind::kNotOwned, std::string(name)));
    MOLVEK_RETURN_IF_ERROR(rejectStale(**read, expected));
    // The expected version is checked before this step, as a capture raises currentVersion.
    auto captured = captureExternalEdit(ctx, store, std::move(**read), live->origin, true);
    if (!captured) return base::Unexpected(captured.error());
    ix = std::move(*captured);
  } else {
    auto read = requireIndex(ctx, store, name);
    if (!read) return base::Unexpected(read.error());
    MOLVEK_RETURN_IF_ERROR(rejectStale(*read, expected));
    ix = std::move(*read);
  }
  auto snap = readArchived(ctx, store, ix, to_version);
  if (!snap) return base::Unexpected(snap.error());
  // The entry exists because readArchived has just succeeded for this number. The reference points
  // into ix, which must stay unchanged while it is used.
  const VersionEntry& restored = *ix.entry(to_version);
  std::string desc;
  // An entry may lack a description, as the parser treats it as optional. The front matter of the
  // restored text comes next, then the description of the current index.
  if (restored.description) {
    desc = *restored.description;
  } else if (auto fm = registry::FrontmatterValue(snap->entry, "description"); fm && !fm->empty()) {
    desc = *fm;
  } else {
    desc = ix.description;
  }
  std::optional<std::string> run = restored.sourceRun;
  auto next = commitVersion(ctx, store, name, ix,
                            NewVersion{.snapshot = std::move(*snap),
                                       .description = std::move(desc),
                                       .sourceRun = std::move(run),
                                       .restoredFrom = to_version,
                                       .externalEdit = false,
                                       .activate = true});
  if (!next) return base::Unexpected(next.error());
  return WriteOutcome{.name = std::string(name), .version = next->currentVersion, .action = "restored"};
}

// Builds one summary per readable index. Invalid folder names and missing or unreadable indexes
// are skipped, so one damaged skill does not hide the rest, but a failed read of an origin record
// ends the call with an error.
base::Result<std::vector<Summary>> ListGenerated(const base::Context& ctx, Store& store) {
  auto dirs = store.ListDirs(ctx, registry::MustPath(".skill-versions"));
  if (!dirs) return base::Unexpected(dirs.error());
  std::vector<Summary> out;
  if (dirs->empty()) return out;
  // One listing of the live folders serves every skill of this call.
  auto live_dirs = store.ListDirs(ctx, registry::MustPath("skills"));
  if (!live_dirs) return base::Unexpected(live_dirs.error());
  // The binary search in the loop needs sorted names.
  std::sort(live_dirs->begin(), live_dirs->end());
  for (const auto& name : *dirs) {
    if (!IsValidSkillName(name)) continue;
    auto ix = readIndex(ctx, store, name);
    if (!ix || !*ix) continue;
    // Applies the same test as activeState, but against the shared listing. A skill whose live
    // folder was deleted by hand is therefore shown as disabled even if its index says "active".
    bool generated = false;
    if (std::binary_search(live_dirs->begin(), live_dirs->end(), name)) {
      auto text = store.ReadText(ctx, registry::mustJoin(*skillsDir(name), registry::kOriginFileName));
      if (!text) return base::Unexpected(text.error());
      if (*text) {
        auto origin = registry::ParseSkillOrigin(**text);
        generated = origin && origin->Generator == kGenerator && origin->Name == name;
      }
    }
    const VersionIndex& x = **ix;
    Summary s{.name = x.name,
              .description = x.description,
              .version = x.currentVersion,
              .state = generated ? "active" : "disabled",
              .generator = x.generator,
              .source_run = x.sourceRun,
              .updated_at = x.updatedAt,
              .versions = {}};
    for (const auto& e : x.versions) s.versions.push_back(e.version);
    std::sort(s.versions.begin(), s.versions.end());
    out.push_back(std::move(s));
  }
  return out;
}

// Returns the live text when the live folder is generated, including hand edits to SKILL.md and
// listed references. Otherwise, with no folder or a foreign one, it returns the archived current
// version and reports "disabled". The version number comes from the index in both cases.
base::Result<Content> ReadGenerated(const base::Context& ctx, Store& store, std::string_view name) {
  MOLVEK_RETURN_IF_ERROR(validateName(name));
  auto ix = requireIndex(ctx, store, name);
  if (!ix) return base::Unexpected(ix.error());
  std::vector<std::string> refs;
  if (const VersionEntry* e = ix->entry(ix->currentVersion)) refs = e->references;
  auto live = activeState(ctx, store, name);
  if (!live) return base::Unexpected(live.error());
  const bool active = live->kind == Active::kGenerated;
  auto dir = active ? skillsDir(name) : versionDir(name, ix->currentVersion);
  if (!dir) return base::Unexpected(dir.error());
  auto snap = readSnapshot(ctx, store, *dir, refs);
  if (!snap) return base::Unexpected(snap.error());
  if (!*snap) return base::Unexpected(versionNotFound(std::string(name), ix->currentVersion));
  return Content{.name = std::string(name),
                 .version = ix->currentVersion,
                 .state = active ? "active" : "disabled",
                 .entry_markdown = std::move((*snap)->entry),
                 .references = std::move((*snap)->references)};
}

}  // namespace molvek::genskills
