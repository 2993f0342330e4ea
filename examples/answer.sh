#!/bin/sh
# The board's batch script for one answered call: the connected line is
# descriptor 3 (PALVO_COM1=fd:3), KVPATH is this line's home. palvo-answer
# runs it once per call and hangs up when it ends.
#
#   PALVO_BIN           the palvo program, or the directory holding it
#                       (default: the palvo installed beside this script,
#                       <prefix>/bin for <prefix>/share/palvo/examples, else
#                       palvo found on PATH)
#   PALVO_OTHER_MAILER  command for a caller of another mailer (errorlevel 1);
#                       it gets the still connected line on standard input
#                       and output and on descriptor 3 (binkd -i, ifcico -r 0),
#                       with everything the caller has sent still to be read.
#                       Words are split at blanks; no shell syntax is taken.
#   PALVO_MAIL_ARRIVED  command run when mail has arrived (errorlevel 2),
#                       split the same way.
#
# Nothing here reads or evaluates what the caller sends.

# Installed under any PREFIX, palvo is in <prefix>/bin; a copy of this script
# kept elsewhere looks along PATH. The script's directory comes from $0 by
# the shell's own expansion: this runs for every call, and a command
# substitution costs a process (and dirname another) each time; only a
# relative path or one with . or .. in it is resolved through cd.
if [ -z "$PALVO_BIN" ]; then
  case $0 in
    */*) here=${0%/*} ;;
    *) here=. ;;
  esac
  case $here in
    */./* | */../* | */. | */.. | [!/]*) here=$(cd "$here" && pwd) ;;
  esac
  case $here in
    */share/palvo/examples) beside=${here%/share/palvo/examples}/bin/palvo ;;
    *) beside= ;;
  esac
fi
if [ -n "$PALVO_BIN" ]; then
  palvo=$PALVO_BIN
elif [ -n "$beside" ] && [ -x "$beside" ]; then
  palvo=$beside
else
  palvo=$(command -v palvo) || {
    echo "answer.sh: palvo not found beside the script or on PATH; set PALVO_BIN"
    exit 127
  }
fi
if [ -d "$palvo" ]; then
  palvo=$palvo/palvo
fi

"$palvo" /H
level=$?
echo "answer.sh: palvo /H ended with errorlevel $level"

# The commands are split into words, but never expanded as file patterns.
set -f
case $level in
  1)
    if [ -n "$PALVO_OTHER_MAILER" ]; then
      echo "answer.sh: handing the caller to $PALVO_OTHER_MAILER"
      exec $PALVO_OTHER_MAILER <&3 >&3
    fi
    echo "answer.sh: no other mailer set, hanging up"
    ;;
  2)
    if [ -n "$PALVO_MAIL_ARRIVED" ]; then
      # The line is not the mail command's business.
      $PALVO_MAIL_ARRIVED 3>&-
    fi
    ;;
  0)
    ;;
  *)
    # 10 (PALVO.CNF refused), 11 (a machine setting refused) and the run-time
    # error stops are no mail, though a DOS batch file's IF ERRORLEVEL 2 would
    # take them for it; this case matches 2 exactly.
    echo "answer.sh: no mail: palvo /H was refused or stopped (errorlevel $level)"
    ;;
esac
exit "$level"
