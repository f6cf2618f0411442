// Built into each key table (cmake/UpdaterKeys.cmake) with the build's choice.
#include "updater/builtin_keys.h"

bool RefusesDowngrades() { return UPDATER_REFUSES_DOWNGRADES != 0; }
