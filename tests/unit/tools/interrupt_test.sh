#!/usr/bin/env bash
# interrupt_test.sh DEVSIM UPDPKG: each output of the desk tools appears whole or
# not at all. Every command is interrupted by PID, with each of SIGINT,
# SIGTERM and SIGHUP at its default disposition, as soon as its hidden
# output appears and after a few delays; then the folder holds no leftover,
# every input is unchanged, and the process ended with the signal (or, when
# the signal came too late, the output is whole).
set -euo pipefail
devsim=$1
updpkg=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tree_digest() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0r sha256sum | sha256sum); }

# interrupt SIGNAL WHEN HIDDEN COMMAND...: runs COMMAND in the background
# with the three signals at their default, sends SIGNAL when a name matching
# the glob HIDDEN exists (WHEN "appears") or after WHEN seconds, and prints
# the exit status.
interrupt() {
  local sig=$1 when=$2 hidden=$3
  shift 3
  env --default-signal=INT,TERM,HUP "$@" >/dev/null 2>&1 &
  local pid=$! i
  if [ "$when" = appears ]; then
    for ((i = 0; i < 2000; i++)); do
      compgen -G "$hidden" >/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.005
    done
  else
    sleep "$when"
  fi
  kill -"$sig" "$pid" 2>/dev/null || true
  local status=0
  wait "$pid" || status=$?
  echo "$status"
}

signal_status() { echo $((128 + $(kill -l "$1"))); }

# What an interrupted run may leave: nothing of its own but OUT, whole.
no_leftover() {
  local folder=$1 what=$2
  local left
  left=$(cd "$folder" && find . -maxdepth 1 -name '.*' ! -name . | sort)
  [ -z "$left" ] || fail "$what left $left"
}

# A card of some size, so that creating a device takes a while.
card=$work/card
mkdir -p "$card/sub"
head -c $((48 << 20)) /dev/urandom >"$card/update.pkg"
echo "wf" >"$card/sub/wfconf.ini"
card_before=$(tree_digest "$card")

interrupted=0
for sig in INT TERM HUP; do
  for when in appears 0.02 0.1 0.3; do
    what="devsim create --card (SIG$sig at $when)"
    rm -rf "$work/out"
    mkdir "$work/out"
    status=$(interrupt "$sig" "$when" "$work/out/.dev.new-*" "$devsim" create "$work/out/dev" \
      --card "$card")
    no_leftover "$work/out" "$what"
    if [ "$status" = "$(signal_status "$sig")" ]; then
      interrupted=$((interrupted + 1))
    else
      [ "$status" = 0 ] || fail "$what: status $status"
    fi
    # A signal that came once the device was in place ends the tool, and the
    # device stays: whole, as every device that is there.
    if [ -e "$work/out/dev" ]; then
      [ "$(tree_digest "$work/out/dev/mnt/updatesd")" = "$card_before" ] ||
        fail "$what: the device's card is not the card"
      "$devsim" show "$work/out/dev" >/dev/null || fail "$what: dev is not a whole device"
    else
      [ "$status" != 0 ] || fail "$what: done, and no dev"
    fi
    [ "$(tree_digest "$card")" = "$card_before" ] || fail "$what: the card folder changed"
  done
done
[ "$interrupted" -gt 0 ] || fail "no devsim create was interrupted before its end"

# --force over an existing device: the old device or the new one, whole.
"$devsim" create "$work/old" --serial OLD >/dev/null
for when in appears 0.05 0.2; do
  what="devsim create --force (SIGTERM at $when)"
  status=$(interrupt TERM "$when" "$work/.old.new-*" "$devsim" create --force "$work/old" \
    --card "$card" --serial NEW)
  no_leftover "$work" "$what"
  "$devsim" show "$work/old" >/dev/null || fail "$what: no device left at old"
done

# devsim screen of a large panel: the picture whole or absent.
"$devsim" create "$work/big" --panel 4096x4096x32 >/dev/null
whole_png=$work/whole.png
"$devsim" screen "$work/big" "$whole_png"
for sig in INT TERM; do
  for when in appears 0.05; do
    what="devsim screen (SIG$sig at $when)"
    rm -f "$work/pic/"*.png
    mkdir -p "$work/pic"
    status=$(interrupt "$sig" "$when" "$work/pic/.p.png.*" "$devsim" screen "$work/big" \
      "$work/pic/p.png")
    no_leftover "$work/pic" "$what"
    [ "$status" = "$(signal_status "$sig")" ] || [ "$status" = 0 ] || fail "$what: status $status"
    # Whole when it is there (the signal may come once it is in place).
    if [ -e "$work/pic/p.png" ]; then
      cmp -s "$work/pic/p.png" "$whole_png" || fail "$what: p.png is not the whole picture"
    else
      [ "$status" != 0 ] || fail "$what: done, and no p.png"
    fi
  done
