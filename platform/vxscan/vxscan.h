// vxscan: a command-line scanner on the client library.  It starts an
// attached scan-manager server (or uses one that runs, -a), loads the bases,
// creates scanners and scans the files named on its command line, printing
// one line per object and a summary (vxtools/scan_report.h).  Exit status 1
// when something was found, else 2 when something failed, else 0.
//
//   options.cpp  the command line and the configuration file
//   scan.cpp     the scanners, parallel and repeated, and the benchmark mode
#pragma once

#include <cstdint>
#include <string>

#include "vxtools/scan_options.h"

namespace vxscan {

// The waits of a run for its server, in the order in which the run first
// meets them; -w bounds each of them.
enum class Wait {
  kStart,      // the server's first answer
  kBasesLoad,  // its answer to the bases load
  kScanners,   // a new scanner's start, and the server's answer to a question meanwhile
  kScans,      // a scan's result, when -w was given
  kEnd,        // its own server's answer to the stop, then its end
};

struct Options : vxtools::ScanOptions {
  std::string address;     // -a: a running server's socket; empty: start one
  std::string config;      // -c: the service's configuration file ([path] temppath, basespath, qxpluginspath)
  std::string pluginDir;   // from the configuration, else the build's plug-ins
  std::string tempDir;     // from the configuration, else a private directory
  uint64_t mask = 0;       // -m: event kinds to count besides those always asked for
  int timeout = 0;         // -t: scan time-out per object
  bool memory = false;     // -M: scan each file as a named memory object
  int parallel = 1;        // -j
  int repeat = 1;          // -n
  bool bench = false;      // -B
  int waitLimit = 60;      // -w: bound on each wait for an answer of the server, seconds (0: none)
  bool waitGiven = false;  // -w was given: it bounds the wait for a scan's result too
  // For a test of one of the later waits: the waits before `tested` are
  // bounded by `earlier` seconds (when above 0) instead of -w, so that a
  // busy machine cannot run them out before the run reaches the wait under
  // test.  No option sets them: -w bounds every wait of the tool.
  Wait tested = Wait::kStart;
  int earlier = 0;
};

// vxscan's command line: the options of every scanning command and its own.
vxtools::ScanCommandLine const& CommandLine();
// Parses argv into `out`; on a bad command line writes why to `error` and
// returns false.
bool ParseOptions(int argc, char** argv, Options& out, std::string& error);
// Reads the [path] keys of a configuration file into the options that were
// not given on the command line.  The file is read and its [path] section
// checked as the service does it (vzqconfig); false, with `error` naming the
// file and the cause, when it cannot be read or the service would refuse
// its [path] section.
bool ApplyConfig(std::string const& file, Options& out, std::string& error);

int Run(Options const& options);

}  // namespace vxscan
