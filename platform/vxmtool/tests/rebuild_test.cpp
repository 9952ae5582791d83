// vxmtool rebuild: where the new archive goes (in place, through a link,
// never over a file that it reads, nothing lost when it fails, nothing left
// when a signal ends it), damaged archives refused, the dates of replaced
// ARJ entries, names fed back from list, and peers that test every rebuilt
// format of the corpus.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/miniarchiver.h"
#include "vxkernel/kernel.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"
#include "vxtest/entry_io.h"
#include "vxtest/files.h"
#include "vxtest/spawn.h"
#include "vxtest/zip_end.h"
#include "names.h"
#include "tool_test.h"

namespace {

using namespace vxmtool_test;

// The names `vxmtool list` prints, in order.
std::vector<std::string> listed(const std::string& out) {
  std::vector<std::string> names;
  for (const auto& l : lines(out)) names.push_back(l.substr(0, l.rfind('\t')));
  return names;
}

std::string rebuild(const fs::path& archive, const fs::path& out, const std::string& changes) {
  return tool() + " rebuild " + quote(archive.string()) + " " + quote(out.string()) + changes;
}

// The files of a directory, by name.
std::set<std::string> files_of(const fs::path& dir) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every case starts from a.arj (a copy of an ARJ of the corpus), a file
// new.txt and, where the case wants it, an OUT that exists already.
struct OutputCase {
  const char* what;
  const char* out;      // relative to the case's directory
  const char* link;     // nullptr, or the file that OUT links to
  bool out_exists;      // OUT holds "older content" (mode 0640) before the run
  std::string changes;  // rebuild's options, with {new} for new.txt and {big} for a sparse 4 GiB file
  int status;
  const char* err;      // in standard error
  const char* written;  // the file the archive lands in; nullptr: none
  bool archive_kept;    // a.arj as it was
};

TEST(RebuildOutput, InPlaceThroughALinkNeverOverItsInputAndNothingLostOnFailure) {
  if (!have("arj")) GTEST_SKIP() << "arj is not installed";
  const fs::path source = vxtest::corpus_dir() / "arj" / "gen-1-m1.arj";
  const std::string original = slurp(source);
  ASSERT_FALSE(original.empty()) << "corpus file missing";
  const OutputCase cases[] = {
      {"OUT is ARCHIVE", "a.arj", nullptr, false, " --delete zeros.bin", 0, "", "a.arj", false},
      {"OUT links to ARCHIVE", "link.arj", "a.arj", false, " --delete zeros.bin", 0, "", "a.arj", false},
      {"a new OUT", "b.arj", nullptr, false, " --replace one.txt={new}", 0, "", "b.arj", true},
      {"an OUT that exists keeps its mode", "b.arj", nullptr, true, " --delete one.txt", 0, "", "b.arj", true},
      {"OUT is a replacement", "new.txt", nullptr, false, " --replace one.txt={new}", 2, "the new content of one.txt",
       nullptr, true},
      {"OUT links to a replacement", "link.txt", "new.txt", false, " --replace one.txt={new}", 2,
       "the new content of one.txt", nullptr, true},
      // The replacement does not fit the header's 32-bit size: the rebuild
      // fails after the entries before it were written.
      {"a failed rebuild over an OUT that exists", "b.arj", nullptr, true, " --replace text.txt={big}", 1,
       "rebuild: refused", nullptr, true},
      {"a failed rebuild in place", "a.arj", nullptr, false, " --replace text.txt={big}", 1, "rebuild: refused",
       nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    spill(t.path / "a.arj", original);
    spill(t.path / "new.txt", std::string(3000, 'n'));
    { std::ofstream big(t.path / "big"); }
    fs::resize_file(t.path / "big", (uint64_t{1} << 32) + 10);  // sparse: takes no room
    if (c.link) fs::create_symlink(c.link, t.path / c.out);
    const std::string older = "older content";
    if (c.out_exists) {
      spill(t.path / c.out, older);
      fs::permissions(t.path / c.out, fs::perms(0640));
    }
    std::string changes = c.changes;
    for (auto [key, file] : {std::pair{"{new}", "new.txt"}, std::pair{"{big}", "big"}})
      if (size_t at = changes.find(key); at != std::string::npos)
        changes.replace(at, std::string(key).size(), quote((t.path / file).string()));
    const std::set<std::string> before = files_of(t.path);
    Outcome r = run(rebuild(t.path / "a.arj", t.path / c.out, changes), t.path / "err");
    fs::remove(t.path / "err");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // No temporary file is left beside OUT, and a link stays a link.
    std::set<std::string> expected = before;
    if (c.written) expected.insert(c.written);
    EXPECT_EQ(files_of(t.path), expected);
    if (c.link) {
      EXPECT_TRUE(fs::is_symlink(t.path / c.out));
    }
    EXPECT_EQ(slurp(t.path / "new.txt"), std::string(3000, 'n'));
    if (c.archive_kept) {
      EXPECT_EQ(slurp(t.path / "a.arj"), original);
    }
    if (!c.written) {
      if (c.out_exists) {
        EXPECT_EQ(slurp(t.path / c.out), older);
      }
      continue;
    }
    std::string text;
    EXPECT_EQ(run("arj t " + quote((t.path / c.written).string()), &text), 0) << text;
    if (c.out_exists) {
      EXPECT_EQ(mode_of(t.path / c.written), 0640u);
    }
    Outcome l = run(tool() + " list " + quote((t.path / c.written).string()));
    EXPECT_EQ(l.status, 0);
    if (c.changes.find("--delete") != std::string::npos) {
      const std::string gone = c.changes.substr(c.changes.find("--delete") + 9);
      const auto names = listed(l.out);
      EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << l.out;
      EXPECT_EQ(names.size(), 7u) << l.out;
    }
  }
}

// A ZIP entry of more than 4 GiB would need ZIP64, which the rebuild does
// not write: the refusal names the entry and its file, and nothing is
// written.  The replacement is a sparse file, which takes no room.
TEST(RebuildOutput, AZipEntryOverFourGiBIsRefusedForWantOfZip64) {
  TempDir t;
  const fs::path archive = vxtest::corpus_dir() / "zip/gen-1-deflate9.zip";
  const std::string big = (t.path / "big").string();
  { std::ofstream f(big); }
  fs::resize_file(big, (uint64_t{1} << 32) + 10);
  Outcome r = run(rebuild(archive, t.path / "out.zip", " --replace " + quote("EICAR.COM=" + big)), t.path / "err");
  fs::remove(t.path / "err");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "vxmtool: " + archive.string() + ": rebuild: the entry EICAR.COM would need ZIP64 (" + big +
                       " is over 4 GiB), which is not written (0x800000d8 RC_UNSUPPORTED)\n");
  EXPECT_EQ(files_of(t.path), std::set<std::string>{"big"});
}

// The rebuild deflates a ZIP entry's new content into a temporary file
// first: when that cannot be written (a file-size limit here, a full /tmp
// alike) the rebuild fails as a write that failed, never as something the
// format does not hold.
TEST(RebuildOutput, ADeflatedEntryThatCannotBeStagedIsAFailedWrite) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir t;
  spill(t.path / "a.txt", std::string(3000, 'a'));  // deflated, as its new content will be
  std::string made;
  ASSERT_EQ(run("cd " + quote(t.path.string()) + " && zip -q a.zip a.txt", &made), 0) << made;
  spill(t.path / "noise.bin", vxtest::noise(300000, 7));
  // At most 64 KiB (blocks of 512 or 1024 bytes, as the shell counts them).
  Outcome r = run("ulimit -f 64 && " + rebuild(t.path / "a.zip", t.path / "out.zip",
                                               " --replace a.txt=" + quote((t.path / "noise.bin").string())),
                  t.path / "err");
  fs::remove(t.path / "err");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err,
            "vxmtool: " + (t.path / "a.zip").string() + ": rebuild: cannot be written (0x800000cb RC_WRITE_FAILED)\n");
  EXPECT_EQ(files_of(t.path), (std::set<std::string>{"a.txt", "a.zip", "noise.bin"}));
}

