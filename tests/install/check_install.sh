#!/usr/bin/env bash
# Installs through the Makefile with PREFIX and DESTDIR into a staging
# directory, checks what landed where, and runs the installed demo from the
# installed examples.
# Usage: check_install.sh <build directory> <source directory>
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
stage=$(mktemp -d /tmp/palvo-install-XXXXXX)
trap 'rm -rf "$stage"' EXIT
prefix=/opt/palvo-test

make -s -C "$source" install-files BUILD="$build" PREFIX="$prefix" DESTDIR="$stage" >/dev/null
root=$stage$prefix
fail=0
expect() {
  if [ ! -e "$root/$1" ]; then
    echo "missing: $prefix/$1"
    fail=1
  fi
}
for f in bin/palvo bin/hslink bin/palvo-answer \
  share/man/man1/palvo.1 share/man/man1/hslink.1 share/man/man5/palvo.cnf.5 share/man/man8/palvo-answer.8 \
  share/palvo/examples/answer.sh share/palvo/examples/demo.sh share/palvo/examples/phonebook; do
  expect "$f"
done
for node in node node2; do
  expect "share/palvo/examples/$node/MAILER/PALVO.CNF"
  for d in MAILOUT/FILEOUT MAILWORK MAILIN/FILEIN; do
    [ -d "$root/share/palvo/examples/$node/$d" ] || { echo "missing directory: $node/$d"; fail=1; }
  done
done
# Nothing but the sample files: no placeholders, nothing outside the prefix.
if find "$stage" -name .gitkeep | grep -q .; then
  echo "placeholders installed:"; find "$stage" -name .gitkeep; fail=1
fi
outside=$(find "$stage" -path "$stage$prefix" -prune -o -type f -print | head -1)
[ -z "$outside" ] || { echo "installed outside $prefix: $outside"; fail=1; }
[ "$fail" = 0 ] || exit 1

# The installed demo finds the installed programs by itself.
out=$(cd / && PATH=/usr/bin:/bin bash "$root/share/palvo/examples/demo.sh" 2>&1) || {
  echo "$out"
  echo "the installed demo failed"
  exit 1
}
grep -q "Exit codes: caller 2, host 2" <<<"$out" || { echo "$out"; exit 1; }
echo "install layout and installed demo: ok"
