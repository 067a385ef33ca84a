// A fork named in parentheses.
#include <unistd.h>

int plantedParenFork() { return (::fork)(); }
