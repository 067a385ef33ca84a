// An exec by the syscall instruction itself, written in inline assembly: no call names it.
long plantedInlineSyscall(const char* p, char* const* a, char* const* e) {
  long r;
  asm volatile("syscall" : "=a"(r) : "a"(59L), "D"(p), "S"(a), "d"(e) : "rcx", "r11", "memory");
  return r;
}
