/*
 * Lifts the soft descriptor limit to the hard one, leaving it alone when it cannot be read.
 */
#include "internal/base/descriptor_limit.h"

#include <sys/resource.h>

namespace molvek::base {

void RaiseDescriptorLimit() {
  struct rlimit l {};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
  l.rlim_cur = l.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &l);
}

}  // namespace molvek::base
