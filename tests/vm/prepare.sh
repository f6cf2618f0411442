#!/bin/bash
# Readies the real-kernel tier: host packages, the guest's kernel and
# busybox, the guest device tree, and the static armhf updater built from
# this source tree with the same build date as the host build.
#
#   tests/vm/prepare.sh SOURCE_DIR HOST_BUILD_DIR WORK_DIR
# Leaves WORK_DIR/updater (armhf) and WORK_DIR/guest.dtb.
set -euo pipefail
src=$1 host_build=$2 work=$3
mkdir -p "$work"

# Installing needs root; without it, only say what is missing.
"$src/vm/setup-host.sh"
"$src/vm/fetch.sh"
"$src/vm/build-dtb.sh" "$work/guest.dtb"

# Both builds must print the same banner, or no transcript could match:
# give the ARM build the host build's date and time.
header=$host_build/generated/build_version.h
date=$(sed -n 's/^#define UPDATER_BUILD_DATE "\(.*\)"$/\1/p' "$header")
time=$(sed -n 's/^#define UPDATER_BUILD_TIME "\(.*\)"$/\1/p' "$header")
epoch=$(date -u -d "$date $time" +%s)
# The device's own preset, in a build folder of the tier's.
(cd "$src" && SOURCE_DATE_EPOCH=$epoch cmake --preset armhf -B "$work/armhf") \
  >"$work/armhf-configure.log" 2>&1 || {
  cat "$work/armhf-configure.log" >&2
  exit 1
}
cmake --build "$work/armhf" --target updater >"$work/armhf-build.log" 2>&1 || {
  tail -n 30 "$work/armhf-build.log" >&2
  exit 1
}
cp "$work/armhf/updater/updater" "$work/updater"
if ! grep -q "UPDATER_BUILD_TIME \"$time\"" "$work/armhf/generated/build_version.h"; then
  echo "prepare: the ARM build did not take the host build's date" >&2
  exit 1
fi
echo "prepare: armhf updater of $date $time ready"
