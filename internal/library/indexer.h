// The library index over a sessions folder: which deliverables its sessions produced
// (filtered, counted per kind, newest first) and what one of them holds. Transcripts are read
// only when they or their sidecars changed; the cache is bounded, least recently scanned
// sessions going first (they are read again on their next scan, with the same results).
//
//   auto index = NewIndexer();
//   Result<ListResult> list = index->List(ctx, sessionsDir, {.Kind = "document", .Limit = 20});
//   Result<DetailResult> one = index->Get(ctx, sessionsDir, list->Items[0].ID);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/library/item.h"
#include "internal/library/transcript.h"

namespace molvek::library {

inline constexpr int DefaultLimit = 100;
inline constexpr int MaxLimit = 200;
inline constexpr std::int64_t MaxContentBytes = 524288;
// Default bound of the cache: items and their inline content, in bytes.
inline constexpr std::size_t DefaultMaxCacheBytes = 64 * 1024 * 1024;

const base::Error& ErrInvalidItemID();  // "invalid library item id"
const base::Error& ErrInvalidInput();   // "invalid library query parameter"
const base::Error& ErrNotFound();       // "library item not found"

struct ListQuery {
  library::Kind Kind;  // empty: every kind
  std::string Query;
  std::string BotID;
  std::string Workspace;
  int Limit = 0;
};

struct Counts {
  std::int64_t Total = 0, Artifact = 0, Canvas = 0, Document = 0, Image = 0;
};

struct ListResult {
  std::vector<Item> Items;
  library::Counts Counts;
  std::int64_t SessionsScanned = 0;
};

using ContentEncoding = std::string;
inline constexpr std::string_view kContentEncodingUTF8 = "utf8";
inline constexpr std::string_view kContentEncodingNone = "none";

struct DetailResult {
  library::Item Item;
  std::string Content;
  library::ContentEncoding ContentEncoding;
  bool Truncated = false;
  std::int64_t SizeBytes = 0;
};

// Trimmed and lower-cased: "" and "all" give no filter; the four kinds give themselves.
std::pair<Kind, bool> ParseKind(std::string_view raw);

struct IndexerOptions {
  // Bytes of cached items (inline content included) kept across scans.
  std::size_t maxCacheBytes = DefaultMaxCacheBytes;
};

class Indexer {
 public:
  explicit Indexer(IndexerOptions options = {});

  // The folder is read as given: callers pass only session folders the process knows.
  base::Result<ListResult> List(const base::Context& ctx, std::string_view sessionsDir, const ListQuery& query);
  base::Result<DetailResult> Get(const base::Context& ctx, std::string_view sessionsDir, std::string_view itemID);

  // Transcripts read so far (cache misses), for tests and benchmarks.
  std::uint64_t transcriptReads() const { return reads_.load(); }
  // Bytes held by the cache now.
  std::size_t cacheBytes() const;

 private:
  struct cachedSession {
    std::string dir;
    std::int64_t mtimeNano = 0, size = 0;
    bool metaExists = false;
    std::int64_t metaMtime = 0, metaSize = 0;
    std::vector<cachedItem> items;
    std::size_t bytes = 0;
    mutable std::atomic<std::uint64_t> lastScan{0};
  };
  struct fileStamp {
    std::int64_t mtimeNano = 0, size = 0;
    bool metaExists = false;
    std::int64_t metaMtime = 0, metaSize = 0;
  };

  // The scanned sessions, shared with the cache: a cached session's items never change, so
  // they are read without the lock and copied only when returned.
  struct scanResult {
    std::vector<std::shared_ptr<const cachedSession>> sessions;
  };
  base::Result<scanResult> scanSessionsDir(const base::Context& ctx, std::string_view sessionsDir);
  std::shared_ptr<const cachedSession> lookupCache(const std::string& path, const fileStamp& stamp) const;
  std::shared_ptr<const cachedSession> storeCache(const std::string& path, std::string dir, const fileStamp& stamp,
                                                  std::vector<cachedItem> items);
  void pruneDirectoryCache(const std::string& dir, const std::vector<std::string>& seen);

  const IndexerOptions options_;
  const std::int64_t maxLineBytes = defaultMaxJSONLLineBytes;
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const cachedSession>> cache;
  std::size_t cacheBytes_ = 0;  // guarded by mu
  std::atomic<std::uint64_t> scanClock_{0};
  std::atomic<std::uint64_t> reads_{0};
};

std::unique_ptr<Indexer> NewIndexer(IndexerOptions options = {});

// What the index reads of a session's meta sidecar; empty on any failure.
sessionSidecarMeta readSessionSidecarMeta(const std::string& metaPath);

}  // namespace molvek::library

template <>
struct molvek::base::JsonFields<molvek::library::Counts> {
  using C = molvek::library::Counts;
  static constexpr std::string_view kName = "Counts";
  static constexpr auto kFields =
      std::make_tuple(JsonField("total", &C::Total), JsonField("artifact", &C::Artifact),
                      JsonField("canvas", &C::Canvas), JsonField("document", &C::Document), JsonField("image", &C::Image));
};
template <>
struct molvek::base::JsonFields<molvek::library::ListResult> {
  using L = molvek::library::ListResult;
  static constexpr std::string_view kName = "ListResult";
  static constexpr auto kFields = std::make_tuple(JsonField("items", &L::Items), JsonField("counts", &L::Counts),
                                                  JsonField("sessions_scanned", &L::SessionsScanned));
};
template <>
struct molvek::base::JsonFields<molvek::library::DetailResult> {
  using D = molvek::library::DetailResult;
  static constexpr std::string_view kName = "DetailResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("item", &D::Item), JsonField("content", &D::Content), JsonField("content_encoding", &D::ContentEncoding),
      JsonField("truncated", &D::Truncated), JsonField("size_bytes", &D::SizeBytes));
};
