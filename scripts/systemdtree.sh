#!/usr/bin/env bash
# Makes the Debian 12 tree the systemd end-to-end test boots
# (packaging/tests/systemd_e2e.sh), cached in the build tree:
#
#   scripts/systemdtree.sh base [build-dir]   debootstrap with systemd
#   scripts/systemdtree.sh deps [build-dir]   the packages' dependencies
#
# "base" needs apt's configured archive (the network) and nothing built; it
# is made once (<build-dir>/systemd-tree/root, kept until removed). "deps"
# builds the two packages (scripts/packages.sh) and downloads into the tree's apt cache every package their Depends need
# that the tree lacks (with what apt recommends, as an administrator's apt
# installs it), so that the test installs them with apt and no
# network. scripts/test.sh runs both before the tests, outside any private
# network namespace. Runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."
step=${1:-}
build=$(realpath "${2:-build}")
tree=$build/systemd-tree
root=$tree/root
suite=bookworm

say() { echo "systemdtree: $*"; }

case "$step" in
  base)
    if [ -f "$tree/base.done" ]; then
      say "$root is there"
      exit 0
    fi
    command -v debootstrap >/dev/null || { say "debootstrap is not installed (scripts/install.sh)" >&2; exit 1; }
    rm -rf "$root"
    mkdir -p "$tree"
    # The mirror apt is configured with.
    # (A file that is not there is no error: a host may have only one form.)
    mirror=$(sed -n -E "s|^deb +(\[[^]]*\] +)?(https?://[^ ]+) +$suite +.*|\2|p" /etc/apt/sources.list \
      /etc/apt/sources.list.d/*.list 2>/dev/null | head -n 1 || true)
    if [ -z "$mirror" ]; then
      mirror=$(sed -n -E 's|^URIs: *(https?://[^ ]+).*|\1|p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
        head -n 1 || true)
    fi
    say "debootstrap $suite from ${mirror:-the default mirror} into $root"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,logrotate $suite "$root" \
      ${mirror:+"$mirror"} >"$tree/debootstrap.log" 2>&1 || {
      tail -n 20 "$tree/debootstrap.log" >&2
      say "debootstrap failed (log $tree/debootstrap.log)" >&2
      exit 1
    }
    touch "$tree/base.done"
    ;;
  deps)
    [ -f "$tree/base.done" ] || { say "no tree: run scripts/systemdtree.sh base first" >&2; exit 1; }
    # The packages of this build, for their Depends.
    mapfile -t debs < <(KOR_DEB_COMPRESSION=gzip scripts/packages.sh "$build")
    [ "${#debs[@]}" -eq 2 ] || { say "scripts/packages.sh made ${#debs[@]} packages" >&2; exit 1; }
    # Every name in the Depends fields (the first of alternatives), but
    # what the two packages provide each other.
    names=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
      sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g' | grep -v -x -e '' -e korvalis-components -e korvalis |
      sort -u)
    cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    # shellcheck disable=SC2086 # a list of package names
    if ! { chroot "$root" apt-get update -q && chroot "$root" apt-get install -y -q --download-only $names; } >"$tree/deps.log" 2>&1; then
      tail -n 20 "$tree/deps.log" >&2
      say "the dependencies could not be downloaded (log $tree/deps.log)" >&2
      exit 1
    fi
    say "$(find "$root/var/cache/apt/archives" -name '*.deb' | wc -l) packages in the tree's apt cache"
    ;;
  *)
    echo "usage: scripts/systemdtree.sh base|deps [build-dir]" >&2
    exit 2
    ;;
esac
