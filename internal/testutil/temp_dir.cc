#include "internal/testutil/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/path.h"

namespace molvek::testutil {

TempDir::TempDir() : TempDir(std::getenv("TMPDIR") != nullptr && *std::getenv("TMPDIR") != '\0' ? std::getenv("TMPDIR") : "/tmp") {}

TempDir::TempDir(std::string_view parent) {
  std::string pattern = base::Join(parent, "molvek-test-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << base::ErrnoText(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  if (auto st = base::RemoveAll(path_); !st) ADD_FAILURE() << st.error().Message();
}

std::string TempDir::Join(std::string_view rel) const { return base::Join(path_, rel); }

std::string TempDir::WriteFile(std::string_view rel, std::string_view content) const {
  const std::string path = Join(rel);
  if (auto st = base::MkdirAll(base::Dir(path)); !st) ADD_FAILURE() << st.error().Message();
  if (auto st = base::WriteFile(path, content); !st) ADD_FAILURE() << st.error().Message();
  return path;
}

std::string TempDir::ReadFile(std::string_view rel) const {
  auto data = base::ReadFile(Join(rel), 64 << 20);
  if (!data) {
    ADD_FAILURE() << data.error().Message();
    return "";
  }
  return *data;
}

std::string TempDir::Mkdir(std::string_view rel) const {
  const std::string path = Join(rel);
  if (auto st = base::MkdirAll(path); !st) ADD_FAILURE() << st.error().Message();
  return path;
}

std::string TreeOf(std::string_view dir) {
  std::vector<std::string> rows;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string row = it->path().string().substr(dir.size());
    if (it->is_symlink()) {
      row += " -> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      auto text = base::ReadFile(it->path().string(), 1 << 20);
      row += " = " + (text ? *text : "<unreadable>");
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

void SettleFileTimes() {
  struct timespec step {};
  ASSERT_EQ(::clock_getres(CLOCK_REALTIME_COARSE, &step), 0);
  std::this_thread::sleep_for(3 * (std::chrono::seconds(step.tv_sec) + std::chrono::nanoseconds(step.tv_nsec)) +
                              std::chrono::milliseconds(2));
}

}  // namespace molvek::testutil
