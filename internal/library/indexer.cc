/*
 * Answers list and detail queries by walking a folder of transcripts on each call and reusing the
 * parsed items of those whose file stamps are unchanged. Both queries go through one scan, which
 * stamps a transcript together with its sidecar, tries the cache, and on a miss parses the file
 * and stores the result. A scan hands back shared pointers, so an entry that another thread evicts
 * or replaces meanwhile stays alive until the query is done. The mutex covers the cache map and
 * its byte total, and is not held while files are read or parsed. Whether an item's file exists is
 * checked when results are built, not cached.
 */
#include "internal/library/indexer.h"

#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::library {
namespace {

namespace json = boost::json;

// Limit handed to the sidecar read. When that read gives nothing, the session is still indexed,
// but with no bot, workspace or overrides.
constexpr std::size_t kMaxSidecarBytes = 16 * 1024 * 1024;

// Keeps the nanoseconds, so two writes within one second can still give different stamps: 5 s and
// 7 ns become 5000000007.
std::int64_t mtimeNanoOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The status of path, not following links, when it is a regular file.
std::optional<struct stat> statRegularFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// A missing key and a value that is not a string both give an empty view. The result points into
// the object's own text, so callers copy it before the document goes away.
std::string_view trimmedString(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  const json::string* s = v ? v->if_string() : nullptr;
  return s ? base::TrimSpace(std::string_view(s->data(), s->size())) : std::string_view();
}

// An estimate for the cache bound: the struct plus the lengths of its strings, without spare
// capacity or allocator overhead. A string field added to Item has to be added here too, or the
// bound won't count it.
std::size_t itemBytes(const cachedItem& c) {
  const Item& i = c.item;
  return sizeof(cachedItem) + c.inlineContent.size() + i.ID.size() + i.Kind.size() + i.ArtifactType.size() +
         i.Title.size() + i.PreviewExcerpt.size() + i.FilePath.size() + i.Availability.size() + i.SessionID.size() +
         i.BotID.size() + i.Workspace.size() + i.CreatedAt.size() + i.UpdatedAt.size();
}

// Inline items have no file to look for. The others are checked at call time, so a file deleted
// after its transcript was cached shows as missing; a symbolic link counts as missing too, since
// links are not followed.
void materializeItemAvailability(Item& item) {
  if (item.Availability == kAvailabilityInline) return;
  item.Availability = std::string(statRegularFile(item.FilePath) ? kAvailabilityAvailable : kAvailabilityMissing);
}

// Blank input stays empty, because List reads an empty workspace as "no filter".
std::string normalizeWorkspaceFilter(std::string_view ws) {
  std::string_view t = base::TrimSpace(ws);
  return t.empty() ? std::string() : base::Clean(t);
}

// The needle must already be lower-cased; only the fields are lowered here.
bool matchesQuery(const Item& item, std::string_view needle) {
  for (const std::string* field : {&item.Title, &item.PreviewExcerpt, &item.FilePath, &item.Workspace}) {
    if (base::ToLower(*field).find(needle) != std::string::npos) return true;
  }
  return false;
}

bool isTextContentExt(std::string_view ext) { return ext == ".md" || ext == ".html" || ext == ".csv" || ext == ".svg"; }

base::Error contextError(const base::Context& ctx) { return ctx.Err().value_or(base::Error("context canceled")); }

}  // namespace

const base::Error& ErrInvalidItemID() {
  static const base::Error e("invalid library item id");
  return e;
}
const base::Error& ErrInvalidInput() {
  static const base::Error e("invalid library query parameter");
  return e;
}
const base::Error& ErrNotFound() {
  static const base::Error e("library item not found");
  return e;
}

// The flag separates the two empty kinds: " ALL " gives {"", true}, meaning no filter, while "pdf"
// gives {"", false}, meaning unknown.
std::pair<Kind, bool> ParseKind(std::string_view raw) {
  std::string k = base::ToLower(base::TrimSpace(raw));
  if (k.empty() || k == "all") return {"", true};
  if (k == kKindArtifact || k == kKindCanvas || k == kKindDocument || k == kKindImage) return {k, true};
  return {"", false};
}

