#!/usr/bin/env bash
# The link engine's uploads and downloads (transfer_bench) beside curl,
# against mgmtsrv speaking the protocol over verified HTTPS on loopback, in
# one run:
#   - log blocks (195) and binary uploads (323) of 64 KiB, 1 MiB and 16 MiB
#     posted by the engine; its payload codec (compression, encryption, for
#     binaries the file read and hexadecimal text) is timed apart, and the
#     engine's time beyond the codec is set beside curl --data-binary posting
#     the same wire bytes (taken from the server's record) to the same URL,
#     numbered on (goal: at most 1.5x curl's time);
#   - MB/s of a SIZE_MB download (default 100 MiB) through the engine's
#     download sink into a file, beside curl -o (goal: at least 0.5x curl);
#   - the resume of that download from a partial file of half its size,
#     beside curl -C - on the same half file.
#
#   bench/transfer_vs_curl.sh [build-dir]     (SIZE_MB=100, POSTS=5 by default)
#
# Runs itself inside the test sandbox (korsandbox), where mgmtsrv may listen.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
for tool in cvetool mgmtsrv mkpki korsandbox transfer_bench; do
  [ -x "$bin/$tool" ] || { echo "build first: $bin/$tool is missing" >&2; exit 1; }
done
if [ -z "${KOR_IN_BENCH_SANDBOX:-}" ]; then
  exec env KOR_IN_BENCH_SANDBOX=1 "$bin/korsandbox" -- "$0" "$@"
fi
size_mb=${SIZE_MB:-100}
posts=${POSTS:-5}
key=8a1f0c33d29e4b7765a0e1f2c3d4b5a6

work=$(mktemp -d /tmp/kor-transfer-vs-curl-XXXXXX)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$work"; }
trap cleanup EXIT
"$bin/mkpki" "$work/pki" >/dev/null
mkdir -p "$work/state/docs" "$work/state/content" "$work/config" "$work/data"
head -c $((size_mb << 20)) /dev/urandom > "$work/state/content/{B-1}big.bin"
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
"$bin/cvetool" register --kolink "$work/config/kolink.xml" --data-dir "$work/data" --ca "$work/pki/ca.pem" \
  > /dev/null 2>"$work/cvetool.err"

TRANSFER_BENCH_KOLINK="$work/config/kolink.xml" TRANSFER_BENCH_DATA="$work/data" \
  TRANSFER_BENCH_CA="$work/pki/ca.pem" TRANSFER_BENCH_CONTENT=/content/{B-1}big.bin \
  TRANSFER_BENCH_CONTENT_SIZE=$((size_mb << 20)) \
  "$bin/transfer_bench" --benchmark_out="$work/ours.json" --benchmark_out_format=json > "$work/bench.out" \
  2>"$work/bench.err" || { cat "$work/bench.out" "$work/bench.err" >&2; exit 1; }

# curl: for each action and size, the engine's last request of that size
# (payload sizes: 195 carries the block, 323 its hexadecimal text), posted
# again POSTS times in one process, numbered on after the engine's last.
python3 - "$work" "$port" "$posts" > "$work/curl.cfg" <<'EOF'
import os, re, sys
work, port, posts = sys.argv[1], sys.argv[2], int(sys.argv[3])
queries = {}
for line in open(f"{work}/state/queries.log"):
    number, _, query = line.rstrip("\n").partition("\t")
    queries[int(number)] = query
targets = {}
for line in open(f"{work}/state/requests.log"):
    fields = line.rstrip("\n").split("\t")
    targets[int(fields[0])] = (fields[1], fields[2].split("?")[0],
                               [f for f in fields[3:] if f.lower().startswith("content-type:")])
last = max(int(m.group(1)) for q in queries.values() for m in [re.search(r"(?:^|&)as=(\d+)", q)] if m)
first = last + 1
chosen = {}
for number, query in queries.items():
    action = re.search(r"(?:^|&)action=(\d+)", query)
    if not action or action.group(1) not in ("195", "323") or targets.get(number, ("",))[0] != "POST":
        continue
    payload = f"{work}/state/payloads/{number}"
    if not os.path.exists(payload):
        continue
    size = os.path.getsize(payload)
    for kib in (64, 1024, 16384):
        if kib * 1024 <= size <= 2 * kib * 1024 + 4096:
            chosen[(action.group(1), kib)] = number
