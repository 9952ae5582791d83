// What the tests of vxmtool's commands share: a scratch directory, the
// tool's command line over the build's plug-ins, a file written whole, the
// lines of an output and whether it holds a line, the two scanning commands
// over the same files, and the command helpers of vxtest/command.h.  A
// test takes them all with `using namespace vxmtool_test;`.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vxtest/command.h"

namespace vxmtool_test {

namespace fs = std::filesystem;
using vxtest::have;
using vxtest::Outcome;
using vxtest::quote;
using vxtest::run;
using vxtest::slurp;

// A fresh directory below /tmp, removed with all it holds at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char t[] = "/tmp/vxmtoolXXXXXX";
    if (!mkdtemp(t)) std::abort();
    path = t;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { std::filesystem::remove_all(path); }
};

// vxmtool over the build's plug-in directory, the start of a shell command.
inline std::string tool() { return vxtest::quote(VX_VXMTOOL) + " -p " + vxtest::quote(VX_PLUGIN_DIR); }

// Writes `data` as the whole of file `p`, its directory made first.
inline void spill(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Whether `text` holds `line` as a whole line.
inline bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// vxmtool scan and then the scanner `vxscan` (its path; given -w 60), each
// run once over `args`, standard error going to `err`.
inline std::vector<Outcome> scan_both(const std::string& vxscan, const std::string& args,
                                      const std::filesystem::path& err) {
  return {run(tool() + " scan" + args, err), run(quote(vxscan) + " -w 60" + args, err)};
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) v.push_back(l);
  return v;
}

// The names of list's lines ("NAME\tSIZE").
inline std::vector<std::string> names_listed(const std::string& out) {
  std::vector<std::string> names;
  for (const std::string& l : lines(out)) names.push_back(l.substr(0, l.find('\t')));
  return names;
}

}  // namespace vxmtool_test
