// A scratch folder for the archive readers' fuzz targets: each input is written to a file,
// read into a fresh folder beside it, and the folder must hold all that was written.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace molvek::testutil::fuzz {

class ArchiveScratch {
 public:
  ArchiveScratch() {
    char tmpl[] = "/tmp/molvek-archive-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    root_ = dir;
  }
  ~ArchiveScratch() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Writes the input and runs read(input path, fresh destination); aborts when anything
  // besides the input file and the destination's own tree appeared.
  template <class F>
  void Run(std::string_view bytes, F&& read) {
    const std::string input = root_ + "/input";
    const std::string dest = root_ + "/out";
    {
      std::ofstream f(input, std::ios::binary | std::ios::trunc);
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    read(input, dest);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) {
      const std::string name = e.path().filename().string();
      if (name != "input" && name != "out") {
        std::fprintf(stderr, "archive reader wrote outside its destination: %s\n", name.c_str());
        std::abort();
      }
    }
    std::filesystem::remove_all(dest, ec);
  }

 private:
  std::string root_;
};

}  // namespace molvek::testutil::fuzz
