#!/usr/bin/env bash
# A library's sources see the headers of what it links and nothing more: SEEN
# compiles against the library's include roots, each HIDDEN header is not
# found there.
#   layering_check.sh CXX "ROOT;ROOT..." SEEN HIDDEN...
set -u
cxx=$1 roots=$2 seen=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags=(-std=c++17 -fsyntax-only)
IFS=';' read -ra dirs <<<"$roots"
for d in "${dirs[@]}"; do flags+=("-I$d"); done

# compiles HEADER: the compiler's verdict on a file that includes it alone.
compiles() {
  printf '#include "%s"\n' "$1" >"$work/probe.cpp"
  "$cxx" "${flags[@]}" "$work/probe.cpp" >"$work/out" 2>&1
}

status=0
if ! compiles "$seen"; then
  echo "FAIL: $seen does not compile here:"
  cat "$work/out"
  exit 1
fi
echo "sees $seen"
for hidden in "$@"; do
  if compiles "$hidden"; then
    echo "FAIL: $hidden is within reach"
    status=1
  elif grep -q "$hidden.*\(No such file\|not found\)" "$work/out"; then
    echo "does not see $hidden"
  else
    echo "FAIL: $hidden fails for another reason:"
    cat "$work/out"
    status=1
  fi
done
exit $status
