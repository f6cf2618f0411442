#!/usr/bin/env bash
# Builds the fuzz preset and runs the package reader's fuzzer for a bounded
# time, starting from the committed seed packages. Any crash, leak, hang
# (an input that runs longer than 5 s) or broken promise fails the run.
#   FUZZ_BUILD_DIR  build directory (default: the fuzz preset's, build/fuzz)
#   FUZZ_SECONDS    how long to fuzz (default: 60)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"

cd "$root"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzz_package_init fuzz_waveform_config

# New inputs go to a scratch corpus; the committed seeds stay as they are.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" \
  "$build/tests/fuzz/fuzz_package_init" \
  -max_total_time="$seconds" -timeout=5 -detect_leaks=1 -rss_limit_mb=2048 \
  -dict="$root/tests/fuzz/package_init.dict" \
  -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "$work" "$root/tests/fuzz/corpus/package_init"
echo "fuzz_package_init: no crash, leak or hang in ${seconds} s"

# The card's wfconf.ini: a smaller input space, a third of the time.
waveform_seconds=$(( (seconds + 2) / 3 ))
mkdir -p "$work/waveform"
ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" \
  "$build/tests/fuzz/fuzz_waveform_config" \
  -max_total_time="$waveform_seconds" -timeout=5 -detect_leaks=1 -max_len=2100 \
  -dict="$root/tests/fuzz/waveform_config.dict" \
  -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "$work/waveform" "$root/tests/fuzz/corpus/waveform_config"
echo "fuzz_waveform_config: no crash, leak or broken promise in ${waveform_seconds} s"
