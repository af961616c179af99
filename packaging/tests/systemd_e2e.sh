#!/usr/bin/env bash
# The packages under a real systemd: a copy of the Debian 12 tree that
# scripts/systemdtree.sh made (debootstrap with systemd, the packages'
# dependencies in its apt cache) booted with systemd-nspawn, no network,
# /srv a tmpfs of its own (koregd marks the whole file system it watches).
# Both packages are installed with apt from the cached files and driven with
# systemctl, as an administrator does:
#   the four units active; the test file denied on access; another
#   account's clean file answered from the cache (the unit's capabilities
#   let koregd's writer check take its lease); trayctl's scan;
#   each daemon's own "-k shutdown" leaves its unit inactive; kill -9 of
#   korcfgd, koregd and wardend, and systemctl restart of koregd and of
#   korcfgd, each followed by the test file denied within 20 s (the opens
#   during korcfgd's restart counted); koregd stopped for 60 s and started:
#   protection back with the same wardend; apt-get install --reinstall of
#   each package with the daemons running: all running afterwards; stop
#   korcfgd, korcfgpop, start korcfgd: denied within 20 s; a watched
#   directory that does not exist: the restart returns within 30 s, the
#   cause in the journal; apt purge: what remains is listed.
# Reported skipped (77) only where systemd-nspawn is missing or cannot boot
# the tree.
#   packaging/tests/systemd_e2e.sh [build-dir]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$root/build}")
# shellcheck source=packaging/tests/e2ecommon.sh
source "$root/packaging/tests/e2ecommon.sh"

tree=$build/systemd-tree
skip() {
  echo "[  SKIPPED ] $*"
  exit 77
}

command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (package systemd-container)"
if [ ! -f "$tree/base.done" ]; then
  echo "FAIL  no Debian tree in $tree: scripts/test.sh makes it (scripts/systemdtree.sh base, then deps)"
  exit 1
fi
find_debs "$build"

nspawn=
leader=
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    # SIGTERM: the container powers off.
    kill "$nspawn" 2>/dev/null
    for _ in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null
  fi
  [ -n "$work" ] && rm -rf "$work"
}
work=
trap cleanup EXIT

echo "== the tree copied and booted"
work=$(mktemp -d "$build/systemd-test.XXXXXX")
cp -a --reflink=auto "$tree/root" "$work/root"
mkdir -p "$work/root/root/debs"
cp "${debs[@]}" "$work/root/root/debs/"
# In a mount namespace of its own, with a null device of its own: nspawn
# copies the host's /dev/null into the container and refuses to start when
# something on the host has replaced it with a file.
mkdir -p "$work/dev"
mknod -m 666 "$work/dev/null" c 1 3
unshare --mount --propagation private sh -c 'mount --bind "$1/dev/null" /dev/null && shift && exec "$@"' sh "$work" \
  systemd-nspawn -D "$work/root" --keep-unit --register=no --private-network --tmpfs=/srv:mode=755 \
  --system-call-filter='fanotify_init fanotify_mark' --console=read-only -b >"$work/console.log" 2>&1 </dev/null &
nspawn=$!
# The container's systemd: nspawn's child once it has become systemd (a
# child seen earlier may be one of nspawn's own, which goes away).
for _ in $(seq 300); do
  leader=$(pgrep -x -P "$nspawn" systemd | head -n 1)
  [ -n "$leader" ] && break
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
[ -n "$leader" ] || skip "systemd-nspawn cannot boot here: $(tail -n 3 "$work/console.log" | tr '\n' ' ')"

# A command inside the container.
inside() { nsenter -t "$leader" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
# "offline" until the container's systemd has set up its /run.
state=
for _ in $(seq 900); do
  state=$(inside timeout 90 systemctl is-system-running --wait 2>/dev/null)
  [ "$state" = offline ] || [ -z "$state" ] || break
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
case "$state" in
  running | degraded) echo "ok    booted ($state) [${SECONDS}s]" ;;
  *) skip "the container did not come up (\"$state\"): $(tail -n 3 "$work/console.log" | tr '\n' ' ')" ;;
esac

