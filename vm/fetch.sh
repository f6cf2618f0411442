#!/bin/bash
# Downloads the guest's Debian armhf kernel and static busybox and unpacks
# them into the cache. Does nothing when they are already there.
#
#   vm/fetch.sh            cache: $UPDATER_VM_CACHE, else vm/cache
#   vm/fetch.sh --profile PACKAGE...
#                          the device profile's content (vm/bench.py): each
#                          package (NAME:armhf, or NAME for one of all
#                          architectures) into the cache's profile/ folder,
#                          as apt gives it today, unless it is there already
# Afterwards the cache holds:
#   kernel/           the unpacked kernel package (boot/, lib/modules/, usr/lib/linux-image-*/)
#   busybox/          the unpacked busybox-static package
#   kernel.env        KERNEL_RELEASE, VMLINUZ, DTB, MODULES: paths for the other scripts
#   profile/          the profile's packages, as downloaded
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${UPDATER_VM_CACHE:-$here/cache}
mkdir -p "$cache/debs"
# Two test runs may start at once on a cold cache: one fetches, the other waits.
exec 9>"$cache/.lock"
flock 9

download() {  # PACKAGE: into the current folder
  # As root apt drops to its sandbox user, who cannot write here.
  if [ "$(id -u)" -eq 0 ]; then
    apt-get download -q -o APT::Sandbox::User=root "$1"
  else
    apt-get download -q "$1"
  fi
}

if [ "${1:-}" = --profile ]; then
  shift
  mkdir -p "$cache/profile"
  cd "$cache/profile"
  for pkg in "$@"; do
    name=${pkg%%:*}
    arch=${pkg#"$name"}
    arch=${arch#:}
    if ! ls "${name}_"*"_${arch:-all}.deb" >/dev/null 2>&1; then
      download "$pkg"
      deb=$(ls "${name}_"*"_${arch:-all}.deb")
      echo "fetch: $deb sha256 $(sha256sum "$deb" | cut -d' ' -f1)"
    fi
  done
  exit 0
fi

if [ -f "$cache/kernel.env" ] && [ -x "$cache/busybox/bin/busybox" ]; then
  exit 0
fi

# The metapackage always names the kernel of the current ABI; older ABI
# packages leave the archive at the next point release, so never pin one.
meta=linux-image-armmp:armhf
candidate=$(apt-cache policy "$meta" | awk '/Candidate:/ {print $2}')
if [ -z "$candidate" ] || [ "$candidate" = "(none)" ]; then
  echo "fetch: no candidate for $meta (run vm/setup-host.sh first)" >&2
  exit 1
fi
abi=$(apt-cache show "$meta=$candidate" | awk -F': ' '/^Depends:/ {print $2; exit}' |
      tr ',' '\n' | sed -n 's/^ *\(linux-image-[0-9][^ ]*-armmp\).*/\1/p' | head -n1)
if [ -z "$abi" ]; then
  echo "fetch: cannot resolve the kernel package behind $meta $candidate" >&2
  exit 1
fi
echo "fetch: kernel package $abi (through $meta $candidate)"

cd "$cache/debs"
for pkg in "$abi:armhf" busybox-static:armhf; do
  name=${pkg%%:*}
  if ! ls "${name}"_*_armhf.deb >/dev/null 2>&1; then
    download "$pkg"
  fi
done

unpack() {  # deb-glob dir
  local deb
  deb=$(ls -t $1 | head -n1)
  rm -rf "$2.tmp"
  mkdir -p "$2.tmp"
  dpkg-deb -x "$deb" "$2.tmp"
  rm -rf "$2"
  mv "$2.tmp" "$2"
}
unpack "$cache/debs/${abi}_*_armhf.deb" "$cache/kernel"
unpack "$cache/debs/busybox-static_*_armhf.deb" "$cache/busybox"

release=${abi#linux-image-}
vmlinuz=$cache/kernel/boot/vmlinuz-$release
dtb=$(ls "$cache"/kernel/usr/lib/linux-image-"$release"/vexpress-v2p-ca9.dtb 2>/dev/null || true)
modules=$cache/kernel/lib/modules/$release
for f in "$vmlinuz" "$dtb" "$modules"; do
  if [ -z "$f" ] || [ ! -e "$f" ]; then
    echo "fetch: the kernel package lacks ${f:-the vexpress-a9 device tree}" >&2
    exit 1
  fi
done
cat > "$cache/kernel.env.tmp" <<ENV
KERNEL_PACKAGE=$abi
KERNEL_RELEASE=$release
VMLINUZ=$vmlinuz
DTB=$dtb
MODULES=$modules
ENV
mv "$cache/kernel.env.tmp" "$cache/kernel.env"
echo "fetch: ready in $cache"
