// Session paths and the storage backends: every session file is reached through `Storage`
// with relative, slash-separated paths, either in a local folder or on the desktop host.
//
//   LocalDirStorage local("/data/sessions");
//   MOLVEK_RETURN_IF_ERROR(local.Append(ctx, RecordsPath("s1"), line, /*durable=*/true));
//   auto [text, found] = *local.Read(ctx, RecordsPath("s1"));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"

namespace molvek::session {

// A relative path under the sessions root; the empty path is the root itself.
class SessionPath {
 public:
  SessionPath() = default;
  const std::string& String() const { return raw_; }
  bool empty() const { return raw_.empty(); }
  // The segment (which may hold "/") parsed and appended.
  base::Result<SessionPath> Join(std::string_view segment) const;
  // A local path: the root when empty, else the root joined with the segments (cleaned).
  std::string ResolveUnder(std::string_view root) const;
  friend bool operator==(const SessionPath&, const SessionPath&) = default;

 private:
  friend base::Result<SessionPath> ParseSessionPath(std::string_view text);
  explicit SessionPath(std::string raw) : raw_(std::move(raw)) {}
  std::string raw_;
};

// Fails with "invalid session storage path: %s" for an absolute path, "~", a backslash, or an
// empty, ".", ".." or control-character segment.
base::Result<SessionPath> ParseSessionPath(std::string_view text);

// ASCII letters, digits, "-" and "_" stay; every other character (or invalid byte) is "_".
std::string SanitizeSessionID(std::string_view id);

// A session id names files (the id, a suffix and a temporary name's tail within one file
// name), so it has at most this many bytes.
inline constexpr std::size_t kMaxSessionIDBytes = 200;
const base::Error& ErrSessionIDTooLong();  // "session_id is longer than 200 bytes"
// ErrSessionIDTooLong for a longer id.
base::Status CheckSessionIDLength(std::string_view session_id);

SessionPath RecordsPath(std::string_view session_id);            // <id>.jsonl
SessionPath CompactionPath(std::string_view session_id);         // <id>.compaction.json
SessionPath MetaPath(std::string_view session_id);               // <id>.meta.json
SessionPath ContextFramesPath(std::string_view session_id);      // context-frames/<id>.jsonl
SessionPath ContextRedactionPath(std::string_view session_id);   // context-redaction/<id>.json
SessionPath PrefixFingerprintPath(std::string_view session_id);  // prefix-fingerprints/<id>.json
SessionPath TombstonesDirPath();                                 // .delete-tombstones
base::Result<SessionPath> TombstoneFilePath(std::string_view tombstone_id);

// `sessions` in the trimmed data directory, else in ~/.wembra (or /tmp/.wembra).
std::string DefaultSessionsRoot(std::string_view data_dir);
// $MOLVEK_IMAGES_DIR, else `images` in the data directory, else in ~/.wembra (or /tmp/.wembra).
std::string DefaultImagesRoot(std::string_view data_dir);

// One entry of a listing.
struct StoredFile {
  std::string Name;
  std::optional<base::SysTime> Modified;  // absent when unknown
};

struct ReadResult {
  std::string text;
  bool found = false;
};

// What a folder's entries looked like at one moment: equal stamps mean no entry was added,
// removed or replaced in between. `settled`: the folder's last change is old enough that any
// later change is bound to give another stamp (a stamp taken within the file system's
// timestamp step of a change may not see the next one).
struct DirStamp {
  std::string key;
  bool settled = false;
};

class Storage {
 public:
  virtual ~Storage() = default;
  virtual base::Status Append(const base::Context& ctx, const SessionPath& path, std::string_view text,
                              bool durable) = 0;
  virtual std::string CacheKey() const = 0;
  virtual std::string DisplayPath(const SessionPath& path) const = 0;
  virtual base::Result<bool> Exists(const base::Context& ctx, const SessionPath& path) = 0;
  virtual base::Result<std::vector<StoredFile>> List(const base::Context& ctx, const SessionPath& dir) = 0;
  virtual base::Result<ReadResult> Read(const base::Context& ctx, const SessionPath& path) = 0;
  virtual base::Status Remove(const base::Context& ctx, const SessionPath& path) = 0;
  virtual base::Status Write(const base::Context& ctx, const SessionPath& path, std::string_view text) = 0;
  // Replaces the file at path as Write does, with what `fill` hands to its sink piece by piece,
  // so that a backend that can write a file in pieces never holds it whole. An error of fill
  // leaves the file as it was and is returned as it is. This default gathers the pieces and
  // calls Write.
  using PieceSink = std::function<base::Status(std::string_view)>;
  virtual base::Status WriteStream(const base::Context& ctx, const SessionPath& path,
                                   const std::function<base::Status(const PieceSink&)>& fill);
  // Appends what `fill` hands to its sink piece by piece as Append appends one text, so that a
  // backend that can append in pieces never holds a batch whole: an error of fill, or a text
  // past the log's bound, leaves the file as it was, and an error of fill is returned as it is.
  // This default gathers the pieces, checks the bound against SizeHint and calls Append.
  virtual base::Status AppendStream(const base::Context& ctx, const SessionPath& path,
                                    const std::function<base::Status(const PieceSink&)>& fill, bool durable);
  // The file handed to `chunk` piece by piece, so that a reader that only scans it holds none
  // of it whole; false when it does not exist. An error of `chunk` stops the read and is
  // returned. This default reads the file with Read and hands it over in one piece.
  virtual base::Result<bool> ReadChunks(const base::Context& ctx, const SessionPath& path,
                                        const std::function<base::Status(std::string_view)>& chunk);
  // The folder's stamp, or nullopt when this backend cannot tell (then nothing read from the
  // folder may be reused).
  virtual std::optional<DirStamp> Stamp(const base::Context& ctx, const SessionPath& dir);
  // The size of the file at path when it is cheaply known, for sizing the buffer of what is
  // read from it; nullopt by default.
  virtual std::optional<std::uint64_t> SizeHint(const base::Context& ctx, const SessionPath& path);
  // Writes text at path unless a file is there already, false then. The local backend makes
  // the file in one step that no other writer, in this process or another, can come between;
  // this default looks and then writes, for a backend that has no such step.
  virtual base::Result<bool> CreateNew(const base::Context& ctx, const SessionPath& path, std::string_view text);
  // The file's newest `limit` bytes (all of a smaller one) handed to `piece` from its end back,
  // each piece with its offset in the file and lying just before the one handed before it, until
  // piece answers false or they are all handed; false when the file does not exist. One file
  // is read throughout, as it was when the read began. This default reads the file with
  // ReadChunks and hands it over from memory.
  using BackPiece = std::function<base::Result<bool>(std::string_view piece, std::uint64_t offset)>;
  virtual base::Result<bool> ReadBackward(const base::Context& ctx, const SessionPath& path, std::uint64_t limit,
                                          const BackPiece& piece);
};

// What the host-call broker answers for one call: the reply text, whether the host reported
// the call as failed, and an error of the broker itself (which may come with a text and the
// failure flag, as a cancelled call does).
struct HostCallResult {
  std::string Text;
  bool Failed = false;
  std::optional<base::Error> Err;
};

// The desktop host's call interface; the engine's host-call broker provides it.
class HostCaller {
 public:
  virtual ~HostCaller() = default;
  // params is one JSON value (the session backend sends objects).
  virtual HostCallResult CallHostTool(const base::Context& ctx, std::string_view owner_id, std::string_view method,
                                      const base::RawJSON& params) = 0;
};

// Steps of a local append, as the fault seam sees them.
enum class AppendStep { kOpen, kLock, kRepairTail, kWrite, kSync, kClose, kSyncDir };

// Test seams of the local backend: each hook runs after its step succeeded and an error fails
// the operation as if that step had. A fault of kWrite is given after half of the text has
// been written, as a short write leaves it.
struct LocalDirFaults {
  std::function<base::Status(base::AtomicWriteStep)> write;
  std::function<base::Status(AppendStep)> append;
};

// A folder on the local disk.
//
// Appends hold an exclusive advisory lock on the file while they write, so that a tail left
// by an interrupted append (the bytes after the last line feed, never acknowledged) is
// repaired before the new text goes after it: a tail that is one complete JSON value gets its
// line feed, anything else is cut. A failed write is cut back to the size the file had.
// Removes, in root and the folders directly in it, the temporary files of rewrites and forks
// whose writer is gone (a process killed while it wrote a new log): a writer holds a lock on its
// temporary file while it lives, so one that no lock holds and whose process is no live one is
// abandoned, whatever PID namespace wrote it. Once per root and process; every local folder
// store is swept as it is first opened.
void SweepAbandonedWrites(const std::string& root);

class LocalDirStorage final : public Storage {
 public:
  explicit LocalDirStorage(std::string root, LocalDirFaults faults = {});
  const std::string& Root() const { return root_; }

