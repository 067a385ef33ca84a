// What of the host outside the home folder a command may see and a file tool may read unasked:
// one typed table, read by the Linux command sandbox (each row a bind of bubblewrap's setup
// list) and by the file tools' judge (a path no row shows asks, as a command could not see it
// either). The system's folders are shown by what any local user may read: in a row judged by
// mode, an entry whose mode shuts others out (/etc/shadow, /etc/ssl/private) is absent.
//
//   SystemShows("/etc/hostname")    // true: a world-readable file of /etc
//   SystemShows("/etc/shadow")      // false: its mode shuts others out
//   SystemShows("/run/secrets/x")   // false: no row shows /run
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace molvek::tools {

// One row, typed as bubblewrap's setup list is: what kind of thing it binds, whether the
// sandbox needs it (a missing optional row is left out), whether the command may write it,
// and whether what lies below it is shown too.
struct systemRow {
  enum class kind { kFolder, kFile };
  std::string_view path;
  kind type = kind::kFolder;
  bool required = false;
  bool writable = false;
  bool recursive = true;
  // Whether its entries are judged one by one by their mode (the system's settings and the
  // folders programs are installed into by hand); a row that is not is the distribution's own
  // program and library folders, shown whole.
  bool byMode = false;
};

// The rows, validated when first asked for: each path absolute, clean and without "..";
// a table that fails stops the process.
std::span<const systemRow> SystemRows();
// Why rows are not a valid table, or OK.
base::Status ValidateSystemRows(std::span<const systemRow> rows);

// Whether any local user may read what st describes: a file others may read, a folder others
// may list and enter.
bool OthersMayRead(const struct stat& st);

// Whether the table shows real (a path with its links resolved): it lies in a row, and in a
// row judged by mode every folder on the way and the place itself is one others may read.
bool SystemShows(std::string_view real);

// The entries of the rows judged by mode whose mode shuts others out, as they are now (each
// named as high up as it lies: nothing below a shut folder is listed). Folders deeper than the
// walk goes are named whole.
// skip: folders not walked (the run's own folders, where the run's own files are its own).
// The answer is kept and given again while every folder the walk read, each row's top and each
// place it named is as it was (device, inode, mode, change and modification times) and it is
// younger than a few seconds: a file made, moved or removed in a folder changes the folder, a
// chmod of a file changes only the file, which the age bounds.
std::vector<std::string> SystemShutPlaces(const std::vector<std::string>& skip = {});

// One kept walk of rows judged by mode (SystemShutPlaces keeps one of the table's rows).
class shutPlacesCache {
 public:
  // SystemShutPlaces's answer for rows, walked again only when what it read has changed.
  std::vector<std::string> Places(std::span<const systemRow> rows, const std::vector<std::string>& skip);
  // How many times the rows were walked.
  std::size_t Walks() const;

 private:
  struct kept;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const kept>> kept_;  // the latest first, a few skip sets
  std::size_t walks_ = 0;
};

}  // namespace molvek::tools