// A rebuild whose output cannot be written says so with the cause, for
// every format, whatever the reader answered: "cannot write OUT: File too
// large" under a file-size limit (the shell's ulimit -f, in blocks of 512
// or 1024 bytes; every rebuilt archive here is larger than 128 KiB), exit
// status 1, and nothing left beside OUT.  The tool is not ended by SIGXFSZ.
// The cabinet is made here of data that do not compress and that the
// rebuild stages in memory (a temporary file would meet the limit first).
TEST(RebuildOutput, AnOutputThatCannotBeWrittenIsNamedWithTheCause) {
  ASSERT_TRUE(have("gcab")) << "gcab is installed by scripts/deps";
  TempDir src;
  spill(src.path / "noise.bin", vxtest::noise(150000, 11));
  std::string made;
  ASSERT_EQ(run("cd " + quote(src.path.string()) + " && gcab -c noise.cab noise.bin", &made), 0) << made;
  const fs::path archives[] = {vxtest::corpus_dir() / "lzh/gen-1-h2-lh5.lzh", vxtest::corpus_dir() / "arj/gen-1-m1.arj",
                               src.path / "noise.cab", vxtest::corpus_dir() / "zip/gen-1-deflate9.zip"};
  for (const fs::path& a : archives) {
    for (int blocks : {1, 128}) {
      SCOPED_TRACE(a.filename().string() + " under ulimit -f " + std::to_string(blocks));
      TempDir t;
      const fs::path out = t.path / "out.bin";
      Outcome r = run("ulimit -f " + std::to_string(blocks) + " && " + rebuild(a, out, ""), t.path / "err");
      fs::remove(t.path / "err");
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("vxmtool: cannot write " + out.string() + ": " + std::strerror(EFBIG)), std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("rebuild: "), std::string::npos) << r.err;
      EXPECT_TRUE(files_of(t.path).empty());
    }
  }
}

