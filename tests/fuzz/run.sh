#!/usr/bin/env bash
# Builds the fuzz preset and runs each fuzzer for a bounded time, starting
# from its committed seeds: the package reader, the card's wfconf.ini, the
# partition tool's argument vector, the size file's text and the compressed
# payloads' frames. Any crash, leak, hang
# (an input that runs longer than 30 s: far above any input's time, so that a
# loaded machine cannot pass for a hang) or broken promise fails the run.
#   FUZZ_BUILD_DIR  build directory (default: the fuzz preset's, build/fuzz)
#   FUZZ_SECONDS    how long to fuzz (default: 60)
#   JOBS            build jobs (default: every core)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"

cd "$root"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target fuzz_package_init fuzz_waveform_config fuzz_mbr_main \
  fuzz_size_file fuzz_manifest_check fuzz_compressed

# New inputs go to a scratch corpus; the committed seeds stay as they are.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

# fuzz TARGET SECONDS [libFuzzer options...]: from the committed seeds of
# TARGET (without its fuzz_ prefix) and its dictionary. Each fuzzer is one
# process on one core: they run side by side, each into a log of its own,
# and the logs are shown one after another, in this order, when all ended.
targets=()
pids=()
fuzz() {
  local target=$1 time=$2 name=${1#fuzz_}
  shift 2
  mkdir -p "$work/$name"
  ( ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" \
      "$build/tests/fuzz/$target" \
      -max_total_time="$time" -timeout=30 -detect_leaks=1 "$@" \
      -dict="$root/tests/fuzz/$name.dict" \
      -artifact_prefix="$artifacts/" -print_final_stats=1 \
      "$work/$name" "$root/tests/fuzz/corpus/$name" &&
    echo "$target: no crash, leak, hang or broken promise in $time s" ) >"$work/$target.log" 2>&1 &
  targets+=("$target")
  pids+=($!)
}

fuzz fuzz_package_init "$seconds" -rss_limit_mb=2048
# The card's wfconf.ini: a smaller input space, a third of the time.
fuzz fuzz_waveform_config $(( (seconds + 2) / 3 )) -max_len=2100
# The partition tool's argument vector and the size file's text: a third
# each. Both print what the updater prints; standard output is closed.
fuzz fuzz_mbr_main $(( (seconds + 2) / 3 )) -max_len=512 -close_fd_mask=1
fuzz fuzz_size_file $(( (seconds + 2) / 3 )) -max_len=64 -close_fd_mask=1
# The package check before the first write: half the reader's time.
fuzz fuzz_manifest_check $(( (seconds + 1) / 2 )) -max_len=8192
# The compressed path: frames, the frame table, the lengths; half as well.
fuzz fuzz_compressed $(( (seconds + 1) / 2 )) -max_len=16384 -rss_limit_mb=2048

failed=()
for i in "${!targets[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  echo "== ${targets[$i]}"
  cat "$work/${targets[$i]}.log"
  [ "$status" -eq 0 ] || failed+=("${targets[$i]} (status $status)")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
