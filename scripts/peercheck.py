"""Differential check of the archive readers against the installed archivers.

Run through scripts/peercheck (which checks for python3 first); --help there
and below says what it does.  Standard library only.
"""

import argparse
import binascii
import copy
import hashlib
import multiprocessing
import os
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
from dataclasses import dataclass, field

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

HELP = """\
usage: scripts/peercheck [-n COUNT] [-s SEED] [-j N] [-f FORMATS] [-B BUILD]
                         [--baseline BUILD]... [-o OUTDIR] [--batch N]
                         [--keep-work]
       scripts/peercheck --self-test

Writes seed archives with the archivers that scripts/deps installs (zip, 7z,
bsdtar, jlha levels 0 to 2, arj methods 0 to 4, gcab stored and MSZIP, and
Python's zipfile), each with the EICAR test file beside clean entries.  Its
eicar.com is the EICAR string, a line break and 3 000 bytes of text, which
every packing method packs, so the string stands as it is only in the
stored seeds (zip-store-dir, 7z-store, bsdtar-store, python-store,
jlha-h0-lh0, jlha-h1-lh0, arj-m0, gcab-stored, gcab-stored-last); another
seed that holds it so is left out with a line.  Makes COUNT variants of
them per format, deterministic for a given SEED and COUNT (header fields
changed with their checksums mended, ZIP local and central fields changed
together or alone, single bytes, insertions, deletions, appended and
prepended bytes, truncation, splices of two archives, entries moved,
copied, dropped or taken from another archive, archives in ZIP comments,
cabinets merged into two folders, ...); runs the installed peers on each
(ZIP: unzip, 7z, unar, bsdtar; LZH: lhasa, 7z, unar, bsdtar; ARJ: arj, 7z,
unar; cabinet: cabextract, 7z, unar, bsdtar; bsdtar also reads each
variant from a pipe, as a streaming reader does), each in a fresh empty
directory with a kill bound of 20 s and a file-size limit of 64 MiB, and
looks for the EICAR string in every file they write; then runs `vxmtool
scan` and `vxscan` of BUILD/bin, and with --baseline those of each
baseline build too, over the variants, many files per run, and reads their
lines (the peers run once on a variant, however many baselines scan it).
It first checks that the tools of each build find EICAR in eicar.com
scanned alone.

It prints a table per format:
  variants                 variants made
  peer EICAR               variants from which at least one peer wrote EICAR
    of them EICAR raw      those that hold the EICAR string as it stands (from
                           a stored seed): the engine matches it in the
                           file's own bytes whatever the readers do, so they
                           cannot show a silent clean: they are left out of
                           the rows of silent cleans and of ERROR lines
                           only below, as the stored seeds are left out of
                           the writers' "silent"
  silent cleans            of the others, the ones that `vxmtool scan` or
                           `vxscan` answers with OK lines only (what exit
                           status 0 means for a file scanned alone), split
                           into the documented detection limit and all
                           others.  The limit: no reader takes the file
                           (`vxmtool list` says so) and the file shows why:
                           the first header of a seed it was made from
                           stands whole behind other bytes ("bytes in front
                           of the first header": data in front of an LZH,
                           ARJ or cabinet archive or of a ZIP whose end
                           record does not lead to a directory with a
                           record of a local header), or none stands whole
                           ("a first header other than the seed's").  A
                           file that starts with a seed's first header
                           whole and that no reader takes is among the
                           others ("of which no reader takes it, its first
                           header whole"); the others also by tool
  a peer extracts EICAR, we answer without FOUND
                           of the others, those that a tool answers with
                           ERROR lines only (and neither with OK lines only):
                           the sample configuration's `corruptedaction =
                           skip` passes such a file as it passes an OK one;
                           under it, the classes of their mutations
  EICAR raw in the file, answered without FOUND
                           variants and writers' archives that hold the
                           string as it stands and that a tool answers
                           without FOUND: none while the engine matches it
  answers with ERROR lines (of both tools, to every file)
                           the answers of `vxmtool scan` and of `vxscan` to
                           the variants and writers' archives that hold an
                           ERROR line, and under it per reason, in the
                           tools' words (an answer of two reasons counts in
                           both):
    corrupted              "corrupted" (and "not processed: continued from
                           a missing volume"): damage
    encrypted              "encrypted", "password protected"
    size or object limit   "not processed: size or object limit" (and "not
                           processed: nesting limit"): the engine's limits
    processing error       "processing error"
    other                  any other reason: a scanner that ended ("scanner
                           unavailable"), a file that could not be opened,
                           a time-out, no result
  alarm: answers of a reason other than damage, encryption and limits
                           the answers of a "processing error" or another
                           reason: a tool failed on the file, where damage,
                           encryption and the engine's limits are the
                           file's own.  Must stay 0: a scanner that dies on
                           a file while its server lives on answers so, and
                           would otherwise pass for a damaged archive
  writers' archives        the seeds as the writers made them; of them, the
                           stored ones, those we report with an ERROR line
                           (damaged) and those of the others that a peer
                           takes EICAR from that we answer OK (silent)
  peers-sound variants     variants that every peer extracts with exit
                           status 0 and the same files (peers that fail on
                           the seed, as bsdtar on Deflate64, are not asked);
                           of them, those we report with an ERROR line
                           (candidates for false damage, to be sorted out:
                           the peers also pass over bytes after an archive's
                           end, which we call damage but for padding), and
                           under it their classes
  detections lost against the baseline
                           with --baseline: variants and writers' archives
                           that a tool of the baseline answers FOUND and the
                           same tool of BUILD without FOUND; under it, their
                           classes
  detections gained against the baseline
                           with --baseline: the other way round
  detections lost against BASELINE, detections gained against BASELINE
                           with --baseline given several times: the two
                           rows above for each baseline, counted apart,
                           BASELINE named by the last directories of its
                           path, as few as tell the baselines apart
                           ("base-54d09fb/build")
  the tools disagree       variants that the two tools answer differently
  no answer from a tool    variants a tool printed no line for, or that a
                           tool's run was stopped on (a hang)
  PEER wrote EICAR         the variants each peer wrote EICAR from
  PEER killed              the variants a peer was stopped on at 20 s
  variants digest          of the variants' bytes: the same for the same
                           SEED, COUNT and seeds

A class says what a mutation changed: a field, named without its entry's
key ("field central.csize"; fields changed together are joined by "+"), a
byte of a field or anywhere, bytes inserted, deleted, appended or
prepended, a truncation, another archive spliced, appended or prepended,
an entry taken from another archive, copied, swapped or dropped, and the
format's own changes.  A variant of two mutations counts in both classes.

Each finding is written into OUTDIR (default ./peercheck-out) as soon as
its batch is checked, so that an interrupted run keeps it, beside a text
file NAME.txt that names the seeds, the mutation that made it and its
class, what each peer wrote and what the tools answered:
OUTDIR/silent-clean/, OUTDIR/silent-clean-limit/, OUTDIR/error-only/,
OUTDIR/error-alarm/ (the answers of the alarm row), OUTDIR/raw-not-found/,
OUTDIR/writer-damaged/, OUTDIR/peers-sound-damaged/ and
OUTDIR/lost-against-baseline/ (with several baselines,
OUTDIR/lost-against-baseline/BASELINE/ for each baseline the file's
detection is lost against, and NAME.txt names every one of them); the
files of silent-clean/, error-alarm/, raw-not-found/ and
lost-against-baseline/ are also named on standard error.  OUTDIR/table.txt holds the table (after an interrupt, of the
variants checked by then), OUTDIR/seeds/ the seed archives.

options:
  -n COUNT      variants per format (default 1000)
  -s SEED       seed of the variants (default 1)
  -j N          N workers, each checking a batch of variants (default 3)
  -f FORMATS    comma-separated subset of zip,lzh,arj,cab (default all)
  -B BUILD      build directory holding bin/vxmtool and bin/vxscan and
                the plug-ins (default build/ of the source tree, which
                `scripts/run` makes; `cmake --build BUILD --target
                runtime` builds what is needed)
  --baseline BUILD
                another build directory, as -B (an older commit's), whose
                tools scan the same variants: the rows of detections lost
                and gained against it; may be given several times, the
                builds of all of them scanning the variants of one run
  -o OUTDIR     where the findings go (default ./peercheck-out), a
                directory that can be written or made; its old findings
                are removed
  --batch N     variants per run of the tools (default 100)
  --keep-work   keep the working directory (under $TMPDIR) and say where
  --self-test   run the check's own tests (the reasons of the answers and
                their rows, the filing of silent cleans under the limit,
                the rows and findings of each baseline, the arguments
                refused), which need no archiver and no build, and exit
                with their status

An argument that the run cannot take (a format that does not exist, a
build directory without the tools, of -B or of any --baseline, a baseline
given twice, an OUTDIR that is a file or cannot be written) gets a line
naming it, each of them, before anything is run.

Speed: one worker checks about 3 variants a second (the peers' start-ups
dominate, unar's most); 2 000 variants of each of the four formats, with
--baseline, took 5 minutes with -j 3 on an 8-core machine that others
shared.

It is no test of the build: the peers differ between systems and versions,
and what they take from a damaged archive is theirs to decide.  Exit status
0 when it ran (whatever it found), 2 when it could not (or could not write a
finding: after the table of what it checked), 130 when it was interrupted
(after the table of what it checked).
"""

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
FORMATS = ("zip", "lzh", "arj", "cab")
EXT = {"zip": ".zip", "lzh": ".lzh", "arj": ".arj", "cab": ".cab"}
PEERS = {
    "zip": ("unzip", "7z", "unar", "bsdtar", "bsdtar-pipe"),
    "lzh": ("lhasa", "7z", "unar", "bsdtar", "bsdtar-pipe"),
    "arj": ("arj", "7z", "unar"),
    "cab": ("cabextract", "7z", "unar", "bsdtar", "bsdtar-pipe"),
}
PEER_SECONDS = 20
PEER_FILE_LIMIT = 64 << 20
TOOL_SECONDS = 900
# Every input file is dated so, and so is an ARJ main header, so that the
# seeds come out the same byte for byte on every run.
FIXED_TIME = 1577934246  # 2020-01-02 03:04:06 UTC, an even second for DOS dates


def die(msg):
    print("peercheck: " + msg, file=sys.stderr)
    sys.exit(2)


# ---------------------------------------------------------------- processes


