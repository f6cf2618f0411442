#!/usr/bin/env bash
# A vendor's signing flow, end to end, as the README tells it: a new key pair
# (updpkg keygen), a package signed with it (create --sign), updpkg check
# with the public key, and updater-sim built with that key through the
# UPDATER_PUBLIC_KEYS option updating a simulated device with the package.
# The same updater refuses the package unsigned, writing nothing.
#   tests/signed_round_trip.sh [HOST_BUILD_DIR]   (default build/default)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
host="${1:-$root/build/default}"
signed="$root/build/signed"
updpkg="$host/tools/updpkg"
devsim="$host/sim/devsim"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "signed round trip: $*" >&2; exit 1; }

"$updpkg" keygen "$work/vendor.sec" "$work/vendor.pub"
[ "$(stat -c %a "$work/vendor.sec")" = 600 ] || fail "the secret key is not mode 0600"

# The updater of the device, built with the vendor's public key.
cmake -S "$root" -B "$signed" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_TESTS=OFF \
  -DUPDATER_PUBLIC_KEYS="$work/vendor.pub" >/dev/null
cmake --build "$signed" -j "${JOBS:-$(nproc)}" --target updater-sim >/dev/null

head -c 200000 /dev/urandom >"$work/kn.bin"
head -c 30000 /dev/urandom >"$work/logo.bin"
mkdir "$work/card" "$work/plain"
"$updpkg" create --sign "$work/vendor.sec" "$work/card/update.pkg" kn="$work/kn.bin":7 \
  logo="$work/logo.bin":7
"$updpkg" create "$work/plain/update.pkg" kn="$work/kn.bin":7 logo="$work/logo.bin":7
"$updpkg" check --key "$work/vendor.pub" "$work/card/update.pkg" || fail "check refused it"

run() {  # run CARD DEVICE: one normal-mode run of the keyed updater
  "$devsim" create "$2" --size 1G --card "$1" >/dev/null
  "$devsim" run "$2" 0 /mnt/updatesd/update.pkg --max-runs 1 \
    --updater "$signed/updater/updater-sim" >"$2.out" 2>&1 || true
}
run "$work/card" "$work/dev"
grep -q "^package manifest: 2 records, digests match, signed by key " "$work/dev.out" ||
  fail "the keyed updater did not take the signed package: $(cat "$work/dev.out")"
"$updpkg" verify "$work/card/update.pkg" "$work/dev" >/dev/null || fail "the modules were not written"

run "$work/plain" "$work/refused"
grep -q "^package refused: the manifest is not signed" "$work/refused.out" ||
  fail "the keyed updater took an unsigned package: $(cat "$work/refused.out")"
if "$updpkg" verify "$work/plain/update.pkg" "$work/refused" >/dev/null; then
  fail "an unsigned package was written"
fi
echo "signed round trip: keygen, create --sign, check and the keyed updater agree"