// An OUT that is no regular file (a FIFO here, a device such as /dev/full
// alike) is refused before anything is written: the rename would put a
// regular file in its place.
TEST(RebuildOutput, AnOutThatIsNoRegularFileIsRefused) {
  TempDir t;
  const fs::path fifo = t.path / "out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Outcome r = run(rebuild(vxtest::corpus_dir() / "zip/gen-1-deflate9.zip", fifo, ""), t.path / "err");
  fs::remove(t.path / "err");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("vxmtool: " + fifo.string() + ": not a regular file"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(files_of(t.path), std::set<std::string>{"out.fifo"});
}

// SIGINT, SIGTERM or SIGHUP while the rebuild writes: the temporary file
// beside OUT goes with the tool, which ends by that signal, and nothing is
// left beside OUT.  The rebuild deflates a replacement of 1 GiB (a sparse
// file of zeros), so that it is still under way when the temporary file is
// seen; a run in which it is never seen fails its case.
TEST(RebuildOutput, ASignalMidRebuildLeavesNothingBesideOut) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir src;
  spill(src.path / "a.txt", std::string(3000, 'a'));
  std::string made;
  ASSERT_EQ(run("cd " + quote(src.path.string()) + " && zip -q -6 a.zip a.txt", &made), 0) << made;
  std::ofstream(src.path / "big").close();
  fs::resize_file(src.path / "big", uint64_t{1} << 30);  // sparse: takes no room
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    TempDir t;
    const fs::path out = t.path / "out.zip";
    const pid_t pid = vxtest::Spawn({VX_VXMTOOL, "-p", VX_PLUGIN_DIR, "rebuild", (src.path / "a.zip").string(),
                                     out.string(), "--replace", "a.txt=" + (src.path / "big").string()},
                                    (src.path / "out").string(), (src.path / "err").string());
    ASSERT_GT(pid, 0);
    // The temporary file ".out.zip.XXXXXX", polled for every 5 ms, 12000
    // times at most (a minute, which the tool's start on a busy machine does
    // not reach).
    bool staged = false;
    for (int poll = 0; poll < 12000 && !staged; ++poll) {
      for (const std::string& name : files_of(t.path)) staged = staged || name.rfind(".out.zip.", 0) == 0;
      if (!staged) ::usleep(5000);
    }
    if (!staged) {
      ::kill(pid, SIGKILL);
      vxtest::WaitBounded(pid);
      ADD_FAILURE() << "no temporary file beside OUT: " << slurp(src.path / "err");
      continue;
    }
    ASSERT_EQ(::kill(pid, sig), 0);
    const vxtest::Ended ended = vxtest::WaitBounded(pid);
    EXPECT_FALSE(ended.killed) << "still running " << vxtest::kToolBoundSeconds << " s after the signal";
    EXPECT_TRUE(WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == sig) << vxtest::DescribeStatus(ended.status);
    std::string left;
    for (const std::string& name : files_of(t.path)) left += name + " ";
    EXPECT_EQ(left, "") << "left beside OUT";
  }
}

// A damaged archive's entries after the damage are unknown, and a rebuild
// would write the archive without them: what the reader marks damaged is
// refused with one line and status 1, and nothing is written, neither a new
// OUT nor over the archive itself.  Real archives of the corpus, damaged
// three ways: a ZIP whose end record gives its directory a byte further
// on, an LZH with bytes after its end mark, a cabinet cut short.
TEST(RebuildDamaged, AnArchiveItsReaderMarksDamagedIsNotRebuilt) {
  const fs::path corpus = vxtest::corpus_dir();
  std::string zip = slurp(corpus / "zip" / "gen-1-deflate9.zip");
  ASSERT_TRUE(vxtest::ends_in_end_record(zip));
  const size_t directory = zip.size() - 22 + 16;
  vxtest::put_zip_field(zip, directory, vxtest::zip_field(zip, directory, 4) + 1, 4);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"moved-directory.zip", zip},
      {"bytes-after-the-end.lzh", slurp(corpus / "lzh" / "gen-1-h1-lh5.lzh") + "bytes after the end mark"},
      {"partial_shortfile1.cab", slurp(corpus / "cab" / "libmspack" / "partial_shortfile1.cab")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty()) << "corpus file missing";
    TempDir t;
    fs::create_directories(t.path / "in");
    fs::create_directories(t.path / "out");
    const fs::path archive = t.path / "in" / c.name;
    spill(archive, c.bytes);
    const std::string refused = "vxmtool: " + archive.string() + ": the archive is damaged; not rebuilt\n";
    Outcome l = run(tool() + " list " + quote(archive.string()), t.path / "err");
    EXPECT_EQ(l.status, 1) << "the reader marks it damaged";
    EXPECT_NE(l.err.find("the archive is damaged"), std::string::npos) << l.err;
    Outcome r = run(rebuild(archive, t.path / "out" / c.name, ""), t.path / "err");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(files_of(t.path / "out"), std::set<std::string>{});
    r = run(rebuild(archive, archive, ""), t.path / "err");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(files_of(t.path / "in"), std::set<std::string>{c.name});
    EXPECT_TRUE(slurp(archive) == c.bytes) << "the archive changed";
  }
}

