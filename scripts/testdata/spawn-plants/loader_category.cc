// Boost.System's error category names "system" beside a lookup through the tree's own loader of
// a name that starts nothing.
#include <sys/types.h>

#include <boost/system/error_code.hpp>

#include "internal/base/shared_library.h"

boost::system::error_code plantedCategoryCode() { return {5, boost::system::system_category()}; }

long plantedLoaderPid() {
  auto so = molvek::base::SharedLibrary::Open("libc.so.6");
  pid_t (*pid)() = nullptr;
  if (!so || !so->Bind(pid, "getpid")) return -1;
  return pid();
}
