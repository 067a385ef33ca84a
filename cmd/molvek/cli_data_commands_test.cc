// `molvek config` and `molvek session` as an operator runs them: the program as a child, its
// exit status, standard output and standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json_writer.h"
#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome runCLI(std::vector<std::string> args, std::vector<std::string> env = {}) {
  Child c(std::move(args), std::move(env), /*pipe_stdin=*/false);
  Outcome o;
  o.out = c.Stdout();
  o.err = c.Stderr();
  o.code = c.Wait().code;
  return o;
}

// One row: the arguments after the data directory, and what must come out.
struct Row {
  std::vector<std::string> args;
  int code;
  std::string out;  // exact standard output
  std::string err;  // exact standard error
};

class DataCommandsTest : public ::testing::Test {
 protected:
  std::string File(std::string_view name, std::string_view content) {
    const std::string p = base::Join(dir_.Path(), std::string(name));
    EXPECT_TRUE(base::WriteFile(p, content));
    return p;
  }
  Outcome Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"--data-dir", data_});
    return runCLI(std::move(args), std::move(env));
  }
  void RunTable(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      Outcome o = Run(r.args);
      EXPECT_EQ(o.code, r.code) << ::testing::PrintToString(r.args) << "\n" << o.err;
      EXPECT_EQ(o.out, r.out) << ::testing::PrintToString(r.args);
      EXPECT_EQ(o.err, r.err) << ::testing::PrintToString(r.args);
    }
  }
  testutil::TempDir dir_;
  std::string data_ = base::Join(dir_.Path(), "data");
  std::string config_ = base::Join(data_, "config.toml");
};

constexpr char kOfficial[] =
    R"({"providers":[{"id":"gorvane","type":"openai-compatible","models":[{"name":"auto"}]}],"defaults":{"provider":"gorvane","model":"auto"}})";

TEST_F(DataCommandsTest, ConfigUsageAndWrongUse) {
  const std::string empty = File("empty.json", " \n\t");
  RunTable({
      {{"config"}, 2, "", "Usage: molvek config <load|save|import|merge|path|get-default|set-default> [options]\n"},
      {{"config", "help"}, 0, "Usage: molvek config <load|save|import|merge|path|get-default|set-default> [options]\n", ""},
      {{"config", "nope"}, 2, "", "error: unrecognized subcommand 'nope'\n"},
      {{"config", "load", "--config-path", "/x", "--help"}, 0, "Usage: molvek config load [--config-path <PATH>]\n", ""},
      {{"config", "load", "extra"}, 2, "", "error: unexpected positional argument\n"},
      {{"config", "load", "--file", "x"}, 2, "", "error: unexpected argument '--file'\n"},
      {{"config", "save", "--config-path"}, 2, "", "error: a value is required for '--config-path'\n"},
      {{"config", "save"}, 2, "", "error: required option '--file <FILE>' was not provided\n"},
      {{"config", "import"}, 2, "", "error: required option '--file <FILE>' was not provided\n"},
      {{"config", "merge"}, 2, "", "error: required option '--patch-file <FILE>' was not provided\n"},
      {{"config", "save", "--file", empty}, 1, "", "error: invalid JSON in " + empty + "\n"},
      {{"config", "save", "--file", "/nonexistent/x.json"}, 1, "",
       "error: cannot read file /nonexistent/x.json: open /nonexistent/x.json: no such file or directory\n"},
  });
  // Nothing above wrote a file.
  EXPECT_FALSE(*base::Exists(config_));
}

