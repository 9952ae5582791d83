#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "vxscan.h"

namespace vxscan {

namespace {

bool Number(std::string const& text, long long min, long long max, long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long const v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

std::string Trim(std::string const& s) {
  auto const b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  auto const e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

vxtools::ScanCommandLine const& CommandLine() {
  static vxtools::ScanCommandLine const line(
      "vxscan",
      {
          {"address", 'a', "SOCKET", "use the scan-manager server that listens on SOCKET"},
          {"config", 'c', "CONFIG", "configuration of the server to start ([path] temppath, basespath, qxpluginspath)"},
          {"mask", 'm', "MASK", "event kinds to ask for and count besides those always asked for (bits 0x2..0x80)"},
          {"timeout", 't', "SECONDS", "scan time-out of each object"},
          {"memory", 'M', nullptr, "scan each file as a named memory object (POSIX shared memory)"},
          {"jobs", 'j', "SCANNERS", "scanners working in parallel (1..64)"},
          {"repeat", 'n', "REPEAT", "scan everything REPEAT times"},
          {"bench", 'B', nullptr, "benchmark: print round-trip percentiles instead of per-object lines"},
          {"wait", 'w', "SECONDS",
           "give up on an answer of the server after SECONDS (0: never): to its start, the bases load and a new "
           "scanner (default 60) and, when given, to a scan"},
      },
      "through the client library and a scan-manager server (its own forked one, or -a)");
  return line;
}

bool ParseOptions(int argc, char** argv, Options& out, std::string& error) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto own = [&out](int key, std::string const& v, std::string& why) {
    std::string const name = std::string("-") + static_cast<char>(key);
    long long n = 0;
    switch (key) {
      case 'a':
        out.address = v;
        return true;
      case 'c':
        out.config = v;
        return true;
      case 'M':
        out.memory = true;
        return true;
      case 'B':
        out.bench = true;
        return true;
      case 'm':
      case 't':
      case 'j':
      case 'n':
      case 'w': {
        long long const max = key == 'm' ? 0xff : key == 'j' ? 64 : key == 'n' ? 1000000 : 0x7fffffff;
        long long const min = key == 'j' || key == 'n' ? 1 : 0;
        if (!Number(v, min, max, n)) {
          why = "bad value for " + name + ": " + v;
          return false;
        }
        if (key == 'm') out.mask = static_cast<uint64_t>(n);
        if (key == 't') out.timeout = static_cast<int>(n);
        if (key == 'j') out.parallel = static_cast<int>(n);
        if (key == 'n') out.repeat = static_cast<int>(n);
        if (key == 'w') {
          out.waitLimit = static_cast<int>(n);
          out.waitGiven = true;
        }
        return true;
      }
      default:
        return false;
    }
  };
  if (!CommandLine().Parse(args, out, own, error)) return false;
  if (!out.address.empty() && !out.config.empty()) {
    error = "-a and -c exclude each other";
    return false;
  }
  return true;
}

bool ApplyConfig(std::string const& file, Options& out, std::string& error) {
  std::ifstream in(file);
  if (!in) {
    error = file + ": cannot be read";
    return false;
  }
  std::string line, section;
  int count = 0;
  while (std::getline(in, line)) {
    // A configuration is small; a file of more lines than this is not one.
    if (++count > 100000) {
      error = file + ": too long";
      return false;
    }
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    auto const eq = line.find('=');
    if (eq == std::string::npos || section != "path") continue;
    std::string const key = Trim(line.substr(0, eq));
    std::string const val = Trim(line.substr(eq + 1));
    if (key == "temppath" && out.tempDir.empty()) out.tempDir = val;
    if (key == "basespath" && out.bases.empty()) out.bases = val;
    if (key == "qxpluginspath" && out.pluginDir.empty()) out.pluginDir = val;
  }
  return true;
}

}  // namespace vxscan
