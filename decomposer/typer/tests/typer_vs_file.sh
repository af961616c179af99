#!/usr/bin/env bash
# Reports where the typer (dectool type) and libmagic (file -b --mime-type)
# disagree on the files of a directory, after mapping the typer's own media
# type names to the names file uses (audio/mp3 to audio/mpeg, ...). Files
# the typer does not name ("unknown/unknown") are counted apart. Exits 0:
# it reports, it does not judge.
#   typer_vs_file.sh DECTOOL DIR      (DIR: e.g. one made by mkcorpus.sh)
set -euo pipefail
dectool=$1 dir=$2
declare -A map=(
  [audio/mp3]=audio/mpeg [image/x-png]=image/png [image/x-ico]=image/vnd.microsoft.icon
  [audio/x-au]=audio/basic [image/x-pixmap]=image/x-xpixmap [image/x-rgb]=image/x-sgi
  [audio/ogg]=audio/ogg [video/x-msvideo]=video/x-msvideo [image/x-bmp]=image/bmp
)
agree=0 differ=0 untyped=0
while IFS= read -r -d '' f; do
  typer=$("$dectool" type "$f" | sed 's/^.*: //; s/,.*//')
  magic=$(file -b --mime-type "$f")
  if [ "$typer" = unknown/unknown ]; then
    untyped=$((untyped + 1))
    continue
  fi
  mapped=${map[$typer]:-$typer}
  if [ "$mapped" = "$magic" ]; then
    agree=$((agree + 1))
  else
    differ=$((differ + 1))
    printf '%s: typer %s (as %s), file %s\n' "${f#"$dir"/}" "$typer" "$mapped" "$magic"
  fi
done < <(find "$dir" -type f -print0 | sort -z)
echo "agree $agree, differ $differ, not named by the typer $untyped"
