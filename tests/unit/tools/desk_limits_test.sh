#!/usr/bin/env bash
# desk_limits_test.sh DEVSIM: the desk tools at the machine's limits. Out of
# memory is a line and status 1, never an abort; a full disk is named as one
# ("No space left on device"), with nothing of the device left behind.
# The full disk needs a small tmpfs, so root; without it that part is skipped
# (status 77) after the rest has passed.
set -euo pipefail
devsim=$1
work=$(mktemp -d)
small=
cleanup() {
  [ -z "$small" ] || umount "$small" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A large panel's picture needs more memory than the tool is given (a
# sanitizer's build cannot start under a bound on its address space).
if grep -qa __asan_init "$devsim"; then
  echo "a sanitizer's build: no bound on memory"
else
  "$devsim" create "$work/big" --panel 4096x4096x32 >/dev/null
  status=0
  out=$(ulimit -v 80000; "$devsim" screen "$work/big" "$work/p.png" 2>&1) || status=$?
  [ "$status" = 1 ] || fail "out of memory: status $status, not 1 ($out)"
  grep -qx "devsim: out of memory" <<<"$out" || fail "out of memory said: $out"
  [ -z "$(ls -A "$work" | grep -v '^big$')" ] || fail "out of memory left $(ls -A "$work")"
fi

# A card larger than the disk's room.
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: no tmpfs for the full disk"
  exit 77
fi
small=$work/small
mkdir "$small" "$work/card"
mount -t tmpfs -o size=1536k tmpfs "$small" || { small=; echo "no tmpfs"; exit 77; }
head -c $((2 << 20)) /dev/zero >"$work/card/update.pkg"
status=0
out=$("$devsim" create "$small/dev" --card "$work/card" 2>&1) || status=$?
[ "$status" = 1 ] || fail "full disk: status $status, not 1 ($out)"
grep -q ": No space left on device$" <<<"$out" || fail "full disk said: $out"
[ -z "$(ls -A "$small")" ] || fail "full disk left $(ls -A "$small")"
echo "out of memory and a full disk: each named, status 1, nothing left"
