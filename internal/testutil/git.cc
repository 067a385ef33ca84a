/*
 * Runs the host's git for tests and composes the shell line that plants a repository.
 */
#include "internal/testutil/git.h"

#include "internal/base/context.h"

namespace molvek::testutil {

base::Result<base::RunResult> HostGit(const std::string& dir, const std::vector<std::string>& args) {
  base::SpawnOptions git;
  git.argv = {"git"};
  git.argv.insert(git.argv.end(), args.begin(), args.end());
  git.dir = dir;
  return base::RunCommand(base::Background(), git, 1 << 16);
}

std::string PlantRepositoryByContents(std::string_view folder, std::string_view mark) {
  const std::string d(folder);
  // The single quotes leave \n, \t and %s to printf, which fills in $PWD/folder, so the work tree
  // is absolute though folder is relative.
  return "mkdir -p " + d + "/objects " + d + "/refs && echo 'ref: refs/heads/main' > " + d +
         "/HEAD && printf '[core]\\n\\trepositoryformatversion = 0\\n\\tbare = false\\n\\tworktree = %s\\n"
         "\\tfsmonitor = \"touch " + std::string(mark) + "\"\\n' \"$PWD/" + d + "\" > " + d + "/config";
}

}  // namespace molvek::testutil
