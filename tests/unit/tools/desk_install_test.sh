#!/usr/bin/env bash
# desk_install_test.sh BUILD_DIR MAN: `cmake --install` of the host build
# into a staging folder holds the three desk programs, their manual pages
# (MAN 0: the build had no help2man, so updater-sim's alone) and the bash
# completion, and the completion offers the tools' commands and each
# command's options as the installed programs tell them.
set -euo pipefail
build=$1 man=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
pages=(share/man/man1/updater-sim.1.gz)
[ "$man" = 0 ] || pages+=(share/man/man1/updpkg.1.gz share/man/man1/devsim.1.gz)
for f in bin/updpkg bin/devsim bin/updater-sim "${pages[@]}" \
         share/doc/updater-desk-tools/copyright share/doc/updater-desk-tools/changelog.gz \
         share/doc/updater-desk-tools/README.md \
         share/bash-completion/completions/updpkg share/bash-completion/completions/devsim; do
  [ -s "$stage/usr/$f" ] || fail "cmake --install did not stage /usr/$f"
done
for f in bin/updpkg bin/devsim bin/updater-sim; do
  [ -x "$stage/usr/$f" ] || fail "/usr/$f is not executable"
done
# Each generated page holds every command's help.
if [ "$man" != 0 ]; then
  for c in create list extract plan verify info check sign keygen; do
    zgrep -q "^\.SS \"updpkg $c\"" "$stage/usr/share/man/man1/updpkg.1.gz" || fail "updpkg.1 lacks $c"
  done
  for c in create run show screen; do
    zgrep -q "^\.SS \"devsim $c\"" "$stage/usr/share/man/man1/devsim.1.gz" || fail "devsim.1 lacks $c"
  done
  # The statuses, the examples and one line of synopsis per command.
  for tool in updpkg devsim; do
    page=$stage/usr/share/man/man1/$tool.1.gz
    for section in '"EXIT STATUS"' EXAMPLES SYNOPSIS '"JSON FIELDS"'; do
      zgrep -qx "\.SH $section" "$page" || fail "$tool.1 lacks $section"
    done
    zgrep -q '^\.B 2$' "$page" || fail "$tool.1 lacks the usage status"
  done
  [ "$(zcat "$stage/usr/share/man/man1/updpkg.1.gz" | sed -n '/^\.SH SYNOPSIS/,/^\.SH/p' |
       grep -c '^\\fBupdpkg\\fR')" = 10 ] || fail "updpkg.1 lacks a synopsis line per command"
fi

# complete WORD...: what the completion offers for the last word.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _updater_desk_tool
  printf '%s\n' "${COMPREPLY[@]}"
}
# shellcheck source=/dev/null
source "$stage/usr/share/bash-completion/completions/updpkg"
updpkg=$stage/usr/bin/updpkg devsim=$stage/usr/bin/devsim
expect() {  # expect WANTED WORD...: WANTED among the offers
  local wanted=$1
  shift
  local offered
  offered=$(complete_words "$@")
  # Not piped into grep -q, whose early exit would fail the pipe at random.
  grep -qx -- "$wanted" <<<"$offered" || fail "completion of '$*' lacks $wanted: ${offered//$'\n'/ }"
}
expect create "$updpkg" cr
expect keygen "$updpkg" ""
expect --version "$updpkg" --v
expect --force "$updpkg" create --f
expect --no-manifest "$updpkg" create --no
expect --quiet "$updpkg" extract out.pkg --q
expect --key "$updpkg" check --k
expect screen "$devsim" sc
expect --mode-text "$devsim" run --mode
expect --every "$devsim" screen --frames --ev
expect --panel "$devsim" create --p
[ -z "$(complete_words "$updpkg" create --mode)" ] || fail "create offers devsim's --mode-text"
echo "staged: $(cd "$stage" && find . -type f | sort | tr '\n' ' ')"