sessionSidecarMeta readSessionSidecarMeta(const std::string& metaPath) {
  std::optional<struct stat> st = statRegularFile(metaPath);
  if (!st) return {};
  std::optional<std::string> data = readRegularFileBytes(metaPath, *st, kMaxSidecarBytes);
  if (!data) return {};
  std::optional<json::object> doc = parseObject(*data);
  if (!doc) return {};
  const json::object& root = *doc;
  const json::value* conv = root.if_contains("conversation");
  const json::value* msgs = root.if_contains("messages");
  // Shapes are checked before anything is taken, and one wrong container discards the whole
  // sidecar: a message entry of 5 loses the bot id as well. Null is accepted as absent.
  if ((conv && !conv->is_null() && !conv->is_object()) || (msgs && !msgs->is_null() && !msgs->is_object())) return {};
  if (msgs && msgs->is_object()) {
    for (const auto& m : msgs->as_object()) {
      if (!m.value().is_null() && !m.value().is_object()) return {};
    }
  }
  sessionSidecarMeta meta;
  if (conv && conv->is_object()) {
    const json::object& c = conv->as_object();
    std::string_view bot = trimmedString(c, "bot_id");
    // The second spelling counts only when the first is absent, not a string or blank.
    meta.botID = std::string(bot.empty() ? trimmedString(c, "botId") : bot);
    meta.workspace = std::string(trimmedString(c, "workspace"));
  }
  if (msgs && msgs->is_object()) {
    for (const auto& m : msgs->as_object()) {
      if (!m.value().is_object()) continue;
      const json::value* ov = m.value().as_object().if_contains("toolResultOverrides");
      if (ov == nullptr || !ov->is_object()) continue;
      toolResultOverrides entries;
      for (const auto& e : ov->as_object()) {
        if (const json::string* s = e.value().if_string()) entries.emplace(e.key(), std::string(s->data(), s->size()));
      }
      // Messages without a single string override are left out, so overrides stays unset unless
      // there is something to apply.
      if (entries.empty()) continue;
      if (!meta.overrides) meta.overrides.emplace();
      meta.overrides->insert_or_assign(std::string(m.key()), std::move(entries));
    }
  }
  return meta;
}

Indexer::Indexer(IndexerOptions options) : options_(options) {}

std::unique_ptr<Indexer> NewIndexer(IndexerOptions options) { return std::make_unique<Indexer>(options); }

std::size_t Indexer::cacheBytes() const {
  std::shared_lock lock(mu);
  return cacheBytes_;
}

// A difference in any stamp field is a miss, including a sidecar that appeared or vanished. The
// stale entry is left in place for storeCache to replace.
std::shared_ptr<const Indexer::cachedSession> Indexer::lookupCache(const std::string& path,
                                                                  const fileStamp& stamp) const {
  std::shared_lock lock(mu);
  auto it = cache.find(path);
  if (it == cache.end()) return nullptr;
  const cachedSession& s = *it->second;
  if (s.mtimeNano != stamp.mtimeNano || s.size != stamp.size || s.metaExists != stamp.metaExists ||
      s.metaMtime != stamp.metaMtime || s.metaSize != stamp.metaSize) {
    return nullptr;
  }
  // Allowed under the shared lock and through a const entry because the field is a mutable atomic;
  // concurrent hits may store it together.
  s.lastScan.store(scanClock_.load());
  return it->second;
}

// Fills the entry completely before taking the lock, as it is read without one once published. The
// caller gets the entry even if the eviction below drops it from the map at once.
std::shared_ptr<const Indexer::cachedSession> Indexer::storeCache(const std::string& path, std::string dir,
                                                                 const fileStamp& stamp,
                                                                 std::vector<cachedItem> items) {
  auto entry = std::make_shared<cachedSession>();
  entry->dir = std::move(dir);
  entry->mtimeNano = stamp.mtimeNano;
  entry->size = stamp.size;
  entry->metaExists = stamp.metaExists;
  entry->metaMtime = stamp.metaMtime;
  entry->metaSize = stamp.metaSize;
  entry->items = std::move(items);
  entry->bytes = sizeof(cachedSession) + path.size() + entry->dir.size();
  for (const cachedItem& c : entry->items) entry->bytes += itemBytes(c);
  entry->lastScan.store(scanClock_.load());

  std::unique_lock lock(mu);
  auto [it, inserted] = cache.try_emplace(path, entry);
  if (!inserted) {
    // The old entry's bytes leave the total before its pointer is replaced; otherwise each reread
    // would inflate the total.
    cacheBytes_ -= it->second->bytes;
    it->second = entry;
  }
  cacheBytes_ += entry->bytes;
  if (cacheBytes_ <= options_.maxCacheBytes) return entry;
  // Over the bound: drop the least recently scanned sessions down to three quarters of it,
  // so that eviction's sort is paid once per many stores.
  std::vector<std::pair<std::uint64_t, const std::string*>> order;
  order.reserve(cache.size());
  // Pointers to the keys are enough here: the exclusive lock is held and nothing is inserted or
  // erased until the choice is made. Sessions last touched in the same scan tie, and the key's
  // address then decides.
  for (const auto& [p, s] : cache) order.emplace_back(s->lastScan.load(), &p);
  std::sort(order.begin(), order.end());
  // A bound of 16384 gives a target of 12288. Dividing first keeps a very large bound from
  // overflowing.
  const std::size_t target = options_.maxCacheBytes / 4 * 3;
  std::vector<std::string> drop;
  std::size_t bytes = cacheBytes_;
  for (const auto& [scan, p] : order) {
    if (bytes <= target) break;
    bytes -= cache.at(*p)->bytes;
    // The name is copied because the key it points to dies with its map node in the erase loop.
    drop.push_back(*p);
  }
  for (const std::string& p : drop) cache.erase(p);
  cacheBytes_ = bytes;
  return entry;
}

