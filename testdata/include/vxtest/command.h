// Running the project's command-line tools from tests: exit status,
// standard output and standard error of one shell command.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace vxtest {

struct Outcome {
  int status;       // the exit status; -1 when the command did not exit normally (a crash)
  std::string out;  // standard output
  std::string err;  // standard error (empty when it was joined to standard output)
};

// `s` as one single-quoted shell word.
inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs `cmd` through the shell.  Standard error goes to `errfile` and is read
// back from it; without an errfile it joins standard output.
inline Outcome run(const std::string& cmd, const std::filesystem::path& errfile = {}) {
  Outcome r{-1, {}, {}};
  std::string redirect = errfile.empty() ? " 2>&1" : " 2>" + quote(errfile.string());
  FILE* p = popen((cmd + redirect).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (!errfile.empty()) r.err = slurp(errfile);
  return r;
}

// Runs `cmd` with standard error joined to standard output, which lands in
// *out; the exit status, -1 when the command did not exit normally.
inline int run(const std::string& cmd, std::string* out) {
  Outcome r = run(cmd);
  *out = std::move(r.out);
  return r.status;
}

// Whether `tool` is on the PATH.
inline bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace vxtest
