// Whose a group-writable entry is: the group's members as the user and group databases name
// them, read afresh on every judgement (a member added while the program runs counts at once).
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/own_files.h"

namespace molvek::base {

namespace {

// Large enough for any real entry; a bigger one is refused as unreadable, not read in part.
constexpr std::size_t kMaxEntryBuffer = 1u << 20;

// A database read (call returns an errno value) again with a buffer twice as large while the
// entry does not fit.
template <typename Read>
int ReadEntry(std::vector<char>& buf, Read call) {
  int err = 0;
  while ((err = call(buf)) == ERANGE && buf.size() < kMaxEntryBuffer) buf.resize(buf.size() * 2);
  return err;
}

bool InMyGroups(gid_t gid) {
  if (gid == ::getegid()) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = ::getgroups(n, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

// The uid of the user named name; nullopt when the database has no such user or cannot say.
std::optional<uid_t> UidOf(const char* name) {
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  const int err = ReadEntry(buf, [&](std::vector<char>& b) { return ::getpwnam_r(name, &pw, b.data(), b.size(), &found); });
  if (err != 0 || found == nullptr) return std::nullopt;
  return pw.pw_uid;
}

// Whether the group database lists a member of gid other than this user (a name it cannot
// resolve counts as another), or cannot tell.
bool ListsAnotherMember(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr{};
  struct group* found = nullptr;
  const int err = ReadEntry(buf, [&](std::vector<char>& b) { return ::getgrgid_r(gid, &gr, b.data(), b.size(), &found); });
  if (err != 0 || found == nullptr) return true;  // a group no database knows: no one can say who has it
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) {
    const std::optional<uid_t> uid = UidOf(*m);
    if (!uid || *uid != ::geteuid()) return true;
  }
  return false;
}

// Whether a user other than this one has gid as primary group, or the user database cannot
// be read to the end. The walk shares the C library's one cursor: one walk at a time.
bool AnotherHasAsPrimary(gid_t gid) {
  static std::mutex walk;
  std::lock_guard lock(walk);
  ::setpwent();
  std::vector<char> buf(16384);
  bool another = false;
  for (;;) {
    struct passwd pw{};
    struct passwd* entry = nullptr;
    const int err = ::getpwent_r(&pw, buf.data(), buf.size(), &entry);
    if (err == ERANGE && buf.size() < kMaxEntryBuffer) {
      buf.resize(buf.size() * 2);  // the same entry is read again with room for it
      continue;
    }
    if (err == ENOENT) break;
    if (err != 0 || entry == nullptr) {
      another = true;
      break;
    }
    if (pw.pw_gid == gid && pw.pw_uid != ::geteuid()) {
      another = true;
      break;
    }
  }
  ::endpwent();
  return another;
}

// The access list's entries as the kernel stores them (little-endian): a version, then a tag,
// the permission bits and a user or group id per entry.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02, kAclGroup = 0x08, kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;
// An access list holds a few entries per user and group the system knows; a bigger one is not read.
constexpr std::size_t kMaxAcl = 64 * 1024;

std::uint32_t Little(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Whether the extended access list of the entry at (its path, or a held descriptor's
// /proc/self/fd/N) lets a user other than this one, or a group not this user's alone, write in it. With such a list the mode's group bits show its
// mask, so the mode alone says nothing of the named entries. No list: false; a list that cannot
// be read or makes no sense: true.
bool AclLetsOthersWrite(const std::string& at) {
  std::vector<unsigned char> buf(1024);
  ssize_t n = 0;
  for (;;) {
    n = ::getxattr(at.c_str(), "system.posix_acl_access", buf.data(), buf.size());
    if (n >= 0) break;
    if (errno == ENODATA || errno == ENOTSUP) return false;
    if (errno != ERANGE || buf.size() >= kMaxAcl) return true;
    buf.resize(buf.size() * 4);
  }
  const auto size = static_cast<std::size_t>(n);
  if (size < 4 || (size - 4) % 8 != 0 || Little(buf.data(), 4) != kAclVersion) return true;
  bool mask_writes = true;
  bool writes = false;
  for (std::size_t off = 4; off < size; off += 8) {
    const auto tag = static_cast<std::uint16_t>(Little(buf.data() + off, 2));
    const bool w = (Little(buf.data() + off + 2, 2) & kAclWrite) != 0;
    const std::uint32_t id = Little(buf.data() + off + 4, 4);
    if (tag == kAclMask) mask_writes = w;
    if (!w) continue;
    if (tag == kAclUser && id != ::geteuid()) writes = true;
    if (tag == kAclGroup && !GroupIsMineAlone(static_cast<gid_t>(id))) writes = true;
  }
  // The owning group's own entry is judged by the mode's rule, by the caller.
  return writes && mask_writes;
}

}  // namespace

bool GroupIsMineAlone(gid_t gid) { return InMyGroups(gid) && !ListsAnotherMember(gid) && !AnotherHasAsPrimary(gid); }

bool OthersMayWrite(const struct stat& st, std::string_view at) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if ((st.st_mode & S_IWGRP) == 0) return false;  // the mask, where there is a list: no named entry writes
  return !GroupIsMineAlone(st.st_gid) || AclLetsOthersWrite(std::string(at));
}

bool OthersMayWrite(const struct stat& st, int fd) { return OthersMayWrite(st, Sprintf("/proc/self/fd/%d", fd)); }

}  // namespace molvek::base
