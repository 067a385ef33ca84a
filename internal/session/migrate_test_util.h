// Snapshots of folder trees for the migration tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "internal/base/file.h"
#include "internal/base/path.h"

namespace molvek::session::testing {

// Relative path to content for files, "-> text" for links and "/" for folders.
inline std::map<std::string, std::string> Tree(const std::string& root, const std::string& prefix = "") {
  std::map<std::string, std::string> out;
  auto entries = base::ReadDir(root);
  if (!entries) return out;
  for (const base::DirEntry& e : *entries) {
    const std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
    const std::string path = base::Join(root, e.name);
    if (e.IsDir()) {
      out[rel] = "/";
      out.merge(Tree(path, rel));
    } else if (e.type == S_IFLNK) {
      char buf[4096];
      const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      out[rel] = "-> " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else {
      out[rel] = base::ReadFile(path, 1 << 24).value_or("?");
    }
  }
  return out;
}

}  // namespace molvek::session::testing