TEST_F(DataCommandsTest, ConfigOperations) {
  const std::string official = File("official.json", kOfficial);
  const std::string null_file = File("null.json", "null");
  const std::string patch = File("patch.json", R"({"language":"pt"})");
  const std::string bad_patch = File("bad.json", R"({"providers":[]})");

  // merge before any file exists: skipped, nothing created.
  RunTable({{{"config", "merge", "--patch-file", patch}, 0, "{\n  \"skipped\": true\n}\n", ""}});
  EXPECT_FALSE(*base::Exists(config_));

  Outcome load = Run({"config", "load"});
  EXPECT_EQ(load.code, 0) << load.err;
  EXPECT_THAT(load.out, StartsWith("{\n  \""));
  EXPECT_THAT(load.out, HasSubstr("\"defaults\": {\n    \"model\": \"\",\n    \"provider\": \"\"\n  }"));
  EXPECT_TRUE(*base::Exists(config_));

  const std::string other = base::Join(dir_.Path(), "other.toml");
  RunTable({
      {{"config", "path"}, 0, config_ + "\n", ""},
      {{"config", "path", "--config-path", "rel/c.toml"}, 0, "rel/c.toml\n", ""},
      {{"config", "save", "--file", null_file}, 1, "",
       "error: invalid config: invalid type: null, expected struct AppConfig\n"},
      {{"config", "save", "--file", official}, 0, "ok\n", ""},
      {{"config", "get-default"}, 0, "{\n  \"model\": \"auto\",\n  \"provider\": \"gorvane\"\n}\n", ""},
      {{"config", "set-default", "--model", "best"}, 0, "{\n  \"model\": \"best\",\n  \"provider\": \"gorvane\"\n}\n", ""},
      {{"config", "set-default"}, 0, "{\n  \"model\": \"best\",\n  \"provider\": \"gorvane\"\n}\n", ""},
      {{"config", "merge", "--patch-file", bad_patch}, 1, "", "error: config.merge cannot modify provider configuration\n"},
      {{"config", "import", "--file", official, "--backup-suffix", "bak", "--config-path", other}, 1, "",
       "error: IO error: stat " + other + ": no such file or directory\n"},
      {{"config", "import", "--file", official, "--backup-suffix", "bak"}, 0,
       "{\n  \"backup_path\": \"" + config_ + ".bak\"\n}\n", ""},
      {{"config", "import", "--file", official, "--backup-suffix", "bak"}, 0, "{}\n", ""},
  });
  Outcome merged = Run({"config", "merge", "--patch-file", patch});
  EXPECT_EQ(merged.code, 0) << merged.err;
  EXPECT_THAT(merged.out, StartsWith("{\n  \"config\": {\n"));
  EXPECT_THAT(merged.out, HasSubstr("\"language\": \"pt\""));
  EXPECT_THAT(*base::ReadFile(config_, 1 << 20), HasSubstr("pt"));
}

TEST_F(DataCommandsTest, ConfigDefaultPathAndStatelessMode) {
  // No data directory at all: the per-user file under the home folder the child was given.
  Outcome o = runCLI({"config", "path"});
  EXPECT_EQ(o.code, 0);
  EXPECT_THAT(o.out, testing::EndsWith("/.wembra/config.toml\n"));

  // Stateless mode still checks its input file first, then refuses.
  const std::string empty = File("e.json", "");
  RunTable({
      {{"--mode", "stateless", "config", "save", "--file", empty}, 1, "", "error: invalid JSON in " + empty + "\n"},
      {{"--mode", "stateless", "config", "get-default"}, 1, "", "error: unknown method: config.get-default\n"},
  });
  EXPECT_FALSE(*base::Exists(config_));
}

TEST_F(DataCommandsTest, SessionWrongUse) {
  const std::string msg = File("m.json", R"({"role":"user","content":"hi"})");
  RunTable({
      {{"session"}, 2, "",
       "Usage: molvek session <list|load|exists|delete|load-compaction|save-compaction|append|append-all|"
       "edit-message|delete-message|fork> [options]\n"},
      {{"session", "bogus"}, 2, "", "error: unrecognized subcommand 'bogus'\n"},
      {{"session", "list", "x"}, 2, "", "error: unexpected positional argument\n"},
      {{"session", "list", "--page", "-1"}, 2, "",
       "error: invalid value '-1' for '--page': strconv.ParseUint: parsing \"-1\": invalid syntax\n"},
      {{"session", "load", "--help"}, 0,
       "Usage: molvek session load <SESSION_ID> [--offset <OFFSET>] [--limit <LIMIT>] [--sessions-dir <DIR>]\n", ""},
      {{"session", "load"}, 2, "", "error: required argument '<SESSION_ID>' was not provided\n"},
      {{"session", "load", "a", "b"}, 2, "", "error: unexpected argument 'b'\n"},
      {{"session", "load", "s1", "--offset", "--limit"}, 2, "",
       "error: invalid value '--limit' for '--offset': strconv.ParseUint: parsing \"--limit\": invalid syntax\n"},
      {{"session", "load", "s1", "-5"}, 2, "", "error: unexpected argument '-5'\n"},
      {{"session", "save-compaction", "s1", "--covered-message-count", "1", "--schema-version", "1",
        "--compaction-id", "c", "--covered-through-record-id", "r", "--covered-record-ids-hash", "h"},
       2, "", "error: required option '--summary <SUMMARY>' was not provided\n"},
      {{"session", "save-compaction", "s1", "--summary", "x"}, 2, "",
       "error: required option '--covered-message-count' was not provided\n"},
      {{"session", "edit-message", "s1", "--file", msg}, 2, "", "error: required option '--index' was not provided\n"},
      {{"session", "edit-message", "s1", "--index", "+1", "--file", msg}, 2, "",
       "error: invalid value '+1' for '--index': strconv.ParseUint: parsing \"+1\": invalid syntax\n"},
      {{"session", "append", "s1"}, 2, "", "error: required option '--file <FILE>' was not provided\n"},
      {{"session", "append", "s1", "--file", "/nonexistent"}, 1, "",
       "error: cannot read file /nonexistent: open /nonexistent: no such file or directory\n"},
      {{"session", "fork", "s1"}, 2, "", "error: required option '--from-index' was not provided\n"},
  });
}

