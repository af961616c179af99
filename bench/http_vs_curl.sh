#!/usr/bin/env bash
# Request rate of the link's HTTP sender (cvetool, one sender, HTTPS with
# verification, connection reused) beside curl fetching the same URL as many
# times in one process, against mgmtsrv on loopback, in one run: 10,000 GETs
# of a 2 KB body and 10,000 POSTs of 2 KB. Prints requests/s, p50 and p99
# latency and the ratio to curl (goal: at least 0.9).
#
#   bench/http_vs_curl.sh [build-dir]        (REQUESTS=10000 by default)
#
# Runs itself inside the test sandbox (korsandbox), where mgmtsrv may listen.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
for tool in cvetool mgmtsrv mkpki korsandbox; do
  [ -x "$bin/$tool" ] || { echo "build first: $bin/$tool is missing" >&2; exit 1; }
done
if [ -z "${KOR_IN_BENCH_SANDBOX:-}" ]; then
  exec env KOR_IN_BENCH_SANDBOX=1 "$bin/korsandbox" -- "$0" "$@"
fi
requests=${REQUESTS:-10000}

work=$(mktemp -d /tmp/kor-http-vs-curl-XXXXXX)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
"$bin/mkpki" "$work/pki" >/dev/null
mkdir -p "$work/state/content"
head -c 2048 /dev/urandom > "$work/state/content/b2k"
head -c 2048 /dev/urandom > "$work/post"
echo "method=POST => bodysize=2048" > "$work/state/rules"
"$bin/mgmtsrv" --https 127.0.0.1:0 --cert "$work/pki/server.pem" --key "$work/pki/server.key" \
  --sign-key "$work/pki/sign.key" --state "$work/state" 2>"$work/mgmtsrv.err" &
server=$!
for _ in $(seq 1 100); do [ -s "$work/state/port" ] && break; sleep 0.05; done
port=$(cat "$work/state/port")
url="https://127.0.0.1:$port/content/b2k"

# cvetool prints: requests: N seconds: S p50-ms: A p99-ms: B
ours() {
  "$bin/cvetool" http "$@" --ca "$work/pki/ca.pem" --repeat "$requests" | awk '/^requests:/ {print $4, $6, $8}'
}
# curl: one process, one connection, every transfer's time.
theirs() {
  local method=$1 cfg="$work/curl.cfg"
  : > "$cfg"
  for _ in $(seq 1 "$requests"); do
    echo "url = \"$url\"" >> "$cfg"
    echo "output = /dev/null" >> "$cfg"
  done
  local extra=()
  [ "$method" = post ] && extra=(--data-binary "@$work/post")
  local start end
  start=$(date +%s.%N)
  curl -s --cacert "$work/pki/ca.pem" "${extra[@]}" -K "$cfg" -w '%{time_total}\n' > "$work/times"
  end=$(date +%s.%N)
  sort -n "$work/times" > "$work/sorted"
  local n
  n=$(wc -l < "$work/sorted")
  echo "$(echo "$end - $start" | bc -l) $(sed -n "$((n / 2 + 1))p" "$work/sorted") $(sed -n "$((n * 99 / 100 + 1))p" "$work/sorted")"
}

report() {  # label ours-line theirs-line
  read -r our_s our_p50 our_p99 <<< "$2"
  read -r cu_s cu_p50 cu_p99 <<< "$3"
  awk -v l="$1" -v n="$requests" -v os="$our_s" -v op50="$our_p50" -v op99="$our_p99" \
      -v cs="$cu_s" -v cp50="$cu_p50" -v cp99="$cu_p99" 'BEGIN {
    printf "%-5s sender: %8.0f req/s  p50 %.3f ms  p99 %.3f ms\n", l, n / os, op50, op99
    printf "%-5s curl:   %8.0f req/s  p50 %.3f ms  p99 %.3f ms\n", l, n / cs, cp50 * 1000, cp99 * 1000
    printf "%-5s ratio:  %.2f (goal >= 0.9)\n", l, (n / os) / (n / cs) }'
}

report GET "$(ours get "$url")" "$(theirs get)"
report POST "$(ours post "$url" --data "@$work/post")" "$(theirs post)"
