// The file of the data folder that keeps, across processes, what reading files for a private
// key found: one fixed-size record per file status, each with its own check, so a command's walk
// of its folders reads again only the files that changed since the last command.
//
//   std::vector<verdictRecord> kept = ReadVerdictIndex(path, kMax);
//   AppendVerdictIndex(path, fresh);        // durable append
//   ReplaceVerdictIndex(path, everything);  // atomic replace, once the file outgrew its bound
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace molvek::tools {

// A file's identity and the times the kernel sets on every change (ctime cannot be set by a
// program), and whether its bytes held a key.
struct verdictRecord {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool held = false;
};

// The size of one record in the file.
inline constexpr std::size_t kVerdictRecordBytes = 48;

// The records of the file, at most max of them; a record whose check fails (a torn append, a
// stray write) and a file of another format are passed over, and a missing file holds none.
// *records_in_file, when given, receives how many records the file holds, good or not.
std::vector<verdictRecord> ReadVerdictIndex(const std::string& path, std::size_t max,
                                            std::size_t* records_in_file = nullptr);
// Appends the records to the file (made 0600 when missing), synchronised.
base::Status AppendVerdictIndex(const std::string& path, std::span<const verdictRecord> records);
// Replaces the file with the records, atomically.
base::Status ReplaceVerdictIndex(const std::string& path, std::span<const verdictRecord> records);

}  // namespace molvek::tools
