// The updater's run: banner, voltage test, device measurement, partition
// step, module update and one of the endings.
#pragma once

// Takes the program's arguments: argv[1] the factory-mode switch, argv[2] the
// package path. Returns the process exit status (0 or 1); two endings inside
// the update end the process themselves with status 0.
int updater_main(int argc, char **argv);
