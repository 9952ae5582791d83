/*
 * Turns vxscan's command line, and optionally the service's configuration file, into the Options
 * that drive a run. ParseOptions hands the arguments to the shared ScanCommandLine parser, which
 * works with a callback for the options that CommandLine adds. ApplyConfig comes later, once
 * parsing has filled the options, because it only fills directories that are still empty: what the
 * command line gave wins over the file. Both report failure by returning false with a text in
 * `error`.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vxscan.h"
#include "vxtools/printable.h"
#include "vzqconfig/config.h"

namespace vxscan {

namespace {

// Base 0 lets strtoll take the base from the prefix, so "0x10" reads as 16 and "010" as 8. `out`
// is written only on success; on failure it keeps its old value.
bool Number(std::string const& text, long long min, long long max, long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow only through errno, so an old value has to be cleared first. Text
  // left after the digits, as in "5s", shows as `*end` not being the terminator.
  errno = 0;
  long long const v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

// The section of the configuration that vxscan reads.
char const kPathSection[] = "path";

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
vxtools::ScanCommandLine const& CommandLine() {
  static vxtools::ScanCommandLine const line(
      "vxscan",
      {
          {"address", 'a', "SOCKET",
           "use the scan-manager server that listens on SOCKET; it keeps the bases it has unless -b is given"},
          {"config", 'c', "CONFIG",
           "the service's configuration for the server to start; only its [path] is read and checked (temppath, "
           "basespath, qxpluginspath), where defcheck -c checks the whole configuration; the server listens on "
           "temppath/vxscan.PID.sock, PID being vxscan's process id"},
          {"mask", 'm', "MASK", "event kinds to ask for and count besides those always asked for (bits 0x2..0x80)"},
          {"timeout", 't', "SECONDS",
           "scan time-out of each object; a file cut off reads \"ERROR canceled by time-out\" and counts as an error, "
           "not as scanned"},
          {"memory", 'M', nullptr,
           "scan each file as a named memory object (POSIX shared memory); a volume set is not read from one"},
          {"jobs", 'j', "SCANNERS", "scanners working in parallel (1..64)"},
          {"repeat", 'n', "REPEAT", "scan everything REPEAT times"},
          {"bench", 'B', nullptr, "benchmark: print round-trip percentiles instead of per-object lines"},
          {"wait", 'w', "SECONDS",
           "give up on an answer of the server after SECONDS (0: never): to its start (at most 30), the bases "
           "load and a new scanner (default 60) and, when given, to a scan; a server that does not answer in time, "
           "or has gone, ends the run.  At the end of a run its own server's stop, and then its end, are each "
           "waited for at most SECONDS, never more than 30 (also with 0): a server that has not ended by then is "
           "killed with a line that says so, and the status is what the results give"},
      },
      "through the client library and a scan-manager server (its own forked one, or -a)");
  return line;
}

bool ParseOptions(int argc, char** argv, Options& out, std::string& error) {
  // With argc 0 the range is empty; otherwise the program name is skipped.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto own = [&out](int key, std::string const& name, std::string const& v, std::string& why) {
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
        // No upper limit exceeds 0x7fffffff, so the casts to int below lose nothing. For -j the
        // range is 1 to 64: "64" passes, while "0" and "65" are refused with a message.
        long long const max = key == 'm' ? 0xff : key == 'j' ? 64 : key == 'n' ? 1000000 : 0x7fffffff;
        long long const min = key == 'j' || key == 'n' ? 1 : 0;
        if (!Number(v, min, max, n)) {
          why = "bad value for " + name + ": " + vxtools::printable(v);
          return false;
        }
        if (key == 'm') out.mask = static_cast<uint64_t>(n);
        if (key == 't') out.timeout = static_cast<int>(n);
        if (key == 'j') out.parallel = static_cast<int>(n);
        if (key == 'n') out.repeat = static_cast<int>(n);
        if (key == 'w') {
          out.waitLimit = static_cast<int>(n);
          // Lets the scan code tell an explicit -w from the default: only an explicit one bounds
          // the wait for a scan's result.
          out.waitGiven = true;
        }
        return true;
      }
      default:
        return false;
    }
  };
  if (!CommandLine().Parse(args, out, own, error)) return false;
  // Checked after the whole line is parsed, so the order of the two options does not matter.
  if (!out.address.empty() && !out.config.empty()) {
    error = "-a and -c exclude each other";
    return false;
  }
  return true;
}

// Fills the directories that `out` still lacks from the [path] section of `file`. The assignments
// come after the validation, so a file refused there leaves `out` unchanged.
bool ApplyConfig(std::string const& file, Options& out, std::string& error) {
  std::string const shown = "configuration " + vxtools::printable(file) + ": ";
  // The reader's refusals name the file but not why it cannot be opened.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    error = shown + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = shown + "not a regular file";
    return false;
  }
  // Read as the service reads it, and its [path] as the service checks it:
  // a file that the service refuses is refused here too, with its words.
  VzqConfig::ConfigIni reader(file.c_str());
  try {
    reader.Load();
    // Stays null when the section is absent or when "path" is something other than a parameter
    // group.
    QXPARAM::Params* path = nullptr;
    if (QXPARAM::Value* v = reader.GetParams()->GetParam(kPathSection, false)) {
      if (v->GetType() == QXPARAM::kParams) path = &static_cast<QXPARAM::ParamsValue*>(v)->GetValue();
    }
    QXPARAM::Params none;
    // An empty group stands in for a missing section, so the validation and the lookups below
    // never get a null pointer.
    if (!path) path = &none;
    std::vector<VzqConfig::param_info> keys;
    // Only the schema's keys for this section are passed on, each with its mandatory flag, so
    // other sections are not checked here.
    for (VzqConfig::schema_key const& k : VzqConfig::schema())
      if (std::string(k.section) == kPathSection) keys.push_back(VzqConfig::param_info{k.key, k.mandatory});
    VzqConfig::Config(VzqConfig::CONFIG_INI, file.c_str(), false).param_values_validate(path, kPathSection, keys);
    VzqConfig::ParamsIter values(path);
    // If -b was given, `bases` is already set and basespath is ignored, while an unset `tempDir`
    // still takes temppath. A missing key yields "", which leaves the choice of a default to the
    // caller.
    if (out.tempDir.empty()) out.tempDir = values.GetString("temppath", "", 0);
    if (out.bases.empty()) out.bases = values.GetString("basespath", "", 0);
    if (out.pluginDir.empty()) out.pluginDir = values.GetString("qxpluginspath", "", 0);
  } catch (VzqConfig::ConfigError const& e) {
    // Section and key are added only when known, giving for example "configuration FILE: [path]
    // temppath: " followed by the message.
    error = shown;
    if (!e.section.empty()) error += "[" + e.section + "] ";
    if (!e.key.empty()) error += e.key + ": ";
    error += e.message;
    return false;
  } catch (QXPARAM::Error const& e) {
    error = shown + "bad parameter tree (error " + std::to_string(e.code_) + ")";
    return false;
  }
  return true;
}

}  // namespace vxscan
