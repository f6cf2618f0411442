// devsim's subcommands, each with its arguments from the subcommand's name
// on (argv[0] is the name); each returns devsim's exit status.
#pragma once

namespace devsim {

// devsim create DIR [options]: makes a device directory.
int Create(int argc, char **argv);

// devsim run DIR MODE PACKAGE [options]: runs the updater across restarts.
// `self` is devsim's own argv[0], to find the updater beside it. Its status is that of the last
// run's ending (tools/run_endings.h).
int Run(int argc, char **argv, const char *self);

// devsim show DIR: the device's state, for people (--json: for scripts).
int Show(int argc, char **argv);

// devsim screen DIR OUT.png [options]: the panel's picture.
int Screen(int argc, char **argv);

}  // namespace devsim
