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
# The server's side of the definitions update the demo shows: what a vendor
# publishes, made here because only this build tree holds the signer of its
# sets. The next set (today's second revision: the first set's signatures
# and one more) and a micro-definitions patch from the set the package
# installs to it, laid out as the server offers them (tfxctl publish).
echo "== the server's content: a micro-definitions patch to the next set"
content=build/demo-content
first=build/packaging/initial-definitions
rm -rf "$content"
mkdir -p "$content/content"
printf '200 Demo.Next.Set 1 - %s\n' "$(printf 'KORVALIS-DEMO-NEXT-SET' | od -An -tx1 | tr -d ' \n')" >"$content/next.list"
build/bin/mkdefs --eicar --list "$content/next.list" --revision 2 \
  --sign build/trust/signer.pem build/trust/signer.key "$content/next" >/dev/null
build/bin/mdwrite --engine korpatch "$first" "$content/next" "$content/patch" >/dev/null
build/bin/tfxctl publish "$content/content" micro "$first" "$content/next" "$content/patch" >/dev/null
exec build/bin/korsandbox --private-tmp -- scripts/demo.sh "$PWD/$content/content" "${debs[@]}"
