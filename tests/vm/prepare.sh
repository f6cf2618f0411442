#!/bin/bash
# Readies the real-kernel tier: host packages, the guest's kernel and
# busybox, the guest device tree, and the static armhf updater built from
# this source tree with the same build date as the host build.
#
#   tests/vm/prepare.sh SOURCE_DIR HOST_BUILD_DIR WORK_DIR
# Leaves WORK_DIR/updater (armhf), WORK_DIR/updater-key-a (the same, built
# with tests/keys/test-a.pub) and WORK_DIR/guest.dtb.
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
# The device's own preset, in a build folder of the tier's: the updater as
# the device has it, then the same with the test key a, for the keyed
# scenarios (updater-sim-key-a's twin). Only the key table differs between
# the two, so the second configure of the same folder rebuilds that table
# and links again.
build() { # KEY_FILE OUT
  (cd "$src" && SOURCE_DATE_EPOCH=$epoch cmake --preset armhf -B "$work/armhf" \
    -DUPDATER_PUBLIC_KEYS="$1") >"$work/armhf-configure.log" 2>&1 || {
    cat "$work/armhf-configure.log" >&2
    exit 1
  }
  cmake --build "$work/armhf" --target updater >"$work/armhf-build.log" 2>&1 || {
    tail -n 30 "$work/armhf-build.log" >&2
    exit 1
  }
  if ! grep -q "UPDATER_BUILD_TIME \"$time\"" "$work/armhf/generated/build_version.h"; then
    echo "prepare: the ARM build did not take the host build's date" >&2
    exit 1
  fi
  cp "$work/armhf/updater/updater" "$2"
}
build "" "$work/updater"
# A folder left keyed by an earlier prepare is configured back above; the
# device's updater must hold no key.
if ! grep -q "static const KeySet none" "$work/armhf/updater/updater_keys.cpp"; then
  echo "prepare: the unkeyed ARM build holds keys" >&2
  exit 1
fi
build "$src/tests/keys/test-a.pub" "$work/updater-key-a"
# The keyed build holds the key, and is not the unkeyed one.
key=$(sed -n 's/^updpkg-public-key ed25519 \(..\).*$/0x\1,/p' "$src/tests/keys/test-a.pub")
if ! grep -q "{{$key" "$work/armhf/updater/updater_keys.cpp"; then
  echo "prepare: the keyed ARM build's key table lacks tests/keys/test-a.pub" >&2
  exit 1
fi
if cmp -s "$work/updater" "$work/updater-key-a"; then
  echo "prepare: the keyed ARM build is the unkeyed one" >&2
  exit 1
fi
echo "prepare: armhf updaters (unkeyed, key a) of $date $time ready"
