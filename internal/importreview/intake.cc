#include "internal/importreview/intake.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strconv.h"
#include "internal/base/strings.h"
#include "internal/storefs/storefs.h"
#include "internal/storefs/zip_reader.h"

namespace molvek::importreview {

namespace {

constexpr std::size_t kChunk = 65536;

std::mutex g_hook_mu;
std::function<void(std::string_view)> g_read_hook;

void readHook(std::string_view path) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_read_hook;
  }
  if (hook) hook(path);
}

}  // namespace

void SetSnapshotReadHookForTest(std::function<void(std::string_view path)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_read_hook = std::move(hook);
}

base::Error codedErr(std::string_view code) { return codedErr(code, std::string(code)); }

base::Error codedErr(std::string_view code, std::string message) {
  auto detail = std::make_shared<CodedError>();
  detail->Code = std::string(code);
  detail->Message = message;
  return base::Error(std::move(message)).WithCode(std::string(code)).WithDetail(std::move(detail));
}

std::string ErrorCode(const base::Error& err) {
  const auto* c = base::As<CodedError>(err);
  return c != nullptr ? c->Code : "";
}

namespace {
std::unexpected<base::Error> coded(std::string_view code) { return base::Unexpected(codedErr(code)); }
}  // namespace

Limits normalizeLimits(const std::optional<Limits>& limits) {
  if (!limits) return DefaultLimits;
  // A caller may ask for less than the service allows, never more: a blank or larger limit is
  // the service's own.
  const auto cap = [](std::int64_t asked, std::int64_t own) { return asked <= 0 || asked > own ? own : asked; };
  Limits l = *limits;
  l.MaxArchiveBytes = cap(l.MaxArchiveBytes, DefaultLimits.MaxArchiveBytes);
  l.MaxEntries = cap(l.MaxEntries, DefaultLimits.MaxEntries);
  l.MaxFileBytes = cap(l.MaxFileBytes, DefaultLimits.MaxFileBytes);
  l.MaxTotalBytes = cap(l.MaxTotalBytes, DefaultLimits.MaxTotalBytes);
  l.MaxDepth = cap(l.MaxDepth, DefaultLimits.MaxDepth);
  return l;
}

base::Status resourceBudget::reserve(std::string_view relative_path, std::int64_t size) {
  std::int64_t depth = 0;
  bool in_piece = false;
  for (char c : relative_path) {
    if (c == '/' || c == '\\') {
      in_piece = false;
    } else if (!in_piece) {
      in_piece = true;
      ++depth;
    }
  }
  if (depth > limits.MaxDepth) return coded("IMPORT_REVIEW_MAX_DEPTH_EXCEEDED");
  if (++entries > limits.MaxEntries) return coded("IMPORT_REVIEW_MAX_ENTRIES_EXCEEDED");
  if (size > limits.MaxFileBytes) return coded("IMPORT_REVIEW_MAX_FILE_SIZE_EXCEEDED");
  // Sizes are at most MaxFileBytes here, so the sum cannot overflow before it is refused.
  totalBytes += size;
  if (totalBytes > limits.MaxTotalBytes) return coded("IMPORT_REVIEW_MAX_TOTAL_SIZE_EXCEEDED");
  return base::OkStatus();
}

bool isPathInside(std::string_view parent, std::string_view target) {
  auto p = base::Abs(parent);
  auto t = base::Abs(target);
  if (!p || !t) return false;
  auto rel = base::Rel(base::Clean(*p), base::Clean(*t));
  if (!rel) return false;
  if (*rel == ".") return true;
  return !(*rel == ".." || rel->starts_with("../") || rel->starts_with("/"));
}

base::Status assertResolvedPathInside(std::string_view root_real_dir, std::string_view candidate) {
  MOLVEK_ASSIGN_OR_RETURN(auto resolved, base::EvalSymlinks(candidate));
  if (!isPathInside(root_real_dir, resolved)) return coded("IMPORT_REVIEW_PATH_ESCAPE");
  return base::OkStatus();
}

std::string systemTempDir() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
}

