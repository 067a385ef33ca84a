// A start in a fixture that another fixture includes.
#include "scripts/testdata/spawn-plants/outer_fixture.h"

int plantedFixtureChain() { return plantedOuter(); }
