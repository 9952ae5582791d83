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

std::string Usage() {
  return "usage: vxscan [-a SOCKET | -c CONFIG] [-b BASES] [-p PASSWORD]... [-r] [-m MASK] [-t TIMEOUT]\n"
         "              [-M] [-j SCANNERS] [-n REPEAT] [-B] [-w SECONDS] PATH...\n"
         "  -a SOCKET    use the scan-manager server that listens on SOCKET\n"
         "  -c CONFIG    configuration of the server to start ([path] temppath, basespath, qxpluginspath)\n"
         "  -b BASES     bases directory to load (default: the build's sample bases)\n"
         "  -p PASSWORD  password offered to encrypted archive entries (may repeat)\n"
         "  -r           scan the files of directories, recursively\n"
         "  -m MASK      event kinds to ask for besides detections (bits 0x2..0x80)\n"
         "  -t TIMEOUT   scan time-out of each object\n"
         "  -M           scan each file as a named memory object\n"
         "  -j SCANNERS  scanners working in parallel (1..64)\n"
         "  -n REPEAT    scan everything REPEAT times\n"
         "  -B           benchmark: print round-trip percentiles instead of per-object lines\n"
         "  -w SECONDS   give up waiting for the server after SECONDS (0: never; default 60)\n";
}

bool ParseOptions(int argc, char** argv, Options& out, std::string& error) {
  bool ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    if (ended || a.empty() || a[0] != '-' || a == "-") {
      out.paths.push_back(a);
      continue;
    }
    if (a == "--") {
      ended = true;
      continue;
    }
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) {
        error = "option " + a + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    std::string v;
    long long n = 0;
    if (a == "-a") {
      if (!value(out.address)) return false;
    } else if (a == "-c") {
      if (!value(out.config)) return false;
    } else if (a == "-b") {
      if (!value(out.bases)) return false;
    } else if (a == "-p") {
      if (!value(v)) return false;
      out.passwords.push_back(v);
    } else if (a == "-r") {
      out.recursive = true;
    } else if (a == "-M") {
      out.memory = true;
    } else if (a == "-B") {
      out.bench = true;
    } else if (a == "-m" || a == "-t" || a == "-j" || a == "-n" || a == "-w") {
      if (!value(v)) return false;
      long long const max = a == "-m" ? 0xff : a == "-j" ? 64 : a == "-n" ? 1000000 : 0x7fffffff;
      long long const min = a == "-j" || a == "-n" ? 1 : 0;
      if (!Number(v, min, max, n)) {
        error = "bad value for " + a + ": " + v;
        return false;
      }
      if (a == "-m") out.mask = static_cast<uint64_t>(n);
      if (a == "-t") out.timeout = static_cast<int>(n);
      if (a == "-j") out.parallel = static_cast<int>(n);
      if (a == "-n") out.repeat = static_cast<int>(n);
      if (a == "-w") out.waitLimit = static_cast<int>(n);
    } else {
      error = "unknown option " + a;
      return false;
    }
  }
  if (out.paths.empty()) {
    error = "nothing to scan";
    return false;
  }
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
