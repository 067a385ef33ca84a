// One private data folder for a whole engine, over real children: the hook and plugin methods
// write the file the runs read, caller-named files are opened without blocking, and the folder
// is kept to its user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cmd/molvek/serve_http_test_util.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The reply line of id, skipping events and other replies.
std::string replyOf(Child& c, std::string_view id) {
  const std::string prefix = R"({"id":")" + std::string(id) + "\",";
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    if (line.starts_with(prefix) && line.find(R"("event")") == std::string::npos) return line;
  }
  ADD_FAILURE() << "no reply of " << id;
  return "";
}

unsigned modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777u;
}

// A FIFO or a missing file named as config_path answers at once (the pool stays free for the
// next call) and nothing is made from the template.
TEST(MolvekDataFolderTest, NamedConfigFilesAnswerAtOnce) {
  testutil::TempDir data;
  const std::string fifo = data.Join("fifo.toml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = data.Join("missing.toml");
  Child c({"--data-dir", data.Path(), "stdio"});
  int n = 0;
  for (int round = 0; round < 40; ++round) {
    for (const std::string& path : {fifo, missing}) {
      for (const char* method : {"hooks.list", "plugins.trust", "plugins.run-action"}) {
        const std::string id = "c" + std::to_string(n++);
        c.Send(base::Sprintf(R"({"id":%s,"method":%s,"params":{"config_path":%s,"name":"p","current_hash":"h"}})",
                             base::QuoteJSON(id), base::QuoteJSON(method), base::QuoteJSON(path)));
        EXPECT_THAT(replyOf(c, id), HasSubstr("is not an existing regular file")) << method;
      }
    }
  }
  c.Send(R"({"id":"p","method":"ping"})");
  EXPECT_THAT(replyOf(c, "p"), HasSubstr(R"("result")"));
  EXPECT_FALSE(std::filesystem::exists(missing));
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

// The data folder is this user's alone: a looser one is tightened at start with a line that
// says so, and the job store writes private files.
TEST(MolvekDataFolderTest, TheDataFolderIsPrivate) {
  testutil::TempDir data;
  ASSERT_EQ(::chmod(data.Path().c_str(), 0755), 0);
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(R"({"id":"j","method":"cron.create","params":{"name":"n","prompt":"p","schedule":"0 9 * * *"}})");
  EXPECT_THAT(replyOf(c, "j"), HasSubstr(R"("result")"));
  EXPECT_EQ(modeOf(data.Path()), 0700u);
  EXPECT_EQ(modeOf(data.Join("core-cron")), 0700u);
  EXPECT_EQ(modeOf(data.Join("core-cron/cron-jobs.json")), 0600u);
  c.CloseStdin();
  const std::string err = c.Stderr();
  EXPECT_TRUE(c.Wait().Success());
  EXPECT_THAT(err, HasSubstr("data folder " + data.Path() + " was open to other users: its mode is now 0700"));
}

}  // namespace
}  // namespace molvek::cli
