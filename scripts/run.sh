#!/usr/bin/env bash
# Installs what is missing, builds, and starts the product inside a private
# sandbox (its own mount, network, IPC and PID namespaces), so nothing of the
# host's /etc, /var, /opt or /run is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh
scripts/build.sh build
exec build/bin/korsandbox -- scripts/demo.sh "$PWD/build/bin"
