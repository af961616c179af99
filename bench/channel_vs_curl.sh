#!/usr/bin/env bash
# Request rate of the comm channel (cvetool send: one channel, HTTPS with
# verification, every request numbered, its query encrypted, the answer
# signed, encrypted and compressed, checked and unwrapped) beside curl
# fetching the same document by the plain query as many times in one
# process, against mgmtsrv speaking the protocol on loopback, in one run:
# 10,000 GetProfile requests of a 2 KB document. Prints requests/s, p50 and
# p99 latency and the ratio to curl (goal: at least 0.8).
#
#   bench/channel_vs_curl.sh [build-dir]     (REQUESTS=10000 by default)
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
key=8a1f0c33d29e4b7765a0e1f2c3d4b5a6

work=$(mktemp -d /tmp/kor-channel-vs-curl-XXXXXX)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
"$bin/mkpki" "$work/pki" >/dev/null
mkdir -p "$work/state/docs" "$work/config" "$work/data"
# A 2 KB profile that compresses like a real one.
for i in $(seq 1 40); do echo "<Setting Name=\"option$i\" Value=\"$RANDOM$RANDOM\"/>"; done |
  head -c 2048 > "$work/state/docs/3"
"$bin/mgmtsrv" --https 127.0.0.1:0 --cert "$work/pki/server.pem" --key "$work/pki/server.key" \
  --sign-key "$work/pki/sign.key" --kcs "$key" --state "$work/state" 2>"$work/mgmtsrv.err" &
server=$!
for _ in $(seq 1 100); do [ -s "$work/state/port" ] && break; sleep 0.05; done
port=$(cat "$work/state/port")
{
  echo "<ServerSettings DomainId=\"bench\"><CommConf><ServerCertList>"
  echo "<Certificate Name=\"ca\">$(cat "$work/pki/ca.pem")</Certificate>"
  echo "<Certificate Name=\"sign\">$(cat "$work/pki/sign.pem")</Certificate></ServerCertList>"
  echo "<ServerList><ServerPriorityBlock><Server Protocol=\"HTTPS\" Address=\"127.0.0.1\" HttpsPort=\"$port\""
  echo " HttpsVerifyCA=\"1\" VerifySignatures=\"1\"/></ServerPriorityBlock></ServerList>"
  echo "<AgentCommunicationSetting Kcs=\"$key\"/></CommConf></ServerSettings>"
} > "$work/config/kolink.xml"
link=(--kolink "$work/config/kolink.xml" --data-dir "$work/data")
"$bin/cvetool" register "${link[@]}" > /dev/null 2>"$work/cvetool.err"

# cvetool prints: requests: N seconds: S p50-ms: A p99-ms: B
ours=$("$bin/cvetool" send 3 "${link[@]}" --repeat "$requests" --out /dev/null 2>&1 >/dev/null |
  awk '/^requests:/ {print $4, $6, $8}')

# curl: the last request's plain query, numbered on, one process, one
# connection, every transfer's time.
query=$(tail -n 1 "$work/state/queries.log" | cut -f2)
last=$(sed -n 's/.*&as=\([0-9]*\)&.*/\1/p' <<< "$query")
cfg="$work/curl.cfg"
awk -v n="$requests" -v q="$query" -v last="$last" -v base="https://127.0.0.1:$port/hubrcv/hubrcv.dll?" 'BEGIN {
  mark = "&as=" last "&"; at = index(q, mark)
  pre = substr(q, 1, at - 1); post = substr(q, at + length(mark))
  for (i = 1; i <= n; i++) printf "url = \"%s%s&as=%d&%s\"\noutput = /dev/null\n", base, pre, last + i, post
  }' > "$cfg"
start=$(date +%s.%N)
curl -s -g --cacert "$work/pki/ca.pem" -K "$cfg" -w '%{http_code} %{time_total}\n' > "$work/times"
end=$(date +%s.%N)
bad=$(awk '$1 != 200' "$work/times" | wc -l)
[ "$bad" -eq 0 ] || echo "curl: $bad answers were not 200" >&2
awk '{print $2}' "$work/times" | sort -n > "$work/sorted"
n=$(wc -l < "$work/sorted")
theirs="$(echo "$end - $start" | bc -l) $(sed -n "$((n / 2 + 1))p" "$work/sorted") $(sed -n "$((n * 99 / 100 + 1))p" "$work/sorted")"

read -r our_s our_p50 our_p99 <<< "$ours"
read -r cu_s cu_p50 cu_p99 <<< "$theirs"
awk -v n="$requests" -v os="$our_s" -v op50="$our_p50" -v op99="$our_p99" \
    -v cs="$cu_s" -v cp50="$cu_p50" -v cp99="$cu_p99" 'BEGIN {
  printf "channel: %8.0f req/s  p50 %.3f ms  p99 %.3f ms\n", n / os, op50, op99
  printf "curl:    %8.0f req/s  p50 %.3f ms  p99 %.3f ms\n", n / cs, cp50 * 1000, cp99 * 1000
  printf "ratio:   %.2f (goal >= 0.8)\n", (n / os) / (n / cs) }'