namespace {

bool isLinkRefusal(const base::Error& err) {
  return base::ErrnoOf(err) == ELOOP ||
         base::ToLower(err.Message()).find("too many levels of symbolic links") != std::string::npos;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

base::Result<struct stat> lstatRaw(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Unexpected(base::PathError("lstat", path, errno));
  return st;
}

base::Result<base::File> openRead(const std::string& path, bool no_follow) {
  // O_NONBLOCK: a FIFO swapped in after the status check cannot hold the open.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (no_follow) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return base::Unexpected(base::PathError("open", path, errno));
  return base::File(fd, path);
}

}  // namespace

base::Result<std::string> readImportArchive(std::string_view archive_path, const Limits& limits) {
  const std::string path(archive_path);
  MOLVEK_ASSIGN_OR_RETURN(auto st, lstatRaw(path));
  if (S_ISLNK(st.st_mode)) return coded("IMPORT_REVIEW_SYMLINK_NOT_ALLOWED");
  if (!S_ISREG(st.st_mode)) return coded("IMPORT_REVIEW_UNSUPPORTED_FILE_TYPE");
  auto abs = base::Abs(path);
  if (!abs) return base::Unexpected(abs.error());
  MOLVEK_ASSIGN_OR_RETURN(auto parent, base::EvalSymlinks(base::Dir(*abs)));
  MOLVEK_RETURN_IF_ERROR(assertResolvedPathInside(parent, path));
  auto file = openRead(path, true);
  if (!file) {
    if (base::ErrnoOf(file.error()) == EINVAL || isLinkRefusal(file.error())) {
      return coded("IMPORT_REVIEW_SYMLINK_NOT_ALLOWED");
    }
    return base::Unexpected(file.error());
  }
  struct stat fst {};
  if (::fstat(file->Fd(), &fst) != 0) return base::Unexpected(base::PathError("stat", path, errno));
  if (!S_ISREG(fst.st_mode)) return coded("IMPORT_REVIEW_UNSUPPORTED_FILE_TYPE");
  if (fst.st_size > limits.MaxArchiveBytes) return coded("IMPORT_REVIEW_MAX_ARCHIVE_SIZE_EXCEEDED");
  std::string out;
  out.reserve(static_cast<std::size_t>(fst.st_size));
  std::array<char, kChunk> buf;
  for (;;) {
    auto n = file->Read(buf);
    if (!n) return base::Unexpected(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
    if (static_cast<std::int64_t>(out.size()) > fst.st_size) return coded("IMPORT_REVIEW_SOURCE_CHANGED");
  }
  return out;
}

const base::Error& ErrTargetNotEmpty() {
  static const base::Error e("target_dir must be a new or empty folder");
  return e;
}

namespace {

struct plannedEntry {
  const storefs::ZipEntry* entry = nullptr;
  std::string relPath;  // the cleaned name, beneath the target
  std::string outputPath;
  bool isDir = false;
};

// The target must be missing or an empty real folder.
base::Status checkNewTarget(const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::OkStatus();
    return base::Unexpected(base::PathError("lstat", target, errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Unexpected(ErrTargetNotEmpty());
  auto entries = base::ReadDir(target);
  if (!entries) return base::Unexpected(entries.error());
  if (!entries->empty()) return base::Unexpected(ErrTargetNotEmpty());
  return base::OkStatus();
}

base::Status extractPhases(const std::string& archive_path, const std::string& target, const Limits& limits) {
  // Read.
  MOLVEK_ASSIGN_OR_RETURN(auto bytes, readImportArchive(archive_path, limits));
  auto zip = storefs::ZipReader::OpenMemory(std::move(bytes));
  if (!zip) {
    if (base::Is(zip.error(), storefs::ErrZipReaderUnavailable())) return base::Unexpected(zip.error());
    return coded("IMPORT_REVIEW_INVALID_ZIP_ENTRY");
  }

  // Plan.
  resourceBudget budget{.limits = limits};
  std::vector<plannedEntry> plan;
  // Two entries that name one path after cleaning ("pkg/./CLAUDE.md" after "pkg/CLAUDE.md"),
  // or a file that is also a folder, would let the second write over what the first showed.
  storefs::EntryClaims claims;
  for (const auto& e : zip->Entries()) {
    const std::string& name = e.Name;
    if (name.empty() || (name.size() > 1 && name[1] == ':')) return coded("IMPORT_REVIEW_ZIP_PATH_ESCAPE");
    // The stores' verdict on the name, so an archive reviewed here installs there as it was shown.
    auto judged = storefs::CleanEntryName(name);
    if (!judged) {
      if (base::Is(judged.error(), storefs::ErrEntryNameNotUTF8())) return coded("IMPORT_REVIEW_INVALID_ZIP_ENTRY");
      return coded("IMPORT_REVIEW_ZIP_PATH_ESCAPE");
    }
    const std::uint32_t type = e.TypeBits();
    const bool dir_by_mode = type == S_IFDIR || e.Name.ends_with('/');
    const std::string& cleaned = *judged;
    if (cleaned.empty() && dir_by_mode) continue;
    if (cleaned.empty()) return coded("IMPORT_REVIEW_ZIP_PATH_ESCAPE");
    if (type == S_IFLNK) return coded("IMPORT_REVIEW_SYMLINK_NOT_ALLOWED");
    std::string out = base::Join(target, cleaned);
    if (!isPathInside(target, out)) return coded("IMPORT_REVIEW_ZIP_PATH_ESCAPE");
    // Refused as the system would refuse it at the write, but before anything is written.
    if (storefs::PathTooLong(out)) return base::Unexpected(base::PathError("open", out, ENAMETOOLONG));
    const bool is_dir = name.ends_with('/') || dir_by_mode;
    if (static_cast<std::int64_t>(e.Size) < 0) return coded("IMPORT_REVIEW_INVALID_ZIP_ENTRY");
    MOLVEK_RETURN_IF_ERROR(budget.reserve(cleaned, is_dir ? 0 : static_cast<std::int64_t>(e.Size)));
    if (!claims.Claim(cleaned, is_dir)) return coded("IMPORT_REVIEW_INVALID_ZIP_ENTRY");
    plan.push_back({.entry = &e, .relPath = cleaned, .outputPath = std::move(out), .isDir = is_dir});
  }

  // Write: every write goes through a handle on the target, so a link cannot lead it out.
  MOLVEK_RETURN_IF_ERROR(base::MkdirAll(target, 0755));
  MOLVEK_ASSIGN_OR_RETURN(auto root, base::ConfinedDir::Open(target));
  std::int64_t written = 0;
  for (const auto& p : plan) {
    if (p.isDir) {
      MOLVEK_RETURN_IF_ERROR(root.MkdirAll(p.relPath, 0755));
      continue;
    }
    if (const std::string parent = base::Dir(p.relPath); parent != ".") {
      MOLVEK_RETURN_IF_ERROR(root.MkdirAll(parent, 0755));
    }
    MOLVEK_ASSIGN_OR_RETURN(auto out, root.OpenFile(p.relPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
    // Inflated straight into the file: the file and total limits hold on every chunk, so a
    // bomb stops at the first byte past them and no entry is ever whole in memory.
    base::Status limit = base::OkStatus();
    auto read = zip->ReadTo(*p.entry, static_cast<std::size_t>(limits.MaxFileBytes),
                            [&](std::string_view chunk) -> base::Status {
                              const auto n = static_cast<std::int64_t>(chunk.size());
                              if (written + n > limits.MaxTotalBytes) {
                                limit = coded("IMPORT_REVIEW_MAX_TOTAL_SIZE_EXCEEDED");
                                return limit;
                              }
                              MOLVEK_RETURN_IF_ERROR(out.WriteAll(chunk));
                              written += n;
                              return base::OkStatus();
                            });
    auto closed = out.Close();
    if (!read) {
      if (!limit) return limit;
      if (base::Is(read.error(), base::ErrSizeLimit())) return coded("IMPORT_REVIEW_MAX_FILE_SIZE_EXCEEDED");
      if (base::ErrnoOf(read.error()) != 0) return read;  // the disk's own fault, not the archive's
      // Data that fails its CRC or its declared length is a fault of the archive like any other.
      return coded("IMPORT_REVIEW_INVALID_ZIP_ENTRY");
    }
    if (!closed) return closed;
  }

  // Check.
  return validateExtractedTree(target, limits);
}

base::Status validateLevel(const std::string& dir, const std::string& rel, resourceBudget& budget) {
  MOLVEK_ASSIGN_OR_RETURN(auto entries, base::ReadDir(dir));
  for (const auto& e : entries) {
    if (e.type == S_IFLNK) return coded("IMPORT_REVIEW_SYMLINK_NOT_ALLOWED");
    const std::string path = base::Join(dir, e.name);
    const std::string entry_rel = rel.empty() ? e.name : rel + "/" + e.name;
    MOLVEK_ASSIGN_OR_RETURN(auto st, lstatRaw(path));
    if (S_ISLNK(st.st_mode)) return coded("IMPORT_REVIEW_SYMLINK_NOT_ALLOWED");
    if (S_ISDIR(st.st_mode)) {
      MOLVEK_RETURN_IF_ERROR(budget.reserve(entry_rel, 0));
      MOLVEK_RETURN_IF_ERROR(validateLevel(path, entry_rel, budget));
      continue;
    }
    if (!S_ISREG(st.st_mode)) return coded("IMPORT_REVIEW_UNSUPPORTED_FILE_TYPE");
    MOLVEK_RETURN_IF_ERROR(budget.reserve(entry_rel, st.st_size));
  }
  return base::OkStatus();
}

// Removes the target and all below it without following a link on the way.
void removeTarget(const std::string& target) {
  auto abs = base::Abs(target);
  if (!abs) return;
  const std::string clean = base::Clean(*abs);
  if (clean == "/") return;
  (void)base::RemoveAllBeneath(base::Dir(clean), base::Base(clean));
}

}  // namespace

base::Status validateExtractedTree(std::string_view root, const Limits& limits) {
  resourceBudget budget{.limits = limits};
  return validateLevel(std::string(root), "", budget);
}

base::Status ExtractZipToTemp(std::string_view archive_path, std::string_view target_dir,
                              const std::optional<Limits>& limits) {
  const std::string target(target_dir);
  // Only a folder this call creates or finds empty is removed on failure.
  MOLVEK_RETURN_IF_ERROR(checkNewTarget(target));
  auto st = extractPhases(std::string(archive_path), target, normalizeLimits(limits));
  if (!st) removeTarget(target);
  return st;
}

namespace {

struct snapshotCopyContext {
  std::string rootDir;
  std::string rootRealDir;
  bool noFollowSupported = true;
  bool refuseHardLinks = false;
  resourceBudget budget;
  // The copy's root: every name is made beneath it, so no link planted in the copy leads out.
  std::optional<base::ConfinedDir> out;
};

struct digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  digest() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~digest() { EVP_MD_CTX_free(ctx); }
  void update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    return base::HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
  }
};

// A name as it stands in a manifest line: as it is when plain, else Go-quoted, so no name (a
// line break, a quote, a byte that is no UTF-8) can make two trees give one manifest.
std::string manifestName(const std::string& rel) {
  std::string quoted = base::Quote(rel);
  if (!rel.starts_with('"') && quoted.size() == rel.size() + 2) return rel;
  return quoted;
}

base::Status copyOneFile(const std::string& src, const std::string& rel, const std::string& fs_rel,
                         const struct stat& before, base::File& in, snapshotCopyContext& c,
                         std::vector<std::string>& lines) {
  struct stat opened {};
  if (::fstat(in.Fd(), &opened) != 0) return base::Unexpected(base::PathError("stat", src, errno));
  if (!S_ISREG(opened.st_mode)) return coded("IMPORT_REVIEW_UNSUPPORTED_FILE_TYPE");
  // A second name of the file lies outside the folder: what is written there after the check
  // would change the copy's source.
  if (c.refuseHardLinks && opened.st_nlink > 1) return coded("IMPORT_REVIEW_SNAPSHOT_CHANGED");
  MOLVEK_RETURN_IF_ERROR(c.budget.reserve(rel, opened.st_size));
  if (!c.noFollowSupported) {
    MOLVEK_ASSIGN_OR_RETURN(auto after, lstatRaw(src));
    if (S_ISLNK(after.st_mode) || !sameFile(before, opened) || !sameFile(before, after)) {
      return coded("IMPORT_REVIEW_SOURCE_CHANGED");
    }
    MOLVEK_RETURN_IF_ERROR(assertResolvedPathInside(c.rootRealDir, src));
  }
  // No destination: the tree is only measured, for its manifest.
  base::File out;
  if (c.out) {
    MOLVEK_ASSIGN_OR_RETURN(out, c.out->OpenFile(fs_rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
  }
  digest d;
  std::array<char, kChunk> buf;
  std::int64_t total = 0;
  for (;;) {
    auto n = in.Read(buf);
    if (!n) return base::Unexpected(n.error());
    if (*n == 0) break;
    total += static_cast<std::int64_t>(*n);
    if (total > opened.st_size) return coded("IMPORT_REVIEW_SOURCE_CHANGED");
    if (c.out) MOLVEK_RETURN_IF_ERROR(out.WriteAll(std::string_view(buf.data(), *n)));
    d.update(buf.data(), *n);
    readHook(src);
  }
  if (c.out) MOLVEK_RETURN_IF_ERROR(out.Close());
  if (!c.noFollowSupported) {
    MOLVEK_ASSIGN_OR_RETURN(auto last, lstatRaw(src));
    if (S_ISLNK(last.st_mode) || !sameFile(before, last)) return coded("IMPORT_REVIEW_SOURCE_CHANGED");
    MOLVEK_RETURN_IF_ERROR(assertResolvedPathInside(c.rootRealDir, src));
  }
  lines.push_back(manifestName(rel) + ":" + d.hex());
  return base::OkStatus();
}

std::string toSlash(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

base::Status copySnapshotTree(const std::string& src, snapshotCopyContext& c, std::vector<std::string>& lines) {
  MOLVEK_ASSIGN_OR_RETURN(auto first, lstatRaw(src));
  if (S_ISLNK(first.st_mode) || !S_ISDIR(first.st_mode)) return coded("IMPORT_REVIEW_INVALID_SOURCE_DIRECTORY");
  MOLVEK_RETURN_IF_ERROR(assertResolvedPathInside(c.rootRealDir, src));
  MOLVEK_ASSIGN_OR_RETURN(auto entries, base::ReadDir(src));
  MOLVEK_ASSIGN_OR_RETURN(auto again, lstatRaw(src));
  if (S_ISLNK(again.st_mode) || !sameFile(first, again)) return coded("IMPORT_REVIEW_SOURCE_CHANGED");
  for (const auto& listed : entries) {
    base::DirEntry e = listed;
    const std::string src_path = base::Join(src, e.name);
    if (e.type == 0) {  // the file system does not report kinds in its listing
      MOLVEK_ASSIGN_OR_RETURN(auto st, lstatRaw(src_path));
      e.type = st.st_mode & S_IFMT;
    }
    if (e.type == S_IFLNK) return coded("IMPORT_REVIEW_SYMLINK_NOT_ALLOWED");
    // The path beneath the copy's root as the file system names it; the manifest's with '/'.
    MOLVEK_ASSIGN_OR_RETURN(const std::string fs_rel, base::Rel(c.rootDir, src_path));
    const std::string rel = toSlash(fs_rel);
    // Made beneath a handle, a copy could go deeper than any path can name: what reads it
    // later by path would not see it.
    if (c.out && c.out->Name().size() + 1 + fs_rel.size() >= PATH_MAX) {
      return base::Unexpected(base::PathError("open", base::Join(c.out->Name(), fs_rel), ENAMETOOLONG));
    }
    if (e.type == S_IFDIR) {
      MOLVEK_RETURN_IF_ERROR(c.budget.reserve(rel, 0));
      // Folders are part of what was reviewed: an empty one added later changes the manifest.
      lines.push_back(manifestName(rel) + "/");
      if (c.out) MOLVEK_RETURN_IF_ERROR(c.out->MkdirAll(fs_rel, 0755));
      MOLVEK_RETURN_IF_ERROR(copySnapshotTree(src_path, c, lines));
      continue;
    }
    if (e.type != S_IFREG) return coded("IMPORT_REVIEW_UNSUPPORTED_FILE_TYPE");
    MOLVEK_ASSIGN_OR_RETURN(auto before, lstatRaw(src_path));
    if (!S_ISREG(before.st_mode)) return coded("IMPORT_REVIEW_SYMLINK_NOT_ALLOWED");
    MOLVEK_RETURN_IF_ERROR(assertResolvedPathInside(c.rootRealDir, src_path));
    auto in = openRead(src_path, c.noFollowSupported);
    if (!in) {
      if (isLinkRefusal(in.error())) return coded("IMPORT_REVIEW_SYMLINK_NOT_ALLOWED");
      return base::Unexpected(in.error());
    }
    MOLVEK_RETURN_IF_ERROR(copyOneFile(src_path, rel, fs_rel, before, *in, c, lines));
  }
  return base::OkStatus();
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  digest d;
  d.update(bytes.data(), bytes.size());
  return d.hex();
}

base::Result<std::string> runSnapshotCopy(std::string_view source_dir, std::string_view target_dir,
                                          const Limits& limits, bool no_follow, bool refuse_hard_links) {
  MOLVEK_ASSIGN_OR_RETURN(auto real, base::EvalSymlinks(source_dir));
  snapshotCopyContext c{.rootDir = std::string(source_dir),
                        .rootRealDir = std::move(real),
                        .noFollowSupported = no_follow,
                        .refuseHardLinks = refuse_hard_links,
                        .budget = resourceBudget{.limits = limits},
                        .out = std::nullopt};
  if (!target_dir.empty() && base::WithinHeldDataFolder(target_dir)) {
    // A copy made in the data folder (a staged or installed package) is made beneath the held
    // folder, in a folder of this user's own.
    MOLVEK_ASSIGN_OR_RETURN(c.out, base::OpenOwnDir(target_dir, /*create=*/true, 0755));
  } else if (!target_dir.empty()) {
    MOLVEK_RETURN_IF_ERROR(base::MkdirAll(target_dir, 0755));
    MOLVEK_ASSIGN_OR_RETURN(c.out, base::ConfinedDir::Open(target_dir));
  }
  std::vector<std::string> lines;
  MOLVEK_RETURN_IF_ERROR(copySnapshotTree(c.rootDir, c, lines));
  std::sort(lines.begin(), lines.end());
  std::string manifest;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) manifest += '\n';
    manifest += lines[i];
  }
  return manifest;
}

base::Result<SnapshotResult> SnapshotPackage(std::string_view kind, std::string_view source_dir,
                                             const std::optional<Limits>& limits,
                                             std::optional<bool> no_follow) {
  if (kind != "agent" && kind != "skill") {
    return base::Unexpected(base::Error("invalid import package kind: " + std::string(kind)));
  }
  MOLVEK_ASSIGN_OR_RETURN(auto abs, base::Abs(source_dir));
  MOLVEK_ASSIGN_OR_RETURN(auto temp, base::MkdirTemp(base::Sprintf("wembra-%s-review-", kind)));
  std::string base_name = base::Base(abs);
  if (base_name == "/" || base_name == "." || base_name == "..") base_name = "package";
  const std::string package = base::Join(temp, base_name);
  auto manifest = runSnapshotCopy(source_dir, package, normalizeLimits(limits), no_follow.value_or(true));
  if (!manifest) {
    removeTarget(temp);
    return base::Unexpected(manifest.error());
  }
  return SnapshotResult{.SourceDir = package, .TempDir = temp, .Manifest = std::move(*manifest)};
}

}  // namespace molvek::importreview
