// vxmtool scan: one line per object, archives opened, passwords offered,
// names escaped, a summary, and the exit status 0 / 1 / 2.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tool_test.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"
#include "vxtest/zip64.h"

namespace {

using namespace vxmtool_test;

// The arguments are pasted into the command line as they are, so each path in them must go through
// quote first. Standard error goes to errFile and comes back in r.err, apart from the report in
// r.out.
Outcome scan(const std::string& args, const fs::path& errFile) { return run(tool() + " scan " + args, errFile); }

// Matches whole lines only: "Infected files: 1" is not found in "Infected files: 10". The newline
// put before the output lets its first line match like the others.
bool HasLine(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// The test string is held as two literals and joined at run time, so it does not stand whole in
// this source.
std::string TestString() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

// Each test gets a fresh directory of its own, removed afterwards. Standard error is written to
// stderr.txt in that same directory, so a test that scans dir_ itself with -r should not rely on
// the number of files scanned.
class ScanCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vx_scan_cmd_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The name may hold subdirectories, which are made first. The temporary stream closes at the end
  // of its statement, so the content is written out before the tool runs. The returned path is the
  // one to pass to the tool and to expect in its report.
  std::string file(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  Outcome Scan(const std::string& args) { return scan(args, dir_ / "stderr.txt"); }
  fs::path dir_;
};

TEST_F(ScanCommand, CleanFilesAreOkAndExitZero) {
  std::string a = file("a.txt", "plain text");
  std::string b = file("b.bin", std::string(100000, 'b'));
  Outcome r = Scan(quote(a) + " " + quote(b));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, a + ": OK")) << r.out;
  EXPECT_TRUE(HasLine(r.out, b + ": OK")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "Scanned files: 2")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "Infected files: 0")) << r.out;
}

TEST_F(ScanCommand, DetectionsInsideArchivesAreNamedByTheirEntryAndExitOne) {
  const std::string zip = (vxtest::corpus_dir() / "zip/gen-1-deflate9.zip").string();
  const std::string lzh = (vxtest::corpus_dir() / "lzh/gen-1-h2-lh5.lzh").string();
  std::string plain = file("eicar.com", TestString());
  Outcome r = Scan(quote(zip) + " " + quote(lzh) + " " + quote(plain));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, zip + "/EICAR.COM: EICAR-Test-File FOUND")) << r.out;
  EXPECT_TRUE(HasLine(r.out, zip + "/random.bin: OK")) << r.out;
  EXPECT_TRUE(HasLine(r.out, lzh + "/eicar.com: EICAR-Test-File FOUND")) << r.out;
  EXPECT_TRUE(HasLine(r.out, plain + ": EICAR-Test-File FOUND")) << r.out;
  // Each of the three arguments holds the test file once, so the count by file and the count by
  // detection agree here.
  EXPECT_TRUE(HasLine(r.out, "Infected files: 3")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "Detections: 3")) << r.out;
}

TEST_F(ScanCommand, PasswordsOpenEncryptedEntries) {
  const std::string zip = (vxtest::corpus_dir() / "zip/gen-1-crypt.zip").string();
  struct Case {
    std::string options;
    int status;
    std::string line;
  } cases[] = {
      {"", 2, zip + "/EICAR.COM: ERROR encrypted"},
      {"-p nope ", 2, zip + ": ERROR encrypted"},
      {"-p nope -p s3cret ", 1, zip + "/EICAR.COM: EICAR-Test-File FOUND"},
  };
  // Without a password the error is on the entry's line, with only a wrong one it is on the
  // archive's own line. The last case puts the wrong password first, to show that a failed one
  // does not stop the next from being tried. The options end in a space because the path is
  // appended directly.
  for (const Case& c : cases) {
    Outcome r = Scan(c.options + quote(zip));
    EXPECT_EQ(r.status, c.status) << c.options << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, c.line)) << c.options << r.out;
  }
}

TEST_F(ScanCommand, DirectoriesAreWalkedAndNamesEscaped) {
  std::string inner = file("sub/deeper/x.com", TestString());
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and the c of "ctl" is one.
  std::string odd = file(
      "new\nline\tand\x01"
      "ctl",
      "harmless");
  Outcome r = Scan("-r " + quote(dir_.string()));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, inner + ": EICAR-Test-File FOUND")) << r.out;
  EXPECT_TRUE(HasLine(r.out, (dir_ / "new\\nline\\tand\\x01ctl").string() + ": OK")) << r.out;
  // A raw newline in a name would let that name start a line of its own in a report that is read
  // line by line.
  EXPECT_EQ(r.out.find("new\nline"), std::string::npos) << "no name breaks a line";
}

