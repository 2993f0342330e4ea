#!/usr/bin/env bash
# Runs every benchmark, prints the table of results and writes it into
# bench/RESULTS.md (between its "results" markers; the rest of that file is
# kept as it is).
#
# Usage: bench/run_all.sh [directory of the programs]
#        (make bench builds them into build-bench/bin and passes that)
#
# The figures that measure speed or reaction run one after another. The
# long waits whose figure is the waiting program's own CPU time run beside
# the transfer program's slow-line runs, themselves waits of minutes on six
# simulated lines (2400 to 38400 bit/s) run side by side, and its noisy-line
# runs (paced relays of 9600 to 115200 bit/s): none needs more than a sliver
# of one of the machine's processors, so none changes the others' figures.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../build-bench/bin}" && pwd) || exit 1
work=$(mktemp -d /tmp/palvo-bench-run-XXXXXX)
trap 'rm -rf "$work"' EXIT
export PALVO_BENCH_ROWS=$work/rows
: >"$PALVO_BENCH_ROWS"
started=$(date +%s)
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo "?")
failed=""

# run NAME LIMIT PROGRAM ARGS...: output shown and kept as $work/NAME.log.
run() {
  local name=$1 limit=$2
  shift 2
  if [ ! -x "$1" ]; then
    echo "=== $name: $1 is missing" | tee "$work/$name.log"
    failed="$failed $name"
    return
  fi
  echo "=== $name"
  timeout --signal=TERM --kill-after=10 "$limit" "$@" >"$work/$name.log" 2>&1
  local rc=$?
  cat "$work/$name.log"
  if [ $rc -ne 0 ]; then
    echo "=== $name ended with exit code $rc"
    failed="$failed $name"
  fi
}

# The transfer program's result lines ("what: figures  [goal >= N]") as rows.
hslink_rows() {
  awk '
    /^[A-Za-z]/ {
      line = $0; goal = "-"; verdict = "-"; text = line
      if (match(line, /\[goal [^]]*\]/)) {
        goal = substr(line, RSTART + 1, RLENGTH - 2)
        text = substr(line, 1, RSTART - 1)
        value = ""; want = ""
        if (match(text, /= [0-9.]+% of/)) value = substr(text, RSTART + 2, RLENGTH - 6)
        else if (match(text, /: [0-9.]+ *$/)) { value = substr(text, RSTART + 2); gsub(/ /, "", value) }
        below = 0
        if (match(goal, />= [0-9.]+/)) want = substr(goal, RSTART + 3, RLENGTH - 3)
        else if (match(goal, /< [0-9.]+/)) { want = substr(goal, RSTART + 2, RLENGTH - 2); below = 1 }
        if (value != "" && want != "") {
          if (below) verdict = (value + 0 < want + 0) ? "met" : "MISSED"
          else verdict = (value + 0 >= want + 0) ? "met" : "MISSED"
        }
      }
      if (line ~ /FILES DIFFER/) verdict = "MISSED: files differ"
      sub(/ +$/, "", text)
      gsub(/  +/, " ", text)
      colon = index(text, ":")
      figure = colon ? substr(text, 1, colon - 1) : text
      measured = colon ? substr(text, colon + 2) : "-"
      gsub(/\|/, "/", figure); gsub(/\|/, "/", measured)
      print "Transfer program: " figure "|" measured "|" goal "|" verdict
    }' "$@"
}

# The serial receive benchmark (Google Benchmark JSON) as rows.
serial_rows() {
  awk '
    /"name":/ { name = $0; sub(/.*"name": "/, "", name); sub(/",?[ \t]*$/, "", name) }
    /"bytes_per_second":/ { bps = $2; sub(/,$/, "", bps) }
    /"cpu_ns_per_byte":/ { cpu = $2; sub(/,$/, "", cpu) }
    /"error_message":/ { err = $0; sub(/.*"error_message": "/, "", err); sub(/",?[ \t]*$/, "", err) }
    /^    }/ {
      if (name != "") {
        if (err != "") print "Serial receive path, " name "|not measured: " err "|-|MISSED"
        else printf "Serial receive path, %s|%.1f MiB/s, %.1f ns of processor time per byte|-|-\n", name, bps / 1048576, cpu
      }
      name = ""; bps = 0; cpu = 0; err = ""
    }' "$1"
}

