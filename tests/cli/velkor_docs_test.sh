#!/usr/bin/env bash
# velkor's man page and bash completion against the program itself: the page renders without
# a warning (man -l), and every option that `velkor COMMAND --help` lists is in the page and
# offered by the completion, which completes commands, modes and the files each command takes.
# Usage: velkor_docs_test.sh VELKOR MAN_PAGE COMPLETION
set -euo pipefail
velkor="$1"
page="$2"
completion="$3"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man -l warns: $warnings"
text="$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS "EXIT STATUS" ENVIRONMENT; do
  grep -q "^$section" <<<"$text" || fail "no section $section"
done

source /usr/share/bash-completion/bash_completion
source "$completion"
offered() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _velkor
  printf '%s\n' "${COMPREPLY[@]}"
}

for command in compress extract list test add delete encrypt decrypt split join; do
  grep -q "^       $command " <<<"$text" || fail "the page has no command $command"
  grep -qx "$command" <(offered velkor "${command:0:3}") || fail "no completion of $command"
  options="$("$velkor" "$command" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u)"
  [ -n "$options" ] || fail "$command --help lists no option"
  for option in $options; do
    [ "$option" = --help ] && continue
    # The page writes options with roff's minus sign, "\-\-level".
    grep -qF -- "${option//-/\\-}" "$page" || fail "the page lacks $command $option"
    grep -qx -- "$option" <(offered velkor "$command" --) || fail "no completion of $command $option"
  done
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
touch notes.tq notes.txt big.iso.part001 secret.enc
[ "$(offered velkor compress -m tq | sort | tr '\n' ' ')" = "tq tqh tqm tqzip " ] || fail "modes"
[ "$(offered velkor extract '' | tr '\n' ' ')" = "notes.tq secret.enc " ] || fail "archives: $(offered velkor extract '')"
[ "$(offered velkor join '' | tr '\n' ' ')" = "big.iso.part001 " ] || fail "parts"
[ "$(offered velkor decrypt '' | tr '\n' ' ')" = "secret.enc " ] || fail "encrypted files"
[ "$(offered velkor add '' | tr '\n' ' ')" = "notes.tq " ] || fail "archives to change: $(offered velkor add '')"
[ "$(offered velkor add notes.tq '' | sort | tr '\n' ' ')" = "big.iso.part001 notes.tq notes.txt secret.enc " ] ||
  fail "inputs to add: $(offered velkor add notes.tq '')"
echo "man page and completion agree with velkor --help"