  base::Status Append(const base::Context& ctx, const SessionPath& path, std::string_view text,
                      bool durable) override;
  // Each piece goes straight into a log that is there already, which is opened at the first
  // (the bound is checked under the log's lock as the pieces come), or into the file that
  // becomes a new log once the batch is whole. fill may be run once more, when another writer
  // makes the log meanwhile.
  base::Status AppendStream(const base::Context& ctx, const SessionPath& path,
                            const std::function<base::Status(const PieceSink&)>& fill, bool durable) override;
  std::string CacheKey() const override { return "local:" + root_; }
  std::string DisplayPath(const SessionPath& path) const override { return path.ResolveUnder(root_); }
  base::Result<bool> Exists(const base::Context& ctx, const SessionPath& path) override;
  base::Result<std::vector<StoredFile>> List(const base::Context& ctx, const SessionPath& dir) override;
  base::Result<ReadResult> Read(const base::Context& ctx, const SessionPath& path) override;
  base::Status Remove(const base::Context& ctx, const SessionPath& path) override;
  base::Status Write(const base::Context& ctx, const SessionPath& path, std::string_view text) override;
  // Each piece goes straight into the temporary file that replaces path.
  base::Status WriteStream(const base::Context& ctx, const SessionPath& path,
                           const std::function<base::Status(const PieceSink&)>& fill) override;
  // Reads in pieces of 64 KiB; what is not a regular file (a pipe, a device) is refused.
  base::Result<bool> ReadChunks(const base::Context& ctx, const SessionPath& path,
                                const std::function<base::Status(std::string_view)>& chunk) override;
  std::optional<DirStamp> Stamp(const base::Context& ctx, const SessionPath& dir) override;
  std::optional<std::uint64_t> SizeHint(const base::Context& ctx, const SessionPath& path) override;
  // Published by a link, which fails rather than replace a file another writer put there.
  base::Result<bool> CreateNew(const base::Context& ctx, const SessionPath& path, std::string_view text) override;
  // Reads pieces of 4 MiB from the end, never what lies before the last one it hands.
  base::Result<bool> ReadBackward(const base::Context& ctx, const SessionPath& path, std::uint64_t limit,
                                  const BackPiece& piece) override;

