/*
 * Wraps POSIX file calls so that failures come back as Error values carrying an ErrnoDetail, which
 * the Is... helpers read back through any wrapping. File owns one descriptor and is the base for
 * whole-file reads, writes and appends. Atomic writes fill a temporary file in the target's
 * folder, sync and close it, and only then give it the final name; WriteFileAtomic prepares the
 * folder and options, and WriteAtomicAt does the steps. Folder creation, recursive removal and
 * listing follow the same error scheme.
 */
#include "internal/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "internal/base/dir_limit.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"

namespace molvek::base {

std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr || *desc == '\0') return "errno " + std::to_string(err);
  std::string text(desc);
  // Lowers the first letter only when a lower-case one follows, so "No such file or directory"
  // becomes "no such file or directory" while a leading acronym keeps its capitals.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 32);
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(msg)).WithDetail(std::make_shared<ErrnoDetail>(err, std::string(op), std::string(path)));
}

Result<std::string> RealPath(std::string_view path) {
  const std::string p(path);
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return Unexpected(PathError("realpath", p, errno));
  return std::string(resolved.get());
}

// The text names both paths, but the detail has room for one and keeps the old path.
Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(old_path).append(" ").append(new_path).append(": ").append(ErrnoText(err));
  return Error(std::move(msg)).WithDetail(std::make_shared<ErrnoDetail>(err, std::string(op), std::string(old_path)));
}

Error SyscallError(std::string_view op, int err) {
  std::string msg;
  msg.append(op).append(": ").append(ErrnoText(err));
  return Error(std::move(msg)).WithDetail(std::make_shared<ErrnoDetail>(err, std::string(op), std::string()));
}

Error ErrnoError(int err) {
  return Error(ErrnoText(err)).WithDetail(std::make_shared<ErrnoDetail>(err, std::string(), std::string()));
}

