# What the package scripts' end-to-end tests share; sourced, with `root`
# set to the top of the source tree.

failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, reports the outcome
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "ok    $what [${SECONDS}s]"
  else
    echo "FAIL  $what [${SECONDS}s]"
    failures=$((failures + 1))
  fi
}
finish() {
  echo "$failures failed"
  exit $((failures > 0))
}

# require_sandbox BUILD_DIR: exits 77 (ctest's skip) when no sandbox can be
# made here.
require_sandbox() {
  if ! "$1/bin/korsandbox" true 2>/dev/null; then
    echo "[  SKIPPED ] cannot make the sandbox here"
    exit 77
  fi
}

# find_debs BUILD_DIR: the two packages in `debs` (the product's first).
# ctest's fixture debian_packages has built them (KOR_PACKAGES_BUILT); run by
# hand, a test builds them here. Exits 1 unless there are two.
find_debs() {
  local build=$1
  debs=()
  if [ -n "${KOR_PACKAGES_BUILT:-}" ]; then
    for p in korvalis korvalis-standins; do
      for deb in "$build/packages/${p}_"*.deb; do [ -f "$deb" ] && debs+=("$deb"); done
    done
  else
    echo "== building the packages"
    mapfile -t debs < <(KOR_DEB_COMPRESSION=gzip "$root/scripts/packages.sh" "$build")
  fi
  if [ "${#debs[@]}" -ne 2 ]; then
    echo "FAIL  scripts/packages.sh made ${#debs[@]} packages"
    exit 1
  fi
}
