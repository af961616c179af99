#!/usr/bin/env bash
# wardend's memory after on-access walks of many PDFs: N generated PDFs
# (default 2,000; each a page, 500 to 5,000 other objects and a deflated
# attachment of 0.4 to 2 MiB, one in eight of 4 to 32 MiB, no two of one
# size) in a watched directory, opened
# once each by one account with OPENERS at a time (default 10); the time
# the pass took, wardend's resident size at its end and its peak, and its
# resident size once it was idle for IDLE seconds (default 5); then the
# same with glibc's malloc_trim made a no-op (LD_PRELOAD), as wardend was
# before it gave memory back. Run inside korsandbox (the script enters it).
#
#   bench/pdf_memory.sh [build-dir]     (N=2000 OPENERS=10 IDLE=5)
#   PDF_DIR=/srv/pdfs bench/pdf_memory.sh   the PDFs below PDF_DIR instead
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
# shellcheck source=bench/productsandbox.sh
. "$here/bench/productsandbox.sh"

if [ "${1:-}" != "--inside" ]; then
  build=${1:-build}
  bin=$(built_programs "$build" korsandbox korcfgpop korcfgd koregd koregctl mkdefs wardend)
  exec "$bin/korsandbox" -- bash "$here/bench/pdf_memory.sh" --inside "$bin"
fi
bin=$2
export PATH="$bin:$PATH"
work=$(mktemp -d /var/tmp/kor-pdfmem-XXXXXX)
dir=/opt/protected
cleanup() {
  [ -n "${wardend_pid:-}" ] && kill "$wardend_pid" 2>/dev/null || true
  koregd -k shutdown >/dev/null 2>&1 || true
  korcfgd -k shutdown >/dev/null 2>&1 || true
  rm -rf "$work" "$dir"/pdfs
}
trap cleanup EXIT
count=${N:-2000}
mkdir -p "$dir/pdfs"
kind=generated
if [ -n "${PDF_DIR:-}" ]; then
  # Real documents instead: every PDF below PDF_DIR (a directory the
  # sandbox shares with the host, such as one under /srv).
  find "$PDF_DIR" -name '*.pdf' -type f -exec cp -t "$dir/pdfs" {} +
  count=$(find "$dir/pdfs" -name '*.pdf' | wc -l)
  kind=real
fi
[ -n "${PDF_DIR:-}" ] || python3 - "$dir/pdfs" "$count" <<'PY'
import os, random, sys, zlib
def pdf(i, rng):
    nobj = rng.randint(500, 5000)
    attach = (b'attachment %d line\n' % i) * (rng.randint(200000, 1600000) if i % 8 == 0 else rng.randint(20000, 100000))
    objects = [b'<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [(a.txt) 6 0 R] >> >> >>',
               b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
               b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>',
               b'<< /Length 0 >>\nstream\n\nendstream',
               b'<< /Type /EmbeddedFile /Length %d /Filter /FlateDecode >>\nstream\n%s\nendstream' % (len(zlib.compress(attach)), zlib.compress(attach)),
               b'<< /Type /Filespec /F (a.txt) /EF << /F 5 0 R >> >>']
    objects += [b'<< /Kind /Filler /N %d /A [%d %d %d] /S (text %d) >>' % (k, k, k * 7, k * 13, k) for k in range(nobj)]
    body = bytearray(b'%PDF-1.4\n'); offsets = []
    for n, obj in enumerate(objects, 1):
        offsets.append(len(body)); body += b'%d 0 obj\n%s\nendobj\n' % (n, obj)
    xref = len(body)
    body += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objects) + 1) + b''.join(b'%010d 00000 n \n' % o for o in offsets)
    body += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objects) + 1, xref)
    return bytes(body)
if __name__ == '__main__':
    out, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(1)
    for i in range(count):
        with open(os.path.join(out, 'doc%05d.pdf' % i), 'wb') as f: f.write(pdf(i, rng))
PY
chown -R 1001 "$dir/pdfs"
seed_product_with_eicar_defs
koregd -- --watch "$dir"
mkdir -p /opt/Korvalis/work
# The comparison: the same pass with glibc's malloc_trim made to do nothing.
printf 'int malloc_trim(unsigned long pad) { (void)pad; return 0; }\n' > "$work/notrim.c"
cc -shared -fPIC -o "$work/notrim.so" "$work/notrim.c"
rss() { awk -v k="$1" '$1 == k":" { print int($2 / 1024) }' "/proc/$wardend_pid/status"; }
round=0
for preload in "" "$work/notrim.so"; do
  round=$((round + 1))
  (cd /opt/Korvalis/work && LD_PRELOAD=$preload exec wardend -F) >>"$work/wardend.out" 2>&1 &
  wardend_pid=$!
  printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR' '-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > "$dir/ready$round.com"
  wait_for "! head -c1 $dir/ready$round.com >/dev/null 2>&1" || { echo "wardend never denied the test file" >&2; exit 1; }
  # Changed: nothing comes from the device's cache.
  find "$dir/pdfs" -name '*.pdf' -exec touch {} +
  before=$(rss VmRSS)
  start=$(date +%s.%N)
  find "$dir/pdfs" -name '*.pdf' -print0 |
    xargs -0 -n 20 -P "${OPENERS:-10}" setpriv --reuid=1001 --regid=1001 --clear-groups head -qc1 >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  after=$(rss VmRSS)
  peak=$(rss VmHWM)
  sleep "${IDLE:-5}"
  idle=$(rss VmRSS)
  printf 'wardend%s, %s '"$kind"' PDFs opened on access (%s at a time): %s s; resident %s MiB before, %s MiB after (peak %s MiB), %s MiB after %s s idle\n' \
    "${preload:+ without giving memory back}" "$count" "${OPENERS:-10}" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')" "$before" "$after" "$peak" "$idle" "${IDLE:-5}"
  kill "$wardend_pid"
  wait "$wardend_pid" || true
  wardend_pid=
done
