// The loaded objects walked for their symbol tables, as a lookup by name would.
#include <link.h>

#include <cstddef>

int plantedPhdrWalk() { return ::dl_iterate_phdr([](dl_phdr_info*, std::size_t, void*) { return 0; }, nullptr); }
