/*
 * Keeps session files behind one storage interface with two backends: a local folder, and a
 * desktop host reached through calls with JSON parameters. Session ids are sanitised and turned
 * into checked relative paths, which the local backend resolves under its root and the host
 * backend sends as text. Local appends lock the log, mend its tail and check its bound before
 * writing, while whole files are filled in a locked temporary file and then published. The sweep
 * run when a local store is built relies on the names and locks of those temporary files. The base
 * class builds its streaming calls from the simple ones, and the local backend replaces them with
 * versions that work in pieces.
 */
#include "internal/session/storage.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/utf8.h"
#include "internal/session/file_locks.h"
#include "internal/session/json_util.h"
#include "internal/session/session_id_file.h"

namespace molvek::session {

using base::Context;
using base::Errorf;
using base::Result;
using base::Status;
using base::Unexpected;

namespace {

// DEL, at 0x7F, lies directly before the C1 controls 0x80 to 0x9F, so one range takes both.
bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Goes by runes rather than bytes, because a C1 control takes two bytes in UTF-8: U+0085 is C2 85,
// and the byte 85 alone may as well be part of an ordinary letter.
bool ValidSegment(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == "..") return false;
  while (!seg.empty()) {
    const auto d = base::DecodeRune(seg);
    if (IsControl(d.rune)) return false;
    seg.remove_prefix(d.width);
  }
  return true;
}

// Takes the parsed value without looking for an error, so it is only for text that must parse: a
// fixed prefix and suffix around a sanitised id. Even an empty id gives a valid name, such as
// .jsonl. Text that comes from a caller unsanitised has to go through ParseSessionPath or Join
// instead.
SessionPath FixedPath(std::string_view text) { return *ParseSessionPath(text); }

std::string HomeOrTmp() {
  auto home = base::HomeDir();
  if (!home || home->empty()) return "/tmp";
  return *home;
}

}  // namespace

// Empty text is the storage root itself. Otherwise the path must be relative and each segment
// valid: a/b passes, a/../b fails at its second segment, and a//b and a/ fail because they hold an
// empty one. A backslash is refused anywhere, and a tilde only at the very start.
Result<SessionPath> ParseSessionPath(std::string_view text) {
  if (text.empty()) return SessionPath();
  auto fail = [&] { return Unexpected(Errorf("invalid session storage path: %s", text)); };
  if (text.front() == '/' || text.front() == '~' || text.find('\\') != std::string_view::npos) return fail();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view seg =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!ValidSegment(seg)) return fail();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return SessionPath(std::string(text));
}

// The argument may hold several segments: a joined with b/c gives a/b/c. An empty argument returns
// this path unchanged. The result is not parsed again, since both halves were checked and the
// slash between them only separates valid segments.
Result<SessionPath> SessionPath::Join(std::string_view segment) const {
  MOLVEK_ASSIGN_OR_RETURN(SessionPath seg, ParseSessionPath(segment));
  if (seg.empty()) return *this;
  if (empty()) return seg;
  return SessionPath(raw_ + "/" + seg.raw_);
}

std::string SessionPath::ResolveUnder(std::string_view root) const {
  if (raw_.empty()) return std::string(root);
  return base::Join(root, raw_);
}

// Writes one underscore per rune, not per byte, so a two-byte letter such as é becomes a single
// one. Dots and slashes are replaced too, which turns .. into __ and keeps the result within one
// path segment. The mapping cannot be undone, and different ids can share a result; LogOwnerOf and
// ClaimLog exist to tell those apart.
std::string SanitizeSessionID(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  while (!id.empty()) {
    const auto d = base::DecodeRune(id);
    const char c = id.front();
    if (d.width == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_')) {
      out.push_back(c);
    } else {
      out.push_back('_');
    }
    id.remove_prefix(d.width);
  }
  return out;
}

const base::Error& ErrSessionIDTooLong() {
  static const base::Error err(base::Sprintf("session_id is longer than %d bytes", kMaxSessionIDBytes));
  return err;
}

base::Status CheckSessionIDLength(std::string_view session_id) {
  // The bound is inclusive and counts bytes, not characters.
  if (session_id.size() <= kMaxSessionIDBytes) return {};
  return base::Unexpected(ErrSessionIDTooLong());
}

SessionPath RecordsPath(std::string_view id) { return FixedPath(SanitizeSessionID(id) + ".jsonl"); }
SessionPath CompactionPath(std::string_view id) { return FixedPath(SanitizeSessionID(id) + ".compaction.json"); }
SessionPath MetaPath(std::string_view id) { return FixedPath(SanitizeSessionID(id) + ".meta.json"); }
SessionPath SessionIDPath(std::string_view id) { return FixedPath(SanitizeSessionID(id) + ".sid"); }
SessionPath ContextFramesPath(std::string_view id) {
  return FixedPath("context-frames/" + SanitizeSessionID(id) + ".jsonl");
}
SessionPath ContextRedactionPath(std::string_view id) {
  return FixedPath("context-redaction/" + SanitizeSessionID(id) + ".json");
}
SessionPath PrefixFingerprintPath(std::string_view id) {
  return FixedPath("prefix-fingerprints/" + SanitizeSessionID(id) + ".json");
}
SessionPath TombstonesDirPath() { return FixedPath(".delete-tombstones"); }
Result<SessionPath> TombstoneFilePath(std::string_view tombstone_id) {
  // The tombstone id is not sanitised, so the path may be refused and the caller gets a Result:
  // ../x fails at its first segment.
  return TombstonesDirPath().Join(std::string(tombstone_id) + ".json");
}

