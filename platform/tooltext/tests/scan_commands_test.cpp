// The two scanning commands over the same cases: vxmtool scan (the engine
// binding in its own process) and vxscan (a forked scan-manager server and
// its scanner processes).  Both must say what they did not look at, name
// every object once under the path as given, count what they print and exit
// 1 when anything was found, else 2 when anything failed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "framework/miniarchiver.h"
#include "vxkernel/kernel.h"
#include "vxtest/cab_build.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"
#include "vxtest/deflate_blocks.h"
#include "vxtest/deflated_zeros.h"
#include "vxtest/files.h"
#include "vxtest/lzh_build.h"
#include "vxtest/spawn.h"
#include "vxtest/test_config.h"
#include "vxtest/zip_end.h"
#include "vxtest/zip_local.h"

namespace {

namespace fs = std::filesystem;
using vxtest::Outcome;
using vxtest::quote;

std::string const kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
std::string const kEicarMd5 = "44d88612fea8a8f36de82e1278abb02f";

struct Command {
  char const* name;
  std::string line;  // the command line up to its options
  // What makes it print an OK line for every object read whole, archive
  // entries too: vxmtool scan has every event of the engine, vxscan asks for
  // the processed events with -m.
  std::string everyObject;
};

std::vector<Command> Commands() {
  return {
      {"vxmtool scan", std::string(VX_VXMTOOL) + " -p " + quote(VX_PLUGIN_DIR) + " scan", ""},
      {"vxscan", std::string(VXSCAN) + " -w 120", " -m 0x8"},
  };
}

std::vector<std::string> Lines(std::string const& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool HasLine(std::string const& out, std::string const& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// The number after "<key>: " in the summary, -1 when there is none.
long Summary(std::string const& out, std::string const& key) {
  for (std::string const& l : Lines(out))
    if (l.rfind(key + ": ", 0) == 0) return std::stol(l.substr(key.size() + 2));
  return -1;
}

// The lines about objects: "name: verdict", the summary left out.
std::vector<std::string> ObjectLines(std::string const& out) {
  std::vector<std::string> lines;
  for (std::string const& l : Lines(out)) {
    if (l.empty()) break;  // the summary follows a blank line
    lines.push_back(l);
  }
  return lines;
}

bool EndsWith(std::string const& s, std::string const& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::size_t Count(std::vector<std::string> const& lines, std::string const& what) {
  std::size_t n = 0;
  for (auto const& l : lines) n += l.find(what) != std::string::npos;
  return n;
}

// A private directory that other users may enter, removed with the object.
class Dir {
 public:
  Dir() {
    char tmpl[] = "/tmp/vx-scancmd-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    path_ = tmpl;
    ::chmod(tmpl, 0755);
  }
  ~Dir() {
    // The shell's rm also takes trees deeper than one path may name.
    vxtest::run("chmod -R u+rwx " + quote(path_.string()) + " && rm -rf " + quote(path_.string()));
  }
  std::string path() const { return path_.string(); }
  std::string operator/(std::string const& name) const { return (path_ / name).string(); }
  std::string Write(std::string const& name, std::string const& content) const {
    fs::path const p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), 0644);
    return p.string();
  }

 private:
  fs::path path_;
};

// The two commands, their plug-ins (with the kernel's loader) and the
// sample bases copied into a directory of their own under /tmp that every
// user may enter and read: a test that runs the commands as another user
// runs these, as the build tree may lie where only its owner may enter.
class ReachableTools {
 public:
  ReachableTools() {
    fs::copy_file(VX_VXMTOOL, dir_ / "vxmtool");
    fs::copy_file(VXSCAN, dir_ / "vxscan");
    fs::copy(VX_PLUGIN_DIR, dir_ / "plugins", fs::copy_options::recursive);
    fs::copy(VX_SAMPLE_BASES, dir_ / "bases", fs::copy_options::recursive);
    // vxscan's server takes its directories from the configuration; its
    // sockets go into one that every user may write to.
    dir_.Write(
        "vxscan.conf",
        vxtest::TestConfig({.temppath = dir_ / "tmp", .basespath = dir_ / "bases", .qxpluginspath = dir_ / "plugins"}));
    fs::create_directory(dir_ / "tmp");
    Outcome const opened = vxtest::run("chmod -R a+rX " + quote(dir_.path()) + " && chmod 1777 " + quote(dir_ / "tmp"));
    EXPECT_EQ(opened.status, 0) << opened.out;
  }
  std::vector<Command> Commands() const {
    std::string const bases = " -b " + quote(dir_ / "bases");
    return {
        {"vxmtool scan", quote(dir_ / "vxmtool") + " -p " + quote(dir_ / "plugins") + " scan" + bases, ""},
        {"vxscan", quote(dir_ / "vxscan") + " -w 120 -c " + quote(dir_ / "vxscan.conf") + bases, " -m 0x8"},
    };
  }

 private:
  Dir dir_;
};

// Runs `cmd` through the shell, standard error joined, as the user `uid`
// when this process is root (as itself otherwise).
Outcome RunAs(uid_t uid, std::string const& cmd) {
  Outcome r{-1, {}, {}};
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return r;
  bool const drop = ::geteuid() == 0;
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    if (drop && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int st = 0;
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Makes ZIP `name` in `dir` of the files `members` (relative to dir) with
// Debian's zip, deflating them.
void Zip(Dir const& dir, std::string const& name, std::string const& members) {
  Outcome made = vxtest::run("cd " + quote(dir.path()) + " && zip -q -9 " + name + " " + members);
  ASSERT_EQ(made.status, 0) << made.out;
}

// ---- limits ------------------------------------------------------------------------------------

// Archives nested deeper than the nesting limit, and an entry larger than
// what is left of the unpacked-size budget, each with the test file where the
// limit keeps the engine from it (deflated, so that the archive's own bytes
// do not show it): never "OK", always an error line naming the limit.  The
// limits are lowered through the bases' engine.script.
TEST(ScanCommands, ObjectsLeftOutAtALimitAreErrorsNamingTheLimit) {
  Dir dir;
  fs::copy(VX_SAMPLE_BASES, dir / "bases", fs::copy_options::recursive);
  dir.Write("bases/engine.script", "#!vxengine-script\nlimit depth=2 total=4096\n");
  std::string padding(6000, ' ');
  dir.Write("inner.com", kEicar + padding);
  Zip(dir, "z1.zip", "inner.com");
  Zip(dir, "z2.zip", "z1.zip");
  Zip(dir, "deep.zip", "z2.zip");
  dir.Write("small.txt", "small");
  dir.Write("big.com", padding + kEicar);
  Zip(dir, "big.zip", "small.txt big.com");
  std::string const eicar = dir.Write("eicar.com", kEicar);
  // Nine deep at the engine's own nesting limit, eight: the sample bases.
  std::string chain = "z1.zip";
  for (int i = 2; i <= 9; ++i) {
    std::string const outer = "n" + std::to_string(i) + ".zip";
    Zip(dir, outer, chain);
    chain = outer;
  }
  std::string nested = dir / "n9.zip";
  for (int i = 8; i >= 2; --i) nested += "/n" + std::to_string(i) + ".zip";
  nested += "/z1.zip";

  struct Case {
    std::string bases;
    std::vector<std::string> files;
    std::vector<std::string> lines;
    int status;
  } const cases[] = {
      {VX_SAMPLE_BASES, {dir / "n9.zip"}, {nested + ": ERROR not processed: nesting limit"}, 2},
      {dir / "bases", {dir / "deep.zip"}, {dir / "deep.zip/z2.zip/z1.zip" + ": ERROR not processed: nesting limit"}, 2},
      {dir / "bases", {dir / "big.zip"}, {dir / "big.zip/big.com" + ": ERROR not processed: size or object limit"}, 2},
      {dir / "bases",
       {dir / "deep.zip", eicar},
       {dir / "deep.zip/z2.zip/z1.zip" + ": ERROR not processed: nesting limit", eicar + ": EICAR-Test-File FOUND"},
       1},
  };
  for (Command const& cmd : Commands()) {
    for (Case const& c : cases) {
      std::string files;
      for (std::string const& f : c.files) files += " " + quote(f);
      SCOPED_TRACE(std::string(cmd.name) + files);
      Outcome r = vxtest::run(cmd.line + " -b " + quote(c.bases) + files);
      EXPECT_EQ(r.status, c.status) << r.out;
      for (std::string const& line : c.lines) EXPECT_TRUE(HasLine(r.out, line)) << r.out;
      EXPECT_EQ(Summary(r.out, "Errors"), 1) << r.out;
      // The archive was not read whole: it never reads OK.
      EXPECT_FALSE(HasLine(r.out, c.files.front() + ": OK")) << r.out;
    }
  }
}

// ---- ZIP end records -----------------------------------------------------------------------------

// A ZIP whose end record does not lead to its directory: a clean archive with
// a clean one appended, and a clean archive whose directory offset is moved
// (by 576 and by its size past the file, back by 576 into the data), a clean
// archive whose comment is the infected one (the test file deflated, so that
// the bytes of the file do not show it) with its end record's directory size
// set to 0 (its offsets counted from the file's start) and 5 more than the
// truth (from its own start), and the infected archive whose comment is the
// clean one with offsets from the file's start (both end records lead to
// their directories).  Each is an error line for the file, never OK, exit
// status 2.  A clean archive with the infected one appended, large and small,
// and one whose comment is the infected one as it is (offsets from its own
// start): the second archive's directory is read where it lies, and the test
// file is found in it.  Archives of zip (one and two entries, stored and
// deflated, the test file last; one entry with a data descriptor) cut in
// front of their directory and followed by the end record of an empty
// directory that starts where it stands, with and without a comment: the test
// file is found in the entries and the file is an error line, never OK (the
// one with a data descriptor need only be an error).  So are archives whose
// local entries the directory does not all describe (vxtest/zip_local.h): the
// test file's local entry in front of the entries it names, with a
// directory's record that names the start, between two described entries,
// behind the last and where an entry's local size ends inside its data; where
// a walk of the local headers reaches the test file it is found.  The
// archives as they are read OK and FOUND, and so do clean archives whose
// comment holds the signature and 18 bytes, or a whole empty archive, one
// with bytes appended, one whose records come in another order than the data
// and one with a signing block in front of its directory.
TEST(ScanCommands, AZipWhoseEndRecordDoesNotLeadToItsDirectoryIsAnError) {
  Dir dir;
  dir.Write("eicar.com", kEicar + std::string(6000, ' '));
  Zip(dir, "infected.zip", "eicar.com");
  fs::path const corpus = vxtest::corpus_dir() / "zip";
  std::string const clean = vxtest::slurp(corpus / "Zip.deflate.zip");
  std::string const infected = vxtest::slurp(dir / "infected.zip");
  std::string const other = vxtest::slurp(corpus / "Zip.none.zip");
  for (std::string const* z : {&clean, &infected, &other}) ASSERT_GE(z->size(), 22u) << "corpus file missing";
  auto moved = [](std::string z, uint32_t by) {
    std::size_t const at = z.size() - 22 + 16;
    uint32_t off = 0;
    for (int i = 3; i >= 0; --i) off = off << 8 | static_cast<uint8_t>(z[at + static_cast<std::size_t>(i)]);
    off += by;
    for (int i = 0; i < 4; ++i) z[at + static_cast<std::size_t>(i)] = static_cast<char>(off >> (8 * i));
    return z;
  };
  std::string const small_clean = vxtest::slurp(corpus / "Zip.EntryComment.zip");
  ASSERT_LT(small_clean.size() + infected.size(), 4096u) << "both end records within the search";
  std::vector<std::string> damaged = {
      dir.Write("clean-then-clean.zip", clean + other),
      dir.Write("moved-by-1.zip", moved(clean, 1)),
      dir.Write("moved-by-576.zip", moved(clean, 576)),
      dir.Write("moved-back-by-576.zip", moved(clean, static_cast<uint32_t>(-576))),
      dir.Write("past-the-file.zip", moved(clean, static_cast<uint32_t>(clean.size()))),
  };
  for (vxtest::CommentArchive const& c : vxtest::comment_archives(small_clean, infected)) {
    if (c.end == vxtest::InnerEnd::kSizeZero && c.from_file_start)
      damaged.push_back(dir.Write("infected-in-the-comment-size-0.zip", c.data));
    if (c.end == vxtest::InnerEnd::kSizePlus5 && !c.from_file_start)
      damaged.push_back(dir.Write("infected-in-the-comment-size-plus-5.zip", c.data));
  }
  std::string two_readings;  // the entries of the other reading may be read too
  for (vxtest::CommentArchive const& c : vxtest::comment_archives(infected, small_clean))
    if (c.end == vxtest::InnerEnd::kAsItIs && c.from_file_start)
      damaged.push_back(two_readings = dir.Write("clean-in-the-comment-of-infected.zip", c.data));
  ASSERT_EQ(damaged.size(), 8u);
  std::vector<vxtest::EmptyEndSample> const empty_ends =
      vxtest::make_empty_end_samples(dir / "made", kEicar + std::string(6000, ' '));
  ASSERT_EQ(empty_ends.size(), 9u) << "zip failed";
  std::vector<vxtest::UndescribedSample> const undescribed =
      vxtest::make_undescribed_samples(dir / "local", kEicar + std::string(6000, ' '));
  ASSERT_EQ(undescribed.size(), 9u) << "zip failed";
  // The samples whose entries are listed, and whether the test file is
  // among them.
  struct Listed {
    std::string what;
    std::string file;
    bool found;
    int errors = 1;  // the archive's line, and one for an entry read damaged
  };
  std::vector<Listed> listed = {
      {"a clean archive with the infected one appended", dir.Write("clean-then-infected.zip", clean + infected), true},
      {"a small clean archive with the infected one appended",
       dir.Write("small-clean-then-infected.zip", small_clean + infected), true},
      {"a clean archive whose comment is the infected one",
       dir.Write("infected-in-the-comment.zip", vxtest::with_zip_comment(small_clean, infected)), true},
  };
  for (vxtest::EmptyEndSample const& sample : empty_ends)
    listed.push_back({sample.what, sample.path.string(), !sample.descriptor});
  for (vxtest::UndescribedSample const& sample : undescribed)
    listed.push_back({sample.what, sample.path.string(), sample.eicar_listed, sample.cut != 0 ? 2 : 1});
  std::string const signature = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  std::vector<std::string> const sound = {
      dir.Write("sound.zip", clean),
      dir.Write("signature-in-the-comment.zip", vxtest::with_zip_comment(clean, signature)),
      dir.Write("empty-archive-in-the-comment.zip", vxtest::with_zip_comment(clean, vxtest::empty_directory_end(0))),
      dir.Write("bytes-appended.zip", clean + "appended behind the end record"),
      dir.Write("records-reversed.zip", vxtest::with_records_reversed(clean)),
      dir.Write("signing-block.zip",
                vxtest::with_bytes_inserted(clean, vxtest::zip_directory(clean).at, vxtest::signing_block())),
  };
  for (Command const& cmd : Commands()) {
    for (std::string const& file : damaged) {
      SCOPED_TRACE(std::string(cmd.name) + " " + file);
      Outcome r = vxtest::run(cmd.line + " " + quote(file));
      if (file == two_readings) {
        EXPECT_NE(r.status, 0) << r.out;
      } else {
        EXPECT_EQ(r.status, 2) << r.out;
      }
      std::vector<std::string> const lines = ObjectLines(r.out);
      EXPECT_EQ(Count(lines, file + ": ERROR "), 1u) << r.out;
      EXPECT_FALSE(HasLine(r.out, file + ": OK")) << r.out;
      EXPECT_EQ(Summary(r.out, "Errors"), 1) << r.out;
    }
    for (Listed const& sample : listed) {
      std::string const& file = sample.file;
      SCOPED_TRACE(std::string(cmd.name) + " " + sample.what);
      Outcome r = vxtest::run(cmd.line + " " + quote(file));
      std::vector<std::string> const lines = ObjectLines(r.out);
      EXPECT_EQ(Count(lines, file + ": ERROR "), 1u) << r.out;
      EXPECT_FALSE(HasLine(r.out, file + ": OK")) << r.out;
      EXPECT_EQ(Summary(r.out, "Errors"), sample.errors) << r.out;
      if (!sample.found) {
        EXPECT_NE(r.status, 0) << r.out;
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(HasLine(r.out, file + "/eicar.com: EICAR-Test-File FOUND")) << r.out;
    }
    SCOPED_TRACE(cmd.name);
    std::string files;
    for (std::string const& file : sound) files += " " + quote(file);
    Outcome r = vxtest::run(cmd.line + files + " " + quote(dir / "infected.zip"));
    EXPECT_EQ(r.status, 1) << r.out;
    for (std::string const& file : sound) EXPECT_TRUE(HasLine(r.out, file + ": OK")) << file << "\n" << r.out;
    EXPECT_TRUE(HasLine(r.out, dir / "infected.zip/eicar.com" + ": EICAR-Test-File FOUND")) << r.out;
    EXPECT_EQ(Summary(r.out, "Errors"), 0) << r.out;
  }
}

// Sound ZIPs whose end record lies more than 4 074 bytes from the end of the
// file, with the test file (deflated, so that the file's own bytes do not
// show it) and without: bsdtar's written to a pipe (padded with zero bytes
// to a multiple of 10 240 bytes), and zip's whose entries' sizes follow
// their data with a comment of 4 075 and 65 535 bytes.  The clean ones read
// OK, in the infected ones the test file is found; no error.
TEST(ScanCommands, AZipWhoseEndRecordLiesFarFromTheEndIsRead) {
  Dir dir;
  std::vector<vxtest::FarEndSample> const clean =
      vxtest::make_far_end_samples(dir / "clean", "a clean last entry" + std::string(6000, ' '));
  std::vector<vxtest::FarEndSample> const infected =
      vxtest::make_far_end_samples(dir / "infected", kEicar + std::string(6000, ' '));
  ASSERT_EQ(clean.size(), 5u) << "zip or bsdtar failed";
  ASSERT_EQ(infected.size(), 5u) << "zip or bsdtar failed";
  std::string files;
  for (auto const* samples : {&clean, &infected})
    for (vxtest::FarEndSample const& sample : *samples) files += " " + quote(sample.path.string());
  for (Command const& cmd : Commands()) {
    SCOPED_TRACE(cmd.name);
    Outcome r = vxtest::run(cmd.line + files);
    EXPECT_EQ(r.status, 1) << r.out;
    for (vxtest::FarEndSample const& sample : clean)
      EXPECT_TRUE(HasLine(r.out, sample.path.string() + ": OK")) << sample.what << "\n" << r.out;
    for (vxtest::FarEndSample const& sample : infected)
      EXPECT_TRUE(HasLine(r.out, sample.path.string() + "/eicar.com: EICAR-Test-File FOUND")) << sample.what << "\n"
                                                                                              << r.out;
    EXPECT_EQ(Summary(r.out, "Errors"), 0) << r.out;
  }
}

// ---- what cannot be read -------------------------------------------------------------------------

// As a user who may not read them: a subdirectory (holding the test file),
// a file, a directory given, and a path that does not exist each get their
// line with the cause and count as errors.  Root reads everything, so the
// commands run as nobody, from a copy that nobody may reach.
TEST(ScanCommands, WhatCannotBeReadGetsItsLineWithTheCause) {
  ReachableTools const tools;
  Dir dir;
  dir.Write("tree/open/clean.txt", "clean");
  dir.Write("tree/locked/eicar.com", kEicar);
  dir.Write("tree/secret.txt", "secret");
  dir.Write("top/inside.txt", "inside");
  ::chmod((dir / "tree").c_str(), 0755);
  ::chmod((dir / "tree/open").c_str(), 0755);
  ::chmod((dir / "tree/locked").c_str(), 0);
  ::chmod((dir / "tree/secret.txt").c_str(), 0);
  ::chmod((dir / "top").c_str(), 0);
  uid_t const nobody = 65534;
  for (Command const& cmd : tools.Commands()) {
    SCOPED_TRACE(cmd.name);
    Outcome r = RunAs(nobody, "cd /tmp && " + cmd.line + " -r " + quote(dir / "tree") + " " + quote(dir / "top") + " " +
                                  quote(dir / "missing"));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(HasLine(r.out, dir / "tree/locked" + ": ERROR cannot open directory: Permission denied")) << r.out;
    EXPECT_TRUE(HasLine(r.out, dir / "tree/secret.txt" + ": ERROR cannot open file: Permission denied")) << r.out;
    EXPECT_TRUE(HasLine(r.out, dir / "top" + ": ERROR cannot open directory: Permission denied")) << r.out;
    EXPECT_TRUE(HasLine(r.out, dir / "missing" + ": ERROR No such file or directory")) << r.out;
    EXPECT_TRUE(HasLine(r.out, dir / "tree/open/clean.txt" + ": OK")) << r.out;
    EXPECT_EQ(Summary(r.out, "Scanned files"), 1) << r.out;
    EXPECT_EQ(Summary(r.out, "Errors"), 4) << r.out;
  }
}

// ---- the corpus: lines, names, counts and exit status ------------------------------------------

// Every archive of the corpus through both commands, the corpus given by a
// relative path: what is printed is what is counted, every object is printed
// once under the path as given, no file that holds something unread or found
// reads OK, every archive that holds the test file is found, and the two
// commands print the same findings and errors.
TEST(ScanCommands, OverTheCorpusTheLinesAgreeWithTheSummaryAndWithEachOther) {
  std::map<std::string, bool> eicar;  // archive -> holds the test file
  std::set<std::string> passwords;
  for (auto const& e : vxtest::corpus_entries()) {
    eicar[e.archive] |= e.md5 == kEicarMd5;
    if (!e.password.empty()) passwords.insert(e.password);
  }
  ASSERT_FALSE(eicar.empty());
  std::string args;
  for (auto const& p : passwords) args += " -p " + quote(p);
  fs::path const corpus = vxtest::corpus_dir();
  std::string const given = corpus.filename().string();

  std::map<std::string, std::set<std::string>> verdicts;  // command -> its FOUND and ERROR lines
  for (Command const& cmd : Commands()) {
    SCOPED_TRACE(cmd.name);
    Outcome r = vxtest::run("cd " + quote(corpus.parent_path().string()) + " && " + cmd.line + " -r" + args + " " +
                            quote(given) + " 2>/dev/null");
    EXPECT_EQ(r.status, 1) << "found and failed: found wins\n" << r.out;
    std::vector<std::string> const lines = ObjectLines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ(static_cast<long>(Count(lines, ": ERROR ")), Summary(r.out, "Errors")) << r.out;
    EXPECT_EQ(static_cast<long>(Count(lines, " FOUND")), Summary(r.out, "Detections")) << r.out;

    std::map<std::string, std::set<std::string>> kinds;  // object -> OK, FOUND, ERROR
    std::set<std::string> seen;
    for (std::string const& l : lines) {
      EXPECT_TRUE(seen.insert(l).second) << "printed twice: " << l;
      EXPECT_EQ(l.rfind(given + "/", 0), 0u) << "not under the path given: " << l;
      std::size_t const colon = l.find(": ");
      ASSERT_NE(colon, std::string::npos) << l;
      std::string const object = l.substr(0, colon), verdict = l.substr(colon + 2);
      // "OK (a volume of the set scanned from F)": read in the scan of F.
      bool const ok = verdict == "OK" || verdict.rfind("OK (a volume of the set scanned from " + given + "/", 0) == 0;
      std::string const kind = ok ? "OK" : EndsWith(verdict, " FOUND") ? "FOUND" : "ERROR";
      EXPECT_TRUE(kind != "ERROR" || verdict.rfind("ERROR ", 0) == 0) << l;
      EXPECT_TRUE(kinds[object].insert(kind).second) << "two lines of one kind: " << l;
      if (kind != "OK") verdicts[cmd.name].insert(l);
    }
    for (auto const& [object, k] : kinds) {
      if (!k.count("OK")) continue;
      EXPECT_EQ(k.size(), 1u) << object << " reads OK and something else";
      // Nothing below an object that reads OK was found or failed.
      for (auto const& [other, ok] : kinds) {
        if (other.rfind(object + "/", 0) == 0) {
          EXPECT_EQ(ok.count("OK"), ok.size()) << other << " below " << object;
        }
      }
    }
    for (auto const& [archive, holds] : eicar) {
      if (!holds) continue;
      std::string const head = given + "/" + archive;
      bool found = false, failed = false;
      for (std::string const& l : lines) {
        if (l.rfind(head + "/", 0) != 0 && l.rfind(head + ":", 0) != 0) continue;
        found |= EndsWith(l, " FOUND");
        failed |= l.find(": ERROR ") != std::string::npos;
      }
      EXPECT_TRUE(found || failed) << head << " holds the test file: found, or an error saying why not";
    }
  }
  EXPECT_EQ(verdicts["vxmtool scan"], verdicts["vxscan"]);
}

// The objects of a scan named by the path as given, whatever its form,
// once each; the entries of an archive below it.
TEST(ScanCommands, EveryObjectIsNamedOnceUnderThePathAsGiven) {
  Dir dir;
  dir.Write("clean.txt", "nothing here");
  dir.Write("eicar.com", kEicar);
  dir.Write("sub/keep.txt", "kept");
  Zip(dir, "a.zip", "eicar.com clean.txt");
  // A file whose absolute path is longer than one system call takes, given
  // by a relative path that is not: the engine is handed it from within its
  // directory.  Made below the directory's descriptor, piece by piece.
  std::string deep = "long";
  std::size_t const room = 4090 - std::string("/eicar.com").size();
  for (char c = 'a'; deep.size() < room; ++c)
    deep += "/" + std::string(std::min<std::size_t>(250, room - deep.size() - 1), c);
  ASSERT_GT(dir.path().size() + 1 + deep.size(), 4095u);
  {
    int const at = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (std::size_t slash = 0; slash != std::string::npos;) {
      slash = deep.find('/', slash + 1);
      ASSERT_EQ(::mkdirat(at, deep.substr(0, slash).c_str(), 0755), 0) << std::strerror(errno);
    }
    int const fd = ::openat(at, (deep + "/eicar.com").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, kEicar.data(), kEicar.size()), static_cast<ssize_t>(kEicar.size()));
    ::close(fd);
    ::close(at);
  }

  struct Case {
    std::string given;
    std::vector<std::string> lines;
  } const cases[] = {
      {"clean.txt", {"clean.txt: OK"}},
      {"./clean.txt", {"./clean.txt: OK"}},
      {"sub/../clean.txt", {"sub/../clean.txt: OK"}},
      {"eicar.com", {"eicar.com: EICAR-Test-File FOUND"}},
      {"a.zip", {"a.zip/eicar.com: EICAR-Test-File FOUND", "a.zip/clean.txt: OK"}},
      {dir / "eicar.com", {dir / "eicar.com" + ": EICAR-Test-File FOUND"}},
      {deep + "/eicar.com", {deep + "/eicar.com: EICAR-Test-File FOUND"}},
  };
  // One run takes every form: the same file given twice is two objects.
  std::string given;
  std::vector<std::string> want;
  for (Case const& c : cases) {
    given += " " + quote(c.given);
    want.insert(want.end(), c.lines.begin(), c.lines.end());
  }
  std::sort(want.begin(), want.end());
  for (Command const& cmd : Commands()) {
    SCOPED_TRACE(cmd.name);
    Outcome r = vxtest::run("cd " + quote(dir.path()) + " && " + cmd.line + cmd.everyObject + given);
    EXPECT_EQ(r.status, 1) << r.out;
    std::vector<std::string> lines = ObjectLines(r.out);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, want) << r.out;
  }
}

// ---- volume sets --------------------------------------------------------------------------------

// Makes the set `name`.arj of `members` (in `dir`) with Debian's arj, stored,
// in volumes of 10 KiB.
void ArjVolumes(std::string const& dir, std::string const& members) {
  ASSERT_TRUE(vxtest::have("arj")) << "arj is installed by scripts/deps";
  Outcome made = vxtest::run("cd " + quote(dir) + " && arj a -m0 -v10k -y set.arj " + members);
  ASSERT_EQ(made.status, 0) << made.out;
  ASSERT_TRUE(fs::exists(dir + "/set.a02") && !fs::exists(dir + "/set.a03")) << made.out;
}

// A set of ARJ volumes is scanned file by file.  The set is read and
// reported once, under the file that holds its first entry; a later volume
// reads OK, saying which file covers it, only when that file is scanned in
// the same run, and is an error otherwise; a later volume without the
// volumes before it has its own entries scanned, and the entry continued
// from a missing volume is an error that says so.  Never OK for what was
// not read, never "corrupted" for a healthy set.
TEST(ScanCommands, VolumeSetsAreReportedOnceAndNoVolumeReadsOkUnread) {
  Dir dir;
  fs::create_directories(dir / "corpus");
  for (char const* v : {"gen-1-volumes.arj", "gen-1-volumes.a01", "gen-1-volumes.a02"})
    fs::copy_file(vxtest::corpus_dir() / "arj" / v, fs::path(dir / "corpus") / v);
  std::string big;
  for (uint32_t x = 1; big.size() < 25000;) big += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  // The test file lies wholly in set.a02; a_big.bin starts in set.arj and
  // ends in set.a02.
  dir.Write("found/a_big.bin", big);
  dir.Write("found/z_eicar.com", kEicar);
  ArjVolumes(dir / "found", "a_big.bin z_eicar.com");
  dir.Write("clean/a_big.bin", big);
  dir.Write("clean/z_note.txt", "nothing to find");
  ArjVolumes(dir / "clean", "a_big.bin z_note.txt");
  for (char const* set : {"found", "clean"}) {
    std::string const alone = "alone-" + std::string(set);
    fs::create_directories(dir / alone);
    fs::copy_file(dir / (std::string(set) + "/set.a02"), dir / (alone + "/set.a02"));
  }
  std::string const covered = ": OK (a volume of the set scanned from ";
  std::string const uncovered = ": ERROR not processed: a volume of the set scanned from ";
  std::string const missing = ": ERROR not processed: continued from a missing volume";

  struct Case {
    std::string args;
    int status;
    std::vector<std::string> lines;
    long errors;
    std::vector<std::string> unread;  // volumes of which nothing below is named, and that never read OK
  } const cases[] = {
      {"-r corpus",
       1,
       {"corpus/gen-1-volumes.arj/EICAR.COM: EICAR-Test-File FOUND",
        "corpus/gen-1-volumes.a01" + covered + "corpus/gen-1-volumes.arj)",
        "corpus/gen-1-volumes.a02" + covered + "corpus/gen-1-volumes.arj)"},
       0,
       {"corpus/gen-1-volumes.a01", "corpus/gen-1-volumes.a02"}},
      {"-r clean",
       0,
       {"clean/set.arj/a_big.bin: OK", "clean/set.arj/z_note.txt: OK", "clean/set.a01" + covered + "clean/set.arj)",
        "clean/set.a02" + covered + "clean/set.arj)"},
       0,
       {"clean/set.a01", "clean/set.a02"}},
      {"clean/set.a02 clean/set.arj",
       0,
       {"clean/set.a02" + covered + "clean/set.arj)", "clean/set.arj: OK"},
       0,
       {"clean/set.a02"}},
      {"clean/set.a02", 2, {"clean/set.a02" + uncovered + "clean/set.arj"}, 1, {"clean/set.a02"}},
      {"alone-found/set.a02",
       1,
       {"alone-found/set.a02/z_eicar.com: EICAR-Test-File FOUND", "alone-found/set.a02/a_big.bin" + missing},
       1,
       {"alone-found/set.a02"}},
      {"alone-clean/set.a02",
       2,
       {"alone-clean/set.a02/z_note.txt: OK", "alone-clean/set.a02/a_big.bin" + missing},
       1,
       {"alone-clean/set.a02"}},
  };
  for (Command const& cmd : Commands()) {
    for (Case const& c : cases) {
      SCOPED_TRACE(std::string(cmd.name) + " " + c.args);
      Outcome r = vxtest::run("cd " + quote(dir.path()) + " && " + cmd.line + cmd.everyObject + " " + c.args);
      EXPECT_EQ(r.status, c.status) << r.out;
      for (std::string const& line : c.lines) EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
      EXPECT_EQ(Summary(r.out, "Errors"), c.errors) << r.out;
      EXPECT_EQ(r.out.find("corrupted"), std::string::npos) << r.out;
      for (std::string const& volume : c.unread) {
        EXPECT_FALSE(HasLine(r.out, volume + ": OK")) << r.out;
        // The entries of the set's own volumes are named once, under the file
        // that holds the set's first entry; those of a volume without its
        // predecessors under the volume.
        if (volume.rfind("alone-", 0) != 0) {
          EXPECT_EQ(r.out.find(volume + "/"), std::string::npos) << r.out;
        }
      }
    }
  }
}

// ---- directories and options -------------------------------------------------------------------------

// A directory is scanned with -r; without it, it is an error that says so.
TEST(ScanCommands, ADirectoryNeedsRecursion) {
  Dir dir;
  std::string const inner = dir.Write("d/sub/eicar.com", kEicar);
  std::string const clean = dir.Write("d/clean.txt", "clean");
  for (Command const& cmd : Commands()) {
    SCOPED_TRACE(cmd.name);
    Outcome flat = vxtest::run(cmd.line + " " + quote(dir / "d"));
    EXPECT_EQ(flat.status, 2) << flat.out;
    EXPECT_EQ(ObjectLines(flat.out), std::vector<std::string>{dir / "d" + ": ERROR is a directory (use -r)"})
        << flat.out;
    EXPECT_EQ(Summary(flat.out, "Scanned files"), 0) << flat.out;
    Outcome deep = vxtest::run(cmd.line + " -r " + quote(dir / "d"));
    EXPECT_EQ(deep.status, 1) << deep.out;
    EXPECT_EQ(ObjectLines(deep.out), (std::vector<std::string>{clean + ": OK", inner + ": EICAR-Test-File FOUND"}))
        << deep.out;
  }
}

// The habits of command-line scanners: help and version on standard output
// with status 0, bundled and attached short options, long options, -i and
// --no-summary, "-" for standard input, and a summary that ends with the
// data scanned and the time taken.
TEST(ScanCommands, OptionHabits) {
  Dir dir;
  dir.Write("d/clean.txt", "clean");
  std::string const eicar = dir.Write("d/eicar.com", kEicar);
  Zip(dir, "e.zip", "d/eicar.com");
  std::string const bases = VX_SAMPLE_BASES;
  for (Command const& cmd : Commands()) {
    SCOPED_TRACE(cmd.name);
    Outcome help = vxtest::run(cmd.line + " --help", dir / "err.txt");
    EXPECT_EQ(help.status, 0) << help.out;
    EXPECT_TRUE(help.err.empty()) << help.err;
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    for (char const* word :
         {"--recursive", "--infected", "--no-summary", "--bases", "--password", "nested 8 deep", "1024 MiB",
          "65536 objects", "engine.script", "limit depth=N total=BYTES objects=N",
          "V: OK (a volume of the set scanned from F)", "V: ERROR not processed: a volume of the set scanned from F",
          "V/ENTRY: ERROR not processed: continued from a missing volume", "what the readers do not support",
          "Exit status"})
      EXPECT_NE(help.out.find(word), std::string::npos) << word << "\n" << help.out;
    Outcome version = vxtest::run(cmd.line + " --version");
    EXPECT_EQ(version.status, 0) << version.out;
    EXPECT_NE(version.out.find("(avscan)"), std::string::npos) << version.out;

    // -ri: recursive and only what was found or failed; the bases attached.
    Outcome bundled = vxtest::run(cmd.line + " -ri -b" + quote(bases) + " " + quote(dir / "d"));
    EXPECT_EQ(bundled.status, 1) << bundled.out;
    EXPECT_EQ(ObjectLines(bundled.out), std::vector<std::string>{eicar + ": EICAR-Test-File FOUND"}) << bundled.out;
    std::vector<std::string> const lines = Lines(bundled.out);
    ASSERT_GE(lines.size(), 2u) << bundled.out;
    std::string const& data = lines[lines.size() - 2];
    std::string const& time = lines.back();
    EXPECT_TRUE(data.rfind("Data scanned: ", 0) == 0 && EndsWith(data, " MB")) << bundled.out;
    EXPECT_TRUE(time.rfind("Time: ", 0) == 0 && EndsWith(time, " s)")) << bundled.out;

    Outcome quiet =
        vxtest::run(cmd.line + " --recursive --infected --no-summary --bases=" + quote(bases) + " " + quote(dir / "d"));
    EXPECT_EQ(quiet.status, 1) << quiet.out;
    EXPECT_EQ(quiet.out, eicar + ": EICAR-Test-File FOUND\n");

    Outcome in = vxtest::run(cmd.line + " --no-summary - < " + quote(dir / "e.zip"));
    EXPECT_EQ(in.status, 1) << in.out;
    EXPECT_EQ(in.out, "stdin/d/eicar.com: EICAR-Test-File FOUND\n");

    Outcome bad = vxtest::run(cmd.line + " --no-such-option " + quote(eicar), dir / "err.txt");
    EXPECT_EQ(bad.status, 2) << bad.out;
    EXPECT_NE(bad.err.find("unknown option --no-such-option"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("usage: "), std::string::npos) << bad.err;
    EXPECT_TRUE(bad.out.empty()) << bad.out;
    Outcome none = vxtest::run(cmd.line + " -r", dir / "err.txt");
    EXPECT_EQ(none.status, 2) << none.out;
    EXPECT_NE(none.err.find("nothing to scan"), std::string::npos) << none.err;
  }
}

// Command lines as scripts and hurried users write them: each refusal is one
// line that names the option as written and says what is wrong with it,
// then the usage, with exit status 2 and nothing scanned.  An empty value,
// what a script's unset variable makes, is no value: it never falls back to
// a default (the build's sample bases, vxscan's own server) without a word.
// vxmtool scan has neither -a nor -c nor --repeat: there, "--re" is
// --recursive.
TEST(ScanCommands, ARefusedOptionIsNamedAsWrittenWithWhatIsWrong) {
  Dir dir;
  std::string const clean = dir.Write("clean.txt", "clean");
  struct Case {
    std::string words;  // before the path
    std::string after;  // after the path
    char const* vxmtool;
    char const* vxscan;  // the line after "TOOL: "; "" for a scan that runs
  } const cases[] = {
      {"-b ''", "", "option -b needs a value", "option -b needs a value"},
      {"--bases ''", "", "option --bases needs a value", "option --bases needs a value"},
      {"--bases=", "", "option --bases needs a value", "option --bases needs a value"},
      {"", "--bases", "option --bases needs a value", "option --bases needs a value"},
      {"-rb ''", "", "option -b needs a value", "option -b needs a value"},
      {"-p ''", "", "option -p needs a value", "option -p needs a value"},
      {"-c ''", "", "unknown option -c", "option -c needs a value"},
      {"-a ''", "", "unknown option -a", "option -a needs a value"},
      {"--address=", "", "unknown option --address", "option --address needs a value"},
      {"--no-summary=1", "", "option --no-summary takes no value", "option --no-summary takes no value"},
      {"--recursive=1", "", "option --recursive takes no value", "option --recursive takes no value"},
      {"--help=1", "", "option --help takes no value", "option --help takes no value"},
      {"--re", "", "", "option --re is ambiguous: --recursive, --repeat"},
      {"--b=", "", "option --b needs a value", "option --b is ambiguous: --bases, --bench"},
      {"--timeout=abc", "", "unknown option --timeout", "bad value for --timeout: abc"},
      {"-t abc", "", "unknown option -t", "bad value for -t: abc"},
      {"-rx", "", "unknown option -x", "unknown option -x"},
      {"--=1", "", "unknown option --", "unknown option --"},
      {"'-\033[2J'", "", "unknown option -\\x1b", "unknown option -\\x1b"},
  };
  for (Command const& cmd : Commands()) {
    bool const vxscan = std::string(cmd.name) == "vxscan";
    char const* const tool = vxscan ? "vxscan" : "vxmtool";
    for (Case const& c : cases) {
      SCOPED_TRACE(std::string(cmd.name) + " " + c.words + " FILE " + c.after);
      std::string const said = vxscan ? c.vxscan : c.vxmtool;
      Outcome const r = vxtest::run(cmd.line + " " + c.words + " " + quote(clean) + " " + c.after, dir / "err.txt");
      if (said.empty()) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(ObjectLines(r.out), std::vector<std::string>{clean + ": OK"}) << r.out;
        continue;
      }
      EXPECT_EQ(r.status, 2) << r.out;
      // A row that prints nothing fails alone, and the others still run.
      std::vector<std::string> const err = Lines(r.err);
      EXPECT_EQ(err.empty() ? "(nothing on standard error)" : err.front(), std::string(tool) + ": " + said) << r.err;
      EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

// A file whose scan vxscan's -t cuts off reads "ERROR canceled by time-out"
// and counts as an error, as a file cut off by -w does, never as a file
// scanned.  The fixture's progress would last 30 s.  The time-out counts the
// scanner's ticks, the first of which may fall as soon as a scan begins: -t 5
// leaves the clean file's scan at least four seconds on a busy machine.
TEST(ScanCommands, AFileCutOffByTheTimeOutIsAnErrorAndNotScanned) {
  Dir dir;
  std::string const slow = dir.Write("slow.txt", "#!vxengine-script\ntick 3000 sleep=10\n");
  std::string const clean = dir.Write("clean.txt", "clean");
  Outcome const r = vxtest::run(std::string(VXSCAN) + " -w 120 -t 5 " + quote(slow) + " " + quote(clean));
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(ObjectLines(r.out), (std::vector<std::string>{slow + ": ERROR canceled by time-out", clean + ": OK"}))
      << r.out;
  EXPECT_EQ(Summary(r.out, "Scanned files"), 1) << r.out;
  EXPECT_EQ(Summary(r.out, "Errors"), 1) << r.out;
}

// Standard input that cannot be copied: its read and the write of its copy
// (beyond a file-size limit, SIGXFSZ ignored as a shell's trap leaves it)
// each name the stream and the cause, in both commands.
TEST(ScanCommands, StandardInputThatCannotBeCopiedNamesWhatFailed) {
  Dir dir;
  struct Case {
    char const* what;
    std::string before;  // the shell's words before the command
    std::string after;   // and after it
    std::string line;
  } const cases[] = {
      {"a directory", "", " < " + quote(dir.path()), "stdin: ERROR cannot read standard input: Is a directory"},
      {"a copy beyond the file-size limit", "ulimit -f 1; trap '' XFSZ; head -c 100000 /dev/zero | ", "",
       "stdin: ERROR cannot write the copy of standard input: File too large"},
  };
  for (Command const& cmd : Commands()) {
    for (Case const& c : cases) {
      SCOPED_TRACE(std::string(cmd.name) + ": " + c.what);
      Outcome r =
          vxtest::run("cd " + quote(dir.path()) + " && (" + c.before + cmd.line + " --no-summary -" + c.after + ")");
      EXPECT_EQ(r.status, 2) << r.out;
      EXPECT_EQ(r.out, c.line + "\n");
    }
  }
}

// ---- damaged ZIP entries -----------------------------------------------------------------------

// Where a ZIP entry's packed data lie: from the central record named `entry`
// and its local header.  An encrypted entry's data start after the 12-byte
// encryption header.  {0, 0} when the entry is not there.
struct PackedData {
  size_t offset = 0, size = 0;
};
size_t Le16(std::vector<uint8_t> const& b, size_t at) { return b[at] | static_cast<size_t>(b[at + 1]) << 8; }
size_t Le32(std::vector<uint8_t> const& b, size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }
PackedData FindPackedData(std::vector<uint8_t> const& zip, std::string const& entry) {
  for (size_t p = 0; p + 46 + entry.size() <= zip.size(); ++p) {
    if (Le32(zip, p) != 0x02014b50u || Le16(zip, p + 28) != entry.size() ||
        !std::equal(entry.begin(), entry.end(), zip.begin() + static_cast<std::ptrdiff_t>(p + 46)))
      continue;
    size_t const local = Le32(zip, p + 42);
    if (local + 30 > zip.size() || Le32(zip, local) != 0x04034b50u) return {};
    size_t const skip = (Le16(zip, p + 8) & 1) ? 12 : 0;
    size_t const packed = Le32(zip, p + 20);
    if (packed <= skip) return {};
    return {local + 30 + Le16(zip, local + 26) + Le16(zip, local + 28) + skip, packed - skip};
  }
  return {};
}

// What a reader that stops at the entry's size learns: the entry is read in
// order (the requester says so) through the plug-ins of the build, exactly
// to the size its reader gives, never past it.  Damaged when the entry is
// handed out as damaged or cannot be opened, when a read fails or ends
// short, or when the archive is marked damaged by the time the last read
// has returned.
class InOrderReader {
 public:
  InOrderReader() {
    for (char const* m : {"cdircrate.vxm", "digester.vxm", "overseer.vxm", "slicer.vxm", "tapeflow.vxm", "explode.vxm",
                          "followset.vxm", "regrow.vxm", "lockview.vxm"})
      loaded_ &= k_.load_module((fs::path(VX_PLUGIN_DIR) / m).string()).ok();
  }
  ~InOrderReader() { k_.shutdown(); }
  bool loaded() const { return loaded_; }

  // true: damaged; false: read whole; a failure of the test otherwise.
  bool Damaged(std::string const& path, std::string const& entry, std::string const& password) {
    vx::hOBJ file = nullptr, reader = nullptr;
    EXPECT_EQ(k_.open_file(nullptr, path, vx::io::ACCESS_READ, vx::io::OPEN_EXISTING_READ, &file), vx::RC_OK);
    k_.subscribe(file, vx::MSG_CLASS_ENTRY_READING, [](vx::hOBJ, uint32_t, uint32_t id, vx::hOBJ, void*, uint32_t*) {
      return id == vx::MSG_ENTRY_READ_IN_ORDER ? vx::archiver::READS_IN_ORDER : vx::RC_NO_METHOD;
    });
    k_.subscribe(file, vx::MSG_CLASS_PASSWORD, [&](vx::hOBJ, uint32_t, uint32_t, vx::hOBJ holder, void*, uint32_t*) {
      return vx::succeeded(vx::str::AssignFromBuffer(holder, 0, password.data(), static_cast<uint32_t>(password.size()),
                                                     vx::CP_ANSI, 0))
                 ? vx::archiver::PASSWORD_GIVEN
                 : vx::RC_NO_PASSWORD;
    });
    bool damaged = true;
    EXPECT_TRUE(vx::succeeded(k_.detect(file, vx::IID_MINIARCHIVER, &reader)));
    uint64_t id = 0;
    for (uint64_t prev = 0; reader && vx::archiver::Next(reader, &id, prev) == vx::RC_OK; prev = id) {
      vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, id);
      std::vector<char> name(600, '\0');
      uint32_t got = 0;
      vx::GetProperty(reader, &got, vx::PROP_FULL_NAME, name.data(), static_cast<uint32_t>(name.size() - 1));
      if (entry != name.data()) continue;
      vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, id);
      uint64_t const size = vx::GetQwordProperty(reader, vx::PROP_SIZE);
      vx::hOBJ io = nullptr;
      vx::rc_t r = vx::archiver::CreateEntryIO(reader, &io, id, file);
      if (vx::failed(r) || !io) break;
      damaged = r == vx::archiver::RC_ENTRY_DAMAGED;
      std::vector<uint8_t> buf(7000);
      for (uint64_t off = 0; off < size && !damaged;) {
        uint32_t const want = static_cast<uint32_t>(std::min<uint64_t>(buf.size(), size - off));
        uint32_t n = 0;
        r = vx::io::SeekRead(io, &n, off, buf.data(), want);
        damaged = vx::failed(r) || n == 0 || n > want;
        off += n;
      }
      vx::CloseObject(io);
      damaged = damaged || vx::GetDwordProperty(reader, vx::PROP_ARCHIVE_DAMAGED) != 0;
      break;
    }
    k_.close(file);
    return damaged;
  }

 private:
  vxk::Kernel k_;
  bool loaded_ = true;
};

// A byte changed inside the packed data of one entry of a corpus archive,
// for every method (stored, shrink, reduce 1 to 4, implode, deflate,
// Deflate64, and encrypted entries with their password given): the entry
// reads as an error, never OK, exactly when vxmtool extract reports it
// damaged, through both scanning commands and through a read in order that
// stops at the entry's size.  Entries after it may read as errors too.
TEST(ScanCommands, AZipEntryWithAByteChangedIsAnErrorExactlyWhenExtractSaysItIsDamaged) {
  struct Case {
    char const* archive;  // below the corpus's zip/
    char const* entry;
    int method;
    bool first;  // the first byte of the packed data changes, else the middle one
  } const cases[] = {
      {"Zip.none.zip", "jpg/test.jpg", 0, false},
      {"gen-1-store.zip", "EICAR.COM", 0, false},
      {"Zip.shrink.zip", "TECT.TXT", 1, false},
      {"Zip.shrink.zip", "TEST.EXE", 1, false},
      {"Zip.reduce1.zip", "TEST.EXE", 2, false},
      {"Zip.reduce2.zip", "TEST.JPG", 3, false},
      {"Zip.reduce3.zip", "TECT.TXT", 4, false},
      {"Zip.reduce4.zip", "TEST.EXE", 5, false},
      {"Zip.implode.zip", "EXE/TEST.EXE", 6, false},
      {"Zip.implode.zip", "EXE/TEST.EXE", 6, true},
      {"Zip.deflate.zip", "exe/test.exe", 8, false},
      {"gen-1-deflate9.zip", "text.txt", 8, false},
      {"gen-1-deflate9.zip", "zeros.bin", 8, false},
      {"Zip.deflate64.zip", "jpg/test.jpg", 9, false},
      {"gen-1-crypt.zip", "text.txt", 8, false},
      {"gen-1-crypt.zip", "one.txt", 0, false},
      {"Zip.deflate.pkware.zip", "Folder/File.txt", 8, false},
  };
  std::map<std::string, std::string> passwords;
  for (auto const& e : vxtest::corpus_entries("zip/")) passwords[e.archive.substr(4)] = e.password;
  InOrderReader in_order;
  ASSERT_TRUE(in_order.loaded());
  Dir dir;
  std::set<int> methods;
  size_t damaged = 0;
  for (Case const& c : cases) {
    std::string const what = std::string(c.archive) + " " + c.entry + (c.first ? " first byte" : "");
    SCOPED_TRACE(what);
    std::vector<uint8_t> zip = vxtest::read_file(vxtest::corpus_dir() / "zip" / c.archive);
    PackedData const data = FindPackedData(zip, c.entry);
    ASSERT_GT(data.size, 0u);
    zip[data.offset + (c.first ? 0 : data.size / 2)] ^= 0x55;
    std::string const path = dir / ("c" + std::to_string(&c - cases) + ".zip");
    vxtest::write_file(path, zip);
    methods.insert(c.method);
    std::string const password = passwords[c.archive];

    Outcome ex = vxtest::run(std::string(VX_VXMTOOL) + " -p " + quote(VX_PLUGIN_DIR) + " extract" +
                                 (password.empty() ? "" : " --password " + quote(password)) + " " + quote(path) + " " +
                                 quote(path + ".out"),
                             path + ".err");
    // extract prints a line for each entry it wrote whole, and reports the rest.
    bool const extract_damaged = ("\n" + ex.out).find("\n" + std::string(c.entry) + "\t") == std::string::npos;
    damaged += extract_damaged;
    EXPECT_EQ(ex.status != 0, extract_damaged) << ex.out << ex.err;

    for (Command const& cmd : Commands()) {
      Outcome r = vxtest::run(cmd.line + cmd.everyObject + (password.empty() ? "" : " -p " + quote(password)) +
                              " --no-summary " + quote(path));
      std::string const line = path + "/" + c.entry + ": ";
      bool ok = false, error = false;
      for (std::string const& l : Lines(r.out)) {
        if (l == line + "OK") ok = true;
        if (l.rfind(line + "ERROR ", 0) == 0) error = true;
      }
      EXPECT_EQ(error, extract_damaged) << cmd.name << "\n" << r.out << ex.err;
      EXPECT_NE(ok, extract_damaged) << cmd.name << "\n" << r.out;
      if (extract_damaged) {
        EXPECT_FALSE(HasLine(r.out, path + ": OK")) << cmd.name << "\n" << r.out;
        EXPECT_NE(r.status, 0) << cmd.name << "\n" << r.out;
      }
    }
    EXPECT_EQ(in_order.Damaged(path, c.entry, password), extract_damaged);
  }
  EXPECT_EQ(methods, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 8, 9}));
  EXPECT_EQ(damaged, std::size(cases) - 1) << "a change in the zeros' data that no reader sees";
}

// ---- deflated ZIP entries that do not end at their size ----------------------------------------

// A deflate or Deflate64 entry whose stream gives more than its size (the
// test file after it, at once or after a full flush), has no final block,
// ends within its final block, or whose sizes follow its data and whose
// packed data go on after the final block: extract reports the entry
// damaged, both scanning commands read it as an error and never OK, and so
// does a read in order that stops at the size (of 0 too, which reads
// nothing).  The sound ones beside them (bytes after the final block among
// them, and no data for no size) read OK.
TEST(ScanCommands, ADeflatedZipEntryWhoseStreamDoesNotEndAtItsSizeIsAnError) {
  InOrderReader in_order;
  ASSERT_TRUE(in_order.loaded());
  Dir dir;
  struct File {
    std::string what, path;
    bool sound;
  };
  std::vector<File> files;
  for (auto const& c : vxtest::stream_end_cases("a clean text file\n", kEicar)) {
    for (uint16_t method : {8, 9}) {
      File const f{std::string(c.what) + ", method " + std::to_string(method),
                   dir / ("s" + std::to_string(files.size()) + ".zip"), c.sound};
      SCOPED_TRACE(f.what);
      vxtest::write_file(f.path, vxtest::stream_end_zip(c, method, "f.com"));
      files.push_back(f);
      Outcome ex = vxtest::run(std::string(VX_VXMTOOL) + " -p " + quote(VX_PLUGIN_DIR) + " extract " + quote(f.path) +
                                   " " + quote(f.path + ".out"),
                               f.path + ".err");
      // extract prints a line for each entry it wrote whole, and reports the rest.
      EXPECT_EQ(("\n" + ex.out).find("\nf.com\t") != std::string::npos, f.sound) << ex.out << ex.err;
      EXPECT_EQ(ex.status, f.sound ? 0 : 1) << ex.out << ex.err;
      EXPECT_EQ(in_order.Damaged(f.path, "f.com", ""), !f.sound);
    }
  }
  std::string paths;
  for (File const& f : files) paths += " " + quote(f.path);
  for (Command const& cmd : Commands()) {
    Outcome r = vxtest::run(cmd.line + cmd.everyObject + " --no-summary" + paths);
    EXPECT_NE(r.status, 0) << cmd.name << "\n" << r.out;
    for (File const& f : files) {
      SCOPED_TRACE(std::string(cmd.name) + ": " + f.what);
      std::string const line = f.path + "/f.com: ";
      bool ok = false, error = false;
      for (std::string const& l : Lines(r.out)) {
        if (l == line + "OK") ok = true;
        if (l.rfind(line + "ERROR ", 0) == 0) error = true;
      }
      EXPECT_EQ(ok, f.sound) << r.out;
      EXPECT_EQ(error, !f.sound) << r.out;
      if (!f.sound) {
        EXPECT_FALSE(HasLine(r.out, f.path + ": OK")) << r.out;
      }
    }
  }
}

// ---- what an entry costs past its size --------------------------------------------------------

// What a command prints of `files` and its exit status, run with `bases`
// under a file-size limit of `fileSizeLimit` bytes, which every file that it
// and the processes it forks write is held to (a write past it fails: the
// commands ignore SIGXFSZ).
Outcome RunWithFileSizeLimit(Command const& cmd, std::string const& bases, std::vector<std::string> const& files,
                             rlim_t fileSizeLimit, Dir const& dir) {
  std::string line = cmd.line + cmd.everyObject + " --no-summary -b " + quote(bases);
  for (std::string const& f : files) line += " " + quote(f);
  pid_t const pid = vxtest::Spawn({"/bin/sh", "-c", line}, dir / "out", dir / "err", fileSizeLimit);
  EXPECT_GT(pid, 0);
  vxtest::Ended const ended = vxtest::WaitBounded(pid, 600);
  EXPECT_FALSE(ended.killed);
  return {WIFEXITED(ended.status) ? WEXITSTATUS(ended.status) : -1, vxtest::slurp(dir / "out"),
          vxtest::slurp(dir / "err")};
}

// Each command run over `files` with `bases` and a file-size limit a
// little above `budget` (RunWithFileSizeLimit): exit status 1 and the
// object lines `expected`, in any order.
void ExpectLinesWithinBudget(Dir const& dir, std::string const& bases, std::vector<std::string> const& files,
                             uint64_t budget, std::vector<std::string> expected) {
  std::sort(expected.begin(), expected.end());
  for (Command const& cmd : Commands()) {
    SCOPED_TRACE(cmd.name);
    Outcome const r = RunWithFileSizeLimit(cmd, bases, files, budget + (64 << 10), dir);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::vector<std::string> lines = ObjectLines(r.out);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected) << r.out << r.err;
  }
}

// A ZIP of the entries `es`, written as `name` in `dir`.
std::string ZipOf(Dir const& dir, std::string const& name, std::vector<vxtest::MiniEntry> const& es) {
  std::vector<uint8_t> const z = vxtest::make_zip(es);
  return dir.Write(name, std::string(z.begin(), z.end()));
}

// Deflated entries that declare a few bytes and whose streams give many MiB
// of zeros, the test file in front of them or behind them, alone and two in
// one ZIP, scanned with the budget of unpacked entries lowered to 1 MiB:
// what the reader writes of an entry stops at what is left of the budget,
// so that no file that either command or its server writes passes the
// budget (a file-size limit holds them to it), the entry reads "not
// processed: size or object limit" as one that declared its size would,
// the test file in the bytes handed out is found and one behind them is
// not, and the archive is corrupted.  The second entry of two finds the
// budget spent.  An entry that declares what it holds within the budget
// is read whole beside them.
TEST(ScanCommands, AnEntryWritesNoMoreThanTheBudgetWhateverSizeItDeclares) {
  Dir dir;
  constexpr uint64_t kBudget = uint64_t{1} << 20;
  constexpr uint64_t kZeros = uint64_t{16} << 20;
  fs::copy(VX_SAMPLE_BASES, dir / "bases", fs::copy_options::recursive);
  dir.Write("bases/engine.script", "#!vxengine-script\nlimit total=" + std::to_string(kBudget) + "\n");
  using vxtest::deflated_zeros;
  using vxtest::entry_declaring;
  // The test file with text after it, which deflate packs: the archives'
  // own bytes do not show it.
  std::string const test = kEicar + std::string(4000, ' ');
  std::string const two(2, '\0'), hundred(100, '\0');
  std::string const zeros = ZipOf(dir, "zeros.zip", {entry_declaring("z.bin", deflated_zeros("", kZeros, ""), two)});
  std::string const behind =
      ZipOf(dir, "behind.zip", {entry_declaring("z.com", deflated_zeros("", kZeros, test), hundred)});
  std::string const front =
      ZipOf(dir, "front.zip", {entry_declaring("z.com", deflated_zeros(test, kZeros, ""), test.substr(0, 2))});
  std::string const pair = ZipOf(dir, "pair.zip",
                                 {entry_declaring("a.bin", deflated_zeros("", kZeros, ""), two),
                                  entry_declaring("b.com", deflated_zeros(test, kZeros, ""), test.substr(0, 2))});
  std::string const honest = std::string(kBudget / 2, '\0') + test;
  std::string const sound =
      ZipOf(dir, "sound.zip", {entry_declaring("s.com", deflated_zeros("", kBudget / 2, test), honest)});
  for (std::string const& f : {zeros, behind, front, pair, sound}) {
    ASSERT_GT(fs::file_size(f), 100u) << "zlib failed";
    ASSERT_EQ(vxtest::slurp(f).find("EICAR-STANDARD"), std::string::npos) << f;
  }
  std::string const limit = ": ERROR not processed: size or object limit", found = ": EICAR-Test-File FOUND";
  std::vector<std::string> const expected = {
      zeros + "/z.bin" + limit, zeros + ": ERROR corrupted", behind + "/z.com" + limit,   behind + ": ERROR corrupted",
      front + "/z.com" + found, front + "/z.com" + limit,    front + ": ERROR corrupted", pair + "/a.bin" + limit,
      pair + "/b.com" + limit,  pair + ": ERROR corrupted",  sound + "/s.com" + found,
  };
  ExpectLinesWithinBudget(dir, dir / "bases", {zeros, behind, front, pair, sound}, kBudget, expected);
}

// A cabinet whose folder holds `zeros` zero bytes in MSZIP blocks of 32
// KiB (a few bytes each: zlib packs them), behind the folders of `l`, and
// records that declare 2 bytes in the middle of them ("z.bin") and at
// their end ("zz.bin").
vxtest::cabinet::Layout WithFolderOfZeros(vxtest::cabinet::Layout l, uint64_t zeros) {
  constexpr uint16_t kMszip = 1;
  const std::vector<uint8_t> packed = vxtest::raw_deflate(std::string(32768, '\0'), Z_FINISH);
  vxtest::cabinet::Folder f{kMszip, {}};
  vxtest::cabinet::Block b{0, 32768, {'C', 'K'}};
  b.packed.insert(b.packed.end(), packed.begin(), packed.end());
  for (uint64_t at = 0; at < zeros; at += 32768) f.blocks.push_back(b);
  const auto folder = static_cast<uint16_t>(l.folders.size());
  l.records.push_back({2, static_cast<uint32_t>(zeros / 2 - 2), folder, 0x5A21, 0, 0x20, "z.bin"});
  l.records.push_back({2, static_cast<uint32_t>(zeros - 2), folder, 0x5A21, 0, 0x20, "zz.bin"});
  l.folders.push_back(std::move(f));
  return l;
}

// Cabinets whose entries lie far into their folders, scanned with the
// budget of unpacked entries lowered to 1 MiB: decoding a folder up to an
// entry writes the folder's bytes in front of it, which count against the
// budget with the entry's own, so that no file that either command or its
// server writes passes the budget (a file-size limit holds them to it).
// An entry that declares 2 bytes 8 MiB into its folder, and the test file
// behind a file of 2 MiB of zeros in one folder (which is not opened: it
// declares more than the budget), lie past the budget: they read "not
// processed: size or object limit", and the cabinet is not damaged.  The
// bytes written in front of the first are charged as the entries' are: the
// entry at the folder's end and the test file in the folder behind it find
// the budget spent (the folder is written no further), while the test file
// in front of them is found.  A cabinet of several files that fills the
// budget reads whole.
TEST(ScanCommands, ACabinetEntryWritesNoMoreOfItsFolderThanTheBudget) {
  namespace cabinet = vxtest::cabinet;
  Dir dir;
  constexpr uint64_t kBudget = uint64_t{1} << 20;
  fs::copy(VX_SAMPLE_BASES, dir / "bases", fs::copy_options::recursive);
  dir.Write("bases/engine.script", "#!vxengine-script\nlimit total=" + std::to_string(kBudget) + "\n");
  std::string const test = kEicar + std::string(4000, ' ');
  std::string text;
  for (int i = 0; text.size() < kBudget / 2; ++i) text += "line " + std::to_string(i * 37 % 1009) + " of a text\n";
  cabinet::Layout front, late, behind, sound;
  ASSERT_TRUE(cabinet::gcab_mszip(dir.path(), {{"eicar.com", test}}, &front));
  ASSERT_TRUE(cabinet::gcab_mszip(dir.path(), {{"late.com", test}}, &late));
  ASSERT_TRUE(
      cabinet::gcab_mszip(dir.path(), {{"big.bin", std::string(2 * kBudget, '\0')}, {"eicar.com", test}}, &behind));
  // What the three files hold is the budget less a few hundred bytes.
  std::string const last = text.substr(0, kBudget - text.size() - test.size() - 300);
  ASSERT_TRUE(cabinet::gcab_mszip(dir.path(), {{"a.txt", text}, {"eicar.com", test}, {"b.txt", last}}, &sound));
  cabinet::Layout far = WithFolderOfZeros(front, uint64_t{16} << 20);
  cabinet::append_folders(&far, late);
  auto written = [&](std::string const& name, cabinet::Layout const& l) {
    std::vector<uint8_t> const bytes = cabinet::write_layout(l);
    return dir.Write(name, std::string(bytes.begin(), bytes.end()));
  };
  std::vector<std::string> const files = {written("far.cab", far), written("behind.cab", behind),
                                          written("sound.cab", sound)};
  for (std::string const& f : files) {
    ASSERT_LT(fs::file_size(f), kBudget / 4) << f;
    ASSERT_EQ(vxtest::slurp(f).find("EICAR-STANDARD"), std::string::npos) << f;
  }
  std::string const limit = ": ERROR not processed: size or object limit", found = ": EICAR-Test-File FOUND";
  std::vector<std::string> const expected = {
      files[0] + "/eicar.com" + found, files[0] + "/z.bin" + limit,     files[0] + "/zz.bin" + limit,
      files[0] + "/late.com" + limit,  files[1] + "/big.bin" + limit,   files[1] + "/eicar.com" + limit,
      files[2] + "/a.txt: OK",         files[2] + "/eicar.com" + found, files[2] + "/b.txt: OK",
  };
  ExpectLinesWithinBudget(dir, dir / "bases", files, kBudget, expected);
}

// The same at the engine's own budget of 1 GiB, through vxmtool scan: an
// entry that declares 2 bytes and whose stream gives 1 GiB and 64 MiB
// writes no file larger than the budget, and reads as one that declared
// its size.
TEST(ScanCommands, AnEntryWritesNoMoreThanTheEnginesOwnBudget) {
  Dir dir;
  constexpr uint64_t kBudget = uint64_t{1} << 30;
  std::string const zip =
      ZipOf(dir, "big.zip",
            {vxtest::entry_declaring("z.bin", vxtest::deflated_zeros("", kBudget + (uint64_t{64} << 20), ""), "zz")});
  Command const cmd = Commands().front();
  Outcome const r = RunWithFileSizeLimit(cmd, VX_SAMPLE_BASES, {zip}, kBudget + (64 << 10), dir);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(ObjectLines(r.out), (std::vector<std::string>{zip + "/z.bin: ERROR not processed: size or object limit",
                                                          zip + ": ERROR corrupted"}))
      << r.out << r.err;
}

// ---- an entry's damage is its own ------------------------------------------------------------

// Where the header behind the ARJ header at `at` starts: past its basic
// header, its CRC-32 and its extended headers.
size_t ArjHeaderEnd(std::string const& a, size_t at) {
  size_t p = at + 4 + vxtest::zip_field(a, at + 2, 2) + 4;
  for (uint32_t ext = 0; p + 2 <= a.size() && (ext = vxtest::zip_field(a, p, 2)) != 0;) p += 2 + ext + 4;
  return p + 2;
}

// Archives of a text, the test file and another text, made by arj, jlha
// (header levels 0, 1 and 2) and zip, in which the first entry's headers
// and data disagree: ARJ its original size twice (its header's CRC-32
// mended), LZH its original size twice (the header's checksum or CRC
// mended), ZIP its CRC-32 changed in its local header and its record.  The
// damage is that entry's own: it reads "corrupted", and so does the
// archive, but the entries behind it read as their own readings go, the
// test file FOUND with no error of its own and the text OK, through both
// commands, as vxmtool extract writes those two whole.
TEST(ScanCommands, AnEntrysDamageIsItsOwnAndNotThatOfTheEntriesBehindIt) {
  Dir dir;
  std::string text;
  for (int i = 0; text.size() < 3000; ++i) text += "line " + std::to_string(i * 37 % 101) + " of a clean text\n";
  dir.Write("first.txt", text);
  dir.Write("eicar.com", kEicar + "\n" + text.substr(0, 2000));
  dir.Write("last.txt", text.substr(500));
  std::string const members = " first.txt eicar.com last.txt";
  std::vector<std::string> files;
  auto made = [&](std::string const& name, std::string const& command) -> std::string {
    Outcome const r = vxtest::run("cd " + quote(dir.path()) + " && " + command + " </dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    std::string const bytes = vxtest::slurp(dir / name);
    EXPECT_EQ(bytes.find("EICAR-STANDARD"), std::string::npos) << name << ": the test file is not packed";
    return bytes;
  };
  {
    std::string a = made("x.arj", "arj a -y x.arj" + members);
    size_t const first = ArjHeaderEnd(a, 0);
    ASSERT_LT(first + 28, a.size());
    vxtest::put_zip_field(a, first + 20, 2 * vxtest::zip_field(a, first + 20, 4), 4);  // the original size
    size_t const basic = vxtest::zip_field(a, first + 2, 2);
    vxtest::put_zip_field(a, first + 4 + basic,
                          vx::crc::crc32(0, reinterpret_cast<uint8_t const*>(a.data()) + first + 4, basic), 4);
    files.push_back(dir.Write("x-damaged.arj", a));
  }
  for (char const level : {'0', '1', '2'}) {
    std::string const name = std::string("x") + level + ".lzh";
    std::string const bytes = made(name, std::string("jlha -a") + level + "o5 " + name + members);
    std::vector<uint8_t> a(bytes.begin(), bytes.end());
    ASSERT_GT(a.size(), 22u);
    ASSERT_EQ(a[20], level - '0');
    vxtest::lzh::set_original(a, 0, 2 * vxtest::zip_field(bytes, 11, 4));
    files.push_back(dir.Write(std::string("x") + level + "-damaged.lzh", std::string(a.begin(), a.end())));
  }
  {
    std::string z = made("x.zip", "zip -q -9 x.zip" + members);
    vxtest::ZipDirectory const d = vxtest::zip_directory(z);
    ASSERT_EQ(d.records.size(), 3u);
    size_t const local = vxtest::zip_local_offset(z, d.records[0]);
    uint32_t const crc = vxtest::zip_field(z, local + 14, 4) ^ 0x55555555u;
    vxtest::put_zip_field(z, local + 14, crc, 4);
    vxtest::put_zip_field(z, d.records[0] + 16, crc, 4);
    files.push_back(dir.Write("x-damaged.zip", z));
  }
  std::string paths;
  for (std::string const& f : files) paths += " " + quote(f);
  for (std::string const& f : files) {
    SCOPED_TRACE(f);
    Outcome const ex = vxtest::run(
        std::string(VX_VXMTOOL) + " -p " + quote(VX_PLUGIN_DIR) + " extract " + quote(f) + " " + quote(f + ".out"),
        f + ".err");
    // extract prints a line for each entry it wrote whole, and reports the rest.
    EXPECT_EQ(ex.status, 1) << ex.out << ex.err;
    EXPECT_EQ(("\n" + ex.out).find("\nfirst.txt\t"), std::string::npos) << ex.out;
    EXPECT_NE(("\n" + ex.out).find("\neicar.com\t"), std::string::npos) << ex.out << ex.err;
    EXPECT_NE(("\n" + ex.out).find("\nlast.txt\t"), std::string::npos) << ex.out << ex.err;
  }
  for (Command const& cmd : Commands()) {
    Outcome const r = vxtest::run(cmd.line + cmd.everyObject + " --no-summary" + paths);
    EXPECT_EQ(r.status, 1) << cmd.name << "\n" << r.out;
    for (std::string const& f : files) {
      SCOPED_TRACE(std::string(cmd.name) + ": " + f);
      std::vector<std::string> lines;
      for (std::string const& l : ObjectLines(r.out))
        if (l.rfind(f + ":", 0) == 0 || l.rfind(f + "/", 0) == 0) lines.push_back(l);
      std::vector<std::string> want = {f + ": ERROR corrupted", f + "/first.txt: ERROR corrupted",
                                       f + "/eicar.com: EICAR-Test-File FOUND", f + "/last.txt: OK"};
      std::sort(lines.begin(), lines.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(lines, want) << r.out;
    }
  }
}

}  // namespace