// Takes the outermost ErrnoDetail on the cause chain; 0 means there is none, so it matches none of
// the checks below.
int ErrnoOf(const Error& err) {
  const auto* d = As<ErrnoDetail>(err);
  return d == nullptr ? 0 : d->Errno();
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

bool IsExist(const Error& err) {
  const int e = ErrnoOf(err);
  // ENOTEMPTY counts too: it is what renaming onto, or removing, a folder with content can report.
  return e == EEXIST || e == ENOTEMPTY;
}

bool IsPermission(const Error& err) {
  const int e = ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

const Error& ErrSizeLimit() {
  // One object for the whole process, since Is() compares identity and not text.
  static const Error e("size limit exceeded");
  return e;
}

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }
bool DirEntry::IsDir() const { return S_ISDIR(type); }

namespace {

FileInfo InfoFrom(const struct stat& st, std::string_view path) {
  FileInfo info;
  info.name = Base(path);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.mod_time = SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

std::string Str(std::string_view s) { return std::string(s); }

}  // namespace

// The source is set to -1 so that exactly one of the two objects closes the descriptor.
File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  // A close error is lost here; code that must know whether its writes succeeded calls Close()
  // itself.
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::Open(std::string_view path, int flags, mode_t mode) {
  std::string p = Str(path);
  int fd;
  do {
    // O_CLOEXEC is added whatever the caller passes, so the descriptor does not leak into programs
    // started with exec. An open interrupted by a signal is tried again.
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(PathError("open", p, errno));
  return File(fd, std::move(p));
}

Result<File> File::OpenRead(std::string_view path) { return Open(path, O_RDONLY); }

Result<File> File::Create(std::string_view path, mode_t mode) { return Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

// A write may take only part of the data: if 4 of 10 bytes are accepted, the loop goes on with the
// other 6. Empty data succeeds without a system call.
Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(PathError("write", path_, errno));
    }
    // write(2) returning 0 for a non-empty buffer means no progress will come (Go reports
    // io.ErrShortWrite); never spin on it.
    if (n == 0) return Unexpected(PathError("write", path_, EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Returns what one read delivers, which can be less than the buffer holds. 0 means end of file, or
// an empty buffer.
Result<std::size_t> File::Read(std::span<char> buf) {
  while (true) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Unexpected(PathError("read", path_, errno));
  }
}

// Reads from the current position to the end. With max_bytes 10 the buffer may grow to 11: a file
// of 10 bytes ends with n = 10 and passes, and one of 20 stops at n = 11 and fails with
// ErrSizeLimit() as cause.
Result<std::string> File::ReadAll(std::size_t max_bytes) {
  // One byte more than allowed tells a file of exactly max_bytes from a larger one.
  const std::size_t limit = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  std::size_t initial = 4096;
  struct stat st;
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The extra byte leaves room for the read that returns 0: a file of 100 bytes gets a buffer of
    // 101 and is done without growing. The size is only a starting guess, as the file may change
    // and pipes or some special files report none.
    initial = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string out;
  out.resize(std::min(initial, limit));
  std::size_t n = 0;
  while (true) {
    if (n == out.size()) {
      if (n >= limit) break;
      // Doubling keeps the copying cost in proportion to the data, and limit caps the growth.
      out.resize(std::min(std::max<std::size_t>(out.size() * 2, 4096), limit));
    }
    MOLVEK_ASSIGN_OR_RETURN(std::size_t got, Read(std::span<char>(out.data() + n, out.size() - n)));
    if (got == 0) break;
    n += got;
  }
  if (n > max_bytes) {
    return Unexpected(
        Error(Sprintf("read %s: file is larger than %d bytes", path_, max_bytes)).WithCause(ErrSizeLimit()));
  }
  out.resize(n);
  return out;
}

Status File::Sync() {
  if (::fsync(fd_) != 0) return Unexpected(PathError("sync", path_, errno));
  return OkStatus();
}

Result<FileInfo> File::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Unexpected(PathError("stat", path_, errno));
  return InfoFrom(st, path_);
}

Status File::Close() {
  if (fd_ < 0) return Unexpected(PathError("close", path_, EBADF));
  // Cleared before the call so that the destructor cannot close the same number again, which by
  // then may belong to another file. A second Close() reports EBADF.
  const int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return Unexpected(PathError("close", path_, errno));
  return OkStatus();
}

// Hands the descriptor to the caller, who must close it; this object then counts as closed.
int File::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<std::string> ReadFile(std::string_view path, std::size_t max_bytes) {
  MOLVEK_ASSIGN_OR_RETURN(File f, File::OpenRead(path));
  return f.ReadAll(max_bytes);
}

// Truncates the target before writing, so a failure midway leaves it incomplete. WriteFileAtomic
// keeps the old content until the new is ready.
Status WriteFile(std::string_view path, std::string_view data, mode_t mode) {
  MOLVEK_ASSIGN_OR_RETURN(File f, File::Create(path, mode));
  MOLVEK_RETURN_IF_ERROR(f.WriteAll(data));
  return f.Close();
}

namespace {

std::string DefaultTempPath(std::string_view path) {
  std::string suffix;
  if (auto bytes = RandomBytes(8)) {
    suffix = HexLower(*bytes);
  } else {
    // Without random bytes, the clock reading and the counter keep names within this process
    // apart, and the process id separates processes.
    static std::atomic<std::uint64_t> counter{0};
    suffix = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
             std::to_string(counter.fetch_add(1));
  }
  return Str(path) + ".tmp." + std::to_string(::getpid()) + "." + suffix;
}

}  // namespace

Status WriteAtomicAt(int dir_fd, std::string_view dir_path, std::string_view name, std::string_view data,
                     const AtomicWriteAt& w) {
  // The lambda holds only a view of data, which is enough because fill runs before this call
  // returns.
  return WriteAtomicAt(dir_fd, dir_path, name, [data](File& f) { return f.WriteAll(data); }, w);
}

// Creates the temporary file, sets its mode, fills, syncs and closes it, then renames or links it
// to name. w.step is called after each stage and can stop the write by returning an error. A
// failure before the final name is in place removes the temporary file and leaves an existing
// target as it was.
Status WriteAtomicAt(int dir_fd, std::string_view dir_path_in, std::string_view name_in,
                     const std::function<Status(File&)>& fill, const AtomicWriteAt& w) {
  const std::string dir_path = Str(dir_path_in);
  const std::string name = Str(name_in);
  auto step = [&](AtomicWriteStep s) -> Status { return w.step ? w.step(s) : OkStatus(); };
  constexpr int kMaxDraws = 10000;
  std::string temp;
  int fd = -1;
  for (int attempt = 1; fd < 0; ++attempt) {
    std::string drawn = w.temp_name();
    // A generator that gives the same name twice in a row is taken to be fixed, so its EEXIST is
    // reported at once instead of being retried up to kMaxDraws times.
    const bool repeated = attempt > 1 && drawn == temp;
    temp = std::move(drawn);
    do {
      // O_EXCL guarantees a new file: an existing one, or a symbolic link under that name, fails
      // with EEXIST and leads to another draw.
      fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, w.mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && (errno != EEXIST || repeated || attempt >= kMaxDraws)) {
      return Unexpected(PathError(w.create_verb, Join(dir_path, temp), errno));
    }
  }
  File file(fd, Join(dir_path, temp));
  bool temp_exists = true;
  auto fail = [&](const Error& err) -> Status {
    if (file.IsOpen()) (void)file.Close();
    if (temp_exists) ::unlinkat(dir_fd, temp.c_str(), 0);
    return Unexpected(err);
  };
#define MOLVEK_ATOMIC_STEP_(expr)       \
  do {                                  \
    auto st_ = (expr);                  \
    if (!st_) return fail(st_.error()); \
  } while (0)
  MOLVEK_ATOMIC_STEP_(step(AtomicWriteStep::kCreateTemp));
  // The mode given to openat is reduced by the umask, whereas fchmod sets these bits exactly.
  if (w.chmod && ::fchmod(file.Fd(), *w.chmod) != 0) return fail(PathError("chmod", file.Path(), errno));
  // The step also runs when the mode was to be kept but there was no old file to take it from.
  if (w.chmod || w.keeps_mode) MOLVEK_ATOMIC_STEP_(step(AtomicWriteStep::kChmod));
  MOLVEK_ATOMIC_STEP_(fill(file));
  MOLVEK_ATOMIC_STEP_(step(AtomicWriteStep::kWrite));
  // The data must reach the disk before the name does; otherwise a crash could leave the final
  // name on an empty or partial file.
  MOLVEK_ATOMIC_STEP_(file.Sync());
  MOLVEK_ATOMIC_STEP_(step(AtomicWriteStep::kSync));
  // Closing before the rename lets an error that shows up only at close still stop the
  // replacement.
  MOLVEK_ATOMIC_STEP_(file.Close());
  MOLVEK_ATOMIC_STEP_(step(AtomicWriteStep::kClose));
  if (w.before_rename) MOLVEK_ATOMIC_STEP_(w.before_rename());
  MOLVEK_ATOMIC_STEP_(step(AtomicWriteStep::kBeforeRename));
  const std::string target = Join(dir_path, name);
  if (w.replace) {
    // The rename swaps the target in one step, so a reader opening name gets either the old file
    // or the new one.
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
      return fail(LinkError("rename", Join(dir_path, temp), target, errno));
    }
  } else {
    // A hard link fails with EEXIST when name is taken, which makes this a create-only write
    // without a separate check that could race. The temporary name is then just a second link to
    // be dropped.
    if (::linkat(dir_fd, temp.c_str(), dir_fd, name.c_str(), 0) != 0) {
      return fail(LinkError("link", Join(dir_path, temp), target, errno));
    }
    ::unlinkat(dir_fd, temp.c_str(), 0);
  }
  temp_exists = false;
#undef MOLVEK_ATOMIC_STEP_
  // From here on the new file is in place, so errors are returned without cleaning up: a failure
  // no longer means that the target is unchanged.
  MOLVEK_RETURN_IF_ERROR(step(AtomicWriteStep::kRename));
  if (w.sync_dir) {
    // Opens the folder again for reading because dir_fd may be an O_PATH descriptor, as in
    // WriteFileAtomic, and fsync refuses those. The sync makes the new name itself survive a
    // crash.
    File synced(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir_path);
    if (!synced.IsOpen()) return Unexpected(PathError("open", dir_path, errno));
    MOLVEK_RETURN_IF_ERROR(synced.Sync());
    MOLVEK_RETURN_IF_ERROR(synced.Close());
  }
  return step(AtomicWriteStep::kSyncDir);
}

Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode, const WriteFileOptions& options) {
  const std::string target = Str(path);
  const std::string dir_path = Dir(target);
  if (options.create_dirs) MOLVEK_RETURN_IF_ERROR(MkdirAll(dir_path, options.dir_mode));
  // Holding the folder open ties the later steps to this very folder, even if its path is renamed
  // meanwhile. O_PATH asks for no read permission on it.
  File dir(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), dir_path);
  if (!dir.IsOpen()) return Unexpected(PathError("open", dir_path, errno));
  AtomicWriteAt w{.mode = mode, .sync_dir = options.sync_dir, .before_rename = options.before_rename,
                  .step = options.fault};
  // Just the last element of the chosen path is used, so the temporary file lies in the target's
  // folder. Rename and link do not work across file systems.
  w.temp_name = [&] { return Base(options.temp_path ? options.temp_path(target) : DefaultTempPath(target)); };
  if (options.keep_mode) {
    w.keeps_mode = true;
    struct stat st;
    // Flag 0 follows a symbolic link, so the mode is that of the file it points to. The mask drops
    // the file type: 0100640 becomes 0640. A missing target is fine and gets options.mode less the
    // umask.
    if (::fstatat(dir.Fd(), Base(target).c_str(), &st, 0) == 0) {
      w.chmod = st.st_mode & 07777;
    } else if (errno != ENOENT) {
      return Unexpected(PathError("stat", target, errno));
    }
  }
  return WriteAtomicAt(dir.Fd(), dir_path, Base(target), data, w);
}

