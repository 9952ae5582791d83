#pragma once
// The command line of the scanning commands (vxmtool scan, vxscan): the
// options both take, each command's own, the parser, and the help text with
// the output, the engine's limits and the exit statuses.
//
// The parser takes what GNU tools take: options and paths in any order, "--"
// before paths that begin with "-", letters bundled ("-ri") and a value
// attached ("-bDIR") or in the next word, long options with "=VALUE" or the
// value in the next word, and a long name cut short where it still names one
// option alone.  Its refusals name the option as the command line spells
// it: "unknown option --xyz", "option --bases needs a value" (an empty value
// too), "option --recursive takes no value", "option --re is ambiguous:
// --recursive, --repeat".
#include <functional>
#include <string>
#include <vector>

namespace vxtools {

// The options both scanning commands take.
struct ScanOptions {
  std::string bases;                   // -b
  std::vector<std::string> passwords;  // -p, offered to encrypted entries in turn
  bool recursive = false;              // -r
  bool infectedOnly = false;           // -i: only what was found or failed
  bool summary = true;                 // --no-summary clears it
  bool help = false;                   // -h
  bool version = false;                // -V
  std::vector<std::string> paths;
};

// An option of one command only.
struct OptionWord {
  char const* longName;
  int key;            // its letter, or a number above 255 for a long option alone
  char const* value;  // the value's name; null for a switch
  char const* help;
};

class ScanCommandLine {
 public:
  // `program` as the usage names it ("vxscan", "vxmtool scan"), `own` the
  // command's options, `about` what the command scans through.
  ScanCommandLine(std::string program, std::vector<OptionWord> own, std::string about);

  // Handles one of the command's own options, `written` as the command line
  // spells it (printable, for the messages); false with `error` for a bad
  // value.  Options that take a value never come with an empty one.
  using Handler =
      std::function<bool(int key, std::string const& written, std::string const& value, std::string& error)>;

  // Parses `args` (the words after the program name) into `out`, handing
  // the command's own options to `own`.  False with `error` for an unknown
  // option, a missing or bad value, or no path (unless help or the version
  // is asked for).
  bool Parse(std::vector<std::string> const& args, ScanOptions& out, Handler const& own, std::string& error) const;

  std::string Synopsis() const;  // "usage: PROGRAM [OPTION]... PATH...\n"
  // The synopsis, every option, the output, the engine's limits and how to
  // change them, and the exit statuses.
  std::string Help() const;
  std::string Version() const;

 private:
  std::string program_, about_;
  std::vector<OptionWord> words_;  // the shared ones first
};

}  // namespace vxtools