std::string DefaultSessionsRoot(std::string_view data_dir) {
  const std::string_view d = detail::TrimSpace(data_dir);
  if (!d.empty()) return base::Join(d, "sessions");
  return base::Join(HomeOrTmp(), ".wembra", "sessions");
}

std::string DefaultImagesRoot(std::string_view data_dir) {
  // The variable names the images folder itself, while data_dir gets images added to it. A value
  // of blanks only counts as unset and falls through to data_dir, then to the home folder.
  if (const char* env = std::getenv("MOLVEK_IMAGES_DIR"); env != nullptr) {
    const std::string_view v = detail::TrimSpace(env);
    if (!v.empty()) return std::string(v);
  }
  const std::string_view d = detail::TrimSpace(data_dir);
  if (!d.empty()) return base::Join(d, "images");
  return base::Join(HomeOrTmp(), ".wembra", "images");
}

// ---- local folder ----

namespace {

// The writer's pid in the name WriteStream gives a temporary file; 0 when it is none of those.
pid_t AbandonedWriter(const std::string& name) {
  // Matches the end of the name only, whatever file it was made for: s1.jsonl.tmp.1234. followed
  // by a UUID in lower-case hex gives 1234. Ten digits fit a long long, so a number too large for
  // pid_t is still read and then turned down by the range check.
  static const RE2 kTemp(R"(\.tmp\.(\d{1,10})\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)");
  long long pid = 0;
  if (!RE2::PartialMatch(name, kTemp, &pid) || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return 0;
  return static_cast<pid_t>(pid);
}

// When this process began. A temporary file that bears its pid but was last written before
// then is an earlier process's of the same pid: PID 1 of a container that was restarted.
const struct timespec kProcessStart = [] {
  // The realtime clock is used because the value is compared with file modification times; a
  // monotonic clock has another zero point. It is taken during static initialisation, ahead of the
  // writes made after main begins.
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}();

// A file that cannot be examined, or whose time equals the start exactly, counts as not older, so
// in doubt the sweep leaves it.
bool WrittenBeforeStart(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  return st.st_mtim.tv_sec < kProcessStart.tv_sec ||
         (st.st_mtim.tv_sec == kProcessStart.tv_sec && st.st_mtim.tv_nsec < kProcessStart.tv_nsec);
}

// Goes at most one folder deep: the first call passes true and the nested one false. That reaches
// the subfolders of the fixed paths above, such as context-frames. Folders that cannot be read are
// passed over, as the sweep is only tidying.
void SweepFolder(const std::string& dir, bool descend) {
  auto entries = base::ReadOwnDir(dir);
  if (!entries) return;
  for (const base::DirEntry& e : *entries) {
    const std::string path = base::Join(dir, e.name);
    if (e.IsDir()) {
      if (descend) SweepFolder(path, false);
      continue;
    }
    if ((e.type & S_IFMT) != S_IFREG) continue;
    const pid_t pid = AbandonedWriter(e.name);
    const bool own = pid == ::getpid();
    // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH means that it is
    // gone; EPERM, for one, means that it lives under another user, so its file stays. The test is
    // skipped for this process's own pid, which would always be found alive; the lock and the
    // file's age decide there.
    if (pid == 0 || (!own && (::kill(pid, 0) == 0 || errno != ESRCH))) continue;
    // O_NONBLOCK keeps the open from waiting should the name by now belong to a FIFO. The lock
    // taken on the next line is held through f until after the removal.
    auto f = base::OpenOwnFile(path, O_RDONLY | O_NONBLOCK);
    if (!f || ::flock(f->Fd(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer still holds it
    if (own && !WrittenBeforeStart(f->Fd())) continue;              // this process's, about to be locked
    (void)base::RemoveOwnFile(path);
  }
}

}  // namespace

// Sweeps each root once per process, however many stores are opened on it. The mutex covers only
// the set, not the sweep, so a second caller for the same root may return while the first is still
// sweeping. An empty root is ignored.
void SweepAbandonedWrites(const std::string& root) {
  static std::mutex mu;
  // Allocated and not freed, so that it is still there for a store built while static objects are
  // being destroyed.
  static auto* swept = new std::set<std::string, std::less<>>();
  {
    std::lock_guard lock(mu);
    if (root.empty() || !swept->insert(root).second) return;
  }
  SweepFolder(root, true);
}

LocalDirStorage::LocalDirStorage(std::string root, LocalDirFaults faults)
    : root_(std::move(root)), faults_(std::move(faults)) {
  SweepAbandonedWrites(root_);
}

namespace {

constexpr std::size_t kTailScanChunk = 64 * 1024;
// A tail longer than this cannot be checked in memory; it is cut like any torn tail.
constexpr std::size_t kMaxTailCheck = 64 * 1024 * 1024;

// Reads by offset and leaves the file's own position alone. Short reads are continued and
// interrupted ones repeated; at the end of the file the string comes back shorter than n, without
// an error.
Result<std::string> PreadExact(const base::File& f, off_t at, std::size_t n) {
  std::string buf(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(f.Fd(), buf.data() + done, n - done, at + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Unexpected(base::PathError("read", f.Path(), errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  buf.resize(done);
  return buf;
}

Status Truncate(const base::File& f, off_t size) {
  if (::ftruncate(f.Fd(), size) != 0) return Unexpected(base::PathError("truncate", f.Path(), errno));
  return base::OkStatus();
}

// Makes the file end with a line feed (or be empty): an unterminated tail that is one whole
// JSON value is terminated, any other tail is cut. Returns the new size.
Result<off_t> RepairTail(base::File& f, off_t size) {
  if (size == 0) return size;
  MOLVEK_ASSIGN_OR_RETURN(std::string last, PreadExact(f, size - 1, 1));
  if (last == "\n") return size;
  // Searches backwards in chunks for the last line feed. A file of 153600 bytes is read from
  // 88064, then from 22528, then from 0; a line feed at index 100 of the second chunk puts
  // tail_start at 22629. With none in the file, tail_start stays 0 and the whole file is the tail.
  off_t tail_start = 0;
  off_t end = size;
  while (end > 0) {
    const off_t begin = end > static_cast<off_t>(kTailScanChunk) ? end - static_cast<off_t>(kTailScanChunk) : 0;
    MOLVEK_ASSIGN_OR_RETURN(std::string chunk, PreadExact(f, begin, static_cast<std::size_t>(end - begin)));
    const std::size_t nl = chunk.rfind('\n');
    if (nl != std::string::npos) {
      tail_start = begin + static_cast<off_t>(nl) + 1;
      break;
    }
    end = begin;
  }
  const auto tail_len = static_cast<std::size_t>(size - tail_start);
  if (tail_len <= kMaxTailCheck) {
    MOLVEK_ASSIGN_OR_RETURN(std::string tail, PreadExact(f, tail_start, tail_len));
    // A tail such as {"a":1} lost only its line feed and is kept, while {"a": was cut off in the
    // middle and goes. Without the line feed the next append would run on in the same line and
    // spoil both records.
    if (!detail::IsBlank(tail) && base::ValidJSON(tail)) {
      // The log is opened with O_APPEND, so this lands at the end although the reads above were
      // made elsewhere in the file.
      MOLVEK_RETURN_IF_ERROR(f.WriteAll("\n"));
      return size + 1;
    }
  }
  MOLVEK_RETURN_IF_ERROR(Truncate(f, tail_start));
  return tail_start;
}

}  // namespace

// Subtracts instead of adding, so that huge counts cannot wrap round; the first test keeps the
// difference from going below zero. With a bound of 100 and an append of 30, a log of 70 passes
// and one of 71 is refused, so a log may fill its bound exactly.
Status CheckLogBound(std::string_view display_path, std::uint64_t have, std::size_t append) {
  if (append <= kMaxSessionFileBytes && have <= kMaxSessionFileBytes - append) return base::OkStatus();
  return Unexpected(
      base::Error(base::Sprintf("append to %s: the log would pass its bound of %d bytes (it holds %d, the append is %d)",
                                display_path, kMaxSessionFileBytes, have, append))
          .WithCause(base::ErrSizeLimit()));
}

Status LocalDirStorage::Append(const Context&, const SessionPath& path, std::string_view text, bool durable) {
  return appendPieces(
      path,
      [&](const PieceSink& put) -> Status {
        // With faults given, the text goes in two halves, so that a fault of kWrite lands in
        // the middle of it as a short write would.
        if (faults_.append && !text.empty()) {
          MOLVEK_RETURN_IF_ERROR(put(text.substr(0, text.size() / 2)));
          return put(text.substr(text.size() / 2));
        }
        return put(text);
      },
      durable);
}

// The log is opened by the first piece, not before, so a fill that fails without giving one
// neither creates nor touches the log. From then on the lock is held until the file is closed,
// which makes the pieces of one batch lie together.
Status LocalDirStorage::appendPieces(const SessionPath& path, const std::function<Status(const PieceSink&)>& fill,
                                     bool durable) {
  const std::string file = path.ResolveUnder(root_);
  const std::string dir = base::Dir(file);
  auto fault = [&](AppendStep step) -> Status { return faults_.append ? faults_.append(step) : base::OkStatus(); };
  std::optional<base::File> f;
  off_t size = 0;
  auto open = [&]() -> Status {
    // The folder, the log and its flush all beneath the held data folder: a folder put in its
    // place after the start gets none of them.
    if (!path.empty()) MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(dir, /*create=*/true));
    // Writers of one log, in this process or another, take turns, so a repair never cuts an
    // append that is still being written, and an append never lands in a log that a rewrite
    // replaced meanwhile.
    MOLVEK_ASSIGN_OR_RETURN(base::File opened, OpenLockedSessionFile(
                                                   file, O_RDWR | O_CREAT | O_APPEND, 0600,
                                                   [&] { return fault(AppendStep::kOpen); },
                                                   [&] { return fault(AppendStep::kLock); }));
    f.emplace(std::move(opened));
    MOLVEK_ASSIGN_OR_RETURN(base::FileInfo info, f->Stat());
    // The mended length becomes the base of the bound check, so a tail that was cut no longer
    // counts and an added line feed does.
    MOLVEK_ASSIGN_OR_RETURN(size, RepairTail(*f, static_cast<off_t>(info.size)));
    return fault(AppendStep::kRepairTail);
  };
  std::uint64_t total = 0;
  bool over = false;
  bool wrote = false;
  auto put = [&](std::string_view piece) -> Status {
    if (!f) {
      MOLVEK_RETURN_IF_ERROR(open());
    }
    // Counted before the check, so total includes the piece being judged and any that are refused
    // after it.
    total += piece.size();
    // Checked under the lock: another process may have appended since its caller looked.
    // Past the bound the rest is only counted, so that the refusal tells the whole append.
    if (over || !CheckLogBound(file, static_cast<std::uint64_t>(size), total)) {
      over = true;
      return base::OkStatus();
    }
    Status st = f->WriteAll(piece);
    if (st && !wrote) st = fault(AppendStep::kWrite);
    // Lets the write fault fire after the first piece only, which is why Append sends its text in
    // halves when faults are set.
    wrote = true;
    return st;
  };
  Status st = fill(put);
  // A fill that gave no piece still opens the log here, which creates it if need be and mends its
  // tail. The steps below also rely on f being set.
  if (st && !f) st = put("");
  // put reports success for pieces past the bound so that fill runs to its end; the refusal is
  // raised here, with the size of the whole batch.
  if (st && over) st = CheckLogBound(file, static_cast<std::uint64_t>(size), total);
  if (st && durable) {
    st = f->Sync();
    if (st) st = fault(AppendStep::kSync);
  }
  if (!st) {
    // Not acknowledged: leave no part of it for a later reader.
    if (f) {
      (void)Truncate(*f, size);
      (void)f->Close();
    }
    return st;
  }
  MOLVEK_RETURN_IF_ERROR(f->Close());
  MOLVEK_RETURN_IF_ERROR(fault(AppendStep::kClose));
  if (durable) {
    // Flushing the file does not flush its name: a log just created is an entry in the folder, and
    // without this a crash could lose the entry although the bytes were written.
    MOLVEK_RETURN_IF_ERROR(base::SyncOwnDir(dir));
    MOLVEK_RETURN_IF_ERROR(fault(AppendStep::kSyncDir));
  }
  return base::OkStatus();
}

Result<bool> LocalDirStorage::Exists(const Context&, const SessionPath& path) {
  return base::OwnEntryExists(path.ResolveUnder(root_));
}

Result<std::vector<StoredFile>> LocalDirStorage::List(const Context&, const SessionPath& dir) {
  const std::string folder = dir.ResolveUnder(root_);
  auto entries = base::ReadOwnDir(folder);
  std::vector<StoredFile> out;
  if (!entries) {
    // A folder that does not exist yet is an empty list; other errors are passed on.
    if (base::IsNotExist(entries.error())) return out;
    return Unexpected(entries.error());
  }
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    StoredFile f{.Name = e.name};
    // An entry that goes away between the listing and this look is still listed, only without a
    // time.
    if (auto info = base::LstatOwnEntry(base::Join(folder, e.name))) f.Modified = info->mod_time;
    out.push_back(std::move(f));
  }
  return out;
}

Result<ReadResult> LocalDirStorage::Read(const Context&, const SessionPath& path) {
  // A missing file gives found = false and no error, which keeps it apart from an empty file,
  // where found is true and the text empty. The size limit is the one that appends keep to.
  auto data = base::ReadOwnFile(path.ResolveUnder(root_), kMaxSessionFileBytes);
  if (!data) {
    if (base::IsNotExist(data.error())) return ReadResult{};
    return Unexpected(data.error());
  }
  return ReadResult{.text = std::move(*data), .found = true};
}

// Plain version for backends without reads in pieces: the whole text is one chunk. An empty file
// still gets one call with empty text, whereas the local version makes none, so a callback must
// not count on being called.
Result<bool> Storage::ReadChunks(const Context& ctx, const SessionPath& path,
                                 const std::function<Status(std::string_view)>& chunk) {
  MOLVEK_ASSIGN_OR_RETURN(ReadResult read, Read(ctx, path));
  if (!read.found) return false;
  MOLVEK_RETURN_IF_ERROR(chunk(read.text));
  return true;
}

Result<bool> LocalDirStorage::ReadChunks(const Context&, const SessionPath& path,
                                         const std::function<Status(std::string_view)>& chunk) {
  const std::string file_path = path.ResolveUnder(root_);
  auto f = base::OpenOwnFile(file_path, O_RDONLY | O_NONBLOCK);
  if (!f) {
    if (base::IsNotExist(f.error())) return false;
    return Unexpected(f.error());
  }
  // One buffer serves all reads, so a chunk is valid only during its call. Chunks end wherever a
  // read ends, which may be in the middle of a line or a UTF-8 character.
  std::string buf(std::size_t{64} << 10, '\0');
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(std::size_t n, f->Read(std::span<char>(buf.data(), buf.size())));
    if (n == 0) return true;
    MOLVEK_RETURN_IF_ERROR(chunk(std::string_view(buf.data(), n)));
  }
}

namespace {
// The pieces a log is read back in: most lines of a log of screenshots lie within one.
constexpr std::size_t kBackPiece = std::size_t{4} << 20;
}  // namespace

// Gives the last limit bytes in pieces from the end towards the front, each with its offset in the
// file. For 10 MiB, a limit of 9 MiB and pieces of 4 MiB, they start at 6, 2 and 1 MiB, the last
// being 1 MiB long. This version has to read the whole text first.
Result<bool> Storage::ReadBackward(const Context& ctx, const SessionPath& path, std::uint64_t limit,
                                   const BackPiece& piece) {
  std::string text;
  MOLVEK_ASSIGN_OR_RETURN(bool found, ReadChunks(ctx, path, [&](std::string_view p) {
    text.append(p);
    return base::OkStatus();
  }));
  if (!found) return false;
  const std::uint64_t floor = text.size() > limit ? text.size() - limit : 0;
  for (std::uint64_t pos = text.size(); pos > floor;) {
    const std::uint64_t n = std::min<std::uint64_t>(kBackPiece, pos - floor);
    pos -= n;
    MOLVEK_ASSIGN_OR_RETURN(bool more, piece(std::string_view(text).substr(pos, n), pos));
    // The callback ends the walk by returning false. The result is still true, as it tells only
    // whether the file was there.
    if (!more) break;
  }
  return true;
}

Result<bool> LocalDirStorage::ReadBackward(const Context& ctx, const SessionPath& path, std::uint64_t limit,
                                           const BackPiece& piece) {
  const std::string file_path = path.ResolveUnder(root_);
  auto f = base::OpenOwnFile(file_path, O_RDONLY | O_NONBLOCK);
  if (!f) {
    if (base::IsNotExist(f.error())) return false;
    return Unexpected(f.error());
  }
  // The size is taken once, so text appended during the walk is not seen and the offsets stay true
  // to this end. Only the asked part is read, unlike in the base version.
  MOLVEK_ASSIGN_OR_RETURN(base::FileInfo info, f->Stat());
  const std::uint64_t size = static_cast<std::uint64_t>(info.size);
  const std::uint64_t floor = size > limit ? size - limit : 0;
  std::string buf;
  for (std::uint64_t pos = size; pos > floor;) {
    // Asked before each piece, so a cancelled reader of a long log stops within one piece.
    if (auto err = ctx.Err()) return Unexpected(*err);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBackPiece, pos - floor));
    pos -= n;
    // The buffer is used again for the next piece, so the callback must copy what it wants to
    // keep.
    buf.resize(n);
    // A read may return less than asked. The piece is filled completely before it is handed on, as
    // a gap would break the join with the piece given before it.
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::pread(f->Fd(), buf.data() + got, n - got, static_cast<off_t>(pos + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Unexpected(base::PathError("read", file_path, errno));
      // Cut short meanwhile: what is gone is no part of the log any more.
      if (r == 0) return Unexpected(base::Error("read " + file_path + ": the file was cut while it was read"));
      got += static_cast<std::size_t>(r);
    }
    MOLVEK_ASSIGN_OR_RETURN(bool more, piece(buf, pos));
    if (!more) break;
  }
  return true;
}

std::optional<DirStamp> Storage::Stamp(const Context&, const SessionPath&) { return std::nullopt; }

std::optional<std::uint64_t> Storage::SizeHint(const Context&, const SessionPath&) { return std::nullopt; }

std::optional<std::uint64_t> LocalDirStorage::SizeHint(const Context&, const SessionPath& path) {
  auto info = base::LstatOwnEntry(path.ResolveUnder(root_));
  // A missing file, or an entry that is not a regular file, has no hint rather than a size of
  // zero.
  if (!info || !info->IsRegular()) return std::nullopt;
  return static_cast<std::uint64_t>(info->size);
}

// The key identifies the state of the folder, and settled tells whether its last change is old
// enough for the key to be relied on. A folder changed a moment ago could change again within the
// same clock tick and keep its time, and so its key.
std::optional<DirStamp> LocalDirStorage::Stamp(const Context&, const SessionPath& dir) {
  // Taken before the stat, so that a change after this moment is seen as one.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto held = base::OpenOwnDir(dir.ResolveUnder(root_));
  if (!held) {
    const int err = base::ErrnoOf(held.error());
    // Absence is a state of its own with a fixed key, settled at once, since creating the folder
    // changes the key. Other failures give no stamp, as nothing is known then.
    if (err == ENOENT || err == ENOTDIR) return DirStamp{.key = "absent", .settled = true};
    return std::nullopt;
  }
  struct stat st{};
  if (::fstat(held->Fd(), &st) != 0) return std::nullopt;
  // Folders that keep whole seconds only (st_mtim without nanoseconds) get a wide margin; the
  // others change their time at least once per kernel tick.
  const std::int64_t margin_ns = st.st_mtim.tv_nsec == 0 ? 2'000'000'000 : 50'000'000;
  // With the margin of 50 ms, a folder changed 40 ms ago is not settled and one changed 50 ms ago
  // is. A modification time ahead of the clock gives a negative age, which is not settled either.
  const std::int64_t age_ns = (static_cast<std::int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
                              (now.tv_nsec - st.st_mtim.tv_nsec);
  // Device and inode are in the key so that another folder put under the same name shows as a
  // change even if its times agree.
  return DirStamp{.key = base::Sprintf("%d:%d:%d.%d:%d.%d:%d", static_cast<std::uint64_t>(st.st_dev),
                                       static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                       static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                                       static_cast<std::int64_t>(st.st_ctim.tv_sec),
                                       static_cast<std::int64_t>(st.st_ctim.tv_nsec),
                                       static_cast<std::uint64_t>(st.st_nlink)),
                  .settled = age_ns >= margin_ns};
}

Status LocalDirStorage::Remove(const Context&, const SessionPath& path) {
  return base::RemoveOwnFile(path.ResolveUnder(root_));
}

Status LocalDirStorage::Write(const Context& ctx, const SessionPath& path, std::string_view text) {
  // The view of text is captured without a copy, which holds because the fill runs before
  // WriteStream returns.
  return WriteStream(ctx, path, [text](const PieceSink& put) { return put(text); });
}

namespace {
// A session file written whole beneath the held data folder (a folder put in its place gets
// none of a session's files), through a temporary file that its writer holds locked while it
// lives: a start finds a temporary file that no lock holds abandoned.
Status writeSessionFile(const std::string& file_path, const LocalDirFaults& faults, bool replace,
                        const std::function<Status(const Storage::PieceSink&)>& fill) {
  base::OwnWriteOptions opts;
  opts.create_dirs = true;
  opts.replace = replace;
  opts.temp_name = [](std::string_view name, std::string_view) {
    // This form must stay in step with the pattern in AbandonedWriter, or leftovers would no
    // longer be found. The pid tells the sweep whose file it is, and the UUID keeps writers within
    // one process apart.
    return base::Sprintf("%s.tmp.%d.%s", name, static_cast<long long>(::getpid()), base::NewUUIDv4());
  };
  if (faults.write) opts.fault = faults.write;
  return base::WriteOwnFileAtomic(
      file_path,
      [&](base::File& f) -> Status {
        // Locked before the first byte is written, as the lock is what shows a sweep that the
        // writer lives. It does not wait: if something else holds the new file, the write is given
        // up with an error.
        if (::flock(f.Fd(), LOCK_EX | LOCK_NB) != 0) return Unexpected(base::PathError("lock", f.Path(), errno));
        return fill([&f](std::string_view piece) { return f.WriteAll(piece); });
      },
      opts);
}
}  // namespace

Status LocalDirStorage::WriteStream(const Context&, const SessionPath& path,
                                    const std::function<Status(const PieceSink&)>& fill) {
  return writeSessionFile(path.ResolveUnder(root_), faults_, true, fill);
}

// Appends in place to a log that exists and otherwise publishes a new file without replacing. When
// another writer makes the log in between, the batch is appended to it and fill runs a second
// time, so fill must be able to give the same pieces again.
Status LocalDirStorage::AppendStream(const Context&, const SessionPath& path,
                                     const std::function<Status(const PieceSink&)>& fill, bool durable) {
  const std::string file = path.ResolveUnder(root_);
  if (auto there = base::OwnEntryExists(file); there && *there) return appendPieces(path, fill, durable);
  // A log not made yet is written aside and published whole, so that a batch refused part way
  // makes none.
  std::uint64_t total = 0;
  bool over = false;
  auto st = writeSessionFile(file, faults_, false, [&](const PieceSink& put) -> Status {
    MOLVEK_RETURN_IF_ERROR(fill([&](std::string_view piece) -> Status {
      total += piece.size();
      // The log is new, so the bound is counted from zero. Past it the pieces are only counted and
      // not written.
      if (over || !CheckLogBound(file, 0, total)) {
        over = true;
        return base::OkStatus();
      }
      return put(piece);
    }));
    // Raised inside the writer's callback, so that the temporary file is refused before it is
    // published.
    if (over) return CheckLogBound(file, 0, total);
    return base::OkStatus();
  });
  // Another writer made the log meanwhile: the batch goes after what it wrote.
  if (!st && base::IsExist(st.error())) return appendPieces(path, fill, durable);
  if (st && durable && faults_.append) st = faults_.append(AppendStep::kSync);
  return st;
}

// Returns true when this call made the file and false when one was already there, leaving that
// one's text alone. The publishing step itself refuses to replace, so of several callers at once
// only one gets true.
Result<bool> LocalDirStorage::CreateNew(const Context&, const SessionPath& path, std::string_view text) {
  auto st = writeSessionFile(path.ResolveUnder(root_), faults_, false,
                             [text](const PieceSink& put) { return put(text); });
  if (st) return true;
  if (base::IsExist(st.error())) return false;
  return Unexpected(st.error());
}

Result<bool> Storage::CreateNew(const Context& ctx, const SessionPath& path, std::string_view text) {
  MOLVEK_ASSIGN_OR_RETURN(bool there, Exists(ctx, path));
  if (there) return false;
  MOLVEK_RETURN_IF_ERROR(Write(ctx, path, text));
  return true;
}

// Gathers the batch in memory first, so a fill that fails has appended nothing. Where the backend
// gives no size hint the log counts as empty, and the check then bounds only the batch itself.
Status Storage::AppendStream(const Context& ctx, const SessionPath& path,
                             const std::function<Status(const PieceSink&)>& fill, bool durable) {
  std::string text;
  MOLVEK_RETURN_IF_ERROR(fill([&](std::string_view piece) {
    text.append(piece);
    return base::OkStatus();
  }));
  // The size is known to the local backend; the host's store keeps its own bound.
  MOLVEK_RETURN_IF_ERROR(CheckLogBound(DisplayPath(path), SizeHint(ctx, path).value_or(0), text.size()));
  return Append(ctx, path, text, durable);
}

// Write is reached only after fill has succeeded, so a failed fill leaves the stored file as it
// was.
Status Storage::WriteStream(const Context& ctx, const SessionPath& path,
                            const std::function<Status(const PieceSink&)>& fill) {
  std::string text;
  MOLVEK_RETURN_IF_ERROR(fill([&text](std::string_view piece) {
    text.append(piece);
    return base::OkStatus();
  }));
  return Write(ctx, path, text);
}

// ---- desktop host ----

HostProxyStorage::HostProxyStorage(std::shared_ptr<HostCaller> caller, std::string display_root)
    : caller_(std::move(caller)), display_root_(std::move(display_root)) {}

// The root here is for messages: the calls below send path.String() without it.
std::string HostProxyStorage::DisplayPath(const SessionPath& path) const {
  if (path.empty()) return display_root_;
  if (display_root_.empty()) return path.String();
  return display_root_ + "/" + path.String();
}

namespace {

// Builds one JSON object: the constructor opens it, each call adds a key, and Done closes it and
// moves the text out. Done therefore comes last and once.
class ParamsWriter {
 public:
  ParamsWriter() : w_(out_) { w_.BeginObject(); }
  ParamsWriter& Str(std::string_view k, std::string_view v) {
    w_.Key(k);
    w_.String(v);
    return *this;
  }
  ParamsWriter& Bool(std::string_view k, bool v) {
    w_.Key(k);
    w_.Bool(v);
    return *this;
  }
  std::string Done() {
    w_.EndObject();
    return std::move(out_);
  }

 private:
  // Must stay declared ahead of w_, which is constructed from it; members are initialised in the
  // order of declaration.
  std::string out_;
  base::JsonWriter w_;
};

}  // namespace

// An error of the call itself comes first, then a failure reported by the host, with its text or,
// when that is blank, the method's name. The parse is only a check that the reply is an object:
// the text is returned, and callers that need fields parse it again.
Result<std::string> HostProxyStorage::Call(const Context& ctx, std::string_view method, const std::string& params) {
  if (caller_ == nullptr) return Unexpected(base::Error("session host broker unavailable"));
  HostCallResult res = caller_->CallHostTool(ctx, "session.store", method, base::RawJSON(params));
  if (res.Err) return Unexpected(*res.Err);
  if (res.Failed) {
    if (detail::IsBlank(res.Text)) return Unexpected(Errorf("%s failed", method));
    return Unexpected(base::Error(res.Text));
  }
  auto obj = detail::RawObject::Parse(res.Text);
  if (!obj) return Unexpected(Errorf("%s: invalid host reply: %w", method, obj.error()));
  return std::move(res.Text);
}

Status HostProxyStorage::Append(const Context& ctx, const SessionPath& path, std::string_view text, bool durable) {
  auto params = ParamsWriter().Bool("durable", durable).Str("path", path.String()).Str("text", text).Done();
  MOLVEK_RETURN_IF_ERROR(Call(ctx, "session.store.append", params));
  return base::OkStatus();
}

Status HostProxyStorage::Write(const Context& ctx, const SessionPath& path, std::string_view text) {
  auto params = ParamsWriter().Str("path", path.String()).Str("text", text).Done();
  MOLVEK_RETURN_IF_ERROR(Call(ctx, "session.store.write", params));
  return base::OkStatus();
}

Status HostProxyStorage::Remove(const Context& ctx, const SessionPath& path) {
  auto params = ParamsWriter().Str("path", path.String()).Done();
  MOLVEK_RETURN_IF_ERROR(Call(ctx, "session.store.remove", params));
  return base::OkStatus();
}

// A null text means that there is no such file, while an empty string is a file that exists and is
// empty. A reply without the field, or with something other than a string, is an error and is not
// taken for a missing file.
Result<ReadResult> HostProxyStorage::Read(const Context& ctx, const SessionPath& path) {
  auto params = ParamsWriter().Str("path", path.String()).Done();
  MOLVEK_ASSIGN_OR_RETURN(std::string reply, Call(ctx, "session.store.read", params));
  MOLVEK_ASSIGN_OR_RETURN(detail::RawObject obj, detail::RawObject::Parse(reply));
  const auto text = obj.Get("text");
  const auto missing = [] { return Unexpected(base::Error("session.store.read: reply missing text")); };
  if (!text) return missing();
  if (detail::IsNullJSON(*text)) return ReadResult{};
  // The value is still raw JSON, so a string begins with its quote; a number or an object is
  // turned away here.
  if (text->empty() || text->front() != '"') return missing();
  MOLVEK_ASSIGN_OR_RETURN(std::string s, detail::DecodeString(*text));
  return ReadResult{.text = std::move(s), .found = true};
}

Result<bool> HostProxyStorage::Exists(const Context& ctx, const SessionPath& path) {
  auto params = ParamsWriter().Str("path", path.String()).Done();
  MOLVEK_ASSIGN_OR_RETURN(std::string reply, Call(ctx, "session.store.exists", params));
  MOLVEK_ASSIGN_OR_RETURN(detail::RawObject obj, detail::RawObject::Parse(reply));
  const auto v = obj.Get("exists");
  if (!v) return Unexpected(base::Error("session.store.exists: reply missing exists"));
  // Null counts as not there. Beyond that only the bare literals are accepted; a quoted "true"
  // still has its quotes in the raw value and ends in the error.
  if (detail::IsNullJSON(*v)) return false;
  if (*v == "true") return true;
  if (*v == "false") return false;
  return Unexpected(base::Error("session.store.exists: reply missing exists"));
}

// A null list is an empty folder. An entry without a name, or with a null one, is skipped, but any
// other malformed entry fails the whole list instead of passing on part of it.
Result<std::vector<StoredFile>> HostProxyStorage::List(const Context& ctx, const SessionPath& dir) {
  auto params = ParamsWriter().Str("dir", dir.String()).Done();
  MOLVEK_ASSIGN_OR_RETURN(std::string reply, Call(ctx, "session.store.list", params));
  MOLVEK_ASSIGN_OR_RETURN(detail::RawObject obj, detail::RawObject::Parse(reply));
  const auto missing = [] { return Unexpected(base::Error("session.store.list: reply missing files")); };
  const auto files = obj.Get("files");
  if (!files) return missing();
  std::vector<StoredFile> out;
  if (detail::IsNullJSON(*files)) return out;
  auto items = detail::DecodeRawArray(*files);
  if (!items) return missing();
  for (std::string_view item : *items) {
    auto o = detail::RawObject::Parse(item);
    if (!o) return missing();
    const auto name = o->Get("name");
    std::optional<base::SysTime> modified;
    if (const auto ms = o->Get("modified_ms"); ms && !detail::IsNullJSON(*ms)) {
      std::uint64_t v = 0;
      const auto r = std::from_chars(ms->data(), ms->data() + ms->size(), v);
      // The number must be used up to its last character: 1.5 stops at the dot and is refused, and
      // -1 does not parse as unsigned. The upper limit keeps the cast to a signed value below from
      // turning negative.
      if (r.ec != std::errc() || r.ptr != ms->data() + ms->size() ||
          v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return missing();
      }
      modified = base::FromUnixMilli(static_cast<std::int64_t>(v));
    }
    // Comes after the time was checked, so a malformed modified_ms fails the list even in an entry
    // that would be skipped for its name.
    if (!name || detail::IsNullJSON(*name)) continue;
    if (name->front() != '"') return missing();
    MOLVEK_ASSIGN_OR_RETURN(std::string n, detail::DecodeString(*name));
    out.push_back(StoredFile{.Name = std::move(n), .Modified = modified});
  }
  return out;
}

}  // namespace molvek::session
