// Helpers shared by the worker's tests: a child process with piped standard streams, temporary
// folders, and images rendered with ImageMagick.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace molvek_ocr::testing {

struct ProcessResult {
  int exit_status = -1;
  std::string out;
  std::string err;
  // The child's peak resident memory, sampled once its answers were in.
  std::uint64_t peak_resident_bytes = 0;
};

// Runs `exe` with `args`, writes `input` to its standard input and closes it, and collects both
// outputs until the child exits. With `close_stdout` the read end of its output is closed
// before any input is written. With `peak_after_lines` its input is held open until that many
// lines of output came, and its peak resident memory is sampled then.
ProcessResult RunProcess(const std::string& exe, const std::vector<std::string>& args, const std::string& input,
                         bool close_stdout = false, std::size_t peak_after_lines = 0);

// A fresh folder under the system's temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

// Runs ImageMagick's convert with `args`; fails the calling test on error.
void Convert(const std::vector<std::string>& args);

// Character error rate of `got` against `want`: edit distance over Unicode scalars divided by
// the length of `want`.
double CharacterErrorRate(const std::string& want, const std::string& got);

std::string RequestLine(unsigned long long id, const std::string& action, const std::string& path_json,
                        bool include_boxes, unsigned long long max_chars, bool table);

}  // namespace molvek_ocr::testing
