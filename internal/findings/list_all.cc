/*
 * Collects the unfinished findings of all scope folders under the data directory into one sorted,
 * capped list. ListAll holds the store's lock, runs the scratch migration, then reads each folder
 * and names its scope from the stored metadata or, failing that, from the folder name and the
 * hints in old files. Folders and files that cannot be read are passed over, so one bad item does
 * not fail the whole call. Counting comes before the cap and prompts are built after it.
 */
#include "internal/findings/list_all.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/findings/prompt.h"

namespace molvek::findings {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// The length 3 is needed because the set starts with NUL; as a plain C string it would be empty
// and match nothing.
bool HasLineOrNul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

// Hints are kept only for files that carry one, so the two lists do not match by index.
struct FolderRead {
  std::vector<Entry> entries;
  std::vector<scopeHints> hints;
};

// A missing folder reads as empty; other listing errors are returned.
base::Result<FolderRead> readEntriesWithHintsInDir(const std::string& dir) {
  FolderRead out;
  auto list = base::ReadOwnDir(dir);
  if (!list) {
    if (base::IsNotExist(list.error())) return out;
    return base::Unexpected(base::Errorf("read findings dir: %w", list.error()));
  }
  for (const base::DirEntry& d : *list) {
    if (d.IsDir() || (d.type & S_IFMT) == S_IFLNK || !d.name.ends_with(".md") || d.name.starts_with(".")) continue;
    if (!ValidateFileName(d.name)) continue;
    const std::string path = base::Join(dir, d.name);
    // The listing only gives the type seen at that time, so the entry is looked up again and must
    // be a regular file.
    auto info = base::LstatOwnEntry(path);
    if (!info || !info->IsRegular()) continue;
    auto p = readEntryFileWithHints(path, d.name);
    if (!p) continue;
    out.entries.push_back(std::move(p->entry));
    if (!p->hints.workspace.empty() || !p->hints.botID.empty() || !p->hints.scope.empty()) {
      out.hints.push_back(std::move(p->hints));
    }
  }
  return out;
}

std::optional<TimePoint> parsePreciseFindingTime(std::string_view s) {
  auto t = base::ParseRFC3339(base::TrimSpace(s));
  if (!t) return std::nullopt;
  return *t;
}

std::optional<TimePoint> parseFindingDate(std::string_view s) {
  return parsePreciseFindingTime(std::string(s) + "T00:00:00Z");
}

}  // namespace

// The later of the two precise times wins, and the date counts only when neither parses. An entry
// without a usable time gets the minimum and sorts last within its group.
TimePoint entrySortTimestamp(const Entry& e) {
  auto a = parsePreciseFindingTime(e.UpdatedAt);
  auto b = parsePreciseFindingTime(e.HandledAt);
  if (a || b) return std::max(a.value_or(TimePoint::min()), b.value_or(TimePoint::min()));
  if (auto d = e.Date.size() == 10 ? parseFindingDate(e.Date) : std::nullopt) return *d;
  return TimePoint::min();
}

Scope inferLegacyScope(std::string_view name, std::string_view kind, std::string_view suffix,
                       const std::vector<scopeHints>& hints) {
  const std::string sfx(suffix);
  if (kind == "personal") return PersonalScope();
  if (kind == "workspace") {
    for (const scopeHints& h : hints) {
      const std::string ws(base::TrimSpace(h.workspace));
      if (ws.empty() || HasLineOrNul(ws)) continue;
      std::string root = base::Clean(ws);
      // The folder suffix is a hash prefix of the root path, so a hint is accepted only if it
      // hashes to the same suffix. The cleaned path is tried first, and the canonical one only
      // when that fails.
      if (sha256HexPrefix(root) != sfx) {
        root = CanonicalWorkspaceRoot(root);
        if (root.empty() || sha256HexPrefix(root) != sfx) continue;
      }
      return Scope{.Kind = "workspace", .ID = "workspace:" + sfx, .Label = workspaceLabelFromRoot(root), .Root = root};
    }
    // No hint matched: the ID doubles as the label and Root stays unset.
    return Scope{.Kind = "workspace", .ID = "workspace:" + sfx, .Label = "workspace:" + sfx};
  }
  std::string label = sfx;
  for (const scopeHints& h : hints) {
    std::string candidate(base::TrimSpace(h.botID));
    // A scope of "bot:abc" yields "abc", used only when the file has no bot ID.
    if (candidate.empty() && h.scope.starts_with("bot:")) candidate = std::string(base::TrimSpace(h.scope.substr(4)));
    if (candidate.empty() || HasLineOrNul(candidate)) continue;
    // The candidate must lead back to this very folder name; otherwise the suffix remains the
    // label.
    if (ScopeDir(Scope{.ID = "bot:" + SanitizeScopeSegment(candidate)}) == name) {
      label = candidate;
      break;
    }
  }
  return Scope{.Kind = "bot", .ID = "bot:" + sfx, .Label = label};
}

