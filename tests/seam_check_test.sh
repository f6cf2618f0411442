#!/usr/bin/env bash
# The seam check finds each planted call: a `::open(`, an fsync from an
# inline function, a C++ file stream.
#   seam_check_test.sh NM PLANT_LIBRARY
set -u
here=$(dirname "$0")
out=$("$here/seam_check.sh" "$@")
status=$?
echo "$out"
[ $status -eq 1 ] || { echo "FAIL: status $status, not 1"; exit 1; }
for call in 'calls open(64)?$' 'calls fsync$' 'calls .*basic_ifstream'; do
  grep -qE "seam_plant\.cpp\.o $call" <<<"$out" || { echo "FAIL: not found: $call"; exit 1; }
done
echo "every planted call found"
