// A shell looked up by its name through the tree's own loader, in an object whose Boost.System
// error category names "system" as well.
#include <boost/system/error_code.hpp>

#include "internal/base/shared_library.h"

boost::system::error_code plantedSystemCode() { return {5, boost::system::system_category()}; }

int plantedLoaderSystem(const char* line) {
  auto so = molvek::base::SharedLibrary::Open("libc.so.6");
  int (*run)(const char*) = nullptr;
  if (!so || !so->Bind(run, "system")) return -1;
  return run(line);
}
