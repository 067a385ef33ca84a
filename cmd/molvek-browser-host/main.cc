#include <csignal>

#include "internal/browserhost/host.h"

namespace {

// A write to a closed standard output must fail with an error, not end the process.
void ignoreSIGPIPE() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace

int main(int argc, char** argv) {
  ignoreSIGPIPE();
  molvek::browserhost::Options opts;
  if (argc > 1) opts.Args.assign(argv + 1, argv + argc);
  return molvek::browserhost::Run(opts);
}
