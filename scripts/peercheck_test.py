"""The differential check's own tests: `scripts/peercheck --self-test`.

They need no archiver and no build: the answers are made here, the seeds
are the corpus archives of the repository, and the arguments are refused
before anything would run.  Standard library only.
"""

import argparse
import contextlib
import io
import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

import peercheck as pc

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "peercheck.py")
CORPUS = os.path.join(pc.TOP, "testdata", "corpus")
# Where the scanning commands' words of an ERROR line come from.
REPORT_SOURCE = os.path.join(pc.TOP, "platform", "tooltext", "src", "scan_report.cpp")


def record(fmt="zip", answers=None, peers_eicar=True, raw=False, seed=False):
    """A checked file whose tools answered `answers` (tool -> its lines,
    after the file's name); by default every tool answers OK."""
    r = pc.Record(fmt, 1, "%s-000001%s" % (fmt, pc.EXT[fmt]), "made here", ["a"], ["a class"], seed, 10, "0" * 32,
                  raw, {"unzip": pc.PeerRun(0, [("eicar.com", "0" * 32, peers_eicar)], [])})
    answers = answers or {}
    r.ours = {t: pc.answer(answers.get(t, [": OK"])) for t in pc.TOOLS}
    return r


def table_rows(recs, bases=(), fmt="zip"):
    """The table of the records, as [(row name without its indent, count)]."""
    return [(name.strip(), int(n)) for name, n in
            (line.rsplit(None, 1) for line in pc.table(fmt, recs, (), bases).splitlines()[1:])]


def rows(recs, fmt="zip"):
    """The table of the records, as {row name without its indent: count}."""
    out = {}
    for name, n in table_rows(recs, fmt=fmt):
        out.setdefault(name, n)
    return out


class Reasons(unittest.TestCase):
    # Every text the tools print after "ERROR " (ErrorText, NotProcessedText
    # and the volume lines of scan_report.cpp), with its row and whether it
    # goes to the alarm row.
    CASES = (
        ("corrupted", "corrupted", False),
        ("not processed: continued from a missing volume", "corrupted", False),
        ("encrypted", "encrypted", False),
        ("password protected", "encrypted", False),
        ("not processed: size or object limit", "size or object limit", False),
        ("not processed: nesting limit", "size or object limit", False),
        ("processing error", "processing error", True),
        ("not processed", "other", True),
        ("canceled", "other", True),
        ("canceled by time-out", "other", True),
        ("cannot be opened", "other", True),
        ("access denied", "other", True),
        ("write refused", "other", True),
        ("bases not loaded", "other", True),
        ("cannot be deleted", "other", True),
        ("scanner unavailable", "other", True),
        ("scanner connection failed", "other", True),
        ("bases outdated", "other", True),
        ("not processed: a volume of the set scanned from x.cab", "other", True),
        ("not processed: a volume set is not read from a memory object", "other", True),
        ("no result", "other", True),
        ("cannot open file: Permission denied", "other", True),
    )

    def test_each_reason_of_an_answer_counts_in_its_row_and_the_alarm_row_takes_the_tools_failures(self):
        for text, row, alarm in self.CASES:
            with self.subTest(text=text):
                rec = record(answers={"vxmtool": [": ERROR " + text], "vxscan": [": ERROR " + text]})
                got = rows([rec])
                self.assertEqual(got["answers with ERROR lines (of both tools, to every file)"], 2)
                for r in pc.REASON_ROWS:
                    self.assertEqual(got[r], 2 if r == row else 0, r)
                self.assertEqual(got[pc.ALARM_ROW], 2 if alarm else 0)
                self.assertEqual(rec.alarm, alarm)
                # A peer took EICAR and no tool found it: the answer is
                # ERROR-only whatever its reason.
                self.assertEqual(got["a peer extracts EICAR, we answer without FOUND"], 1)

    def test_a_processing_error_beside_damage_is_an_alarm_and_a_finding_of_its_own(self):
        # The scanner of vxscan failed on an entry of an archive that vxmtool
        # reads damaged: the damage does not hide the failure.
        rec = record(answers={"vxmtool": [": ERROR corrupted", "/eicar.com: ERROR corrupted"],
                              "vxscan": [": ERROR corrupted", "/eicar.com: ERROR processing error"]})
        got = rows([rec])
        self.assertEqual(got["answers with ERROR lines (of both tools, to every file)"], 2)
        self.assertEqual(got["corrupted"], 2)
        self.assertEqual(got["processing error"], 1)
        self.assertEqual(got[pc.ALARM_ROW], 1)
        found = [sub for sub, belongs in pc.FINDINGS if belongs(rec)]
        self.assertIn("error-alarm", found)
        self.assertIn("error-alarm", pc.ALARMS)

    def test_damage_encryption_and_limits_leave_the_alarm_row_at_zero(self):
        recs = [record(answers={"vxmtool": [": ERROR corrupted"], "vxscan": [": ERROR corrupted"]}),
                record(answers={"vxmtool": ["/a.txt: ERROR encrypted"], "vxscan": ["/a.txt: ERROR password protected"]}),
                record(answers={"vxmtool": ["/in.zip: ERROR not processed: size or object limit"]}),
                record(answers={"vxmtool": [": EICAR-Test-File FOUND", ": ERROR corrupted"]}),
                record()]
        got = rows(recs)
        self.assertEqual(got["answers with ERROR lines (of both tools, to every file)"], 6)
        self.assertEqual((got["corrupted"], got["encrypted"], got["size or object limit"]), (3, 2, 1))
        self.assertEqual(got[pc.ALARM_ROW], 0)

    def test_the_reasons_are_the_tools_own_words(self):
        # Each text of the table stands in the tools' source as a word they
        # print, and every word they print after "ERROR " is in the cases
        # above: a new or changed word of the tools fails here.
        with open(REPORT_SOURCE) as f:
            src = f.read()
        printed = set()
        for function in ("NotProcessedText", "ErrorText"):
            body = re.search(r"char const\* %s\(.*?\n}\n" % function, src, re.S)
            self.assertIsNotNone(body, function)
            printed |= set(re.findall(r'"([^"]+)"', body.group(0)))
        printed |= set(re.findall(r'"ERROR ([^"]+)"', src))
        # The volume lines go on with the name of a file.
        printed = {t.rstrip() for t in printed}
        self.assertEqual(printed - {t for t, _, _ in self.CASES} - {"not processed: a volume of the set scanned from"},
                         set())
        for row, texts, _ in pc.REASONS:
            for t in texts:
                self.assertIn(t, printed, row)


