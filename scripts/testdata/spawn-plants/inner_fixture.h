#pragma once
#include <unistd.h>

inline int plantedInner() { return ::vfork(); }
