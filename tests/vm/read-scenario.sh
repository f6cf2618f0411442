#!/usr/bin/env bash
# Prints what a scenario file of tests/scenarios sets up and expects, one
# directive a line, its arguments tab-separated (texts read from standard
# input base64-encoded), so that the real-kernel tier can replay the same
# scenario.
#
#   read-scenario.sh SCENARIO_FILE
set -eo pipefail

emit() {
  local IFS=$'\t'
  printf '%s\n' "$*"
}
for d in device module oem_module fs_image package_extra mode runs no_package fault inherit \
  power_returns expect_exits expect_endings expect_verify expect_written expect_versions \
  expect_flag expect_fat_partition1 expect_transcripts; do
  eval "$d() { emit $d \"\$@\"; }"
done
card_file() { emit card_file "$1" "$(printf '%s' "$2" | base64 -w0)"; }
for d in expect_commands expect_echo expect_sleeps expect_eink expect_waveform_tool; do
  eval "$d() { emit $d \"\$(base64 -w0)\"; }"
done
# A check of the scenario's own making, in plain bash, is the simulated
# device's alone.
fail() { emit own_check "$*"; }

# shellcheck source=/dev/null
source "$1"
dev=/nonexistent work=/nonexistent
check || true
