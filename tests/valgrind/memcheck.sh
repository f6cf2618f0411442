#!/usr/bin/env bash
# Memcheck over whole runs of updater-sim: a factory run and a normal update
# across its restart (both stages), each on a device holding older firmware,
# from a package with every module. Any memory error, or any block lost
# (definitely, indirectly or possibly) fails the test. Blocks still reachable
# when a restart ends the process are the run's own objects by design.
#
#   memcheck.sh UPDATER_SIM DEVSIM UPDPKG
set -euo pipefail
updater=$1 devsim=$2 updpkg=$3
command -v valgrind >/dev/null || { echo "valgrind is not installed (test.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/card" "$work/modules"

# Payloads that differ from module to module, the same on every run.
payload() { python3 -c 'import sys,hashlib
tag,size=sys.argv[1],int(sys.argv[2]); out=bytearray(); i=0
while len(out)<size: out+=hashlib.sha256(f"{tag}{i}".encode()).digest(); i+=1
sys.stdout.buffer.write(bytes(out[:size]))' "$1" "$2" >"$work/modules/$1"; }
for m in "boot 4096" "hard 1000" "rckn 8192" "rcfs 9000" "kn 20000" "logo 3000"; do
  payload $m
done
python3 -c 'import sys; p=b"Velmora-6"; sys.stdout.buffer.write(b"OEM1"+p+bytes(64-len(p)))' \
  >"$work/modules/oem"
mkfs.fat -C -n MEMCHECK "$work/modules/fs" 2048 >/dev/null
"$updpkg" create "$work/card/update.pkg" oem="$work/modules/oem:3" boot="$work/modules/boot:2" \
  hard="$work/modules/hard:2" rckn="$work/modules/rckn:2" rcfs="$work/modules/rcfs:2" \
  kn="$work/modules/kn:2" logo="$work/modules/logo:2" fs="$work/modules/fs:2" >/dev/null

cat >"$work/updater" <<SH
#!/bin/sh
exec valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
  --track-origins=yes --child-silent-after-fork=yes --error-exitcode=99 --log-file="$work/memcheck.%p" "$updater" "\$@"
SH
chmod +x "$work/updater"

failures=0
# run NAME MODE RUNS: the device, the runs, then each run's memcheck summary.
run() {
  local name=$1 mode=$2 runs=$3 dev=$work/$1 log
  "$devsim" create "$dev" --size 1G --project Velmora-6 --version oem=1 --version boot=1 \
    --version hard=1 --version rckn=1 --version rcfs=1 --version logo=1 --card "$work/card" >/dev/null
  rm -f "$work"/memcheck.*
  "$devsim" run "$dev" "$mode" /mnt/updatesd/update.pkg --updater "$work/updater" \
    --max-runs "$runs" >"$work/$name.out" 2>&1 || true
  local seen=0
  for log in "$work"/memcheck.*; do
    # The shell commands' forks leave logs without a summary.
    grep -q 'ERROR SUMMARY' "$log" 2>/dev/null || continue
    seen=$((seen + 1))
    local errors lost
    errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log")
    lost=$(grep -E 'definitely lost:|indirectly lost:|possibly lost:|still reachable:|total heap usage:' "$log" |
      sed 's/^==[0-9]*== *//' | tr -s ' ' | paste -sd ';' - || true)
    echo "memcheck $name run $seen: $errors errors; ${lost:-no leak summary}"
    if [ "$errors" != 0 ]; then
      failures=$((failures + 1))
      cat "$log" >&2
    fi
  done
  if [ "$seen" -ne "$runs" ]; then
    echo "memcheck $name: $seen runs under memcheck, expected $runs" >&2
    failures=$((failures + 1))
  fi
  if ! grep -q 'The End' "$work/$name.out" || ! "$updpkg" verify "$work/card/update.pkg" "$dev/dev/mmcblk0" >/dev/null; then
    echo "memcheck $name: the update did not complete" >&2
    cat "$work/$name.out" >&2
    failures=$((failures + 1))
  fi
}

run factory 1 1
run normal 0 2
[ "$failures" -eq 0 ] || { echo "memcheck: $failures failure(s)" >&2; exit 1; }
echo "memcheck: no error and no lost block in a factory run and a two-stage normal update"
