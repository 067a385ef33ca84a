#pragma once
#include "scripts/testdata/spawn-plants/inner_fixture.h"

inline int plantedOuter() { return plantedInner() + 1; }