// A ZIP keeps what is not the archive's: the program in front of a
// self-extracting archive that zip -A adjusted (its offsets written from the
// file's first byte, as zip -d leaves them), the archive comment and bytes
// appended behind the end record, which zip -d drops.  The test file is
// deleted or replaced, into a new file and in place; the rebuilt file starts
// and ends with those bytes, unzip, zip -T and 7z pass it, list reads the
// entries left and unzip gives their content.  Refused with a line, the
// file left as it was: a program in front of an archive that was not
// adjusted (a reading at shifted offsets, damaged), and kept bytes that hold
// another end record, which a reader of the new file could take for its end.
TEST(RebuildZip, TheProgramInFrontTheCommentAndBytesBehindAreKept) {
  for (const char* peer : {"zip", "unzip", "7z"}) ASSERT_TRUE(have(peer)) << peer << " is installed by scripts/deps";
  TempDir t;
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  const std::string clean = "a clean line of text\n", fresh = "the clean content that replaces it\n";
  spill(t.path / "src" / "clean.txt", clean);
  spill(t.path / "src" / "eicar.com", eicar);
  spill(t.path / "new.txt", fresh);
  const std::string in = "cd " + quote((t.path / "src").string()) + " && ";
  std::string said;
  ASSERT_EQ(run(in + "zip -q -9 plain.zip clean.txt eicar.com && cp plain.zip commented.zip && "
                     "printf 'an archive comment' | zip -q -z commented.zip",
                &said),
            0)
      << said;
  const std::string plain = slurp(t.path / "src" / "plain.zip"), commented = slurp(t.path / "src" / "commented.zip");
  ASSERT_TRUE(vxtest::ends_in_end_record(plain));
  const std::string program = vxtest::noise(5000, 70), appended = vxtest::noise(1000, 71);
  const std::string empty_end = vxtest::empty_directory_end(0);
  const std::string damaged = "the archive is damaged; not rebuilt";
  const std::string refused =
      "rebuild: the bytes in front of the archive or behind its end record hold an end record's signature, which a "
      "reader could take for the new archive's end; not rebuilt (0x80000042 RC_REFUSED)";
  struct Layout {
    const char* what;
    std::string program;   // in front, the offsets adjusted by zip -A where `adjusted`
    std::string archive;   // zip's
    std::string appended;  // behind
    std::string refusal;   // what follows "vxmtool: ARCHIVE: "; empty: rebuilt
    bool adjusted = true;
  } const layouts[] = {
      {"a program and an archive that zip -A adjusted", program, plain, "", ""},
      {"the same with an archive comment", program, commented, "", ""},
      {"an archive and 1 000 bytes behind", "", plain, appended, ""},
      {"an archive with a comment and 1 000 bytes behind", "", commented, appended, ""},
      {"a program, an adjusted archive with a comment and 1 000 bytes behind", program, commented, appended, ""},
      {"a program and an archive that was not adjusted", program, plain, "", damaged, false},
      {"a program that holds an empty archive's end record", program.substr(0, 2500) + empty_end + program, plain, "",
       refused},
      {"an archive whose comment is an empty archive's end record", "", vxtest::with_zip_comment(plain, empty_end), "",
       refused},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.what);
    const fs::path made = t.path / "made.bin";
    spill(made, l.program + l.archive);
    if (!l.program.empty() && l.adjusted) {
      ASSERT_EQ(run("zip -q -A " + quote(made.string()), &said), 0) << said;
    }
    spill(made, slurp(made) + l.appended);
    const std::string original = slurp(made);
    // What follows the end record's fixed part: the comment as zip wrote it
    // (its line ends as CR LF), and the bytes appended.
    const std::string behind = l.archive.substr(l.archive.rfind("PK\x05\x06") + 22) + l.appended;
    for (const bool replace : {false, true}) {
      for (const bool in_place : {false, true}) {
        SCOPED_TRACE(std::string(replace ? "replaced" : "deleted") + (in_place ? ", in place" : ", into a new file"));
        const fs::path archive = t.path / "sfx.bin", out = in_place ? archive : t.path / "out.bin";
        fs::remove(t.path / "out.bin");
        spill(archive, original);
        const std::string change =
            replace ? " --replace " + quote("eicar.com=" + (t.path / "new.txt").string()) : " --delete eicar.com";
        Outcome r = run(rebuild(archive, out, change), t.path / "err");
        if (!l.refusal.empty()) {
          EXPECT_EQ(r.status, 1);
          EXPECT_EQ(r.err, "vxmtool: " + archive.string() + ": " + l.refusal + "\n");
          EXPECT_TRUE(slurp(archive) == original) << "the archive changed";
          EXPECT_EQ(files_of(t.path), (std::set<std::string>{"err", "made.bin", "new.txt", "sfx.bin", "src"}));
          continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string rebuilt = slurp(out);
        if (rebuilt.size() < l.program.size() + 22 + behind.size()) {
          ADD_FAILURE() << "the rebuilt file of " << rebuilt.size() << " bytes cannot hold the bytes around it";
          continue;
        }
        EXPECT_TRUE(rebuilt.compare(0, l.program.size(), l.program) == 0) << "the bytes in front changed";
        const size_t end = rebuilt.size() - behind.size() - 22;
        EXPECT_EQ(rebuilt.compare(end, 4, "PK\x05\x06"), 0) << "no end record in front of the bytes behind";
        EXPECT_TRUE(
            rebuilt.compare(end + 20, std::string::npos, original.substr(original.size() - behind.size() - 2)) == 0)
            << "the comment's length and the bytes behind changed";
        std::string text;
        EXPECT_EQ(run("unzip -t " + quote(out.string()), &text), 0) << text;
        EXPECT_NE(text.find("No errors detected"), std::string::npos) << text;
        EXPECT_EQ(run("zip -T " + quote(out.string()), &text), 0) << text;
        EXPECT_EQ(run("7z t " + quote(out.string()), &text), 0) << text;
        const Outcome listed = run(tool() + " list " + quote(out.string()), t.path / "err");
        EXPECT_EQ(listed.status, 0) << listed.err;
        std::vector<std::string> expected = {"clean.txt\t" + std::to_string(clean.size())};
        if (replace) expected.push_back("eicar.com\t" + std::to_string(fresh.size()));
        EXPECT_EQ(lines(listed.out), expected);
        EXPECT_EQ(run("unzip -p " + quote(out.string()) + " clean.txt", &text), 0);
        EXPECT_EQ(text, clean);
        if (replace) {
          EXPECT_EQ(run("unzip -p " + quote(out.string()) + " eicar.com", &text), 0);
          EXPECT_EQ(text, fresh);
        }
      }
    }
  }
}

