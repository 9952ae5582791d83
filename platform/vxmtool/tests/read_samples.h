// Archives that the readers read damaged or whole, checked through list and
// the two scanning commands alike, and the test file packed in them: what
// the tests of the readings of ZIP, LZH, ARJ and cabinet files share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_test.h"

namespace vxmtool_test {

// The EICAR test file, a line break and 3000 bytes of text: the packers
// pack it, so that an archive's own bytes do not show the test file.
inline std::string packed_test_file() {
  std::string text = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\n";
  for (int i = 0; text.size() < 68 + 1 + 3000; ++i) text += "line " + std::to_string(i) + " of the text\n";
  text.resize(68 + 1 + 3000);
  return text;
}

struct ReadSample {
  std::string what;
  std::filesystem::path path;
  bool damaged;
  std::vector<std::string> names;  // the entries list names, in their order ("*": any name)
  bool found = true;               // the test file is read from the entry `test_file`
  bool archive = true;             // else no reader takes it: its bytes are read as they stand
  bool listed_whole = false;       // damaged only inside an entry's data, which list does not read
  std::string test_file = "eicar.com";
  size_t detections = 0;  // where not 0: the FOUND lines below the file, exactly
};

// list of each sample: its entries in their order, and exit status 1 with
// the line of the damage exactly for the damaged ones whose damage list
// sees (a file that is no archive: exit status 2, no reader accepts it);
// then vxmtool scan and
// `vxscan`, each once over all of them: a damaged file has one error line
// of its own, "corrupted", and never reads OK, a sound one has none and
// reads OK unless the test file was found in it, and the test file is found
// wherever it is read, which makes the exit status 1.  No line says
// "processing error": that is for a scanner that failed.
inline void expect_tools_agree(const std::vector<ReadSample>& samples, const std::filesystem::path& dir,
                               const std::string& vxscan) {
  std::string all;
  for (const ReadSample& s : samples) {
    SCOPED_TRACE(s.what);
    const std::string file = quote(s.path.string());
    all += " " + file;
    const Outcome list = run(tool() + " list " + file, dir / "err");
    const std::vector<std::string> names = names_listed(list.out);
    EXPECT_EQ(names.size(), s.names.size()) << list.out;
    for (size_t i = 0; i < std::min(names.size(), s.names.size()); ++i) {
      if (s.names[i] != "*") {
        EXPECT_EQ(names[i], s.names[i]) << list.out;
      }
    }
    if (!s.archive) {
      EXPECT_EQ(list.status, 2) << list.err;
      EXPECT_NE(list.err.find(": no archive reader accepts it"), std::string::npos) << list.err;
      continue;
    }
    const bool listed_damaged = s.damaged && !s.listed_whole;
    EXPECT_EQ(list.status, listed_damaged ? 1 : 0) << list.err;
    EXPECT_EQ(list.err, listed_damaged ? "vxmtool: " + s.path.string() + ": the archive is damaged\n" : "");
  }
  const bool any_found = std::any_of(samples.begin(), samples.end(), [](const ReadSample& s) { return s.found; });
  for (const Outcome& scan : scan_both(vxscan, all, dir / "err")) {
    if (any_found) {
      EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
    }
    EXPECT_EQ(scan.out.find(": ERROR processing error"), std::string::npos) << scan.out;
    for (const ReadSample& s : samples) {
      SCOPED_TRACE(s.what);
      const std::string path = s.path.string();
      size_t own_errors = 0;
      for (const std::string& l : lines(scan.out)) own_errors += l.rfind(path + ": ERROR ", 0) == 0;
      EXPECT_EQ(own_errors, s.damaged ? 1u : 0u) << scan.out;
      EXPECT_EQ(has_line(scan.out, path + ": ERROR corrupted"), s.damaged) << scan.out;
      EXPECT_EQ(has_line(scan.out, path + ": OK"), !s.damaged && !s.found) << scan.out;
      EXPECT_EQ(has_line(scan.out, path + "/" + s.test_file + ": EICAR-Test-File FOUND"), s.found) << scan.out;
      if (s.detections) {
        size_t found = 0;
        for (const std::string& l : lines(scan.out))
          found += l.rfind(path + "/", 0) == 0 && l.size() > 6 && l.compare(l.size() - 6, 6, " FOUND") == 0;
        EXPECT_EQ(found, s.detections) << scan.out;
      }
    }
  }
}

}  // namespace vxmtool_test
