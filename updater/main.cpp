#include "updater/run.h"

// The process exits with whatever status updater_main returns.
int main(int argc, char **argv) { return updater_main(argc, argv); }