// Whether the reader that takes `archive` marks it damaged, asked as the
// tool asks it, right after the reader is made; nothing when no reader
// takes it.
std::optional<bool> marked_damaged(vxk::Kernel& k, const fs::path& archive) {
  std::optional<bool> damaged;
  vx::hOBJ file = nullptr, reader = nullptr;
  if (vx::failed(k.open_file(nullptr, archive.string(), vx::io::ACCESS_READ, vx::io::OPEN_EXISTING_READ, &file)))
    return damaged;
  if (vx::succeeded(k.detect(file, vx::IID_MINIARCHIVER, &reader)) && reader) {
    uint32_t flag = 0, got = 0;
    damaged = vx::succeeded(vx::GetProperty(reader, &got, vx::PROP_ARCHIVE_DAMAGED, &flag, 4)) && got == 4 && flag;
  }
  k.close(file);
  return damaged;
}

// Over the whole corpus: every archive that its reader marks damaged is
// refused and no OUT is made; every sound one (the peers read all of its
// entries, and the reader finds no damage) is rebuilt, a volume set
// excepted, which is refused by name.
TEST(RebuildDamaged, EverySoundCorpusArchiveRebuildsAndNoDamagedOneDoes) {
  vxk::Kernel k;
  k.keep_modules_mapped(true);
  ASSERT_FALSE(k.load_dir(VX_PLUGIN_DIR).empty());
  std::map<std::string, bool> read_whole;  // archive: every row read by a peer
  for (const auto& row : vxtest::corpus_entries()) {
    const bool ok = row.peer == "ok" || row.peer == "original";
    read_whole.emplace(row.archive, true).first->second &= ok;
  }
  TempDir t;
  const fs::path out = t.path / "out";
  int rebuilt = 0, refused = 0;
  for (const auto& [name, sound] : read_whole) {
    SCOPED_TRACE(name);
    const fs::path archive = vxtest::corpus_dir() / name;
    const std::optional<bool> damaged = marked_damaged(k, archive);
    // No reader takes it, or its entries are damaged where they lie (the
    // extract and scan tests' part).
    if (!damaged || (!*damaged && !sound)) continue;
    fs::remove(out);
    const Outcome r = run(rebuild(archive, out, ""), t.path / "err");
    if (r.err.find("volume sets cannot be rebuilt") != std::string::npos) continue;
    if (*damaged) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "vxmtool: " + archive.string() + ": the archive is damaged; not rebuilt\n");
      EXPECT_FALSE(fs::exists(out));
      ++refused;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::exists(out));
      ++rebuilt;
    }
  }
  EXPECT_GT(rebuilt, 0);
  EXPECT_GT(refused, 0);
  std::cout << rebuilt << " sound archives rebuilt, " << refused << " damaged ones refused\n";
}

