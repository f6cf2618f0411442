#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every tier:
# unit tests and scenarios (plain and under ASan/UBSan), the clang and
# static ARM builds, the fuzzer, and the real-kernel tier in qemu.
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake ninja-build g++ clang clang-format libgtest-dev libbenchmark-dev libpng-dev
          g++-arm-linux-gnueabihf dosfstools fdisk qemu-system-arm device-tree-compiler
          cpio file xxd python3 libclang-rt-14-dev valgrind)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages and not root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
step() { echo; echo "== $*"; }

step "host build (g++) and tests"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs" -LE vm

step "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j "$jobs" -LE vm

step "clang build"
cmake --preset clang >/dev/null
cmake --build --preset clang -j "$jobs"

step "static 32-bit ARM build of the updater"
cmake --preset armhf >/dev/null
cmake --build --preset armhf -j "$jobs"
kind=$(file -b build/armhf/updater/updater)
echo "build/armhf/updater/updater: $kind"
case "$kind" in
  *"32-bit"*ARM*"statically linked"*) ;;
  *) echo "the device build is not a static 32-bit ARM executable" >&2; exit 1 ;;
esac

if [ -x tests/fuzz/run.sh ]; then
  step "fuzzing the package reader and the card's waveform settings"
  tests/fuzz/run.sh
fi

step "real-kernel tier (qemu)"
ctest --preset default -L vm -j "$jobs" --output-on-failure
