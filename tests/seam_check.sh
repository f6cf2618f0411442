#!/usr/bin/env bash
# Product code reaches the operating system only through platform/os.h: a
# direct call would bypass the simulated device and could touch the host.
set -u
cd "$(dirname "$0")/.."
calls='(^|[^:_.>a-zA-Z0-9])(open|read|write|lseek|ioctl|mmap|munmap|fopen|access|system|sleep|sync|close)[[:space:]]*\('
hits=$(grep -nE "$calls" storage/*.cpp package/*.cpp display/*.cpp partition/*.cpp updater/*.cpp | grep -vE '^[^:]+:[0-9]+:\s*//')
if [ -n "$hits" ]; then
  echo "direct operating-system calls in product code:"
  echo "$hits"
  exit 1
fi
echo "product code uses the platform seam only"
