// vxscan over the whole corpus with a forked scan-manager server: every
// archive of a format the engine opens that holds the EICAR test file is
// reported FOUND, every other one is not, no archive of which anything failed
// reads OK, and no archive of any format ends the tool abnormally.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "avengine/client/scan_manager_factory.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"
#include "vxtest/zip64.h"

namespace {

std::string const kEicarMd5 = "44d88612fea8a8f36de82e1278abb02f";

// Corpus folders whose archives the engine opens: every format the system
// reads.
std::set<std::string> const kOpenedFormats = {"zip", "lzh", "arj", "cab"};

bool Opened(std::string const& archive) { return kOpenedFormats.count(archive.substr(0, archive.find('/'))) != 0; }

TEST(VxscanCorpus, EicarFoundInEveryArchiveThatHoldsItAndNowhereElse) {
  std::map<std::string, bool> archives;  // archive -> holds EICAR
  std::set<std::string> locked;          // archives whose EICAR entry needs a password
  std::set<std::string> passwords;
  for (auto const& e : vxtest::corpus_entries()) {
    bool& eicar = archives[e.archive];
    if (e.md5 == kEicarMd5) eicar = true;
    if (e.md5 == kEicarMd5 && !e.password.empty()) locked.insert(e.archive);
    if (!e.password.empty()) passwords.insert(e.password);
  }
  ASSERT_FALSE(archives.empty());
  std::string args;
  for (auto const& p : passwords) args += " -p " + vxtest::quote(p);
  std::string const root = vxtest::corpus_dir().string();
  vxtest::Outcome r = vxtest::run(std::string(VXSCAN) + " -w 120 -r" + args + " " + vxtest::quote(root));
  // Found and failed: what was found decides.
  EXPECT_EQ(r.status, 1) << r.out;

  // Every line names an object below an archive: "<root>/<archive>[/entry]: what".
  std::map<std::string, std::string> seen;  // archive -> all its lines
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    for (auto const& a : archives) {
      std::string const head = root + "/" + a.first;
      if (line.compare(0, head.size(), head) == 0 && line.size() > head.size() &&
          (line[head.size()] == ':' || line[head.size()] == '/')) {
        seen[a.first] += line + "\n";
      }
    }
  }
  for (auto const& a : archives) {
    SCOPED_TRACE(a.first);
    std::string const& text = seen[a.first];
    EXPECT_FALSE(text.empty()) << "no line for the archive";
    // An archive of which anything failed or was left out never reads OK.
    if (text.find(": ERROR ") != std::string::npos) {
      EXPECT_EQ(text.find(root + "/" + a.first + ": OK\n"), std::string::npos) << text;
    }
    if (!Opened(a.first)) continue;
    bool const found = text.find(" FOUND\n") != std::string::npos;
    if (locked.count(a.first)) {
      // Found when the server offers the passwords to its readers, else
      // reported as encrypted: never clean.
      EXPECT_TRUE(found || text.find(": ERROR ") != std::string::npos) << text;
    } else {
      EXPECT_EQ(found, a.second) << text;
    }
  }
}

// vxscan over `archive`, whose entry `entry` is the test file behind the
// password "s3cret", with several sets of -p passwords: the scanners of the
// forked server get them, so the entry is found when the right one is among
// them, and else reported as an error, never clean.
void ExpectFoundOnlyWithItsPassword(std::string const& archive, std::string const& entry) {
  struct Case {
    std::string args;
    bool found;
  } const cases[] = {
      {"-p s3cret", true},
      {"-p wrong -p s3cret", true},
      {"-p wrong", false},
      {"", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.args);
    vxtest::Outcome r = vxtest::run(std::string(VXSCAN) + " -w 60 " + c.args + " " + vxtest::quote(archive));
    EXPECT_NE(r.out.find(archive), std::string::npos) << r.out;
    if (c.found) {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find(entry), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(" FOUND\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find(" FOUND\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(": ERROR "), std::string::npos) << r.out;
      EXPECT_NE(r.status, 0) << r.out;
    }
  }
}

