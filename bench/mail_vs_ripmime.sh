#!/usr/bin/env bash
# Mail decoding speed of engine 33 (dectool walk: every part read once,
# decoded, not written out) in one run, with the ratios printed:
#   a mailbox of about SIZE MB (default 200) of python-made messages
#   beside `ripmime --mailbox` and python's email package writing every
#   part; a message with a 100 MiB base64 attachment beside `munpack` and
#   `ripmime`. Goal: at least ripmime's speed on the mailbox and munpack's
#   on the single message, far ahead of python. CPU time (user + sys) is
#   compared, engine and peers taking turns, medians printed.
#
#   [ROUNDS=3] bench/mail_vs_ripmime.sh [build-dir] [SIZE-MB]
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
cpu() {  # CPU seconds (user + sys) of one run of the command, output thrown away
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" >/dev/null 2>&1 || true
  awk '{ printf "%.3f", $1 + $2 }' "$work/time"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }'; }
engine() { cpu "$dectool" walk --cfg decomposer/dec3.cfg --opt 1030=0 --opt 1015=0 "$1"; }
ripbox() { rm -rf "$work/rip"; mkdir -p "$work/rip"; cpu ripmime --mailbox -i "$work/box.mbox" -d "$work/rip"; rm -rf "$work/rip"; }
ripone() { rm -rf "$work/rip"; mkdir -p "$work/rip"; cpu ripmime -i "$work/big.eml" -d "$work/rip"; rm -rf "$work/rip"; }
munone() { rm -rf "$work/mun"; mkdir -p "$work/mun"; (cd "$work/mun" && cpu munpack -q ../big.eml); rm -rf "$work/mun"; }

# Engine and peers take turns, ROUNDS times (default 3); medians are printed.
rounds=${ROUNDS:-3}
es=() rs=()
for ((i = 0; i < rounds; ++i)); do
  es+=("$(engine "$work/box.mbox")")
  rs+=("$(ripbox)")
done
e=$(median "${es[@]}")
r=$(median "${rs[@]}")
# python's email package once: it is far slower than both.
p=$(cpu python3 -c '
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
' "$work/box.mbox" "$work/py")
rm -rf "$work/py"
echo "mailbox (CPU s, median of $rounds): engine ${e}, ripmime ${r} (ripmime/engine $(ratio "$e" "$r") x), python ${p} (python/engine $(ratio "$e" "$p") x)"

es=() us=() rs=()
for ((i = 0; i < rounds; ++i)); do
  es+=("$(engine "$work/big.eml")")
  us+=("$(munone)")
  rs+=("$(ripone)")
done
e=$(median "${es[@]}")
u=$(median "${us[@]}")
r=$(median "${rs[@]}")
echo "message (CPU s, median of $rounds): engine ${e}, munpack ${u} (munpack/engine $(ratio "$e" "$u") x), ripmime ${r} (ripmime/engine $(ratio "$e" "$r") x)"
