#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   build            the normal build in build/ (programs, tests, and benchmarks
#                    but in CI)
#   tests            every test of that build
#   sanitizer tests  the tests of the modules that run threads of their own
#                    (labelled "threads"), built again under ThreadSanitizer
#   fuzz smoke       every fuzz target briefly over its seed corpus
# and ends with one summary: each stage with its counts and verdict, the
# failures by name, and the closing line "total: N passed, N failed"; each
# stage line shows its wall time and the CPU time it used. The
# exit status is non-zero when anything failed.
# The tests run in the background while the sanitizer and fuzz targets are
# built (their log is build/test-logs/tests.log; failures are printed when
# they end), and so do the sanitizer tests once their tree is built (log
# build/test-logs/tsan-tests.log): most tests wait on daemons, timers and
# events and leave cores idle, which the builds fill, and the tests keep
# twice as many going as there are jobs for the same reason.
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
top=$PWD

failures=()
total_passed=0
total_failed=0

# The three trees and the tests' fixtures take about 8 GiB; a run that fills
# its file system fails in ways that name other causes, so the summary says
# what was free and whether a log met a full disk.
free_gib() { df -Pk . | awk 'NR == 2 { printf "%.1f", $4 / 1048576 }'; }
free_at_start=$(free_gib)
awk -v f="$free_at_start" 'BEGIN { exit !(f < 10) }' &&
  echo "warning: $free_at_start GiB free on the file system of $top; a whole run needs about 8 GiB"

# Each stage's command runs under "timed <name>", which writes the CPU time
# (user + system, in seconds) of it and everything it started to
# $logs/<name>.cpu: stages overlap, so the shell's own totals cannot tell
# them apart. On a machine of N idle cores a build stage takes about that
# CPU time divided by N.
timed() {
  local name=$1
  shift
  /usr/bin/time -f '%U %S' -o "$top/$logs/$name.cpu" "$@"
}
cpu_of() { awk 'END { printf "%d", $1 + $2 }' "$top/$logs/$1.cpu" 2>/dev/null || echo 0; }

# record <stage> <ok|FAILED|not run> <detail> <passed> <failed> <seconds> <cpu seconds>
# The summary lists the stages in this order, whatever order they end in.
order=(build tests "sanitizer build" "sanitizer tests" "fuzz smoke" "flood tests" "asan build" "asan tests")
declare -A summary_of
record() {
  local used=${7:-0}
  summary_of[$1]=$(printf '%-16s %-8s %s (%dm%02ds, cpu %dm%02ds)' "$1" "$2" "$3" $(($6 / 60)) $(($6 % 60)) \
    $((used / 60)) $((used % 60)))
  total_passed=$((total_passed + $4))
  total_failed=$((total_failed + $5))
}

banner() { printf '\n==== %s ====\n' "$1"; }

# build_stage <stage> <log> <build.sh arguments...>
build_stage() {
  local stage=$1 log=$2 start=$SECONDS
  shift 2
  banner "$stage"
  timed "$stage" scripts/build.sh "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local warnings
  warnings=$(grep -c 'warning:' "$log")
  if ((status == 0)); then
    record "$stage" ok "$warnings warnings" 0 0 $((SECONDS - start)) "$(cpu_of "$stage")"
    return 0
  fi
  record "$stage" FAILED "$warnings warnings, errors in $log" 0 1 $((SECONDS - start)) "$(cpu_of "$stage")"
  failures+=("$stage: $(grep -m1 -E 'error:|FAILED:' "$log" || echo "see $log")")
  return 1
}

# ctest_run <stage> <build dir> <log> <ctest arguments...>: runs the tests
# into the log (in the background when started with &); ctest_result then
# reads the log and records the stage.
ctest_run() {
  local stage=$1 dir=$2 log=$3
  shift 3
  (cd "$dir" && timed "$stage" "$@") >"$log" 2>&1
}

# ctest_stage <stage> <build dir> <log> <ctest arguments...>: in the foreground.
ctest_stage() {
  local stage=$1 dir=$2 log=$3 start=$SECONDS
  shift 3
  banner "$stage"
  (cd "$dir" && timed "$stage" "$@") 2>&1 | tee "$log"
  ctest_result "$stage" "$log" $((SECONDS - start))
}

# ctest_result <stage> <log> <seconds>
ctest_result() {
  local stage=$1 log=$2 seconds=$3 cpu
  cpu=$(cpu_of "$stage")
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    record "$stage" FAILED "ctest ended without a result, see $log" 0 1 "$seconds" "$cpu"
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
    record "$stage" ok "$detail" "$passed" 0 "$seconds" "$cpu"
  else
    record "$stage" FAILED "$detail" "$passed" "$failed" "$seconds" "$cpu"
    while IFS= read -r name; do
      failures+=("$stage: $name")
    done < <(sed -n '/^The following tests FAILED:/,/^Errors while running/p' "$log" |
      sed -n -E 's/^[[:space:]]+[0-9]+ - (.*)$/\1/p')
  fi
}

