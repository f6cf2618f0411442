// The device's shell, as os::system meets it: "reboot" only asks devsim for
// a restart, "echo V > FILE" writes into the device directory, and any other
// command runs in the host's shell with its absolute paths mapped into the
// root and the device's bin/ and sbin/ first in PATH. Each command is logged
// in log/commands with its exit status.
#pragma once

namespace sim {

// os::system: the wait status, or -1 when the command cannot run (no root,
// a path that leaves it, or a word that names a restart tool of the host:
// only "reboot" alone is the device's).
int RunCommand(const char *command);

}  // namespace sim
