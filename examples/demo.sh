#!/usr/bin/env bash
# A whole mail exchange between two PALVO systems on this machine:
# node 100/001 calls node 100/002 through the virtual modem and the phone book;
# 100/002 is answered by palvo-answer running the sample batch script.
# Usage: demo.sh [directory of the programs]   (make demo passes build/bin)
# Without it the programs are those installed beside the examples
# (<prefix>/bin for <prefix>/share/palvo/examples), else those of the source
# tree's build/bin, else those on PATH.
set -euo pipefail

examples=$(cd "$(dirname "$0")" && pwd)
if [ -n "${1:-}" ]; then
  bin=$1
elif [ -x "$examples/../../../bin/palvo" ]; then
  bin=$examples/../../../bin
elif [ -x "$examples/../build/bin/palvo" ]; then
  bin=$examples/../build/bin
elif command -v palvo >/dev/null; then
  bin=$(dirname "$(command -v palvo)")
else
  echo "demo.sh: palvo not found; give the directory of the programs" >&2
  exit 1
fi
bin=$(cd "$bin" && pwd)
demo=$(mktemp -d /tmp/palvo-demo-XXXXXX)
answer_pid=""

cleanup() {
  if [ -n "$answer_pid" ] && kill -0 "$answer_pid" 2>/dev/null; then
    kill "$answer_pid" 2>/dev/null || true
    wait "$answer_pid" 2>/dev/null || true
  fi
  rm -rf "$demo"
}
trap cleanup EXIT

say() { printf '\n=== %s\n' "$*"; }

# The two sample nodes, each a drive C: holding the mail directories and the
# home directory MAILER (KVPATH=C:\MAILER) with PALVO.CNF: 100/001 calls,
# 100/002 answers.
cp -R "$examples/node" "$demo/caller"
cp -R "$examples/node2" "$demo/host"
find "$demo" -name .gitkeep -delete

# Mail waiting both ways: packets for the other node end in its node.net.
printf 'Packet from 100/001 to 100/002, echo area\r\n%.0s' {1..60} >"$demo/caller/MAILOUT/G0001002.100"
printf 'Packet from 100/001 to 100/002, netmail\r\n%.0s' {1..90} >"$demo/caller/MAILOUT/B0002002.100"
printf 'Packet from 100/002 to 100/001\r\n%.0s' {1..120} >"$demo/host/MAILOUT/G0007001.100"
# The caller asks the host for files; the host offers them in FILEOUT.
printf '*.ZIP\r\nNEWS.TXT\r\n' >"$demo/caller/MAILOUT/R0001002.100"
head -c 50000 /dev/urandom >"$demo/host/MAILOUT/FILEOUT/NODELIST.ZIP"
head -c 3000 /dev/urandom >"$demo/host/MAILOUT/FILEOUT/SOFTWARE.ZIP"
printf 'News of the net\r\n' >"$demo/host/MAILOUT/FILEOUT/NEWS.TXT"
printf 'Not asked for\r\n' >"$demo/host/MAILOUT/FILEOUT/PRIVATE.DAT"

say "Starting the answering side for 100/002"
(
  cd "$demo"
  PALVO_DRIVE_C="$demo/host" PALVO_BIN="$bin" PATH="$bin:$PATH" \
    exec "$bin/palvo-answer" --port 0 --port-file "$demo/host.port" --lines 2 --calls 1 \
    --home "$demo/host/MAILER" --kvpath 'C:\MAILER' --script "$examples/answer.sh" \
    >"$demo/host.out" 2>&1
) &
answer_pid=$!
for _ in $(seq 1 100); do
  [ -s "$demo/host.port" ] && break
  sleep 0.1
done
port=$(cat "$demo/host.port")
echo "palvo-answer listens on 127.0.0.1:$port"
printf '# demo phone book\n555-0102 127.0.0.1:%s\n' "$port" >"$demo/phonebook"

say "100/001 calls 100/002:  palvo 100/002"
set +e
(cd "$demo" && PALVO_DRIVE_C="$demo/caller" KVPATH='C:\MAILER' PALVO_PHONEBOOK="$demo/phonebook" \
  PATH="$bin:$PATH" "$bin/palvo" 100/002 </dev/null)
caller_code=$?
wait "$answer_pid"
answer_pid=""
set -e

say "The answering side (palvo /H ran inside its batch script)"
cat "$demo/host.out"
host_code=$(sed -n 's/.*palvo \/H ended with errorlevel \([0-9]*\).*/\1/p' "$demo/host.out" | head -1)

show() {
  local node=$1
  for dir in MAILOUT MAILIN MAILIN/FILEIN; do
    printf '  %-14s' "$dir:"
    (cd "$demo/$node/$dir" && find . -maxdepth 1 -type f -printf '%f ' | tr ' ' '\n' | sort | tr '\n' ' ')
    echo
  done
}
say "What moved"
echo "100/001 (caller):"
show caller
echo "100/002 (host):"
show host

say "PALVO.LOG of 100/001"
cat "$demo/caller/MAILER/PALVO.LOG"
say "PALVO.LOG of 100/002"
cat "$demo/host/MAILER/PALVO.LOG"

say "Exit codes: caller $caller_code, host ${host_code:-?} (2 = mail arrived)"
[ "$caller_code" = 2 ] && [ "${host_code:-}" = 2 ]
