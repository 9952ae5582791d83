// vxscan: a command-line scanner on the client library.  It starts an
// attached scan-manager server (or uses one that runs, -a), loads the bases,
// creates scanners and scans the files named on its command line, printing
// one line per object and a summary.  Exit status 0 clean, 1 found, 2 error.
//
//   options.cpp  the command line and the configuration file
//   report.cpp   the lines printed for results and events, and the totals
//   scan.cpp     the scanners, parallel and repeated, and the benchmark mode
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "avengine/callbacks.h"
#include "vxtools/scan_report.h"

namespace vxscan {

struct Options {
  std::string address;                 // -a: a running server's socket; empty: start one
  std::string config;                  // -c: configuration file ([path] temppath, basespath, qxpluginspath)
  std::string bases;                   // -b
  std::string pluginDir;               // from the configuration, else the build's plug-ins
  std::string tempDir;                 // from the configuration, else a private directory
  std::vector<std::string> passwords;  // -p, for the attached server's readers
  uint64_t mask = 0;                   // -m: event kinds to ask for besides detections
  int timeout = 0;                     // -t: scan time-out per object
  bool memory = false;                 // -M: scan each file as a named memory object
  int parallel = 1;                    // -j
  int repeat = 1;                      // -n
  bool bench = false;                  // -B
  int waitLimit = 60;                  // -w: bound on every wait for the server, seconds
  bool recursive = false;              // -r
  std::vector<std::string> paths;
};

// Parses argv into `out`; on a bad command line writes why to `error` and
// returns false.
bool ParseOptions(int argc, char** argv, Options& out, std::string& error);
// Reads the [path] keys of a configuration file into the options that were
// not given on the command line; false (with `error`) when it cannot be read.
bool ApplyConfig(std::string const& file, Options& out, std::string& error);
std::string Usage();

// A name as one printable line: backslash, newline, tab and carriage return
// escaped, every other control byte as \xHH.
std::string Printable(std::string const& name);
struct Totals : vxtools::ScanTotals {
  std::size_t events = 0;
};

// Collects the lines of one object's scan; Flush prints them at once, so the
// lines of parallel scans never interleave.
class Report {
 public:
  explicit Report(std::string path) : path_(std::move(path)) {}
  void Detection(std::string const& object, std::string const& threat);
  void Event();
  void Processed();
  void Infected();
  void NotProcessed(AvEngine::ObjectNotProcessedReason::Type r);
  void Error(AvEngine::ObjectProcessingErrorReason::Type r);
  void Error(std::string const& why);
  void Disinfected();
  void Deleted();
  bool Done() const { return done_; }
  std::vector<std::string> const& Lines() const { return lines_; }
  // Adds this object's counts to `totals` and prints its lines (unless quiet).
  void Flush(Totals& totals, std::mutex& out, bool quiet);

 private:
  void Line(std::string const& object, std::string const& what);
  std::string path_;
  std::vector<std::string> lines_;
  bool found_ = false;
  bool done_ = false;
  std::size_t detections_ = 0, events_ = 0;
  bool infected_ = false, error_ = false;
};

int Run(Options const& options);

}  // namespace vxscan
