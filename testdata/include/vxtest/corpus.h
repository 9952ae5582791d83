// The corpus of real archives kept in the repository (testdata/corpus): its
// location and the expected entries that expected.tsv lists.  A test that
// reads the corpus fails when a file is missing; it never skips.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vxtest {

inline std::filesystem::path corpus_dir() { return VX_CORPUS_DIR; }

// One row of expected.tsv: an entry that a peer extracted (or the known
// original), its size and MD5; `peer` is "ok", "original" or "peer-failed"
// (then entry and MD5 are "-" and the size 0).
struct CorpusEntry {
  std::string archive;  // path below the corpus directory
  std::string entry;
  uint64_t size = 0;
  std::string md5;
  std::string peer;
  std::string password;
};

// Every row of expected.tsv whose archive path starts with `prefix` ("zip/",
// "lzh/", ...); an empty prefix gives all of them.  The header row is skipped.
inline std::vector<CorpusEntry> corpus_entries(const std::string& prefix = "") {
  std::vector<CorpusEntry> out;
  std::ifstream f(corpus_dir() / "expected.tsv");
  std::string line;
  bool header = true;
  while (std::getline(f, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> col;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, '\t');) col.push_back(c);
    if (col.size() < 5 || col[0].rfind(prefix, 0) != 0) continue;
    CorpusEntry e;
    e.archive = col[0];
    e.entry = col[1];
    // Rows of archives that no peer reads ("peer-failed") carry "-" for the
    // entry, size and MD5: such a size reads as 0.
    const bool digits = !col[2].empty() && col[2].find_first_not_of("0123456789") == std::string::npos;
    e.size = digits ? std::stoull(col[2]) : 0;
    e.md5 = col[3];
    e.peer = col[4];
    if (col.size() > 5) e.password = col[5];
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vxtest