Status AppendFile(std::string_view path, std::string_view data, const AppendOptions& options) {
  if (options.create_dirs) MOLVEK_RETURN_IF_ERROR(MkdirAll(Dir(path), options.dir_mode));
  // O_APPEND makes the kernel place each write at the current end of the file, also when others
  // append to it.
  MOLVEK_ASSIGN_OR_RETURN(File f, File::Open(path, O_WRONLY | O_CREAT | O_APPEND, options.mode));
  MOLVEK_RETURN_IF_ERROR(f.WriteAll(data));
  if (options.sync) MOLVEK_RETURN_IF_ERROR(f.Sync());
  MOLVEK_RETURN_IF_ERROR(f.Close());
  // Syncing the file does not cover its folder entry, so a newly created file needs this to be
  // found after a crash.
  if (options.sync_dir) MOLVEK_RETURN_IF_ERROR(SyncDir(Dir(path)));
  return OkStatus();
}

Status Mkdir(std::string_view path, mode_t mode) {
  const std::string p = Str(path);
  if (::mkdir(p.c_str(), mode) != 0) return Unexpected(PathError("mkdir", p, errno));
  return OkStatus();
}

Result<std::string> MkdirTemp(std::string_view prefix) {
  // An unset or empty TMPDIR means /tmp.
  const char* env = std::getenv("TMPDIR");
  std::string tmpl = Join(env != nullptr && *env != '\0' ? std::string_view(env) : std::string_view("/tmp"),
                          Str(prefix) + "XXXXXX");
  // mkdtemp replaces the X's in tmpl itself, so on success tmpl is the path of the new folder.
  if (::mkdtemp(tmpl.data()) == nullptr) return Unexpected(PathError("mkdirtemp", tmpl, errno));
  return tmpl;
}