programs=/opt/Korvalis/korvalis_antivirus
units=(korcfgd koregd wardend orbd)
# The test file, in two pieces here.
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR'
eicar+='-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'

all_active() { inside systemctl is-active --quiet "${units[@]}"; }
# wait_until SECONDS COMMAND...: true once the command succeeds.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
# holds TEXT COMMAND...: the command's output (both streams) holds the text,
# whatever its exit status.
holds() {
  local text=$1 out
  shift
  out=$("$@" 2>&1)
  [[ $out == *"$text"* ]]
}
refused() { holds "Operation not permitted" inside cat "$1"; }
# A fresh test file in /srv, denied when opened within 20 s: a restart
# waits a second, then the daemon starts and wardend finds the device
# again, which a loaded machine of two processors takes seconds for.
written=0
denied() {
  written=$((written + 1))
  local file=/srv/eicar-$written.com
  inside sh -c 'printf %s "$1" >"$2"' sh "$eicar" "$file"
  wait_until 20 refused "$file"
}
main_pid() { inside systemctl show -p MainPID --value "$1"; }
restarts() { inside systemctl show -p NRestarts --value "$1"; }
# The unit stays inactive three seconds (restarts come one second after an
# end that counts as a failure), without a restart.
stays_inactive() {
  wait_until 30 eval "[ \"\$(inside systemctl is-active $1)\" = inactive ]" || return 1
  sleep 3
  [ "$(inside systemctl is-active "$1")" = inactive ] && [ "$(restarts "$1")" = 0 ]
}

echo "== apt install of both packages from the cached files"
# apt_get DESCRIPTION ARGUMENTS...: apt-get in /root/debs, its output shown
# when it fails.
apt_get() {
  local what=$1
  shift
  if inside sh -c "cd /root/debs && apt-get -y -q $*" >"$work/apt.log" 2>&1; then
    echo "ok    $what [${SECONDS}s]"
  else
    echo "FAIL  $what [${SECONDS}s]"
    failures=$((failures + 1))
    tail -n 15 "$work/apt.log"
  fi
}
# All they need is in the apt cache: no download (there is no network).
apt_get "apt-get install of both packages, no network" install /root/debs/korvalis-standins_*.deb \
  /root/debs/korvalis_*.deb
# Nothing to drive without them.
((failures == 0)) || finish
# On access: the test file denied and left where it is, in /srv.
for action in FirstAction SecondAction; do
  inside $programs/korcfg add -k 'Korvalis Bexguard\AV\Storages\FileSystem\RealTimeScan' -v $action -d 4 \
    -t reg_dword >/dev/null
done
inside sed -i 's|^KOREGD_OPTS=.*|KOREGD_OPTS="-- --watch /srv"|' /etc/default/koregd
check "systemctl restart koregd" inside systemctl restart koregd
check "the four units active" wait_until 30 all_active
check "the test file denied" denied
# koregd tells a file open for writing by a read lease, which on another
# account's file needs CAP_LEASE: with the unit's capabilities, nobody's
# clean file is remembered after its first open.
inside sh -c 'echo clean >/srv/nobody.txt && chown nobody /srv/nobody.txt'
served_from_cache() {
  inside cat "$1" >/dev/null && inside cat "$1" >/dev/null || return 1
  local state
  state=$(inside $programs/koregctl state)
  grep -q " verdict 0 cached .* $1\$" <<<"$state"
}
check "another account's clean file answered from the cache" served_from_cache /srv/nobody.txt
check "no writer check refused" holds "writer checks refused: 0" inside $programs/koregctl state

check "logrotate takes the packages' files" inside logrotate -d /etc/logrotate.d/korvalis /etc/logrotate.d/korvalis-standins

echo "== trayctl scan"
inside mkdir -p /root/scanme
inside sh -c 'printf %s "$1" >/root/scanme/eicar.com' sh "$eicar"
check "trayctl scan --wait finds the test file" holds "eicar.com: EICAR" inside $programs/trayctl scan /root/scanme --wait

echo "== each daemon's own -k shutdown"
for daemon in orbd wardend koregd korcfgd; do
  inside /usr/sbin/$daemon -k shutdown >/dev/null 2>&1
  check "$daemon -k shutdown: the unit inactive, not restarted" stays_inactive $daemon
