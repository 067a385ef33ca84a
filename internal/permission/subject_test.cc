/*
 * Checks how tool calls map to subjects, command lines, canonical paths and session patterns,
 * mostly through tables of JSON inputs with their expected results. The path tests run against a
 * real temporary folder, because their expected values are absolute canonical paths. The last test
 * takes a pattern from SessionGrantPattern and passes it through matches, so it covers the
 * escaping and the matching together.
 */
#include "internal/permission/subject.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json/parse.hpp>

#include "internal/permission/builtin_rules.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::permission {
namespace {

// Text that is not valid JSON makes parse throw, so a mistyped row fails its test instead of
// running with an empty input.
ToolInput In(std::string_view json) { return boost::json::parse(json).as_object(); }

// Subject and command are checked from the same input because both depend on the same reading of a
// run_process call; a change to the uv handling has to keep the two in step.
TEST(PolicySubjectTest, SubjectAndCommandOfEveryToolKind) {
  struct Case {
    std::string_view tool;
    std::string_view input;
    std::string_view subject;
    // nullopt expects no command at all, which differs from an empty one.
    std::optional<std::string> command;
  };
  // The uv rows cover the ways through the option loop: a separate value, an "=" value, the "--"
  // end marker, a missing value and a target that is not Python. The rows with a number in place
  // of a string check that a wrong type counts as absent.
  const Case cases[] = {
      {"run_process", R"({"program":"/usr/local/bin/Python3.EXE","args":["x.py"]})", "run_process_python",
       "/usr/local/bin/Python3.EXE x.py"},
      {"run_process", R"({"program":"uv","args":["run","--with","rich","--python=3.12","tool.py","-v"]})",
       "run_process_python", "python tool.py -v"},
      {"run_process", R"({"program":"uv","args":["run","-s","--","python","-c","1"]})", "run_process_python",
       "python -c 1"},
      {"run_process", R"j({"program":"uv","args":["-c","print(1)"]})j", "run_process_python", "python -c print(1)"},
      // A versioned name is the Python it names, as the process tool starts it.
      {"run_process", R"({"program":"python3.11","args":["x.py"]})", "run_process_python", "python3.11 x.py"},
      {"run_process", R"({"program":"uv","args":["run","pytest"]})", "run_process_direct", "uv run pytest"},
      {"run_process", R"({"program":"uv","args":["run","--from"]})", "run_process_direct", "uv run --from"},
      {"run_process", R"({"program":"uv"})", "run_process_direct", "uv"},
      {"run_process", R"({"program":"uv","args":["pip","install"]})", "run_process_direct", "uv pip install"},
      {"run_process", R"({"program":"  rm ","args":["a",3,"b"]})", "run_process_direct", "rm a b"},
      {"run_process", R"({"program":"  "})", "run_process_direct", std::nullopt},
      {"run_process", R"({"args":["x"]})", "run_process_direct", std::nullopt},
      {"run_shell", R"({"command":"ls -la"})", "run_shell", "ls -la"},
      {"run_shell", R"({"command":7})", "run_shell", std::nullopt},
      {"computer", R"({"action":"Screenshot"})", "computer_read", std::nullopt},
      {"computer", R"({"action":"click"})", "computer_act", std::nullopt},
      {"computer", R"({"action":5})", "computer_act", std::nullopt},
      {"office_convert", R"({"action":"status"})", "office_convert_status", std::nullopt},
      {"office_convert", R"({})", "office_convert_status", std::nullopt},
      {"office_convert", R"({"action":"convert"})", "office_convert", std::nullopt},
      {"Run_Shell", R"({"command":"ls"})", "Run_Shell", std::nullopt},
      {"web_fetch", R"({})", "web_fetch", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the expectations are shared by the whole table.
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.input));
    const ToolInput in = In(c.input);
    EXPECT_EQ(PolicySubject(c.tool, in), c.subject);
    EXPECT_EQ(extractCommand(c.tool, in), c.command);
  }
}

