// A raw syscall where the sandbox may make one, but for an exec (judged as that file's).
#include <sys/syscall.h>
#include <unistd.h>

long plantedAllowedPair(const char* p, char* const* a, char* const* e) { return ::syscall(SYS_execve, p, a, e); }
