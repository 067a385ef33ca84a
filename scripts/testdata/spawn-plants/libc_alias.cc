// A fork by the C library's own exported name for it.
extern "C" int __vfork();

int plantedLibcAlias() { return __vfork(); }
