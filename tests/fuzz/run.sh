#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for SECONDS each (default 60)
# on a copy of its seed corpus, and prints one line per target:
#   fuzz <name>: <execs> execs, no finding
# Exits non-zero on any finding, printing the crash input's path and the
# command that reproduces it. KELVORA_FUZZ_RUNS=N also stops each target
# after N executions.
#   tests/fuzz/run.sh [SECONDS] [TARGET...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
# scripts/test.sh splits these between its two lanes: name a new target there too.
all=(archive pe payload split_arguments expand_references list_token scramble parsers settings_file format_message ico
     version_manifest java_version jar_manifest config_file)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

# KELVORA_FUZZ_BUILT names a build folder made beforehand (the test command
# builds once for its two lanes).
if [ -n "${KELVORA_FUZZ_BUILT:-}" ]; then
  build=$KELVORA_FUZZ_BUILT
elif ! build=$(bash "$here/build.sh"); then
  echo "fuzz: the targets did not build"
  exit 1
fi
work=$(mktemp -d /tmp/kv-fuzz-run-XXXXXX)
findings="$work/findings"
mkdir -p "$findings"
failed=0
for t in "${targets[@]}"; do
  exe="$build/fuzz_$t"
  if [ ! -x "$exe" ]; then
    echo "fuzz $t: no such target"
    failed=1
    continue
  fi
  corpus="$work/corpus/$t"
  mkdir -p "$corpus"
  [ -d "$here/corpus/$t" ] && cp -r "$here/corpus/$t/." "$corpus/"
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=60 -rss_limit_mb=2048
        -artifact_prefix="$findings/$t-")
  [ -n "${KELVORA_FUZZ_RUNS:-}" ] && args+=(-runs="$KELVORA_FUZZ_RUNS")
  [ -f "$here/dicts/$t.dict" ] && args+=(-dict="$here/dicts/$t.dict")
  log="$work/$t.log"
  "$exe" "${args[@]}" "$corpus" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  found=$(find "$findings" -maxdepth 1 -name "$t-*" -type f | sort)
  if [ "$rc" -eq 0 ] && [ -z "$found" ]; then
    echo "fuzz $t: ${execs:-0} execs, no finding"
  else
    failed=1
    echo "fuzz $t: FINDING after ${execs:-?} execs (exit status $rc)"
    grep -E 'ERROR: |fuzz property failed|runtime error|SUMMARY' "$log" | head -n 5 | sed 's/^/  /'
    for f in $found; do
      echo "  crash input: $f"
      echo "  reproduce:   $exe $f"
    done
    echo "  log: $log"
  fi
done
rm -rf "$work/corpus"
if [ "$failed" -ne 0 ]; then
  echo "fuzz: findings and logs kept in $work"
  exit 1
fi
rm -rf "$work"
