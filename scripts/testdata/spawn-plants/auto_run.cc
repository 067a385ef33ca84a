// An exec taken as a value and called through it.
#include <unistd.h>

int plantedAutoRun(const char* p, char* const* a) {
  auto run = ::execv;
  return run(p, a);
}
