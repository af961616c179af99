#!/usr/bin/env bash
# Runs inside the sandbox (see scripts/run.sh): starts what the product has
# so far and shows it working.
set -euo pipefail
bin=$1
report=/var/log/korvalis/kortestd_report.log
echo "== sandbox: private /etc, /var, /opt and /run; nothing here reaches the host"
echo "== starting the demonstration daemon (it returns once the daemon runs)"
"$bin/kortestd"
echo "pid file: $(cat /var/run/korvalis/kortestd.pid)"
"$bin/kortestd" -k check
"$bin/kortestd" || true   # a second instance is refused
echo "== asking for a status report"
"$bin/kortestd" -k report
for _ in $(seq 50); do grep -q "end report" "$report" 2>/dev/null && break; sleep 0.1; done
cat "$report"
echo "== shutting it down"
"$bin/kortestd" -k shutdown
for _ in $(seq 50); do "$bin/kortestd" -k check >/dev/null 2>&1 || break; sleep 0.1; done
"$bin/kortestd" -k check || true
