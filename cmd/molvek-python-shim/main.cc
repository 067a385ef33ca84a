/*
 * Hands all arguments, program name included, to Run and exits with its result.
 */
#include "internal/pythonshim/shim.h"

int main(int argc, char** argv) {
  molvek::pythonshim::Options opts;
  opts.Args.assign(argv, argv + argc);
  return molvek::pythonshim::Run(std::move(opts));
}
