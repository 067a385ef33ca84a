// An exec looked up by its name.
#include <dlfcn.h>

void* plantedDlsym() { return ::dlsym(RTLD_DEFAULT, "execv"); }
