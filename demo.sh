#!/usr/bin/env bash
# The main job: build, make a simulated 1 GiB device that holds older
# firmware, update it from a package of all eight modules across its restart,
# and show the device before and after with a picture of its panel.
set -euo pipefail
cd "$(dirname "$0")"

# The default preset's build (libgtest-dev and python3 for its tests'
# configure, libpng-dev for devsim screen, nlohmann-json3-dev for the tools,
# libsodium-dev for the package check) and mkfs.fat (dosfstools).
packages=(cmake ninja-build g++ libgtest-dev python3 libpng-dev nlohmann-json3-dev libsodium-dev
          libzstd-dev dosfstools)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "please install: ${missing[*]}" >&2; exit 1; }
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The build's output goes to a log, shown in full when the build fails.
mkdir -p build
log=$PWD/build/demo-build.log
if ! { cmake --preset default &&
       cmake --build --preset default -j "${JOBS:-$(nproc)}" --target updater-sim devsim updpkg; } \
     >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo: the build failed; its output is above and in $log" >&2
  exit 1
fi
bin=build/default
devsim=$bin/sim/devsim
updpkg=$bin/tools/updpkg

out=${DEMO_DIR:-$PWD/build/demo}
rm -rf "$out"
mkdir -p "$out/modules" "$out/card"

# Module payloads: recognisable bytes of plausible sizes; the file system is
# a real FAT image.
payload() { head -c "$2" /dev/urandom >"$out/modules/$1"; }
payload boot.bin 200000
payload hardinfo.bin 4096
printf '\0\0\0\0Velmora-6' | dd of="$out/modules/oem.bin" bs=68 count=1 conv=sync status=none
payload reckernel.bin 2000000
payload recfs.bin 3000000
payload kernel.bin 3500000
payload logo.bin 480000
mkfs.fat -C -n FIRMWARE "$out/modules/fs.img" 8192 >/dev/null
echo "updated by the demo" >"$out/modules/README.TXT"
if command -v mcopy >/dev/null; then mcopy -i "$out/modules/fs.img" "$out/modules/README.TXT" ::/; fi

"$updpkg" create "$out/card/update.pkg" \
  oem="$out/modules/oem.bin":3 boot="$out/modules/boot.bin":7 hard="$out/modules/hardinfo.bin":5 \
  rckn="$out/modules/reckernel.bin":7 rcfs="$out/modules/recfs.bin":7 kn="$out/modules/kernel.bin":7 \
  logo="$out/modules/logo.bin":4 fs="$out/modules/fs.img":7

device=$out/device
"$devsim" create "$device" --size 1G --project Velmora-6 --serial VX6-0001234 \
  --version oem=2 --version boot=6 --version hard=4 --version rckn=6 --version rcfs=6 \
  --version kn=6 --version logo=3 --version fs=6 --card "$out/card"

echo "===== the device before the update"
"$devsim" show "$device"
echo
echo "===== the package"
"$updpkg" list "$out/card/update.pkg"
echo
echo "===== the update (normal mode), across its restart"
"$devsim" run "$device" 0 /mnt/updatesd/update.pkg --max-runs 2 >"$out/transcript.txt"
grep '^devsim:' "$out/transcript.txt"
echo
echo "===== the device after the update"
"$devsim" show "$device"
echo
echo "===== every module on the image against the package"
"$updpkg" verify "$out/card/update.pkg" "$device/dev/mmcblk0"
"$devsim" screen "$device" "$out/panel.png" --scale 1
"$devsim" screen "$device" "$out/panel-refreshes.png" --outline
echo
echo "Where to look:"
echo "  $out/transcript.txt          the updater's standard output, both runs"
echo "  $out/panel.png               the panel as the person at the device sees it"
echo "  $out/panel-refreshes.png     the same, with the rectangles the last run refreshed"
echo "  $device/log/                 commands, e-ink requests, waits, LED and flag history"
