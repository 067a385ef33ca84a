// Files and folders a caller names through the engine's methods: runs, configuration and
// deletions stay inside what the process knows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

using testing::Line;
using testing::Req;

// A run naming a pipe as its configuration, or a sessions folder nobody configured, is
// refused before anything is read or written, through every entry and in any letter case.
TEST(CallerPathsTest, RunsRefuseUnknownFoldersAndPipes) {
  // The variable is cleared so that an images folder set in the shell that starts the test cannot
  // influence which folders the engine knows.
  unsetenv("MOLVEK_IMAGES_DIR");
  testutil::TempDir dir;
  auto e = New({.DataDir = dir.Join("data")});
  // Opening a pipe for reading blocks until a writer appears. An engine that opened the path
  // before checking its type would hang here instead of answering with the expected error.
  const std::string fifo = dir.Join("config.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string unknown = dir.Join("elsewhere");
  const std::string run = R"("session_id":"s1","message":"hi")";
  const struct {
    std::string params;
    std::string error;
  } cases[] = {
      {"{" + run + base::Sprintf(R"(,"config_path":%q})", fifo),
       base::Sprintf(R"({"code":-2,"message":"config_path: %s is not a regular file"})", fifo)},
      {"{" + run + base::Sprintf(R"(,"sessions_dir":%q})", unknown),
       base::Sprintf(R"({"code":-2,"message":"params.sessions_dir is not a known sessions folder: %s"})", unknown)},
      {"{" + run + R"(,"sessions_dir":"/"})",
       R"({"code":-2,"message":"params.sessions_dir is not a known sessions folder: /"})"},
      {"{" + run + base::Sprintf(R"(,"images_dir":%q})", unknown),
       base::Sprintf(R"({"code":-2,"message":"params.images_dir is not a known images folder: %s"})", unknown)},
      {"{" + run + base::Sprintf(R"(,"SESSIONS_DIR":%q})", unknown),
       base::Sprintf(R"({"code":-2,"message":"params.sessions_dir is not a known sessions folder: %s"})", unknown)},
  };
  // Three methods times five cases give the ids 1 to 15, so each expected line also proves that
  // the answer belongs to its own request.
  int i = 0;
  for (const char* method : {"agent.run", "agent.start", "agent.chat"}) {
    for (const auto& c : cases) {
      const std::string id = std::to_string(++i);
      auto out = e->Dispatch(base::Background(), Req(id, method, c.params), nullptr);
      // The whole line is compared, so the SESSIONS_DIR case also shows that the error names the
      // field in lower case whatever the caller wrote.
      EXPECT_EQ(Line(out.Response), R"({"id":")" + id + R"(","error":)" + c.error + "}") << method << " " << c.params;
    }
  }
  // A failed lookup counts as "exists" through value_or(true), so an error while looking makes the
  // test fail rather than pass by accident.
  EXPECT_FALSE(base::Exists(unknown).value_or(true));
  EXPECT_FALSE(base::Exists(dir.Join("data/sessions/s1.jsonl")).value_or(true));
}

// session.configure with "/" is refused, so a deletion afterwards still runs beneath the
// process's own folders.
TEST(CallerPathsTest, ConfiguringTheRootFolderThenDeletingTouchesNothingOutside) {
  unsetenv("MOLVEK_IMAGES_DIR");
  testutil::TempDir dir;
  auto e = New({.DataDir = dir.Join("data")});
  const base::Context& ctx = base::Background();
  // The process id makes it unlikely that the name matches a real folder, and keeps parallel runs
  // of the test apart.
  const std::string victim = "molvek-victim-" + std::to_string(::getpid());
  // The file lies beside the data folder, not in it, so it stands for anything the engine has no
  // business deleting.
  dir.WriteFile("outside/" + victim + "/keep", "x");
  // The third case uses the parent of the data folder as root: a real, writable folder that also
  // contains "outside", so refusing just "/" would not be enough.
  for (const std::string& params : {std::string(R"({"backend":"local_dir","root":"/"})"),
                                    std::string(R"({"backend":"host","display_root":"/h","images_dir":"/"})"),
                                    base::Sprintf(R"({"backend":"local_dir","root":%q})", dir.Path())}) {
    auto out = e->Dispatch(ctx, Req("1", "session.configure", params), nullptr);
    // This is an assertion rather than an expectation because the next line dereferences Error.
    ASSERT_TRUE(out.Response.Error) << params << " " << Line(out.Response);
    EXPECT_EQ(out.Response.Error->Code, -2) << params;
  }
  auto status = e->Dispatch(ctx, Req("2", "session.status", "{}"), nullptr);
  // The status shows that none of the three refused calls left a partial configuration behind.
  EXPECT_EQ(Line(status.Response), R"({"id":"2","result":{"configured":false}})");
  auto del = e->Dispatch(ctx, Req("3", "images.delete-conversation", base::Sprintf(R"({"conversation_id":%q})", victim)),
                         nullptr);
  // The deletion is answered with ok although this conversation has no images in the data folder.
  // The answer therefore does not tell where it looked; the last check of the test does.
  EXPECT_EQ(Line(del.Response), R"({"id":"3","result":"ok"})");
  auto del_root = e->Dispatch(
      ctx, Req("4", "images.delete-conversation", base::Sprintf(R"({"conversation_id":%q,"images_dir":"/"})", victim)),
      nullptr);
  EXPECT_TRUE(del_root.Response.Error);
  // Here a failed lookup counts as "gone", the reverse of the default in the test above, because
  // this time the file has to be there.
  EXPECT_TRUE(base::Exists(dir.Join("outside/" + victim + "/keep")).value_or(false));
}

}  // namespace
}  // namespace molvek::engine
