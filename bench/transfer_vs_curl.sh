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
#   bench/transfer_vs_curl.sh [build-dir]   (SIZE_MB=100, ROUNDS=5, POSTS=5 by default)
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
rounds=${ROUNDS:-5}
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

export TRANSFER_BENCH_KOLINK="$work/config/kolink.xml" TRANSFER_BENCH_DATA="$work/data" \
  TRANSFER_BENCH_CA="$work/pki/ca.pem" TRANSFER_BENCH_CONTENT=/content/{B-1}big.bin \
  TRANSFER_BENCH_CONTENT_SIZE=$((size_mb << 20))
engine() {  # engine() OUT FILTER: one run of transfer_bench
  "$bin/transfer_bench" --benchmark_filter="$2" --benchmark_min_time="${MIN_TIME:-0.3}" \
    --benchmark_out="$1" --benchmark_out_format=json > "$work/bench.out" 2>"$work/bench.err" ||
    { cat "$work/bench.out" "$work/bench.err" >&2; exit 1; }
}

# Uploads in ROUNDS rounds, each the engine's posts then curl's, so that a
# change of the machine's load falls on both sides alike; the verdict takes
# the median of the rounds. curl repeats, for each action and size, the
# engine's last request of that size (payload sizes: 195 carries the block,
# 323 its hexadecimal text) N + 1 times in one process (its wall time: the
# median of all but the first, which pays the handshake), numbered on after
# the engine's last; the engine's next round numbers on after curl's. CPU time
# (user + system) is read per curl process: one process with one post is
# subtracted from one with N + 1 (N = POSTS for 16 MiB, 2 x POSTS for 1 MiB,
# 8 x POSTS for 64 KiB), which leaves the posts without the start-up and the
# handshake.
for round in $(seq 1 "$rounds"); do
  engine "$work/ours-$round.json" '^BM_(PostLogBlock|LogBlockCodec|PostBinary|BinaryCodec)/'
  TRANSFER_BENCH_CSN=$(python3 - "$work" "$port" "$posts" "$round" <<'EOF'
import json, os, re, resource, subprocess, sys
work, port, posts, round_ = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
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
chosen = {}
for number, query in sorted(queries.items()):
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
results = []
for (action, kib), number in sorted(chosen.items()):
    method, path, headers = targets[number]
    cpu = {}
    # Small posts cost little CPU beside curl's start-up: more of them.
    reps = posts * {64: 8, 1024: 2, 16384: 1}[kib]
    for count in (1, reps + 1):
        lines = []
        for n in range(count):
            last += 1
            query = re.sub(r"(^|&)as=\d+", lambda m: f"{m.group(1)}as={last}", queries[number])
            # Options after "next" start afresh: each transfer names its own.
            if n:
                lines.append("next")
            lines += [f'url = "https://127.0.0.1:{port}{path}?{query}"', f'cacert = "{work}/pki/ca.pem"',
                      "globoff", "silent", f'data-binary = "@{work}/state/bodies/{number}"',
                      'header = "Expect:"']  # the engine sends its body at once, as curl then does
            lines += [f'header = "{h}"' for h in headers]
            lines += ['write-out = "%{http_code} %{time_total}\\n"', 'output = "/dev/null"']
        config = f"{work}/curl.cfg"
        with open(config, "w") as out:
            out.write("\n".join(lines) + "\n")
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        answers = subprocess.run(["curl", "-K", config], capture_output=True, text=True).stdout.split("\n")
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu[count] = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
        answers = [a.split() for a in answers if a.strip()]
        if any(a[0] != "200" for a in answers):
            print(f"curl: {sum(a[0] != '200' for a in answers)} answers were not 200", file=sys.stderr)
        if count > 1:
            walls = [float(a[1]) * 1000 for a in answers[1:]]  # the first one pays the handshake
            walls.sort()
            results.append({"action": action, "kib": kib, "wall_ms": walls[len(walls) // 2]})
    results[-1]["cpu_ms"] = (cpu[reps + 1] - cpu[1]) * 1000 / reps
with open(f"{work}/curl-{round_}.json", "w") as out:
    json.dump(results, out)
print(last)
EOF
)
  export TRANSFER_BENCH_CSN
done

# The download and its resume, after the uploads.
engine "$work/ours-download.json" '^BM_(Download|ResumeAfterCut)'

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

python3 - "$work" "$size_mb" "$best" "$resume" "$rounds" <<'EOF'
import json, statistics, sys
work, size_mb, curl_download, curl_resume = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
rounds = int(sys.argv[5])
def load(path):  # benchmark name -> (wall ms, cpu ms); fixed counts add "/iterations:N"
    return {b["name"].split("/iterations:")[0]: (b["real_time"], b["cpu_time"])
            for b in json.load(open(path))["benchmarks"] if b.get("run_type", "iteration") == "iteration"}
ours = [load(f"{work}/ours-{r}.json") for r in range(1, rounds + 1)]
theirs = [{(c["action"], c["kib"]): c for c in json.load(open(f"{work}/curl-{r}.json"))}
          for r in range(1, rounds + 1)]
def median(values):
    return statistics.median(values) if values else float("nan")
print(f"uploads, median of {rounds} interleaved rounds (ms per request; engine beyond codec / curl, goal <= 1.5):")
print(f"  {'request':<16} {'engine':>8} {'codec':>8} {'beyond':>8} {'curl':>8} {'ratio':>6}"
      f"   {'cpu: beyond':>11} {'curl':>8} {'ratio':>6}")
for action, post, codec in (("195", "BM_PostLogBlock", "BM_LogBlockCodec"), ("323", "BM_PostBinary", "BM_BinaryCodec")):
    for kib in (64, 1024, 16384):
        rows = [(o.get(f"{post}/{kib * 1024}"), o.get(f"{codec}/{kib * 1024}"), t.get((action, kib)))
                for o, t in zip(ours, theirs)]
        rows = [r for r in rows if all(r)]
        if not rows:
            print(f"  {action} {kib:>6} KiB    missing")
            continue
        engine = median([e[0] for e, c, t in rows])
        coded = median([c[0] for e, c, t in rows])
        beyond = median([e[0] - c[0] for e, c, t in rows])
        wall = median([t["wall_ms"] for e, c, t in rows])
        cpu_beyond = median([e[1] - c[1] for e, c, t in rows])
        cpu = median([t["cpu_ms"] for e, c, t in rows])
        print(f"  {action} {kib:>6} KiB {engine:8.2f} {coded:8.2f} {beyond:8.2f} {wall:8.2f} {beyond / wall:6.2f}"
              f"   {cpu_beyond:11.2f} {cpu:8.2f} {cpu_beyond / cpu if cpu > 0 else float('nan'):6.2f}")
download = load(f"{work}/ours-download.json")
mb = size_mb * 1048576 / 1e6
seconds = download["BM_Download"][0] / 1000
resume = download["BM_ResumeAfterCut"][0]
print(f"download {size_mb} MiB: engine {mb / seconds:8.1f} MB/s   curl -o {mb / curl_download:8.1f} MB/s"
      f"   ratio {(mb / seconds) / (mb / curl_download):.2f} (goal >= 0.5)")
print(f"resume after a cut at 50 %: engine {resume:8.1f} ms   curl -C - {curl_resume * 1000:8.1f} ms"
      f"   ratio {resume / (curl_resume * 1000):.2f}")
EOF
