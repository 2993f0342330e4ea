#!/usr/bin/env bash
# Which palvo examples/answer.sh runs: the one PALVO_BIN names, else the one
# installed beside it (<prefix>/bin for <prefix>/share/palvo/examples, any
# prefix), else the one on PATH; with none it says so and ends with 127.
# Usage: check_answer_finds_palvo.sh <source directory>
set -uo pipefail
source=$(cd "$1" && pwd)
t=$(mktemp -d /tmp/palvo-answer-sh-XXXXXX)
trap 'rm -rf "$t"' EXIT

# A stand-in palvo that says which one it is.
fake() {
  mkdir -p "$1"
  printf '#!/bin/sh\necho "%s palvo $*"\n' "$2" >"$1/palvo"
  chmod +x "$1/palvo"
}
mkdir -p "$t/prefix/share/palvo/examples" "$t/copy" "$t/nowhere/share/palvo/examples"
cp "$source/examples/answer.sh" "$t/prefix/share/palvo/examples/"
cp "$source/examples/answer.sh" "$t/copy/"
cp "$source/examples/answer.sh" "$t/nowhere/share/palvo/examples/"
fake "$t/prefix/bin" installed
fake "$t/other" chosen
fake "$t/path" path

# The script's PATH holds only what it needs besides palvo, so that a palvo
# installed on this machine is not found by mistake.
mkdir -p "$t/tools"
for tool in sh dirname; do ln -s "$(command -v $tool)" "$t/tools/$tool"; done

installed=$t/prefix/share/palvo/examples/answer.sh
fail=0
# script | PALVO_BIN | PATH in front of the tools | exit code | expected line
while IFS='|' read -r script bin path code line; do
  out=$(env -i PALVO_BIN="$bin" PATH="${path:+$path:}$t/tools" sh "$script" 2>&1)
  got=$?
  if [ "$got" != "$code" ] || ! grep -qF "$line" <<<"$out"; then
    echo "answer.sh at $script, PALVO_BIN=$bin, PATH=$path: exit $got (expected $code, and \"$line\"):"
    echo "$out"
    fail=1
  fi
done <<EOF_CASES
$installed|||0|installed palvo /H
$installed||$t/path|0|installed palvo /H
$installed|$t/other||0|chosen palvo /H
$installed|$t/other/palvo|$t/path|0|chosen palvo /H
$t/copy/answer.sh||$t/path|0|path palvo /H
$t/copy/answer.sh|||127|answer.sh: palvo not found beside the script or on PATH; set PALVO_BIN
$t/nowhere/share/palvo/examples/answer.sh|||127|palvo not found
EOF_CASES
exit $fail
