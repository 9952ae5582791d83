// vxsoak: the scan service at rest, under load and under attack.  A driver
// that keeps one scan-manager server (an attached scan manager of its own),
// reloads its bases every few seconds, runs clients (vxscan -a SOCKET) over
// the corpus again and again, kills, stops and continues scanner processes
// and drops clients at random, and then checks what every pass printed and
// what the server holds at the end.
//
//   verdict.cpp  the lines of a pass against the reference run (pure)
//   procs.cpp    what /proc and the kernel's socket table say of a process
//   driver.cpp   the soak itself: clients, disturbances, figures
//   main.cpp     the command line
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vxsoak {

// ---- verdict.cpp

// The files of the corpus under the names a client prints for them.
struct Corpus {
  std::string root;                // the directory as given to the clients
  std::vector<std::string> names;  // every file, printed as a client prints it
  std::set<std::string> index;
};
Corpus MakeCorpus(std::string const& root, std::vector<std::string> const& files);

// The object lines of one pass by the file they belong to.  A line belongs to
// the file whose printed name, followed by ": " (the file) or "/" (an entry
// inside it), begins the line; the longest such name wins.  A line under the
// corpus directory that belongs to no file is stray; every other line (the
// summary, blank lines) is none of the pass's business.  `end` is the offset
// just past each line in the output, so a line can be placed before or after
// a point in the output's growth.
struct Line {
  std::string text;
  std::size_t end = 0;
};
struct Lines {
  std::map<std::string, std::vector<Line>> byFile;
  std::vector<std::string> stray;
};
Lines SplitLines(Corpus const& corpus, std::string const& output);

// What every file printed in the reference run; `faults` when that run
// broke the rules of a pass itself.
struct Reference {
  std::map<std::string, std::set<std::string>> lines;
  std::vector<std::string> faults;
};
Reference MakeReference(Corpus const& corpus, std::string const& output);

// One pass that ran to its end, judged.  A line is about one object, the
// file or something inside it, named before the first ": " after the file's
// name.  Every file gets a line, and no object two.  The output had grown to
// `settled` bytes when the first disturbance that could reach the pass began
// (SIZE_MAX when none could): a file whose lines end there was scanned
// before, and its lines must be the reference's.  A file that a disturbance
// could reach may differ in its own line alone (a scan that broke off says
// so there); every line about an object inside it is one of the reference's.
struct Verdict {
  std::vector<std::string> faults;   // one line each
  std::size_t compared = 0;          // files held to the reference
  std::size_t touched = 0;           // files a disturbance could reach
  std::size_t touchedChanged = 0;    // of those, lines unlike the reference's
  std::size_t touchedErrors = 0;     // of those, with an error of the file unlike the reference's
  std::size_t brokenAfterLines = 0;  // of those, after lines of objects inside it
  std::vector<std::string> changes;  // the changed files' lines
};
Verdict Judge(Corpus const& corpus, Reference const& reference, std::string const& output, std::size_t settled);

// ---- procs.cpp

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  uint64_t cpuTicks = 0;  // user + system time of the process itself
};
std::optional<ProcStat> ReadStat(pid_t pid);
// The children of every thread of `pid`.
std::vector<pid_t> Children(pid_t pid);
std::size_t CountDescriptors(pid_t pid);
// Every descriptor of `pid` with what it names ("socket:[123]", a path).
std::vector<std::pair<int, std::string>> DescriptorTargets(pid_t pid);
// The inodes of the sockets that `pid` holds open.
std::set<uint32_t> SocketInodes(pid_t pid);
// Resident memory in KiB (VmRSS), 0 when it cannot be read.
uint64_t ResidentKiB(pid_t pid);
// State, kernel wait channel and parent, for a report on a process.
std::string Describe(pid_t pid);
// Every Unix-domain socket of this network namespace with its peer's inode,
// from the kernel's socket table; nothing when the table cannot be read.
std::optional<std::map<uint32_t, uint32_t>> UnixPeers();
// Entries of `dir` that are sockets.
std::size_t CountSockets(std::string const& dir);

// ---- driver.cpp

struct Options {
  std::string vxscan;       // the client program
  std::string bases;        // bases directory to load and reload
  std::string plugins;      // plug-in directory of the server
  std::string corpus;       // what every pass scans
  std::string out;          // where the passes' output and the log go
  double minutes = 10;      // how long clients run and disturbances come
  int clients = 8;          // clients at a time
  int scanners = 4;         // scanners of each client (-j)
  double idleSeconds = 60;  // the idle time whose server CPU is measured
  double reloadEvery = 3;   // mean seconds between bases reloads
  double killEvery = 4;     // mean seconds between scanner kills
  double stopEvery = 4;     // mean seconds between scanner stops
  double dropEvery = 12;    // mean seconds between dropped clients
  uint64_t seed = 0;        // 0: from the clock
};

// Runs the soak; prints the figures; 0 when every check held.
int Run(Options const& options);

}  // namespace vxsoak
