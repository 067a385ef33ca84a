/*
 * Passes the arguments unchanged to worker_main and exits with its result.
 */
#include "lib.h"

int main(int argc, char** argv) { return molvek_ocr::worker_main(argc, argv); }
