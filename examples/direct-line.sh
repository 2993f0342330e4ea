#!/bin/sh
# Answers calls on a direct cable (null modem) between two nodes. The line is
# open on descriptor 3:
#
#   PALVO_DRIVE_C=/srv/node2 KVPATH='C:\MAILER' direct-line.sh 3<>/dev/ttyS0
#
# and the calling node says PALVO_COM1=tty:/dev/ttyS0,modem=none. For each
# call it waits for the caller's first byte, sends a greeting (a PALVO caller
# waits for the host's first byte, which on a modem line the board sends),
# and runs answer.sh with the line as descriptor 3, as palvo-answer would.
#
#   DIRECT_CALLS  end after this many calls (default: answer for ever)
#   PALVO_BIN, PALVO_OTHER_MAILER, PALVO_MAIL_ARRIVED  as for answer.sh

here=$(cd "$(dirname "$0")" && pwd)
# A serial port: raw 8 bits, no modem control, the cable stays up between calls.
stty raw -echo clocal -hupcl <&3 2>/dev/null || true
calls=0
while [ -z "$DIRECT_CALLS" ] || [ "$calls" -lt "$DIRECT_CALLS" ]; do
  # Blocks until the caller sends; an ended line ends the loop.
  first=$(dd bs=1 count=1 <&3 2>/dev/null | od -An -tx1)
  [ -n "$first" ] || exit 0
  printf '\r\nPALVO direct line\r\n' >&3
  PALVO_COM1=fd:3 "$here/answer.sh"
  calls=$((calls + 1))
done
