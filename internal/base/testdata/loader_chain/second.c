// A library the chain's top one needs, whose set-up leaves a mark where the test asks: the test
// sees from it whether the loader set the library up.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int molvek_chain_second(void) { return 2; }

__attribute__((constructor)) static void mark(void) {
  const char* path = getenv("MOLVEK_LOADER_CHAIN_MARK");
  if (path == NULL) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}
