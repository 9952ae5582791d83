// vxscan over the whole corpus with a forked scan-manager server: every
// archive of a format the engine opens that holds the EICAR test file is
// reported FOUND, every other one is not, no archive of which anything failed
// reads OK, and no archive of any format ends the tool abnormally.
#include <gtest/gtest.h>
#include <stdlib.h>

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

}  // namespace
