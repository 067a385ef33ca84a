// Whose a group-writable entry is: the group's members as the user and group databases name
// them, read afresh on every judgement (a member added while the program runs counts at once).
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace

bool GroupIsMineAlone(gid_t gid) { return InMyGroups(gid) && !ListsAnotherMember(gid) && !AnotherHasAsPrimary(gid); }

bool OthersMayWrite(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && !GroupIsMineAlone(st.st_gid);
}

}  // namespace molvek::base
