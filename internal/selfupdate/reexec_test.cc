// Process replacement: the new program gets the arguments and environment it was given, or
// just its path and this environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/process.h"
#include "internal/selfupdate/manager.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::selfupdate {
namespace {

// Runs as a child of ReexecTest: replaces itself with the stub named in the environment.
TEST(ReexecChild, ReplacesTheProcess) {
  const char* stub = std::getenv("MOLVEK_TEST_REEXEC_STUB");
  // A run without the stub variable skips, so running the whole test binary does not replace it
  // halfway through.
  if (stub == nullptr) GTEST_SKIP() << "run by ReexecTest";
  // The explicit list is the complete new environment, so STUB_OUT has to be copied into it or the
  // stub would not know where to write.
  base::Error err = std::getenv("MOLVEK_TEST_REEXEC_EXPLICIT") != nullptr
                        ? ReexecSelf(stub, {"given-name", "extra arg"},
                                     std::vector<std::string>{"STUB_OUT=" + std::string(std::getenv("STUB_OUT")),
                                                              "STUB_MARK=explicit"})
                        : ReexecSelf(stub, {}, std::nullopt);
  // Success never gets here: the process has become the stub, and the parent sees the stub's exit
  // status.
  FAIL() << err.Message();
}

TEST(ReexecTest, TheNewProgramGetsTheArgumentsAndEnvironment) {
  testutil::TempDir dir;
  // The stub records its own path, each argument on a line, then the mark. With no arguments
  // printf still prints one empty line, hence the double line break in the first row.
  dir.WriteFile("stub", "#!/bin/sh\necho \"$0\" > \"$STUB_OUT\"\nprintf '%s\\n' \"$@\" >> \"$STUB_OUT\"\n"
                        "echo \"mark=$STUB_MARK\" >> \"$STUB_OUT\"\n");
  ASSERT_EQ(::chmod(dir.Join("stub").c_str(), 0755), 0);
  std::filesystem::create_symlink(dir.Join("stub"), dir.Join("link"));
  struct Row {
    bool explicit_args;
    std::string want;
  };
  // Both rows expect the stub's path although the child is given the link, because links are
  // resolved first. "given-name" is not seen, since the kernel starts a #! script with the
  // script's path as $0.
  for (const Row& r : std::vector<Row>{{false, dir.Join("stub") + "\n\nmark=inherited\n"},
                                       {true, dir.Join("stub") + "\nextra arg\nmark=explicit\n"}}) {
    base::SpawnOptions o;
    o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=ReexecChild.ReplacesTheProcess"};
    o.extra_env = {"MOLVEK_TEST_REEXEC_STUB=" + dir.Join("link"), "STUB_OUT=" + dir.Join("seen"), "STUB_MARK=inherited"};
    if (r.explicit_args) o.extra_env.push_back("MOLVEK_TEST_REEXEC_EXPLICIT=1");
    auto run = base::RunCommand(base::Background(), o, 1 << 20);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_TRUE(run->status.Success()) << run->out;
    EXPECT_EQ(dir.ReadFile("seen"), r.want);
  }
  // A failed replacement returns, so this case can run in the test process itself.
  EXPECT_EQ(ReexecSelf(dir.Join("missing"), {}, std::nullopt).Message(), "no such file or directory");
}

}  // namespace
}  // namespace molvek::selfupdate
