// vxscan over the whole corpus with a forked scan-manager server: every
// archive that holds the EICAR test file is reported FOUND, every other one
// is not, and no archive ends the tool abnormally.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "avengine/client/scan_manager_factory.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"

namespace {

std::string const kEicarMd5 = "44d88612fea8a8f36de82e1278abb02f";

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
  ASSERT_TRUE(r.status == 1 || r.status == 2) << r.out;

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

}  // namespace
