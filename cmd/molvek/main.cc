// Entry point of molvek.
#include <csignal>
#include <string>
#include <vector>

#include "cmd/molvek/cli.h"
#include "internal/base/descriptor_limit.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/shared_library.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
  // The loader is done with the program's and its libraries' relocation tables.
  molvek::base::ReleaseAppliedRelocations();
#if defined(__GLIBC__)
  // Buffers of a MiB and more (long replies, loaded sessions) are mapped on their own and given
  // back when freed. Left to itself the allocator raises that bound to the largest buffer freed
  // so far and carves later ones from its heap, whose room stays resident: every copy of a long
  // reply then added to the process's peak.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  // A closed standard output or error must not end the process; writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  molvek::base::SettleHome();
  std::vector<std::string> args(argv + 1, argv + argc);
  // What a child's reaper held when the child killed it comes here, where its run's end kills it.
  const bool starts_nothing = args.empty() || args[0] == "version" || args[0] == "help" || args[0] == "-h" ||
                              args[0] == "--help";
  if (!starts_nothing) {
    molvek::base::RaiseDescriptorLimit();
    molvek::base::AdoptOrphans();
  }
  return molvek::cli::run(args);
}
