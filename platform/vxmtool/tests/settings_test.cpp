// The environment variables a user can set for the tools, each shown by
// what it changes: VX_TRACE, VX_TEMP_MEMORY_LIMIT, TMPDIR and
// VXM_PLUGIN_DIR.  (The kernel's own tests show VX_TEMP_MEMORY_LIMIT and
// TMPDIR stream by stream, and the loader tests of the kernel and of the
// engine binding show QX_PLUGINS_PATH.)
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_test.h"
#include "vxtest/corpus.h"

namespace {

using namespace vxmtool_test;

// The lines of `text` that begin with `start`.
std::size_t Starting(const std::string& text, const std::string& start) {
  std::size_t n = 0;
  for (const std::string& l : lines(text)) n += l.rfind(start, 0) == 0;
  return n;
}

// `VAR=value` before a command; nullptr: the variable unset.
std::string with(const char* var, const char* value) {
  return value ? std::string(var) + "=" + quote(value) + " " : std::string("env -u ") + var + " ";
}

// A cabinet of the corpus with the test file among its entries: decoding
// its folder traces each block at level 500 and needs a temporary stream.
const fs::path kCabinet = vxtest::corpus_dir() / "cab" / "gen-1-mszip.cab";

// Traces of the kernel and the plug-ins go to standard error, each as
// "[LEVEL] text", when VX_TRACE is at their level or above: 500 is what a
// plug-in did, in vxmtool as in the scanner that vxscan forks.
TEST(Settings, VxTracePrintsTheTracesUpToItsLevel) {
  TempDir t;
  struct Case {
    const char* level;
    std::size_t lines;  // for each command
  } const cases[] = {{nullptr, 0}, {"9", 0}, {"499", 0}, {"500", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "unset");
    Outcome census = run(with("VX_TRACE", c.level) + tool() + " census " + quote(VX_SAMPLE_BASES), t.path / "err");
    EXPECT_EQ(census.status, 0) << census.err;
    EXPECT_EQ(Starting(census.err, "[500] basecensus\tGetBasesInfo for " + std::string(VX_SAMPLE_BASES)), c.lines)
        << census.err;
    EXPECT_EQ(Starting(census.out, "["), 0u) << census.out;
    EXPECT_EQ(lines(census.err).size(), c.lines) << census.err;
    Outcome scan = run(with("VX_TRACE", c.level) + quote(VXSCAN) + " " + quote(kCabinet.string()), t.path / "err");
    EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
    EXPECT_EQ(Starting(scan.err, "[500] cab\tfolder block 0 decoded: ") > 0, c.lines > 0) << scan.err;
    EXPECT_EQ(Starting(scan.out, "["), 0u) << scan.out;
  }
}

// A temporary stream (here the one that a cabinet's folder decodes into,
// its entries one after the other) moves into an unlinked file in TMPDIR
// once it holds more than VX_TEMP_MEMORY_LIMIT bytes, 256 KiB as built.
// Where TMPDIR names no directory, the entries past the limit fail (the
// entries of the test cabinet end at 68, 68, 65 604, 266 563 bytes and on):
// at 0 all of them and the cabinet itself, at 60 000 the third on, as built
// the fourth on.  With a directory there nothing fails, and the files leave
// nothing behind.
TEST(Settings, TempMemoryLimitAndTmpdirDecideWhereDecodedDataGo) {
  TempDir t;
  fs::create_directories(t.path / "tmp");
  const std::string missing = (t.path / "missing").string(), tmp = (t.path / "tmp").string();
  struct Case {
    const char* limit;
    const std::string& tmpdir;
    long errors;
    bool found;  // the test file, the first entry
    bool whole;  // the third entry reads OK
  } const cases[] = {
      {nullptr, missing, 5, true, true}, {"60000", missing, 6, true, false}, {"0", missing, 9, false, false},
      {nullptr, tmp, 0, true, true},     {"0", tmp, 0, true, true},
  };
  const std::string cabinet = kCabinet.string();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.limit ? c.limit : "unset") + " in " + c.tmpdir);
    Outcome r = run(with("VX_TEMP_MEMORY_LIMIT", c.limit) + with("TMPDIR", c.tmpdir.c_str()) + tool() + " scan " +
                    quote(cabinet));
    EXPECT_EQ(r.status, c.found ? 1 : 2) << r.out;
    EXPECT_NE(("\n" + r.out).find("\nErrors: " + std::to_string(c.errors) + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(Starting(r.out, cabinet + "/EICAR.COM: EICAR-Test-File FOUND"), c.found ? 1u : 0u) << r.out;
    EXPECT_EQ(Starting(r.out, cabinet + "/exact64k.bin: OK"), c.whole ? 1u : 0u) << r.out;
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

// Standard input is copied into a file of TMPDIR before it is scanned, by
// both scanning commands: where TMPDIR names no directory, vxmtool's line of
// standard input names the directory and the cause, and vxscan, which makes
// its private directory there first, refuses to start with the same.
TEST(Settings, TmpdirHoldsTheCopyOfStandardInput) {
  TempDir t;
  fs::create_directories(t.path / "tmp");
  const std::string missing = (t.path / "missing").string(), tmp = (t.path / "tmp").string();
  const struct {
    std::string command, refusal;
  } cases[] = {
      {tool() + " scan", "stdin: ERROR cannot make a temporary file in " + missing + ": No such file or directory"},
      {quote(VXSCAN), "vxscan: cannot make a private directory in " + missing + ": No such file or directory"},
  };
  for (const auto& [command, refusal] : cases) {
    SCOPED_TRACE(command);
    Outcome r = run(with("TMPDIR", missing.c_str()) + command + " - < " + quote(kCabinet.string()));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(Starting(r.out, refusal), 1u) << r.out;
    r = run(with("TMPDIR", tmp.c_str()) + command + " - < " + quote(kCabinet.string()));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(Starting(r.out, "stdin/EICAR.COM: EICAR-Test-File FOUND"), 1u) << r.out;
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

// VXM_PLUGIN_DIR is vxmtool's plug-in directory when -p does not name one.
TEST(Settings, VxmPluginDirIsThePluginDirectoryUnlessPNamesOne) {
  TempDir t;
  const fs::path one = t.path / "one", none = t.path / "none";
  fs::create_directories(one);
  fs::create_directories(none);
  fs::create_symlink(fs::path(VX_PLUGIN_DIR) / "cdircrate.vxm", one / "cdircrate.vxm");
  std::size_t built = 0;
  for (const auto& e : fs::directory_iterator(VX_PLUGIN_DIR)) built += e.path().extension() == ".vxm";
  ASSERT_GT(built, 1u);
  const std::string vxmtool = quote(VX_VXMTOOL);

  Outcome r = run(with("VXM_PLUGIN_DIR", one.c_str()) + vxmtool + " plugins");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Starting(r.out, (one / "cdircrate.vxm").string() + ": ok"), 1u) << r.out;
  EXPECT_EQ(Starting(r.out, "/"), 1u) << r.out;  // one plug-in
  r = run(with("VXM_PLUGIN_DIR", one.c_str()) + vxmtool + " -p " + quote(VX_PLUGIN_DIR) + " plugins");
  EXPECT_EQ(Starting(r.out, std::string(VX_PLUGIN_DIR) + "/"), built) << r.out;

  const std::string zip = (vxtest::corpus_dir() / "zip" / "Zip.deflate.zip").string();
  r = run(with("VXM_PLUGIN_DIR", none.c_str()) + vxmtool + " list " + quote(zip), t.path / "err");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "vxmtool: plug-in directory " + none.string() + " holds no plug-ins (*.vxm)\n");
  r = run(with("VXM_PLUGIN_DIR", none.c_str()) + vxmtool + " -p " + quote(VX_PLUGIN_DIR) + " list " + quote(zip));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lines(r.out).size(), 3u) << r.out;
}

}  // namespace
