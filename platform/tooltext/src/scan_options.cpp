#include "vxtools/scan_options.h"

#include <getopt.h>

#include <utility>

#include "engine_limits.h"

namespace vxtools {

namespace {

enum SharedLongOnly { kNoSummary = 256 };

std::vector<OptionWord> SharedWords() {
  return {
      {"bases", 'b', "DIR", "the bases directory to load (default: the build's sample bases)"},
      {"password", 'p', "PASSWORD", "a password offered to encrypted archive entries, in turn (may repeat)"},
      {"recursive", 'r', nullptr, "scan the files of directories and of their subdirectories"},
      {"infected", 'i', nullptr, "print only what was found or failed"},
      {"no-summary", kNoSummary, nullptr, "print no summary"},
      {"help", 'h', nullptr, "print this help and exit"},
      {"version", 'V', nullptr, "print the version and exit"},
  };
}

std::string Spelling(OptionWord const& w) {
  std::string s = w.key < 256 ? std::string("-") + static_cast<char>(w.key) + ", " : std::string("    ");
  s += std::string("--") + w.longName;
  if (w.value) s += std::string("=") + w.value;
  return s;
}

}  // namespace

ScanCommandLine::ScanCommandLine(std::string program, std::vector<OptionWord> own, std::string about)
    : program_(std::move(program)), about_(std::move(about)), words_(SharedWords()) {
  words_.insert(words_.end(), own.begin(), own.end());
}

bool ScanCommandLine::Parse(std::vector<std::string> const& args, ScanOptions& out, Handler const& own,
                            std::string& error) const {
  std::string shortOptions = ":";  // a missing value is told apart from an unknown option
  std::vector<option> longOptions;
  for (OptionWord const& w : words_) {
    if (w.key < 256) {
      shortOptions += static_cast<char>(w.key);
      if (w.value) shortOptions += ':';
    }
    longOptions.push_back(option{w.longName, w.value ? required_argument : no_argument, nullptr, w.key});
  }
  longOptions.push_back(option{nullptr, 0, nullptr, 0});

  std::string const name = program_;
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(name);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int const argc = static_cast<int>(words.size());

  optind = 0;  // a fresh start, also for a second command line in one process
  opterr = 0;
  for (;;) {
    int const key = ::getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr);
    if (key == -1) break;
    std::string const value = optarg ? optarg : "";
    // The word that held the option, for the messages.
    std::string const word = optind >= 1 && optind <= argc ? argv[static_cast<std::size_t>(optind) - 1] : "";
    switch (key) {
      case ':':
        error = "option " + (optopt && optopt < 256 ? std::string("-") + static_cast<char>(optopt) : word) +
                " needs a value";
        return false;
      case '?':
        error = "unknown option " + (optopt ? std::string("-") + static_cast<char>(optopt) : word);
        return false;
      case 'b':
        out.bases = value;
        break;
      case 'p':
        out.passwords.push_back(value);
        break;
      case 'r':
        out.recursive = true;
        break;
      case 'i':
        out.infectedOnly = true;
        break;
      case kNoSummary:
        out.summary = false;
        break;
      case 'h':
        out.help = true;
        break;
      case 'V':
        out.version = true;
        break;
      default:
        if (!own || !own(key, value, error)) {
          if (error.empty()) error = "unknown option " + word;
          return false;
        }
    }
  }
  for (int i = optind; i < argc; ++i) out.paths.emplace_back(argv[static_cast<std::size_t>(i)]);
  if (out.paths.empty() && !out.help && !out.version) {
    error = "nothing to scan";
    return false;
  }
  return true;
}

std::string ScanCommandLine::Synopsis() const { return "usage: " + program_ + " [OPTION]... PATH...\n"; }

std::string ScanCommandLine::Help() const {
  std::string h = Synopsis();
  h += "Scans files for what the bases detect, archives opened,\n" + about_ +
       ".\nA directory is scanned with -r; \"-\" scans standard input.\n\n";
  for (OptionWord const& w : words_) {
    std::string s = "  " + Spelling(w);
    if (s.size() < 30) s.resize(30, ' ');
    h += s + " " + w.help + "\n";
  }
  h += "\nOutput: a line per object, \"archive/entry\" below a file given:\n"
       "  NAME: THREAT FOUND    a detection\n"
       "  NAME: ERROR REASON    NAME, or a part of it, was not read\n"
       "  NAME: OK              NAME was read whole and nothing was found\n"
       "then a summary: files, infected files, detections, errors (the ERROR lines),\n"
       "the data of the files scanned and the time taken.\n\n";
  h += "Limits of the engine, for the scan of each file: archives nested " +
       std::to_string(vxengine::kDefaultMaxNesting) + " deep\n(an archive at that depth is not opened), " +
       std::to_string(vxengine::kMaxUnpackedTotal >> 20) + " MiB of unpacked entries,\n" +
       std::to_string(vxengine::kMaxObjects) + " objects.  What a limit leaves out is an error:\n";
  h += "  ERROR not processed: nesting limit\n"
       "  ERROR not processed: size or object limit   (the engine tells these two alike)\n"
       "The limits are lowered by a file engine.script in the bases directory: the\n"
       "line \"#!vxengine-script\", then \"limit depth=N total=BYTES objects=N\".\n\n"
       "A set of ARJ volumes or cabinets is scanned, and its entries named, under\n"
       "the file F of the set that holds its first entry (the other files are\n"
       "opened from its directory).  A later volume V of the set reads\n"
       "  V: OK (a volume of the set scanned from F)\n"
       "when F is scanned in the same run (given, or found by -r), and\n"
       "  V: ERROR not processed: a volume of the set scanned from F\n"
       "when it is not.  V without the volumes before it: its own entries are\n"
       "scanned, and an entry that starts in a missing volume reads\n"
       "  V/ENTRY: ERROR not processed: continued from a missing volume\n\n"
       "Symbolic links and special files inside a directory are not followed.\n\n"
       "SIGINT, SIGTERM or SIGHUP ends the command the way it ends a program, once\n"
       "what the command made is gone: the copy of standard input, and vxscan's\n"
       "private directory, named memory objects and the server it started.\n\n"
       "Exit status: 1 when anything was found; else 2 when anything failed (an\n"
       "error line, a bad command line); else 0.  A report that cannot be written\n"
       "(a full disk, a file-size limit) ends the scan with status 2 and a line on\n"
       "standard error; a reader that has gone (| head) ends it by SIGPIPE, in\n"
       "silence.\n";
  return h;
}

std::string ScanCommandLine::Version() const { return program_ + " (avscan) 1.0\n"; }

}  // namespace vxtools
