#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every tier:
# unit tests and scenarios (plain and under ASan/UBSan), the clang and
# static ARM builds, the fuzzer, and the real-kernel tier in qemu.
set -euo pipefail
cd "$(dirname "$0")"

# JOBS: build and test jobs (default: every core).
jobs=${JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "JOBS must be a positive number, not '$jobs'" >&2; exit 2; }
export JOBS=$jobs

# installed PACKAGE[:ARCH]: of the host's architecture (or for all) unless
# one is named; a plain name is ambiguous to dpkg -s once two architectures
# hold the package.
installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" != "$1" ] || arch=$(dpkg --print-architecture)
  dpkg-query -W -f='${Architecture} ${db:Status-Abbrev}\n' "$name" 2>/dev/null |
    grep -qE "^($arch|all) ii"
}

# need PACKAGE...: installs the ones missing, with apt-get (as root).
need() {
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "== installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages and not root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What each is for:
#   cmake ninja-build g++ git     the builds (git gives the build date and the format check's files)
#   clang libclang-rt-N-dev       the clang build and the fuzzers (libFuzzer and the sanitizers' runtimes)
#   clang-format                  the format check
#   libgtest-dev                  the unit tests
#   libpng-dev                    devsim screen
#   nlohmann-json3-dev            the desk tools' --json output, read back by their tests
#   g++-arm-linux-gnueabihf       the device build
#   dosfstools                    the simulated mkdosfs, fsck.fat of the scenarios
#   fdisk                         sfdisk, which the partition tests read tables with
#   python3                       the scenario runner's helpers and the real-kernel tier's driver
#   file                          the device build's check below
#   valgrind                      memcheck over whole runs of updater-sim
#   busybox-static                the device's start script under the device's shell and tools
#   qemu-system-arm device-tree-compiler cpio    the real-kernel tier (also vm/setup-host.sh)
#   help2man dpkg-dev             the desk tools' manual pages and their .deb's dependencies
#   lintian                       the .deb's check against Debian's policy
need cmake ninja-build g++ git clang clang-format libgtest-dev libpng-dev nlohmann-json3-dev \
        g++-arm-linux-gnueabihf dosfstools fdisk python3 file valgrind busybox-static \
        qemu-system-arm device-tree-compiler cpio help2man dpkg-dev lintian
# libsodium: the package check's SHA-256 and Ed25519, linked statically into
# the host builds and, as the armhf package through multiarch, the device's.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  [ "$(id -u)" -eq 0 ] || { echo "dpkg --add-architecture armhf needs root" >&2; exit 1; }
  dpkg --add-architecture armhf
  apt-get update -qq
fi
need libsodium-dev libsodium-dev:armhf
# libzstd: the compressed payloads' frames, decompressed by the updater and
# made by updpkg create --compress; static, the armhf archive for the device's.
need libzstd-dev libzstd-dev:armhf
# The sanitizer and fuzzer runtimes of the clang that is installed.
clang_major=$(clang -dumpversion | cut -d. -f1)
need "libclang-rt-$clang_major-dev"

step() { echo; echo "== $*"; }

# The real-kernel tier needs only the host tools (and the simulated updater
# its keyed scenario compares with): it builds them in a folder
# of its own (ctest keeps one log a build folder, and the host tests' figures
# are read from theirs) and runs beside every step below, its guests a core
# each, in a process group of its own; its output is kept in a log and shown
# whole at the end.
vm_build=build/vm-tier
vm_log=build/vm-tier.log
step "real-kernel tier (qemu) in $vm_build: started beside the steps below, shown at the end"
mkdir -p build
setsid bash -c 'set -e
  cmake --preset default -B "$1" >/dev/null
  cmake --build "$1" -j "$2" --target devsim updpkg updater-sim updater-sim-key-a
  ctest --test-dir "$1" -L vm -j "$2" --output-on-failure' vm-tier "$vm_build" "$jobs" \
  >"$vm_log" 2>&1 &
vm_pid=$!
# On a failure nothing started beside the steps outlives the command.
others_pid=
stop_beside() {
  kill -- -"$vm_pid" 2>/dev/null || true
  [ -z "$others_pid" ] || kill -- -"$others_pid" 2>/dev/null || true
}
trap stop_beside EXIT

step "host build (g++) and tests"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs" -LE vm
# The power-cut matrix's figures (power_cut.*).
grep -h "^power-cut matrix:" build/default/Testing/Temporary/LastTest.log

step "the desk tools' .deb (cpack), and what it holds"
rm -rf build/default/deb
cpack --config build/default/CPackDesk.cmake >/dev/null
deb=$(echo build/default/deb/updater-desk-tools_*.deb)
contents=$(dpkg-deb --contents "$deb")
echo "$contents"
dpkg-deb --field "$deb" Package Version Depends
for f in usr/bin/updpkg usr/bin/devsim usr/bin/updater-sim usr/share/man/man1/updpkg.1.gz \
         usr/share/man/man1/devsim.1.gz usr/share/bash-completion/completions/devsim \
         usr/share/doc/updater-desk-tools/copyright usr/share/doc/updater-desk-tools/changelog.gz \
         usr/share/doc/updater-desk-tools/README.md; do
  grep -q " \./$f\$" <<<"$contents" || { echo "$deb lacks /$f" >&2; exit 1; }
done
# Reproducible: a second build of the same commit, in a folder of its own and
# without the tests, gives the same bytes.
twin=build/deb-twin
rm -rf "$twin"
cmake --preset default -B "$twin" -DUPDATER_TESTS=OFF >/dev/null
cmake --build "$twin" -j "$jobs" --target updpkg devsim updater-sim desk_man_pages desk_docs >/dev/null
cpack --config "$twin/CPackDesk.cmake" >/dev/null
first=$(sha256sum <"$deb" | cut -d' ' -f1)
second=$(sha256sum <"$(echo "$twin"/deb/updater-desk-tools_*.deb)" | cut -d' ' -f1)
echo "two builds of the .deb: $first, $second"
[ "$first" = "$second" ] || { echo "two builds of one commit gave different .deb files" >&2; exit 1; }
lintian --fail-on error "$deb"

step "signed round trip: keygen, create --sign, check, an updater built with the key"
tests/signed_round_trip.sh build/default

# The clang build, the static ARM build and the fuzzers need nothing of the
# sanitizer build: they run beside it, in a process group of their own, their
# output kept in a log and shown whole after it.
others() {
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
  # The install rules stage the device's files into a root file system.
  rootfs=$(mktemp -d)
  DESTDIR=$rootfs cmake --install build/armhf --prefix /usr >/dev/null
  for f in usr/bin/updater usr/sbin/start-update; do
    [ -x "$rootfs/$f" ] || { echo "cmake --install did not stage /$f" >&2; exit 1; }
  done
  rm -rf "$rootfs"

  if [ -x tests/fuzz/run.sh ]; then
    step "fuzzing the package reader, the card's waveform settings, the partition tool's arguments and the size file"
    tests/fuzz/run.sh
  fi
}
others_log=build/others.log
set -m
(set -e; others) >"$others_log" 2>&1 &
others_pid=$!
set +m

step "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j "$jobs" -LE vm

step "clang build, static ARM build and fuzzers, from $others_log"
others_status=0
wait "$others_pid" || others_status=$?
others_pid=
cat "$others_log"
[ "$others_status" -eq 0 ] || { echo "the clang or ARM build or the fuzzers failed (status $others_status)" >&2; exit 1; }

step "real-kernel tier (qemu), from $vm_log"
vm_status=0
wait "$vm_pid" || vm_status=$?
trap - EXIT
cat "$vm_log"
[ "$vm_status" -eq 0 ] || { echo "the real-kernel tier failed (status $vm_status)" >&2; exit 1; }
# The power cuts' figures (vm.powercut).
cat "$vm_build/tests/vm/powercut/summary.txt"
# The I/O faults' figures, one line each fault-vm scenario left (vmtest.py).
cat "$vm_build"/tests/vm/*/fault-vm.txt | awk '
  { tried++; if ($0 ~ /: as expected,/) expected++; if ($0 ~ /, converged$/) converged++
    for (i = 1; i < NF; i++) if ($i == "versions") false += $(i + 1) }
  END { printf "faults: tried %d, as expected %d, false versions %d, converged %d\n",
               tried, expected, false, converged }'