for (action, kib), number in sorted(chosen.items()):
    method, path, headers = targets[number]
    for _ in range(posts):
        last += 1
        query = re.sub(r"(^|&)as=\d+", lambda m: f"{m.group(1)}as={last}", queries[number])
        # Options after "next" start afresh: each transfer names its own.
        if last > first:
            print("next")
        print(f'url = "https://127.0.0.1:{port}{path}?{query}"')
        print(f'cacert = "{work}/pki/ca.pem"')
        print("globoff")
        print("silent")
        print(f'data-binary = "@{work}/state/bodies/{number}"')
        print('header = "Expect:"')  # the engine sends its body at once, as curl then does
        for header in headers:
            print(f'header = "{header}"')
        print(f'write-out = "{action} {kib} %{{http_code}} %{{time_total}}\\n"')
        print('output = "/dev/null"')
EOF
curl -K "$work/curl.cfg" > "$work/curl.times"
bad=$(awk '$3 != 200' "$work/curl.times" | wc -l)
[ "$bad" -eq 0 ] || echo "curl: $bad answers were not 200" >&2

# curl's download, best of three, and its resume from the half file.
url="https://127.0.0.1:$port/content/{B-1}big.bin"
best=
for _ in 1 2 3; do
  t=$(curl -s -g --cacert "$work/pki/ca.pem" -o "$work/curl.bin" -w '%{time_total}' "$url")
  best=$(awk -v a="${best:-$t}" -v b="$t" 'BEGIN { print (b < a ? b : a) }')
done
cmp -s "$work/curl.bin" "$work/state/content/{B-1}big.bin" || echo "curl: the download differs" >&2
resume=
for _ in 1 2 3; do
  head -c $((size_mb << 19)) "$work/state/content/{B-1}big.bin" > "$work/curl.half"
  t=$(curl -s -g --cacert "$work/pki/ca.pem" -C - -o "$work/curl.half" -w '%{time_total}' "$url")
  resume=$(awk -v a="${resume:-$t}" -v b="$t" 'BEGIN { print (b < a ? b : a) }')
done
cmp -s "$work/curl.half" "$work/state/content/{B-1}big.bin" || echo "curl: the resumed file differs" >&2

python3 - "$work" "$size_mb" "$best" "$resume" <<'EOF'
import json, sys
from collections import defaultdict
work, size_mb, curl_download, curl_resume = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
ours = {b["name"]: b["real_time"] for b in json.load(open(f"{work}/ours.json"))["benchmarks"]
        if b.get("run_type", "iteration") == "iteration"}
def ms(name):  # benchmark times are in milliseconds; fixed counts add "/iterations:N"
    return next((t for n, t in ours.items() if n == name or n.startswith(name + "/iterations:")), None)
curl = defaultdict(list)
for line in open(f"{work}/curl.times"):
    action, kib, status, seconds = line.split()
    curl[(action, int(kib))].append(float(seconds) * 1000)
print("uploads (ms per request; engine beyond codec / curl, goal <= 1.5):")
print(f"  {'request':<18} {'engine':>9} {'codec':>9} {'beyond':>9} {'curl':>9} {'ratio':>6}")
for action, post, codec in (("195", "BM_PostLogBlock", "BM_LogBlockCodec"), ("323", "BM_PostBinary", "BM_BinaryCodec")):
    for kib in (64, 1024, 16384):
        engine, coded = ms(f"{post}/{kib * 1024}"), ms(f"{codec}/{kib * 1024}")
        times = sorted(curl[(action, kib)])
        if engine is None or coded is None or not times:
            print(f"  {action} {kib:>6} KiB      missing")
            continue
        theirs = times[len(times) // 2]
        beyond = engine - coded
        print(f"  {action} {kib:>6} KiB   {engine:9.2f} {coded:9.2f} {beyond:9.2f} {theirs:9.2f} {beyond / theirs:6.2f}")
download = ms("BM_Download")
resume = ms("BM_ResumeAfterCut")
mb = size_mb * 1048576 / 1e6
print(f"download {size_mb} MiB: engine {mb / (download / 1000):8.1f} MB/s   curl -o {mb / curl_download:8.1f} MB/s"
      f"   ratio {(mb / (download / 1000)) / (mb / curl_download):.2f} (goal >= 0.5)")
print(f"resume after a cut at 50 %: engine {resume:8.1f} ms   curl -C - {curl_resume * 1000:8.1f} ms"
      f"   ratio {resume / (curl_resume * 1000):.2f}")
EOF
