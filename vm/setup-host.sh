#!/bin/bash
# Installs what the host needs to build and boot the ARM guest, and nothing
# already there. Needs root (or passwordless sudo) only when something is
# missing.
set -euo pipefail

# command that proves the package is there -> package
declare -A want=(
  [qemu-system-arm]=qemu-system-arm
  [arm-linux-gnueabihf-g++]=g++-arm-linux-gnueabihf
  [fdtput]=device-tree-compiler
  [cpio]=cpio
  [mkfs.fat]=dosfstools
  [fsck.fat]=dosfstools
  [sfdisk]=fdisk
)

missing=()
for cmd in "${!want[@]}"; do
  if ! command -v "$cmd" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$cmd" ] && [ ! -x "/sbin/$cmd" ]; then
    missing+=("${want[$cmd]}")
  fi
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi
}

# The guest's kernel and busybox are downloaded as armhf packages.
updated=0
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  as_root dpkg --add-architecture armhf
  as_root apt-get update -qq
  updated=1
fi

if [ ${#missing[@]} -gt 0 ]; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  echo "setup-host: installing ${missing[*]}"
  if [ $updated -eq 0 ]; then as_root apt-get update -qq; updated=1; fi
  # Without --no-install-recommends qemu brings a whole desktop along.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# apt-get download needs armhf package lists; a host that had the
# architecture before may never have fetched them.
if [ $updated -eq 0 ] && ! apt-cache show linux-image-armmp:armhf >/dev/null 2>&1; then
  as_root apt-get update -qq
fi
echo "setup-host: ready"