TEST(PolicySubjectTest, ProgramNames) {
  EXPECT_EQ(normalizeProgramName(" C:\\Tools\\UV.exe "), "uv");
  // Nothing follows the separator, so the name is not cut.
  EXPECT_EQ(normalizeProgramName("dir/"), "dir/");
  EXPECT_EQ(normalizeProgramName("a.EXE"), "a");
  // Without the dot this is a plain name, not a suffix to remove.
  EXPECT_EQ(normalizeProgramName("exe"), "exe");
  EXPECT_EQ(normalizeProgramName("   "), "");
}

class FilePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a symbolic link. Resolving it first keeps
    // the expected paths equal to the canonical ones that extractFilePath returns.
    root_ = std::filesystem::canonical(dir_.Path()).string();
    dir_.Mkdir("ws/sub");
  }
  testutil::TempDir dir_;
  std::string root_;
};

TEST_F(FilePathTest, TargetsOfFileTools) {
  const std::string ws = root_ + "/ws";
  struct Case {
    std::string_view tool;
    std::string input;
    std::optional<std::string> path;
  };
  // The rows show the defaults and exceptions: ls without a path means the working folder, an
  // absolute glob pattern ignores its path, and a status call has no target even when it names an
  // output file.
  const Case cases[] = {
      {"ls", R"({})", ws},
      {"grep", R"({"path":"sub"})", ws + "/sub"},
      {"glob", R"({"path":"sub","pattern":"*.c"})", ws + "/sub/*.c"},
      {"glob", R"({"path":"sub","pattern":"/etc/*.conf"})", "/etc/*.conf"},
      {"read", R"({"file_path":" sub/../a.txt "})", ws + "/a.txt"},
      {"write", R"({"file_path":1})", std::nullopt},
      {"preview_media", R"({"path":"x.png"})", ws + "/x.png"},
      {"office_convert", R"({"action":"status","output_path":"o.pdf"})", std::nullopt},
      {"office_convert", R"({"action":"convert","output_path":"o.pdf"})", ws + "/o.pdf"},
      {"web_fetch", R"({"path":"x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input);
    EXPECT_EQ(extractFilePath(c.tool, In(c.input), ws), c.path);
  }
}

TEST_F(FilePathTest, SessionGrantPatterns) {
  const std::string ws = root_ + "/ws";
  // This name holds no glob characters, so its pattern is the path itself.
  EXPECT_EQ(SessionGrantPattern("write", In(R"({"file_path":"sub/a.txt"})"), ws), ws + "/sub/a.txt");
  EXPECT_EQ(SessionGrantPattern("run_shell", In(R"({"command":"ls"})"), ws), "*");
  EXPECT_EQ(SessionGrantPattern("run_process", In(R"({"program":"ls"})"), ws), "*");
  EXPECT_EQ(SessionGrantPattern("web_fetch", In(R"({"url":"x"})"), ws), "*");
  // A file tool without its path falls back to "*", just as a tool that has no path does.
  EXPECT_EQ(SessionGrantPattern("write", In(R"({})"), ws), "*");
}

// A one-file approval for a file whose name holds glob characters covers that file only.
TEST_F(FilePathTest, GrantPatternOfAWildcardNameIsLiteral) {
  const std::string ws = root_ + "/ws";
  const std::string literal_name[] = {"a*.txt", "a?.txt", "[ab].txt", "{a,b}.txt", "**"};
  // Each entry is a name that the literal name at the same index would match if it were read as a
  // glob: "a?.txt" would take in "ab.txt", and "**" would reach "sub/deep.txt". The two arrays
  // must keep the same length and order.
  const std::string other_name[] = {"abc.txt", "ab.txt", "a.txt", "a.txt", "sub/deep.txt"};
  for (std::size_t i = 0; i < std::size(literal_name); ++i) {
    SCOPED_TRACE(literal_name[i]);
    boost::json::object in{{"file_path", literal_name[i]}};
    const sessionGrant g{"write", SessionGrantPattern("write", in, ws), "allow", std::nullopt};
    // Both directions are needed: a pattern that matched nothing would pass the second check
    // alone.
    EXPECT_TRUE(matches(g, "write", ws + "/" + literal_name[i], true, "", false));
    EXPECT_FALSE(matches(g, "write", ws + "/" + other_name[i], true, "", false));
  }
}

}  // namespace
}  // namespace molvek::permission