def set_limits():
    """Limits that every process this one starts inherits: no file larger
    than PEER_FILE_LIMIT (subprocess gives SIGXFSZ its default back, so a
    peer ends there), no core files."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (PEER_FILE_LIMIT, PEER_FILE_LIMIT))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


_RUNNING = None  # the process group that run() waits for


def run(argv, cwd=None, stdin_bytes=None, seconds=PEER_SECONDS):
    """Runs argv in a process group of its own; after `seconds` the group
    gets SIGTERM (our tools remove what they made), then SIGKILL.  Returns
    (exit status or None when it was stopped, stdout, stderr)."""
    global _RUNNING
    p = subprocess.Popen(
        argv,
        cwd=cwd,
        stdin=subprocess.PIPE if stdin_bytes is not None else subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    _RUNNING = p.pid
    try:
        out, err = p.communicate(input=stdin_bytes, timeout=seconds)
        return p.returncode, out, err
    except subprocess.TimeoutExpired:
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                out, err = p.communicate(timeout=5)
                return None, out, err
            except subprocess.TimeoutExpired:
                pass
        # Something outside the group holds the pipes: leave them to it.
        p.stdout.close()
        p.stderr.close()
        p.wait()
        return None, b"", b""
    finally:
        _RUNNING = None


def _stop_worker(signum, frame):
    """A worker that the pool ends takes the group it waits for with it."""
    if _RUNNING is not None:
        try:
            os.killpg(_RUNNING, signal.SIGTERM)
        except ProcessLookupError:
            pass
    os._exit(1)


# ---------------------------------------------------------------- checksums


def crc16(data):
    """CRC-16 of LZH headers and entries (reflected 0x8005, start 0)."""
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def cab_checksum(data, seed):
    s = seed
    n = len(data) // 4 * 4
    for (w,) in struct.iter_unpack("<I", data[:n]):
        s ^= w
    tail = data[n:]
    t = 0
    for b in tail:
        t = (t << 8) | b
    return s ^ t


def mend(buf, sums):
    """Recomputes the header checksums recorded for a layout over buf."""
    width = {"sum8": 1, "crc16": 2, "crc32": 4, "cab": 4}
    for kind, start, end, store in sums:
        if end > len(buf) or store + width[kind] > len(buf):
            continue
        if kind == "sum8":
            buf[store] = sum(buf[start:end]) & 0xFF
        elif kind == "crc16":
            buf[store : store + 2] = b"\0\0"
            struct.pack_into("<H", buf, store, crc16(buf[start:end]))
        elif kind == "crc32":
            struct.pack_into("<I", buf, store, binascii.crc32(buf[start:end]) & 0xFFFFFFFF)
        elif kind == "cab":
            # start: the block; end: the end of its data; the block's sizes
            # follow its checksum and its reserve comes before the data.
            data_start = end - struct.unpack_from("<H", buf, start + 4)[0]
            if data_start < start + 8:
                continue
            s = cab_checksum(bytes(buf[data_start:end]), 0)
            struct.pack_into("<I", buf, start, cab_checksum(bytes(buf[start + 4 : start + 8]), s))


# ---------------------------------------------------------------- layouts
#
# A parsed archive is a list of chunks (a header with its data, a directory
# record, an end record, bytes between them).  Each chunk knows its fields
# and checksums relative to its start; a layout of chunks is joined by the
# format's fix-up, which sets the offsets, counts and sizes that point
# between chunks, so that chunks can be moved, copied, dropped or taken from
# another archive and the rest stays consistent.


class Chunk:
    def __init__(self, kind, data, key=None, fields=(), sums=(), meta=None):
        self.kind = kind
        self.data = bytearray(data)
        self.key = key
        self.fields = list(fields)  # (name, offset, width, kind)
        self.sums = list(sums)  # (kind, start, end, store), relative
        self.meta = dict(meta or {})


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


class Layout:
    """The bytes of joined chunks with their fields and checksums."""

    def __init__(self):
        self.buf = bytearray()
        self.fields = []  # (name, offset, width, kind)
        self.sums = []
        self.bounds = [0]

    def add(self, chunk):
        """Appends a chunk; its fields are named KIND[KEY].FIELD."""
        prefix = chunk.kind + ("[%s]" % chunk.key if chunk.key else "") + "."
        at = len(self.buf)
        self.buf += chunk.data
        for name, off, width, kind in chunk.fields:
            self.fields.append((prefix + name, at + off, width, kind))
        for kind, s, e, st in chunk.sums:
            self.sums.append((kind, at + s, at + e, at + st))
        self.bounds.append(len(self.buf))
        return at


def join(fmt, chunks, base=0):
    lay = Layout()
    FIXUP[fmt](chunks, lay, base)
    return lay


def fixup_plain(chunks, lay, base):
    for c in chunks:
        lay.add(c)


# ZIP ----------------------------------------------------------------------

ZIP_LOCAL = ((4, 2, "version", "version"), (6, 2, "flags", "flags"), (8, 2, "method", "method"),
             (10, 2, "time", "time"), (12, 2, "date", "time"), (14, 4, "crc", "crc"),
             (18, 4, "csize", "size"), (22, 4, "usize", "size"), (26, 2, "nlen", "length"),
             (28, 2, "xlen", "length"))
ZIP_CENTRAL = ((4, 2, "made", "version"), (6, 2, "version", "version"), (8, 2, "flags", "flags"),
               (10, 2, "method", "method"), (12, 2, "time", "time"), (14, 2, "date", "time"),
               (16, 4, "crc", "crc"), (20, 4, "csize", "size"), (24, 4, "usize", "size"),
               (28, 2, "nlen", "length"), (30, 2, "xlen", "length"), (32, 2, "clen", "length"),
               (34, 2, "disk", "count"), (36, 2, "iattr", "flags"), (38, 4, "eattr", "flags"),
               (42, 4, "offset", "offset"))
ZIP_END = ((4, 2, "disk", "count"), (6, 2, "cddisk", "count"), (8, 2, "disk_entries", "count"),
           (10, 2, "entries", "count"), (12, 4, "cdsize", "size"), (16, 4, "cdoffset", "offset"),
           (20, 2, "clen", "length"))
# The fields that a local header and its directory record both hold.
ZIP_PAIRED = ("flags", "method", "time", "date", "crc", "csize", "usize", "name")
SIG_LOCAL, SIG_CENTRAL, SIG_END, SIG_DD = b"PK\3\4", b"PK\1\2", b"PK\5\6", b"PK\7\x08"


def zip_fields(table, nlen, name_at):
    f = [(n, o, w, k) for o, w, n, k in table]
    if nlen:
        f.append(("name", name_at, nlen, "name"))
    return f


def parse_zip(d):
    ends = [i for i in range(len(d) - 22, -1, -1) if d[i : i + 4] == SIG_END]
    end = next((i for i in ends if i + 22 + u16(d, i + 20) == len(d)), ends[0] if ends else None)
    if end is None:
        return None
    count, cdsize, cdoff = u16(d, end + 10), u32(d, end + 12), u32(d, end + 16)
    records, pos = [], cdoff
    for _ in range(count):
        if d[pos : pos + 4] != SIG_CENTRAL:
            return None
        n = 46 + u16(d, pos + 28) + u16(d, pos + 30) + u16(d, pos + 32)
        records.append((pos, n))
        pos += n
    if pos != cdoff + cdsize:
        return None
    entries = []
    for k, (cpos, _) in enumerate(records):
        loff = u32(d, cpos + 42)
        if d[loff : loff + 4] != SIG_LOCAL:
            return None
        hdr = 30 + u16(d, loff + 26) + u16(d, loff + 28)
        size = u32(d, cpos + 20)
        stop = loff + hdr + size
        dd = 0
        if u16(d, loff + 6) & 8:
            dd = 16 if d[stop : stop + 4] == SIG_DD else 12
        entries.append((loff, hdr, size, dd, k))
    chunks = []
    pos = 0
    for loff, hdr, size, dd, k in sorted(entries):
        if loff < pos:
            return None
        if loff > pos:
            chunks.append(Chunk("gap", d[pos:loff]))
        c = Chunk("local", d[loff : loff + hdr + size + dd], "e%d" % k, zip_fields(ZIP_LOCAL, u16(d, loff + 26), 30))
        c.fields.append(("data", hdr, min(size, 64), "data"))
        if dd:
            o = hdr + size + (4 if dd == 16 else 0)
            c.fields += [("dd.crc", o, 4, "crc"), ("dd.csize", o + 4, 4, "size"), ("dd.usize", o + 8, 4, "size")]
        chunks.append(c)
        pos = loff + hdr + size + dd
    if cdoff < pos:
        return None
    if cdoff > pos:
        chunks.append(Chunk("gap", d[pos:cdoff]))
    for k, (cpos, n) in enumerate(records):
        chunks.append(Chunk("central", d[cpos : cpos + n], "e%d" % k, zip_fields(ZIP_CENTRAL, u16(d, cpos + 28), 46)))
    if end > cdoff + cdsize:
        chunks.append(Chunk("gap", d[cdoff + cdsize : end]))
    clen = u16(d, end + 20)
    chunks.append(Chunk("end", d[end : end + 22 + clen], None, [(n, o, w, k) for o, w, n, k in ZIP_END]))
    if end + 22 + clen < len(d):
        chunks.append(Chunk("tail", d[end + 22 + clen :]))
    return chunks


def fixup_zip(chunks, lay, base):
    """Points each directory record at its entry's local header (the first of
    that key), and the end record at the directory; an end record whose
    comment is another archive gets that archive, its offsets counted from
    the file's start or from the comment's."""
    at, where, local_at = 0, {}, {}
    for c in chunks:
        if c.kind == "end" and "inner" in c.meta:
            c.data = c.data[:22]
        where[id(c)] = at
        if c.kind == "local":
            local_at.setdefault(c.key, at)
        at += len(c.data)
    centrals = [c for c in chunks if c.kind == "central"]
    cdsize = sum(len(c.data) for c in centrals)
    for c in chunks:
        if c.kind == "central" and c.key in local_at:
            struct.pack_into("<I", c.data, 42, (base + local_at[c.key]) & 0xFFFFFFFF)
        if c.kind == "end":
            cd = where[id(centrals[0])] if centrals else where[id(c)]
            struct.pack_into("<HHII", c.data, 8, len(centrals), len(centrals), cdsize, (base + cd) & 0xFFFFFFFF)
    for c in chunks:
        start = lay.add(c)
        if c.kind == "end" and "inner" in c.meta:
            inner_chunks, from_file = c.meta["inner"]
            inner = join("zip", inner_chunks, base + start + 22 if from_file else 0)
            struct.pack_into("<H", lay.buf, start + 20, len(inner.buf) & 0xFFFF)
            lay.buf += inner.buf
            for name, off, width, kind in inner.fields:
                lay.fields.append(("comment." + name, start + 22 + off, width, kind))
            lay.bounds += [start + 22 + b for b in inner.bounds]
        elif c.kind == "end":
            struct.pack_into("<H", lay.buf, start + 20, (len(c.data) - 22) & 0xFFFF)


# LZH ----------------------------------------------------------------------

LZH_METHODS = [b"-lh0-", b"-lh1-", b"-lh4-", b"-lh5-", b"-lh6-", b"-lh7-", b"-lhd-", b"-lzs-", b"-lz4-",
               b"-lz5-", b"-lh2-", b"-lh3-", b"-lh8-", b"-pm0-", b"-lhx-"]


def lzh_entry(d, pos):
    """The chunk of the LZH entry at pos, or None."""
    if pos + 22 > len(d):
        return None
    level = d[pos + 20]
    f = [("method", 2, 5, "lzhmethod"), ("packed", 7, 4, "size"), ("original", 11, 4, "size"),
         ("time", 15, 4, "time"), ("attr", 19, 1, "flags"), ("level", 20, 1, "version")]
    sums = []
    if level in (0, 1):
        hs = d[pos]
        if hs < 22:
            return None
        f += [("hsize", 0, 1, "length"), ("checksum", 1, 1, "crc"), ("nlen", 21, 1, "length")]
        nlen = d[pos + 21]
        if nlen:
            f.append(("name", 22, nlen, "name"))
        f.append(("crc", 22 + nlen, 2, "crc"))
        sums.append(("sum8", 2, 2 + hs, 1))
        end = pos + 2 + hs
        packed = u32(d, pos + 7)
        if level == 1:
            f.append(("ext0", hs, 2, "length"))
            nxt, p = u16(d, pos + hs), end
            while nxt:
                if nxt < 3 or p + nxt > len(d):
                    return None
                f.append(("ext@%d.type" % (p - pos), p - pos, 1, "flags"))
                f.append(("ext@%d.next" % (p - pos), p - pos + nxt - 2, 2, "length"))
                packed -= nxt
                nxt, p = u16(d, p + nxt - 2), p + nxt
            end = p
        stop = end + packed
    elif level == 2:
        total = u16(d, pos)
        f += [("hsize", 0, 2, "length"), ("crc", 21, 2, "crc"), ("os", 23, 1, "flags"), ("ext0", 24, 2, "length")]
        nxt, p = u16(d, pos + 24), pos + 26
        while nxt:
            if nxt < 3 or p + nxt > pos + total:
                return None
            f.append(("ext@%d.type" % (p - pos), p - pos, 1, "flags"))
            if d[p] == 0:
                sums.append(("crc16", 0, total, p - pos + 1))
                f.append(("hcrc", p - pos + 1, 2, "crc"))
            elif d[p] in (1, 2):
                f.append(("ext@%d.text" % (p - pos), p - pos + 1, nxt - 3, "name"))
            f.append(("ext@%d.next" % (p - pos), p - pos + nxt - 2, 2, "length"))
            nxt, p = u16(d, p + nxt - 2), p + nxt
        stop = pos + total + u32(d, pos + 7)
    else:
        return None
    if stop > len(d):
        return None
    return Chunk("entry", d[pos:stop], None, f, sums)


def parse_lzh(d):
    chunks, pos, k = [], 0, 0
    while pos < len(d) and d[pos] != 0:
        c = lzh_entry(d, pos)
        if c is None:
            return None
        c.key = "e%d" % k
        chunks.append(c)
        pos += len(c.data)
        k += 1
    if pos < len(d):
        chunks.append(Chunk("end", d[pos : pos + 1]))
        if pos + 1 < len(d):
            chunks.append(Chunk("tail", d[pos + 1 :]))
    return chunks


# ARJ ----------------------------------------------------------------------

ARJ_FIELDS = ((2, 2, "bsize", "length"), (4, 1, "first_size", "length"), (5, 1, "version", "version"),
              (6, 1, "min_version", "version"), (7, 1, "host", "flags"), (8, 1, "flags", "flags"),
              (9, 1, "method", "method"), (10, 1, "type", "flags"), (12, 4, "time", "time"),
              (16, 4, "csize", "size"), (20, 4, "osize", "size"), (24, 4, "crc", "crc"),
              (28, 2, "spec_pos", "offset"), (30, 2, "mode", "flags"), (32, 2, "host_data", "flags"))


def arj_header(d, pos, is_main):
    """The chunk of the ARJ header at pos with its extended headers and, for
    an entry, its data; None when it does not parse."""
    if d[pos : pos + 2] != b"\x60\xea" or pos + 4 > len(d):
        return None
    bs = u16(d, pos + 2)
    if bs == 0:
        return Chunk("end", d[pos : pos + 4], None, [("bsize", 2, 2, "length")])
    if pos + 4 + bs + 6 > len(d):
        return None
    first = d[pos + 4]
    f = [(n, o, w, k) for o, w, n, k in ARJ_FIELDS if o < 4 + first or o < 5]
    name_end = d.find(b"\0", pos + 4 + first, pos + 4 + bs)
    if name_end < 0:
        return None
    if name_end > pos + 4 + first:
        f.append(("name", 4 + first, name_end - pos - 4 - first, "name"))
    sums = [("crc32", 4, 4 + bs, 4 + bs)]
    f.append(("hcrc", 4 + bs, 4, "crc"))
    p = pos + 8 + bs
    while True:
        if p + 2 > len(d):
            return None
        xs = u16(d, p)
        f.append(("ext@%d" % (p - pos), p - pos, 2, "length"))
        if xs == 0:
            p += 2
            break
        if p + 2 + xs + 4 > len(d):
            return None
        sums.append(("crc32", p - pos + 2, p - pos + 2 + xs, p - pos + 2 + xs))
        p += 2 + xs + 4
    if not is_main:
        p += u32(d, pos + 16)
        if p > len(d):
            return None
    return Chunk("main" if is_main else "entry", d[pos:p], None, f, sums)


def parse_arj(d):
    main = arj_header(d, 0, True)
    if main is None:
        return None
    main.key = "main"
    chunks, pos, k = [main], len(main.data), 0
    while pos < len(d):
        c = arj_header(d, pos, False)
        if c is None:
            return None
        chunks.append(c)
        pos += len(c.data)
        if c.kind == "end":
            break
        c.key = "e%d" % k
        k += 1
    if pos < len(d):
        chunks.append(Chunk("tail", d[pos:]))
    return chunks


# Cabinet -------------------------------------------------------------------

CAB_HEADER = ((4, 4, "reserved1", "size"), (8, 4, "size", "size"), (12, 4, "reserved2", "size"),
              (16, 4, "files_offset", "offset"), (20, 4, "reserved3", "size"), (24, 2, "version", "cabversion"),
              (26, 2, "folders", "count"), (28, 2, "files", "count"), (30, 2, "flags", "flags"),
              (32, 2, "set_id", "count"), (34, 2, "index", "count"))


def cab_header_chunk(raw36, reserve, names):
    """raw36: the fixed header; reserve: (header reserve bytes, folder reserve
    size, block reserve size) or None; names: (prev, prev disk, next, next
    disk), None for a pair the flags do not announce."""
    flags = u16(raw36, 30) & ~7
    tail = b""
    fields = [(n, o, w, k) for o, w, n, k in CAB_HEADER]
    if reserve is not None:
        flags |= 4
        hr, fr, br = reserve
        tail += struct.pack("<HBB", len(hr), fr, br) + hr
        fields += [("header_reserve", 36, 2, "size"), ("folder_reserve", 38, 1, "size"), ("block_reserve", 39, 1, "size")]
    if names[0] is not None:
        flags |= 1
        tail += names[0] + b"\0" + names[1] + b"\0"
    if names[2] is not None:
        flags |= 2
        tail += names[2] + b"\0" + names[3] + b"\0"
    raw = bytearray(raw36)
    struct.pack_into("<H", raw, 30, flags)
    return Chunk("header", bytes(raw) + tail, None, fields, meta={"reserve": reserve, "names": names})


def cstr(d, pos):
    e = d.find(b"\0", pos)
    if e < 0:
        raise ValueError
    return d[pos:e], e + 1


def parse_cab(d):
    try:
        if d[:4] != b"MSCF" or len(d) < 36:
            return None
        flags, nfold, nfile = u16(d, 30), u16(d, 26), u16(d, 28)
        pos, reserve, names = 36, None, [None] * 4
        fr = br = 0
        if flags & 4:
            hr_len, fr, br = struct.unpack_from("<HBB", d, 36)
            reserve = (d[40 : 40 + hr_len], fr, br)
            pos = 40 + hr_len
        if flags & 1:
            names[0], pos = cstr(d, pos)
            names[1], pos = cstr(d, pos)
        if flags & 2:
            names[2], pos = cstr(d, pos)
            names[3], pos = cstr(d, pos)
        chunks = [cab_header_chunk(d[:36], reserve, tuple(names))]
        if bytes(chunks[0].data) != d[:pos]:
            return None
        folders = []
        for k in range(nfold):
            c = Chunk("folder", d[pos : pos + 8 + fr], "f%d" % k,
                      [("start", 0, 4, "offset"), ("blocks", 4, 2, "count"), ("method", 6, 2, "cabmethod")])
            folders.append(c)
            pos += 8 + fr
        chunks += folders
        if u32(d, 16) != pos:
            return None
        for k in range(nfile):
            name, e = cstr(d, pos + 16)
            fi = u16(d, pos + 8)
            chunks.append(Chunk("file", d[pos:e], "r%d" % k,
                                [("size", 0, 4, "size"), ("folder_offset", 4, 4, "size"), ("folder", 8, 2, "folder"),
                                 ("date", 10, 2, "time"), ("time", 12, 2, "time"), ("attribs", 14, 2, "flags"),
                                 ("name", 16, len(name), "name")],
                                meta={"folder": "f%d" % fi if fi < nfold else fi}))
            pos = e
        for k, fc in enumerate(folders):
            at, n = u32(fc.data, 0), u16(fc.data, 4)
            if at != pos:
                return None
            for b in range(n):
                size = u16(d, pos + 4)
                end = pos + 8 + br + size
                chunks.append(Chunk("data", d[pos:end], "f%d.b%d" % (k, b),
                                    [("csum", 0, 4, "crc"), ("packed", 4, 2, "size"), ("unpacked", 6, 2, "size")],
                                    [("cab", 0, end - pos, 0)] if u32(d, pos) else [], meta={"folder": "f%d" % k}))
                pos = end
        if pos < len(d):
            chunks.append(Chunk("tail", d[pos:]))
        if u32(d, 8) != pos:
            return None
        return chunks
    except (ValueError, struct.error, IndexError):
        return None


def fixup_cab(chunks, lay, base):
    folders = [c for c in chunks if c.kind == "folder"]
    files = [c for c in chunks if c.kind == "file"]
    index = {}
    for k, c in enumerate(folders):
        index.setdefault(c.key, k)
    offsets, at = {}, 0
    for c in chunks:
        offsets.setdefault(id(c), at)
        at += len(c.data)
    size = sum(len(c.data) for c in chunks if c.kind != "tail")
    first_file = next((offsets[id(c)] for c in files), offsets[id(folders[-1])] + len(folders[-1].data) if folders else 36)
    for c in chunks:
        if c.kind == "header":
            struct.pack_into("<I", c.data, 8, size)
            struct.pack_into("<I", c.data, 16, first_file)
            struct.pack_into("<HH", c.data, 26, len(folders), len(files))
        elif c.kind == "folder":
            blocks = [b for b in chunks if b.kind == "data" and b.meta["folder"] == c.key]
            if blocks:
                struct.pack_into("<IH", c.data, 0, offsets[id(blocks[0])], len(blocks))
        elif c.kind == "file":
            f = c.meta["folder"]
            struct.pack_into("<H", c.data, 8, index.get(f, 0) if isinstance(f, str) else f)
    for c in chunks:
        lay.add(c)


FIXUP = {"zip": fixup_zip, "lzh": fixup_plain, "arj": fixup_plain, "cab": fixup_cab}
PARSE = {"zip": parse_zip, "lzh": parse_lzh, "arj": parse_arj, "cab": parse_cab}
ENTRY_KIND = {"zip": "local", "lzh": "entry", "arj": "entry", "cab": "file"}
SIGNATURE = {"zip": (SIG_LOCAL, SIG_END), "lzh": (b"-lh0-", b"-lh5-"), "arj": (b"\x60\xea",), "cab": (b"MSCF",)}


# ---------------------------------------------------------------- seeds


def clean_text(n, k):
    r = random.Random("clean%d" % k)
    words = ["archive", "entry", "header", "offset", "reader", "volume", "folder", "block", "window"]
    out = []
    while sum(len(w) + 1 for w in out) < n:
        out.append(r.choice(words) + ("\n" if r.random() < 0.1 else ""))
    return " ".join(out).encode()[:n]


def clean_binary(n, k):
    r = random.Random("binary%d" % k)
    return bytes(r.randrange(256) if r.random() < 0.3 else 0x41 + (i % 7) for i in range(n))


def eicar_file():
    """EICAR, a line break and text: a file that every packing method packs,
    so that the EICAR string stands in a seed's bytes only where the seed
    stores it (the engine matches it anywhere in an object's bytes)."""
    return EICAR + b"\n" + clean_text(3000, 4)


def write_inputs(d):
    files = {
        "clean1.txt": clean_text(4000, 1),
        "eicar.com": eicar_file(),
        "clean2.bin": clean_binary(2500, 2),
        "empty.txt": b"",
        "sub/nested.txt": clean_text(700, 3),
    }
    for name, data in files.items():
        p = os.path.join(d, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    for root, dirs, names in os.walk(d):
        for n in names + dirs:
            os.utime(os.path.join(root, n), (FIXED_TIME, FIXED_TIME))
    os.utime(d, (FIXED_TIME, FIXED_TIME))


MIDDLE = ["clean1.txt", "eicar.com", "clean2.bin"]
FIRST = ["eicar.com", "clean1.txt", "empty.txt"]
LAST = ["clean1.txt", "clean2.bin", "sub/nested.txt", "eicar.com"]


def py_zip(out, names, method, comment=b""):
    with zipfile.ZipFile(out, "w", method) as z:
        for n in names:
            with open(n, "rb") as f:
                z.writestr(zipfile.ZipInfo(n, (2020, 1, 2, 3, 4, 6)), f.read(), compress_type=method)
        z.comment = comment


# (format, seed name, writer, how it is made); zip writes to a pipe (`| cat`)
# as a streaming writer does, with data descriptors; a command's OUT is the seed's
# path, a list is run in the input directory, a string through the shell, a
# tuple names Python's zipfile and py_zip's arguments.  bsdtar takes its
# files from an mtree description (@MTREE) of the names given last, which
# dates them: it would store the change and access times of the files, which
# no run can fix.
SEEDS = [
    ("zip", "zip-deflate", "zip", ["zip", "-X", "-q", "OUT"] + MIDDLE),
    ("zip", "zip-store-dir", "zip", ["zip", "-X", "-q", "-0", "-r", "OUT", "sub", "eicar.com", "clean1.txt"]),
    ("zip", "zip-pipe", "zip", "zip -X -q - eicar.com clean1.txt clean2.bin | cat > OUT"),
    ("zip", "zip-comment", "zip", "printf 'a comment\\n' | zip -X -q -z OUT clean1.txt clean2.bin eicar.com"),
    ("zip", "zip-pipe-comment-4075", "zip",
     "head -c 4075 /dev/zero | tr '\\0' c | zip -X -q -z - clean1.txt eicar.com | cat > OUT"),
    ("zip", "7z-deflate", "7z", ["7z", "a", "-tzip", "-mtc=off", "-bd", "-bso0", "OUT"] + MIDDLE),
    ("zip", "7z-store", "7z", ["7z", "a", "-tzip", "-mx=0", "-mtc=off", "-bd", "-bso0", "OUT"] + FIRST),
    ("zip", "7z-deflate64", "7z", ["7z", "a", "-tzip", "-mm=Deflate64", "-mtc=off", "-bd", "-bso0", "OUT"] + LAST),
    ("zip", "bsdtar-file", "bsdtar", ["bsdtar", "--format", "zip", "-cf", "OUT", "@MTREE"], MIDDLE),
    ("zip", "bsdtar-store", "bsdtar", ["bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf", "OUT",
                                      "@MTREE"], LAST),
    ("zip", "bsdtar-pipe", "bsdtar", "bsdtar --format zip -cf - @MTREE > OUT", FIRST),
    ("zip", "python-deflate", "python", ("zipfile", MIDDLE, zipfile.ZIP_DEFLATED, b"")),
    ("zip", "python-store", "python", ("zipfile", LAST, zipfile.ZIP_STORED, b"comment")),
    ("lzh", "jlha-h0-lh5", "jlha", ["jlha", "-a0o5q", "OUT"] + MIDDLE),
    ("lzh", "jlha-h1-lh6", "jlha", ["jlha", "-a1o6q", "OUT"] + LAST),
    ("lzh", "jlha-h2-lh7", "jlha", ["jlha", "-a2o7q", "OUT"] + FIRST),
    ("lzh", "jlha-h0-lh0", "jlha", ["jlha", "-a0zq", "OUT"] + FIRST),
    ("lzh", "jlha-h1-lh0", "jlha", ["jlha", "-a1zq", "OUT"] + MIDDLE),
    ("lzh", "jlha-h2-lh5", "jlha", ["jlha", "-a2o5q", "OUT"] + LAST),
    ("arj", "arj-m0", "arj", ["arj", "a", "-m0", "-y", "-i", "OUT"] + MIDDLE),
    ("arj", "arj-m1", "arj", ["arj", "a", "-m1", "-y", "-i", "OUT"] + FIRST),
    ("arj", "arj-m2", "arj", ["arj", "a", "-m2", "-y", "-i", "OUT"] + LAST),
    ("arj", "arj-m3", "arj", ["arj", "a", "-m3", "-y", "-i", "OUT"] + MIDDLE),
    ("arj", "arj-m4", "arj", ["arj", "a", "-m4", "-y", "-i", "OUT"] + LAST),
    ("cab", "gcab-stored", "gcab", ["gcab", "-c", "OUT"] + MIDDLE),
    ("cab", "gcab-mszip", "gcab", ["gcab", "-cz", "OUT"] + MIDDLE),
    ("cab", "gcab-mszip-first", "gcab", ["gcab", "-cz", "OUT"] + FIRST),
    ("cab", "gcab-stored-last", "gcab", ["gcab", "-c", "OUT"] + LAST),
]
# The seeds that store eicar.com as it stands.  The engine matches EICAR in
# their own bytes whatever the reader does, so they and the variants that
# keep the string whole cannot show a silent clean; every other seed must
# pack it.
STORED = {"zip-store-dir", "7z-store", "bsdtar-store", "python-store", "jlha-h0-lh0", "jlha-h1-lh0", "arj-m0",
          "gcab-stored", "gcab-stored-last"}


def dos_time(t):
    tm = time.gmtime(t)
    return ((tm.tm_year - 1980) << 25 | tm.tm_mon << 21 | tm.tm_mday << 16 | tm.tm_hour << 11 | tm.tm_min << 5
            | tm.tm_sec // 2)


def normalize_arj(path):
    """arj dates its main header with the time of the run, and every header
    with the access and creation times of the files and a random byte (the
    garble modifier of an entry that is not garbled); the seed gets fixed
    ones instead, with the header CRCs mended."""
    with open(path, "rb") as f:
        d = f.read()
    chunks = parse_arj(d)
    if chunks is None:
        return
    fixed = dos_time(FIXED_TIME)
    for c in chunks:
        if c.kind not in ("main", "entry"):
            continue
        first = c.data[4]
        c.data[11] = 0
        if c.kind == "main":
            struct.pack_into("<II", c.data, 12, fixed, fixed)
        elif first >= 42:
            struct.pack_into("<II", c.data, 38, fixed, fixed)
    lay = join("arj", chunks)
    mend(lay.buf, lay.sums)
    with open(path, "wb") as f:
        f.write(lay.buf)


def make_seed(args):
    fmt, name, writer, how, work = args[:5]
    inputs = os.path.join(work, "in-" + name)
    shutil.rmtree(inputs, ignore_errors=True)
    os.makedirs(inputs)
    write_inputs(inputs)
    if len(args) > 5:
        with open(os.path.join(inputs, "spec.mtree"), "w") as f:
            f.write("#mtree\n")
            for n in args[5]:
                f.write("%s type=file mode=0644 uid=0 gid=0 time=%d.0 contents=%s\n" % (n, FIXED_TIME, n))
        how = [a.replace("@MTREE", "@spec.mtree") for a in how] if isinstance(how, list) \
            else how.replace("@MTREE", "@spec.mtree")
    out = os.path.join(work, "seeds", name + EXT[fmt])
    if os.path.exists(out):
        os.unlink(out)
    env = dict(os.environ, TZ="UTC", LC_ALL="C")
    if isinstance(how, tuple):
        cwd = os.getcwd()
        os.chdir(inputs)
        try:
            py_zip(out, *how[1:])
        finally:
            os.chdir(cwd)
        rc, err = 0, b""
    else:
        argv = [out if a == "OUT" else a for a in how] if isinstance(how, list) else ["sh", "-c", how.replace("OUT", out)]
        p = subprocess.run(argv, cwd=inputs, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=300)
        rc, err = p.returncode, p.stderr
    shutil.rmtree(inputs, ignore_errors=True)
    if rc != 0 or not os.path.exists(out):
        return name, "%s failed (exit %s): %s" % (writer, rc, err.decode(errors="replace").strip()[:200])
    if fmt == "arj":
        normalize_arj(out)
    return name, None


def writer_present(writer):
    return writer == "python" or shutil.which(writer) is not None


# ---------------------------------------------------------------- variants

INTERESTING16 = (0, 1, 2, 3, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF)
INTERESTING32 = INTERESTING16 + (0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF)
METHODS = {"zip": (0, 1, 6, 8, 9, 12, 14, 93, 95, 96, 97, 98, 99, 0xFFFF), "arj": (0, 1, 2, 3, 4, 5, 8, 9, 0xFF),
           "lzh": (), "cab": ()}
CAB_METHODS = (0, 1, 2, 3, 4, 0x0F, 0x1503, 0x0F03, 0x0703, 0x1303, 0x1603, 0x2103, 0xFFFF)
CAB_VERSIONS = (0x0103, 0x0102, 0x0104, 0x0003, 0x0203, 0x0101, 0x0000, 0xFFFF)


class Variant:
    def __init__(self, fmt, seeds, rng):
        self.fmt, self.seeds, self.rng = fmt, seeds, rng
        self.steps = []
        self.classes = []  # what kind of change each step made, for the sorting of findings
        self.used = []
        self.focus = None  # a field name prefix that field mutations favour
        self.clean_base = None  # () -> the seed without its EICAR entry, and its bounds

    def pick_seed(self):
        name = self.rng.choice(sorted(self.seeds))
        self.used.append(name)
        return name

    def note(self, text, cls=None):
        """Records a step; cls, the class of a step that changes the bytes
        (a step that only says how the next one is made has none)."""
        self.steps.append(text)
        if cls is not None and cls not in self.classes:
            self.classes.append(cls)


def field_class(names):
    """The fields' names without the entries' keys and the offsets of
    extended headers: one class for the same field of every entry."""
    out = []
    for n in names:
        n = re.sub(r"@\d+", "", re.sub(r"\[[^]]*\]", "", n))
        if n not in out:
            out.append(n)
    return " + ".join(out)


def new_value(v, width, kind, fmt, lay, rng):
    top = (1 << (8 * width)) - 1
    choice = rng.random()
    if kind == "method" and METHODS.get(fmt) and choice < 0.6:
        return rng.choice(METHODS[fmt]) & top
    if kind == "cabmethod" and choice < 0.7:
        return rng.choice(CAB_METHODS)
    if kind == "cabversion" and choice < 0.7:
        return rng.choice(CAB_VERSIONS)
    if kind == "folder" and choice < 0.7:
        return rng.choice((0, 1, 2, 0xFFFD, 0xFFFE, 0xFFFF, v + 1))
    if kind == "offset" and choice < 0.5:
        return (rng.choice(lay.bounds) + rng.choice((0, 0, -1, 1, -4, 4, 22, -22))) & top
    if kind in ("size", "offset", "count", "length") and choice < 0.8:
        r = rng.random()
        if r < 0.45:
            return (v + rng.choice((1, -1, 2, -2, 4, -4, 5, -5, 16, -16, 100, -100, 22, -22))) & top
        if r < 0.6:
            return (v * 2) & top
        if r < 0.75:
            return len(lay.buf) & top
        return rng.choice(INTERESTING32 if width == 4 else INTERESTING16) & top
    if kind == "flags" and choice < 0.8:
        return v ^ (1 << rng.randrange(8 * width))
    if kind == "version" and choice < 0.7:
        return rng.choice((0, 1, 2, 3, 6, 10, 11, 20, 45, 63, 0x7F, 0xFF)) & top
    r = rng.random()
    if r < 0.3:
        return rng.choice(INTERESTING32) & top
    if r < 0.6:
        return v ^ (1 << rng.randrange(8 * width))
    return rng.randrange(top + 1)


def set_field(lay, field, value):
    name, off, width, kind = field
    if off + width > len(lay.buf):
        return
    if width in (1, 2, 4):
        lay.buf[off : off + width] = value.to_bytes(width, "little")


def mutate_field(var, lay, fmt):
    rng = var.rng
    fields = [f for f in lay.fields if f[3] not in ("data",)]
    focus = [f for f in fields if var.focus and f[0].startswith(var.focus)]
    if focus and rng.random() < 0.7:
        fields = focus
    if not fields:
        return
    field = rng.choice(fields)
    name, off, width, kind = field
    if kind in ("name", "lzhmethod"):
        old = bytes(lay.buf[off : off + width])
        if kind == "lzhmethod":
            new = rng.choice(LZH_METHODS)
        else:
            r = rng.random()
            others = sorted({bytes(lay.buf[o : o + w]) for n, o, w, k in lay.fields if k == "name" and w == width} - {old})
            if others and r < 0.4:
                new = rng.choice(others)
            elif r < 0.6:
                new = old.swapcase()
            elif r < 0.75:
                new = old[:-1] + b"/"
            else:
                i = rng.randrange(width)
                new = old[:i] + bytes([rng.choice(b"abcxyz.\\/ \0\xff")]) + old[i + 1 :]
        targets = [field]
        if fmt == "zip" and rng.random() < 0.6:
            targets = zip_partners(lay, field)
        for _, o, w, _ in targets:
            if w == len(new):
                lay.buf[o : o + w] = new
        var.note("%s %s: %r -> %r" % ("fields" if len(targets) > 1 else "field", " ".join(t[0] for t in targets), old, new),
                 "field " + field_class(t[0] for t in targets))
        return
    if width > 4:
        return
    v = int.from_bytes(lay.buf[off : off + width], "little")
    new = new_value(v, width, kind, fmt, lay, rng)
    targets = [field]
    if fmt == "zip" and rng.random() < 0.6:
        targets = zip_partners(lay, field)
    for t in targets:
        set_field(lay, t, new)
    var.note("%s %s: %d -> %d" % ("fields" if len(targets) > 1 else "field", " ".join(t[0] for t in targets), v, new),
             "field " + field_class(t[0] for t in targets))


ZIP_FIELD_NAME = re.compile(r"^(.*?)(local|central)\[([^]]+)\]\.(dd\.)?(\w+)$")


def zip_partners(lay, field):
    """The same field of the local header, the directory record and the data
    descriptor of one entry (the mutation keeps them consistent)."""
    m = ZIP_FIELD_NAME.match(field[0])
    if not m or m.group(5) not in ZIP_PAIRED:
        return [field]
    found = []
    for f in lay.fields:
        n = ZIP_FIELD_NAME.match(f[0])
        if n and f[2] == field[2] and (n.group(1), n.group(3), n.group(5)) == (m.group(1), m.group(3), m.group(5)):
            found.append(f)
    return found or [field]


def header_byte(var, lay):
    rng = var.rng
    if lay.fields and rng.random() < 0.7:
        name, off, width, kind = rng.choice(lay.fields)
        pos = off + rng.randrange(max(width, 1))
        where = name
    else:
        pos = rng.randrange(len(lay.buf))
        where = "byte"
    if pos >= len(lay.buf):
        return
    old = lay.buf[pos]
    r = rng.random()
    new = old ^ (1 << rng.randrange(8)) if r < 0.5 else rng.choice((0, 0xFF, 0x1A, 0x7F, 0x80)) if r < 0.7 else rng.randrange(256)
    lay.buf[pos] = new
    var.note("byte %d (%s): 0x%02x -> 0x%02x" % (pos, where, old, new),
             "a byte anywhere" if where == "byte" else "a byte of " + field_class([where]))


def filler(rng, data, n):
    r = rng.random()
    if r < 0.25:
        return bytes(n)
    if r < 0.4:
        return b"\x1a" * n
    if r < 0.7 and len(data) > 1:
        s = rng.randrange(len(data))
        return bytes(data[s : s + n])
    return bytes(rng.randrange(256) for _ in range(n))


def raw_mutation(var, buf, seeds, fmt):
    """A mutation of the bytes as they stand; returns the new bytes."""
    rng = var.rng
    kind = rng.choice(("insert", "insert", "delete", "delete", "append", "append", "prepend", "truncate", "truncate",
                       "splice", "splice", "concat"))
    lay_bounds = var.bounds
    def pos():
        if rng.random() < 0.6 and lay_bounds:
            return max(0, min(len(buf), rng.choice(lay_bounds) + rng.choice((0, 0, -1, 1, 2, -2, 4, -4))))
        return rng.randrange(len(buf) + 1)
    if kind == "insert":
        p, n = pos(), rng.choice((1, 1, 2, 3, 4, 8, 16, 22, 30, 64, 300))
        ins = filler(rng, buf, n)
        var.note("insert %d bytes at %d" % (len(ins), p), "bytes inserted")
        return buf[:p] + ins + buf[p:]
    if kind == "delete":
        p, n = pos(), rng.choice((1, 1, 2, 3, 4, 8, 16, 22, 30, 64, 300))
        var.note("delete %d bytes at %d" % (min(n, len(buf) - p), p), "bytes deleted")
        return buf[:p] + buf[p + n :]
    if kind == "append":
        n = rng.choice((1, 1, 2, 16, 22, 127, 300, 4096, 11000))
        r = rng.random()
        if r < 0.2:
            sig = rng.choice(SIGNATURE[fmt] + (SIG_END + bytes(18),))
            var.note("append a signature %r and %d bytes" % (bytes(sig[:4]), n), "a signature appended")
            return buf + sig + filler(rng, buf, n)
        ins = filler(rng, buf, n)
        var.note("append %d bytes (%s)" % (len(ins), describe_fill(ins)), "bytes appended (%s)" % describe_fill(ins))
        return buf + ins
    if kind == "prepend":
        n = rng.choice((1, 2, 4, 16, 100, 512))
        ins = filler(rng, buf, n)
        var.note("prepend %d bytes (%s)" % (len(ins), describe_fill(ins)), "bytes prepended")
        return ins + buf
    if kind == "truncate":
        p = pos()
        var.note("truncate to %d of %d bytes" % (p, len(buf)), "truncated")
        return buf[:p]
    if var.clean_base and rng.random() < 0.5:
        buf, lay_bounds = var.clean_base()
        var.note("without its EICAR entry")
    other_name = var.pick_seed()
    other, other_lay, _ = seeds[other_name]
    obounds = other_lay.bounds if other_lay else [0, len(other)]
    if kind == "concat":
        if rng.random() < 0.5:
            var.note("append the whole of %s" % other_name, "another archive appended")
            return buf + other
        var.note("prepend the whole of %s" % other_name, "another archive prepended")
        return other + buf
    p = pos()
    q = max(0, min(len(other), rng.choice(obounds) + rng.choice((0, 0, 1, -1)))) if rng.random() < 0.7 \
        else rng.randrange(len(other) + 1)
    var.note("splice: bytes 0..%d, then %s from byte %d" % (p, other_name, q), "spliced with another archive")
    return buf[:p] + other[q:]


def describe_fill(b):
    if not b.strip(b"\0"):
        return "zero"
    if not b.strip(b"\x1a"):
        return "0x1A"
    return "other"


def holds_eicar(chunk):
    """Whether the chunk is a record of the entry eicar.com."""
    return any(k == "name" and bytes(chunk.data[o : o + w]).endswith(b"eicar.com") for _, o, w, k in chunk.fields)


def without_eicar(fmt, chunks):
    """The chunks without the records of eicar.com (a cabinet keeps its data
    in the folder), so that the EICAR a variant holds is the one that the
    mutation put where it is."""
    keys = {c.key for c in chunks if holds_eicar(c)}
    return [c for c in chunks if not (c.key in keys and c.kind in (ENTRY_KIND[fmt], "central"))]


def struct_mutation(var, chunks, seeds, fmt):
    """A change of the chunk list: entries moved, copied, dropped or taken
    from another archive, and the format's own ones.  Where an entry comes
    from another archive, half the time it goes into the archive without its
    own EICAR, and is the other's EICAR entry."""
    rng = var.rng
    entry = ENTRY_KIND[fmt]
    ops = ["foreign", "foreign", "copy", "drop", "swap"]
    if fmt == "zip":
        ops += ["comment_archive", "comment_archive", "drop_central", "drop_local", "dir_record", "comment_bytes",
                "foreign_local_only", "foreign_local_only"]
    if fmt == "cab":
        ops += ["merge", "merge", "neighbours", "reserve", "file_to_folder"]
    if fmt in ("lzh", "arj"):
        ops += ["after_end", "after_end"]
    op = rng.choice(ops)
    other_name = other = None
    if op in ("foreign", "foreign_local_only", "after_end", "comment_archive", "merge"):
        other_name = var.pick_seed()
        other = seeds[other_name][2]
    clean = op in ("foreign", "foreign_local_only", "after_end", "merge") and rng.random() < 0.5
    if clean:
        chunks = without_eicar(fmt, chunks)
        var.note("without its EICAR entry")
    idx = [i for i, c in enumerate(chunks) if c.kind == entry]
    if op in ("foreign", "foreign_local_only", "after_end") and other:
        cand = [c for c in other if c.kind == entry]
        if clean and any(holds_eicar(c) for c in cand) and rng.random() < 0.8:
            cand = [c for c in cand if holds_eicar(c)]
        if not cand:
            return chunks
        c = copy.deepcopy(rng.choice(cand))
        c.key = "x" + (c.key or "")
        if fmt == "cab":
            c.meta["folder"] = rng.choice([f.key for f in chunks if f.kind == "folder"] or [0])
        ends = [i for i, x in enumerate(chunks) if x.kind in ("end", "central", "tail")]
        if op == "after_end" and ends:
            at = ends[0] + 1
        elif op == "foreign_local_only":
            first_central = next((i for i, x in enumerate(chunks) if x.kind == "central"), len(chunks))
            at = rng.choice([0, first_central] + [i for i in idx])
        else:
            at = rng.randrange(len(chunks) + 1)
        chunks.insert(at, c)
        var.note("insert %s %s of %s at chunk %d" % (c.kind, c.key[1:], other_name, at),
                 {"foreign": "an entry from another archive",
                  "foreign_local_only": "a local entry from another archive, no directory record",
                  "after_end": "an entry from another archive after the end"}[op])
        if op != "foreign_local_only" and fmt == "zip":
            cc = next((copy.deepcopy(x) for x in other if x.kind == "central" and x.key == c.key[1:]), None)
            if cc is not None:
                cc.key = c.key
                cpos = rng.choice([i for i, x in enumerate(chunks) if x.kind == "central"] or [len(chunks) - 1])
                chunks.insert(cpos, cc)
                var.note("with its directory record at chunk %d" % cpos)
        return chunks
    if op == "copy" and idx:
        i = rng.choice(idx)
        c = copy.deepcopy(chunks[i])
        at = rng.randrange(len(chunks) + 1)
        chunks.insert(at, c)
        var.note("copy chunk %d (%s %s) to %d" % (i, c.kind, c.key, at), "an entry copied")
        return chunks
    if op == "drop":
        i = rng.randrange(len(chunks))
        var.note("drop chunk %d (%s %s)" % (i, chunks[i].kind, chunks[i].key), "a chunk dropped: %s" % chunks[i].kind)
        del chunks[i]
        return chunks
    if op == "swap" and len(idx) > 1:
        i, j = rng.sample(idx, 2)
        chunks[i], chunks[j] = chunks[j], chunks[i]
        var.note("swap chunks %d and %d" % (i, j), "two entries swapped")
        return chunks
    if op == "comment_archive" and other:
        end = next((c for c in chunks if c.kind == "end"), None)
        if end is None:
            return chunks
        from_file = rng.random() < 0.5
        inner = copy.deepcopy(other)
        which = rng.random()
        if which < 0.4:
            chunks = without_eicar(fmt, chunks)
            end = next(c for c in chunks if c.kind == "end")
            var.note("without its EICAR entry")
        elif which < 0.8:
            inner = without_eicar(fmt, inner)
            var.note("%s without its EICAR entry" % other_name)
        end.meta["inner"] = (inner, from_file)
        var.focus = "comment.end."
        var.note("comment: the whole of %s, offsets from the %s" % (other_name, "file's start" if from_file else "comment"),
                 "an archive in the comment")
        return chunks
    if op == "comment_bytes":
        end = next((c for c in chunks if c.kind == "end"), None)
        if end is None:
            return chunks
        n = rng.choice((1, 22, 4075, 4096, 65535))
        end.data = end.data[:22] + filler(rng, b"comment " * 10, n)
        var.note("comment of %d bytes" % n, "a comment of other bytes")
        return chunks
    if op == "drop_central":
        cen = [i for i, c in enumerate(chunks) if c.kind == "central"]
        if cen:
            i = rng.choice(cen)
            var.note("drop the directory record of %s" % chunks[i].key, "a directory record dropped")
            del chunks[i]
        return chunks
    if op == "drop_local" and idx:
        i = rng.choice(idx)
        var.note("drop the local entry of %s" % chunks[i].key, "a local entry dropped")
        del chunks[i]
        return chunks
    if op == "dir_record":
        cen = [i for i, c in enumerate(chunks) if c.kind == "central"]
        if not cen or not idx:
            return chunks
        c = copy.deepcopy(chunks[rng.choice(cen)])
        target = chunks[rng.choice(idx)]
        nlen = u16(c.data, 28)
        c.data = c.data[:28] + struct.pack("<HHH", 2, 0, 0) + c.data[34:46] + b"x/"
        struct.pack_into("<HII", c.data, 10, 0, 0, 0)
        struct.pack_into("<II", c.data, 20, 0, 0)
        c.fields = zip_fields(ZIP_CENTRAL, 2, 46)
        c.key = target.key
        chunks.insert(rng.choice(cen), c)
        var.note("add a directory record x/ naming the local header of %s (name of %d bytes before)" % (target.key, nlen),
                 "a directory record x/ naming a local header")
        return chunks
    if op == "merge" and other:
        mine = {c.key for c in chunks if c.kind == "folder"}
        add = copy.deepcopy([c for c in other if c.kind in ("folder", "file", "data")])
        for c in add:
            if c.key:
                c.key = "y" + c.key
            if isinstance(c.meta.get("folder"), str):
                c.meta["folder"] = "y" + c.meta["folder"]
        def after(kind):
            return max([i for i, c in enumerate(chunks) if c.kind == kind] or [0]) + 1
        for kind in ("data", "file", "folder"):
            at = after(kind)
            for c in reversed([c for c in add if c.kind == kind]):
                chunks.insert(at, c)
        var.note("merge the folders and files of %s (%d folders before)" % (other_name, len(mine)),
                 "the folders of another cabinet merged")
        return chunks
    if op == "neighbours":
        h = chunks[0]
        names = list(h.meta["names"])
        which = rng.choice(("prev", "next", "both"))
        if which in ("prev", "both"):
            names[0:2] = [b"prev.cab", b"disk"]
        if which in ("next", "both"):
            names[2:4] = [b"next.cab", b"disk"]
        chunks[0] = cab_header_chunk(h.data[:36], h.meta["reserve"], tuple(names))
        var.note("header names the %s cabinet" % which, "the header names neighbour cabinets")
        return chunks
    if op == "reserve":
        h = chunks[0]
        hr = bytes(rng.choice((0, 4, 20)))
        chunks[0] = cab_header_chunk(h.data[:36], (hr, 0, 0), h.meta["names"])
        var.note("header reserve of %d bytes" % len(hr), "a header reserve")
        return chunks
    if op == "file_to_folder":
        files = [c for c in chunks if c.kind == "file"]
        if files:
            c = rng.choice(files)
            c.meta["folder"] = rng.choice((0xFFFD, 0xFFFE, 0xFFFF))
            var.note("file %s: folder index 0x%X" % (c.key, c.meta["folder"]), "a file's folder index out of range")
        return chunks
    var.note("no change (%s found nothing to change)" % op, "no change")
    return chunks


def make_variant(fmt, index, run_seed, seeds):
    """The bytes of variant `index`, the steps that made them, the seeds it
    used and the classes of its steps."""
    rng = random.Random("%s/%s/%d" % (run_seed, fmt, index))
    var = Variant(fmt, seeds, rng)
    name = var.pick_seed()
    data, lay0, chunks = seeds[name]
    r = rng.random()
    if chunks is not None and r < 0.25:
        work = struct_mutation(var, copy.deepcopy(chunks), seeds, fmt)
        lay = join(fmt, work)
        if rng.random() < (0.7 if var.focus else 0.3):
            mutate_field(var, lay, fmt)
            mend(lay.buf, lay.sums)
    elif chunks is not None and r < 0.6:
        lay = join(fmt, chunks)
        for _ in range(rng.choice((1, 1, 1, 2))):
            mutate_field(var, lay, fmt)
        if rng.random() < 0.9 and fmt != "zip":
            mend(lay.buf, lay.sums)
            var.note("checksums mended")
    elif r < 0.75:
        lay = join(fmt, chunks) if chunks is not None else raw_layout(data)
        header_byte(var, lay)
        if chunks is not None and rng.random() < 0.5 and fmt != "zip":
            mend(lay.buf, lay.sums)
            var.note("checksums mended")
    else:
        lay = join(fmt, chunks) if chunks is not None else raw_layout(data)
    buf = bytes(lay.buf)
    var.bounds = lay.bounds
    if chunks is not None:
        def clean_base():
            clean = join(fmt, without_eicar(fmt, copy.deepcopy(chunks)))
            return bytes(clean.buf), clean.bounds
        var.clean_base = clean_base
    if r >= 0.75:
        buf = raw_mutation(var, buf, seeds, fmt)
    used = sorted(set(var.used), key=var.used.index)
    return buf, "%s: %s" % (" + ".join(used), "; ".join(var.steps)), used, var.classes or ["as the seed"]


def raw_layout(data):
    lay = Layout()
    lay.buf = bytearray(data)
    lay.bounds = [0, len(data)]
    return lay


# ---------------------------------------------------------------- peers


def peer_argv(peer, path, out):
    return {
        "unzip": ["unzip", "-o", "-qq", "-P", "x", path, "-d", out],
        "7z": ["7z", "x", "-y", "-px", "-bd", "-bso0", "-bsp0", "-o" + out, path],
        "unar": ["unar", "-q", "-f", "-D", "-nr", "-p", "x", "-o", out, path],
        "bsdtar": ["bsdtar", "-x", "-f", path, "-C", out],
        "bsdtar-pipe": ["bsdtar", "-x", "-f", "-", "-C", out],
        "lhasa": ["lhasa", "xqfw=" + out, path],
        "arj": ["arj", "x", "-y", "-i", "-gx", path, out + "/"],
        "cabextract": ["cabextract", "-q", "-d", out, path],
    }[peer]


def peer_tool(peer):
    return "bsdtar" if peer == "bsdtar-pipe" else peer


def written_files(top):
    """(relative path, md5, holds EICAR) of every regular file under top."""
    out = []
    for root, dirs, names in os.walk(top):
        for n in names:
            p = os.path.join(root, n)
            try:
                if not os.path.isfile(p) or os.path.islink(p):
                    continue
                with open(p, "rb") as f:
                    b = f.read(PEER_FILE_LIMIT + 1)
            except OSError:
                continue
            out.append((os.path.relpath(p, top), hashlib.md5(b).hexdigest(), EICAR in b))
    return sorted(out)


@dataclass
class PeerRun:
    """What a peer did with a file."""
    rc: int  # its exit status, None when it was stopped at PEER_SECONDS
    files: list  # (relative path, md5, holds EICAR) of each file it wrote
    err: list  # the last line of its standard error, if any

    @property
    def eicar(self):
        return any(f[2] for f in self.files)


def run_peer(peer, path, scratch):
    out = os.path.join(scratch, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    stdin = None
    if peer == "bsdtar-pipe":
        with open(path, "rb") as f:
            stdin = f.read()
    rc, _, err = run(peer_argv(peer, path, out), cwd=scratch, stdin_bytes=stdin)
    files = written_files(out)
    shutil.rmtree(out, ignore_errors=True)
    return PeerRun(rc, files, err.decode(errors="replace").strip().splitlines()[-1:] if err else [])


# ---------------------------------------------------------------- our tools


def parse_scan_lines(text, names):
    """Per file name: its lines (after the name) as printed by the scanning
    commands; a line belongs to the file its path starts with."""
    got = {n: [] for n in names}
    for line in text.splitlines():
        head = line.split(":", 1)[0].split("/", 1)[0]
        if head in got:
            got[head].append(line[len(head) :])
    return got


# The reasons of ERROR lines, in the words of the scanning commands' lines
# (platform/tooltext: NotProcessedText, ErrorText): a row of the table each,
# counting the answers that have a line of it.  A reason that is the file's
# own (its damage, its encryption, the engine's limits that it reaches) is
# what an archive made to be damaged may well get; any other reason ("processing
# error", a scanner that ended or did not answer, a file that could not be
# opened, a time-out) says that a tool failed on the file, and puts the answer
# in the alarm row, which must stay 0.
REASONS = (
    # (row, the texts after "ERROR ", the file's own)
    ("corrupted", ("corrupted", "not processed: continued from a missing volume"), True),
    ("encrypted", ("encrypted", "password protected"), True),
    ("size or object limit", ("not processed: size or object limit", "not processed: nesting limit"), True),
    ("processing error", ("processing error",), False),
)
OTHER_REASON = "other"
REASON_ROWS = tuple(r[0] for r in REASONS) + (OTHER_REASON,)
ALARM_ROW = "alarm: answers of a reason other than damage, encryption and limits"


def reason(text):
    """(row, the file's own) of the text of an ERROR line after "ERROR "."""
    for row, texts, own in REASONS:
        if text in texts:
            return row, own
    return OTHER_REASON, False


@dataclass
class Answer:
    """What one tool printed for one file: its lines (after the file's name)
    and the verdict they make: FOUND, OK, "ERROR reason; ...", NO ANSWER (no
    line), KILLED (the run was stopped) or "OTHER first line"."""
    verdict: str
    lines: list

    def errors(self):
        """The texts of its ERROR lines, each once, sorted."""
        return sorted({l.split(": ERROR ", 1)[1] for l in self.lines if ": ERROR " in l})

    def reasons(self):
        """The rows of REASON_ROWS that its ERROR lines give, each once."""
        return sorted({reason(e)[0] for e in self.errors()}, key=REASON_ROWS.index)

    def alarm(self):
        """An ERROR line whose reason is not the file's own."""
        return any(not reason(e)[1] for e in self.errors())


def answer(lines):
    """The answer of the lines a tool printed for a file."""
    if any(l.endswith(" FOUND") for l in lines):
        return Answer("FOUND", lines)
    errs = Answer("", lines).errors()
    if errs:
        return Answer("ERROR " + "; ".join(errs), lines)
    if lines and all(l.endswith(": OK") for l in lines):
        return Answer("OK", lines)
    return Answer("NO ANSWER" if not lines else "OTHER " + lines[0], lines)


TOOLS = ("vxmtool", "vxscan")


def scan_argv(build, tool):
    return {"vxmtool": [os.path.join(build, "bin", "vxmtool"), "scan", "--no-summary"],
            "vxscan": [os.path.join(build, "bin", "vxscan"), "--no-summary"]}[tool]


def run_ours(build, batch_dir, names):
    """Per file name, per tool: its Answer."""
    res = {}
    for tool in TOOLS:
        rc, out, err = run(scan_argv(build, tool) + names, cwd=batch_dir, seconds=TOOL_SECONDS)
        lines = parse_scan_lines(out.decode(errors="replace"), names)
        for n in names:
            res.setdefault(n, {})[tool] = answer(lines[n]) if rc is not None else Answer("KILLED", lines[n])
    return res


def opened_by_a_reader(build, path):
    """Whether a reader's detection takes the file: `vxmtool list` fails
    with RC_NOT_THIS_FORMAT only when none does."""
    rc, out, err = run([os.path.join(build, "bin", "vxmtool"), "list", path], seconds=TOOL_SECONDS)
    msg = [m.replace(path, os.path.basename(path)) for m in (err or out).decode(errors="replace").strip().splitlines()[:1]]
    return not (rc == 2 and msg and "RC_NOT_THIS_FORMAT" in msg[0]), msg


# The documented detection limit: a file that no reader takes because of
# bytes in front of the archive or a damaged first header (a cabinet of any
# version and an ARJ main header of any minimum version whose CRC is right
# are taken, and so is a ZIP behind other bytes whose end record leads to
# its directory).  A silent clean that no reader takes is filed under it
# only where the file shows one of the two: the first header of none of the
# seeds it was made from stands whole at its start.  A file that starts with
# such a header and that no reader takes is a reader whose detection broke.
LIMIT_IN_FRONT = "bytes in front of the first header"
LIMIT_HEADER = "a first header other than the seed's"


def zip_first_header(d):
    """A local header with its name and extra field."""
    return 30 + u16(d, 26) + u16(d, 28) if len(d) >= 30 else len(d)


def lzh_first_header(d):
    """A header of level 0 or 1 with, for level 1, its extended headers; one
    of level 2 by its size; of another level, its fixed part."""
    if len(d) < 22:
        return len(d)
    level = d[20]
    if level == 2:
        return u16(d, 0)
    if level not in (0, 1):
        return 22
    end = 2 + d[0]
    if level == 1 and d[0] >= 2:
        nxt = u16(d, d[0]) if d[0] + 2 <= len(d) else 0
        while 3 <= nxt and end + nxt <= len(d):
            end += nxt
            nxt = u16(d, end - 2)
    return end


def arj_first_header(d):
    """The main header, its CRC and its extended headers."""
    main = arj_header(d, 0, True) if len(d) >= 4 else None
    if main is not None:
        return len(main.data)
    return 4 + u16(d, 2) + 4 if len(d) >= 4 else len(d)


def cab_first_header(d):
    """The fixed header, its reserve and the names of the neighbours that
    its flags announce."""
    if len(d) < 36:
        return len(d)
    flags, end = u16(d, 30), 36
    if flags & 4:
        end += 4 + (u16(d, 36) if len(d) >= 38 else 0)
    for bit in (1, 2):
        if flags & bit:
            for _ in range(2):
                z = d.find(b"\0", end)
                end = len(d) if z < 0 else z + 1
    return end


FIRST_HEADER = {"zip": zip_first_header, "lzh": lzh_first_header, "arj": arj_first_header, "cab": cab_first_header}


def first_header(fmt, data):
    """The bytes of the archive's first header, as far as the data hold them."""
    return bytes(data[: min(len(data), FIRST_HEADER[fmt](data))])


def limit_reason(fmt, data, seeds):
    """Which part of the detection limit a file that no reader takes shows,
    made from the seed archives `seeds` (bytes): LIMIT_IN_FRONT when the
    first header of one of them stands whole behind other bytes,
    LIMIT_HEADER when none stands whole; None when the file starts with one
    (a reader should have taken it)."""
    heads = [first_header(fmt, s) for s in seeds]
    if any(h and data.startswith(h) for h in heads):
        return None
    if any(h and h in data for h in heads):
        return LIMIT_IN_FRONT
    return LIMIT_HEADER


# ---------------------------------------------------------------- the run

_SEEDS = None


@dataclass(frozen=True)
class Baseline:
    """An older build given with --baseline, whose tools scan the same files."""
    path: str  # its build directory, absolute
    name: str  # how the table's rows name it
    sub: str  # the directory of OUTDIR that takes the detections lost against it


LOST = "lost-against-baseline"


def baselines(paths):
    """The Baselines of the build directories given with --baseline (absolute,
    each once).  One is "the baseline", its lost detections in LOST/, as
    ever; several are named by the last directories of their paths, as few
    as tell them apart (base-54d09fb/build), each with LOST/NAME/."""
    if len(paths) == 1:
        return [Baseline(paths[0], "the baseline", LOST)]
    parts = [p.strip(os.sep).split(os.sep) for p in paths]
    k = 1
    while len({tuple(p[-k:]) for p in parts}) < len(parts):
        k += 1
    names = ["/".join(p[-k:]) for p in parts]
    return [Baseline(p, n, os.path.join(LOST, n)) for p, n in zip(paths, names)]


def _init_worker(seeds):
    global _SEEDS
    _SEEDS = seeds
    set_limits()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _stop_worker)


@dataclass
class Record:
    """A file checked: a writer's archive as it was made (a seed) or a
    variant, what the peers did with it and what our tools answered.  Its
    findings are derived from those below."""
    fmt: str
    index: int
    name: str  # the file's name, as the tools are given it
    how: str  # the seeds and the steps that made it
    used: list  # the seeds it was made from
    classes: list  # the classes of its mutation's steps
    seed: bool
    size: int
    md5: str
    raw: bool  # it holds the EICAR string as it stands
    peers: dict  # peer -> PeerRun
    baselines: tuple = ()  # the Baselines given with --baseline
    ours: dict = field(default_factory=dict)  # tool -> Answer of BUILD
    base: dict = field(default_factory=dict)  # a Baseline's path -> tool -> Answer of its build
    taken: bool = True  # a reader's detection takes it (asked of silent cleans)
    listed: list = field(default_factory=list)  # `vxmtool list`'s first line (of silent cleans)
    limit: str = None  # not taken: the part of the detection limit it shows, if any
    peers_sound: bool = False  # set once the peers of its seeds are known
    data: bytes = None  # its bytes, kept for the findings only

    @property
    def eicar_peers(self):
        return sorted(p for p, r in self.peers.items() if r.eicar)

    def verdicts(self):
        return [r.verdict for r in self.ours.values()]

    @property
    def raw_missed(self):
        """EICAR as it stands in the file is matched whatever the reader
        does: such a file says nothing of the reader, unless it is missed."""
        return self.raw and any(v != "FOUND" for v in self.verdicts())

    @property
    def packed(self):
        return bool(self.eicar_peers) and not self.raw

    @property
    def silent(self):
        return self.packed and "OK" in self.verdicts()

    @property
    def error_only(self):
        """`corruptedaction = skip` passes a file that reads corrupted as one
        that reads OK."""
        return self.packed and not self.silent and any(v.startswith("ERROR") for v in self.verdicts())

    @property
    def damaged(self):
        """An ERROR line counts also beside a FOUND line (a stored EICAR that
        the engine matches in the archive's own bytes)."""
        return any(r.errors() for r in self.ours.values())

    @property
    def alarm(self):
        """A tool's ERROR line whose reason is not the file's own."""
        return any(r.alarm() for r in self.ours.values())

    def lost_against(self, baseline):
        """The tools that answer FOUND in the baseline's build and without it
        in this one."""
        base = self.base[baseline.path]
        return [t for t in TOOLS if base[t].verdict == "FOUND" and self.ours[t].verdict != "FOUND"]

    def gained_against(self, baseline):
        """The tools that answer FOUND in this build and without it in the
        baseline's build."""
        base = self.base[baseline.path]
        return [t for t in TOOLS if self.ours[t].verdict == "FOUND" and base[t].verdict != "FOUND"]

    @property
    def lost(self):
        """The Baselines that a detection of this file is lost against."""
        return [b for b in self.baselines if self.lost_against(b)]

    def finding(self):
        return self.silent or self.damaged or self.error_only or bool(self.lost) or self.raw_missed


def check_batch(job):
    fmt, indices, run_seed, work, build, bases, seed_names = job
    batch_dir = tempfile.mkdtemp(prefix="%s-%s-" % (fmt, "seeds" if seed_names else indices[0]), dir=work)
    scratch = tempfile.mkdtemp(prefix="peer-", dir=work)
    records = []
    for i in indices:
        if seed_names is not None:
            name = seed_names[i]
            data = _SEEDS[fmt][name][0]
            how = "%s: as the writer made it" % name
            fname = name + EXT[fmt]
            used = [name]
            classes = ["as the writer made it"]
        else:
            data, how, used, classes = make_variant(fmt, i, run_seed, _SEEDS[fmt])
            fname = "%s-%06d%s" % (fmt, i, EXT[fmt])
        path = os.path.join(batch_dir, fname)
        with open(path, "wb") as f:
            f.write(data)
        peers = {}
        for peer in PEERS[fmt]:
            if shutil.which(peer_tool(peer)):
                peers[peer] = run_peer(peer, path, scratch)
        records.append(Record(fmt, i, fname, how, used, classes, seed_names is not None, len(data),
                              hashlib.md5(data).hexdigest(), EICAR in data, peers, tuple(bases), data=data))
    names = [rec.name for rec in records]
    ours = run_ours(build, batch_dir, names)
    theirs = {b.path: run_ours(b.path, batch_dir, names) for b in bases}
    for rec in records:
        rec.ours = ours[rec.name]
        rec.base = {path: answers[rec.name] for path, answers in theirs.items()}
        if rec.silent:
            rec.taken, rec.listed = opened_by_a_reader(build, os.path.join(batch_dir, rec.name))
            if not rec.taken:
                rec.limit = limit_reason(rec.fmt, rec.data, [_SEEDS[rec.fmt][n][0] for n in rec.used])
        if not rec.finding():
            rec.data = None
    shutil.rmtree(batch_dir, ignore_errors=True)
    shutil.rmtree(scratch, ignore_errors=True)
    return records


def sound_for(rec):
    """The peers that read this archive soundly: exit status 0 and files."""
    return {p for p, r in rec.peers.items() if r.rc == 0 and r.files}


def peers_sound(rec, trusted):
    """Every peer that reads all seeds of the variant soundly (bsdtar reads
    no Deflate64) exits 0 on it, and all of them write the same files (by
    content)."""
    consulted = set(rec.peers)
    for name in rec.used:
        consulted &= trusted.get(name, set())
    if not consulted:
        return False
    sets = set()
    for p in consulted:
        r = rec.peers[p]
        if r.rc != 0 or not r.files:
            return False
        sets.add(tuple(sorted(m for _, m, _ in r.files)))
    return len(sets) == 1


def describe(rec):
    out = ["file:    %s (%d bytes, md5 %s)" % (rec.name, rec.size, rec.md5), "made:    " + rec.how,
           "class:   " + "; ".join(rec.classes), ""]
    for peer, r in rec.peers.items():
        rc = "killed after %d s" % PEER_SECONDS if r.rc is None else "exit %d" % r.rc
        out.append("%-12s %s%s" % (peer, rc, ", wrote EICAR" if r.eicar else ""))
        for rel, md5, e in r.files[:20]:
            out.append("    %s %s%s" % (md5, rel, "  <- EICAR" if e else ""))
        if r.err:
            out.append("    stderr: " + r.err[0][:200])
    out.append("")
    answers = [("", rec.ours)]
    if rec.baselines:
        answers = [("build:", rec.ours)] + [("baseline %s:" % b.path, rec.base[b.path]) for b in rec.baselines]
    for title, ours in answers:
        if title:
            out.append(title)
        for tool, r in ours.items():
            out.append("%-12s %s" % (tool, r.verdict))
            if r.reasons():
                out.append("    reasons: %s%s" % (", ".join(r.reasons()), " (alarm)" if r.alarm() else ""))
            for l in r.lines[:20]:
                out.append("    " + rec.name + l)
        out.append("")
    if len(rec.baselines) > 1:
        for b in rec.lost:
            out.append("lost against %s: %s" % (b.name, ", ".join(rec.lost_against(b))))
        if rec.lost:
            out.append("")
    if rec.listed:
        out.append("vxmtool list: " + rec.listed[0])
    if not rec.taken:
        out.append("detection limit: " + rec.limit if rec.limit else
                   "no reader takes it, though it starts with the first header of %s whole" % " or ".join(rec.used))
    return "\n".join(out) + "\n"


def save(outdir, sub, rec):
    d = os.path.join(outdir, sub)
    try:
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, rec.name), "wb") as f:
            f.write(rec.data)
        # Names that the peers wrote may be bytes that are no UTF-8.
        with open(os.path.join(d, rec.name + ".txt"), "w", errors="backslashreplace") as f:
            f.write(describe(rec))
    except OSError as e:
        raise CannotWrite("-o %s: cannot write %s: %s" % (outdir, e.filename or d, e.strerror)) from None


# The directories of OUTDIR that take the findings, with what puts a file
# there; a finding is written as soon as its batch is checked.
FINDINGS = (
    ("silent-clean", lambda r: r.silent and not r.limit),
    ("silent-clean-limit", lambda r: r.silent and r.limit),
    ("error-only", lambda r: r.error_only and not r.seed),
    ("error-alarm", lambda r: r.alarm),
    ("raw-not-found", lambda r: r.raw_missed),
    ("writer-damaged", lambda r: r.damaged and r.seed),
    ("peers-sound-damaged", lambda r: r.damaged and r.peers_sound and not r.seed),
    (LOST, lambda r: r.lost),
)
# The findings that a sound reader never has: each is named as it is found.
ALARMS = ("silent-clean", "error-alarm", "raw-not-found", LOST)


def finding_dirs(rec):
    """The directories of OUTDIR that the record is written into, with
    whether it is named as it is found: a detection lost goes into the
    directory of each baseline it is lost against."""
    out = []
    for sub, belongs in FINDINGS:
        if belongs(rec):
            out += [(d, sub in ALARMS) for d in ([b.sub for b in rec.lost] if sub == LOST else [sub])]
    return out


def settle(rec, trusted, outdir):
    """Sorts a checked record once its seeds' peers are known and writes it
    where it belongs."""
    rec.peers_sound = peers_sound(rec, trusted)
    for sub, alarm in finding_dirs(rec):
        save(outdir, sub, rec)
        if alarm:
            print("peercheck: %s/%s: %s" % (sub, rec.name, rec.how), file=sys.stderr)


def by_class(rs, indent):
    """Rows of the mutation classes of the records, the largest first (a
    record of two classes counts in both)."""
    n = {}
    for r in rs:
        for c in r.classes:
            n[c] = n.get(c, 0) + 1
    return [(indent + c, k) for c, k in sorted(n.items(), key=lambda x: (-x[1], x[0]))]


def reason_rows(recs):
    """The answers of BUILD's tools with ERROR lines, of every file checked,
    per reason (an answer of two reasons counts in both), and those with a
    reason that is not the file's own."""
    answers = [a for r in recs for a in r.ours.values()]
    rows = [("answers with ERROR lines (of both tools, to every file)", sum(1 for a in answers if a.errors()))]
    rows += [("    " + row, sum(1 for a in answers if row in a.reasons())) for row in REASON_ROWS]
    rows.append((ALARM_ROW, sum(1 for a in answers if a.alarm())))
    return rows


def table(fmt, recs, peer_names, bases=()):
    seeds = [r for r in recs if r.seed]
    var = [r for r in recs if not r.seed]
    def count(rs, pred):
        return sum(1 for r in rs if pred(r))
    limit = {}
    for r in var:
        if r.silent and r.limit:
            limit[r.limit] = limit.get(r.limit, 0) + 1
    rows = [
        ("variants", len(var)),
        ("peer EICAR", count(var, lambda r: r.eicar_peers)),
        ("    of them EICAR raw in the file (stored)", count(var, lambda r: r.eicar_peers and r.raw)),
        ("silent cleans, detection limit", count(var, lambda r: r.silent and r.limit)),
    ]
    rows += [("    " + k, v) for k, v in sorted(limit.items())]
    rows += [
        ("silent cleans, others", count(var, lambda r: r.silent and not r.limit)),
        ("    of which no reader takes it, its first header whole", count(var, lambda r: r.silent and not r.taken
                                                                          and not r.limit)),
        ("    of which vxmtool scan OK", count(var, lambda r: r.silent and not r.limit
                                              and r.ours["vxmtool"].verdict == "OK")),
        ("    of which vxscan OK", count(var, lambda r: r.silent and not r.limit and r.ours["vxscan"].verdict == "OK")),
        ("a peer extracts EICAR, we answer without FOUND", count(var, lambda r: r.error_only)),
    ]
    rows += by_class([r for r in var if r.error_only], "    ")
    rows.append(("EICAR raw in the file, answered without FOUND", count(recs, lambda r: r.raw_missed)))
    rows += reason_rows(recs)
    rows += [
        ("writers' archives", len(seeds)),
        ("    stored (EICAR raw)", count(seeds, lambda r: r.raw)),
        ("    damaged", count(seeds, lambda r: r.damaged)),
        ("    silent", count(seeds, lambda r: r.silent)),
        ("peers-sound variants", count(var, lambda r: r.peers_sound)),
        ("    damaged", count(var, lambda r: r.peers_sound and r.damaged)),
    ]
    rows += by_class([r for r in var if r.peers_sound and r.damaged], "        ")
    for b in bases:
        lost = [r for r in recs if r.lost_against(b)]
        rows.append(("detections lost against " + b.name, len(lost)))
        rows += by_class(lost, "    ")
        rows.append(("detections gained against " + b.name, count(recs, lambda r: r.gained_against(b))))
    rows += [
        ("the tools disagree", count(recs, lambda r: len(set(r.verdicts())) > 1)),
        ("no answer from a tool", count(recs, lambda r: any(v in ("NO ANSWER", "KILLED") for v in r.verdicts()))),
    ]
    for p in peer_names:
        rows.append(("%s wrote EICAR" % p, count(var, lambda r, p=p: p in r.eicar_peers)))
        rows.append(("%s killed" % p, count(recs, lambda r, p=p: p in r.peers and r.peers[p].rc is None)))
    lines = ["%s" % fmt.upper()]
    lines += ["  %-*s %7d" % (max(TABLE_WIDTH, len(name)), name, n) for name, n in rows]
    return "\n".join(lines)


TABLE_WIDTH = 68


def report(fmts, results, bases, a, started, outdir, build):
    """The tables of the records checked, and how they were made."""
    out = []
    for f in fmts:
        recs = sorted(results[f], key=lambda r: (not r.seed, r.index))
        digest = hashlib.sha256()
        for rec in recs:
            if not rec.seed:
                digest.update(rec.md5.encode())
        out.append(table(f, recs, PEERS[f], bases))
        out.append("  %-*s %s" % (TABLE_WIDTH, "variants digest", digest.hexdigest()[:16]))
    out.append("\nseed %s, %d variants per format, %.0f s with -j %d; findings in %s" %
               (a.s, a.n, time.time() - started, a.j, outdir))
    paths = ", ".join(b.path for b in bases)
    out.append("build %s%s" % (build, ", baseline%s %s" % ("s" * (len(bases) > 1), paths) if bases else ""))
    return "\n".join(out) + "\n"


class Arguments(argparse.ArgumentParser):
    def error(self, message):
        die(message + "; see --help")


class CannotWrite(Exception):
    """A finding or the table could not be written into OUTDIR."""


def check_builds(builds, work):
    """Each build's tools find EICAR in eicar.com scanned alone: else no
    answer of theirs says anything."""
    d = os.path.join(work, "eicar")
    os.makedirs(d)
    with open(os.path.join(d, "eicar.com"), "wb") as f:
        f.write(eicar_file())
    for build in builds:
        got = run_ours(build, d, ["eicar.com"])["eicar.com"]
        for tool in TOOLS:
            if got[tool].verdict != "FOUND":
                die("%s of %s answers %s for eicar.com alone, not FOUND" % (tool, build, got[tool].verdict))


def build_problem(opt, path):
    """What keeps `path`, given with `opt` (-B, --baseline), from being a
    build whose tools can be run, as a line; None when nothing does."""
    if not path:
        return "%s: an empty directory name" % opt
    path = os.path.abspath(path)
    # Where scripts/run builds.
    run_build = path == os.path.abspath(os.environ.get("VX_BUILD_DIR") or os.path.join(TOP, "build"))
    if not os.path.isdir(path):
        if os.path.exists(path):
            return "%s %s: not a directory" % (opt, path)
        return "%s %s: no such directory%s" % (opt, path, "; scripts/run builds it" if run_build else "")
    missing = [t for t in TOOLS if not os.access(os.path.join(path, "bin", t), os.X_OK)]
    if not missing:
        return None
    if run_build:
        how = "scripts/run builds them there"
    elif os.path.isfile(os.path.join(path, "CMakeCache.txt")):
        how = "cmake --build %s --target runtime builds them" % path
    else:
        how = "no build directory (no CMakeCache.txt)"
    return "%s %s: no %s; %s" % (opt, path, " and no ".join("bin/" + t for t in missing), how)


def outdir_problem(path):
    """What keeps `path` (-o) from taking the findings, as a line; None when
    nothing does: it is a directory that can be written, or its nearest
    existing parent is one, where it is made."""
    if not path:
        return "-o: an empty directory name"
    path = os.path.abspath(path)
    there = path
    while not os.path.lexists(there):
        there = os.path.dirname(there)
    if not os.path.isdir(there):
        return "-o %s: %s is not a directory" % (path, "it" if there == path else there)
    if not os.access(there, os.W_OK | os.X_OK):
        return "-o %s: %s cannot be written" % (path, "it" if there == path else there)
    return None


def argument_problems(a):
    """A line for each argument that the run cannot take, naming it."""
    out = []
    bad = [f for f in a.f.split(",") if f and f not in FORMATS]
    if bad:
        out.append("-f %s: no format %s (%s)" % (a.f, ", ".join(bad), ",".join(FORMATS)))
    for opt, v, least in (("-n", a.n, 0), ("-j", a.j, 1), ("--batch", a.batch, 1)):
        if v < least:
            out.append("%s %d: less than %d" % (opt, v, least))
    out += [p for p in [build_problem("-B", a.B)] + baseline_problems(a.baseline) + [outdir_problem(a.o)] if p]
    return out


def baseline_problems(paths):
    """A line for each --baseline that the run cannot take: no build, or
    the build of an earlier one."""
    out, seen = [], set()
    for p in paths:
        full = p and os.path.abspath(p)
        out.append("--baseline %s: given twice" % full if full in seen else build_problem("--baseline", p))
        seen.add(full)
    return out


def prepare_outdir(outdir):
    """Removes the findings of an earlier run from OUTDIR and makes its seeds
    directory."""
    for sub in [f[0] for f in FINDINGS] + ["seeds"]:
        shutil.rmtree(os.path.join(outdir, sub), ignore_errors=True)
    try:
        os.makedirs(os.path.join(outdir, "seeds"), exist_ok=True)
        fd, probe = tempfile.mkstemp(dir=outdir)
        os.close(fd)
        os.unlink(probe)
    except OSError as e:
        die("-o %s: cannot write %s: %s" % (outdir, e.filename or outdir, e.strerror))


def main():
    ap = Arguments(add_help=False, allow_abbrev=False)
    ap.add_argument("-h", "--help", action="store_true")
    ap.add_argument("--self-test", action="store_true")
    ap.add_argument("-n", type=int, default=1000)
    ap.add_argument("-s", default="1")
    ap.add_argument("-j", type=int, default=3)
    ap.add_argument("-f", default=",".join(FORMATS))
    ap.add_argument("-B", default=os.path.join(TOP, "build"))
    ap.add_argument("--baseline", action="append", default=[])
    ap.add_argument("-o", default="peercheck-out")
    ap.add_argument("--batch", type=int, default=100)
    ap.add_argument("--keep-work", action="store_true")
    a = ap.parse_args()
    if a.help:
        sys.stdout.write(HELP)
        return
    if a.self_test:
        import peercheck_test
        sys.exit(peercheck_test.main())
    problems = argument_problems(a)
    if problems:
        for p in problems:
            print("peercheck: %s; see --help" % p, file=sys.stderr)
        sys.exit(2)
    fmts = [f for f in a.f.split(",") if f]
    build = os.path.abspath(a.B)
    bases = baselines([os.path.abspath(b) for b in a.baseline])
    missing = sorted({peer_tool(p) for f in fmts for p in PEERS[f] if not shutil.which(peer_tool(p))})
    if missing:
        print("peercheck: not installed, left out: %s (scripts/deps installs them)" % " ".join(missing), file=sys.stderr)
    outdir = os.path.abspath(a.o)
    prepare_outdir(outdir)
    work = tempfile.mkdtemp(prefix="peercheck-")
    try:
        check_builds([build] + [b.path for b in bases], work)
        os.makedirs(os.path.join(work, "seeds"))
        started = time.time()
        jobs = [(s[0], s[1], s[2], s[3], work) + s[4:] for s in SEEDS if s[0] in fmts and writer_present(s[2])]
        skipped = [s[1] for s in SEEDS if s[0] in fmts and not writer_present(s[2])]
        if skipped:
            print("peercheck: writer missing, seeds left out: " + " ".join(skipped), file=sys.stderr)
        with multiprocessing.Pool(a.j) as pool:
            made = pool.map(make_seed, jobs)
        seeds = {f: {} for f in fmts}
        for (f, n, *_), (_, failed) in zip(jobs, made):
            if failed:
                print("peercheck: seed %s left out: %s" % (n, failed), file=sys.stderr)
                continue
            with open(os.path.join(work, "seeds", n + EXT[f]), "rb") as fh:
                data = fh.read()
            if EICAR in data and n not in STORED:
                print("peercheck: seed %s left out: its packing method holds the EICAR string as it stands" % n,
                      file=sys.stderr)
                continue
            try:
                shutil.copy(os.path.join(work, "seeds", n + EXT[f]), os.path.join(outdir, "seeds"))
            except OSError as e:
                die("-o %s: cannot write %s: %s" % (outdir, e.filename or "seeds", e.strerror))
            chunks = PARSE[f](data)
            if chunks is not None and bytes(join(f, copy.deepcopy(chunks)).buf) != data:
                chunks = None
            if chunks is None:
                print("peercheck: seed %s is mutated as bytes only (its layout was not understood)" % n, file=sys.stderr)
            seeds[f][n] = (data, join(f, copy.deepcopy(chunks)) if chunks else None, chunks)
        for f in fmts:
            if not seeds[f]:
                die("no seed for %s" % f)
        print("peercheck: %d seeds in %.0f s; %d variants per format, seed %s, -j %d" %
              (sum(len(s) for s in seeds.values()), time.time() - started, a.n, a.s, a.j), file=sys.stderr)
        tasks = []
        for f in fmts:
            names = sorted(seeds[f])
            tasks.append((f, list(range(len(names))), a.s, work, build, bases, names))
            for start in range(0, a.n, a.batch):
                tasks.append((f, list(range(start, min(a.n, start + a.batch))), a.s, work, build, bases, None))
        # A batch of variants is sorted once the seeds of its format are
        # checked (which peers read them soundly); batches end in any order.
        results = {f: [] for f in fmts}
        trusted = {}
        waiting = {f: [] for f in fmts}
        done = 0
        interrupted = False
        failed = None  # the line of a finding that could not be written
        pool = multiprocessing.Pool(a.j, initializer=_init_worker, initargs=(seeds,))
        try:
            for recs in pool.imap_unordered(check_batch, tasks):
                f = recs[0].fmt
                if recs[0].seed:
                    trusted[f] = {r.used[0]: sound_for(r) for r in recs}
                    recs, waiting[f] = recs + waiting[f], []
                elif f not in trusted:
                    waiting[f] += recs
                    recs = []
                for rec in recs:
                    settle(rec, trusted[f], outdir)
                    results[f].append(rec)
                done += 1
                print("peercheck: %d/%d batches, %.0f s" % (done, len(tasks), time.time() - started), file=sys.stderr)
            # The workers end at the end of the queue.  terminate() would
            # signal them, and a worker that the signal reaches as it starts
            # to wait for the queue's lock sees it only when it gets the
            # lock, which terminate() holds: the run would never end.
            pool.close()
            pool.join()
        except KeyboardInterrupt:
            interrupted = True
        except CannotWrite as e:
            failed = str(e)
        text = report(fmts, results, bases, a, started, outdir, build)
        if interrupted or failed:
            text += "%s after %d of %d batches: the table holds the variants checked by then\n" % (
                "interrupted" if interrupted else "stopped", done, len(tasks))
        sys.stdout.write(text)
        if not failed:
            try:
                with open(os.path.join(outdir, "table.txt"), "w") as fh:
                    fh.write(text)
            except OSError as e:
                failed = "-o %s: cannot write table.txt: %s" % (outdir, e.strerror)
        if interrupted or failed:
            # Each worker takes the peer it waits for with it.
            pool.terminate()
        if interrupted:
            raise KeyboardInterrupt
        if failed:
            die(failed)
    finally:
        if a.keep_work:
            print("peercheck: working directory kept: " + work, file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        print("peercheck: interrupted", file=sys.stderr)
        sys.exit(130)
