#!/usr/bin/env bash
# Every archive row of the README's benchmark table, measured one way: the
# decomposer (`dectool`) beside the programs that read the same files, each
# side doing the same work. Against a peer that writes nothing (`-xOf`,
# `-p`, `-so`, `-dc`) ours is `dectool walk` (every member decomposed and
# identified as a scan does, in a memory file or past the memory budget a
# temporary file; nothing stored as a file); against a peer that writes the
# members as files ours is `dectool extract`, which writes them too. A
# rebuild row is "scan + rebuild" (dectool rebuild walks the container
# first, as the product does); the rebuild step alone has its own row: the
# rebuild's CPU time less the walk's, both measured in the same turns
# (three times the samples, the median of the differences).
#
# One runner times every row (bench/benchrun.py): each process's CPU time
# (user + system, from wait4), medians of REPS (default 5) with the tools
# taking turns, every process on one processor (CPU, default the last),
# and prints the table in the README's form with the date, the commit and
# the machine's load. The per-file budgets of the walk are off on our side
# (the table says so): the peers have none.
#
#   bench/all.sh [build-dir]     (MB=64 data per row, REPS=5, CPU=N,
#                                 ROWS=REGEX picks the rows by name,
#                                 DEC3CFG=FILE another options file,
#                                 SPILL=shm our spills on the data's tmpfs)
#
# A walk of text whose peer copies the bytes out and identifies nothing is
# labelled "walk with identification" (its "files" row likewise): each
# member is also read by the text engine's identifiers, looking for a
# message, a mailbox or an encoded part, which is most of its time.
#
# The per-format scripts (zip_vs_unzip.sh, ole2_vs_7zz.sh, ...) run their
# rows of this one. Needs the Debian tools of scripts/install.sh and the
# public corpus for the RAR rows (KOR_CORPUS, default ../shared/corpus).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
dectool=$(realpath "$build/bin/dectool")
rarwrite=$(realpath "$build/bin/rarwrite" 2>/dev/null || true)
[ -x "$dectool" ] || { echo "all.sh: build dectool first" >&2; exit 1; }
mb=${MB:-64}
# DEC3CFG: another options file (an earlier release's, to compare with).
cfg=$(realpath "${DEC3CFG:-decomposer/dec3.cfg}")
corpus=${KOR_CORPUS:-../shared/corpus}
for tool in bsdtar 7zz tar bzip2 cabextract gcab mscompress msexpand arj zip unzip gzip compress jlha lha lhasa \
  gsf ripmime munpack python3; do
  command -v "$tool" >/dev/null || { echo "all.sh: $tool is missing (scripts/install.sh)" >&2; exit 77; }
done
if ! command -v pigz >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q pigz >/dev/null 2>&1 || true
fi
work=$(mktemp -d /dev/shm/kor-all-XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
# Where dectool puts the memory files that outgrow its budget (its
# private directory in $TMPDIR): unless TMPDIR says, a directory on the
# disk's file system, as wardend's spills go under /var/lib/korvalis. A
# tmpfs pays for every 4 KiB page it creates and frees, about twice what
# the disk's page cache pays (docs/benchmarks.md, "Where the tar.gz
# walk's system time goes"); SPILL=shm puts them with the data instead.
if [ -z "${TMPDIR:-}" ]; then
  if [ "${SPILL:-disk}" = shm ]; then
    TMPDIR=$work
  else
    spill=$(mktemp -d /var/tmp/kor-spill-XXXXXX)
    trap 'rm -rf "$work" "$spill"' EXIT
    TMPDIR=$spill
  fi
fi
export TMPDIR
pick=${ROWS:-}
want() { [ -z "$pick" ] || grep -qE -- "$pick" <<<"$1"; }
# any NAME...: whether ROWS picks any of the rows named (a group's data is
# made only then).
any() {
  local n
  for n; do want "$n" && return 0; done
  return 1
}

# The walk's per-file budgets off: a dectool that has them takes 0 as none.
# (dectool's usage exits 2: its text is taken whole, never through a pipe
# that pipefail would count as failed.)
budgets=""
usage=$("$dectool" 2>&1 || true)
case $usage in *--max-bytes*) budgets="--max-bytes 0 --max-members 0" ;; esac
walk="$dectool walk --cfg $cfg --opt 1030=0 $budgets"
extract="$dectool extract --cfg $cfg --opt 1030=0 $budgets"
rebuild="$dectool rebuild --cfg $cfg --opt 1030=0 $budgets"