done

# updpkg's outputs: each OUT whole or absent, each input unchanged.
# updpkg_case NAME HIDDEN OUT COMMAND...: interrupts COMMAND at several points
# with each signal; an interrupted run leaves no OUT, a finished one a whole OUT
# with the digest OK_DIGEST (set by the caller from an uninterrupted run).
pk=$work/pk
mkdir -p "$pk/out"
head -c $((96 << 20)) /dev/urandom >"$pk/fs.img"
echo kernel >"$pk/kn.img"
"$updpkg" keygen "$pk/k.secret" "$pk/k.pub" >/dev/null
inputs_digest() { sha256sum "$pk"/fs.img "$pk"/kn.img "$pk"/k.secret "$pk"/k.pub "$@" | sha256sum; }
updpkg_case() {
  local name=$1 hidden=$2 out=$3 sig when status what
  shift 3
  local before
  before=$(inputs_digest "${extra_inputs[@]}")
  local stopped=0
  for sig in INT TERM HUP; do
    for when in appears 0.05 0.2; do
      what="updpkg $name (SIG$sig at $when)"
      rm -f "$out"
      status=$(interrupt "$sig" "$when" "$hidden" "$@")
      no_leftover "$pk/out" "$what"
      if [ "$status" = "$(signal_status "$sig")" ]; then
        stopped=$((stopped + 1))
        [ ! -e "$out" ] || fail "$what: an interrupted run left $out"
      else
        [ "$status" = 0 ] || fail "$what: status $status"
        [ "$(sha256sum <"$out")" = "$ok_digest" ] || fail "$what: $out is not whole"
      fi
      [ "$(inputs_digest "${extra_inputs[@]}")" = "$before" ] || fail "$what: an input changed"
    done
  done
  [ "$stopped" -gt 0 ] || fail "no updpkg $name was interrupted before its end"
  interrupted=$((interrupted + stopped))
}

extra_inputs=()
create=("$updpkg" create --quiet --sign "$pk/k.secret" "$pk/out/u.pkg" "fs=$pk/fs.img:1"
  "kn=$pk/kn.img:1")
"${create[@]}" >/dev/null
ok_digest=$(sha256sum <"$pk/out/u.pkg")
cp "$pk/out/u.pkg" "$pk/u.pkg"
updpkg_case create "$pk/out/.u.pkg.*" "$pk/out/u.pkg" "${create[@]}"

extra_inputs=("$pk/u.pkg")
ok_digest=$(sha256sum <"$pk/fs.img")
updpkg_case extract "$pk/out/.fs.out.*" "$pk/out/fs.out" "$updpkg" extract --quiet "$pk/u.pkg" fs \
  "$pk/out/fs.out"

"$updpkg" keygen "$pk/n.secret" "$pk/n.pub" >/dev/null
extra_inputs=("$pk/u.pkg" "$pk/n.secret")
sign=("$updpkg" sign --quiet --sign "$pk/n.secret" "$pk/u.pkg" "$pk/out/s.pkg")
"${sign[@]}" >/dev/null
ok_digest=$(sha256sum <"$pk/out/s.pkg")
updpkg_case sign "$pk/out/.s.pkg.*" "$pk/out/s.pkg" "${sign[@]}"

# sign in place: the package as it was or signed anew, whole.
for when in appears 0.05 0.2; do
  what="updpkg sign in place (SIGINT at $when)"
  cp "$pk/u.pkg" "$pk/out/p.pkg"
  status=$(interrupt INT "$when" "$pk/out/.p.pkg.*" "$updpkg" sign --quiet --sign "$pk/n.secret" \
    "$pk/out/p.pkg")
  no_leftover "$pk/out" "$what"
  got=$(sha256sum <"$pk/out/p.pkg")
  [ "$got" = "$ok_digest" ] || [ "$got" = "$(sha256sum <"$pk/u.pkg")" ] ||
    fail "$what: p.pkg is neither the package as it was nor signed anew"
done

# --force over an existing OUT: the old file or the new one, whole.
ok_digest=$(sha256sum <"$pk/fs.img")
echo old >"$pk/out/fs.out"
for when in appears 0.05; do
  what="updpkg extract --force (SIGTERM at $when)"
  status=$(interrupt TERM "$when" "$pk/out/.fs.out.*" "$updpkg" extract --quiet --force \
    "$pk/u.pkg" fs "$pk/out/fs.out")
  no_leftover "$pk/out" "$what"
  got=$(sha256sum <"$pk/out/fs.out")
  [ "$got" = "$ok_digest" ] || [ "$got" = "$(echo old | sha256sum)" ] ||
    fail "$what: fs.out is neither the old file nor the new one"
done
echo "interrupted $interrupted runs; no leftover"
