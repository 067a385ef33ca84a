// An extended access list on a file or folder, set through its xattr as setfacl -m u:<user>:<perm>
// would: what lets another user write where the mode bits alone do not show it.
#pragma once

#include <sys/types.h>
#include <sys/xattr.h>

#include <cstdint>
#include <string>

namespace molvek::testutil {

// Gives path the list owner rwx, user:<user>:<perm>, owning group r-x, mask rwx, others r-x (ls
// then shows the mode's group bits as the mask, drwxrwxr-x+). False when it cannot be set.
inline bool GrantUser(const std::string& path, uid_t user, std::uint16_t perm) {
  const std::uint16_t entries[][2] = {{0x01, 7}, {0x02, perm}, {0x04, 5}, {0x10, 7}, {0x20, 5}};
  std::string acl("\x02\0\0\0", 4);
  for (const auto& [tag, bits] : entries) {
    const std::uint32_t id = tag == 0x02 ? user : 0xffffffffu;
    const unsigned char e[8] = {static_cast<unsigned char>(tag), 0, static_cast<unsigned char>(bits), 0,
                                static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
                                static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24)};
    acl.append(reinterpret_cast<const char*>(e), sizeof e);
  }
  return ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

}  // namespace molvek::testutil
