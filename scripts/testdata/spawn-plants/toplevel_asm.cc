// An exec by the syscall instruction in a file-scope asm block: code no function symbol covers.
asm(".globl plantedToplevelExec\nplantedToplevelExec:\n\tmovl $59, %eax\n\tsyscall\n\tret\n");
extern "C" long plantedToplevelExec(const char*, char* const*, char* const*);
long plantedToplevel(const char* p, char* const* a, char* const* e) { return plantedToplevelExec(p, a, e); }