# CRC-32 implementations (Google Benchmark JSON) as rows.
crc_rows() {
  awk '
    /"name":/ { name = $0; sub(/.*"name": "/, "", name); sub(/",?[ \t]*$/, "", name) }
    /"real_time":/ { t = $2; sub(/,$/, "", t) }
    /"bytes_per_second":/ { bps = $2; sub(/,$/, "", bps) }
    /^    }/ {
      if (name != "") {
        if (bps > 0) printf "CRC-32, %s|%.2f GB/s|-|-\n", name, bps / 1e9
        else printf "CRC-32, %s|%.1f ns a join|-|-\n", name, t
      }
      name = ""; bps = 0; t = 0
    }' "$1"
}

# ---- the quiet part: one program at a time --------------------------------
run session_setup 120 "$bin/session_setup"
run idle_reaction 60 "$bin/idle_cpu" --benchmark_filter='HostListening|ByteReaction'
run serial_receive 120 "$bin/serial_receive" --benchmark_out="$work/serial.json" --benchmark_out_format=json
run crc32 60 "$bin/crc32" --benchmark_out="$work/crc32.json" --benchmark_out_format=json
run hslink_fast 240 "$bin/hslink_bench" loopback files
run received_record 60 "$bin/received_record"
run dos_program 300 "$bin/dos_program"
run host_cost 600 "$bin/host_cost"
run status_scale 300 "$bin/status_scale"

# ---- waits side by side -----------------------------------------------------
echo "=== hslink_slow (its output follows when it ends)"
timeout --signal=TERM --kill-after=10 420 "$bin/hslink_bench" slow >"$work/hslink_slow.log" 2>&1 &
slow_pid=$!
echo "=== hslink_noisy (its output follows when it ends)"
timeout --signal=TERM --kill-after=10 720 "$bin/hslink_bench" noisy >"$work/hslink_noisy.log" 2>&1 &
noisy_pid=$!
run idle_waits 120 "$bin/idle_cpu" --benchmark_filter='LateModem|DialPauses'
run scale 300 "$bin/scale"
wait "$slow_pid"
slow_rc=$?
echo "=== hslink_slow"
cat "$work/hslink_slow.log"
[ $slow_rc -eq 0 ] || failed="$failed hslink_slow"
wait "$noisy_pid"
noisy_rc=$?
echo "=== hslink_noisy"
cat "$work/hslink_noisy.log"
[ $noisy_rc -eq 0 ] || failed="$failed hslink_noisy"

# ---- the table ---------------------------------------------------------------
[ -f "$work/serial.json" ] && serial_rows "$work/serial.json" >>"$PALVO_BENCH_ROWS"
[ -f "$work/crc32.json" ] && crc_rows "$work/crc32.json" >>"$PALVO_BENCH_ROWS"
hslink_rows "$work/hslink_fast.log" "$work/hslink_slow.log" "$work/hslink_noisy.log" >>"$PALVO_BENCH_ROWS" 2>/dev/null

elapsed=$(($(date +%s) - started))
cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -1)
table=$work/table.md
{
  echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) x ${cpu_model:-unknown processor}, Linux $(uname -r);"
  echo "load average at the start $load_at_start; all benchmarks took ${elapsed} s."
  echo
  echo "| Figure | Measured | Floor or goal | Result |"
  echo "|---|---|---|---|"
  awk -F'|' '{ printf "| %s | %s | %s | %s |\n", $1, $2, $3, $4 }' "$PALVO_BENCH_ROWS"
  if [ -n "$failed" ]; then
    echo
    echo "Programs that did not end normally:$failed"
  fi
} >"$table"

echo
echo "=== Results"
cat "$table"
missed=$(grep -c '| MISSED' "$table")
echo
echo "$missed figure(s) missed their goal; see bench/RESULTS.md for why."

results=$here/RESULTS.md
begin='<!-- results:begin -->'
end='<!-- results:end -->'
if [ -f "$results" ] && grep -qF "$begin" "$results" && grep -qF "$end" "$results"; then
  awk -v begin="$begin" -v end="$end" -v table="$table" '
    $0 == begin { print; while ((getline line < table) > 0) print line; skip = 1; next }
    $0 == end { skip = 0 }
    !skip { print }' "$results" >"$work/RESULTS.md" && cp "$work/RESULTS.md" "$results"
else
  { echo "# Benchmark results"; echo; echo "$begin"; cat "$table"; echo "$end"; } >"$results"
fi
echo "Written: $results"
[ -z "$failed" ]
