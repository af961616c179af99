#!/usr/bin/env bash
# The administrator's README followed as the package installs it: each
# recipe (a fenced block after a "<!-- recipe: NAME -->" line) is taken from
# /usr/share/doc/korvalis/README.md.gz of the package and run command by
# command, as written, in a private sandbox; after each recipe the checks
# below test that it did what the README says. What the sandbox lacks is
# given to it the way a server has it: systemd (a stand-in `systemctl` that
# runs each unit's start and stop lines, so the packages' scripts start and
# stop the daemons as under systemd), the protected directory /srv and
# root's home (tmpfs of the sandbox's own: they are shared with the host
# otherwise), a file for the scan to find, and an update server that the
# management server's policy would have named.
#
#   readme_e2e.sh BUILD_DIR     (ctest's readme_recipes)
#
# Exit status 0 when every check passed, 1 otherwise, 77 when no sandbox
# can be made here (ctest reports a skip).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

. "$here/e2ecommon.sh"

if [ "${1:-}" != --inside ]; then
  build=$(realpath "${1:?usage: readme_e2e.sh BUILD_DIR}")
  require_sandbox "$build"
  work=$build/readme-work
  rm -rf "$work"
  mkdir -p "$work/debs" "$work/content"
  find_debs "$build"
  cp "${debs[@]}" "$work/debs/"
  # The update server's content, as scripts/run.sh makes it: the next set
  # (the first set's signatures and one more) as a micro-definitions patch
  # from the set the package installs.
  echo "== the update server's content"
  first=$build/packaging/initial-definitions
  printf '200 Readme.Next.Set 1 - %s\n' "$(printf 'KORVALIS-README-NEXT-SET' | od -An -tx1 | tr -d ' \n')" \
    >"$work/next.list"
  if ! { "$build/bin/mkdefs" --eicar --list "$work/next.list" --revision 2 \
    --sign "$build/trust/signer.pem" "$build/trust/signer.key" "$work/next" &&
    "$build/bin/mdwrite" --engine korpatch "$first" "$work/next" "$work/patch" &&
    "$build/bin/tfxctl" publish "$work/content" micro "$first" "$work/next" "$work/patch"; } >/dev/null; then
    echo "FAIL  the update server's content could not be made"
    exit 1
  fi
  echo "== in the sandbox"
  "$build/bin/korsandbox" --private-tmp -- bash "$0" --inside "$work" || failures=$((failures + 1))
  finish
fi

# --- inside the sandbox --------------------------------------------------------
work=$2
export LANG=C.UTF-8
programs=/opt/Korvalis/korvalis_antivirus
units=/lib/systemd/system
runs=/tmp/readme-runs
mkdir -p $runs
wait_for() {  # wait_for CONDITION [SECONDS]
  local rounds=$((${2:-60} * 10))
  for _ in $(seq "$rounds"); do eval "$1" && return 0; sleep 0.1; done
  return 1
}

# /srv and /root are the host's in the sandbox: tmpfs of its own over each.
mount -t tmpfs -o mode=0755 tmpfs /srv && mount -t tmpfs -o mode=0700 tmpfs /root || {
  echo "FAIL  cannot mount tmpfs over /srv and /root"
  finish
}

# systemd's part, for the commands of the README and the packages' scripts
# (which see /run/systemd/system): each unit's start line, environment file
# read, in the units' order; its stop line, then a wait until the daemon's
# -k check says it is gone; status by -k check.
shim=/tmp/readme-systemd
mkdir -p $shim /run/systemd/system
cat >$shim/systemctl <<'SHIM'
#!/usr/bin/env bash
units=/lib/systemd/system
order=(korcfgd koregd wardend orbd)
value() { sed -n "s/^$2=//p" "$units/$1.service" | head -n 1; }
running() { "/usr/sbin/$1" -k check >/dev/null 2>&1; }
start() {
  running "$1" && return 0
  local line env
  line=$(value "$1" ExecStart)
  env=$(value "$1" EnvironmentFile)
  (
    if [ -n "$env" ] && [ -r "${env#-}" ]; then set -a && . "${env#-}" && set +a; fi
    eval "$line"
  )
}
stop() {
  running "$1" || return 0
  local line
  line=$(value "$1" ExecStop)
  # systemd's "-" (a failure ignored) is no part of the command.
  eval "${line#-}" >/dev/null 2>&1
  for _ in $(seq 1200); do running "$1" || return 0; sleep 0.1; done
  return 1
}
verb=
names=()
for arg in "$@"; do
  case $arg in
    --version) echo "systemd 252 (the README test's stand-in)"; exit 0 ;;
    -*) ;;
    *) if [ -z "$verb" ]; then verb=$arg; else names+=("${arg%.service}"); fi ;;
  esac