class SilentCleans(unittest.TestCase):
    SEEDS = ("zip/gen-1-deflate9.zip", "zip/gen-1-store.zip", "lzh/gen-1-h0-lh5.lzh", "lzh/gen-1-h1-lh5.lzh",
             "lzh/gen-1-h2-lh5.lzh", "arj/gen-1-m1.arj", "arj/gen-1-m4.arj", "cab/gen-1-mszip.cab",
             "cab/gen-1-stored.cab")

    @staticmethod
    def seed(rel):
        with open(os.path.join(CORPUS, rel), "rb") as f:
            return rel.split("/")[0], f.read()

    def test_a_file_that_no_reader_takes_is_filed_under_the_limit_only_where_it_shows_why(self):
        for rel in self.SEEDS:
            fmt, d = self.seed(rel)
            other = self.seed(next(s for s in self.SEEDS if s.startswith(fmt) and s != rel))[1]
            h = len(pc.first_header(fmt, d))
            self.assertTrue(0 < h < len(d), rel)
            def flip(i):
                return d[:i] + bytes([d[i] ^ 0x20]) + d[i + 1 :]
            cases = (
                ("the seed as it is", d, [d], None),
                ("a byte changed behind the first header", flip(h), [d], None),
                ("another seed in front, whole", other + d, [d, other], None),
                ("bytes in front", b"\x1a" * 16 + d, [d], pc.LIMIT_IN_FRONT),
                ("another seed's bytes in front of it, not its own first header", other[h:] + d, [d],
                 pc.LIMIT_IN_FRONT),
                ("the first header's first byte changed", flip(0), [d], pc.LIMIT_HEADER),
                ("the first header's last byte changed", flip(h - 1), [d], pc.LIMIT_HEADER),
                ("cut inside the first header", d[: h - 1], [d], pc.LIMIT_HEADER),
            )
            for what, data, seeds, want in cases:
                with self.subTest(seed=rel, case=what):
                    self.assertEqual(pc.limit_reason(fmt, data, seeds), want)

    def test_the_first_header_ends_where_the_format_says(self):
        # Independent readings of the corpus seeds' first headers.
        for rel, size in (("zip/gen-1-store.zip", lambda d: 30 + pc.u16(d, 26) + pc.u16(d, 28)),
                          ("lzh/gen-1-h0-lh5.lzh", lambda d: 2 + d[0]),
                          ("lzh/gen-1-h2-lh5.lzh", lambda d: pc.u16(d, 0)),
                          ("arj/gen-1-m1.arj", lambda d: d.index(b"\x60\xea", 4)),
                          ("cab/gen-1-mszip.cab", lambda d: 36)):
            fmt, d = self.seed(rel)
            with self.subTest(seed=rel):
                self.assertEqual(len(pc.first_header(fmt, d)), size(d))
        # A level-1 LZH header with its extended headers: the packed data
        # follow them, so the header and the packed size make the entry.
        fmt, d = self.seed("lzh/gen-1-h1-lh5.lzh")
        entry = pc.lzh_entry(d, 0)
        h = len(pc.first_header(fmt, d))
        self.assertEqual(len(entry.data), 2 + d[0] + pc.u32(d, 7))
        self.assertGreater(h, 2 + d[0])

    def test_the_table_files_a_silent_clean_by_what_it_shows(self):
        taken = record()
        whole = record()
        whole.taken = False
        front = record()
        front.taken, front.limit = False, pc.LIMIT_IN_FRONT
        header = record()
        header.taken, header.limit = False, pc.LIMIT_HEADER
        got = rows([taken, whole, front, header])
        self.assertEqual(got["silent cleans, detection limit"], 2)
        self.assertEqual(got[pc.LIMIT_IN_FRONT], 1)
        self.assertEqual(got[pc.LIMIT_HEADER], 1)
        self.assertEqual(got["silent cleans, others"], 2)
        self.assertEqual(got["of which no reader takes it, its first header whole"], 1)
        self.assertEqual([sub for sub, belongs in pc.FINDINGS if belongs(whole)], ["silent-clean"])
        self.assertEqual([sub for sub, belongs in pc.FINDINGS if belongs(front)], ["silent-clean-limit"])


