#!/usr/bin/env bash
# Builds the two Debian packages from a build tree (scripts/build.sh first):
#
#   scripts/packages.sh [build-dir]
#
# Each package is what `cmake --install --component PACKAGE` stages (the list
# is packaging/CMakeLists.txt), stripped, with its control file (the
# dependencies of its programs and libraries from dpkg-shlibdeps), its
# conffiles (every file it installs in /etc), checksums and the maintainer
# scripts of packaging/PACKAGE. Writes <build-dir>/packages/PACKAGE_VERSION_ARCH.deb
# and prints their paths. KOR_DEB_COMPRESSION picks dpkg-deb's compressor
# (xz by default; the package test uses gzip, faster to make).
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
build=$(realpath "${1:-build}")
out=$build/packages
work=$build/packaging-work
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
compression=${KOR_DEB_COMPRESSION:-xz}
packages=(korvalis korvalis-standins)
maintainer="Korvalis Maintainers <maintainers@korvalis.invalid>"

if [ -z "$version" ]; then
  echo "packages: $build is not a configured build tree" >&2
  exit 1
fi

rm -rf "$work"
mkdir -p "$work/debian" "$out"
# dpkg-shlibdeps takes the tree below debian/PACKAGE as a package being
# built: the product's own libraries there need no dependency.
{
  echo "Source: korvalis"
  for p in "${packages[@]}"; do printf '\nPackage: %s\nArchitecture: any\n' "$p"; done
} >"$work/debian/control"

for p in "${packages[@]}"; do
  root=$work/debian/$p
  DESTDIR=$root cmake --install "$build" --component "$p" --strip >/dev/null
  # umask-proof modes: directories 0755 unless the rules made them closer.
  find "$root" -type d -perm /022 -exec chmod go-w {} +
done

# One package's fields: NAME DEPENDS [extra control lines...]
control() {
  local p=$1 depends=$2
  shift 2
  local root=$work/debian/$p
  local size
  size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
  {
    echo "Package: $p"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $size"
    if [ -n "$depends" ]; then echo "Depends: $depends"; fi
    for line in "$@"; do echo "$line"; done
    echo "Section: admin"
    echo "Priority: optional"
  } >"$root/DEBIAN/control"
}

# What the ELF files of one package need from Debian's libraries.
shlibs() {
  local p=$1 files=()
  while IFS= read -r -d '' f; do
    if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then files+=("$f"); fi
  done < <(find "$work/debian/$p" -type f -print0)
  if ! (cd "$work" && dpkg-shlibdeps -O -ldebian/korvalis/opt/Korvalis/lib \
    -ldebian/korvalis-standins/opt/Korvalis/lib "${files[@]/#$work\//}") >"$work/shlibdeps-$p.out" \
    2>"$work/shlibdeps-$p.log"; then
    cat "$work/shlibdeps-$p.log" >&2
    return 1
  fi
  sed -n 's/^shlibs:Depends=//p' "$work/shlibdeps-$p.out"
}

for p in "${packages[@]}"; do
  root=$work/debian/$p
  mkdir -p "$root/DEBIAN"
  for script in preinst postinst prerm postrm; do
    if [ -f "packaging/$p/$script" ]; then install -m 0755 "packaging/$p/$script" "$root/DEBIAN/$script"; fi
  done
  if [ -d "$root/etc" ]; then
    (cd "$root" && find etc -type f | sort | sed 's|^|/|') >"$root/DEBIAN/conffiles"
  fi
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | sort |
    grep -v '^etc/' | xargs -r -d '\n' md5sum) >"$root/DEBIAN/md5sums"
  [ -s "$root/DEBIAN/md5sums" ] || rm -f "$root/DEBIAN/md5sums"
done

# (dpkg-shlibdeps spends most of its time reading the libraries' symbol
# files: the two packages' runs go side by side.)
shlibs korvalis >"$work/depends-korvalis" &
product_shlibs=$!
shlibs korvalis-standins >"$work/depends-korvalis-standins"
wait $product_shlibs
depends=$(cat "$work/depends-korvalis")
control korvalis "${depends:+$depends, }korvalis-components, passwd" \
  "Description: antivirus client for Linux servers" \
  " Korvalis protects a server on access (files opened under the directories" \
  " the real-time protection device watches are scanned and infected ones" \
  " denied), by manual and scheduled scans, and keeps its definitions current" \
  " under a central management server. Daemons: korcfgd (settings), wardend" \
  " (scanning) and orbd (management link, with its plug-ins ScanBroker and" \
  " TfMan)."
depends=$(cat "$work/depends-korvalis-standins")
control korvalis-standins "${depends:+$depends, }openssl" \
  "Provides: korvalis-components" "Conflicts: korvalis-components" "Replaces: korvalis-components" \
  "Description: stand-ins for the outside components Korvalis needs" \
  " The scanning engine's loader libumbrlodrlin with an engine of its own and" \
  " its first definitions set, the update engine libtfx.so, the update client" \
  " vel, the real-time protection device service koregd on fanotify (unit" \
  " koregd.service, init script everguard) and the test management server" \
  " mgmtsrv (loopback only). A site with the real components installs the" \
  " package providing korvalis-components that holds them instead."

for p in "${packages[@]}"; do
  deb=$out/${p}_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Z"$compression" --build "$work/debian/$p" "$deb" >/dev/null
  echo "$deb"
done
