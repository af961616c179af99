#!/usr/bin/env bash
# Runs inside the sandbox (see scripts/run.sh): starts what the product has
# so far and shows it working.
set -euo pipefail
bin=$1
echo "== sandbox: private /etc, /var, /opt and /run; nothing here reaches the host"
echo "== starting the demonstration daemon"
"$bin/kortestd"
"$bin/kortestd" -k check
"$bin/kortestd" -k report
sleep 0.2
cat /var/log/korvalis/kortestd_report.log
"$bin/kortestd" -k shutdown
for _ in $(seq 50); do "$bin/kortestd" -k check >/dev/null 2>&1 || break; sleep 0.1; done
"$bin/kortestd" -k check || true
