#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   build            the normal build in build/ (programs, tests, benchmarks)
#   tests            every test of that build
#   sanitizer tests  the tests of the modules that run threads of their own
#                    (labelled "threads"), built again under ThreadSanitizer
#   fuzz smoke       every fuzz target briefly over its seed corpus
# and ends with one summary: each stage with its counts and verdict, the
# failures by name, and the closing line "total: N passed, N failed"; each
# stage line shows its wall time and the CPU time it used. The
# exit status is non-zero when anything failed.
#   scripts/test.sh          all of it
#   scripts/test.sh --asan   also every test under AddressSanitizer + UBSan
# Runs as root. CMAKE_BUILD_PARALLEL_LEVEL=N limits the parallel jobs.
set -uo pipefail
cd "$(dirname "$0")/.."
asan=0
[ "${1:-}" = "--asan" ] && asan=1

scripts/install.sh || exit 1
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
logs=build/test-logs
mkdir -p "$logs"

summary=()
failures=()
total_passed=0
total_failed=0

# cpu_now: sets cpu to the CPU seconds (user + system) used so far by the
# programs this script ran ("times" must run in this shell, not a subshell).
cpu_now() {
  times >"$logs/.times"
  cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' \
    "$logs/.times")
}
cpu_now
cpu_mark=$cpu

# record <stage> <ok|FAILED|not run> <detail> <passed> <failed> <seconds>
# Each stage also shows the CPU time it used since the previous record: on a
# machine of N idle cores a build stage takes about that divided by N.
record() {
  cpu_now
  local used=$((cpu - cpu_mark))
  cpu_mark=$cpu
  summary+=("$(printf '%-16s %-8s %s (%dm%02ds, cpu %dm%02ds)' "$1" "$2" "$3" $(($6 / 60)) $(($6 % 60)) \
    $((used / 60)) $((used % 60)))")
  total_passed=$((total_passed + $4))
  total_failed=$((total_failed + $5))
}

banner() { printf '\n==== %s ====\n' "$1"; }

# build_stage <stage> <log> <build.sh arguments...>
build_stage() {
  local stage=$1 log=$2 start=$SECONDS
  shift 2
  banner "$stage"
  scripts/build.sh "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local warnings
  warnings=$(grep -c 'warning:' "$log")
  if ((status == 0)); then
    record "$stage" ok "$warnings warnings" 0 0 $((SECONDS - start))
    return 0
  fi
  record "$stage" FAILED "$warnings warnings, errors in $log" 0 1 $((SECONDS - start))
  failures+=("$stage: $(grep -m1 -E 'error:|FAILED:' "$log" || echo "see $log")")
  return 1
}

# ctest_stage <stage> <build dir> <log> <ctest arguments...>
ctest_stage() {
  local stage=$1 dir=$2 log=$3 start=$SECONDS
  shift 3
  banner "$stage"
  (cd "$dir" && "$@") 2>&1 | tee "$log"
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    record "$stage" FAILED "ctest ended without a result, see $log" 0 1 $((SECONDS - start))
    failures+=("$stage: ctest ended without a result")
    return
  fi
  local failed total skipped passed
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  skipped=$(sed -n '/^The following tests did not run:/,/^$/p' "$log" | grep -c '(Skipped)')
  passed=$((total - failed))
  local detail="$passed passed, $failed failed"
  ((skipped)) && detail="$passed passed ($skipped skipped), $failed failed"
  if ((failed == 0)); then
    record "$stage" ok "$detail" "$passed" 0 $((SECONDS - start))
  else
    record "$stage" FAILED "$detail" "$passed" "$failed" $((SECONDS - start))
    while IFS= read -r name; do
      failures+=("$stage: $name")
    done < <(sed -n '/^The following tests FAILED:/,/^Errors while running/p' "$log" |
      sed -n -E 's/^[[:space:]]+[0-9]+ - (.*)$/\1/p')
  fi
}

not_run() { record "$1" "not run" "$2" 0 0 0; }

# CI needs no more debug information than line tables; a developer's tree
# keeps full debug information.
line_tables=OFF
[ "${CI:-}" = true ] && line_tables=ON
if build_stage build "$logs/build.log" build -DKOR_LINE_TABLES_ONLY=$line_tables; then
  ctest_stage tests build "$logs/tests.log" ctest -j"$jobs" --output-on-failure --timeout 900
else
  not_run tests "the build failed"
fi

# ThreadSanitizer needs an address space layout it knows: run without ASLR.
# Only the test sets labelled "threads" (and what they run) are built here.
if TARGETS=thread_tests build_stage "sanitizer build" "$logs/tsan-build.log" build-tsan \
    -DKOR_SANITIZE=thread -DKOR_BUILD_BENCH=OFF; then
  ctest_stage "sanitizer tests" build-tsan "$logs/tsan-tests.log" \
    setarch "$(uname -m)" -R ctest -j"$jobs" --output-on-failure -E '_NOT_BUILT$' --timeout 900
else
  not_run "sanitizer tests" "the sanitizer build failed"
fi

# Every fuzz target briefly over its seed corpus (clang, ASan + UBSan). With
# the fixed seed this is a check that every seed and a short, reproducible
# run of mutations pass, not a search: CI gives each target 5 seconds, a
# developer's run 10; fuzzing for findings is done with long runs
# (FUZZ_SECONDS=60 FUZZ_SEED=0 scripts/fuzz-smoke.sh).
fuzz_seconds=10
[ "${CI:-}" = true ] && fuzz_seconds=5
banner "fuzz smoke"
start=$SECONDS
FUZZ_SECONDS=${FUZZ_SECONDS:-$fuzz_seconds} scripts/fuzz-smoke.sh 2>&1 | tee "$logs/fuzz.log"
fuzz_status=${PIPESTATUS[0]}
fuzz_passed=$(grep -c ' ok ' build-fuzz/results 2>/dev/null || true)
fuzz_failed=$(grep -c ' failed ' build-fuzz/results 2>/dev/null || true)
fuzz_passed=${fuzz_passed:-0}
fuzz_failed=${fuzz_failed:-0}
if ((fuzz_status == 0)); then
  record "fuzz smoke" ok "$fuzz_passed passed, 0 failed, every seed corpus non-empty" "$fuzz_passed" 0 \
    $((SECONDS - start))
else
  ((fuzz_failed == 0)) && fuzz_failed=1  # the build itself failed
  record "fuzz smoke" FAILED "$fuzz_passed passed, $fuzz_failed failed" "$fuzz_passed" "$fuzz_failed" \
    $((SECONDS - start))
  while IFS= read -r line; do
    failures+=("fuzz smoke: $line")
  done < <(grep ' failed ' build-fuzz/results 2>/dev/null || echo "build failed, see $logs/fuzz.log")
fi

if ((asan)); then
  if build_stage "asan build" "$logs/asan-build.log" build-asan -DKOR_SANITIZE=address; then
    ctest_stage "asan tests" build-asan "$logs/asan-tests.log" ctest -j"$jobs" --output-on-failure --timeout 900
  else
    not_run "asan tests" "the ASan build failed"
  fi
fi

banner summary
printf '%s\n' "${summary[@]}"
if ((${#failures[@]})); then
  echo "failed:"
  printf '  %s\n' "${failures[@]}"
  echo "verdict: FAILED (logs in $logs)"
else
  echo "verdict: all passed"
fi
echo "total: $total_passed passed, $total_failed failed"
((total_failed == 0 && ${#failures[@]} == 0))
