#!/usr/bin/env bash
# Makes the identification corpus in DIR: archives, pictures, sounds and
# documents written by Debian's programs, the files of Debian's
# forensics-samples-files (CC-BY-SA-4.0, J. E. Mota Filho), and the heads
# mkheads.py writes where no free writer exists. Each executable is checked
# with objdump or file first. A missing program is an error: the table of
# expected answers names every file.
#   mkcorpus.sh DIR
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
cd "$dir"
export LC_ALL=C TZ=UTC SOURCE_DATE_EPOCH=1700000000

for tool in zip gzip compress bzip2 7zz tar gcab arj mscompress sox convert lame oggenc lhasa objdump file python3; do
  command -v "$tool" >/dev/null || { echo "mkcorpus: $tool is not installed (scripts/install.sh)" >&2; exit 1; }
done

src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
for i in $(seq 1 200); do echo "line $i of a plain text file that archives hold"; done > "$src/text.txt"
printf 'short\n' > "$src/short.txt"
cp "$src/text.txt" plain.txt

# Archives.
(cd "$src" && zip -q -X -0 "$dir/stored.zip" text.txt && zip -q -X -9 "$dir/deflated.zip" text.txt)
python3 -c 'import zipfile,sys; zipfile.ZipFile(sys.argv[1], "w").close()' empty.zip
gzip -c -n "$src/text.txt" > text.txt.gz
compress -b 9 -c "$src/text.txt" > b9.Z
compress -b 16 -c "$src/text.txt" > b16.Z
bzip2 -c "$src/text.txt" > text.bz2
(cd "$src" && 7zz a -bd -bso0 "$dir/text.7z" text.txt)
for format in ustar gnu v7; do tar --format=$format -C "$src" -cf "$format.tar" text.txt; done
gcab -c -n cabinet.cab "$src/text.txt" >/dev/null
(cd "$src" && arj a -y "$dir/text.arj" text.txt >/dev/null)
mscompress "$src/text.txt"
mv "$src/text.txt_" text.txt_

# Pictures and sounds.
convert -size 16x16 xc:red image.png
convert -size 16x16 xc:blue gif87:image87.gif
convert -size 16x16 xc:blue gif:image89.gif
convert -size 16x16 xc:green image.jpg
cp image.jpg x.JPG
convert -size 16x16 xc:white bmp3:image.bmp
convert -size 16x16 xc:gray -endian LSB image-ii.tif
convert -size 16x16 xc:gray -endian MSB image-mm.tif
convert -size 16x16 xc:yellow image.ico
convert -size 16x16 xc:black image.xpm
convert -size 16x16 xc:black image.pcx
convert -size 16x16 xc:black image.sgi
sox -n -r 8000 -c 1 -b 16 -e signed-integer sound.wav synth 0.1 sine 440
sox -n -r 8000 -c 1 sound.aiff synth 0.1 sine 440
sox -n -r 8000 -c 1 sound.au synth 0.1 sine 440
lame --quiet sound.wav sound.mp3
oggenc -Q -o sound.ogg sound.wav

samples=/usr/share/forensics-samples/original-files
if [ -d "$samples" ]; then
  mkdir -p samples
  for f in audio1/debian.mp3 audio1/debian.ogg audio1/debian.wav movie2/movie-hello.mp4 movie2/movie-hello.avi \
    movie2/movie-hello.mpeg; do
    cp "$samples/$f" samples/
  done
  for kind in jpg png pdf docx odt; do
    f=$(find "$samples" -type f -iname "*.$kind" | sort | head -1)
    [ -n "$f" ] && cp "$f" "samples/sample.$kind"
  done
fi

# Heads no free program writes, and the executables around the archives.
python3 "$here/mkheads.py" "$dir" stored.zip text.arj text.7z
lhasa t lh0-level0.lzh >/dev/null
lhasa t lh0-level1.lzh >/dev/null
lhasa t lh0-level2.lzh >/dev/null
for f in pe-zip.exe pe-winzip.exe pe-rsrc.exe pe-debug.exe pe-mpv2.exe; do
  objdump -h "$f" >/dev/null
done
for f in ne-winzip.exe ne-pksfx.exe dos-25600.exe dos-25601.exe; do
  file -b "$f" | grep -Eq 'MS-DOS|16-bit' || { echo "mkcorpus: $f is no DOS or NE executable to file" >&2; exit 1; }
done

# 3 GB sparse files: one a tar, one of no type.
cp ustar.tar big.tar
truncate -s 3G big.tar
truncate -s 3G big.bin