done
sorted=()
for u in "${order[@]}"; do
  for n in "${names[@]}"; do [ "$n" = "$u" ] && sorted+=("$u"); done
done
rc=0
case $verb in
  start) for u in "${sorted[@]}"; do start "$u" || rc=1; done ;;
  stop) for ((i = ${#sorted[@]} - 1; i >= 0; i--)); do stop "${sorted[i]}" || rc=1; done ;;
  restart)
    for ((i = ${#sorted[@]} - 1; i >= 0; i--)); do stop "${sorted[i]}" || rc=1; done
    for u in "${sorted[@]}"; do start "$u" || rc=1; done
    ;;
  status)
    for u in "${sorted[@]}"; do
      if running "$u"; then echo "* $u.service - active (running)"; else echo "* $u.service - inactive (dead)"; rc=3; fi
    done
    ;;
  is-active) for u in "${sorted[@]}"; do running "$u" || rc=3; done ;;
  is-enabled) echo enabled ;;
  daemon-reload | enable | disable | preset | reset-failed | list-units) ;;
  *) echo "systemctl (the README test's stand-in): $verb is not known" >&2; rc=1 ;;
esac
exit $rc
SHIM
chmod 0755 $shim/systemctl
export PATH=$shim:/usr/sbin:/usr/bin:/sbin:/bin
# apt runs dpkg, and so the packages' scripts, with a PATH of its own
# (DPkg::Path): the stand-in goes first there too.
printf 'DPkg::Path "%s";\n' "$PATH" >$shim/apt.conf
export APT_CONFIG=$shim/apt.conf
# A container's policy-rc.d forbids starting services; a server has none
# (the sandbox's /usr is a layer of its own).
rm -f /usr/sbin/policy-rc.d

# The README as the package installs it.
readme=/tmp/README.md
product=$(ls "$work"/debs/korvalis_*.deb)
dpkg-deb --fsys-tarfile "$product" | tar -xO ./usr/share/doc/korvalis/README.md.gz | gunzip >$readme
check "the package's README is the clone's, without the developers' commands" \
  eval "sh '$root/packaging/adminreadme.sh' '$root/README.md' | cmp -s $readme -"
check "the package's README opens with the product, not a build command" eval "head -n 1 $readme | grep -qx '# Korvalis'"

# The commands of recipe NAME, one a line (continuation lines joined).
recipe_commands() {
  awk -v want="<!-- recipe: $1 -->" '
    $0 == want { found = 1; next }
    found && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { if (sub(/\\$/, "")) { pending = pending $0; next } print pending $0; pending = "" }
  ' $readme
}

# Runs recipe NAME in the directory DIR as one shell, each command on its
# own: its output, error and status kept as $runs/NAME.N.{out,err,status}.
run_recipe() {
  local name=$1 dir=$2 script=$runs/$1.sh n=0
  : >"$script"
  while IFS= read -r command; do
    n=$((n + 1))
    printf '{\n%s\n} >%s.%d.out 2>%s.%d.err\necho $? >%s.%d.status\n' "$command" "$runs/$name" $n "$runs/$name" $n \
      "$runs/$name" $n >>"$script"
  done < <(recipe_commands "$name")
  echo "== recipe $name ($n commands):"
  recipe_commands "$name" | sed 's/^/   /'
  [ $n -gt 0 ] || { echo "FAIL  the README has no recipe $name"; failures=$((failures + 1)); return; }
  (cd "$dir" && bash "$script")
}
# Runs command N of recipe NAME again, alone, as written.
rerun() {
  local command
  command=$(recipe_commands "$1" | sed -n "$2p")
  (cd "$3" && bash -c "$command" >"$runs/$1.$2.out" 2>"$runs/$1.$2.err"; echo $? >"$runs/$1.$2.status")
}
status() { cat "$runs/$1.$2.status" 2>/dev/null; }
output() { cat "$runs/$1.$2.out" 2>/dev/null; }
errors() { cat "$runs/$1.$2.err" 2>/dev/null; }
says() { output "$1" "$2" | grep -q -- "$3"; }
complains() { errors "$1" "$2" | grep -q -- "$3"; }

