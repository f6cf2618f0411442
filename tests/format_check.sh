#!/usr/bin/env bash
# Every C++ file of the tree follows .clang-format.
set -u
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format not installed"; exit 1; }
if ! git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror 2>&1; then
  echo "run: git ls-files '*.cpp' '*.h' | xargs clang-format -i"
  exit 1
fi
echo "all C++ files formatted"
