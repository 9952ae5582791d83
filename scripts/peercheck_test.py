"""The differential check's own tests: `scripts/peercheck --self-test`.

They need no archiver and no build: the answers are made here, the seeds
are the corpus archives of the repository, and the arguments are refused
before anything would run.  Standard library only.
"""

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


def rows(recs, fmt="zip"):
    """The table of the records, as {row name without its indent: count}."""
    out = {}
    for line in pc.table(fmt, recs, (), None).splitlines()[1:]:
        name, n = line.rsplit(None, 1)
        out.setdefault(name.strip(), int(n))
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


class Arguments(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="peercheck-test-")
        self.dir = self.tmp.name
        # A build directory as the check asks for one: its tools are not run
        # before the arguments are all taken.
        self.build = os.path.join(self.dir, "build")
        os.makedirs(os.path.join(self.build, "bin"))
        for t in pc.TOOLS:
            p = os.path.join(self.build, "bin", t)
            with open(p, "w") as f:
                f.write("#!/bin/sh\nexit 99\n")
            os.chmod(p, 0o755)
        self.file = os.path.join(self.dir, "a-file")
        with open(self.file, "w") as f:
            f.write("x")

    def tearDown(self):
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        self.tmp.cleanup()

    def run_check(self, *args):
        p = subprocess.run([sys.executable, SCRIPT, "-B", self.build] + list(args), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60, cwd=self.dir)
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
        )
        for args, want in cases:
            with self.subTest(args=args):
                rc, err = self.run_check(*args)
                self.assertEqual(rc, 2)
                self.assertEqual(err, ["peercheck: %s; see --help" % w for w in want])
        # Nothing was made where -o named a path below a file, nor in the
        # directory the check ran in.
        self.assertEqual(sorted(os.listdir(self.dir)), ["a-file", "build", "configured", "empty"])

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