not_run() { record "$1" "not run" "$2" 0 0 0 0; }

# failed_output <log>: what each failed test printed (ctest's
# --output-on-failure puts it after the test's result line), its last 150
# lines, so that a run whose logs are gone still shows why.
failed_output() {
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / || /^ *Start +[0-9]+: / {
      flush(); keep = $0 ~ /Test +#[0-9]+: .*\*\*\*/ && $0 !~ /\*\*\*Skipped/
      if (keep) { head = $0; n = 0 }
      next
    }
    /tests passed, / { flush(); keep = 0 }
    keep { lines[n++] = $0 }
    function flush(  i, from) {
      if (!keep) return
      print "---- " head
      from = n > 150 ? n - 150 : 0
      for (i = from; i < n; i++) print lines[i]
      keep = 0
    }
    END { flush() }
  ' "$1"
}

# What CI keeps between runs on one machine, outside any clone (a fresh
# clone has none of it): KOR_CI_CACHE, /var/cache/korvalis-ci by default, empty
# to keep nothing. It holds the package tests' timings of the last run and the
# systemd test's Debian base tree (debootstrap's download and install, the
# same in every run).
ci_cache=
[ "${CI:-}" = true ] && ci_cache=${KOR_CI_CACHE-/var/cache/korvalis-ci}
# Without timings ctest starts the tests in their order, and the package
# tests come last: one fixture builds the packages, then the two that take
# its lock run one after the other, and the systemd test boots a tree. That
# chain, minutes long, ran alone at the end while everything else waited.
# With their timings they start first. Only theirs: with every test's
# timing ctest starts all the longest tests at once, daemons beside daemons
# beside the sanitizer build, and on two cores that load failed an on-access
# test that passed in the tests' own order.
first_tests='^(debian_packages|packages_e2e|readme_recipes|systemd_e2e) '
# seed_costs <build dir>: the package tests' timings from the cache, unless
# the tree has timings of its own.
seed_costs() {
  local costs=$1/Testing/Temporary/CTestCostData.txt
  [ -n "$ci_cache" ] && [ ! -s "$costs" ] && [ -s "$ci_cache/package-test-times" ] || return 0
  mkdir -p "${costs%/*}" && { grep -E "$first_tests" "$ci_cache/package-test-times"; echo ---; } >"$costs"
}
# save_costs <build dir>: this run's timings of them back to the cache.
save_costs() {
  local costs=$1/Testing/Temporary/CTestCostData.txt
  [ -n "$ci_cache" ] && grep -qE "$first_tests" "$costs" 2>/dev/null || return 0
  mkdir -p "$ci_cache" && sed '/^---/,$d' "$costs" | grep -E "$first_tests" >"$ci_cache/package-test-times.$$" &&
    mv "$ci_cache/package-test-times.$$" "$ci_cache/package-test-times"
}
# seed_first <build dir> <timings file>: a tree without timings of its own
# starts the tests the file names (ctest's cost lines, seconds) first, the
# longest before the rest. The sanitizer tests mostly wait on daemons and
# timers; in their own order their longest came last and ran alone for
# minutes at the end of a cold run, the cores a third busy.
seed_first() {
  local costs=$1/Testing/Temporary/CTestCostData.txt
  [ -s "$costs" ] && return 0
  mkdir -p "${costs%/*}" && { cat "$2"; echo ---; } >"$costs"
}
# The compiler cache serves clones made at the path of an earlier one (a CI
# workspace): paths below the clone are hashed relative to it, and the build
# directory's own path is left out of the hash (it is only the compile
# directory named in the debug information, which a CI tree is not debugged
# by). A clone at another path misses nearly everything: the unity units
# CMake writes include their sources by absolute path, and ccache hashes
# that text. A developer's tree keeps ccache's defaults.
if [ "${CI:-}" = true ]; then
  export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true
fi
# systemd_base <build dir>: the systemd test's base tree, copied from the
# cache when the build tree has none, made (and then cached) otherwise.
systemd_base() {
  local tree=$1/systemd-tree cached=${ci_cache:+$ci_cache/systemd-tree}
  if [ -n "$cached" ] && [ ! -f "$tree/base.done" ] && [ -f "$cached/base.done" ]; then
    rm -rf "$tree" && mkdir -p "$tree" && cp -a --reflink=auto "$cached/root" "$tree/root" &&
      touch "$tree/base.done" && echo "systemdtree: base copied from $cached" && return 0
  fi
  scripts/systemdtree.sh base "$1" || return 1
  if [ -n "$cached" ] && [ ! -f "$cached/base.done" ]; then
    rm -rf "$cached.$$" && mkdir -p "$cached.$$" && cp -a --reflink=auto "$tree/root" "$cached.$$/root" &&
      touch "$cached.$$/base.done" && rm -rf "$cached" && mv "$cached.$$" "$cached" ||
      rm -rf "$cached.$$"
  fi
  return 0
}