done
inside systemctl start "${units[@]}"
check "all started again" wait_until 30 all_active
check "the test file denied" denied

echo "== kill -9 and restarts"
for daemon in korcfgd koregd wardend; do
  inside sh -c 'kill -9 "$1"' sh "$(main_pid $daemon)"
  check "kill -9 of $daemon: the test file denied within 20 s" denied
  check "kill -9 of $daemon: its unit active again" wait_until 30 eval "inside systemctl is-active --quiet $daemon"
done
check "systemctl restart koregd: denied within 20 s" eval "inside systemctl restart koregd && denied"
inside sh -c 'printf %s "$1" >/srv/during.com' sh "$eicar"
wait_until 20 refused /srv/during.com
inside sh -c 'n=0; while [ ! -e /run/stop-opens ]; do cat /srv/during.com >/dev/null 2>&1 && n=$((n + 1)); sleep 0.05; done; echo $n >/run/opens' &
opener=$!
before=$(main_pid wardend)
inside systemctl restart korcfgd
check "systemctl restart korcfgd: denied within 20 s" denied
inside touch /run/stop-opens
wait "$opener"
opens=$(inside cat /run/opens)
echo "      opens of the test file allowed during korcfgd's restart: $opens"
check "no open allowed during korcfgd's restart" test "$opens" = 0
check "wardend was not restarted with korcfgd" test "$(main_pid wardend)" = "$before"
check "orbd active again with korcfgd" wait_until 30 eval "inside systemctl is-active --quiet orbd"

echo "== koregd stopped for 60 s"
before=$(main_pid wardend)
inside systemctl stop koregd
check "wardend runs on while koregd is stopped" eval "inside systemctl is-active --quiet wardend"
sleep 60
inside systemctl start koregd
check "koregd started again: denied within 20 s" denied
check "the same wardend" test "$(main_pid wardend)" = "$before"

echo "== apt-get install --reinstall with the daemons running"
for package in korvalis-standins korvalis; do
  apt_get "reinstall of $package" install --reinstall "/root/debs/${package}_*.deb"
  check "after $package's reinstall: the four units active" wait_until 30 all_active
  check "after $package's reinstall: denied within 20 s" denied
done

echo "== korcfgpop as its page says"
inside sh -c 'printf "!KEY!=Korvalis Bexguard\\\\AV\\\\Systemd test\nMarker=D7\n" >/root/extra.settings'
inside systemctl stop korcfgd
check "korcfgpop with korcfgd stopped" inside $programs/korcfgpop /root/extra.settings
inside systemctl start korcfgd
check "korcfgd started again: denied within 20 s" denied
check "the four units active" wait_until 30 all_active
check "the settings imported" holds Marker inside $programs/korcfg list -k 'Korvalis Bexguard\AV\Systemd test'

echo "== a watched directory that does not exist"
inside sed -i 's|^KOREGD_OPTS=.*|KOREGD_OPTS="-- --watch /srv /nonexistent"|' /etc/default/koregd
start=$SECONDS
inside timeout 30 systemctl restart koregd
echo "      systemctl restart koregd returned after $((SECONDS - start)) s"
check "the restart returns within 30 s" test $((SECONDS - start)) -lt 30
check "the cause in the journal" holds "/nonexistent: No such file or directory" inside journalctl -b -u koregd --no-pager
check "the other directory still protected" denied
inside sed -i 's|^KOREGD_OPTS=.*|KOREGD_OPTS="-- --watch /srv"|' /etc/default/koregd

echo "== apt purge"
apt_get "apt-get purge of both packages" purge korvalis korvalis-standins
left=$(inside sh -c 'ls -d /opt/Korvalis /etc/korvalis /etc/Korvalis.conf /etc/korv-defutils.conf /var/log/vel \
  /var/korvalis /var/lib/korvalis /var/log/korvalis /run/korvalis /etc/default/koregd 2>/dev/null;
  getent group avdefs')
echo "      left after the purge: ${left:-nothing}"
check "nothing of the product left" test -z "$left"
finish
