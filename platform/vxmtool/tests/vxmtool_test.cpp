// vxmtool against the built plug-ins: every .vxm loads and exports DllMain
// alone; hash agrees with md5sum; every command explains itself; errors are
// said in words.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_test.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"

namespace {

using namespace vxmtool_test;

std::vector<fs::path> plugins() {
  std::vector<fs::path> v;
  for (auto& e : fs::directory_iterator(VX_PLUGIN_DIR))
    if (e.path().extension() == ".vxm") v.push_back(e.path());
  return v;
}

TEST(Vxmtool, EveryPluginLoadsAndRegisters) {
  Outcome r = run(std::string(VX_VXMTOOL) + " plugins");
  EXPECT_EQ(r.status, 0) << r.out;
  for (const auto& p : plugins()) {
    EXPECT_NE(r.out.find(p.string() + ": ok"), std::string::npos) << p << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("interface 58004 plug-in 58004"), std::string::npos) << r.out;
}

TEST(Vxmtool, PluginsOfAnEmptyOrBrokenDirectoryFail) {
  char tmpl[] = "/tmp/vxmtoolXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  EXPECT_EQ(run(std::string(VX_VXMTOOL) + " plugins " + dir).status, 1);
  std::ofstream(dir + "/junk.vxm") << "not a shared object";
  Outcome r = run(std::string(VX_VXMTOOL) + " plugins " + dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("FAILED to load"), std::string::npos) << r.out;
  fs::remove_all(dir);
}

TEST(Vxmtool, EachPluginExportsDllMainAlone) {
  if (!have("nm")) GTEST_SKIP() << "nm is not installed";
  auto list = plugins();
  ASSERT_FALSE(list.empty());
  for (const auto& p : list) {
    Outcome r = run("nm -D --defined-only " + quote(p.string()) + " | awk '{print $3}'");
    ASSERT_EQ(r.status, 0) << p;
    EXPECT_EQ(r.out, "DllMain\n") << p;
  }
}

TEST(Vxmtool, HashMatchesMd5sumOnTheCorpus) {
  if (!have("md5sum")) GTEST_SKIP() << "md5sum is not installed";
  std::vector<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(vxtest::corpus_dir()))
    if (e.is_regular_file()) files.push_back(e.path().string());
  // A name md5sum escapes, an empty file and one crossing a chunk boundary.
  char tmpl[] = "/tmp/vxmhashXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/empty");
  {
    std::ofstream big(dir + "/back\\slash", std::ios::binary);
    for (int i = 0; i < (1 << 20) + 77; ++i) big.put(static_cast<char>(i * 131 + (i >> 9)));
  }
  files.push_back(dir + "/empty");
  files.push_back(dir + "/back\\slash");
  std::string args;
  for (auto& f : files) args += " " + quote(f);
  Outcome ours = run(std::string(VX_VXMTOOL) + " hash" + args);
  Outcome theirs = run("md5sum" + args);
  EXPECT_EQ(ours.status, 0) << ours.out;
  ASSERT_EQ(theirs.status, 0);
  EXPECT_EQ(ours.out, theirs.out);
  Outcome missing = run(std::string(VX_VXMTOOL) + " hash " + dir + "/absent");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("RC_OPEN_FAILED"), std::string::npos) << missing.out;
  // "-" is standard input, also when it is a pipe.
  const std::string big = quote(dir + "/back\\slash");
  Outcome piped = run("cat " + big + " | " + VX_VXMTOOL + " hash - " + big + " -");
  Outcome piped_md5 = run("cat " + big + " | md5sum - " + big + " /dev/null");
  EXPECT_EQ(piped.status, 0) << piped.out;
  const auto piped_lines = [](const std::string& text) {
    std::vector<std::string> v;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      v.push_back(text.substr(at, nl - at));
    return v;
  };
  const auto ours_piped = piped_lines(piped.out), theirs_piped = piped_lines(piped_md5.out);
  ASSERT_EQ(ours_piped.size(), 3u) << piped.out;
  ASSERT_EQ(theirs_piped.size(), 3u) << piped_md5.out;
  EXPECT_EQ(ours_piped[0], theirs_piped[0]);
  EXPECT_EQ(ours_piped[1], theirs_piped[1]);
  // Standard input was read to its end by the first "-": the second is empty.
  EXPECT_EQ(ours_piped[2].substr(0, 32), theirs_piped[2].substr(0, 32));
  fs::remove_all(dir);
}

