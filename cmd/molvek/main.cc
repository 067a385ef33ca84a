// Entry point of molvek.
#include <csignal>
#include <string>
#include <vector>

#include "cmd/molvek/cli.h"

int main(int argc, char** argv) {
  // A closed standard output or error must not end the process; writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return molvek::cli::run(args);
}
