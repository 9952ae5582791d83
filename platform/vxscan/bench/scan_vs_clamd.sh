#!/bin/sh
# The engine service end to end (vxscan: client library, forked scan-manager
# server, scanner processes, engine stand-in) against clamd on the same files,
# in one run:
#   - the round trip of one small-file scan, cold (a new scanner: its process
#     is forked and connected) and warm (the next scans on it), with the event
#     mask 0x1 and 0xff;
#   - scans per second of many small files with 1 and 4 scanners;
#   - MB/s through a ZIP that deflates 100 MB of data.
# clamd runs with a private configuration (socket, database, temporary files
# and log in a temporary directory, in the foreground) and a database of one
# signature: the MD5 of the EICAR test file as .hdb.  freshclam never runs.
# clamdscan asks it by path (CONTSCAN, MULTISCAN for 4 threads) or passes the
# open file (--fdpass); a short Python client measures its round trip on one
# connection (zIDSESSION, zSCAN).
#
# usage: platform/vxscan/bench/scan_vs_clamd.sh [BUILD_DIR] [SMALL_FILES]
#   BUILD_DIR defaults to build-bench, the optimised build that scripts/bench
#   makes (with vxscan, vxpeers, loader.so, engine.vxm, the plug-ins and the
#   sample bases); SMALL_FILES to 10000.  Wall times come from vxpeers time,
#   the benchmarks' timer.  --help prints this and runs nothing.
set -eu

top=$(cd "$(dirname "$0")/../../.." && pwd)
. "$top/platform/benchkit/script_start.sh"
bench_start "$0" "${1:-}"
count=${2:-10000}
vxscan=$build/bin/vxscan
peers=$build/bin/vxpeers
bench_need "$vxscan" "$peers" "$build/plugins/loader.so" "$build/plugins/engine.vxm" "$build/sample-bases"
if ! command -v clamd >/dev/null || ! command -v clamdscan >/dev/null; then
  echo "installing clamav-daemon and clamdscan" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clamav-daemon clamdscan >/dev/null
