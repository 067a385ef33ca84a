// A glob in a string opens no comment: the start below it is code.
#include <cstdlib>

const char* kPlantedGlob = "${workspace}/*";
int plantedSlashStarString() { return std::system("true"); }
