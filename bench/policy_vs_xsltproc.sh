#!/usr/bin/env bash
# The policy translator on a generated ~5 MB profile (every antivirus
# element, 10,000 exclusion paths, 200 global exceptions): `korpolicy grc`
# (the settings text) and `korpolicy keymap` (the registry form's key map,
# no commit), beside `xmllint --stream --noout` (parsing alone) and
# `xsltproc` with an identity stylesheet on the same file, in one run. Each
# program runs REPS times (default 10) in a batch; the best of RUNS batches
# (default 3) per run gives its CPU time (user + system: steadier than
# wall-clock on a shared machine) and, beside it, its wall-clock time; the
# ratios are of the CPU times. Goal: at most 3x xmllint's time, below
# xsltproc's.
# Files live in /dev/shm, so no disk is measured.
#
#   bench/policy_vs_xsltproc.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
[ -x "$bin/korpolicy" ] || { echo "build first: $bin/korpolicy is missing" >&2; exit 1; }
for tool in xmllint xsltproc python3 bc /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install.sh installs it)" >&2; exit 1; }
done
runs=${RUNS:-3}
reps=${REPS:-10}

tmp=/dev/shm
[ -d "$tmp" ] || tmp=/tmp
work=$(mktemp -d "$tmp/kor-policy-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work/profile.xml" <<'PY'
import sys
out = []
w = out.append
w('<?xml version="1.0" encoding="UTF-8"?>\n<Profile internal="1">\n<AVPolicy>\n')
w('<LinuxAVGeneral enable="1" DisplayErrorPopup="0" ErrorReportingText="report">\n')
w('<ClientPermissions enable="1" LockUnloadServices="1"><NetScanPassword>pw</NetScanPassword></ClientPermissions>\n')
w('<InternetBrowserProtection HomepageAddress="https://intranet.example.com/"/>\n')
w('<LogHandling enable="1" AgeLimit="30" AgeUnits="PURGE_DAYS">')
for i in range(50):
    w(f'<ForwardedEvent EventID="{i}" PackageID="1001" Forward="1"/>')
w('</LogHandling>\n<WindowsSecurityCenter enable="1" DisableWSC="NEVER" WSCAVAlert="NOACTION"/>\n</LinuxAVGeneral>\n')
w('<AVQuarantine enable="1" DefaultDirectory="/var/quarantine" ActionOnNewDefs="PROMPT">'
  '<Forwarding enable="1" Port="8080" Protocol="QSFORWARDING_IP"><AVServerName>q.example.com</AVServerName></Forwarding>'
  '<PurgeBackup EnablePurge="1" AgeLimit="30" AgeUnits="PURGE_DAYS"/><PurgeQuarantined EnablePurge="1"/>'
  '<PurgeRepaired EnablePurge="0"/></AVQuarantine>\n')
scan_body = ('<BackupOptions BackupFileBeforeRepair="1"/><CompressedFiles ScanCompressed="1" ScanDepth="3"/>'
             '<EGActions><MacroVirusAction FirstAction="CLEAN_THREAT"/></EGActions>'
             '<Enhancements ScanMemory="1"/><Notification DisplayMessage="1"><MessageText>done</MessageText></Notification>'
             '<RemediationOptions StopServices="0"/><RemoteOptions AllowUserStop="1"><DelayOptions MaxPauseMinutes="5"/></RemoteOptions>'
             '<ScanFileTypes ExtTypes="1"><ExtensionsList><Item>doc</Item><Item>exe</Item></ExtensionsList></ScanFileTypes>'
             '<StorageMigration AccessType="MODIFIED"/><ThrottleScan ScanTuning="2"/>')
w('<LinuxAVAdminDefinedScanOptions><AdvancedScanOptions enable="1" UserModifyScan="1"/>')
for s in range(20):
    w(f'<AVScheduledScan ScanID="Scan {s}" ScanType="FULL" AdminDefined="1" enable="1"><Description>scan {s}</Description>'
      + scan_body + f'<Items><Folders><Path>/srv/{s}</Path></Folders></Items>'
      f'<Schedule Enabled="1" Type="WEEK" MinOfDay="{s}"><Name>Scan {s}</Name></Schedule></AVScheduledScan>\n')
w('</LinuxAVAdminDefinedScanOptions>\n<LinuxAVCommandScanOptions><AVCommandScan ScanType="CUSTOM">' + scan_body +
  '</AVCommandScan></LinuxAVCommandScanOptions>\n')
w('<LinuxAVEverGuard enable="1" EnableEverGuard="1" LockEnableEverGuard="1">\n'
  '<AdvancedEGScanOptions enable="1" SystemStart="1"><AutoEnablerOptions EGEnablerEnabled="1"/>'
  '<FileCacheOptions FileCacheEntries="5000" FileCacheSizeControl="CUSTOM"/><FileScanningOptions ScanOnExec="1" ScanOnRead="1"/>'
  '<FloppyOptions SkipShutDownFloppyCheck="1"/><HeuristicsOptions KeenscentLevel="HIGH"/><NetworkOptions EnableCache="1"/>'
  '<RiskTrailOptions EnableRiskTrail="1"/><VirusLikeActivityOptions RemoveAlert="1"/></AdvancedEGScanOptions>\n'
  '<DriveTypes HardDisk="1" Network="1"/><EGActions><SecurityRisksAction FirstAction="QUARANTINE_THREAT">'
  '<AdwareAction FirstAction="DELETE_THREAT"/><SpywareAction FirstAction="CLEAN_THREAT"/></SecurityRisksAction>'
  '<ThreatActionExceptionList><ThreatActionException PVID="5" ThreatName="t"/></ThreatActionExceptionList></EGActions>\n'
  '<FileTypes SelectedExtensions="1"><SelectedExtensionsList><Item>exe</Item><Item>so</Item></SelectedExtensionsList></FileTypes>\n'
  '<NotificationOptions DisplayMessage="1"><MessageText>found</MessageText></NotificationOptions>\n'
  '<ScanOptions enable="1" HaveExceptionDirs="1"><ExcludedExtensionsList><Item>iso</Item></ExcludedExtensionsList>\n'
  '<ExcludedFolderList>\n')
for i in range(10000):
    team = i % 97
    w(f'<Path Recursive="true">/srv/data/projects/team-{team:03d}/workspace-{i:05d}/builds/artifacts/'
      f'release-candidates/archive/{"x" * 380}/{i}</Path>\n')
w('</ExcludedFolderList>\n</ScanOptions>\n</LinuxAVEverGuard>\n</AVPolicy>\n')
w('<AVVirusDefOptions DisplayAttempts="3"><PatternWarningMessage>old</PatternWarningMessage></AVVirusDefOptions>\n')
w('<GEHPolicy><LinuxGEHGeneral>\n<EndpointRestrictions LockGlobalExceptionDirectory="1"/>\n')
kinds = ['GlobalExceptionDirectory', 'GlobalExceptionFileName', 'GlobalExceptionFileHash', 'GlobalExceptionPVID']
for i in range(200):
    k = kinds[i % 4]
    value = str(40000 + i) if k == 'GlobalExceptionPVID' else (f'{i:032x}' if k == 'GlobalExceptionFileHash' else f'/opt/app{i}/bin')
    w(f'<{k} Value="{value}" Name="exception {i}" FirstAction="GEA_IGNORE" Owner="GEO_ADMIN" '
      f'ProtectionTechnology="GEPT_RISK" ScanCategories="GESC_ALL"/>\n')
w('<GlobalExceptionFilter Name="f"/>\n</LinuxGEHGeneral></GEHPolicy>\n<UserInterface HideSystemTrayIcon="0"/>\n</Profile>\n')
open(sys.argv[1], 'w').write(''.join(out))
PY
cat > "$work/identity.xsl" <<'XSL'
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="@*|node()"><xsl:copy><xsl:apply-templates select="@*|node()"/></xsl:copy></xsl:template>
</xsl:stylesheet>
XSL

# CPU time (user + system) and wall-clock time of one run, in seconds, from
# the best of RUNS batches of REPS runs: "cpu wall".
best() {
  local cpu= wall=
  for _ in $(seq 1 "$runs"); do
    local line c w u s
    line=$(/usr/bin/time -f "%e %U %S" sh -c 'n=$1; shift; while [ "$n" -gt 0 ]; do "$@" >/dev/null || exit 1; n=$((n - 1)); done' \
      sh "$reps" "$@" 2>&1 | tail -n 1)
    read -r w u s <<<"$line"
    c=$(echo "($u + $s) / $reps" | bc -l)
    w=$(echo "$w / $reps" | bc -l)
    if [ -z "$cpu" ] || [ "$(echo "$c < $cpu" | bc -l)" = 1 ]; then cpu=$c; fi
    if [ -z "$wall" ] || [ "$(echo "$w < $wall" | bc -l)" = 1 ]; then wall=$w; fi
  done
  echo "$cpu $wall"
}

profile="$work/profile.xml"
size=$(stat -c %s "$profile")
read -r grc grc_wall < <(best "$bin/korpolicy" grc "$profile" "$work/GRC.DAT")
read -r keymap keymap_wall < <(best "$bin/korpolicy" keymap --build tf "$profile")
read -r xmllint_t xmllint_wall < <(best xmllint --stream --noout "$profile")
read -r xsltproc_t xsltproc_wall < <(best xsltproc -o "$work/copy.xml" "$work/identity.xsl" "$profile")
"$bin/korpolicy" grc "$profile" "$work/GRC.DAT"
lines=$(wc -l < "$work/GRC.DAT")

printf 'profile: %.1f MB; settings text: %s lines; best of %s batches of %s runs\n' \
  "$(echo "$size / 1000000" | bc -l)" "$lines" "$runs" "$reps"
printf '%-26s %7s %7s\n' "" "cpu s" "wall s"
printf '%-26s %7.3f %7.3f\n' "korpolicy grc" "$grc" "$grc_wall" "korpolicy keymap" "$keymap" "$keymap_wall" \
  "xmllint --stream --noout" "$xmllint_t" "$xmllint_wall" "xsltproc identity" "$xsltproc_t" "$xsltproc_wall"
# A CPU time below the clock's resolution counts as 1 ms.
floor() { echo "if ($1 < 0.001) 0.001 else $1" | bc -l; }
x=$(floor "$xmllint_t")
t=$(floor "$xsltproc_t")
printf 'grc: %.2fx xmllint, %.2fx xsltproc (cpu)\n' "$(echo "$grc / $x" | bc -l)" "$(echo "$grc / $t" | bc -l)"
printf 'keymap: %.2fx xmllint, %.2fx xsltproc (cpu)\n' "$(echo "$keymap / $x" | bc -l)" "$(echo "$keymap / $t" | bc -l)"
