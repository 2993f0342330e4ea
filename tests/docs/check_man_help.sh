#!/usr/bin/env bash
# Each program's manual page keeps up with its --help: every option and every
# environment variable that --help names is in the page, and every exit code
# --help names is an entry of the page's EXIT STATUS (and, for palvo, a row
# of the README's exit-code table).
# Usage: check_man_help.sh <directory of the programs> <source directory>
set -uo pipefail
bin=$1
source=$2
fail=0

# Text without roff: escapes and macro names gone, so that
# ".BI \-\-port " P"" reads "--port  P".
plain() {
  sed -E -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\e/\\/g' -e 's/\\&//g' \
    -e 's/^\.[A-Za-z]+ ?//' -e 's/"//g'
}

# The entries of a section of a page (each line after a .TP), as plain text.
entries() {
  sed -n "/^\.SH $2\$/,/^\.SH /p" "$1" | sed -n '/^\.TP/{n;p}' | plain
}

missing() {
  echo "$1: $2 is in --help but not in $3"
  fail=1
}

check() {
  local program=$1 page=$source/man/$2
  local help
  if ! help=$("$bin/$program" --help); then
    echo "$program --help failed"
    fail=1
    return
  fi
  if [ ! -f "$page" ]; then
    echo "$program: it has --help but no manual page man/$2"
    fail=1
    return
  fi
  local word options variables
  # Each option has its own entry under OPTIONS: the long ones, and the
  # one-letter ones of hslink's "  -p<n>" lines.
  options=$(entries "$page" OPTIONS)
  for word in $(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u) \
    $(grep -oE '^  -[a-z]+' <<<"$help" | sed 's/^  //' | sort -u); do
    grep -qE -- "(^|[^a-z-])$word([^a-z-]|$)" <<<"$options" || missing "$program" "option $word" "$2's OPTIONS"
  done
  # Each variable is an entry under ENVIRONMENT, or named somewhere in a
  # page that has no such section (PALVO_COM<n> is looked for as PALVO_COM).
  if grep -q '^\.SH ENVIRONMENT$' "$page"; then
    variables=$(entries "$page" ENVIRONMENT)
  else
    variables=$(plain <"$page")
  fi
  for word in $(grep -oE '\b(KVPATH|[A-Z][A-Z0-9]*_[A-Z0-9_]*)' <<<"$help" | sort -u); do
    grep -qE "(^|[^A-Z0-9_])$word" <<<"$variables" || missing "$program" "variable $word" "$2"
  done
  # "Exit codes: 0 no mail arrived, 1 host mode: ..., 12 more than ..."
  local codes
  codes=$(sed -n '/^Exit codes:/,/others/p' <<<"$help" | sed 's/^Exit codes://' |
    grep -oE '(^|[ ,])[0-9]+ [a-zA-Z]' | grep -oE '[0-9]+' | sort -u)
  local code exits
  exits=$(entries "$page" "EXIT STATUS" | grep -oE '[0-9]+')
  for code in $codes; do
    grep -qx "$code" <<<"$exits" || missing "$program" "exit code $code" "$2's EXIT STATUS"
    if [ "$program" = palvo ]; then
      sed -n '/^## Exit codes/,/^## /p' "$source/README.md" | grep -qE "^\| *$code *\|" ||
        missing "$program" "exit code $code" "the README's exit-code table"
    fi
  done
}

check palvo palvo.1
check palvo-answer palvo-answer.8
check hslink hslink.1
# palvo-status is checked once it is built.
if [ -x "$bin/palvo-status" ]; then
  check palvo-status palvo-status.1
fi
exit $fail