// Cabinet entry names of no byte or of 256 bytes and more, which cabinet
// readers refuse: the hostile cabinets of the corpus that hold them rebuild
// to an error and OUT is not made; a name of 255 bytes is rebuilt and the
// result passes cabextract -t.
TEST(RebuildCab, NamesCabinetReadersRefuseAreNeverWritten) {
  ASSERT_TRUE(have("cabextract")) << "cabextract is installed by scripts/deps";
  struct Case {
    const char* archive;
    int status;
  } const cases[] = {
      {"cab/libmspack/cve-2017-11423-fname-overread.cab", 1},
      {"cab/libmspack/filename-read-violation-1.cab", 1},
      {"cab/libmspack/normal_255c_filename.cab", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    TempDir t;
    const fs::path out = t.path / "out.cab";
    Outcome r = run(rebuild(vxtest::corpus_dir() / c.archive, out, ""), t.path / "err");
    fs::remove(t.path / "err");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find(": rebuild: "), std::string::npos) << r.err;
      EXPECT_TRUE(files_of(t.path).empty());
      continue;
    }
    std::string text;
    EXPECT_EQ(run("cabextract -t " + quote(out.string()), &text), 0) << text;
    Outcome l = run(tool() + " list " + quote(out.string()));
    EXPECT_EQ(l.status, 0);
    ASSERT_EQ(lines(l.out).size(), 1u) << l.out;
    EXPECT_EQ(l.out.find('\t'), 255u) << l.out;
  }
}

// The corpus archives that `list` reads without complaint, by format.
std::vector<fs::path> clean_archives(const std::string& format) {
  std::set<std::string> names;
  for (const auto& row : vxtest::corpus_entries(format + "/"))
    if (row.peer == "ok") names.insert(row.archive);
  std::vector<fs::path> v;
  for (const auto& n : names) v.push_back(vxtest::corpus_dir() / n);
  return v;
}

// The date `arj l` shows for an entry: its listing line is the one that
// starts with the name (or the line after it when the name is too long).
std::string arj_listed_date(const std::string& listing, const std::string& name) {
  const auto ls = lines(listing);
  for (size_t i = 0; i < ls.size(); ++i) {
    if (ls[i].rfind(name, 0) != 0) continue;
    std::istringstream fields(ls[i].size() > name.size() && ls[i][name.size()] == ' '
                                  ? ls[i].substr(name.size())
                                  : (i + 1 < ls.size() ? ls[i + 1] : ""));
    std::string original, compressed, ratio, date;
    fields >> original >> compressed >> ratio >> date;
    return date;
  }
  return {};
}

// Today as `arj l` prints a date: YY-MM-DD, in universal time.
std::string today_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%y-%m-%d", &tm);
  return buf;
}

// The host system byte of the first local header of an ARJ file.
int arj_host(const std::string& data) {
  if (data.size() < 4) return -1;
  const size_t basic = static_cast<uint8_t>(data[2]) | static_cast<uint8_t>(data[3]) << 8;
  const size_t local = 4 + basic + 4 + 2;  // main header, its CRC and an empty extended header
  return local + 8 <= data.size() ? static_cast<uint8_t>(data[local + 7]) : -1;
}

TEST(RebuildArj, AReplacedEntryIsDatedTodayForEveryHostOfTheCorpus) {
  if (!have("arj")) GTEST_SKIP() << "arj is not installed";
  std::map<int, fs::path> by_host;  // one archive of each host system
  for (const auto& a : clean_archives("arj")) {
    if (a.extension() != ".arj") continue;
    const std::string data = slurp(a);
    if (data.size() > 8 && (static_cast<uint8_t>(data[8]) & 0x04)) continue;  // a volume set
    by_host.emplace(arj_host(data), a);
  }
  ASSERT_GE(by_host.size(), 3u) << "MS-DOS, Unix and Win32 archives are in the corpus";
  TempDir t;
  spill(t.path / "new.txt", "replaced today\n");
  for (const auto& [host, archive] : by_host) {
    SCOPED_TRACE(archive.filename().string() + ", host " + std::to_string(host));
    Outcome l = run(tool() + " list " + quote(archive.string()));
    ASSERT_EQ(l.status, 0);
    const std::string name = listed(l.out).front();
    const std::string before = today_utc();
    Outcome r =
        run(rebuild(archive, t.path / "r.arj", " --replace " + quote(name + "=" + (t.path / "new.txt").string())),
            t.path / "err");
    const std::string after = today_utc();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string listing;
    ASSERT_EQ(run("TZ=UTC arj l " + quote((t.path / "r.arj").string()), &listing), 0) << listing;
    const std::string date = arj_listed_date(listing, name.substr(name.rfind('/') + 1));
    EXPECT_TRUE(date == before || date == after) << "listed " << date << ", today " << before << "\n" << listing;
    fs::remove(t.path / "r.arj");
  }
}