Status MkdirAll(std::string_view path, mode_t mode) {
  const std::string p = Str(path);
  struct stat st;
  // Follows links, so a link to a folder counts as an existing one; anything else in the way gives
  // ENOTDIR.
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Unexpected(PathError("mkdir", p, ENOTDIR));
  }
  // Make the parent first: skip trailing slashes, then the last element.
  size_t i = p.size();
  while (i > 0 && p[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && p[j - 1] != '/') --j;
  // For "/a/b/c/" i is 6 and j is 5, so the parent is "/a/b". The recursion ends when an existing
  // folder is found or j is at most 1, as for "/a" or "a", where no parent is left to make.
  if (j > 1) MOLVEK_RETURN_IF_ERROR(MkdirAll(std::string_view(p).substr(0, j - 1), mode));
  if (::mkdir(p.c_str(), mode) != 0) {
    // Saved because the lstat below may overwrite errno.
    const int err = errno;
    // Somebody else may have made it meanwhile.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return Unexpected(PathError("mkdir", p, err));
  }
  return OkStatus();
}

// Deletes name relative to the open folder dirfd, with full serving only for error texts. Tries a
// plain unlink first, which handles files and links; a folder is opened, emptied by recursion and
// then removed. Something already gone counts as success. The first failure ends the work, leaving
// the remaining entries in place. One descriptor stays open for each level of depth.
Status RemoveAllAt(int dirfd, const std::string& name, const std::string& full) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return OkStatus();
  const int unlink_err = errno;
  // These are the errors unlink can give for a folder; the others are final.
  if (unlink_err != EISDIR && unlink_err != EPERM && unlink_err != EACCES) {
    return Unexpected(PathError("unlinkat", full, unlink_err));
  }
  // O_NOFOLLOW keeps the recursion from entering a link and deleting what lies behind it.
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return OkStatus();
    // Not a folder after all: the unlink's failure is the one that matters.
    if (errno == ENOTDIR || errno == ELOOP) return Unexpected(PathError("unlinkat", full, unlink_err));
    return Unexpected(PathError("openfdat", full, errno));
  }
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return Unexpected(PathError("fdopendir", full, err));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) return Unexpected(PathError("readdirent", full, errno));
  // The names were collected first because deleting entries while reading a folder can disturb the
  // listing. dir stays open as the base for the recursive calls.
  for (const std::string& n : names) MOLVEK_RETURN_IF_ERROR(RemoveAllAt(::dirfd(dir), n, full + "/" + n));
  closer.reset();
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Unexpected(PathError("unlinkat", full, errno));
  }
  return OkStatus();
}