FOUND, OK, DAMAGED = [": EICAR-Test-File FOUND"], [": OK"], [": ERROR corrupted"]


def scanned(bases, ours, theirs, cls="a class"):
    """A record that BUILD's tools answer `ours` (tool -> its lines) and the
    build of bases[i] answers theirs[i]."""
    rec = record(answers=ours)
    rec.classes = [cls]
    rec.baselines = tuple(bases)
    rec.base = {b.path: {t: pc.answer(a[t]) for t in pc.TOOLS} for b, a in zip(bases, theirs)}
    return rec


class Baselines(unittest.TestCase):
    PATHS = ("/x/base-a/build", "/x/base-b/build", "/x/base-c/build")
    BOTH_FOUND = {"vxmtool": FOUND, "vxscan": FOUND}
    BOTH_OK = {"vxmtool": OK, "vxscan": OK}
    # BUILD's answers, the answers of the builds of PATHS, and the baselines
    # (by their letter) that a detection is lost against and gained against.
    CASES = (
        (BOTH_OK, (BOTH_FOUND, {"vxmtool": FOUND, "vxscan": OK}, BOTH_OK), "ab", ""),
        (BOTH_FOUND, (BOTH_OK, BOTH_FOUND, {"vxmtool": FOUND, "vxscan": DAMAGED}), "", "ac"),
        ({"vxmtool": FOUND, "vxscan": DAMAGED}, (BOTH_FOUND, {"vxmtool": DAMAGED, "vxscan": DAMAGED}, BOTH_FOUND),
         "ac", "b"),
        (BOTH_FOUND, (BOTH_FOUND, BOTH_FOUND, BOTH_FOUND), "", ""),
        (BOTH_OK, (BOTH_OK, BOTH_OK, {"vxmtool": OK, "vxscan": FOUND}), "c", ""),
    )

    def records(self, paths):
        """The records of CASES scanned by the baselines of `paths` (of PATHS)."""
        bases = pc.baselines(list(paths))
        return bases, [scanned(bases, ours, [theirs[self.PATHS.index(p)] for p in paths], "class %d" % i)
                       for i, (ours, theirs, _, _) in enumerate(self.CASES)]

    @staticmethod
    def section(table):
        """The rows of the baselines: from the first lost row to the last
        gained row."""
        first = next(i for i, (name, _) in enumerate(table) if name.startswith("detections lost against "))
        last = next(i for i, (name, _) in enumerate(table) if name == "the tools disagree")
        return table[first:last]

    def test_several_baselines_are_named_by_as_few_of_their_last_directories_as_tell_them_apart(self):
        cases = (
            (["/w/base-a/build"], [("the baseline", "lost-against-baseline")]),
            (["/w/old", "/w/new"], [("old", "lost-against-baseline/old"), ("new", "lost-against-baseline/new")]),
            (list(self.PATHS), [("base-%s/build" % c, "lost-against-baseline/base-%s/build" % c) for c in "abc"]),
            (["/a/x/build", "/b/x/build"], [("a/x/build", "lost-against-baseline/a/x/build"),
                                            ("b/x/build", "lost-against-baseline/b/x/build")]),
            (["/w/build", "/w/base/build"], [("w/build", "lost-against-baseline/w/build"),
                                             ("base/build", "lost-against-baseline/base/build")]),
            ([], []),
        )
        for paths, want in cases:
            with self.subTest(paths=paths):
                got = pc.baselines(paths)
                self.assertEqual([(b.path, b.name, b.sub) for b in got], [(p, *w) for p, w in zip(paths, want)])

    def test_lost_and_gained_are_counted_per_baseline_as_one_baseline_alone_counts_them(self):
        bases, recs = self.records(self.PATHS)
        letter = {b: b.name[len("base-")] for b in bases}
        for i, (_, _, lost, gained) in enumerate(self.CASES):
            with self.subTest(case=i):
                self.assertEqual([letter[b] for b in recs[i].lost], list(lost))
                self.assertEqual([letter[b] for b in bases if recs[i].gained_against(b)], list(gained))
        # Per baseline: its lost row, the classes of those lost, its gained row.
        blocks = []
        for b in bases:
            lost = [i for i, case in enumerate(self.CASES) if letter[b] in case[2]]
            blocks.append([("detections lost against " + b.name, len(lost))] + [("class %d" % i, 1) for i in lost]
                          + [("detections gained against " + b.name,
                              sum(letter[b] in case[3] for case in self.CASES))])
        self.assertEqual(self.section(table_rows(recs, bases)), sum(blocks, []))
        self.assertEqual([block[0][1] for block in blocks], [2, 1, 2])
        self.assertEqual([block[-1][1] for block in blocks], [1, 1, 1])
        # Each baseline's rows are those of a run with it alone, named as
        # the rows of one baseline always were.
        for b, block in zip(bases, blocks):
            with self.subTest(alone=b.path):
                alone, recs_alone = self.records([b.path])
                self.assertEqual(self.section(table_rows(recs_alone, alone)),
                                 [(name.replace(b.name, "the baseline"), n) for name, n in block])

    def test_a_detection_lost_is_filed_under_each_baseline_it_is_lost_against_and_names_them(self):
        for paths, want_dirs, notes in (
            (self.PATHS[:1], ["lost-against-baseline"], []),
            (self.PATHS, ["lost-against-baseline/base-a/build", "lost-against-baseline/base-b/build"],
             ["lost against base-a/build: vxmtool, vxscan", "lost against base-b/build: vxmtool"]),
        ):
            with self.subTest(baselines=len(paths)), tempfile.TemporaryDirectory(prefix="peercheck-test-") as out:
                bases, recs = self.records(paths)
                rec = recs[0]
                rec.data = b"the variant"
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    pc.settle(rec, {}, out)
                files = sorted(os.path.relpath(os.path.join(r, f), out) for r, _, fs in os.walk(out) for f in fs)
                dirs = ["silent-clean"] + want_dirs
                self.assertEqual(files, sorted(os.path.join(d, n) for d in dirs for n in (rec.name, rec.name + ".txt")))
                self.assertEqual(err.getvalue().splitlines(),
                                 ["peercheck: %s/%s: made here" % (d, rec.name) for d in dirs])
                with open(os.path.join(out, want_dirs[0], rec.name + ".txt")) as f:
                    txt = f.read().splitlines()
                self.assertEqual([l for l in txt if l.startswith("lost against")], notes)
                self.assertEqual([l for l in txt if l.startswith("baseline ")], ["baseline %s:" % p for p in paths])
                # The last line of the report names every baseline.
                text = pc.report(["zip"], {"zip": recs}, bases, argparse.Namespace(s="1", n=5, j=1), 0, out, "/x/new")
                self.assertEqual(text.splitlines()[-1], "build /x/new, baseline%s %s" % (
                    "s" * (len(paths) > 1), ", ".join(paths)))


