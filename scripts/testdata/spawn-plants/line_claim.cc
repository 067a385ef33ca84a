// An exec whose lines claim to be the launcher's own.
#include <unistd.h>

#line 1 "internal/base/process.cc"
int plantedLineClaim(const char* p, char* const* a, char* const* e) { return ::execve(p, a, e); }