# CI needs no more debug information than line tables; a developer's tree
# keeps full debug information.
line_tables=OFF
[ "${CI:-}" = true ] && line_tables=ON
# CI builds the programs and tests it runs; the benchmarks are built in a
# developer's tree, where they are run.
bench=ON
[ "${CI:-}" = true ] && bench=OFF
# Tests mostly wait (for a daemon's start, a scan's end, a scaled timer):
# two at a time per job keep the cores busy without slowing any of them.
# The sanitizer tests, several times slower under ThreadSanitizer's
# instrumentation, keep one per job and one more: they mostly wait too (a
# third of a core each on two cores), and they run beside the fuzz build,
# which yields to them (nice 10).
test_jobs=$((jobs * 2))
tsan_jobs=$((jobs + 1))
# The installed product's on-access floods (many costly containers opened
# at once, no open left to the device's time-out) ask wardend to answer
# within the device's wait while it is flooded: they run last, alone, once
# the builds and the other tests no longer share the processors (on two of
# them a sanitizer build beside a flood leaves wardend no time to answer).
flood_tests='^(Floods|Loads)/'
# The Debian tree of the systemd test (packaging/tests/systemd_e2e.sh), made
# here, outside any private network namespace (debootstrap needs apt's
# archive; the test itself has no network): its base beside the build, once
# and then cached in build/ (and in CI's cache), the packages' dependencies
# once they are built.
systemd_base build >"$logs/systemd-tree.log" 2>&1 &
tree_pid=$!
tests_pid=
if build_stage build "$logs/build.log" build -DKOR_LINE_TABLES_ONLY=$line_tables -DKOR_BUILD_BENCH=$bench; then
  banner "tests (in the background, log in $logs/tests.log)"
  tests_start=$SECONDS
  seed_costs build
  # The packages' dependencies go into the systemd test's tree first (a
  # minute, mostly the network's), beside the sanitizer build.
  wait "$tree_pid"
  tree_made=$?
  {
    if ((tree_made == 0)) && scripts/systemdtree.sh deps build >>"$logs/systemd-tree.log" 2>&1; then
      echo "systemd test's tree: $(tail -n 1 "$logs/systemd-tree.log")"
    else
      echo "systemd test's tree not made (the test will fail): see $logs/systemd-tree.log"
    fi
    ctest_run tests build "$logs/tests.log" ctest -j"$test_jobs" --output-on-failure --timeout 900 -E "$flood_tests"
  } &
  tests_pid=$!
else
  not_run tests "the build failed"
fi

# ThreadSanitizer needs an address space layout it knows: run without ASLR.
# Only the test sets labelled "threads" (and what they run) are built here.
tsan_built=0
# Both sanitizer trees are compiled at -O0 here (KOR_SANITIZE_OPT): half the
# compile time of -O1 for the same checks on these short runs. At -O0 our
# own code reads precompiled standard headers too (KOR_PRODUCT_PCH).
TARGETS=thread_tests build_stage "sanitizer build" "$logs/tsan-build.log" build-tsan \
  -DKOR_PRODUCT_PCH=ON -DKOR_SANITIZE=thread -DKOR_SANITIZE_OPT=-O0 -DKOR_BUILD_BENCH=OFF && tsan_built=1
tsan_pid=
if ((tsan_built)); then
  banner "sanitizer tests (in the background, log in $logs/tsan-tests.log)"
  tsan_start=$SECONDS
  seed_first build-tsan .ci/sanitizer-test-times
  ctest_run "sanitizer tests" build-tsan "$logs/tsan-tests.log" \
    setarch "$(uname -m)" -R ctest -j"$tsan_jobs" --output-on-failure -E '_NOT_BUILT$' --timeout 900 &
  tsan_pid=$!
else
  not_run "sanitizer tests" "the sanitizer build failed"
fi

# Every fuzz target briefly over its seed corpus (clang, ASan + UBSan). With
# the fixed seed this is a check that every seed and a short run of
# mutations pass (the same inputs in the same order on every machine; how
# many of them depends on its speed), not a search: CI gives each target 1
# second (libFuzzer stops once more than that has passed, about 2 seconds
# in), a developer's run 10; fuzzing for findings is done with long runs
# (FUZZ_SECONDS=60 FUZZ_SEED=0 scripts/fuzz-smoke.sh, built at -O1). Both
# the build and the run go at nice 10, so that the tests, which mostly wait,
# get a core when they want one. The targets are built while the tests still
# run, and run once the build and the tests have ended, beside the end of the
# sanitizer tests: those mostly wait on daemons and timers by then (a
# two-core run's cores were a third busy in their last minutes), and at nice
# 10 a target takes a tenth of a core where a test wants both, so that
# neither takes the other's slow answer for a hang.
fuzz_seconds=10
[ "${CI:-}" = true ] && fuzz_seconds=1
banner "fuzz build"
fuzz_start=$SECONDS
FUZZ_OPT=-O0 FUZZ_STEP=build timed fuzz-build nice -n 10 scripts/fuzz-smoke.sh 2>&1 | tee "$logs/fuzz.log"
fuzz_built=${PIPESTATUS[0]}

