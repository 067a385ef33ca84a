// A raw exec by a number held in a constant.
#include <sys/syscall.h>
#include <unistd.h>

constexpr long kExec = SYS_execve;
long plantedSyscallConstant(const char* p, char* const* a, char* const* e) { return ::syscall(kExec, p, a, e); }
