# What the benchmark scripts (platform/engine/bench/scan_vs_clamscan.sh,
# platform/vxscan/bench/scan_vs_clamd.sh) share; they source it (sh) with
# `top` set to the top of the checkout.
#
# bench_start SCRIPT [BUILD_DIR]: --help or -h as BUILD_DIR prints the
# script's opening comment and ends it; otherwise sets `build` to BUILD_DIR,
# or to build-bench/ of the checkout, the build that scripts/bench makes.
bench_start() {
  case ${2:-} in
    --help | -h)
      sed -n '2,/^set -eu/p' "$1" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
  esac
  build=${2:-$top/build-bench}
}

# bench_need PATH...: ends the script with status 2 at the first PATH that is
# missing, naming it and the command that makes a build with it.
bench_need() {
  for need in "$@"; do
    [ -e "$need" ] || {
      echo "missing $need: scripts/bench makes a build with it in $top/build-bench" >&2
      exit 2
    }
  done
}
