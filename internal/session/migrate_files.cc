/*
 * File operations for the migrations: parsing the first JSON value of a text, testing for an
 * entry, replacing a file whole, and copying or linking files. The copies share one routine that
 * synchronises the data and removes its own unfinished output. The no-replace copy builds on it by
 * filling a staged file first and then giving it the final name by a hard link. The link
 * operations open the parent folder and act on the last path element relative to that handle.
 */
#include "internal/session/migrate_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"

namespace molvek::session::migrate {

using base::Result;
using base::Status;
using base::Unexpected;

// Whatever follows the first value is ignored, so {"a":1} with stray text behind it still parses.
Result<detail::Node> ParseFirstNode(std::string_view text) {
  base::JsonReader r(text);
  MOLVEK_ASSIGN_OR_RETURN(std::string_view first, r.SkipValue());
  // Files this program's older versions wrote, whole, as they have always been read (the file
  // size is bounded where they are read).
  return detail::ParseNode(first, SIZE_MAX);
}

// Looks at the entry itself, so a symlink with a missing target exists. Errors other than "not
// found" are passed on, lest an unreadable entry be taken for an absent one.
Result<bool> EntryExists(std::string_view path) {
  auto info = base::LstatOwnEntry(path);
  if (info) return true;
  if (base::IsNotExist(info.error())) return false;
  return Unexpected(info.error());
}

// Returns the bytes copied; an error can leave part of them in out, which the caller must clean
// up. With full reads, 150000 bytes arrive as 65536, 65536 and 18928.
Result<std::int64_t> StreamCopy(base::File& in, base::File& out) {
  std::array<char, 64 * 1024> buf;
  std::int64_t total = 0;
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(std::size_t n, in.Read(buf));
    if (n == 0) return total;
    MOLVEK_RETURN_IF_ERROR(out.WriteAll(std::string_view(buf.data(), n)));
    total += static_cast<std::int64_t>(n);
  }
}

Status WriteFileReplacing(const std::string& path, std::string_view data) {
  base::OwnWriteOptions o;
  // The process id and a new UUID keep concurrent writers of one file off each other's temporary
  // file.
  o.temp_name = [](std::string_view name, std::string_view) {
    return std::string(name) + "." + std::to_string(::getpid()) + "." + base::NewUUIDv4() + ".tmp";
  };
  return base::WriteOwnFileAtomic(path, data, o);
}

namespace {

// Streams source into an opened destination and synchronises it; on failure the destination
// is removed.
Result<std::int64_t> CopyInto(const std::string& source, base::Result<base::File> opened, const std::string& dest) {
  // Returns before any cleanup: when an exclusive open fails because dest exists, that file is not
  // ours to remove.
  if (!opened) return Unexpected(opened.error());
  base::File out = std::move(*opened);
  auto fail = [&](const base::Error& e) -> Result<std::int64_t> {
    out = base::File();
    (void)base::RemoveOwnFile(dest);
    return Unexpected(e);
  };
  auto in = base::OpenOwnFile(source, O_RDONLY);
  if (!in) return fail(in.error());
  auto n = StreamCopy(*in, out);
  if (!n) return fail(n.error());
  // Sync and Close are both checked because a write error may surface only there; the copy then
  // counts as failed.
  if (auto st = out.Sync(); !st) return fail(st.error());
  if (auto st = out.Close(); !st) return fail(st.error());
  return *n;
}

// A second name for the file from at to, both reached beneath their folders as OpenOwnDir
// reaches them.
Status LinkBeneath(const std::string& from, const std::string& to) {
  MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir from_dir, base::OpenOwnDir(base::Dir(from)));
  MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir to_dir, base::OpenOwnDir(base::Dir(to)));
  // Fails with EEXIST when the new name is taken, which CopyFileNoReplace relies on. Flag 0 links
  // a symlink itself, not its target.
  if (::linkat(from_dir.Fd(), base::Base(from).c_str(), to_dir.Fd(), base::Base(to).c_str(), 0) != 0) {
    return Unexpected(base::LinkError("link", from, to, errno));
  }
  return {};
}

}  // namespace

Result<std::int64_t> CopyFileExclusive(const std::string& source, const std::string& dest) {
  return CopyInto(source, base::OpenOwnFile(dest, O_WRONLY | O_CREAT | O_EXCL, 0600), dest);
}

Result<std::int64_t> CopyFileSynced(const std::string& source, const std::string& dest) {
  // Truncates an existing dest, and a later failure removes it, so its former content is lost
  // either way.
  return CopyInto(source, base::OpenOwnFile(dest, O_WRONLY | O_CREAT | O_TRUNC, 0600), dest);
}

Result<std::string> ReadLinkBeneath(const std::string& path) {
  MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir dir, base::OpenOwnDir(base::Dir(path)));
  std::array<char, 4096> buf;
  const ssize_t n = ::readlinkat(dir.Fd(), base::Base(path).c_str(), buf.data(), buf.size());
  if (n < 0) return Unexpected(base::PathError("readlink", path, errno));
  // readlinkat adds no terminating zero, so the length must come from its result.
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

Status SymlinkBeneath(const std::string& text, const std::string& path) {
  MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir dir, base::OpenOwnDir(base::Dir(path)));
  if (::symlinkat(text.c_str(), dir.Fd(), base::Base(path).c_str()) != 0) {
    return Unexpected(base::LinkError("symlink", text, path, errno));
  }
  return {};
}

Result<CopyOutcome> CopyFileNoReplace(const std::string& source, const std::string& dest,
                                      const std::string& staging_dir) {
  // Without a staging folder the temporary file lies beside dest, hence normally on the same file
  // system, as a hard link requires.
  const std::string staged = staging_dir.empty()
                                 ? dest + "." + std::to_string(::getpid()) + "." + base::NewUUIDv4() + ".tmp"
                                 : base::Join(staging_dir, base::NewUUIDv4());
  MOLVEK_ASSIGN_OR_RETURN(std::int64_t bytes, CopyFileSynced(source, staged));
  CopyOutcome out{.copied = true, .bytes = bytes};
  // The link makes the complete, synchronised file appear under its final name in one step.
  if (auto linked = LinkBeneath(staged, dest); !linked) {
    const int link_errno = base::ErrnoOf(linked.error());
    if (link_errno == EEXIST) {
      out.copied = false;
    } else {
      // Reached when linking itself is not possible, for instance across file systems. The
      // exclusive open still refuses an existing dest, but here dest is visible while it fills.
      auto copied = CopyFileExclusive(staged, dest);
      if (!copied) {
        (void)base::RemoveOwnFile(staged);
        // Something else created dest after the link attempt, which is the same outcome as EEXIST
        // above.
        if (base::IsExist(copied.error())) {
          out.copied = false;
          return out;
        }
        // Reports the errno of the link, the first failure, not that of the fallback copy.
        return Unexpected(base::LinkError("link", staged, dest, link_errno));
      }
    }
  }
  (void)base::RemoveOwnFile(staged);
  return out;
}

}  // namespace molvek::session::migrate