// The peer's test of an archive of the corpus format, with the password of
// its encrypted entries.
std::string peer_test(const std::string& format, const fs::path& archive, const std::string& password) {
  const std::string a = quote(archive.string());
  if (format == "zip") return "unzip -tq " + (password.empty() ? "" : "-P " + quote(password) + " ") + a;
  if (format == "arj") return "arj t " + (password.empty() ? "" : "-g" + quote(password) + " ") + a;
  if (format == "lzh") return "lhasa t " + a;
  return "cabextract -t " + a;
}

// An entry as the readers see it: stored name and size.
struct Held {
  std::string name;
  uint64_t size = 0;
  friend bool operator==(const Held&, const Held&) = default;
};

// The entries of an archive read in this process, through the readers of
// `k`: what a rebuild wrote, checked without a vxmtool run for each.
std::vector<Held> entries_in(vxk::Kernel& k, const fs::path& archive) {
  std::vector<Held> held;
  vx::hOBJ file = nullptr, reader = nullptr;
  if (vx::failed(k.open_file(nullptr, archive.string(), vx::io::ACCESS_READ, vx::io::OPEN_EXISTING_READ, &file)))
    return held;
  if (vx::succeeded(k.detect(file, vx::IID_MINIARCHIVER, &reader)) && reader) {
    vx::archiver::Reset(reader);
    for (uint64_t prev = 0, id = 0; vx::archiver::Next(reader, &id, prev) == vx::RC_OK && id > prev; prev = id) {
      vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, id);
      Held h;
      h.name = vxtest::prop_string(reader, vx::PROP_FULL_NAME);
      uint32_t got = 0;
      vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, id);
      vx::GetProperty(reader, &got, vx::PROP_SIZE, &h.size, 8);
      held.push_back(h);
    }
  }
  k.close(file);
  return held;
}

// Whether list prints a name otherwise than it is stored, or the name is one
// that a command line handles with care: empty, 8-bit, holding '=' or a
// backslash.
bool needs_care(const std::string& name) {
  return name.empty() || vxtools::printable(name) != name ||
         std::any_of(name.begin(), name.end(), [](char c) { return c == '=' || c == '\\' || c & 0x80; });
}

// The archives of the corpus that a reader opens, with their entries.
struct Opened {
  std::string path;  // below the corpus directory
  const vxtest::CorpusEntry* row;
  std::vector<Held> entries;
};
std::vector<Opened> corpus_archives(vxk::Kernel& k, const std::vector<vxtest::CorpusEntry>& rows) {
  std::vector<Opened> v;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    if (!seen.insert(row.archive).second) continue;
    auto held = entries_in(k, vxtest::corpus_dir() / row.archive);
    if (!held.empty()) v.push_back({row.archive, &row, std::move(held)});
  }
  return v;
}

// Over the whole corpus, the name that list prints for an entry selects
// that entry for rebuild --delete and --replace, and the entries stored
// under the very same name with it, nothing else: the escape is undone
// exactly, also for names that are not UTF-8, empty or alike but for case.
TEST(RebuildNames, EveryNameListPrintsSelectsItsEntriesAlone) {
  vxk::Kernel k;
  k.keep_modules_mapped(true);
  ASSERT_FALSE(k.load_dir(VX_PLUGIN_DIR).empty());
  const auto rows = vxtest::corpus_entries();
  size_t names = 0, escaped = 0;
  for (const auto& a : corpus_archives(k, rows)) {
    SCOPED_TRACE(a.path);
    std::vector<std::string> stored;
    for (const auto& e : a.entries) stored.push_back(e.name);
    for (size_t i = 0; i < stored.size(); ++i) {
      std::vector<size_t> same;
      for (size_t j = 0; j < stored.size(); ++j)
        if (stored[j] == stored[i]) same.push_back(j);
      EXPECT_EQ(vxmtool::entries_named(stored, vxtools::printable(stored[i])), same) << vxtools::printable(stored[i]);
      ++names;
      escaped += vxtools::printable(stored[i]) != stored[i];
    }
  }
  EXPECT_GE(names, 400u);
  EXPECT_GE(escaped, 20u);
  std::cout << names << " names, " << escaped << " of them escaped\n";
}