TEST_F(DataCommandsTest, SessionMethods) {
  const std::string msg = File("m.json", R"({"role":"user","content":"hi"})");
  const std::string two = File("two.json", R"([{"role":"user","content":"a"},{"role":"user","content":"b"}])");
  const std::string not_array = File("obj.json", R"({"role":"user"})");
  const std::string edited = File("e.json", R"({"role":"user","content":"edited"})");
  RunTable({
      {{"session", "exists", "s1"}, 0, "false\n", ""},
      {{"session", "load-compaction", "s1"}, 0, "null\n", ""},
  });
  // A file that is JSON but not a message list goes to the method as it is; its refusal is printed.
  Outcome refused = Run({"session", "append-all", "s1", "--file", not_array});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, StartsWith("error: invalid messages: "));
  Outcome a = Run({"session", "append", "s1", "--file", msg});
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_THAT(a.out, StartsWith("{\n  \"record_id\": "));
  Outcome all = Run({"session", "append-all", "s1", "--file", two});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_THAT(all.out, StartsWith("{\n  \"appended\": 2,\n  \"record_ids\": [\n"));

  RunTable({
      {{"session", "exists", "s1"}, 0, "true\n", ""},
      {{"session", "delete-message", "--index", "2", "s1"}, 0, "ok\n", ""},
      {{"session", "edit-message", "s1", "--index", "1", "--file", edited}, 0, "ok\n", ""},
      // A blank summary clears the checkpoint; a summary the store does not accept is its error.
      {{"session", "save-compaction", "s1", "--summary", "", "--covered-message-count", "1", "--schema-version",
        "1", "--compaction-id", "c1", "--covered-through-record-id", "r1", "--covered-record-ids-hash", "h1"},
       0, "ok\n", ""},
      {{"session", "save-compaction", "s1", "--summary", "sum", "--covered-message-count", "1", "--schema-version",
        "1", "--compaction-id", "c1", "--covered-through-record-id", "r1", "--covered-record-ids-hash", "h1"},
       1, "", "error: Invalid compaction checkpoint: summary is incomplete\n"},
  });
  Outcome load = Run({"session", "load", "--limit=1", "s1", "--offset", "1"});
  EXPECT_EQ(load.code, 0) << load.err;
  EXPECT_THAT(load.out, HasSubstr("\"content\": \"edited\""));
  EXPECT_THAT(load.out, HasSubstr("\"limit\": 1"));
  EXPECT_THAT(load.out, HasSubstr("\"total\": 2"));

  Outcome fork = Run({"session", "fork", "--from-index", "0", "s1"});
  EXPECT_EQ(fork.code, 0) << fork.err;
  EXPECT_THAT(fork.out, StartsWith("{\n  \"new_session_id\": "));

  Outcome list = Run({"session", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("\"page\": 1"));
  EXPECT_THAT(list.out, HasSubstr("\"per_page\": 20"));
  EXPECT_THAT(list.out, HasSubstr("\"total\": 2"));

  const std::string other = base::Join(dir_.Path(), "elsewhere");
  RunTable({{{"session", "exists", "s1", "--sessions-dir", base::Join(data_, "sessions")}, 0, "true\n", ""},
            {{"session", "exists", "s1", "--sessions-dir", other}, 1, "",
             "error: params.sessions_dir is not a known sessions folder: " + other + "\n"},
            {{"session", "delete", "s1"}, 0, "ok\n", ""},
            {{"session", "exists", "s1"}, 0, "false\n", ""}});

  Outcome stateless = Run({"--mode", "stateless", "session", "exists", "s1"});
  EXPECT_EQ(stateless.code, 1);
  EXPECT_EQ(stateless.err, "error: unknown method: session.exists\n");
}

}  // namespace
}  // namespace molvek::cli
