#!/usr/bin/env bash
# open() latency (p50, p99) on clean files, cold (first open of each file)
# and with the clean-file cache warm, open() latency on files beside the
# protected directory on the same file system ("outside": what watching a
# tree costs the rest of its file system), and events per second with 8
# concurrent readers, measured by onaccess_bench in one run inside the
# private sandbox (korsandbox) on one directory protected in turn by:
#
#   none       nothing: the floor;
#   koregd     koregd --watch with onaccess_bench's allow-everything device
#              reader: the price of the device road without any scanning;
#   clamonacc  Debian's clamd + clamonacc (OnAccessPrevention), with a
#              one-signature database (the EICAR test string, .ndb);
#   wardend    korcfgd + koregd --watch + wardend with a mkdefs --eicar
#              definitions set: the product's road;
#
# then the added latency of each (its p50 minus the unprotected p50) and the
# ratios wardend / clamonacc. Every configuration gets fresh files of random
# contents, written before its protection starts, so that nothing is cached
# before its cold run. clamonacc and wardend are ready when opening an EICAR
# test file in the directory fails with "Operation not permitted"; koregd's
# reader when koregd shows its 8 readers waiting. Keep LATENCY_FILES +
# READER_FILES within the clean-file cache (4096 entries by default), or the
# warm runs measure evictions.
#
#   bench/onaccess_vs_clamonacc.sh [build-dir]
#       (LATENCY_FILES=1000 READER_FILES=3000 FILE_SIZE=4096 WARM_PASSES=5;
#        CONFIGS="none koregd clamonacc wardend" picks configurations)
#
# clamd and clamonacc come from Debian's clamav-daemon package; when it is
# missing the script installs it if it can (root with apt-get), else skips
# that configuration.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--inside" ]; then
  bin=$2
  here=$PWD
  export PATH="$bin:$PATH"
  # shellcheck source=bench/productsandbox.sh
  . bench/productsandbox.sh
  work=$(mktemp -d /tmp/kor-onaccess-bench-XXXXXX)
  root=/opt/korvalis-onaccess-bench
  dir=$root/watched
  outside=$root/outside
  pids=()
  cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    koregd -k shutdown >/dev/null 2>&1 || true
    korcfgd -k shutdown >/dev/null 2>&1 || true
    umount "$root" 2>/dev/null || true
    rm -rf "$work"
  }
  trap cleanup EXIT
  mkdir -p "$root"
  # Every configuration reads the same file system, from memory.
  mount -t tmpfs -o size=1g,mode=0755 tmpfs "$root"

  # The EICAR test string, kept split so that no file of ours holds it whole.
  half1='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR'
  half2='-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
  eicar() { printf '%s%s' "$half1" "$half2"; }

  # Polls `condition` for up to `seconds`.
  wait_for() {
    local condition=$1 tries=$(( ${2:-30} * 20 ))
    for _ in $(seq "$tries"); do eval "$condition" && return 0; sleep 0.05; done
    return 1
  }
  denied() { ! cat "$dir/eicar.com" >/dev/null 2>"$work/probe.err" && grep -q 'Operation not permitted' "$work/probe.err"; }

  fresh_files() {
    rm -rf "${dir:?}" "${outside:?}"
    mkdir -p "$dir" "$outside"
    eicar > "$dir/eicar.com"
    onaccess_bench prepare "$dir" --latency-files "${LATENCY_FILES:-1000}" \
      --reader-files "${READER_FILES:-3000}" --size "${FILE_SIZE:-4096}" >/dev/null
    onaccess_bench prepare "$outside" --latency-files "${LATENCY_FILES:-1000}" \
      --reader-files 8 --size "${FILE_SIZE:-4096}" >/dev/null
  }

  # ---- Each configuration: start_X prepares and starts it (1 when it cannot
  # run, with the reason on stderr), stop_X stops it.
  start_none() { fresh_files; }
  stop_none() { :; }

  start_koregd() {
    fresh_files
    koregd -- --watch "$dir" || return 1
    onaccess_bench answer --threads 8 >"$work/answer.log" 2>&1 &
    answer_pid=$!
    pids+=("$answer_pid")
    wait_for 'koregctl state 2>/dev/null | grep -q "^waiting readers: 8$"' 20 ||
      { echo "the device reader did not start: $(cat "$work/answer.log")" >&2; return 1; }
  }
  stop_koregd() {
    if [ -n "${answer_pid:-}" ]; then
      kill "$answer_pid" 2>/dev/null || true
      wait "$answer_pid" 2>/dev/null || true
    fi
    koregd -k shutdown >/dev/null 2>&1 || true
    wait_for '! koregd -k check >/dev/null 2>&1' 20 || true
  }

  start_clamonacc() {
    command -v clamd >/dev/null && command -v clamonacc >/dev/null ||
      { echo "clamd or clamonacc missing (package clamav-daemon)" >&2; return 1; }
    fresh_files
    local clam=$work/clam
    mkdir -p "$clam/db" "$clam/run" "$clam/tmp"
    chmod 0755 "$work" "$clam"
    # clamd drops to the clamav user; clamonacc leaves that user's accesses
    # alone (it insists on one such exclusion) and passes each file to clamd
    # as a descriptor.
    chown clamav: "$clam/run" "$clam/tmp"
    echo "Bench.Eicar:0:*:$(eicar | od -An -v -tx1 | tr -d ' \n')" > "$clam/db/bench.ndb"
    cat > "$clam/clamd.conf" <<CONF
Foreground yes
User clamav
LocalSocket $clam/run/clamd.sock
PidFile $clam/run/clamd.pid
LogFile $clam/run/clamd.log
DatabaseDirectory $clam/db
TemporaryDirectory $clam/tmp
Bytecode no
MaxThreads 16
OnAccessIncludePath $dir
OnAccessPrevention yes
OnAccessExcludeUname clamav
OnAccessMaxThreads 8
CONF
    clamd -c "$clam/clamd.conf" >"$clam/clamd.out" 2>&1 &
    clamd_pid=$!
    pids+=("$clamd_pid")
    wait_for '[ -S "$clam/run/clamd.sock" ]' 60 ||
      { echo "clamd did not start: $(tail -5 "$clam/clamd.out")" >&2; return 1; }
    clamonacc -F -c "$clam/clamd.conf" --fdpass -l "$clam/clamonacc.log" >"$clam/clamonacc.out" 2>&1 &
    clamonacc_pid=$!
    pids+=("$clamonacc_pid")
    wait_for denied 60 || { echo "clamonacc never denied the test file: $(tail -5 "$clam/clamonacc.out")" >&2; return 1; }
  }
  stop_clamonacc() {
    for pid in ${clamonacc_pid:-} ${clamd_pid:-}; do
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
  }

  start_wardend() {
    fresh_files
    # The product laid out as installed (bench/productsandbox.sh): its
    # settings, the decomposer's options file, korcfgd and a definitions
    # set with the EICAR signature; then the device watching the directory
    # and wardend.
    mkdir -p /var/log/vel /opt/Korvalis/work /opt/Korvalis/korvalis_antivirus
    seed_product_with_eicar_defs || return 1
    # A test file inside a ZIP is found only when the decomposer runs.
    python3 -c "import sys, zipfile; zipfile.ZipFile(sys.argv[1], 'w').writestr('inner.com', sys.argv[2])" \
      "$dir/eicar.zip" "$(eicar)"
    koregd -- --watch "$dir" || return 1
    (cd /opt/Korvalis/work && exec wardend -F) >"$work/wardend.out" 2>&1 &
    wardend_pid=$!
    pids+=("$wardend_pid")
    wait_for denied 60 || {
      echo "wardend never denied the test file: the on-access road does not answer yet" >&2
      koregctl state 2>/dev/null | grep 'eicar.com$' | tail -1 >&2
      return 1
    }
    if cat "$dir/eicar.zip" >/dev/null 2>&1; then
      echo "wardend let the zipped test file through: its scans do not look into containers" >&2
      return 1
    fi
  }
  # Every open of the measured files must have been scanned: a scan that
  # fails answers "other" (verdict 2) in the device's log.
  check_wardend() {
    local failed
    failed=$(koregctl state 2>/dev/null | grep -c "^log .* verdict 2 .* $dir/" || true)
    if [ "$failed" != 0 ]; then
      echo "wardend: $failed of the measured scans failed" >&2
      koregctl state 2>/dev/null | grep "^log .* verdict 2 .* $dir/" | tail -3 >&2
      return 1
    fi
  }
  stop_wardend() {
    if [ -n "${wardend_pid:-}" ]; then
      kill "$wardend_pid" 2>/dev/null || true
      wait "$wardend_pid" 2>/dev/null || true
    fi
    koregd -k shutdown >/dev/null 2>&1 || true
    korcfgd -k shutdown >/dev/null 2>&1 || true
    wait_for '! koregd -k check >/dev/null 2>&1 && ! korcfgd -k check >/dev/null 2>&1' 20 || true
  }

  # ---- Measuring.
  declare -A result
  field() {  # field JSON BENCHMARK KEY
    awk -v name="$2" -v key="$3" '$0 ~ "\"name\": \"" name { hit = 1 }
      hit && $0 ~ "\"" key "\":" { gsub(/[^0-9.e+-]/, "", $2); print $2; exit }' "$1"
  }
  read -r -a configs <<< "${CONFIGS:-none koregd clamonacc wardend}"
  failed=0
  for config in "${configs[@]}"; do
    echo "== $config" >&2
    if ! "start_$config"; then
      "stop_$config"
      # The product must run; a peer that cannot is left out.
      [ "$config" = wardend ] && failed=1
      continue
    fi
    json=$work/$config.json
    if onaccess_bench "$dir" --outside "$outside" --warm-passes "${WARM_PASSES:-5}" --benchmark_out="$json" \
        --benchmark_out_format=json >&2; then
      result[$config,cold50]=$(field "$json" open/cold p50_us)
      result[$config,cold99]=$(field "$json" open/cold p99_us)
      result[$config,warm50]=$(field "$json" open/warm p50_us)
      result[$config,warm99]=$(field "$json" open/warm p99_us)
      result[$config,out50]=$(field "$json" open/outside p50_us)
      result[$config,out99]=$(field "$json" open/outside p99_us)
      result[$config,rcold]=$(field "$json" readers8/cold items_per_second)
      result[$config,rwarm]=$(field "$json" readers8/warm items_per_second)
      errors=0
      for b in open/cold open/warm open/outside readers8/cold readers8/warm; do
        errors=$(awk -v a="$errors" -v b="$(field "$json" "$b" errors)" 'BEGIN { print a + b }')
      done
      result[$config,errors]=$errors
      if [ "$config" = wardend ] && { [ "$errors" != 0 ] || ! check_wardend; }; then
        failed=1
      fi
    else
      [ "$config" = wardend ] && failed=1
    fi
    "stop_$config"
  done

  get() { echo "${result[$1]:-}"; }
  printf '\n%-10s %10s %10s %10s %10s %10s %10s %13s %13s %7s\n' "" "cold p50" "cold p99" "warm p50" "warm p99" \
    "out p50" "out p99" "8r cold ev/s" "8r warm ev/s" errors
  for config in "${configs[@]}"; do
    if [ -z "$(get "$config,cold50")" ]; then
      printf '%-10s %s\n' "$config" "not measured (see above)"
      continue
    fi
    printf '%-10s %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %13.0f %13.0f %7s\n' "$config" \
      "$(get "$config,cold50")" "$(get "$config,cold99")" "$(get "$config,warm50")" "$(get "$config,warm99")" \
      "$(get "$config,out50")" "$(get "$config,out99")" \
      "$(get "$config,rcold")" "$(get "$config,rwarm")" "$(get "$config,errors")"
  done
  echo "(open() latency in microseconds; out: files beside the protected directory on its file system;"
  echo " ev/s: opens per second with 8 readers, each open + read + close)"

  # Added latency: a configuration's p50 minus the unprotected p50.
  added() { [ -n "$(get "$1,$2")" ] && [ -n "$(get "none,$2")" ] &&
            awk -v a="$(get "$1,$2")" -v b="$(get "none,$2")" 'BEGIN { printf "%.1f", a - b }'; }
  ratio() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3g", a / b }'; }
  echo
  printf '%-10s %16s %16s %16s %16s %16s\n' "" "added cold p50" "added warm p50" "added out p50" "8r cold ev/s" \
    "8r warm ev/s"
  for config in koregd clamonacc wardend; do
    [ -n "$(get "$config,cold50")" ] || continue
    printf '%-10s %16s %16s %16s %16s %16s\n' "$config" "$(added "$config" cold50) us" "$(added "$config" warm50) us" \
      "$(added "$config" out50) us" \
      "$(ratio "$(get "$config,rcold")" "$(get none,rcold)")x none" "$(ratio "$(get "$config,rwarm")" "$(get none,rwarm)")x none"
  done
  if [ -n "$(get wardend,cold50)" ] && [ -n "$(get clamonacc,cold50)" ]; then
    echo
    echo "wardend / clamonacc:" \
      "added cold p50 $(ratio "$(added wardend cold50)" "$(added clamonacc cold50)")," \
      "added warm p50 $(ratio "$(added wardend warm50)" "$(added clamonacc warm50)")," \
      "8r cold ev/s $(ratio "$(get wardend,rcold)" "$(get clamonacc,rcold)")," \
      "8r warm ev/s $(ratio "$(get wardend,rwarm)" "$(get clamonacc,rwarm)")"
  fi
  if [ "$failed" != 0 ]; then
    echo "onaccess_vs_clamonacc: the product's scans failed: its figures do not count" >&2
    exit 1
  fi
  exit 0
fi

build=${1:-build}
bin=$(cd "$build/bin" && pwd)
for tool in korsandbox korcfgpop korcfgd koregd koregctl mkdefs wardend onaccess_bench; do
  [ -x "$bin/$tool" ] || { echo "build first: $bin/$tool is missing" >&2; exit 1; }
done
if ! command -v clamd >/dev/null || ! command -v clamonacc >/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing clamav-daemon for the comparison" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clamav-daemon >/dev/null ||
      echo "clamav-daemon could not be installed: no clamonacc baseline" >&2
  fi
fi
exec "$bin/korsandbox" -- bash "$PWD/bench/onaccess_vs_clamonacc.sh" --inside "$bin"
