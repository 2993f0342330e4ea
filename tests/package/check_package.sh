#!/usr/bin/env bash
# Builds the Debian package with make deb, checks it with lintian, unpacks it
# into a staging root and checks it there: the files and where they are, the
# conffiles, the maintainer script that makes the user and its directories,
# the units (systemd-analyze verify and security), the log rotation
# (logrotate on the packaged file, paths moved into the staging root); then
# runs calls under the units' system-call filter. A part whose tool is
# missing is skipped with a line saying so.
# Usage: check_package.sh <build directory> <source directory>
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
readonly kSkip=77
readonly kMaxExposure=3.0
readonly kUser=palvo

if ! command -v dpkg-buildpackage >/dev/null || ! command -v dh >/dev/null; then
  echo "skipped: building the package needs dpkg-dev and debhelper (make test-deps installs them)"
  exit $kSkip
fi
work=$(mktemp -d /tmp/palvo-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
# logrotate's su drops to the files' owner, who must reach them.
chmod 755 "$work"
fail=0
bad() {
  echo "FAIL: $*"
  fail=1
}
note() { echo "-- $*"; }

make -s -C "$source" deb DEB_BUILD="$work/pkg" >"$work/build.log" 2>&1 || {
  tail -40 "$work/build.log"
  echo "make deb failed"
  exit 1
}
deb=$(ls "$work"/pkg/palvo_*.deb)

# lintian: no error; its warnings are shown.
if command -v lintian >/dev/null; then
  lintian_out=$(lintian "$work"/pkg/palvo_*.changes 2>&1 | grep -v '^running with root' || true)
  [ -z "$lintian_out" ] || echo "$lintian_out"
  if grep -q '^E:' <<<"$lintian_out"; then bad "lintian reports errors"; fi
else
  note "lintian not installed: not run"
fi

# The files.
root=$work/root
control=$work/control
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$control"
unit_dir=
for d in usr/lib/systemd/system lib/systemd/system; do
  [ -d "$root/$d" ] && unit_dir=$d
done
[ -n "$unit_dir" ] || bad "no systemd unit directory in the package"
units="palvo-answer.socket palvo-answer.service palvo-answer@.service"
for f in usr/bin/palvo usr/bin/hslink usr/bin/palvo-answer \
  usr/share/man/man1/palvo.1.gz usr/share/man/man1/hslink.1.gz usr/share/man/man5/palvo.cnf.5.gz \
  usr/share/man/man8/palvo-answer.8.gz usr/share/doc/palvo/copyright usr/share/doc/palvo/changelog.gz \
  usr/share/doc/palvo/examples/answer.sh usr/share/doc/palvo/examples/demo.sh \
  usr/share/doc/palvo/examples/phonebook usr/share/palvo/answer.sh \
  etc/palvo/palvo-answer.conf etc/logrotate.d/palvo; do
  [ -e "$root/$f" ] || bad "missing: /$f"
done
for u in $units; do
  [ -f "$root/$unit_dir/$u" ] || bad "missing unit: /$unit_dir/$u"
done
for node in node node2; do
  find "$root/usr/share/doc/palvo/examples/$node" -name PALVO.CNF 2>/dev/null | grep -q . ||
    bad "missing: the sample node $node's PALVO.CNF"
done
for d in var/spool/palvo var/log/palvo; do
  [ -d "$root/$d" ] || bad "missing directory: /$d"
done
[ ! -e "$root/usr/local" ] || bad "files under /usr/local"
if find "$root" -name .gitkeep | grep -q .; then bad "placeholders packaged"; fi
"$root/usr/bin/palvo-answer" --version | grep -q "palvo-answer (PALVO)" || bad "the packaged palvo-answer does not run"

# The conffiles, and every setting the units read from the settings file.
for f in /etc/palvo/palvo-answer.conf /etc/logrotate.d/palvo; do
  grep -qx "$f" "$control/conffiles" || bad "not a conffile: $f"
done
conf=$root/etc/palvo/palvo-answer.conf
for u in palvo-answer.service palvo-answer@.service; do
  grep -q '^EnvironmentFile=/etc/palvo/palvo-answer.conf$' "$root/$unit_dir/$u" || bad "$u does not read the settings file"
  for var in $(grep -o '\${[A-Z_]*}' "$root/$unit_dir/$u" | tr -d '${}' | sort -u); do
    grep -q "^$var=" "$conf" || bad "$u uses $var, which the settings file does not set"
  done
  grep -qx "User=$kUser" "$root/$unit_dir/$u" || bad "$u does not run as $kUser"
  grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$root/$unit_dir/$u" || bad "$u: reloading does not reopen the log"
done
grep -qx "KVPATH='C:\\\\MAILER'" "$conf" || bad "KVPATH's backslash is not kept in quotes in the settings file"

# The maintainer script: the user and group, and the directories made its
# own unless an administrator has set their owner (dpkg-statoverride).
# Stand-ins on PATH record what it asks for. Cases: user / override exists.
stubs=$work/stubs
mkdir -p "$stubs"
for cmd in adduser chown chmod deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"$STUB_LOG"\n' "$cmd" >"$stubs/$cmd"
done
printf '#!/bin/sh\n[ "$STUB_USER" = yes ]\n' >"$stubs/getent"
printf '#!/bin/sh\n[ "$2" = "$STUB_OVERRIDE" ]\n' >"$stubs/dpkg-statoverride"
chmod +x "$stubs"/*
while read -r user_exists override want; do
  log=$work/postinst-$user_exists-${override//\//_}.log
  : >"$log"
  STUB_LOG=$log STUB_USER=$user_exists STUB_OVERRIDE=$override PATH="$stubs:$PATH" \
    sh -e "$control/postinst" configure "" || bad "postinst failed (user $user_exists, override $override)"
  got=$(grep -E '^(adduser|chown|chmod)' "$log" | sed 's/  */ /g' | paste -sd';')
  [ "$got" = "$want" ] || bad "postinst (user $user_exists, override $override): $got; expected $want"
done <<EOF
no none adduser --system --group --quiet --home /var/spool/palvo --no-create-home --gecos PALVO mailer palvo;chown palvo:palvo /var/spool/palvo;chmod 0750 /var/spool/palvo;chown palvo:palvo /var/log/palvo;chmod 0750 /var/log/palvo
yes /var/spool/palvo chown palvo:palvo /var/log/palvo;chmod 0750 /var/log/palvo
EOF
grep -q 'deluser --system' "$control/postrm" || bad "postrm does not remove the user on purge"

# The units, verified in the staging root (with this machine's targets and
# kill beside them), and a unit naming a missing program failing there.
if command -v systemd-analyze >/dev/null; then
  vroot=$work/verify
  cp -a "$root" "$vroot"
  cp -n /lib/systemd/system/*.target "$vroot/$unit_dir/" 2>/dev/null || true
  mkdir -p "$vroot/bin" && cp /bin/kill "$vroot/bin/"
  for u in palvo-answer.socket palvo-answer.service palvo-answer@1.service; do
    out=$(systemd-analyze verify --man=no --root="$vroot" "$u" 2>&1) || bad "systemd-analyze verify $u: $out"
  done
  sed 's|^ExecStart=[^ ]*|ExecStart=/usr/bin/palvo-missing|' "$vroot/$unit_dir/palvo-answer.service" \
    >"$vroot/$unit_dir/palvo-broken.service"
  if systemd-analyze verify --man=no --root="$vroot" palvo-broken.service >/dev/null 2>&1; then
    bad "systemd-analyze verify passes a unit whose program is missing: the check above proves nothing"
  fi
  for u in palvo-answer.service palvo-answer@1.service; do
    level=$(systemd-analyze security --offline=yes --root="$vroot" "$u" 2>&1 |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    note "systemd-analyze security $u: $level"
    if [ -z "$level" ] || ! awk -v l="$level" -v m="$kMaxExposure" 'BEGIN { exit !(l <= m) }'; then
      bad "$u is rated ${level:-nothing}, more than $kMaxExposure"
    fi
  done
else
  note "systemd-analyze not installed: the units are not verified"
fi

# Log rotation on the packaged file, its paths and user moved into the
# staging root. A run of palvo holds PALVO.LOG open for appending (through
# its line's link) while the logs are rotated: its later lines land in the
# renamed file, the next run's in the new one, none is lost, the link stays.
logrotate=$(command -v logrotate || echo /usr/sbin/logrotate)
if [ -x "$logrotate" ]; then
  spool=$work/spool
  logs=$work/log
  mkdir -p "$spool/MAILER/LINE1" "$logs"
  me=$(id -un)
  group=$(id -gn)
  sed -e "s|/var/spool/palvo|$spool|g" -e "s|/var/log/palvo|$logs|g" \
    -e "s|^\(\s*su\) $kUser $kUser|\1 $me $group|" -e "s|^\(\s*create [0-7]*\) $kUser $kUser|\1 $me $group|" \
    "$root/etc/logrotate.d/palvo" >"$work/logrotate.conf"
  "$logrotate" -d -s "$work/logrotate.state" "$work/logrotate.conf" >"$work/logrotate-d.log" 2>&1 ||
    bad "logrotate -d: $(cat "$work/logrotate-d.log")"
  echo "line 1" >"$spool/MAILER/PALVO.LOG"
  ln -s ../PALVO.LOG "$spool/MAILER/LINE1/PALVO.LOG"
  echo "answer 1" >"$logs/palvo-answer.log"
  exec {run}>>"$spool/MAILER/LINE1/PALVO.LOG"
  echo "line 2" >&$run
  "$logrotate" -f -s "$work/logrotate.state" "$work/logrotate.conf" || bad "logrotate failed"
  echo "line 3" >&$run
  exec {run}>&-
  echo "line 4" >>"$spool/MAILER/LINE1/PALVO.LOG"
  [ -L "$spool/MAILER/LINE1/PALVO.LOG" ] || bad "the line's link to PALVO.LOG was rotated"
  [ "$(cat "$spool/MAILER/PALVO.LOG.1" 2>/dev/null)" = $'line 1\nline 2\nline 3' ] ||
    bad "the rotated PALVO.LOG: $(cat "$spool/MAILER/PALVO.LOG.1" 2>&1)"
  [ "$(cat "$spool/MAILER/PALVO.LOG")" = "line 4" ] || bad "the new PALVO.LOG: $(cat "$spool/MAILER/PALVO.LOG")"
  [ "$(cat "$logs/palvo-answer.log.1" 2>/dev/null)" = "answer 1" ] || bad "palvo-answer's log was not rotated"
  [ "$(stat -c %a "$logs/palvo-answer.log" 2>/dev/null)" = 640 ] || bad "the new palvo-answer log is not mode 640"
  # The next rotation compresses the one before (a run may still have been
  # writing to it until then).
  echo "line 5" >>"$spool/MAILER/PALVO.LOG"
  "$logrotate" -f -s "$work/logrotate.state" "$work/logrotate.conf" || bad "the second logrotate failed"
  [ -f "$spool/MAILER/PALVO.LOG.2.gz" ] && [ "$(cat "$spool/MAILER/PALVO.LOG.1")" = $'line 4\nline 5' ] ||
    bad "the second rotation: $(ls "$spool/MAILER")"
else
  note "logrotate not installed: the rotation is not run"
fi

# Calls under the units' system-call filter, as seccomp_run builds it from
# the service's SystemCallFilter=, MemoryDenyWriteExecute= and
# RestrictAddressFamilies= lines (systemd cannot start units here).
expand_group() {
  local line
  systemd-analyze syscall-filter --no-pager "$1" | tail -n +2 | while read -r line; do
    case $line in
      '' | '#'*) ;;
      @*) expand_group "$line" ;;
      *) echo "$line" ;;
    esac
  done
}
expand() {
  local word
  for word in "$@"; do
    case $word in
      @*) expand_group "$word" ;;
      *) echo "$word" ;;
    esac
  done
}
seccomp_run=$build/bin/seccomp_run
if [ -x "$seccomp_run" ] && command -v systemd-analyze >/dev/null; then
  service=$root/$unit_dir/palvo-answer@.service
  allow=$(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$service")
  deny=$(sed -n 's/^SystemCallFilter=~\(.*\)/\1/p' "$service")
  # An allow list always holds @default.
  expand @default $allow | sort -u >"$work/allow"
  expand $deny | sort -u >"$work/deny"
  comm -23 "$work/allow" "$work/deny" >"$work/syscalls"
  filter=("$seccomp_run" "$work/syscalls")
  if grep -qx 'MemoryDenyWriteExecute=yes' "$service"; then filter+=(--deny-write-execute); fi
  families=$(sed -n 's/^RestrictAddressFamilies=//p' "$service" | tr ' ' ',')
  [ -z "$families" ] || filter+=(--families "$families")
  # The filter bites: a denied call (setpriority) fails.
  if "${filter[@]}" -- nice -n 1 true 2>&1 | grep -q "Operation not permitted"; then :; else
    bad "a call the filter denies went through"
  fi
  # The packaged programs and examples, both sides of the demo.
  out=$(cd "$work" && "${filter[@]}" -- bash "$root/usr/share/doc/palvo/examples/demo.sh" "$root/usr/bin" 2>&1) ||
    bad "the demo under the filter failed: $(tail -20 <<<"$out")"
  grep -q "Exit codes: caller 2, host 2" <<<"$out" || bad "the demo under the filter: $(tail -20 <<<"$out")"
  # A DOS transfer program under DOSBox at both ends.
  if [ -x /usr/bin/dosbox ] && [ -x "$build/bin/test_e2e" ] && [ -f "$build/dos/standin.exe" ]; then
    out=$("${filter[@]}" -- "$build/bin/test_e2e" --gtest_filter='DosProgram.BothEnds*' 2>&1) ||
      bad "DOSBox under the filter: $(tail -30 <<<"$out")"
    grep -q "\[  PASSED  \] 1 test" <<<"$out" || bad "DOSBox under the filter: $(tail -30 <<<"$out")"
  else
    note "DOSBox, test_e2e or the DOS programs missing: no DOS transfer under the filter"
  fi
else
  note "seccomp_run (libseccomp-dev) or systemd-analyze missing: no call under the filter"
fi

[ "$fail" = 0 ] || exit 1
echo "package: ok"
