#!/usr/bin/env bash
# The package story, end to end: the two Debian packages built once from the
# build tree, their contents (owners and modes), lintian, and in a private
# sandbox dpkg -i, the units checked and started by their start lines, the
# product at work, an install over itself, removal and purge.
#
#   packages_e2e.sh BUILD_DIR     (ctest's packages_e2e)
#
# Exit status 0 when every check passed, 1 otherwise, 77 when no sandbox
# can be made here (ctest reports a skip).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

. "$here/e2ecommon.sh"

programs=/opt/Korvalis/korvalis_antivirus
lib=/opt/Korvalis/lib
product_programs="korcfgd wardend orbd korcfg korcfgpop veltfwrap drodefutil dutool quartool vetool trayctl kologtool tfcred dectool"
standin_programs="koregd koregctl"

if [ "${1:-}" != --inside ]; then
  build=$(realpath "${1:?usage: packages_e2e.sh BUILD_DIR}")
  require_sandbox "$build"
  find_debs "$build"
  product=${debs[0]}
  standins=${debs[1]}

  echo "== contents (dpkg-deb -c): every file with its mode and owner"
  listing() { dpkg-deb -c "$1" | awk '{ printf "%s %s %s", $1, $2, $6; if ($7 == "->") printf " -> %s", $8; print "" }'; }
  listing "$product" >"$build/packaging-work/korvalis.list"
  listing "$standins" >"$build/packaging-work/korvalis-standins.list"
  has() { grep -qxF -e "$2" "$build/packaging-work/$1.list"; }
  for p in $product_programs; do
    check "korvalis: $programs/$p 0755, /usr/sbin/$p its link" \
      eval "has korvalis '-rwxr-xr-x root/root .$programs/$p' &&
            has korvalis 'lrwxrwxrwx root/root ./usr/sbin/$p -> $programs/$p'"
  done
  for l in libbex-cve libKoLog libbex-util libfoundry libKorDltCl libmendkit libpivexcallback libkorpdf; do
    check "korvalis: $lib/$l.so 0644" has korvalis "-rw-r--r-- root/root .$lib/$l.so"
  done
  for p in ScanBroker TfMan; do
    check "korvalis: $programs/plugins/$p.plg 0644" has korvalis "-rw-r--r-- root/root .$programs/plugins/$p.plg"
  done
  for u in korcfgd wardend orbd; do
    check "korvalis: unit $u.service" has korvalis "-rw-r--r-- root/root ./lib/systemd/system/$u.service"
  done
  check "korvalis: /etc/Korvalis.conf" has korvalis "-rw-r--r-- root/root ./etc/Korvalis.conf"
  check "korvalis: /etc/korvalis/bex 0700" has korvalis "drwx------ root/root ./etc/korvalis/bex/"
  check "korvalis: dec3.cfg 0600" has korvalis "-rw------- root/root ./etc/korvalis/bex/dec3.cfg"
  check "korvalis: the seed settings" has korvalis "-rw-r--r-- root/root ./usr/share/korvalis/product.settings"
  check "korvalis: manual pages" has korvalis "-rw-r--r-- root/root ./usr/share/man/man8/wardend.8.gz"
  for page in man5/korvalis-settings.5 man1/kologtool.1 man1/tfcred.1 man1/dectool.1; do
    check "korvalis: manual page $page" has korvalis "-rw-r--r-- root/root ./usr/share/man/$page.gz"
  done
  check "korvalis: the README compressed, README.Debian" \
    eval "has korvalis '-rw-r--r-- root/root ./usr/share/doc/korvalis/README.md.gz' &&
          has korvalis '-rw-r--r-- root/root ./usr/share/doc/korvalis/README.Debian'"
  check "korvalis: conffiles" test "$(dpkg-deb --ctrl-tarfile "$product" | tar -xO ./conffiles)" = \
    "$(printf '/etc/Korvalis.conf\n/etc/korvalis/bex/dec3.cfg\n/etc/logrotate.d/korvalis')"
  check "korvalis: depends on korvalis-components and on Debian's libraries" \
    eval "dpkg-deb -f '$product' Depends | grep -q 'korvalis-components' &&
          dpkg-deb -f '$product' Depends | grep -q 'libc6 (>='"
  for p in $standin_programs; do
    check "korvalis-standins: $programs/$p 0755, /usr/sbin/$p its link" \
      eval "has korvalis-standins '-rwxr-xr-x root/root .$programs/$p' &&
            has korvalis-standins 'lrwxrwxrwx root/root ./usr/sbin/$p -> $programs/$p'"
  done
  for p in vel mkdefs drotool tfxctl mgmtsrv mkpki; do
    check "korvalis-standins: $programs/$p 0755" has korvalis-standins "-rwxr-xr-x root/root .$programs/$p"
  done
  for l in libumbrlodrlin libtfx; do
    check "korvalis-standins: $lib/$l.so 0644" has korvalis-standins "-rw-r--r-- root/root .$lib/$l.so"
  done
  check "korvalis-standins: unit koregd.service, alias everguard.service" \
    eval "has korvalis-standins '-rw-r--r-- root/root ./lib/systemd/system/koregd.service' &&
          has korvalis-standins 'lrwxrwxrwx root/root ./lib/systemd/system/everguard.service -> koregd.service'"
  check "korvalis-standins: /etc/init.d/everguard 0755" has korvalis-standins "-rwxr-xr-x root/root ./etc/init.d/everguard"
  check "korvalis-standins: /etc/default/koregd" has korvalis-standins "-rw-r--r-- root/root ./etc/default/koregd"
  check "each package: its logrotate file" \
    eval "has korvalis '-rw-r--r-- root/root ./etc/logrotate.d/korvalis' &&
          has korvalis-standins '-rw-r--r-- root/root ./etc/logrotate.d/korvalis-standins'"
  check "korvalis-standins: the first definitions set" grep -q '^-rw-r--r-- root/root ./usr/share/korvalis/initial-definitions/' \
    "$build/packaging-work/korvalis-standins.list"
  check "korvalis-standins: provides korvalis-components" eval "dpkg-deb -f '$standins' Provides | grep -qx korvalis-components"
  check "neither package holds the Java client's stand-in" \
    eval "! grep -q '/java\$\\|jtf' '$build/packaging-work/korvalis.list' '$build/packaging-work/korvalis-standins.list'"

  if command -v lintian >/dev/null; then
    echo "== lintian (its errors and warnings fixed or overridden with the reason)"
    lintian --tag-display-limit 0 "$product" "$standins" >"$build/packaging-work/lintian.out" 2>&1
    grep '^[EW]:' "$build/packaging-work/lintian.out"
    check "lintian: no error and no warning" eval "! grep -q '^[EW]:' '$build/packaging-work/lintian.out'"
  else
    # scripts/install.sh installs it: a test that skipped it would pass
    # without checking.
    check "lintian: installed (scripts/install.sh installs it)" false
  fi

  # What the sandbox's dpkg -i, daemons and purge would leave on the host
  # were they not private: the product's paths in /etc, /opt, /usr and /var,
  # the avdefs group, dpkg's records, and a file the sandbox writes in /tmp.
  host_state() {
    ls -ld --time-style=+%s /opt/Korvalis /etc/korvalis /etc/Korvalis.conf /etc/korv-defutils.conf \
      /etc/default/koregd /etc/init.d/everguard /usr/sbin/wardend /usr/sbin/koregd /usr/share/korvalis \
      /lib/systemd/system/wardend.service /lib/systemd/system/everguard.service /var/log/vel /var/korvalis \
      /var/log/korvalis /var/lib/dpkg/info/korvalis.list /var/lib/dpkg/info/korvalis-standins.list 2>&1
    getent group avdefs
    dpkg-query -W -f '${Package} ${Status}\n' korvalis korvalis-standins 2>&1
  }
  host_before=$(host_state)
  tmp_marker=/tmp/korvalis-package-test.$$
  echo "== in the sandbox"
  "$build/bin/korsandbox" --private-tmp -- "$0" --inside "$product" "$standins" "$tmp_marker" ||
    failures=$((failures + 1))
  check "the host's /etc, /opt, /usr and /var unchanged" test "$(host_state)" = "$host_before"
  check "the host's /tmp unchanged" test ! -e "$tmp_marker"
  finish