Status RemoveAll(std::string_view path) {
  if (path.empty()) return OkStatus();
  // As in Go: removing "." or ".." would pull the folder out from under its users.
  const std::string base = Base(path);
  if (base == "." || base == ".." || base == "/") return Unexpected(PathError("RemoveAll", path, EINVAL));
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return RemoveAllAt(AT_FDCWD, base, Str(path));
  // "a/b/" is trimmed to "a/b" and gives the parent "a"; for "/x" the slash is at 0 and the parent
  // is "/". Without a slash the removal works from the current folder.
  const std::string parent = slash == 0 ? "/" : Str(p.substr(0, slash));
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // No parent means nothing to remove, which is success.
    if (errno == ENOENT) return OkStatus();
    return Unexpected(PathError("open", parent, errno));
  }
  Status st = RemoveAllAt(fd, base, Str(p));
  ::close(fd);
  return st;
}

// Tries unlink, then rmdir, so it takes files and empty folders without asking first which it is.
Status Remove(std::string_view path) {
  const std::string p = Str(path);
  if (::unlink(p.c_str()) == 0) return OkStatus();
  int err = errno;
  if (::rmdir(p.c_str()) == 0) return OkStatus();
  // ENOTDIR from rmdir says that path is no folder, so unlink's error is the telling one.
  // Otherwise rmdir's is kept: a folder with content reports ENOTEMPTY and not EISDIR.
  if (errno != ENOTDIR) err = errno;
  return Unexpected(PathError("remove", p, err));
}

Status Rename(std::string_view old_path, std::string_view new_path) {
  const std::string o = Str(old_path), n = Str(new_path);
  if (::rename(o.c_str(), n.c_str()) != 0) return Unexpected(LinkError("rename", o, n, errno));
  return OkStatus();
}

Status SyncDir(std::string_view path) {
  // An empty path stands for the current folder.
  MOLVEK_ASSIGN_OR_RETURN(File dir, File::Open(path.empty() ? "." : path, O_RDONLY | O_DIRECTORY));
  MOLVEK_RETURN_IF_ERROR(dir.Sync());
  return dir.Close();
}

Result<FileInfo> Stat(std::string_view path) {
  const std::string p = Str(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Unexpected(PathError("stat", p, errno));
  return InfoFrom(st, p);
}

Result<FileInfo> Lstat(std::string_view path) {
  const std::string p = Str(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Unexpected(PathError("lstat", p, errno));
  return InfoFrom(st, p);
}

// Follows links, so a link to a missing file gives false. Errors other than ENOENT, such as a
// denied folder, are returned because they leave the answer open.
Result<bool> Exists(std::string_view path) {
  auto info = Stat(path);
  if (info) return true;
  if (IsNotExist(info.error())) return false;
  return Unexpected(info.error());
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  return ReadDirAtMost(path, std::numeric_limits<std::size_t>::max());
}

Result<std::vector<DirEntry>> ReadDirAtMost(std::string_view path, std::size_t max_entries) {
  MOLVEK_ASSIGN_OR_RETURN(File f, File::Open(path, O_RDONLY | O_DIRECTORY));
  DIR* dir = ::fdopendir(f.Fd());
  if (dir == nullptr) return Unexpected(PathError("fdopendir", path, errno));
  // Released only after fdopendir has succeeded: before that f must close the descriptor,
  // afterwards closedir does, and closing it twice has to be avoided.
  f.Release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<DirEntry> entries;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") {
      errno = 0;
      continue;
    }
    DirEntry entry{std::string(n), 0};
    // Translates the listing's type into mode bits, which spares a stat for each entry.
    switch (e->d_type) {
      case DT_DIR:
        entry.type = S_IFDIR;
        break;
      case DT_REG:
        entry.type = S_IFREG;
        break;
      case DT_LNK:
        entry.type = S_IFLNK;
        break;
      case DT_FIFO:
        entry.type = S_IFIFO;
        break;
      case DT_SOCK:
        entry.type = S_IFSOCK;
        break;
      case DT_CHR:
        entry.type = S_IFCHR;
        break;
      case DT_BLK:
        entry.type = S_IFBLK;
        break;
      default: {
        struct stat st;
        // Some file systems do not report a type, so the entry is looked up, without following a
        // link.
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.type = st.st_mode & S_IFMT;
      }
    }
    entries.push_back(std::move(entry));
    // Checked after adding, so a max_entries of 0 still tells an empty folder from one with
    // content.
    if (entries.size() > max_entries) break;
    errno = 0;
  }
  if (errno != 0) return Unexpected(PathError("readdirent", path, errno));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace molvek::base
