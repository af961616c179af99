#!/usr/bin/env bash
# Mail decoding speed of engine 33 (dectool walk: every part read once,
# decoded, not written out) in one run, with the ratios printed:
#   a mailbox of about SIZE MB (default 200) of python-made messages
#   beside `ripmime --mailbox` and python's email package writing every
#   part; a message with a 100 MiB base64 attachment beside `munpack` and
#   `ripmime`. Goal: at least ripmime's speed on the mailbox and munpack's
#   on the single message, far ahead of python.
#
#   bench/mail_vs_ripmime.sh [build-dir] [SIZE-MB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size=${2:-200}
dectool="$build/bin/dectool"
[ -x "$dectool" ] || { echo "mail_vs_ripmime: build dectool first" >&2; exit 1; }
for tool in ripmime munpack; do
  command -v "$tool" >/dev/null || { echo "mail_vs_ripmime: $tool missing (scripts/install.sh)" >&2; exit 1; }
done
work=$(mktemp -d /dev/shm/mailbench.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" "$size" <<'PY'
import os, random, sys
from email.message import EmailMessage
from email import policy
work, size = sys.argv[1], int(sys.argv[2]) << 20
rnd = random.Random(5)
with open(os.path.join(work, "box.mbox"), "wb") as box:
    written = 0
    i = 0
    while written < size:
        m = EmailMessage(policy=policy.default)
        m["From"] = "user%d@example.com" % i
        m["Subject"] = "message %d" % i
        m.set_content(("text line %d\n" % i) * 200)
        m.add_attachment(rnd.randbytes(rnd.randint(20000, 160000)), maintype="application",
                         subtype="octet-stream", filename="a%d.bin" % i)
        data = b"From user%d@example.com Mon Jan  1 00:00:00 2024\n" % i + m.as_bytes().replace(b"\nFrom ", b"\n>From ") + b"\n"
        box.write(data)
        written += len(data)
        i += 1
    print("mailbox: %d messages, %d bytes" % (i, written))
m = EmailMessage(policy=policy.SMTP)
m["From"] = "a@example.com"
m["Subject"] = "big"
m.set_content("see attachment\n")
m.add_attachment(rnd.randbytes(100 << 20), maintype="application", subtype="octet-stream", filename="big.bin")
with open(os.path.join(work, "big.eml"), "wb") as f:
    f.write(m.as_bytes())
PY
run() {  # seconds of one run of the command, output thrown away
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }'; }
engine() { run "$dectool" walk --cfg decomposer/dec3.cfg --opt 1030=0 --opt 1015=0 "$1"; }

e=$(engine "$work/box.mbox")
r=$(run sh -c "mkdir -p '$work/rip' && ripmime --mailbox -i '$work/box.mbox' -d '$work/rip'")
rm -rf "$work/rip"
p=$(run python3 - "$work/box.mbox" "$work/py" <<'PY'
import mailbox, os, sys
os.makedirs(sys.argv[2], exist_ok=True)
n = 0
for msg in mailbox.mbox(sys.argv[1]):
    for part in msg.walk():
        if part.is_multipart():
            continue
        with open(os.path.join(sys.argv[2], "p%d" % n), "wb") as f:
            f.write(part.get_payload(decode=True) or b"")
        n += 1
PY
)
rm -rf "$work/py"
echo "mailbox: engine ${e} s, ripmime ${r} s (ripmime/engine $(ratio "$e" "$r") x), python ${p} s (python/engine $(ratio "$e" "$p") x)"

e=$(engine "$work/big.eml")
u=$(run sh -c "mkdir -p '$work/mun' && cd '$work/mun' && munpack -q ../big.eml")
rm -rf "$work/mun"
r=$(run sh -c "mkdir -p '$work/rip' && ripmime -i '$work/big.eml' -d '$work/rip'")
echo "message: engine ${e} s, munpack ${u} s (munpack/engine $(ratio "$e" "$u") x), ripmime ${r} s (ripmime/engine $(ratio "$e" "$r") x)"