// A ZIP whose only entry is the test file, encrypted with a password.
TEST(VxscanPasswords, AnEncryptedEntryIsFoundWithItsPasswordAndAnErrorWithout) {
  char tmpl[] = "/tmp/vxscan-pwXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path const dir(tmpl);
  {
    std::ofstream f(dir / "eicar.com", std::ios::binary);
    f << "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  }
  std::string const zip = (dir / "locked.zip").string();
  vxtest::Outcome made = vxtest::run("cd " + vxtest::quote(dir.string()) + " && zip -q -P s3cret locked.zip eicar.com");
  ASSERT_EQ(made.status, 0) << made.out;
  std::filesystem::remove(dir / "eicar.com");
  ExpectFoundOnlyWithItsPassword(zip, zip + "/eicar.com");
  std::filesystem::remove_all(dir);
}

// The test file behind a password in a garbled ARJ entry of the corpus.
TEST(VxscanPasswords, AGarbledArjEntryIsFoundWithItsPasswordAndAnErrorWithout) {
  ExpectFoundOnlyWithItsPassword((vxtest::corpus_dir() / "arj" / "gen-1-garbled.arj").string(), "EICAR.COM");
}

// Archives that use ZIP64, the test file deflated inside, through the
// forked server: each an error, never OK.
TEST(VxscanZip64, ArchivesThatUseZip64AreErrorsNeverOk) {
  ASSERT_TRUE(vxtest::have("zip")) << "zip is installed by scripts/deps";
  char tmpl[] = "/tmp/vxscan-zip64XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path const dir(tmpl);
  std::string content = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\n";
  for (int i = 0; i < 300; ++i) content += "padding line " + std::to_string(i) + "\n";
  auto const samples = vxtest::make_zip64_samples(dir, content);
  ASSERT_EQ(samples.size(), 3u);
  std::string args;
  for (auto const& s : samples) args += " " + vxtest::quote(s.path.string());
  vxtest::Outcome r = vxtest::run(std::string(VXSCAN) + " -w 60" + args);
  EXPECT_EQ(r.status, 2) << r.out;
  for (auto const& s : samples) {
    SCOPED_TRACE(s.what);
    std::string const path = s.path.string();
    EXPECT_NE(("\n" + r.out).find("\n" + path + ": ERROR "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(path + ": OK"), std::string::npos) << r.out;
  }
  std::filesystem::remove_all(dir);
}

// The value of the summary line "NAME: N" of `out`; -1 when there is none.
long Summary(std::string const& out, std::string const& name) {
  std::size_t const at = ("\n" + out).find("\n" + name + ": ");
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + name.size() + 2);
}

// Every file of the corpus as a named memory object (-M), against the same
// run over the files.  A memory object has no directory in which the other
// volumes of its set could be found: each file of an ARJ or cabinet set of
// the corpus (those that the run over the files reads whole from its first
// file, or calls volumes of that set) reads "not processed" with that
// cause, never OK and never corrupted, and counts one error more than the
// run over the files gave it.
TEST(VxscanCorpus, AFileOfAVolumeSetAsAMemoryObjectIsNotProcessed) {
  std::string const root = vxtest::corpus_dir().string();
  vxtest::Outcome const files = vxtest::run(std::string(VXSCAN) + " -w 120 -r " + vxtest::quote(root));
  vxtest::Outcome const memory = vxtest::run(std::string(VXSCAN) + " -w 120 -M -r " + vxtest::quote(root));
  ASSERT_EQ(files.status, 1) << files.out;
  ASSERT_EQ(memory.status, 1) << memory.out;
  // The sets, from the run over the files: "V: OK (a volume of the set
  // scanned from F)" names a volume V and the set's first file F.
  std::set<std::string> sets;
  std::string const covered = ": OK (a volume of the set scanned from ";
  std::istringstream lines(files.out);
  for (std::string line; std::getline(lines, line);) {
    std::size_t const at = line.find(covered);
    if (at == std::string::npos || line.back() != ')') continue;
    sets.insert(line.substr(0, at));
    sets.insert(line.substr(at + covered.size(), line.size() - at - covered.size() - 1));
  }
  // Arj.store.split (6 files), gen-1-volumes (3), cabextract's split (5),
  // libmspack's cabd_multi_basic (5).
  EXPECT_EQ(sets.size(), 19u) << files.out;
  std::string const memoryLines = "\n" + memory.out;
  for (std::string const& file : sets) {
    SCOPED_TRACE(file);
    EXPECT_NE(memoryLines.find("\n" + file + ": ERROR not processed: a volume set is not read from a memory object\n"),
              std::string::npos);
    EXPECT_EQ(memoryLines.find("\n" + file + ": OK"), std::string::npos);
    EXPECT_EQ(memoryLines.find("\n" + file + ": ERROR corrupted"), std::string::npos);
    // Nothing below it is read.
    EXPECT_EQ(memoryLines.find("\n" + file + "/"), std::string::npos);
  }
  // A file that the run over the files reads alone but whose header names
  // a neighbour (search_tricky1.cab: its first header, of version 0, names
  // a previous cabinet) reads so too, one error in place of its own lines.
  long others = 0;
  std::string const notRead = ": ERROR not processed: a volume set is not read from a memory object";
  std::istringstream memoryStream(memory.out);
  for (std::string line; std::getline(memoryStream, line);) {
    if (line.size() <= notRead.size() || line.compare(line.size() - notRead.size(), notRead.size(), notRead) != 0)
      continue;
    std::string const file = line.substr(0, line.size() - notRead.size());
    if (sets.count(file)) continue;
    others += 1;
    std::istringstream fileStream(files.out);
    for (std::string l; std::getline(fileStream, l);)
      if ((l.rfind(file + ": ", 0) == 0 || l.rfind(file + "/", 0) == 0) && l.find(": ERROR ") != std::string::npos)
        others -= 1;
  }
  long const errors = Summary(files.out, "Errors");
  ASSERT_GT(errors, 0) << files.out;
  EXPECT_EQ(Summary(memory.out, "Errors"), errors + static_cast<long>(sets.size()) + others) << memory.out;
  EXPECT_EQ(Summary(memory.out, "Scanned files"), Summary(files.out, "Scanned files"));
  EXPECT_EQ(Summary(memory.out, "Detections"), Summary(files.out, "Detections"));
}

}  // namespace
