# Sourced by the benches that run the product inside korsandbox: waiting for
# a condition, and a product with settings, korcfgd and signed EICAR
# definitions in place (these need $bin, the build's bin folder, and $here,
# the repository root); outside it, the check that a build holds the
# programs a bench runs.

wait_for() { for _ in $(seq 6000); do eval "$1" && return 0; sleep 0.05; done; return 1; }

# Settings from scripts/product.settings, the decomposer's options file,
# korcfgd running, and definitions
# 20240130.001 holding the EICAR signature installed as the current set.
seed_product_with_eicar_defs() {
  mkdir -p /etc/korvalis/bex /var/tmp /opt/protected
  # The decomposer's options file where the product installs it: without it
  # every scan that may look inside containers fails on each file.
  install -m 0600 "$here/decomposer/dec3.cfg" /etc/korvalis/bex/dec3.cfg
  korcfgpop "$here/scripts/product.settings" >/dev/null 2>&1 || true
  korcfgd
  getent group avdefs >/dev/null || groupadd -r avdefs
  printf '[Korvalis Shared]\nBaseDir=/opt/korvalis\n' > /etc/korvalis/defutils.conf
  mkdir -p /opt/korvalis/virusdefs
  mkdefs --eicar --date 20240130 --revision 1 --sign "$bin/../trust/signer.pem" "$bin/../trust/signer.key" \
    /opt/korvalis/virusdefs/20240130.001 >/dev/null
  printf '[DefDates]\nCurDefs=20240130.001\n' > /opt/korvalis/virusdefs/definfo.dat
}

# The bin folder of build directory $1 on standard output; fails with a
# message when a program of the others ($2...) is not built there.
built_programs() {
  local dir tool
  dir=$(cd "$1/bin" && pwd) || return 1
  shift
  for tool in "$@"; do
    [ -x "$dir/$tool" ] || { echo "build first: $dir/$tool is missing" >&2; return 1; }
  done
  echo "$dir"
}