rows=$work/rows
: >"$rows"
# row NAME WORK BYTES OURS [PEER=COMMAND]...: one line of the runner's input.
row() {
  want "$1" || return 0
  local IFS=$'\t'
  echo "$*" >>"$rows"
}
size() { stat -c %s "$1"; }
# sevenz_rows NAME BYTES ARCHIVE: a 7z archive's walk and files rows, as
# the product reads it (EnforceCRC off, its default: no CRC tested) and
# again with EnforceCRC on, as the peers read it.
sevenz_rows() {
  local note="note=our side tests no CRC (EnforceCRC off, the product's default), the peers test every member's"
  row "$1" walk "$2" "$walk $3" "7zz x -so=7zz x -so $3" "bsdtar -xOf=bsdtar -xOf $3" "$note"
  row "$1" files "$2" "$extract -o {o}/x $3" "7zz x=7zz x -bd -y -o{o} $3" "bsdtar -xf=bsdtar -xf $3 -C {o}" "$note"
  row "$1, EnforceCRC" walk "$2" "$walk --opt 1001=1 $3" "7zz x -so=7zz x -so $3" "bsdtar -xOf=bsdtar -xOf $3"
  row "$1, EnforceCRC" files "$2" "$extract --opt 1001=1 -o {o}/x $3" "7zz x=7zz x -bd -y -o{o} $3" \
    "bsdtar -xf=bsdtar -xf $3 -C {o}"
}

# ---- The data: text-like (words, some random bytes) and mixed (numbers,
# then incompressible bytes), MB each.
python3 - "$work/text.bin" "$mb" <<'PY'
import random, sys
random.seed(7)
words = [bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9))) for _ in range(5000)]
target = int(sys.argv[2]) << 20
with open(sys.argv[1], "wb") as f:
    n = 0
    while n < target:
        line = b" ".join(random.choices(words, k=12)) + b"\n" + random.randbytes(8)
        f.write(line)
        n += len(line)
PY
truncate -s "${mb}M" "$work/text.bin"
{ seq 1 $((mb * 40000)); head -c $((mb * 660000)) /dev/urandom; } >"$work/mixed.bin"
text=$(size "$work/text.bin")
mixed=$(size "$work/mixed.bin")
mkdir -p "$work/src/many"
python3 -c "
import sys
block = open(sys.argv[1], 'rb').read(4096)
for i in range(1, 10001):
    open('%s/f%d' % (sys.argv[2], i), 'wb').write(block)" "$work/mixed.bin" "$work/src/many"
many=$((10000 * 4096))

