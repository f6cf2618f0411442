#!/usr/bin/env bash
# Makes the seed packages of corpus/package_init and corpus/manifest_check
# with updpkg:
#   tests/fuzz/make_corpus.sh PATH/TO/updpkg
set -euo pipefail
updpkg="$1"
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/corpus/package_init"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

printf 'BOOT-' >boot; printf 'HARD' >hard; printf 'rk' >rckn; printf 'rfs' >rcfs
printf 'KERNEL' >kn; printf 'LG' >logo; printf 'FSIMAGE' >fs; : >empty
# An OEM info record: 4 bytes, then the project name and its NUL.
{ printf '\1\0\0\0PROJECT_A'; head -c 55 /dev/zero; } >oem
head -c 1100 /dev/zero | tr '\0' 'o' >oem_large
printf 'seed header' >header

rm -rf "$out"
mkdir -p "$out"
# Every module of the device's map, in slot order, versions 1, 2, ...; a tag
# without a seed of its own above carries its name.
truncate -s 1G disk
all=()
for tag in $("$updpkg" info --json disk |
  python3 -c 'import json, sys; print(" ".join(m["tag"] for m in json.load(sys.stdin)["map"]["modules"]))'); do
  [ -f "$tag" ] || printf '%s' "$tag" >"$tag"
  all+=("$tag=$tag:$((${#all[@]} + 1))")
done
"$updpkg" create --no-manifest "$out/all_eight" "${all[@]}"
"$updpkg" create --no-manifest "$out/extra_and_header" --extra 200 --header header kn=kn:1 fs=fs:-1
"$updpkg" create --no-manifest --force "$out/repeated" logo=logo:1 oem=oem:1 logo=kn:2 oem=oem:2
"$updpkg" create --no-manifest "$out/empty_payloads" hard=empty:0 oem=empty:0 boot=boot:1
"$updpkg" create --no-manifest --force "$out/oem_too_large" oem=oem_large:1 kn=kn:1
"$updpkg" create --no-manifest --force "$out/no_records"
"$updpkg" create --no-manifest "$out/cut_short_source" boot=boot:1 oem=oem:9
head -c 70 "$out/cut_short_source" >"$out/cut_short"
rm "$out/cut_short_source"
ls -l "$out"

# The check's seeds: manifests plain, signed with the test key the target
# holds, with room after them, and two damaged.
keys="$here/../keys"
m="$here/corpus/manifest_check"
rm -rf "$m"
mkdir -p "$m"
"$updpkg" create "$m/plain" boot=boot:1 oem=oem:3 kn=kn:6
"$updpkg" create --sign "$keys/test-a.sec" "$m/signed" hard=hard:2 fs=fs:8 logo=logo:7
"$updpkg" create --sign "$keys/test-b.sec" "$m/other_key" kn=kn:1
"$updpkg" create --extra 300 "$m/padded" rckn=rckn:4 rcfs=rcfs:5 hard=empty:0
"$updpkg" create --no-block-digests "$m/no_blocks" boot=boot:1 kn=kn:6
printf 'wf_wbf=a.wbf\nwf_info=a.info\n' >wfconf.ini; printf 'W' >a.wbf; printf 'I' >a.info
"$updpkg" create --sign "$keys/test-a.sec" --card-file wfconf.ini --card-file a.wbf \
  --card-file a.info "$m/card_files" kn=kn:6
cp "$m/plain" "$m/damaged"
printf 'X' | dd of="$m/damaged" bs=1 seek=$(( $(stat -c %s "$m/plain") - 1 )) conv=notrunc 2>/dev/null
# Every block digest holds, the entry's digest is not theirs.
cp "$m/plain" "$m/entry_digest_differs"
printf 'X' | dd of="$m/entry_digest_differs" bs=1 seek=72 conv=notrunc 2>/dev/null
ls -l "$m"

# The compressed path's seeds: compressed packages, plain and signed, one of
# two blocks; frames of their own come from their bytes.
c="$here/corpus/compressed"
rm -rf "$c"
mkdir -p "$c"
head -c 1048600 /dev/zero | tr '\0' 'f' >fs_two_blocks
"$updpkg" create --compress=3 "$c/plain" boot=boot:1 oem=oem:3 kn=kn:6
"$updpkg" create --compress --sign "$keys/test-a.sec" "$c/signed" hard=hard:2 fs=fs:8
"$updpkg" create --compress=1 "$c/two_blocks" fs=fs_two_blocks:2 logo=empty:1
ls -l "$c"
