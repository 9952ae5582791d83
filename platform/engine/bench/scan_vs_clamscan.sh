#!/bin/sh
# Scan speed of the engine stand-in through the binding (vxmtool scan) against
# clamscan on the same files, in one run:
#   - scans per second of many small clean files,
#   - MB/s of a ZIP that deflates 100 MB of data.
# clamscan gets a database of one signature (the MD5 of the EICAR test file
# as .hdb, given with -d; freshclam is never run) and limits high enough to
# read the whole archive.  Timings are wall-clock, best of three runs (vxpeers
# time, the benchmarks' timer).
#
# usage: platform/engine/bench/scan_vs_clamscan.sh [BUILD_DIR] [SMALL_FILES]
#   BUILD_DIR defaults to build-bench, the optimised build that scripts/bench
#   makes (with vxmtool, vxpeers, loader.so, engine.vxm, the plug-ins and the
#   sample bases); SMALL_FILES to 2000.  --help prints this and runs nothing.
set -eu

top=$(cd "$(dirname "$0")/../../.." && pwd)
. "$top/platform/benchkit/script_start.sh"
bench_start "$0" "${1:-}"
count=${2:-2000}
vxmtool=$build/bin/vxmtool
peers=$build/bin/vxpeers
plugins=$build/plugins
bases=$build/sample-bases
bench_need "$vxmtool" "$peers" "$plugins/loader.so" "$plugins/engine.vxm" "$bases/qbr_x.set"
command -v clamscan >/dev/null || { echo "clamscan is not installed (apt-get install clamav)" >&2; exit 2; }
command -v zip >/dev/null || { echo "zip is not installed" >&2; exit 2; }

work=$(mktemp -d /tmp/vx_scan_bench_XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

# One signature: the EICAR test file by its MD5 and size.
printf '44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n' > "$work/eicar.hdb"

# Small clean files: 1 to 4 KiB of text each.
mkdir "$work/small"
i=0
while [ "$i" -lt "$count" ]; do
  head -c $((1024 + (i % 4) * 1024)) /dev/urandom | base64 > "$work/small/f$i.txt"
  i=$((i + 1))
done

# 100 MB of data, half random (incompressible) and half text, deflated.
mkdir "$work/big"
head -c 52428800 /dev/urandom > "$work/big/random.bin"
head -c 39321600 /dev/urandom | base64 -w 100 | head -c 52428800 > "$work/big/text.txt"
(cd "$work/big" && zip -q -6 ../big.zip random.bin text.txt)
unpacked=$(cat "$work/big/random.bin" "$work/big/text.txt" | wc -c)
packed=$(wc -c < "$work/big.zip")

# The two commands, as shell lines and as functions.
vx_line="'$vxmtool' -p '$plugins' scan -b '$bases'"
clam_line="clamscan --no-summary -d '$work/eicar.hdb' --max-filesize=2000M --max-scansize=2000M \
  --max-files=100000 --max-recursion=16"
vx() { eval "$vx_line \"\$@\""; }
clam() { eval "$clam_line \"\$@\""; }
# best of three wall-clock seconds of vx or clam with the arguments given
# (the output discarded)
best() {
  eval "line=\$${1}_line"
  shift
  for word in "$@"; do line="$line '$word'"; done
  "$peers" time --rounds 3 --best "$line"
}

# Both must see the whole archive: check before timing.
vx "$work/big.zip" | grep -q "big.zip/text.txt: OK" || { echo "vxmtool did not read the archive" >&2; exit 1; }

t_vx_small=$(best vx -r "$work/small")
t_clam_small=$(best clam -r "$work/small")
t_vx_big=$(best vx "$work/big.zip")
t_clam_big=$(best clam "$work/big.zip")

rate() { echo "scale=1; $1 / $2" | bc -l; }
mb() { echo "scale=1; $1 / 1048576 / $2" | bc -l; }

echo "small clean files: $count"
printf '  %-10s %8.2f s  %8s files/s\n' vxmtool "$t_vx_small" "$(rate "$count" "$t_vx_small")"
printf '  %-10s %8.2f s  %8s files/s\n' clamscan "$t_clam_small" "$(rate "$count" "$t_clam_small")"
echo "deflate ZIP: $((packed / 1048576)) MiB packed, $((unpacked / 1048576)) MiB of data"
printf '  %-10s %8.2f s  %8s MB/s of data  %8s MB/s of archive\n' vxmtool "$t_vx_big" \
  "$(mb "$unpacked" "$t_vx_big")" "$(mb "$packed" "$t_vx_big")"
printf '  %-10s %8.2f s  %8s MB/s of data  %8s MB/s of archive\n' clamscan "$t_clam_big" \
  "$(mb "$unpacked" "$t_clam_big")" "$(mb "$packed" "$t_clam_big")"
echo "(vxmtool: one process for all files, kernel and plug-ins loaded once; clamscan: one process, one signature)"
