// A fresh folder for one test, removed with everything in it when the TempDir goes.
//
//   TempDir dir;
//   dir.WriteFile("a/b.txt", "hello");          // parents are created
//   EXPECT_EQ(dir.ReadFile("a/b.txt"), "hello");
#pragma once

#include <string>
#include <string_view>

namespace molvek::testutil {

class TempDir {
 public:
  // Under $TMPDIR (else /tmp), named molvek-test-XXXXXX. Failing to make it fails the test.
  TempDir();
  // Under parent: for a folder another user must reach, whatever folder TMPDIR names.
  explicit TempDir(std::string_view parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of `rel` inside the folder.
  std::string Join(std::string_view rel) const;
  // Writes a file (creating its parent folders) and returns its path; failures fail the test.
  std::string WriteFile(std::string_view rel, std::string_view content) const;
  // The content of a file; a failure fails the test and gives "".
  std::string ReadFile(std::string_view rel) const;
  // Makes a folder and its parents, returning its path.
  std::string Mkdir(std::string_view rel) const;

 private:
  std::string path_;
};

// Every path under dir, one a line in name order, with a link's target and a file's bytes:
// two equal trees prove a call changed nothing there.
std::string TreeOf(std::string_view dir);

// Waits out two steps of the kernel's coarse clock, after which the times of the files changed
// before are ones a later change cannot leave as they were.
void SettleFileTimes();

}  // namespace molvek::testutil
