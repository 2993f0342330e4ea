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
# The units, the settings and the logrotate file name the programs, the
# batch script, the settings file and the spool where this prefix put them.
for f in lib/systemd/system/palvo-answer.socket lib/systemd/system/palvo-answer.service \
  lib/systemd/system/palvo-answer@.service etc/palvo/palvo-answer.conf etc/logrotate.d/palvo share/palvo/answer.sh; do
  expect "$f"
done
for unit in palvo-answer.service palvo-answer@.service; do
  f=$root/lib/systemd/system/$unit
  [ -f "$f" ] || continue
  grep -q "^ExecStart=$prefix/bin/palvo-answer " "$f" || { echo "$unit does not run $prefix/bin/palvo-answer"; fail=1; }
  grep -qx "EnvironmentFile=$prefix/etc/palvo/palvo-answer.conf" "$f" || { echo "$unit reads no settings below $prefix"; fail=1; }
  grep -qx "ReadWritePaths=$prefix/var/spool/palvo $prefix/var/log/palvo" "$f" || { echo "$unit writes outside $prefix/var"; fail=1; }
done
grep -qx "PALVO_SCRIPT=$prefix/share/palvo/answer.sh" "$root/etc/palvo/palvo-answer.conf" 2>/dev/null ||
  { echo "the settings do not name $prefix/share/palvo/answer.sh"; fail=1; }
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
