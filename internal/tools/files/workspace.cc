/*
 * Turns a path into a write that stays inside one workspace. ResolvePath is purely lexical;
 * containment is settled in OpenWorkspaceMutation, which holds the workspace directory open and
 * names the target relative to it. SaveBackup then has to run before WriteFileAtomic, because it
 * reads the bytes the write is about to replace. Both work through the mutation's handle when they
 * get one and fall back to the plain path otherwise, and WriteRootAtomic makes the replacement in
 * either case.
 */
#include "internal/tools/files/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/tools/workspace_backup.h"

namespace molvek::tools {
namespace {

using base::Error;
using base::Result;
using base::Status;

// EXDEV is the errno openat2 itself gives when a name leads out of its root, so a caller that
// looks at the errno sees one kind of escape.
Error EscapeError(std::string_view op, std::string_view name) {
  return Error(base::Sprintf("%s %s: path escapes from parent", op, name))
      .WithDetail(std::make_shared<base::ErrnoDetail>(EXDEV, std::string(op), std::string(name)));
}

// Inode numbers repeat across file systems, so the device has to match as well.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A path that stays beneath its base: not empty, not ".", not absolute, not climbing out.
bool IsLocal(std::string_view rel) {
  // Expects a cleaned path, since only a leading ".." is looked for: "a/../../b" would pass
  // uncleaned. A name such as "..notes" is an ordinary one and is accepted.
  if (rel.empty() || rel == "." || rel.front() == '/') return false;
  return !(rel == ".." || rel.starts_with("../"));
}

Result<ConfinedDir> OpenCanonicalDirectory(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(Error("workspace must be absolute"));
  auto dir = ConfinedDir::OpenNoLinks(path);
  if (!dir && base::Is(dir.error(), base::ErrPathChanged())) return std::unexpected(Error("workspace directory changed"));
  return dir;
}

// The target relative to the directory identified by dir_st, found by climbing the target's
// lexical parents until one of them is that directory.
Result<std::string> RelativeToDirectory(const struct stat& dir_st, std::string_view target) {
  const Error outside("target is outside the bound workspace");
  const std::string clean = base::Clean(target);
  // The climb starts at the parent, so the directory itself is never accepted as its own target.
  std::string cur = base::Dir(clean);
  for (;;) {
    struct stat st {};
    // Folders are compared by identity, not by spelling, so a workspace reached under another name
    // still matches. A folder that does not exist yet fails stat and is climbed past: for
    // workspace /w and target /w/new/a.txt, /w/new is missing, /w matches, and the result is
    // "new/a.txt".
    if (::stat(cur.c_str(), &st) == 0 && SameFile(st, dir_st)) {
      auto rel = base::Rel(cur, clean);
      if (!rel || !IsLocal(*rel)) return std::unexpected(outside);
      return *rel;
    }
    std::string parent = base::Dir(cur);
    // The root is its own parent, which ends the loop.
    if (parent == cur) return std::unexpected(outside);
    cur = std::move(parent);
  }
}

std::string RandomBase32(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve(n);
  auto bytes = base::RandomBytes(n);
  // RandomBytes falls back to getrandom itself; failing both there is no secure source left.
  if (!bytes) std::abort();
  // The low five bits pick one of 32 letters; 256 is a multiple of 32, so each letter is equally
  // likely.
  for (unsigned char b : *bytes) out.push_back(kAlphabet[b & 31]);
  return out;
}

}  // namespace

std::string ResolvePath(std::string_view raw, std::string_view cwd) {
  std::string text(base::TrimSpace(raw));
  // "~bob" is not expanded and counts as a plain relative name. With no home folder known, "~" too
  // stays as text and is joined to cwd below.
  if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
    if (auto home = base::HomeDir(); home && !home->empty()) {
      text = text == "~" ? *home : base::Join(*home, std::string_view(text).substr(2));
    }
  }
  if (text.starts_with("/")) return base::Clean(text);
  std::string dir(base::TrimSpace(cwd));
  if (dir.empty()) {
    auto wd = base::Getwd();
    dir = wd ? *wd : ".";
  }
  return base::Clean(base::Join(dir, text));
}

std::string LegacyResolvePath(std::string_view path, std::string_view cwd) {
  if (path.starts_with("/")) return std::string(path);
  if (path.empty()) return std::string(cwd);
  std::string out(cwd);
  if (!out.ends_with("/")) out += "/";
  out += path;
  return out;
}

std::string WorkspaceMutation::Path() const { return base::Clean(root_.Name() + "/" + name_); }

