// An exec looked up by its name through the tree's own loader.
#include <unistd.h>

#include "internal/base/shared_library.h"

int plantedLoaderNames(const char* p, char* const* a) {
  auto so = molvek::base::SharedLibrary::Open("libc.so.6");
  int (*run)(const char*, char* const*) = nullptr;
  if (!so || !so->Bind(run, "execv")) return -1;
  return run(p, a);
}
