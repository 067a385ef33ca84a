// An exec called through std::invoke: the call is written in the library's header.
#include <unistd.h>

#include <functional>

int plantedInvoke(const char* p, char* const* a) { return std::invoke(::execv, p, a); }