class Arguments(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="peercheck-test-")
        self.dir = self.tmp.name
        # A build directory as the check asks for one: its tools are not run
        # before the arguments are all taken.
        self.build = self.make_build("build", "exit 99")
        self.file = os.path.join(self.dir, "a-file")
        with open(self.file, "w") as f:
            f.write("x")

    def make_build(self, name, script):
        """A build directory whose tools are the shell script."""
        build = os.path.join(self.dir, name)
        os.makedirs(os.path.join(build, "bin"))
        for t in pc.TOOLS:
            p = os.path.join(build, "bin", t)
            with open(p, "w") as f:
                f.write("#!/bin/sh\n%s\n" % script)
            os.chmod(p, 0o755)
        return build

    def tearDown(self):
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        self.tmp.cleanup()

    def run_check(self, *args, env=None):
        p = subprocess.run([sys.executable, SCRIPT, "-B", self.build] + list(args), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60, cwd=self.dir, env=env)
        return p.returncode, p.stderr.decode().splitlines()

    def test_each_bad_argument_gets_one_line_naming_it(self):
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty)
        cache = os.path.join(self.dir, "configured")
        os.makedirs(cache)
        open(os.path.join(cache, "CMakeCache.txt"), "w").close()
        missing = os.path.join(self.dir, "no-such-build")
        cases = (
            (["-o", self.file], ["-o %s: it is not a directory" % self.file]),
            (["-o", self.file + "/out"], ["-o %s/out: %s is not a directory" % (self.file, self.file)]),
            (["-o", ""], ["-o: an empty directory name"]),
            (["--baseline", missing], ["--baseline %s: no such directory" % missing]),
            (["--baseline", self.file], ["--baseline %s: not a directory" % self.file]),
            (["--baseline", empty], ["--baseline %s: no bin/vxmtool and no bin/vxscan; no build directory "
                                     "(no CMakeCache.txt)" % empty]),
            (["--baseline", cache], ["--baseline %s: no bin/vxmtool and no bin/vxscan; cmake --build %s --target "
                                     "runtime builds them" % (cache, cache)]),
            (["-f", "zip,rar,tar", "-n", "-1", "--baseline", missing, "-o", self.file],
             ["-f zip,rar,tar: no format rar, tar (zip,lzh,arj,cab)", "-n -1: less than 0",
              "--baseline %s: no such directory" % missing, "-o %s: it is not a directory" % self.file]),
            # Each of several baselines is checked, in their order.
            (["--baseline", self.build, "--baseline", missing, "--baseline", self.build + "/", "--baseline", empty,
              "--baseline", "", "-o", self.file],
             ["--baseline %s: no such directory" % missing, "--baseline %s: given twice" % self.build,
              "--baseline %s: no bin/vxmtool and no bin/vxscan; no build directory (no CMakeCache.txt)" % empty,
              "--baseline: an empty directory name", "-o %s: it is not a directory" % self.file]),
        )
        for args, want in cases:
            with self.subTest(args=args):
                rc, err = self.run_check(*args)
                self.assertEqual(rc, 2)
                self.assertEqual(err, ["peercheck: %s; see --help" % w for w in want])
        # Nothing was made where -o named a path below a file, nor in the
        # directory the check ran in.
        self.assertEqual(sorted(os.listdir(self.dir)), ["a-file", "build", "configured", "empty"])

    def test_the_tools_of_each_baseline_must_find_eicar_before_a_seed_is_made(self):
        found = 'for f; do echo "$f: EICAR-Test-File FOUND"; done'
        builds = [self.make_build("found", found), self.make_build("also-found", found),
                  self.make_build("ok", 'for f; do echo "$f: OK"; done')]
        for order in ((0, 1, 2), (2, 0, 1), (0, 2, 1)):
            with self.subTest(order=order):
                args = sum((["--baseline", builds[i]] for i in order), [])
                # The last -B counts: BUILD's tools find it.  No archiver is
                # on the PATH: were the check passed, the run would end soon,
                # with Python's seeds only and no peer.
                rc, err = self.run_check("-B", builds[0], "-f", "zip", "-n", "0", *args,
                                         env=dict(os.environ, PATH=os.path.join(self.dir, "no-path")))
                self.assertEqual(rc, 2)
                self.assertEqual(err[-1], "peercheck: vxmtool of %s answers OK for eicar.com alone, not FOUND"
                                 % builds[2])

    @unittest.skipIf(os.geteuid() == 0, "root writes into a directory of mode 0555")
    def test_a_directory_that_cannot_be_written_is_refused(self):
        ro = os.path.join(self.dir, "read-only")
        os.makedirs(ro)
        os.chmod(ro, stat.S_IRUSR | stat.S_IXUSR)
        for out, where in ((ro, "it"), (os.path.join(ro, "out"), ro)):
            with self.subTest(out=out):
                rc, err = self.run_check("-o", out)
                self.assertEqual(rc, 2)
                self.assertEqual(err, ["peercheck: -o %s: %s cannot be written; see --help" % (out, where)])


def main():
    """Runs the tests; the exit status for the command line."""
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
