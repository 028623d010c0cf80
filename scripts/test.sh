#!/usr/bin/env bash
# Sets up, builds and runs every test suite; ends with "N passed, N failed".
# KELVORA_SUITES="unit pack ..." runs only the suites named (layers unit pack
# wine wine32 jvm maven systemd fuzz), e.g. to run two sets at once on two cores.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh || exit 1
bash scripts/build.sh || { echo "build failed"; echo "0 passed, 1 failed"; exit 1; }

export KELVORA_BUILD_DIR="$root/build"
logdir=$(mktemp -d)
total_pass=0
total_fail=0

# wanted NAME: whether the suite runs (all of them unless KELVORA_SUITES names some).
wanted() { [ -z "${KELVORA_SUITES:-}" ] || [[ " $KELVORA_SUITES " == *" $1 "* ]]; }

# count_suite NAME STATUS: the counts of a finished suite's log join the total;
# what each failed test printed is shown.
count_suite() {
  local name=$1 rc=$2
  local log="$logdir/$name.log"
  local pass fail
  pass=$(grep -E '^\[       OK \]' "$log" | wc -l)
  fail=$(grep -E '^\[  FAILED  \] .*\(' "$log" | wc -l)
  if [ "$rc" -ne 0 ] && [ "$fail" -eq 0 ]; then
    echo "$name: exited with status $rc"; tail -n 30 "$log"; fail=1
  fi
  if [ "$fail" -gt 0 ]; then
    # What each failed test printed, so that a CI log shows why.
    awk '/^\[ RUN      \] /{buf=""; n=0} {if (n < 80) buf = buf $0 "\n"; n++}
         /^\[  FAILED  \] .*\(/{printf "%s", buf; if (n > 80) print "... (" n - 80 " more lines)"; buf=""; n=0}' "$log"
  fi
  total_pass=$((total_pass + pass))
  total_fail=$((total_fail + fail))
}

# run_suite NAME COMMAND...: a GoogleTest binary; its counts join the total.
run_suite() {
  local name=$1; shift
  wanted "$name" || return 0
  echo "=== $name"
  "$@" 2>&1 | tee "$logdir/$name.log" | grep -E '^\[  (FAILED|PASSED|  OK|SKIPPED) |^\[==========\]' || true
  count_suite "$name" "${PIPESTATUS[0]}"
}

# Two lanes, one per core. The 32-bit suite spends its time in one emulated
# process at a time (qemu): it runs beside the other suites with half of the
# fuzz targets after it, and is counted last. The fuzz targets are built
# once, first, and each half runs its targets for 60 s each.
fuzz_main=(parsers settings_file format_message ico version_manifest java_version jar_manifest config_file)
fuzz_beside=(archive pe payload split_arguments expand_references list_token scramble)
fuzz_built=
if wanted fuzz && [ -f tests/fuzz/run.sh ]; then
  if fuzz_built=$(bash tests/fuzz/build.sh); then export KELVORA_FUZZ_BUILT="$fuzz_built"; else fuzz_built=failed; fi
fi
beside_pid=
if wanted wine32 && [ -x build/host/tests/kelvora_wine32_tests ]; then
  (
    build/host/tests/kelvora_wine32_tests > "$logdir/wine32.log" 2>&1; echo $? > "$logdir/wine32.status"
    if [ -n "$fuzz_built" ] && [ "$fuzz_built" != failed ]; then
      bash tests/fuzz/run.sh 60 "${fuzz_beside[@]}" > "$logdir/fuzz-beside.log" 2>&1; echo $? > "$logdir/fuzz-beside.status"
    fi
  ) &
  beside_pid=$!
else
  fuzz_main+=("${fuzz_beside[@]}")
fi

# The real-systemd bed boots Debian trees and waits on their services most of
# the time: it runs in a lane of its own beside the others, counted at the end.
# Its first run on a machine makes the cached tree (debootstrap, about 2 min).
systemd_pid=
if wanted systemd && [ -x build/host/tests/systemd/kelvora_systemd_tests ]; then
  (
    start=$(date +%s)
    build/host/tests/systemd/kelvora_systemd_tests > "$logdir/systemd.log" 2>&1; echo $? > "$logdir/systemd.status"
    echo "systemd: the bed took $(( $(date +%s) - start )) s" >> "$logdir/systemd.log"
  ) &
  systemd_pid=$!
fi

if wanted layers; then
  echo "=== layers"
  if python3 scripts/check_layers.py; then total_pass=$((total_pass + 1)); else total_fail=$((total_fail + 1)); fi
fi
run_suite unit build/host/tests/kelvora_unit_tests
[ -x build/host/tests/kelvora_pack_tests ] && run_suite pack build/host/tests/kelvora_pack_tests
[ -x build/host/tests/kelvora_wine_tests ] && run_suite wine build/host/tests/kelvora_wine_tests
[ -x build/host/tests/jvm/kelvora_jvm_tests ] && run_suite jvm build/host/tests/jvm/kelvora_jvm_tests
[ -x build/host/tests/maven/kelvora_maven_tests ] && run_suite maven build/host/tests/maven/kelvora_maven_tests
if [ "$fuzz_built" = failed ]; then
  echo "=== fuzz"; echo "fuzz: the targets did not build"; total_fail=$((total_fail + 1))
elif [ -n "$fuzz_built" ]; then
  echo "=== fuzz"
  if bash tests/fuzz/run.sh 60 "${fuzz_main[@]}"; then total_pass=$((total_pass + 1)); else total_fail=$((total_fail + 1)); fi
fi

if [ -n "$beside_pid" ]; then
  wait "$beside_pid"
  echo "=== wine32"
  grep -E '^\[  (FAILED|PASSED|  OK|SKIPPED) |^\[==========\]' "$logdir/wine32.log" || true
  count_suite wine32 "$(cat "$logdir/wine32.status" 2>/dev/null || echo 1)"
  if [ -f "$logdir/fuzz-beside.log" ]; then
    echo "=== fuzz (beside)"
    cat "$logdir/fuzz-beside.log"
    if [ "$(cat "$logdir/fuzz-beside.status" 2>/dev/null || echo 1)" -eq 0 ]; then total_pass=$((total_pass + 1)); else total_fail=$((total_fail + 1)); fi
  fi
fi

if [ -n "$systemd_pid" ]; then
  wait "$systemd_pid"
  echo "=== systemd"
  grep -E '^\[  (FAILED|PASSED|  OK|SKIPPED) |^\[==========\]|^bed: |^systemd: the bed took' "$logdir/systemd.log" || true
  count_suite systemd "$(cat "$logdir/systemd.status" 2>/dev/null || echo 1)"
fi

rm -rf "$logdir"
echo "$total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