// Drops the entries of this folder that the scan did not see; those of other folders stay, as the
// folder string must match exactly. An empty list clears the folder. The set holds views, so the
// names must outlive it.
void Indexer::pruneDirectoryCache(const std::string& dir, const std::vector<std::string>& seen) {
  std::unordered_set<std::string_view> keep(seen.begin(), seen.end());
  std::unique_lock lock(mu);
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->second->dir == dir && !keep.contains(it->first)) {
      cacheBytes_ -= it->second->bytes;
      it = cache.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<Indexer::scanResult> Indexer::scanSessionsDir(const base::Context& ctx, std::string_view sessionsDir) {
  scanResult out;
  std::string_view trimmed = base::TrimSpace(sessionsDir);
  if (trimmed.empty()) return out;
  const std::string dir = base::Clean(trimmed);
  // Advances once per scan, not per file, so eviction ranks sessions by the scan that last used
  // them.
  scanClock_.fetch_add(1);
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (base::IsNotExist(entries.error())) {
      // A folder that is gone is an empty library, not an error, and its cached sessions go with
      // it. Other read errors leave the cache alone.
      pruneDirectoryCache(dir, {});
      return out;
    }
    return base::Unexpected(entries.error());
  }
  std::vector<std::string> seen;
  for (const base::DirEntry& e : *entries) {
    // Leaving here skips the prune at the end, which matters: the list of seen files is still
    // partial and would drop sessions not yet reached.
    if (ctx.Cancelled()) return base::Unexpected(contextError(ctx));
    const std::string& name = e.name;
    if (name.starts_with('.') || !name.ends_with(".jsonl") || name.size() == 6) continue;
    // Six is the length of ".jsonl": "a.jsonl" gives session "a".
    const std::string sessionID = name.substr(0, name.size() - 6);
    const std::string path = base::Join(dir, name);
    std::optional<struct stat> st = statRegularFile(path);
    if (!st) continue;
    seen.push_back(path);
    const std::string metaPath = base::Join(dir, sessionID + ".meta.json");
    // The stamp is taken before the file is read. If the transcript grows during parsing, the
    // entry keeps the older stamp and the next scan reads it again.
    fileStamp stamp{mtimeNanoOf(*st), st->st_size, false, 0, 0};
    if (std::optional<struct stat> meta = statRegularFile(metaPath)) {
      stamp.metaExists = true;
      stamp.metaMtime = mtimeNanoOf(*meta);
      stamp.metaSize = meta->st_size;
    }
    if (auto hit = lookupCache(path, stamp)) {
      out.sessions.push_back(std::move(hit));
      continue;
    }
    sessionSidecarMeta meta = readSessionSidecarMeta(metaPath);
    reads_.fetch_add(1);
    auto items = parseSessionJSONL(ctx, path, *st, sessionID, meta, maxLineBytes);
    if (!items) {
      // Cancellation ends the whole scan; any other parse failure leaves out this session alone,
      // and as nothing is stored it is tried again next time.
      if (ctx.Cancelled()) return base::Unexpected(contextError(ctx));
      continue;
    }
    out.sessions.push_back(storeCache(path, dir, stamp, std::move(*items)));
  }
  pruneDirectoryCache(dir, seen);
  return out;
}

