// A configuration for a test that runs the tools which read the service's
// configuration (defcheck, vxscan -c): the sample one, etc/defcheck.conf
// (VX_SAMPLE_CONFIG, which every test is given), or another written from it
// (the build's defcheck.conf), with the [path] values that the test sets.
// Every other line stays as the sample has it, so a test runs the
// configuration that users start from.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>

namespace vxtest {

// The [path] values that a test sets; an empty one keeps the sample's line.
struct ConfigPaths {
  std::string temppath = {};
  std::string basespath = {};
  std::string qxpluginspath = {};
  std::string more = {};  // lines added at the end of [path], each "key = value\n"
};

namespace detail {

// `line` without the blanks around it.
inline std::string Trimmed(std::string const& line) {
  std::size_t const first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// The key of a "key = value" line, or "" for any other line.
inline std::string KeyOf(std::string const& line) {
  std::string const t = Trimmed(line);
  if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') return {};
  return Trimmed(t.substr(0, t.find('=')));
}

}  // namespace detail

// The text of the configuration `from` with `paths` in its [path] section:
// each value that is set takes the place of the line of its key there, or,
// where that section has no such line, goes at its end, with `more`.
// Throws std::runtime_error when `from` cannot be read or has no [path].
inline std::string TestConfig(ConfigPaths const& paths, std::string const& from = VX_SAMPLE_CONFIG) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the configuration " + from);
  struct Value {
    char const* key;
    std::string const& value;
    bool written;
  } values[] = {{"temppath", paths.temppath, false},
                {"basespath", paths.basespath, false},
                {"qxpluginspath", paths.qxpluginspath, false}};
  std::string out;
  bool inPath = false, pathSeen = false;
  // The values not written yet and `more`, at the end of [path].
  auto endPath = [&] {
    for (Value& v : values) {
      if (!v.value.empty() && !v.written) out += std::string(v.key) + " = " + v.value + "\n";
      v.written = true;
    }
    out += paths.more;
  };
  for (std::string line; std::getline(in, line);) {
    std::string const t = detail::Trimmed(line);
    if (!t.empty() && t[0] == '[') {
      if (inPath) endPath();
      inPath = t == "[path]";
      pathSeen = pathSeen || inPath;
    } else if (inPath) {
      std::string const key = detail::KeyOf(line);
      for (Value& v : values) {
        if (key != v.key || v.value.empty()) continue;
        line = key + " = " + v.value;
        v.written = true;
      }
    }
    out += line + "\n";
  }
  if (!pathSeen) throw std::runtime_error("no [path] in the configuration " + from);
  if (inPath) endPath();
  return out;
}

}  // namespace vxtest