eicar() { printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR' '-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'; }
serves() { koregctl state | grep -qx 'mode: 1' && koregctl state | grep -qx 'waiting readers: 10'; }
items() { quartool list 2>/dev/null; }
denied() { ! cat "$1" >/dev/null 2>"$runs/denied.err" && grep -q 'Operation not permitted' "$runs/denied.err"; }

run_recipe install "$work/debs"
check "install: apt install succeeds" test "$(status install 1)" = 0
check "install: the four daemons run (systemctl status)" test "$(status install 2)" = 0
check "install: korcfgd, koregd, wardend and orbd answer -k check" \
  eval "korcfgd -k check && koregd -k check && wardend -k check && orbd -k check"

run_recipe protect /
check "protect: KOREGD_OPTS names /srv" grep -qx 'KOREGD_OPTS="-- --watch /srv"' /etc/default/koregd
check "protect: the restart succeeds" test "$(status protect 2)" = 0
check "protect: trayctl status says protection on" says protect 3 "protection on"
check "protect: wardend serves on access" wait_for serves 60

run_recipe check /
check "check: the test file is written" test "$(status check 1)" = 0
check "check: cat answers Operation not permitted" complains check 2 "Operation not permitted"
check "check: the file is gone (cleaned)" wait_for '[ ! -e /srv/eicar.com ]' 30
check "check: its backup is in the quarantine" wait_for 'items | grep -q "backup  */srv/eicar.com$"' 30

mkdir -p /srv/cache
eicar >/srv/cache/before.com
check "before the exclusion, a test file in /srv/cache is denied" denied /srv/cache/before.com
run_recipe exclude /
check "exclude: both settings stored" test "$(status exclude 1)$(status exclude 2)" = 00
eicar >/srv/cache/eicar.com
check "exclude: a test file in /srv/cache opens" wait_for 'cat /srv/cache/eicar.com >/dev/null 2>&1' 10
check "exclude: and stays" test -e /srv/cache/eicar.com

run_recipe actions /
check "actions: the settings stored" test "$(status actions 1)$(status actions 2)" = 00
check "actions: korcfg list shows them" \
  eval "says actions 3 'RealTimeScan.FirstAction	1	REG_DWORD' && says actions 3 'RealTimeScan.SecondAction	4	REG_DWORD'"
eicar >/srv/quarantined.com
check "actions: a detection is now quarantined" \
  eval "denied /srv/quarantined.com && wait_for 'items | grep -q \"quarantined  */srv/quarantined.com\$\"' 30"

# Something for the scan to find, beside what it must not touch.
mkdir -p /srv/incoming
eicar >/srv/incoming/found.com
before=$(find /srv -type f -exec stat -c '%n %s %Y' {} + | sort)
run_recipe scan /
check "scan: exit status 1 (something found)" test "$(status scan 1)" = 1
check "scan: it says the actions first, report only" \
  eval "output scan 1 | head -n 1 | grep -q '^Actions: Leave Alone (--report-only'"
check "scan: the detection listed" says scan 1 "/srv/incoming/found.com: EICAR"
check "scan: and the summary" says scan 1 "Infected files: 1"
check "scan: nothing touched" test "$(find /srv -type f -exec stat -c '%n %s %Y' {} + | sort)" = "$before"
check "scan: the excluded directory not scanned" eval "! says scan 1 /srv/cache"

# The update server the management server's policy would name: the next set
# offered as a patch from the installed one.
mkdir -p /tmp/updates
cp -r "$work/content" /tmp/updates/content
$programs/mgmtsrv --http 127.0.0.1:0 --state /tmp/updates >/tmp/updates.log 2>&1 &
updates=$!
wait_for '[ -s /tmp/updates/port ]' 20 &&
  $programs/tfxctl add-server /opt/Korvalis/Tidefetch 127.0.0.1 "$(cat /tmp/updates/port)" --path /content >/dev/null
versions_before=$(trayctl versions 2>/dev/null | grep -i definitions)
run_recipe update /
check "update: veltfwrap succeeds and says so" \
  eval "test '$(status update 1)' = 0 && says update 1 '^veltfwrap: the update ran and succeeded$'"
check "update: trayctl versions answers" test "$(status update 2)" = 0
# wardend loads the set within a few seconds: the recipe's last command
# again until it shows the new one.
check "update: trayctl versions shows the new set" \
  wait_for '[ "$(rerun update 2 /; output update 2 | grep -i definitions)" != "$versions_before" ]' 60
kill $updates 2>/dev/null
wait $updates 2>/dev/null

run_recipe restore /
check "restore: quartool list names the item" says restore 1 "/srv/eicar.com"
check "restore: quartool restore succeeds" test "$(status restore 3)" = 0
check "restore: the file is back, byte for byte" eval "eicar | cmp -s - /root/eicar.com"

run_recipe remove /
check "remove: dpkg -r succeeds" test "$(status remove 1)" = 0
check "remove: dpkg -P succeeds" test "$(status remove 2)" = 0
check "remove: no daemon left" eval "! pgrep -x 'korcfgd|koregd|wardend|orbd'"
check "remove: the product's files are gone" \
  eval "[ ! -e /etc/korvalis ] && [ ! -e /var/log/vel ] && [ ! -e /var/korvalis ] && [ ! -e /opt/Korvalis/korvalis_antivirus ]"
finish