// The commands that `vxmtool --help` lists.
std::vector<std::string> command_names() {
  Outcome r = run(std::string(VX_VXMTOOL) + " --help");
  std::vector<std::string> names;
  bool listing = false;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = r.out.substr(at, nl - at);
    if (line == "commands:") {
      listing = true;
    } else if (listing && line.rfind("  ", 0) == 0) {
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return names;
}

// "vxmtool NAME --help" tells the command's usage on standard output and
// runs nothing, wherever --help stands; after "--" it is an argument.
TEST(Vxmtool, EveryCommandExplainsItself) {
  const auto names = command_names();
  ASSERT_GE(names.size(), 8u);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    if (name == "scan") continue;  // the scanning commands answer --help themselves, and test it
    Outcome r =
        run(std::string(VX_VXMTOOL) + " -p /nonexistent " + name + " no-such-file --help", fs::path("/dev/null"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: vxmtool ", 0), 0u) << r.out;
    EXPECT_NE(r.out.substr(0, r.out.find('\n')).find(" " + name + " "), std::string::npos) << r.out;
  }
  for (const char* alone : {" list --help", " list -h"}) {
    Outcome r = run(std::string(VX_VXMTOOL) + alone, fs::path("/dev/null"));
    EXPECT_EQ(r.status, 0) << alone;
    EXPECT_EQ(r.out.rfind("usage: vxmtool [-p PLUGIN_DIR] list ARCHIVE\n", 0), 0u) << r.out;
  }
  // After "--", --help is an argument like any other: hash looks for such
  // files (in a directory that has none).
  Outcome r = run("cd / && " + quote(VX_VXMTOOL) + " -p " + quote(VX_PLUGIN_DIR) + " hash -- --help");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("--help: No such file or directory"), std::string::npos) << r.out;
}

struct MessageCase {
  const char* what;
  std::string args;  // after "vxmtool -p PLUGIN_DIR"
  std::string said;  // in standard error
  int status;
};

// Each trouble is named in words, as unzip, 7z and arj name it, with the
// kernel's code after it where there is one.
TEST(Vxmtool, ErrorsAreSaidInWords) {
  char tmpl[] = "/tmp/vxmwordsXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  fs::create_directories(dir + "/empty");
  fs::create_directories(dir + "/no-plugins");
  std::ofstream(dir + "/no-plugins/readme.txt") << "nothing here";
  // Bases lists none of whose files is there (what a failed update left
  // once), or that name none.
  fs::create_directories(dir + "/no-bases");
  std::ofstream(dir + "/no-bases/qbr_x.set") << "main.avc\r\n; comment\ndaily.avc\n";
  fs::create_directories(dir + "/many-missing");
  std::ofstream(dir + "/many-missing/qbr_x.set") << "a\nb\n../c\nd\ne\n";
  fs::create_directories(dir + "/names-none");
  std::ofstream(dir + "/names-none/qbr_x.set") << "; only a comment\n\n";
  const std::string corpus = vxtest::corpus_dir().string();
  const std::string crypt = quote(corpus + "/zip/gen-1-crypt.zip");
  // A ZIP that zip wrote to a pipe without ZIP64 (each entry's sizes after
  // its data), cut in front of its directory: its entry is read as a reader
  // from a pipe reads it, and the archive is damaged.
  ASSERT_TRUE(vxtest::have("zip")) << "zip is installed by scripts/deps";
  std::string streamed;
  ASSERT_EQ(run("printf 'hello\\n' | zip -q -fz- - - | cat", &streamed), 0) << streamed;
  const size_t directory = streamed.find("PK\x01\x02");
  ASSERT_NE(directory, std::string::npos);
  std::ofstream(dir + "/streamed.zip", std::ios::binary) << streamed.substr(0, directory);
  // An LZH archive cut inside its first header: the LZH reader takes it and
  // cannot open it.
  const std::string lzh = vxtest::slurp(corpus + "/lzh/gen-1-h0-lh5.lzh");
  ASSERT_GT(lzh.size(), 30u) << "corpus file missing";
  std::ofstream(dir + "/cut.lzh", std::ios::binary) << lzh.substr(0, 30);
  const MessageCase cases[] = {
      {"hash of a missing file", "hash " + dir + "/absent", "absent: No such file or directory (0x800000c5", 1},
      {"hash of a directory", "hash " + dir, ": Is a directory (", 1},
      {"list of a missing file", "list " + dir + "/absent.zip", "absent.zip: No such file or directory (", 2},
      {"list of a directory", "list " + dir, ": Is a directory (", 2},
      {"list of a file that is no archive", "list " + dir + "/no-plugins/readme.txt",
       "readme.txt: no archive reader accepts it", 2},
      {"list of an archive that its reader takes and cannot open", "list " + dir + "/cut.lzh",
       "vxmtool: " + dir + "/cut.lzh: the archive is damaged and cannot be opened (0x80000049 RC_OUTSIDE_OBJECT)\n", 2},
      {"list of a ZIP cut in front of its directory", "list " + dir + "/streamed.zip",
       "vxmtool: " + dir + "/streamed.zip: the archive is damaged\n", 1},
      {"extract with a wrong password", "extract --password nope " + crypt + " " + dir + "/x",
       "cannot open the entry: incorrect password (0x800000c8 RC_NO_PASSWORD)", 1},
      {"extract without a password", "extract " + crypt + " " + dir + "/y",
       "cannot open the entry: password required (0x800000c8 RC_NO_PASSWORD)", 1},
      {"rebuild of an ARJ volume set", "rebuild " + quote(corpus + "/arj/gen-1-volumes.arj") + " " + dir + "/r.arj",
       "gen-1-volumes.arj: volume sets cannot be rebuilt", 1},
      {"rebuild of the middle volume of a set",
       "rebuild " + quote(corpus + "/arj/Arj.store.split.a02") + " " + dir + "/r.arj", "volume sets cannot be rebuilt",
       1},
      {"rebuild with a missing replacement",
       "rebuild " + crypt + " " + dir + "/r.zip --replace EICAR.COM=" + dir + "/absent",
       "absent: No such file or directory (", 1},
      {"census of a directory without a list file", "census " + dir + "/empty",
       "vxmtool: " + dir + "/empty: no list file qbr_x.set\n", 1},
      {"census of a missing directory", "census " + dir + "/absent", "absent: No such file or directory", 1},
      {"census of a list none of whose files is there", "census " + dir + "/no-bases",
       "vxmtool: " + dir +
           "/no-bases: the base files that qbr_x.set names cannot be read: main.avc: No such file or directory; "
           "daily.avc: No such file or directory\n",
       1},
      {"census of a list of many names, none of them there", "census " + dir + "/many-missing",
       "/many-missing: the base files that qbr_x.set names cannot be read: a: No such file or directory; b: No such "
       "file or directory; ../c: outside the bases directory; and 2 more\n",
       1},
      {"census of a list that names no base", "census " + dir + "/names-none",
       "/names-none: qbr_x.set names no base file\n", 1},
      {"hash of a standard input that is closed", "hash - <&-", "vxmtool: standard input: Bad file descriptor\n", 1},
      {"an empty plug-in directory", "-p '' list " + crypt, "vxmtool: option -p needs a value\n", 2},
      {"a plug-in directory that does not exist", "-p /nonexistent list " + crypt,
       "plug-in directory /nonexistent: No such file or directory", 2},
      {"a plug-in directory without plug-ins", "-p " + dir + "/no-plugins list " + crypt,
       "plug-in directory " + dir + "/no-plugins holds no plug-ins (*.vxm)", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = run(std::string(VX_VXMTOOL) + " -p " + quote(VX_PLUGIN_DIR) + " " + c.args, dir + "/err");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir + "/r.arj"));
  fs::remove_all(dir);
}

}  // namespace
