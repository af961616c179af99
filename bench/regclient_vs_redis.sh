#!/usr/bin/env bash
# Round trips per second of the registry client (RegQueryValueEx and
# RegSetValueEx over one connection to korcfgd) beside redis-benchmark GET
# and SET over a Unix socket with one connection, in one run, inside the
# private sandbox (korsandbox), and the ratio of each pair.
#
#   bench/regclient_vs_redis.sh [build-dir]
#
# redis-server comes from Debian's redis-server package; when it is missing
# the script installs it if it can (root with apt-get), else reports the
# client alone.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--inside" ]; then
  bin=$2
  work=$(mktemp -d /tmp/kor-regclient-bench-XXXXXX)
  trap 'rm -rf "$work"; kill $(jobs -p) 2>/dev/null || true' EXIT
  listening() { grep -q "@$1" /proc/net/unix; }
  mkdir -p /etc/korvalis/bex
  "$bin/korcfgd" -F >"$work/korcfgd.log" 2>&1 &
  for _ in $(seq 100); do listening kor_config_ipc && break; sleep 0.1; done
  listening kor_config_ipc || { echo "korcfgd did not start" >&2; cat "$work/korcfgd.log" >&2; exit 1; }

  "$bin/regclient_bench" --benchmark_out="$work/client.json" --benchmark_out_format=json >&2
  rate() { awk -v name="$1" '$0 ~ "\"name\": \"" name { hit = 1 }
                             hit && /"items_per_second"/ { gsub(/[^0-9.e+]/, "", $2); print $2; exit }' "$work/client.json"; }
  query=$(rate BM_RegQueryValueEx)
  set=$(rate BM_RegSetValueEx)

  get_rps="" set_rps=""
  if command -v redis-server >/dev/null && command -v redis-benchmark >/dev/null; then
    redis-server --port 0 --unixsocket "$work/redis.sock" --save "" --appendonly no --daemonize no \
      >"$work/redis.log" 2>&1 &
    for _ in $(seq 100); do [ -S "$work/redis.sock" ] && break; sleep 0.1; done
    csv=$(redis-benchmark -s "$work/redis.sock" -c 1 -n 200000 -d 4 -t get,set --csv)
    field() { echo "$csv" | awk -F'","' -v t="$1" '$1 == "\"" t { print $2; exit }'; }
    set_rps=$(field SET)
    get_rps=$(field GET)
  else
    echo "redis-server or redis-benchmark missing: client only" >&2
  fi

  printf '%-28s %14s %14s %8s\n' "one connection, round trips" "client /s" "redis /s" ratio
  line() {
    local ratio="-"
    [ -n "$3" ] && ratio=$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", a / b }')
    printf '%-28s %14.0f %14s %8s\n' "$1" "$2" "${3:--}" "$ratio"
  }
  line "RegQueryValueEx vs GET" "$query" "$get_rps"
  line "RegSetValueEx vs SET" "$set" "$set_rps"
  exit 0
fi

build=${1:-build}
bin=$(cd "$build/bin" && pwd)
for tool in korsandbox korcfgd regclient_bench; do
  [ -x "$bin/$tool" ] || { echo "build first: $bin/$tool is missing" >&2; exit 1; }
done
if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing redis-server for the comparison" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends redis-server >/dev/null ||
      echo "redis-server could not be installed: client only" >&2
  fi
fi
exec "$bin/korsandbox" -- bash "$PWD/bench/regclient_vs_redis.sh" --inside "$bin"
