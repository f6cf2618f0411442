#!/usr/bin/env bash
# Product code reaches the operating system only through platform/os.h: a
# direct call would bypass the simulated device and could touch the host.
# The check reads what the compiled libraries call, not their text, so a
# call from a header, a macro or a `::open(` is found like any other.
#
#   seam_check.sh NM LIBRARY...
#
# Fails on an undefined reference to a C library call that reaches the
# operating system (the calls os:: stands for, and their kin), or to the
# C++ library's files, threads and sleeps.
set -euo pipefail
nm=$1
shift
[ $# -gt 0 ] || { echo "seam_check: no library given" >&2; exit 2; }

# Names after the decorations of large-file and fortified builds are taken
# off (__open64_2 -> open, lseek64 -> lseek, __read_chk -> read).
os_calls='open|openat|creat|close|read|write|pread|pwrite|readv|writev|preadv|pwritev|lseek|llseek'
os_calls+='|ioctl|fcntl|mmap|munmap|mremap|msync|mprotect|madvise|fopen|freopen|fdopen|tmpfile|opendir'
os_calls+='|fdopendir|access|faccessat|stat|lstat|fstat|fstatat|statx|statfs|fstatfs|xstat|lxstat'
os_calls+='|fxstat|fxstatat|truncate|ftruncate|fallocate|posix_fallocate|posix_fadvise|sync|syncfs'
os_calls+='|fsync|fdatasync|sync_file_range|system|popen|fork|vfork|execve|execv|execvp|execvpe'
os_calls+='|execl|execlp|execle|posix_spawn|posix_spawnp|wait|waitpid|sleep|usleep|nanosleep'
os_calls+='|clock_nanosleep|unlink|unlinkat|remove|rename|renameat|mkdir|mkdirat|rmdir|chdir|mount'
os_calls+='|umount|umount2|reboot|syscall|dup|dup2|dup3|pipe|pipe2|kill|select|poll|chmod|chown'
os_calls+='|link|symlink|readlink|mkdtemp|mkstemp|mkostemp|pthread_create|pthread_join|clone'
cxx_calls='std::(__fs::)?filesystem::|basic_(i|o)?fstream|basic_filebuf|std::thread|this_thread::__sleep_for'

report=$(mktemp)
trap 'rm -f "$report"' EXIT
seam_calls=0
for lib in "$@"; do
  [ -f "$lib" ] || { echo "seam_check: $lib is not built" >&2; exit 2; }
  # "LIB:MEMBER.o:                 U name"; -C demangles the C++ names.
  symbols=$("$nm" -A -u -C "$lib")
  seam_calls=$((seam_calls + $(grep -c ' U os::' <<<"$symbols" || true)))
  awk -v os_calls="^($os_calls)\$" -v cxx_calls="$cxx_calls" '
    match($0, /: +U /) {
      where = substr($0, 1, RSTART - 1)
      name = substr($0, RSTART + RLENGTH)
      sub(/@.*/, "", name)
      plain = name
      sub(/^__/, "", plain)
      sub(/(_chk|_2)$/, "", plain)
      sub(/64$/, "", plain)
      if (plain ~ os_calls || name ~ cxx_calls) print "  " where " calls " name
    }' <<<"$symbols" >>"$report"
done

if [ -s "$report" ]; then
  echo "direct operating-system calls in product code:"
  cat "$report"
  exit 1
fi
# A check that read no calls through the seam read the wrong files.
if [ "$seam_calls" -eq 0 ]; then
  echo "seam_check: no call through os:: in $*: not the product's libraries?" >&2
  exit 2
fi
echo "product code uses the platform seam only ($# libraries, $seam_calls calls through os::)"
