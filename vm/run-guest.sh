#!/bin/bash
# Boots the guest once on an SD image and collects what the run left.
#
#   vm/run-guest.sh --initrd INITRD --dtb DTB --sd SD.IMG --out DIR [--timeout SECONDS]
#                   [--mmc sd|virtio]
#
# --mmc virtio puts the image below /dev/mmcblk0 as a virtio disk that
# reports a host's I/O errors, in place of the emulated SD card (vm/README.md).
#
# The boot itself is vm/vmguest.py's, the one every script of the tier uses.
# VM_QEMU_EXTRA (qemu options) and VM_KERNEL_EXTRA (kernel command line) are
# added as they are: for trying a setting in vm/soak.py, not for the tests.
#
# DIR receives:
#   console.log   the whole serial console
#   stdout        the updater's standard output, byte for byte
#   stderr        its standard error (the shell's complaints land here too)
#   status        its exit status
#   record        each command line it handed to the shell, one a line
#   commands      "<exit status>\t<command line>" for each of them
#   update-wf     each call of the waveform tool (when there was one)
#   card-files    the files on the update card at the end
#   fb0.raw       the framebuffer memory after the run
#   fb-N.raw      the framebuffer memory as the N-th command line was issued
#   end           "restart" when the run ended in the updater's own reboot,
#                 "poweroff" when the updater returned and the harness ended it
#   times         seconds from start: boot (init took over), updater start
#                 and end, guest gone
# Exits 0 when the guest ran the updater to its end and saved its results.
set -euo pipefail
exec python3 "$(dirname "$0")/vmguest.py" boot "$@"