base::Result<ListResult> Indexer::List(const base::Context& ctx, std::string_view sessionsDir, const ListQuery& query) {
  if (ctx.Cancelled()) return base::Unexpected(contextError(ctx));
  auto scan = scanSessionsDir(ctx, sessionsDir);
  if (!scan) return base::Unexpected(scan.error());
  const std::string needle = base::ToLower(base::TrimSpace(query.Query));
  const std::string_view bot = base::TrimSpace(query.BotID);
  const std::string workspace = normalizeWorkspaceFilter(query.Workspace);

  ListResult result;
  // The pointer leads into a cached session, which the scan result keeps alive until List returns.
  struct candidate {
    const Item* item;
    base::SysTime updated;
  };
  std::vector<candidate> candidates;
  for (const auto& session : scan->sessions) {
    for (const cachedItem& c : session->items) {
      const Item& item = c.item;
      if (!bot.empty() && bot != item.BotID) continue;
      // Both sides are normalized, so "/Users/u/Proj/" matches "/Users/u/Proj".
      if (!workspace.empty() && workspace != normalizeWorkspaceFilter(item.Workspace)) continue;
      if (!needle.empty() && !matchesQuery(item, needle)) continue;
      ++result.Counts.Total;
      if (item.Kind == kKindArtifact) ++result.Counts.Artifact;
      else if (item.Kind == kKindCanvas) ++result.Counts.Canvas;
      else if (item.Kind == kKindDocument) ++result.Counts.Document;
      else if (item.Kind == kKindImage) ++result.Counts.Image;
      // Comes after the counting on purpose: the counts cover all kinds under the other filters,
      // whichever kind is asked for.
      if (!query.Kind.empty() && query.Kind != item.Kind) continue;
      candidates.push_back({&item, c.updatedAtTime});
    }
  }
  // Ids are unique, so the order is total and only the returned items need sorting.
  const std::size_t limit = static_cast<std::size_t>(query.Limit <= 0 ? DefaultLimit : std::min(query.Limit, MaxLimit));
  const auto end = candidates.begin() + static_cast<std::ptrdiff_t>(std::min(limit, candidates.size()));
  std::partial_sort(candidates.begin(), end, candidates.end(), [](const candidate& a, const candidate& b) {
    if (a.updated != b.updated) return a.updated > b.updated;
    return a.item->ID < b.item->ID;
  });
  result.Items.reserve(static_cast<std::size_t>(end - candidates.begin()));
  for (auto it = candidates.begin(); it != end; ++it) {
    result.Items.push_back(*it->item);
    // Done on the returned copies only, so the cost is at most one status call per returned item,
    // and the shared cached item is not touched.
    materializeItemAvailability(result.Items.back());
  }
  result.SessionsScanned = static_cast<std::int64_t>(scan->sessions.size());
  return result;
}

base::Result<DetailResult> Indexer::Get(const base::Context& ctx, std::string_view sessionsDir, std::string_view itemID) {
  if (ctx.Cancelled()) return base::Unexpected(contextError(ctx));
  const std::string_view id = base::TrimSpace(itemID);
  // The check runs before any folder is read. The message quotes the id as given, with its
  // surrounding spaces.
  if (!IsValidItemID(id)) return base::Unexpected(base::Errorf("%w: %q", ErrInvalidItemID(), itemID));
  auto scan = scanSessionsDir(ctx, sessionsDir);
  if (!scan) return base::Unexpected(scan.error());
  const cachedItem* found = nullptr;
  for (const auto& session : scan->sessions) {
    for (const cachedItem& c : session->items) {
      // If an id occurs more than once, the latest update wins; on equal times the first one found
      // stays.
      if (c.item.ID == id && (found == nullptr || c.updatedAtTime > found->updatedAtTime)) found = &c;
    }
  }
  if (found == nullptr) return base::Unexpected(base::Errorf("%w: %s", ErrNotFound(), id));

  DetailResult d;
  d.Item = found->item;
  if (d.Item.Availability == kAvailabilityInline) {
    auto [text, truncated] = truncateUTF8(found->inlineContent, MaxContentBytes);
    d.Content = std::move(text);
    d.Truncated = truncated;
    d.ContentEncoding = std::string(kContentEncodingUTF8);
    // The full size, even when the content above was cut.
    d.SizeBytes = static_cast<std::int64_t>(found->inlineContent.size());
    return d;
  }
  // Resets each content field because it is also used after some of them have been filled in.
  auto missing = [&d] {
    d.Item.Availability = std::string(kAvailabilityMissing);
    d.Content.clear();
    d.ContentEncoding = std::string(kContentEncodingNone);
    d.Truncated = false;
    d.SizeBytes = 0;
    return d;
  };
  std::optional<struct stat> st = statRegularFile(d.Item.FilePath);
  if (!st) return missing();
  d.Item.Availability = std::string(kAvailabilityAvailable);
  d.SizeBytes = st->st_size;
  d.ContentEncoding = std::string(kContentEncodingNone);
  // Only these text types return content. Another file, such as a PDF, is reported available with
  // its size and encoding "none".
  if (isTextContentExt(base::ToLower(base::Ext(d.Item.FilePath)))) {
    BoundedRead r = readRegularFileBounded(d.Item.FilePath, *st, MaxContentBytes);
    // A file that can't be read after its status was taken is answered as missing, not as an
    // error.
    if (!r.ok) return missing();
    d.Content = std::move(r.text);
    d.Truncated = r.truncated;
    d.ContentEncoding = std::string(kContentEncodingUTF8);
  }
  return d;
}

}  // namespace molvek::library
