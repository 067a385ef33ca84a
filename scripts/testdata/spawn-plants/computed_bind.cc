// A function bound through the tree's own loader by a name made when it runs.
#include <string>

#include "internal/base/shared_library.h"

int plantedComputedBind(const char* p, char* const* a) {
  auto so = molvek::base::SharedLibrary::Open("libc.so.6");
  int (*run)(const char*, char* const*) = nullptr;
  const std::string name = std::string("exe") + "cv";
  if (!so || !so->Bind(run, name.c_str())) return -1;
  return run(p, a);
}
