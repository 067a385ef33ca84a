// The embedded worker script is the build's bundle, and the runtime answers a validation start
// from it with exactly one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "internal/base/process.h"
#include "internal/testutil/temp_dir.h"
#include "internal/workflow/manager.h"

namespace molvek::workflow {
namespace {

// The bundle must exceed 5 MiB (5,242,880 bytes), so an empty or stub file fails even when the
// embedded copy equals it. Comparing digests keeps a mismatch down to two short strings instead of
// megabytes of script.
TEST(WorkerScript, IsTheBuiltBundle) {
  std::ifstream f(MOLVEK_WORKER_BUNDLE, std::ios::binary);
  ASSERT_TRUE(f.good());
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string built = ss.str();
  EXPECT_GT(built.size(), 5u << 20);
  EXPECT_EQ(hexSHA256(workerScript()), hexSHA256(built));
}

TEST(WorkerScript, AnswersAValidationStartWithOneLine) {
  testutil::TempDir dir;
  const std::string path = dir.Join("validate.cjs");
  {
    std::ofstream out(path, std::ios::binary);
    out << workerScript();
  }
  struct Row {
    std::string start;
    std::string want_prefix;
  };
  const std::vector<Row> rows = {
      {R"({"op":"start","data":{"script":"return 1;","validate_only":true,"completion_policy":null,"delivery_from":null}})",
       R"({"event":"validated","data":{"ok":true,"preview":)"},
      {R"({"op":"start","data":{"script":"const x: number = \"a\";","validate_only":true}})",
       R"({"event":"diagnostics","data":[{"code":2322,"column":7,"line":1,)"},
  };
  for (const Row& row : rows) {
    base::SpawnOptions o;
    o.argv = {MOLVEK_NODE, path};
    o.env = {"ELECTRON_RUN_AS_NODE=1", "PATH=/usr/bin:/bin"};
    o.std_in = base::Stdio::Pipe();
    o.std_out = base::Stdio::Pipe();
    auto p = base::Spawn(o);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    ASSERT_TRUE(p->Stdin()->Write(base::Background(), row.start + "\n").has_value());
    // Closing stdin after the one start line tells the child that no more input comes; ReadAll
    // below then collects its output up to 1 MiB.
    p->Stdin()->Close();
    auto out = p->Stdout()->ReadAll(base::Background(), 1 << 20);
    ASSERT_TRUE(out.has_value());
    // rfind with position 0 can match only at the front, so this is a starts-with check.
    EXPECT_EQ(out->rfind(row.want_prefix, 0), 0u) << *out;
    EXPECT_EQ(std::count(out->begin(), out->end(), '\n'), 1) << *out;
    (void)p->Wait(base::Background());
  }
}

}  // namespace
}  // namespace molvek::workflow