fi
for tool in zip python3 bc; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d /tmp/vx_clamd_bench_XXXXXX)
clamd_pid=""
cleanup() {
  if [ -n "$clamd_pid" ]; then kill "$clamd_pid" 2>/dev/null || true; wait "$clamd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# ---- fixtures ------------------------------------------------------------------
mkdir "$work/db" "$work/tmp" "$work/small" "$work/big"
printf '44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n' > "$work/db/eicar.hdb"
# Small clean files: 1 to 4 KiB of random bytes as base64 text each.
python3 - "$work" "$count" <<'EOF'
import base64, os, sys
work, count = sys.argv[1], int(sys.argv[2])
def text(n):
    return base64.encodebytes(os.urandom(n))
with open(os.path.join(work, "one.txt"), "wb") as f:
    f.write(text(1024))
for i in range(count):
    with open(os.path.join(work, "small", "f%d.txt" % i), "wb") as f:
        f.write(text(1024 + (i % 4) * 1024))
EOF
# 100 MB of data, half random (incompressible) and half text, deflated.
head -c 52428800 /dev/urandom > "$work/big/random.bin"
head -c 39321600 /dev/urandom | base64 -w 100 | head -c 52428800 > "$work/big/text.txt"
# The test file goes last: finding it shows that a scanner read the whole archive.
printf 'X5O!P%%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > "$work/eicar.com"
cp "$work/eicar.com" "$work/big/eicar.com"
(cd "$work/big" && zip -q -6 ../big.zip random.bin text.txt eicar.com)
unpacked=$(cat "$work/big/random.bin" "$work/big/text.txt" | wc -c)
packed=$(wc -c < "$work/big.zip")

# ---- clamd -----------------------------------------------------------------------
cat > "$work/clamd.conf" <<EOF
LocalSocket $work/clamd.sock
LocalSocketMode 600
DatabaseDirectory $work/db
TemporaryDirectory $work/tmp
PidFile $work/clamd.pid
LogFile $work/clamd.log
LogSyslog no
Foreground yes
MaxThreads 4
MaxQueue 200
MaxFileSize 2000M
MaxScanSize 2000M
StreamMaxLength 2000M
MaxFiles 100000
MaxRecursion 16
EOF
clamd --config-file="$work/clamd.conf" > "$work/clamd.out" 2>&1 &
clamd_pid=$!
clamdscan --config-file="$work/clamd.conf" --ping 60:1 > /dev/null 2>&1 || {
  echo "clamd did not start:" >&2; cat "$work/clamd.out" >&2; exit 1
}
clam() { clamdscan --config-file="$work/clamd.conf" --no-summary "$@"; }
clam_line="clamdscan --config-file='$work/clamd.conf' --no-summary"

# ---- helpers -----------------------------------------------------------------------
# best of three wall-clock seconds of each shell command, the commands run
# in turn (their output discarded): one line each
best() { "$peers" time --rounds 3 --best "$@"; }
rate() { echo "scale=1; $1 / $2" | bc -l; }
mb() { echo "scale=1; $1 / 1048576 / $2" | bc -l; }
# the median of the numbers on standard input
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# vxscan's benchmark mode: "p50 X" of its round-trip line, "scans/s: X" of its
# first line (the scans alone, after the server has started and loaded bases)
p50() { sed -n 's/.*p50 \([0-9.]*\).*/\1/p'; }
scan_rate() { sed -n 's/.*scans\/s: \([0-9.]*\).*/\1/p'; }
# three vxscan benchmark runs: "WALL RATE" of the run with the shortest wall
# time, RATE being its scan-phase rate
vx_best() {
  b=""
  r=""
  for _ in 1 2 3; do
    t=$("$peers" time --rounds 1 "'$vxscan' -w 120 -B $* > '$work/vx.out'")
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then
      b=$t
      r=$(scan_rate < "$work/vx.out")
    fi
  done
  echo "$b $r"
}

vx() { "$vxscan" -w 120 "$@"; }

# Both must find the test file, also behind 100 MB of archive: check before timing.
vx "$work/eicar.com" | grep -q "FOUND" || { echo "vxscan does not find the test file" >&2; exit 1; }
clam "$work/eicar.com" | grep -q "FOUND" || { echo "clamd does not find the test file" >&2; exit 1; }
vx "$work/big.zip" | grep -q "big.zip/eicar.com: .* FOUND" || { echo "vxscan did not read the archive" >&2; exit 1; }
clam "$work/big.zip" | grep -q "FOUND" || { echo "clamd did not read the archive" >&2; exit 1; }

# ---- round trip of one small file --------------------------------------------------
# vxscan: a fresh scanner's first scan (cold; the median of 9 runs) and the
# median of 2000 scans that follow on the same scanner (warm).  Every scan asks
# for detections (0x1); 0xff asks for every event kind as well.
cold() {
  j=0
  while [ "$j" -lt 9 ]; do vx -B -m "$1" "$work/one.txt" | p50; j=$((j + 1)); done | median
}
vx_cold_1=$(cold 0)
vx_cold_ff=$(cold 0xff)
vx_warm_1=$(vx -B -n 2000 -m 0 "$work/one.txt" | p50)
vx_warm_ff=$(vx -B -n 2000 -m 0xff "$work/one.txt" | p50)
# clamd: a new connection's first scan (cold) and 2000 scans on one session.
clamd_rt=$(python3 - "$work/clamd.sock" "$work/one.txt" <<'EOF'
import socket, sys, time
sock_path, path = sys.argv[1], sys.argv[2]
def cold():
    t0 = time.perf_counter()
    s = socket.socket(socket.AF_UNIX); s.connect(sock_path)
    s.sendall(b"zSCAN " + path.encode() + b"\0")
    reply = b""
    while not reply.endswith(b"\0"):
        chunk = s.recv(4096)
        if not chunk: break
        reply += chunk
    s.close()
    assert reply.endswith(b"OK\0"), reply
    return (time.perf_counter() - t0) * 1000
colds = sorted(cold() for _ in range(9))
s = socket.socket(socket.AF_UNIX); s.connect(sock_path)
s.sendall(b"zIDSESSION\0")
warms = []
buf = b""
for i in range(2000):
    t0 = time.perf_counter()
    s.sendall(b"zSCAN " + path.encode() + b"\0")
    while b"\0" not in buf:
        buf += s.recv(4096)
    reply, buf = buf.split(b"\0", 1)
    warms.append((time.perf_counter() - t0) * 1000)
    assert reply.endswith(b"OK"), reply
s.sendall(b"zEND\0"); s.close()
warms.sort()
print("%.3f %.3f" % (colds[len(colds) // 2], warms[len(warms) // 2]))
EOF
)
clamd_cold=${clamd_rt% *}
clamd_warm=${clamd_rt#* }

# ---- small files -------------------------------------------------------------------
vx_1=$(vx_best -r -j 1 "$work/small")
vx_4=$(vx_best -r -j 4 "$work/small")
t_vx_1=${vx_1% *}
r_vx_1=${vx_1#* }
t_vx_4=${vx_4% *}
r_vx_4=${vx_4#* }
set -- $(best "$clam_line '$work/small'" "$clam_line -m '$work/small'" "$clam_line --fdpass '$work/small'")
t_clam_1=$1 t_clam_4=$2 t_clam_fd=$3

# ---- a 100 MB deflate ZIP ------------------------------------------------------------
set -- $(best "'$vxscan' -w 120 '$work/big.zip'" "$clam_line '$work/big.zip'")
t_vx_big=$1 t_clam_big=$2

# ---- the table -------------------------------------------------------------------------
echo "round trip of one small-file scan (ms, median)"
printf '  %-34s %10s %10s\n' "" cold warm
printf '  %-34s %10s %10s\n' "vxscan, mask 0x1 (detections)" "$vx_cold_1" "$vx_warm_1"
printf '  %-34s %10s %10s\n' "vxscan, mask 0xff (every event)" "$vx_cold_ff" "$vx_warm_ff"
printf '  %-34s %10s %10s\n' "clamd, zSCAN (python, one session)" "$clamd_cold" "$clamd_warm"
echo "$count small files (1-4 KiB), the whole command, best of three"
printf '  %-34s %8.2f s %10s scans/s  (scans alone: %s scans/s)\n' "vxscan -j 1" "$t_vx_1" \
  "$(rate "$count" "$t_vx_1")" "$r_vx_1"
printf '  %-34s %8.2f s %10s scans/s  (scans alone: %s scans/s)\n' "vxscan -j 4" "$t_vx_4" \
  "$(rate "$count" "$t_vx_4")" "$r_vx_4"
printf '  %-34s %8.2f s %10s scans/s\n' "clamdscan (CONTSCAN, 1 thread)" "$t_clam_1" "$(rate "$count" "$t_clam_1")"
printf '  %-34s %8.2f s %10s scans/s\n' "clamdscan -m (MULTISCAN, 4)" "$t_clam_4" "$(rate "$count" "$t_clam_4")"
printf '  %-34s %8.2f s %10s scans/s\n' "clamdscan --fdpass" "$t_clam_fd" "$(rate "$count" "$t_clam_fd")"
echo "deflate ZIP: $((packed / 1048576)) MiB packed, $((unpacked / 1048576)) MiB of data, best of three"
printf '  %-34s %8.2f s %8s MB/s of data %8s MB/s of archive\n' vxscan "$t_vx_big" \
  "$(mb "$unpacked" "$t_vx_big")" "$(mb "$packed" "$t_vx_big")"
printf '  %-34s %8.2f s %8s MB/s of data %8s MB/s of archive\n' clamdscan "$t_clam_big" \
  "$(mb "$unpacked" "$t_clam_big")" "$(mb "$packed" "$t_clam_big")"
echo "(vxscan: a server forked per run, bases loaded, scanners forked; clamd: started once, one signature)"