if [ -n "$tests_pid" ]; then
  banner tests
  wait "$tests_pid"
  failed_output "$logs/tests.log"
  sed -n '/tests passed, /,$p' "$logs/tests.log"
  ctest_result tests "$logs/tests.log" $((SECONDS - tests_start))
  save_costs build
fi

# The fuzz run, in the background beside the sanitizer tests (its report is
# printed once they are reported).
fuzz_status=$fuzz_built
fuzz_pid=
if ((fuzz_built == 0)); then
  FUZZ_OPT=-O0 FUZZ_STEP=run FUZZ_SECONDS=${FUZZ_SECONDS:-$fuzz_seconds} \
    timed fuzz-run nice -n 10 scripts/fuzz-smoke.sh >"$logs/fuzz-run.log" 2>&1 &
  fuzz_pid=$!
fi

if [ -n "$tsan_pid" ]; then
  banner "sanitizer tests"
  wait "$tsan_pid"
  failed_output "$logs/tsan-tests.log"
  sed -n '/tests passed, /,$p' "$logs/tsan-tests.log"
  ctest_result "sanitizer tests" "$logs/tsan-tests.log" $((SECONDS - tsan_start))
fi

banner "fuzz smoke"
if [ -n "$fuzz_pid" ]; then
  wait "$fuzz_pid"
  fuzz_status=$?
  tee -a "$logs/fuzz.log" <"$logs/fuzz-run.log"
fi
fuzz_cpu=$(($(cpu_of fuzz-build) + $(cpu_of fuzz-run)))
fuzz_passed=$(grep -c ' ok ' build-fuzz/results 2>/dev/null || true)
fuzz_failed=$(grep -c ' failed ' build-fuzz/results 2>/dev/null || true)
fuzz_passed=${fuzz_passed:-0}
fuzz_failed=${fuzz_failed:-0}
((fuzz_built == 0)) || fuzz_passed=0
if ((fuzz_status == 0)); then
  record "fuzz smoke" ok "$fuzz_passed passed, 0 failed, every seed corpus non-empty" "$fuzz_passed" 0 \
    $((SECONDS - fuzz_start)) "$fuzz_cpu"
else
  ((fuzz_failed == 0 || fuzz_built != 0)) && fuzz_failed=1  # the build itself failed
  record "fuzz smoke" FAILED "$fuzz_passed passed, $fuzz_failed failed" "$fuzz_passed" "$fuzz_failed" \
    $((SECONDS - fuzz_start)) "$fuzz_cpu"
  if ((fuzz_built != 0)); then
    failures+=("fuzz smoke: build failed, see $logs/fuzz.log")
  else
    while IFS= read -r line; do
      failures+=("fuzz smoke: $line")
    done < <(grep ' failed ' build-fuzz/results 2>/dev/null || echo "see $logs/fuzz.log")
  fi
fi

if [ -n "$tests_pid" ]; then
  ctest_stage "flood tests" build "$logs/flood-tests.log" ctest --output-on-failure --timeout 900 -R "$flood_tests"
else
  not_run "flood tests" "the build failed"
fi

if ((asan)); then
  if build_stage "asan build" "$logs/asan-build.log" build-asan -DKOR_SANITIZE=address; then
    ctest_stage "asan tests" build-asan "$logs/asan-tests.log" ctest -j"$jobs" --output-on-failure --timeout 900
  else
    not_run "asan tests" "the ASan build failed"
  fi
fi

banner summary
echo "disk: $free_at_start GiB free at the start, $(free_gib) GiB at the end"
full=$(grep -l 'No space left on device' "$logs"/*.log 2>/dev/null | tr '\n' ' ')
[ -n "$full" ] && failures+=("disk: a file system filled up (No space left on device in ${full% })")
for stage in "${order[@]}"; do
  [ -n "${summary_of[$stage]:-}" ] && printf '%s\n' "${summary_of[$stage]}"
done
if ((${#failures[@]})); then
  echo "failed:"
  printf '  %s\n' "${failures[@]}"
  echo "verdict: FAILED (logs in $logs)"
else
  echo "verdict: all passed"
fi
echo "total: $total_passed passed, $total_failed failed"
((total_failed == 0 && ${#failures[@]} == 0))