// End to end, through list's own output, in the archives whose names need
// care and in others of each format until both ways below were tested: the names at even places are
// replaced and the others deleted (and so are entries of no size, which may
// be directories), in one rebuild into a new file; the new archive holds
// exactly the entries of the replaced names, in their order, each with the
// new size.  The first archive of each format is rebuilt again in place.
// The format's peer tests what came out wherever it passes the original.
// Volume sets are refused by name.
TEST(RebuildCorpus, NamesFromListAreTakenBackAndPeersPassTheResult) {
  for (const char* peer : {"unzip", "arj", "lhasa", "cabextract"})
    if (!have(peer)) GTEST_SKIP() << peer << " is not installed";
  vxk::Kernel k;
  k.keep_modules_mapped(true);
  ASSERT_FALSE(k.load_dir(VX_PLUGIN_DIR).empty());
  TempDir t;
  const std::string replacement = "replaced by rebuild_test\n";
  spill(t.path / "new.txt", replacement);
  std::map<std::string, std::pair<int, int>> tested;  // format: (in place, new file)
  int archives = 0, sets = 0;
  size_t names_taken = 0;
  for (const std::string format : {"arj", "cab", "lzh", "zip"}) {
    const auto rows = vxtest::corpus_entries(format + "/");
    for (const auto& a : corpus_archives(k, rows)) {
      // The hostile archives' names are the in-process test's part.
      if (a.row->peer == "peer-failed") continue;
      const bool care =
          std::any_of(a.entries.begin(), a.entries.end(), [](const Held& e) { return needs_care(e.name); });
      if (!care && tested[format].first > 0 && tested[format].second > 0) continue;
      SCOPED_TRACE(a.path);
      const fs::path archive = vxtest::corpus_dir() / a.path;
      Outcome l = run(tool() + " list " + quote(archive.string()), t.path / "err");
      if (l.status != 0) continue;  // damaged: the damage tests' part
      const std::vector<std::string> listing = lines(l.out);
      ASSERT_EQ(listing.size(), a.entries.size()) << l.out;
      ++archives;
      std::string changes;
      std::set<std::string> deleted;
      std::map<std::string, size_t> replaced;  // name: how many entries carry it
      for (size_t i = 0; i < listing.size(); ++i) {
        const std::string entry = listing[i].substr(0, listing[i].rfind('\t'));
        EXPECT_EQ(listing[i], vxtools::printable(a.entries[i].name) + "\t" + std::to_string(a.entries[i].size));
        // Entries of no size (directories among them, which take no data)
        // are deleted.
        if ((i % 2 == 1 || a.entries[i].size == 0) && !replaced.count(entry) && deleted.insert(entry).second) {
          changes += " --delete " + quote(entry);
        } else if (!deleted.count(entry) && replaced[entry]++ == 0) {
          changes += " --replace " + quote(entry + "=" + (t.path / "new.txt").string());
        }
      }
      std::vector<Held> expected;
      for (size_t i = 0; i < listing.size(); ++i)
        if (replaced.count(listing[i].substr(0, listing[i].rfind('\t'))))
          expected.push_back({a.entries[i].name, replacement.size()});
      const fs::path out = t.path / ("r." + format);
      fs::remove(out);
      Outcome r = run(rebuild(archive, out, changes), t.path / "err");
      EXPECT_EQ(r.err.find("no such entry"), std::string::npos) << r.err;
      if (r.err.find("volume sets cannot be rebuilt") != std::string::npos) {
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(out));
        ++sets;
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.err;
      names_taken += deleted.size() + replaced.size();
      EXPECT_EQ(entries_in(k, out), expected);
      // The peer tests the result where it passes the original (unzip
      // refuses entries that ask for a later version, and the rebuild keeps
      // what a replaced entry asks for) and something is left besides the
      // headers, which a peer may refuse as no archive.
      const std::string peer = peer_test(format, archive, a.row->password);
      if (replaced.empty() || std::system((peer + " >/dev/null 2>&1").c_str()) != 0) continue;
      const bool in_place = tested[format].first == 0;
      if (in_place) {
        r = run(rebuild(out, out, " --replace " + quote(replaced.begin()->first + "=" + (t.path / "new.txt").string())),
                t.path / "err");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(entries_in(k, out), expected);
      }
      std::string text;
      EXPECT_EQ(run(peer_test(format, out, a.row->password), &text), 0) << text;
      ++(in_place ? tested[format].first : tested[format].second);
    }
  }
  for (const std::string format : {"arj", "cab", "lzh", "zip"}) {
    EXPECT_GT(tested[format].first, 0) << format;
    EXPECT_GT(tested[format].second, 0) << format;
  }
  std::cout << archives << " archives, " << names_taken << " names taken back, " << sets << " volume sets\n";
}

}  // namespace