# ---- Archives of one member and TAR.
if any bzip2 "cabinet MSZIP" "tar 10,000 x 4 KiB" "tar one member" "SZDD 4 MB" "ARJ method 1" "7z lzma2" "7z ppmd" \
  "7z bcj2"; then
  (cd "$work" && cp mixed.bin src/data.bin && cd src &&
    bzip2 -c data.bin >../data.bz2 && tar -cf ../many.tar many && tar -cf ../big.tar data.bin &&
    gcab -c -z ../data.cab data.bin &&
    head -c 4000000 data.bin >small.bin && mscompress small.bin && mv small.bin_ ../small.ex_ &&
    arj a -m1 -y ../data.arj data.bin >/dev/null &&
    7zz a -bd -m0=LZMA2 ../lzma2.7z data.bin >/dev/null && 7zz a -bd -m0=PPMd ../ppmd.7z data.bin >/dev/null &&
    7zz a -bd -m0=BCJ2 -m1=LZMA -m2=LZMA -m3=LZMA -mb0s0:1 -mb0s1:2 -mb0s2:3 ../bcj2.7z data.bin >/dev/null)
  t=$work
  row "bzip2" walk "$mixed" "$walk $t/data.bz2" "bzip2 -dc=bzip2 -dc <$t/data.bz2"
  row "cabinet MSZIP" walk "$mixed" "$walk $t/data.cab" "cabextract -p=cabextract -q -p $t/data.cab"
  row "cabinet MSZIP" files "$mixed" "$extract -o {o}/x $t/data.cab" "cabextract -d=cabextract -q -d {o} $t/data.cab"
  row "tar 10,000 x 4 KiB" walk "$many" "$walk $t/many.tar" "tar -xOf=tar -xOf $t/many.tar" \
    "bsdtar -xOf=bsdtar -xOf $t/many.tar"
  row "tar 10,000 x 4 KiB" "files with identification" "$many" "$extract -o {o}/x $t/many.tar" \
    "tar -xf=tar -xf $t/many.tar -C {o}" "bsdtar -xf=bsdtar -xf $t/many.tar -C {o}"
  row "tar one member" "walk, head only" "$mixed" "$walk $t/big.tar" "tar -xOf=tar -xOf $t/big.tar" \
    "bsdtar -xOf=bsdtar -xOf $t/big.tar" \
    "note=the walk leaves the one member where it lies in the archive and reads only what identifying it takes (its head), the peers copy all of it out"
  row "tar one member" files "$mixed" "$extract -o {o}/x $t/big.tar" "tar -xf=tar -xf $t/big.tar -C {o}" \
    "bsdtar -xf=bsdtar -xf $t/big.tar -C {o}"
  row "SZDD 4 MB" walk 4000000 "$walk $t/small.ex_" "msexpand=msexpand <$t/small.ex_"
  row "ARJ method 1" walk "$mixed" "$walk $t/data.arj" "7zz e -so=7zz e -so $t/data.arj" "arj p=arj p -y $t/data.arj"
  row "ARJ method 1" files "$mixed" "$extract -o {o}/x $t/data.arj" "7zz e=7zz e -bd -y -o{o} $t/data.arj" \
    "arj e=arj e -y $t/data.arj {o}/"
  for a in lzma2 ppmd bcj2; do
    sevenz_rows "7z $a" "$mixed" "$t/$a.7z"
  done
fi

# ---- Real text of this machine: 10,000 slices of 4 KiB of the Python
# library's sources, of /usr/share/doc's copyright files (English) and of
# random bytes, each set in a TAR; a tar.gz of 50,000 files and a solid 7z
# of 40,000 cut from both (1,000 to 8,200 bytes each).
if any "tar 10,000 x 4 KiB Python sources" "tar 10,000 x 4 KiB English text" "tar 10,000 x 4 KiB random" \
  "tar.gz 50,000 real text files" "7z solid 40,000 real text files"; then
  py=$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')
  python3 - "$work/real" "$py" <<'PY'
import glob, os, random, sys
out, py = sys.argv[1], sys.argv[2]
def joined(paths):
    data = bytearray()
    for p in sorted(paths):
        try:
            data += open(p, "rb").read()
        except OSError:
            pass
    return bytes(data)
