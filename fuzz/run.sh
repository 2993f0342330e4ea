#!/usr/bin/env bash
# Runs every fuzz target for a bounded time: fuzz/run.sh <bin dir> <seconds> [target...]
#
# Each target starts from its saved inputs in fuzz/corpus/<target>/ (read,
# never written) and keeps the inputs it finds in <bin dir>/../corpus/<target>/.
# A crash, a hang or a leak leaves its input in <bin dir>/../artifacts/<target>/;
# it is copied into fuzz/corpus/<target>/ as a regression case (commit it once
# the fault is fixed) and the run fails.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
bin="$1"
seconds="$2"
shift 2
work="$(cd "$bin/.." && pwd)"

# Longest input each target reads (it cuts longer ones itself).
declare -A max_len=(
  [config]=8192 [request_lists]=8192 [transfer_log]=8192 [caller_id]=3001 [host_id]=3001
  [modem_reply]=4001 [virtual_modem]=4096 [dos_match]=256 [text_to_int]=300
  [hslink_frames]=65536 [hslink_engine]=65536
)

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in "$here"/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

failed=()
for t in "${targets[@]}"; do
  prog="$bin/fuzz_$t"
  if [ ! -x "$prog" ]; then
    echo "fuzz: $prog is missing" >&2
    failed+=("$t")
    continue
  fi
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t"
  rm -f "$work/artifacts/$t"/*
  echo "fuzz: $t for ${seconds}s"
  dict=()
  [ -f "$here/dict/$t.dict" ] && dict=("-dict=$here/dict/$t.dict")
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}" \
    "$prog" -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/$t/" "${dict[@]}" \
      "$work/corpus/$t" "$here/corpus/$t" >"$work/artifacts/$t.log" 2>&1
  rc=$?
  tail -n 12 "$work/artifacts/$t.log" | grep -E "stat::number_of_executed_units|stat::new_units_added|Done|ERROR|SUMMARY" || true
  found=("$work/artifacts/$t"/*)
  if [ $rc -ne 0 ] || [ -e "${found[0]}" ]; then
    echo "fuzz: $t FAILED (exit $rc); log: $work/artifacts/$t.log" >&2
    for f in "${found[@]}"; do
      [ -e "$f" ] || continue
      cp "$f" "$here/corpus/$t/"
      echo "fuzz: regression case saved: fuzz/corpus/$t/$(basename "$f")" >&2
    done
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s each without a finding"
