#!/usr/bin/env bash
# Installs what is missing, builds, makes the two Debian packages
# (scripts/packages.sh), and in a private sandbox (its own mount, network,
# IPC and PID namespaces; /etc, /opt, /usr, /var, /tmp and /run private)
# installs them with dpkg -i and shows the installed product at work
# (scripts/demo.sh). Nothing of the host is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh
scripts/build.sh build
echo "== building the packages (scripts/packages.sh build)"
mapfile -t debs < <(scripts/packages.sh build)
exec build/bin/korsandbox --private-tmp -- scripts/demo.sh "${debs[@]}"