base::Result<ListAllResponse> ListAll(Store& store, const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  if (store.DataDir().empty()) {
    return base::Unexpected(base::Errorf("%w: findings data directory is not configured", ErrInvalidInput()));
  }
  std::lock_guard lock(store.Mutex());
  const std::string root = base::Join(store.DataDir(), "findings");
  // Runs under the lock and before the listing, so the scan sees its result.
  store.migrateLegacyScratchFindingsLocked(base::Join(root, "personal"));
  ListAllResponse out;
  auto list = base::ReadOwnDir(root);
  if (!list) {
    if (base::IsNotExist(list.error())) return out;
    return base::Unexpected(base::Errorf("read findings root: %w", list.error()));
  }
  struct Kept {
    ScopedEntry se;
    TimePoint when;
  };
  std::vector<Kept> kept;
  for (const base::DirEntry& d : *list) {
    if (auto err = ctx.Err()) return base::Unexpected(*err);
    const ScopeDirName parsed = parseScopeDirName(d.name);
    if (!parsed.ok || !d.IsDir() || (d.type & S_IFMT) == S_IFLNK) continue;
    const std::string dir = base::Join(root, d.name);
    auto info = base::LstatOwnEntry(dir);
    if (!info || !info->IsDir()) continue;
    auto read = readEntriesWithHintsInDir(dir);
    if (!read) continue;
    // The entries are read first because their hints feed the fallback, which value_or evaluates
    // even when metadata exists.
    Scope scope = readScopeMeta(dir, d.name, parsed.kind, parsed.suffix)
                      .value_or(inferLegacyScope(d.name, parsed.kind, parsed.suffix, read->hints));
    for (Entry& e : read->entries) {
      if (e.Status == "open") {
        ++out.Counts.Open;
      } else if (e.Status == "handling") {
        ++out.Counts.Handling;
      } else if (e.Status == "stale") {
        ++out.Counts.Stale;
      } else {
        continue;
      }
      ++out.Counts.Total;
      // Taken before the entry is moved from in the next statement.
      const TimePoint when = entrySortTimestamp(e);
      kept.push_back({{std::move(e), scope}, when});
    }
    ++out.ScopesScanned;
  }
  // Handling comes first, then newer times, then later dates; scope ID and file name settle ties,
  // so the order does not depend on the directory listing.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    const bool ha = a.se.Entry.Status == "handling", hb = b.se.Entry.Status == "handling";
    if (ha != hb) return ha;
    if (a.when != b.when) return a.when > b.when;
    if (a.se.Entry.Date != b.se.Entry.Date) return a.se.Entry.Date > b.se.Entry.Date;
    if (a.se.Scope.ID != b.se.Scope.ID) return a.se.Scope.ID < b.se.Scope.ID;
    return a.se.Entry.File < b.se.Entry.File;
  });
  // The counts are already complete here, so Total can be larger than the number of entries
  // returned.
  if (kept.size() > kMaxListAllEntries) kept.resize(kMaxListAllEntries);
  for (Kept& k : kept) {
    k.se.Entry.Prompt = BuildHandlingPrompt({k.se.Entry});
    out.Entries.push_back(std::move(k.se));
  }
  return out;
}

}  // namespace molvek::findings