fi

# --- inside the sandbox --------------------------------------------------------
shift
product=$1
standins=$2
# Written in the sandbox's /tmp: the host's must not see it.
echo private >"$3"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export LANG=C.UTF-8
units=/lib/systemd/system
watched=/opt/watched
mainkey='Korvalis Bexguard\AV'
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR''-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
wait_for() {  # wait_for CONDITION [SECONDS]
  local rounds=$((${2:-60} * 10))
  for _ in $(seq "$rounds"); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
# A unit's start line run as systemd runs it (its environment file read).
start_unit() {
  local line env
  line=$(sed -n 's/^ExecStart=//p' "$units/$1.service")
  env=$(sed -n 's/^EnvironmentFile=-\?//p' "$units/$1.service")
  (
    if [ -n "$env" ] && [ -r "$env" ]; then set -a && . "$env" && set +a; fi
    eval "$line"
  )
}
running() { "$programs/$1" -k check >/dev/null 2>&1; }
none_running() { ! pgrep -x 'korcfgd|koregd|wardend|orbd' >/dev/null; }
serves() { koregctl state | grep -qx 'mode: 1' && koregctl state | grep -qx 'waiting readers: 10'; }
marker() { korcfg list -k "$mainkey\\PackageTest" -v Marker 2>/dev/null | cut -f2; }
quarantined() { ls /var/log/vel/Quarantine/*.VBN >/dev/null 2>&1; }
first_set() { ls -d /opt/Korvalis/virusdefs/[0-9]*.[0-9]* 2>/dev/null | head -n 1; }

echo "== dpkg -i"
check "dpkg -i of both packages" dpkg -i "$standins" "$product"
check "the avdefs group" getent group avdefs
check "/usr/sbin links resolve to installed programs" eval "[ -x /usr/sbin/wardend ] && [ -x /usr/sbin/koregd ]"
check "wardend finds the engine loader through its RUNPATH" \
  eval "readelf -d $programs/wardend | grep -q 'RUNPATH.*\\[$lib\\]' && ldd $programs/wardend | grep -q '$lib/libumbrlodrlin.so'"
check "the store's configuration: one file under both names" test /etc/korv-defutils.conf -ef /etc/korvalis/defutils.conf
check "the settings database seeded" test -s /etc/korvalis/bex/QVREGDB.DAT
check "the first definitions set installed" test -n "$(first_set)"
check "definitions store root:avdefs 0770" test "$(stat -c '%U:%G %a' /opt/Korvalis/virusdefs)" = "root:avdefs 770"
check "quarantine 0700" test "$(stat -c %a /var/log/vel/Quarantine)" = 700
check "the device's init script registered" eval "ls /etc/rc2.d/S*everguard"
check "systemd-analyze verify of the four units" \
  eval "(cd $units && systemd-analyze verify korcfgd.service koregd.service wardend.service orbd.service)"
# The units' confinement: systemd's own exposure figure (0 to 10, lower is
# safer) at or below each unit's bound.
exposure_at_most() {  # exposure_at_most UNIT BOUND
  local figure
  figure=$(systemd-analyze security --offline=true "$units/$1" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  echo "      $1: exposure ${figure:-unknown}"
  [ -n "$figure" ] && awk -v f="$figure" -v b="$2" 'BEGIN { exit !(f <= b) }'
}
for u in korcfgd orbd; do
  check "systemd-analyze security: $u.service below 5.0 (OK)" exposure_at_most $u.service 4.9
done
for u in wardend koregd; do
  check "systemd-analyze security: $u.service at 6.5 or lower" exposure_at_most $u.service 6.5
done

echo "== korcfg right after korcfgd's start line, 50 times"
answered=0
for _ in $(seq 50); do
  start_unit korcfgd >/dev/null 2>&1
  korcfg list -k "$mainkey" >/dev/null 2>&1 && answered=$((answered + 1))
  korcfgd -k shutdown >/dev/null 2>&1
  wait_for '! running korcfgd' 30
done
echo "      answered $answered times of 50"
check "korcfg list answers right after every start of korcfgd" test $answered = 50

echo "== the units' start lines, in their order"
mkdir -p $watched
echo hello >$watched/clean.txt
printf '%s' "$eicar" >$watched/eicar.com
sed -i "s|^KOREGD_OPTS=.*|KOREGD_OPTS=\"-- --watch $watched\"|" /etc/default/koregd
check "korcfgd starts" start_unit korcfgd
korcfg add -k "$mainkey\\PackageTest" -v Marker -d 4242 -t reg_dword >/dev/null
# Infected files on access: quarantined first, left alone when that fails (4).
korcfg add -k "$mainkey\\Storages\\FileSystem\\RealTimeScan" -v FirstAction -d 1 -t reg_dword >/dev/null
korcfg add -k "$mainkey\\Storages\\FileSystem\\RealTimeScan" -v SecondAction -d 4 -t reg_dword >/dev/null
check "koregd starts" start_unit koregd
check "wardend starts" start_unit wardend
check "wardend serves on access" wait_for serves 60
check "a clean file in the watched directory opens" cat $watched/clean.txt
check "the EICAR test file is denied" eval "! cat $watched/eicar.com"
check "and quarantined" wait_for quarantined 30
check "the tray socket answers" trayctl status
check "orbd starts" start_unit orbd
check "orbd runs" running orbd
started() { kologtool dump /var/korvalis/bex/Logs/syslog.log 2>/dev/null | grep -q 'Management Client has been started'; }
check "orbd has started" wait_for started 60
# No failure of the plug-in steps; an extension log for each plug-in loaded.
check "orbd loaded and started both plug-ins" \
  eval "test -f /var/korvalis/bex/Logs/TFMan.log && test -f /var/korvalis/bex/Logs/ScanBroker.log &&
        ! grep -q 'PluginManager .* failed' /var/korvalis/bex/Logs/debug.log"
set_before=$(first_set)

echo "== dpkg -i over itself, the daemons running"
check "dpkg -i again" dpkg -i "$standins" "$product"
check "the daemons run again" eval "running korcfgd && running wardend && running orbd && running koregd"
check "the settings database kept" test "$(marker)" = 4242
check "the quarantine item kept" quarantined
check "the definitions set kept" test "$(first_set)" = "$set_before"

echo "== dpkg -r"
check "dpkg -r of both packages" dpkg -r korvalis korvalis-standins
check "the daemons stopped" none_running
check "the programs removed" eval "[ ! -e $programs/wardend ] && [ ! -e /usr/sbin/wardend ] && [ ! -e $lib/libumbrlodrlin.so ]"
check "the settings database kept" test -s /etc/korvalis/bex/QVREGDB.DAT
check "the logs kept" eval "ls /var/log/vel/Logs/*.log"
check "the quarantine kept" quarantined
check "the definitions kept" test "$(first_set)" = "$set_before"

echo "== dpkg -i after removal"
check "dpkg -i of both packages" dpkg -i "$standins" "$product"
check "the settings database is the old one" eval "start_unit korcfgd && test \"\$(marker)\" = 4242 && korcfgd -k shutdown"
wait_for '! running korcfgd' 30

echo "== dpkg -P"
check "dpkg -P of both packages" dpkg -P korvalis korvalis-standins
check "the daemons stopped" none_running
left=$(ls -d /opt/Korvalis /etc/korvalis /etc/Korvalis.conf /etc/korv-defutils.conf /var/log/vel /var/korvalis \
  /var/lib/korvalis /var/log/korvalis /etc/default/koregd /etc/init.d/everguard /etc/rc2.d/S*everguard $units/wardend.service \
  /usr/sbin/korcfgd /usr/share/korvalis /etc/systemd/system/multi-user.target.wants/wardend.service 2>/dev/null)
[ -z "$left" ] || echo "      left: $left"
check "nothing of the product left" test -z "$left"
finish
