#!/usr/bin/env bash
# Every manual page in man/ is clean under mandoc -Tlint (any message at
# all fails, style ones too), and its rendered text shows no DOS path torn
# by a blank after its backslash (KVPATH\ PALVO.CNF), what "\e " gives where
# "\e" was meant.
# Usage: check_man_lint.sh <source directory>
# Exit 77 (skipped) when mandoc is not installed (make test-deps installs it).
set -uo pipefail
man_dir=$1/man
if ! command -v mandoc >/dev/null; then
  echo "mandoc is not installed (Debian package mandoc): manual pages not checked"
  exit 77
fi
fail=0
for page in "$man_dir"/*.[1-8]; do
  lint=$(mandoc -Tlint "$page" 2>&1)
  if [ -n "$lint" ]; then
    echo "$lint"
    fail=1
  fi
  stray=$(mandoc -Tascii "$page" | sed 's/.\x08//g' | grep -nE '[A-Z0-9]\\ [A-Z]')
  if [ -n "$stray" ]; then
    echo "$page renders a DOS path with a blank after a backslash:"
    echo "$stray"
    fail=1
  fi
done
exit $fail
