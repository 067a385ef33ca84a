#include "internal/workflow/programs.h"

#include <gtest/gtest.h>

namespace molvek::workflow {
namespace {

// A program named by a path counts as the table's program of that name only in the system's own
// folders: a copy anywhere else (one the model may have written) is no program the table knows.
TEST(WorkflowPrograms, AProgramByPathIsKnownOnlyInTheSystemsFolders) {
  const std::vector<commandWord> words = {{"notes.txt", true}};
  const std::string unknown = " is not among the programs whose words are known to be plain data";
  struct Case {
    const char* program;
    bool known;
  } cases[] = {
      {"uniq", true},
      {"/bin/uniq", true},
      {"/usr/bin/uniq", true},
      {"/usr/local/bin/uniq", true},
      {"/opt/bin/uniq", false},
      {"./uniq", false},
      {"bin/uniq", false},
      {"/usr/bin/x/uniq", false},
      {"/usr/bin/../../tmp/uniq", false},
      {"/home/u/.local/bin/uniq", false},
  };
  for (const Case& c : cases) {
    const std::optional<wordRefusal> r = readCommand(c.program, words);
    const bool refused_as_unknown = r.has_value() && r->why == c.program + unknown;
    EXPECT_EQ(refused_as_unknown, !c.known) << c.program << ": " << (r ? r->why : "data");
  }
}

}  // namespace
}  // namespace molvek::workflow
