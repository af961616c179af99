#!/usr/bin/env bash
# Installs what building and testing Korvalis needs on Debian 12, and sets up
# the system group and locales the product and its tests use. Safe to run
# again: it installs only what is missing. Runs as root (no sudo needed).
# Quiet: apt's own output is shown only when something fails.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libmagic-dev file
  libssl-dev openssl curl
  zlib1g-dev libcurl4-openssl-dev nettle-dev liblog4cpp5-dev libxml2-dev libxml2-utils libxslt1-dev
  libboost-dev libboost-filesystem-dev libboost-thread-dev libboost-date-time-dev
  clang libclang-rt-14-dev lld
  locales util-linux procps coreutils python3
  time tzdata
  strace  # the count of a scanned file's system calls
  xsltproc
  xdelta3 bsdiff liblzma-dev libbz2-dev zlib1g-dev
  zip unzip
  7zip ncompress arj gcab mscompress lhasa sox imagemagick lame vorbis-tools forensics-samples-files
  libb2-dev libarchive-tools
  jlha-utils default-jre-headless
  mpack ripmime gnupg
  libgsf-bin libgsf-1-dev python3-olefile
  libmspack-dev cabextract
  libpoppler-private-dev qpdf poppler-utils macutils
  sharutils uudeview tnef ytnef-tools
  miller
  man-db groff-base scdoc
  dpkg-dev lintian systemd  # the packages, lintian on them, systemd-analyze on their units
  debootstrap systemd-container  # the Debian tree the systemd test boots with systemd-nspawn
)

if [ "$(id -u)" != 0 ]; then
  echo "install: run this as root (e.g. sudo $0 where sudo exists)" >&2
  exit 1
fi

log=$(mktemp /tmp/korvalis-install.XXXXXX)
trap 'rm -f "$log"' EXIT
quietly() {
  if ! "$@" >>"$log" 2>&1; then
    cat "$log" >&2
    echo "install: '$*' failed" >&2
    exit 1
  fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install: ${missing[*]} (a few minutes on a fresh machine)"
  export DEBIAN_FRONTEND=noninteractive
  quietly apt-get update -q
  quietly apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Locales: UTF-8 for the programs, Latin-1 for the locale conversion tests.
want_locales=("en_US.UTF-8 UTF-8" "en_US ISO-8859-1")
regen=0
for l in "${want_locales[@]}"; do
  if ! grep -qx "$l" /etc/locale.gen 2>/dev/null; then
    echo "$l" >> /etc/locale.gen
    regen=1
  fi
done
if ((regen)) || ! locale -a 2>/dev/null | grep -qi '^en_US.iso88591$'; then
  quietly locale-gen
fi

# Group of the definitions store.
getent group avdefs >/dev/null || quietly groupadd --system avdefs