sources = {
    "python": joined(glob.glob(py + "/**/*.py", recursive=True)),
    "english": joined(glob.glob("/usr/share/doc/*/copyright")),
}
rnd = random.Random(5)
def slices(data, count, size):
    # Consecutive slices; each round through the text shifted by 1 KiB.
    per = max(1, (len(data) - 1024) // size)
    for k in range(count):
        at = (k % per) * size + (k // per) * 1024 % 4096
        yield data[at:at + size]
for name, data in sources.items():
    d = os.path.join(out, name)
    os.makedirs(d)
    for k, piece in enumerate(slices(data, 10000, 4096)):
        open(os.path.join(d, "f%05d" % k), "wb").write(piece)
d = os.path.join(out, "random")
os.makedirs(d)
for k in range(10000):
    open(os.path.join(d, "f%05d" % k), "wb").write(rnd.randbytes(4096))
tree = os.path.join(out, "tree")
both = [sources["python"], sources["english"]]
for i in range(50000):
    sub = os.path.join(tree, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(sub)
    data = both[i % 2]
    size = rnd.randint(1000, 8200)
    at = rnd.randrange(0, len(data) - size)
    open(os.path.join(sub, "f%05d.txt" % i), "wb").write(data[at:at + size])
PY
  r=$work/real
  for kind in python:"Python sources" english:"English text" random:random; do
    d=${kind%%:*}
    (cd "$r" && tar -cf "$d.tar" "$d")
    row "tar 10,000 x 4 KiB ${kind#*:}" "walk with identification" "$many" "$walk $r/$d.tar" \
      "tar -xOf=tar -xOf $r/$d.tar" "bsdtar -xOf=bsdtar -xOf $r/$d.tar"
  done
  if any "tar.gz 50,000 real text files"; then
    (cd "$r" && tar -czf tree.tar.gz tree)
    n=$(find "$r/tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
    row "tar.gz 50,000 real text files" "walk with identification" "$n" "$walk $r/tree.tar.gz" \
      "bsdtar -xOf=bsdtar -xOf $r/tree.tar.gz" "tar -xzOf=tar -xzOf $r/tree.tar.gz"
  fi
  if any "7z solid 40,000 real text files"; then
    (cd "$r" && 7zz a -bd -mx=3 -ms=on tree40.7z $(for d in $(seq 0 39); do printf 'tree/d%03d ' "$d"; done) \
      >/dev/null)
    n=$(find "$r"/tree/d0[0-3]? -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
    row "7z solid 40,000 real text files" "walk with identification" "$n" "$walk $r/tree40.7z" \
      "7zz x -so=7zz x -so $r/tree40.7z" "bsdtar -xOf=bsdtar -xOf $r/tree40.7z" \
      "note=our side tests no CRC (EnforceCRC off, the product's default), the peers test every member's"
  fi
  rm -rf "$r/python" "$r/english" "$r/random" "$r/tree"
fi

# ---- Trees of small text files: a tar.gz of 50,000 and a solid 7z of the
# first 40,000 of them (1,000 to 8,200 bytes each, lines of words).
if any "tar.gz 50,000 text files" "7z solid 40,000 text files"; then
  python3 - "$work/texts" <<'PY'
import os, random, sys
out = sys.argv[1]
rnd = random.Random(11)
words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 10))) for _ in range(8000)]
for i in range(50000):
    d = os.path.join(out, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d)
    size = rnd.randint(1000, 8200)
    text, n = [], 0
    while n < size:
        line = " ".join(rnd.choices(words, k=rnd.randint(4, 14))) + "\n"
        text.append(line)
        n += len(line)
    with open(os.path.join(d, "f%05d.txt" % i), "w") as f:
        f.write("".join(text)[:size])
PY
  t=$work
  if any "tar.gz 50,000 text files"; then
    (cd "$work" && tar -czf texts.tar.gz texts)
    n=$(find "$work/texts" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
    row "tar.gz 50,000 text files" walk "$n" "$walk $t/texts.tar.gz" "bsdtar -xOf=bsdtar -xOf $t/texts.tar.gz" \
      "tar -xzOf=tar -xzOf $t/texts.tar.gz"
    row "tar.gz 50,000 text files" files "$n" "$extract -o {o}/x $t/texts.tar.gz" \
      "bsdtar -xf=bsdtar -xf $t/texts.tar.gz -C {o}" "tar -xzf=tar -xzf $t/texts.tar.gz -C {o}"
  fi
  if any "7z solid 40,000 text files"; then
    # One solid LZMA2 folder; -mx=3, as the default level takes minutes.
    (cd "$work" && 7zz a -bd -mx=3 -ms=on texts40.7z $(for d in $(seq 0 39); do printf 'texts/d%03d ' "$d"; done) \
      >/dev/null)
    n=$(find "$work"/texts/d0[0-3]? -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
    sevenz_rows "7z solid 40,000 text files" "$n" "$t/texts40.7z"
  fi
fi

# ---- ZIP: one large member per method; 10,000 members; deleting one.
if any "ZIP stored" "ZIP deflate" "ZIP bzip2" "ZIP lzma" "ZIP deflate64" "ZIP ppmd" "ZIP implode" \
  "ZIP 10,000 x 4 KiB" "ZIP delete one of 10,000" "ZIP 100,000 members" "ZIP 100,000 real names"; then
  (cd "$work" && ln -sf text.bin data.bin && zip -q -0 stored.zip data.bin && zip -q -6 deflate.zip data.bin &&
    zip -q -Z bzip2 bzip2.zip data.bin &&
    7zz a -bd -tzip -mm=Deflate64 deflate64.zip data.bin >/dev/null && 7zz a -bd -tzip -mm=PPMd ppmd.zip data.bin >/dev/null)
  python3 -c "import sys, zipfile; zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_LZMA).write(sys.argv[2], 'data.bin')" \
    "$work/lzma.zip" "$work/text.bin"
  # No Debian tool implodes: our test encoder (fixed trees, in Python) takes 8 MB.
  head -c 8000000 "$work/text.bin" >"$work/implode.bin"
  python3 decomposer/engines/zip/tests/mkzip.py implode "$work/implode.zip" 6 "data.bin=$work/implode.bin"
  for m in stored deflate bzip2 lzma deflate64 ppmd implode; do
    z=$work/$m.zip
    src=$work/text.bin
    [ $m = implode ] && src=$work/implode.bin
    n=$(size "$src")
    walkpeers=() filepeers=()
    # Each peer only where it reads the method in full.
    if unzip -tqq "$z" >/dev/null 2>&1; then
      walkpeers+=("unzip -p=unzip -p $z"); filepeers+=("unzip=unzip -q -o $z -d {o}")
    fi
    if bsdtar -xOf "$z" 2>/dev/null | cmp -s - "$src"; then
      walkpeers+=("bsdtar -xOf=bsdtar -xOf $z"); filepeers+=("bsdtar -xf=bsdtar -xf $z -C {o}")
    fi
    if 7zz e -so "$z" 2>/dev/null | cmp -s - "$src"; then
      walkpeers+=("7zz e -so=7zz e -so $z"); filepeers+=("7zz x=7zz x -bd -y -o{o} $z")
    fi
    row "ZIP $m" walk "$n" "$walk $z" "${walkpeers[@]}"
    row "ZIP $m" files "$n" "$extract -o {o}/x $z" "${filepeers[@]}"
  done
  python3 - "$work/many.zip" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", compression=zipfile.ZIP_DEFLATED) as z:
    for i in range(10000):
        z.writestr("m/%05d.bin" % i, os.urandom(1024) * 4)
PY
  z=$work/many.zip
  row "ZIP 10,000 x 4 KiB" walk "$many" "$walk $z" "unzip -p=unzip -p $z" "bsdtar -xOf=bsdtar -xOf $z"
  row "ZIP 10,000 x 4 KiB" files "$many" "$extract -o {o}/x $z" "unzip=unzip -q -o $z -d {o}" \
    "bsdtar -xf=bsdtar -xf $z -C {o}"
  row "ZIP delete one of 10,000" "scan + rebuild" 0 "$rebuild --delete m/05000.bin -o {o}/r.zip $z" \
    "prep=cp $z {o}/copy.zip" "zip -d=zip -q -d {o}/copy.zip m/05000.bin"
  row "ZIP delete one of 10,000" rebuild 0 "$rebuild --delete m/05000.bin -o {o}/r.zip $z" "minus=$walk $z" \
    "prep=cp $z {o}/copy.zip" "zip -d=zip -q -d {o}/copy.zip m/05000.bin"
  # The memory a walk of many members takes, the decomposer's own: the
  # walk counts the objects (--summary) instead of keeping a line for each
  # to print at the end. Beside bsdtar, which keeps the whole directory
  # too, for its peak RSS.
  if any "ZIP 100,000 members"; then
    python3 - "$work/z100k.zip" <<'PY'
import random, sys, zipfile
rnd = random.Random(3)
with zipfile.ZipFile(sys.argv[1], "w", compression=zipfile.ZIP_DEFLATED) as z:
    for i in range(100000):
        z.writestr("m/%06d.bin" % i, rnd.randbytes(64) * 4)
PY
    z=$work/z100k.zip
    row "ZIP 100,000 members, memory against bsdtar" walk $((100000 * 256)) "$walk --summary $z" \
      "bsdtar -xOf=bsdtar -xOf $z"
  fi
  # The same with the names a server's archive holds: the paths of the
  # machine's documentation and of the system's Python library (again
  # under copyN/ until there are 100,000), each a small stored member.
  # Every name is held by the ZIP directory, and counted by the walk's
  # record of its members.
  if any "ZIP 100,000 real names"; then
    python3 - "$work/zreal.zip" <<'PY'
import glob, os, sys, zipfile
names, seen = [], set()
for root in ["/usr/share/doc"] + sorted(glob.glob("/usr/lib/python3.*")):
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(d, f).lstrip("/")
            if p not in seen:
                seen.add(p)
                names.append(p)
base, copy = list(names), 1
while len(names) < 100000:
    names.extend("copy%d/%s" % (copy, n) for n in base)
    copy += 1
with zipfile.ZipFile(sys.argv[1], "w", compression=zipfile.ZIP_STORED) as z:
    for i, n in enumerate(names[:100000]):
        z.writestr(n, b"%d\n" % i)
PY
    z=$work/zreal.zip
    row "ZIP 100,000 real names, memory against bsdtar" walk 0 "$walk --summary $z" "bsdtar -xOf=bsdtar -xOf $z"
  fi
fi

# ---- OLE2 (compound files): 5,000 streams; 200 embedded objects; the
# rebuild after one object is deleted. The streams are written, not looked
# into (depth 1), as 7zz does.
if any "OLE2 5,000 streams" "OLE2 200 objects" "OLE2 delete one object"; then
  mkole=decomposer/engines/ole2/tests/mkole.py
  python3 $mkole bench5000 "$work/big.ole"
  python3 $mkole bench-ppt200 "$work/ppt.ole"
  python3 $mkole bench-rebuild "$work/doc.ole"
  ole="--opt 1003=0 --max-depth 1"
  for f in big ppt; do
    n=$(7zz x -so "$work/$f.ole" 2>/dev/null | wc -c)
    label="OLE2 5,000 streams"
    note=()
    if [ $f = ppt ]; then
      label="OLE2 200 objects"
      # What each side gives of the presentation: ours the objects out of
      # the PowerPoint stream, 7zz the compound file's streams.
      ours=$($extract $ole -o "$work/pptours" "$work/$f.ole" | sed -n 's/^extracted //p')
      theirs=$(7zz l -slt "$work/$f.ole" 2>/dev/null | grep -c '^Path = ' || true)
      rm -rf "$work/pptours"
      note=("note=ours gives the $ours members of the presentation (its embedded objects), 7zz the $((theirs - 1)) streams of the compound file")
    fi
    row "$label" walk "$n" "$walk $ole $work/$f.ole" "7zz x -so=7zz x -so $work/$f.ole" "${note[@]}"
    row "$label" files "$n" "$extract $ole -o {o}/x $work/$f.ole" "7zz x=7zz x -bd -y -o{o} $work/$f.ole" "${note[@]}"
  done
  7zz x -y -o"$work/tree" "$work/doc.ole" >/dev/null
  rm -rf "$work/tree/ObjectPool/_1000000001"
  gsfargs=$(cd "$work/tree" && ls | tr '\n' ' ')
  del="--opt 1038=1 --max-depth 1 --delete _1000000001 -o {o}/r.ole $work/doc.ole"
  row "OLE2 delete one object" "scan + rebuild" 0 "$rebuild $del" \
    "gsf createole=@cd:$work/tree gsf createole {o}/gsf.ole $gsfargs"
  row "OLE2 delete one object" rebuild 0 "$rebuild $del" "minus=$walk --opt 1038=1 --max-depth 1 $work/doc.ole" \
    "gsf createole=@cd:$work/tree gsf createole {o}/gsf.ole $gsfargs"
fi

# ---- The compressors of the gzip engine: .gz, .Z, LZH (1F A0).
if any ".gz" ".Z" "LZH (1F A0)"; then
  gzip -6 -c "$work/text.bin" >"$work/data.gz"
  compress -c "$work/text.bin" >"$work/data.Z"
  # LZH behind 1F A0: the -lh5- data of jlha's archive.
  (cd "$work" && ln -sf text.bin input.bin && jlha a2o5 gz-lh5.lzh input.bin >/dev/null 2>&1)
  python3 decomposer/engines/gzip/tests/mkgz.py strip "$work/gz-lh5.lzh" "$work/data.lzh"
  pigz=()
  command -v pigz >/dev/null && pigz=("pigz -dc=pigz -dc <$work/data.gz")
  row ".gz" walk "$text" "$walk $work/data.gz" "gzip -dc=gzip -dc <$work/data.gz" "${pigz[@]}"
  row ".Z" walk "$text" "$walk $work/data.Z" "gzip -dc=gzip -dc <$work/data.Z" "compress -dc=compress -dc <$work/data.Z"
  row "LZH (1F A0)" walk "$text" "$walk $work/data.lzh" "gzip -dc=gzip -dc <$work/data.lzh"
fi

# ---- LHA archives (-lh5-, -lh7-) and ACE (no peer reads it here).
if any "LHA -lh5-" "LHA -lh7-" "LHA -lh5- replacing the member" "ACE LZ77 8 MB"; then
  for method in 5 7; do
    (cd "$work" && ln -sf text.bin input.bin && jlha "a2o$method" "lh$method.lzh" input.bin >/dev/null 2>&1)
    a=$work/lh$method.lzh
    row "LHA -lh$method-" walk "$text" "$walk $a" "lha -pq=lha -pq $a" "lhasa -pq=lhasa -pq $a" "7zz x -so=7zz x -so $a"
    row "LHA -lh$method-" files "$text" "$extract -o {o}/x $a" "lhasa x=lhasa xqfw={o} $a" "7zz x=7zz x -bd -y -o{o} $a"
  done
  head -c 1000000 "$work/text.bin" >"$work/new.bin"
  row "LHA -lh5- replacing the member" "scan + rebuild" 0 \
    "$rebuild --replace input.bin=$work/new.bin -o {o}/r.lzh $work/lh5.lzh"
  head -c 8000000 "$work/text.bin" >"$work/ace.bin"
  python3 decomposer/engines/ace/tests/acewrite.py "$work/lz.ace" ace.bin="$work/ace.bin" --lz77
  row "ACE LZ77 8 MB" walk 8000000 "$walk --opt 1001=1 $work/lz.ace"
fi

# ---- RAR, per class of the public corpus, and an archive of one byte.
if any "RAR 2.9 LZ" "RAR 2.9 PPMd" "RAR 2.9 filtered" "RAR 5.0" "RAR stored" "RAR one byte" && [ -d "$corpus/rar" ] && [ -x "$rarwrite" ]; then
  r=$corpus/rar/libarchive
  head -c 8000000 /dev/urandom >"$work/random.bin"
  "$rarwrite" --format 50 "$work/stored.rar" "random.bin=$work/random.bin"
  # bsdtar loops for ever on an archive whose only member is empty.
  "$rarwrite" --format 50 "$work/tiny.rar" "tiny=:x"
  for c in "2.9 LZ:test_read_format_rar_compress_normal.rar" "2.9 PPMd:test_read_format_rar_ppmd_lzss_conversion.rar" \
    "2.9 filtered:test_read_format_rar_filter.rar" "5.0:test_read_format_rar5_multiple_files.rar" \
    "stored:$work/stored.rar" "one byte:$work/tiny.rar"; do
    f=${c#*:}
    [ "${f#/}" = "$f" ] && f=$r/$f
    # The size of what the members give, from our walk's own extraction;
    # bsdtar is a peer only where it reads the archive without an error
    # (it reports a CRC error in the PPMd one).
    n=$($extract -o "$work/rarsize" "$f" >/dev/null 2>&1 || true
      find "$work/rarsize" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    rm -rf "$work/rarsize"
    walkpeers=() filepeers=()
    if bsdtar -xOf "$f" >/dev/null 2>&1; then
      walkpeers=("bsdtar -xOf=bsdtar -xOf $f") filepeers=("bsdtar -xf=bsdtar -xf $f -C {o}")
    fi
    row "RAR ${c%%:*}" walk "$n" "$walk $f" "${walkpeers[@]}"
    row "RAR ${c%%:*}" files "$n" "$extract -o {o}/x $f" "${filepeers[@]}"
  done
fi

# ---- Mail: a mailbox and one message with a large base64 attachment;
# ripmime and munpack write every part as a file, as extract does.
if any "mailbox" "mail, one attachment"; then
  python3 - "$work" "$mb" <<'PY'
import os, random, sys
from email.message import EmailMessage
from email import policy
work, size = sys.argv[1], int(sys.argv[2]) << 20
rnd = random.Random(5)
with open(os.path.join(work, "box.mbox"), "wb") as box:
    written = i = 0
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
m = EmailMessage(policy=policy.SMTP)
m["From"] = "a@example.com"
m["Subject"] = "big"
m.set_content("see attachment\n")
m.add_attachment(rnd.randbytes(size), maintype="application", subtype="octet-stream", filename="big.bin")
with open(os.path.join(work, "big.eml"), "wb") as f:
    f.write(m.as_bytes())
PY
  row "mailbox" files "$(size "$work/box.mbox")" "$extract -o {o}/x $work/box.mbox" \
    "ripmime=ripmime --mailbox -i $work/box.mbox -d {o}"
  row "mail, one attachment" files "$(size "$work/big.eml")" "$extract -o {o}/x $work/big.eml" \
    "munpack=munpack -q -C {o} $work/big.eml" "ripmime=ripmime -i $work/big.eml -d {o}"
fi

commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD 2>/dev/null || commit="$commit (with changes)"
cpu=${CPU:-$(($(nproc --all) - 1))}
echo "Archive rows: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, $(nproc --all) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), every process pinned to CPU $cpu"
echo "Load before: $(cut -d' ' -f1-3 /proc/loadavg). CPU time (user + system), medians of ${REPS:-5} (a rebuild row: of $((3 * ${REPS:-5})) differences; a sample at least ${SAMPLE_S:-0.5} s of the fastest side, short rows run up to 250 times a sample), tools taking turns; MB=$mb; our spills in $TMPDIR."
if [ -n "$budgets" ]; then
  echo "Per-file budgets off on our side ($budgets); the peers have none."
else
  echo "Per-file budgets: this dectool has none."
fi
echo
CPU=$cpu python3 bench/benchrun.py "$rows" "$work"
echo
echo "Load after: $(cut -d' ' -f1-3 /proc/loadavg)."
