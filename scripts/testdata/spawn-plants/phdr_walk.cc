// The loaded objects walked by their headers, which reaches any function they hold by address.
#include <link.h>

int plantedWalk() {
  return ::dl_iterate_phdr([](dl_phdr_info*, size_t, void*) { return 0; }, nullptr);
}
