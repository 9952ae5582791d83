#pragma once
// The objects that a scanning command's paths name (vxmtool scan, vxscan):
// the walk of the paths with every failure reported, the name under which a
// file goes to the engine, and standard input as a file.
#include <cstdint>
#include <string>
#include <vector>

namespace vxtools {

// One thing to scan, or a thing that cannot be scanned.
struct ScanTarget {
  std::string path;     // as given, or as found below a directory given
  std::string failure;  // empty: scan it; else why it cannot be (printed after "ERROR ")
  uint64_t size = 0;    // of a file
  bool standardInput = false;
};

// The name printed for standard input ("-" on the command line).
inline constexpr char kStandardInputName[] = "stdin";

// The paths in order.  "-" is standard input.  A regular file (a symbolic
// link given is followed) is a target once it opens for reading; a
// directory is walked with `recursive` (its entries in name order, depth
// first, symbolic links and special files inside it not followed), else it
// is a failure "is a directory (use -r)".  Whatever cannot be read is a
// failure with its cause: a path that does not exist ("No such file or
// directory"), a directory that does not open or whose listing fails
// ("cannot open directory: ...", "cannot read directory: ..."), a file that
// does not open ("cannot open file: ..."), a special file given ("not a
// regular file").  The walk keeps no directory open while it goes deeper and
// does not recurse.
std::vector<ScanTarget> WalkPaths(std::vector<std::string> const& paths, bool recursive);

// The name under which a file goes to the engine: an absolute path, so that
// a server that works in another directory finds it.
std::string HandedPath(std::string const& path);
// The names under which the engine reports an object it was handed as
// `handed`: the name itself and, for a path too long for one system call,
// the name in its directory ("name", "./name"), which is how the engine
// binding passes such a file.
std::vector<std::string> ReportedNames(std::string const& handed);

// The directory for temporary files: $TMPDIR, else /tmp.
std::string TempDirectory();

// Copies `in` to `out` up to the end of `in`, a chunk at a time; false with
// `error` when a read or a write fails: "cannot read FROM: CAUSE" or "cannot
// write TO: CAUSE" ("cannot read: CAUSE" without the names).  `copied`
// counts the bytes written.
bool CopyStream(int in, int out, uint64_t& copied, std::string& error, char const* from = nullptr,
                char const* to = nullptr);

// Standard input copied into a new temporary file, removed again with the
// object, and by the process's signal cleanup (common_files/ipc/
// signal_cleanup.h) when a signal ends the command.
class SpooledInput {
 public:
  SpooledInput();
  ~SpooledInput();
  SpooledInput(SpooledInput const&) = delete;
  SpooledInput& operator=(SpooledInput const&) = delete;
  bool ok() const { return error_.empty(); }
  std::string const& error() const { return error_; }
  std::string const& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  std::string path_, error_;
  uint64_t size_ = 0;
  int slot_ = -1;  // of the signal cleanup
};

}  // namespace vxtools