TEST_F(ScanCommand, ErrorsAndBadUsageExitTwo) {
  std::string missing = (dir_ / "no-such-file").string();
  Outcome r = Scan(quote(missing));
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  // rfind with position 0 tests for a prefix; the cause after "ERROR " is left open.
  EXPECT_EQ(r.out.rfind(missing + ": ERROR ", 0), 0u) << r.out;
  EXPECT_TRUE(HasLine(r.out, "Errors: 1")) << r.out;

  // A damaged archive is an error, never clean.
  std::string lzh;
  {
    // istreambuf_iterator copies each byte, where formatted input would skip whitespace bytes and
    // change the archive.
    std::ifstream in(vxtest::corpus_dir() / "lzh/explzh_723-h2_lh5.lzh", std::ios::binary);
    lzh.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string cut = file("cut.lzh", lzh.substr(0, lzh.size() / 2));
  r = Scan(quote(cut));
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, cut + ": ERROR corrupted")) << r.out;

  // The file to scan exists, so the failure comes from the bases alone. It is reported on standard
  // error, hence the check of r.err.
  r = Scan("-b " + quote((dir_ / "nobases").string()) + " " + quote(file("c.txt", "x")));
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.err.find("cannot load the bases"), std::string::npos) << r.err;

  EXPECT_EQ(Scan("").status, 2);
  EXPECT_EQ(Scan("-x " + quote(file("d.txt", "x"))).status, 2);
}

// A directory that holds a volume set, scanned with -r: the set is scanned
// once, from its first volume, and its other volumes, covered by that scan,
// are no errors; exit 1 with the test file in the set, 0 for a clean set
// made here.
TEST_F(ScanCommand, ADirectoryWithAVolumeSetReportsTheSetOnce) {
  const fs::path set = dir_ / "set";
  fs::create_directories(set);
  for (const char* v : {"gen-1-volumes.arj", "gen-1-volumes.a01", "gen-1-volumes.a02"})
    fs::copy_file(vxtest::corpus_dir() / "arj" / v, set / v);
  Outcome r = Scan("-r " + quote(set.string()));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, (set / "gen-1-volumes.arj/EICAR.COM").string() + ": EICAR-Test-File FOUND")) << r.out;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  // The trailing slash limits the search to entries reported under this volume; the volume's own
  // OK line, where a colon follows the name, does not match.
  EXPECT_EQ(r.out.find((set / "gen-1-volumes.a01/").string()), std::string::npos) << "no second report" << r.out;
  EXPECT_EQ(r.out.find((set / "gen-1-volumes.a02/").string()), std::string::npos) << "no second report" << r.out;
  EXPECT_TRUE(HasLine(r.out, (set / "gen-1-volumes.a01").string() + ": OK (a volume of the set scanned from " +
                                 (set / "gen-1-volumes.arj").string() + ")"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "Infected files: 1")) << r.out;

  ASSERT_TRUE(vxtest::have("arj")) << "arj is installed by scripts/deps";
  std::string noise;
  // A fixed seed and wrapping 32-bit arithmetic give the same 30000 bytes on each run; the first
  // is 204, the top byte of 7 * 1103515245 + 12345 modulo 2^32. Stored with -m0 in volumes of 10k,
  // they need at least three: set.arj, set.a01 and set.a02.
  for (uint32_t x = 7; noise.size() < 30000;) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  file("clean/noise.bin", noise);
  file("clean/note.txt", "nothing to find");
  std::string made;
  ASSERT_EQ(vxtest::run("cd " + quote((dir_ / "clean").string()) + " && arj a -m0 -v10k -y set.arj noise.bin note.txt",
                        &made),
            0)
      << made;
  // Proves that arj really split the archive; otherwise the clean scan below could pass without
  // meeting a volume set.
  ASSERT_TRUE(fs::exists(dir_ / "clean" / "set.a02")) << made;
  r = Scan("-r " + quote((dir_ / "clean").string()));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
}

// Archives that use ZIP64, the test file deflated inside: each an error,
// never OK.
TEST_F(ScanCommand, Zip64ArchivesAreErrorsNeverOk) {
  ASSERT_TRUE(vxtest::have("zip")) << "zip is installed by scripts/deps";
  std::string content = TestString() + "\n";
  for (int i = 0; i < 300; ++i) content += "padding line " + std::to_string(i) + "\n";
  const auto samples = vxtest::make_zip64_samples(dir_ / "zip64", content);
  ASSERT_EQ(samples.size(), 3u);
  for (const auto& s : samples) {
    SCOPED_TRACE(s.what);
    const std::string path = s.path.string();
    Outcome r = Scan(quote(path));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    // The output must begin with the archive's error, so no entry may be reported ahead of it.
    EXPECT_EQ(r.out.rfind(path + ": ERROR ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find(path + ": OK"), std::string::npos) << r.out;
  }
}

}  // namespace