 private:
  // Append and AppendStream: the pieces straight into the log, opened at the first.
  base::Status appendPieces(const SessionPath& path, const std::function<base::Status(const PieceSink&)>& fill,
                            bool durable);

  std::string root_;
  LocalDirFaults faults_;
};

// The desktop host, reached by `session.store.` host calls with owner "session.store".
class HostProxyStorage final : public Storage {
 public:
  HostProxyStorage(std::shared_ptr<HostCaller> caller, std::string display_root);

  base::Status Append(const base::Context& ctx, const SessionPath& path, std::string_view text,
                      bool durable) override;
  std::string CacheKey() const override { return "host:" + display_root_; }
  std::string DisplayPath(const SessionPath& path) const override;
  base::Result<bool> Exists(const base::Context& ctx, const SessionPath& path) override;
  base::Result<std::vector<StoredFile>> List(const base::Context& ctx, const SessionPath& dir) override;
  base::Result<ReadResult> Read(const base::Context& ctx, const SessionPath& path) override;
  base::Status Remove(const base::Context& ctx, const SessionPath& path) override;
  base::Status Write(const base::Context& ctx, const SessionPath& path, std::string_view text) override;

 private:
  // One host call; the reply as text of a JSON object.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method, const std::string& params);

  std::shared_ptr<HostCaller> caller_;
  std::string display_root_;
};

// Largest file the stores read in one piece (a session log, a checkpoint, a tombstone).
inline constexpr std::size_t kMaxSessionFileBytes = std::size_t{1} << 30;
// Refuses an append of `append` bytes to a log that holds `have` when the log would pass
// kMaxSessionFileBytes, naming the log (its display path) and the bound.
base::Status CheckLogBound(std::string_view display_path, std::uint64_t have, std::size_t append);

}  // namespace molvek::session