Result<std::shared_ptr<WorkspaceMutation>> OpenWorkspaceMutation(std::string_view workspace, std::string_view target) {
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir root, OpenCanonicalDirectory(workspace));
  struct stat ws {};
  if (::fstat(root.Fd(), &ws) != 0) return std::unexpected(base::PathError("stat", root.Name(), errno));
  MOLVEK_ASSIGN_OR_RETURN(std::string name, RelativeToDirectory(ws, target));
  // Without a link, or when the target does not exist and RealPath fails, source stays equal to
  // name. If /w/a links to /w/b, name is "a" and source is "b"; a link that resolves outside the
  // workspace fails the whole call.
  std::string source = name;
  if (auto resolved = base::RealPath(target); resolved && *resolved != base::Clean(target)) {
    MOLVEK_ASSIGN_OR_RETURN(source, RelativeToDirectory(ws, *resolved));
  }
  return std::make_shared<WorkspaceMutation>(std::move(root), std::move(name), std::move(source));
}

std::string AtomicTempName() { return ".molvek-write-" + RandomBase32(26) + ".tmp"; }

Status WriteRootAtomic(const ConfinedDir& root, std::string_view name, std::string_view content, mode_t perm) {
  const std::string clean = base::Clean(name);
  const std::string dir = base::Dir(clean);
  const std::string last = base::Base(clean);
  if (last == ".." || last == "." || last == "/") return std::unexpected(EscapeError("openat", name));
  // One handle on the target's folder carries the create, the rename and any clean-up, so a
  // folder swapped meanwhile cannot split them.
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir parent, root.OpenDir(dir));
  const std::string tmp = AtomicTempName();
  const std::string tmp_name = dir == "." ? tmp : dir + "/" + tmp;
  // O_EXCL with O_NOFOLLOW makes sure the file is newly made, never one already there or reached
  // by a link. Mode 0600 keeps the content private until it is complete.
  const int fd = ::openat(parent.Fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::PathError("openat", tmp_name, errno));
  base::File f(fd, tmp_name);
  // Returns the first error; failures of the clean-up are dropped so they cannot hide it.
  auto fail = [&](Error e) -> Status {
    if (f.IsOpen()) (void)f.Close();
    ::unlinkat(parent.Fd(), tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  if (auto st = f.WriteAll(content); !st) return fail(st.error());
  // Unlike the mode given to openat, fchmod is not cut down by the umask, so the file gets exactly
  // perm.
  if (::fchmod(f.Fd(), perm) != 0) return fail(base::PathError("chmod", tmp_name, errno));
  if (auto st = f.Sync(); !st) return fail(st.error());
  if (auto st = f.Close(); !st) return fail(st.error());
  // The rename replaces the directory entry: where last is a symbolic link, the link gives way to
  // the new file and what it pointed to stays as it was.
  if (::renameat(parent.Fd(), tmp.c_str(), parent.Fd(), last.c_str()) != 0) {
    return fail(base::LinkError("renameat", tmp_name, clean, errno));
  }
  return {};
}

Status WriteFileAtomic(std::string_view path, std::string_view content, const WorkspaceMutation* mutation) {
  auto current = mutation != nullptr ? mutation->Root().Stat(mutation->Source()) : base::Stat(path);
  mode_t perm = 0644;
  if (!current) {
    // Only a missing file counts as new; any other failure stops here, before a folder or file is
    // made.
    if (!base::IsNotExist(current.error())) return std::unexpected(current.error());
  } else if (current->IsDir()) {
    return std::unexpected(Error(base::Sprintf("%s is a directory, not a regular file", path)));
  } else {
    // The mask drops the setuid, setgid and sticky bits: 04755 becomes 0755.
    perm = current->mode & 0777;
  }
  if (mutation != nullptr) {
    if (auto st = mutation->Root().MkdirAll(base::Dir(mutation->Name()), 0755); !st) {
      return std::unexpected(Error("create directories: " + st.error().Message()));
    }
    return WriteRootAtomic(mutation->Root(), mutation->Name(), content, perm);
  }
  const std::string dir = base::Dir(path);
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return std::unexpected(Error("create directories: " + st.error().Message()));
  }
  MOLVEK_ASSIGN_OR_RETURN(ConfinedDir handle, ConfinedDir::Open(dir));
  Status st = WriteRootAtomic(handle, base::Base(path), content, perm);
  (void)handle.Close();
  return st;
}

void SaveBackup(const BackupResolver& backups, std::string_view workspace, std::string_view full_path,
                const WorkspaceMutation* mutation) {
  if (!backups) return;
  std::shared_ptr<FileBackup> backup = backups(workspace);
  if (backup == nullptr) return;
  if (mutation != nullptr) {
    const ConfinedDir& root = mutation->Root();
    // The copy is filed under the mutation's Path but its bytes come from Source. The opener holds
    // root by reference, so it may run only while mutation is alive.
    const std::string source = mutation->Source();
    // Non-blocking: a pipe at the target must not hold the write up (the copy refuses it).
    (void)backup->SaveBeforeWriteFrom(mutation->Path(),
                                      [&root, source]() { return root.OpenFile(source, O_RDONLY | O_NONBLOCK); });
    return;
  }
  (void)backup->SaveBeforeWrite(full_path);
}

}  // namespace molvek::tools
