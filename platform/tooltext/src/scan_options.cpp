/*
 * Turns command-line words into a ScanOptions and builds the usage, help and version texts. The
 * constructor joins the shared options and the command's own into one table, which both the parser
 * and the help text read, so an entry added there is recognised and listed at once. Parse finds an
 * option by long name or letter, settles its value, and passes both to one lambda that sets a
 * field or calls the command's own handler. Words that are no options become paths, and the first
 * error ends the parse.
 */
#include "vxtools/scan_options.h"

#include <string_view>
#include <utility>

#include "engine_limits.h"
#include "vxtools/printable.h"

namespace vxtools {

namespace {

// Keys from 256 up lie above the values of an unsigned char, so the tests for a key below 256 in
// Spelling and Letter treat such an option as having no letter. A command's own long-only option
// needs a key other than 256, or Parse would take it for this one.
enum SharedLongOnly { kNoSummary = 256 };

// The keys are the case labels of the switch in Parse. A null third field marks an option without
// a value.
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

// With a letter the result is "-b, --bases=DIR"; without one, four spaces stand in for "-b, " so
// that the long names line up.
std::string Spelling(OptionWord const& w) {
  std::string s = w.key < 256 ? std::string("-") + static_cast<char>(w.key) + ", " : std::string("    ");
  s += std::string("--") + w.longName;
  if (w.value) s += std::string("=") + w.value;
  return s;
}

// The options whose long name `name` is, or begins (a prefix serves where it
// names one option alone): the one named exactly when there is one.
std::vector<OptionWord const*> Matching(std::vector<OptionWord> const& words, std::string_view name) {
  // The pointers lead into `words`, so they hold as long as that vector is not changed.
  std::vector<OptionWord const*> found;
  // "--=x" arrives here with an empty name, which would otherwise be a prefix of all the options.
  if (name.empty()) return found;
  for (OptionWord const& w : words) {
    std::string_view const full = w.longName;
    // An exact name wins at once and discards the longer names collected so far, so an option
    // whose name begins another's can still be given.
    if (full == name) return {&w};
    if (full.substr(0, name.size()) == name) found.push_back(&w);
  }
  return found;
}

// The option of the letter `c`; null when no option has it.
OptionWord const* Letter(std::vector<OptionWord> const& words, char c) {
  for (OptionWord const& w : words)
    if (w.key < 256 && static_cast<char>(w.key) == c) return &w;
  return nullptr;
}

}  // namespace

ScanCommandLine::ScanCommandLine(std::string program, std::vector<OptionWord> own, std::string about)
    : program_(std::move(program)), about_(std::move(about)), words_(SharedWords()) {
  // The shared options come first and Letter takes the first match, so a command's own letters
  // must differ from the shared ones. The order is also that of the help text.
  words_.insert(words_.end(), own.begin(), own.end());
}

// On false, `out` keeps what was stored before the error. Nothing in `out` is reset at the start,
// so paths and passwords are added to those already there. Help and version do not stop the parse:
// a bad option after -h still fails.
bool ScanCommandLine::Parse(std::vector<std::string> const& args, ScanOptions& out, Handler const& own,
                            std::string& error) const {
  // Hands one option with its value on; `written` is the option as the
  // command line spells it ("-b", "--bases", "--bas"), for the messages.
  auto take = [&](OptionWord const& w, std::string const& written, std::string const& value) {
    // An empty value is no value: "-b ''" is what a script's unset variable
    // makes, and would otherwise fall back to a default without a word.
    if (w.value && value.empty()) {
      error = "option " + printable(written) + " needs a value";
      return false;
    }
    switch (w.key) {
      case 'b':
        // A repeated -b replaces the earlier directory, whereas -p collects its values in order.
        out.bases = value;
        return true;
      case 'p':
        out.passwords.push_back(value);
        return true;
      case 'r':
        out.recursive = true;
        return true;
      case 'i':
        out.infectedOnly = true;
        return true;
      case kNoSummary:
        out.summary = false;
        return true;
      case 'h':
        out.help = true;
        return true;
      case 'V':
        out.version = true;
        return true;
      default:
        // A handler that refuses may leave its own message in `error`; if it leaves none, the
        // option is reported as unknown. That test needs `error` to be empty when Parse is called.
        if (own && own(w.key, printable(written), value, error)) return true;
        if (error.empty()) error = "unknown option " + printable(written);
        return false;
    }
  };

  bool optionsEnd = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string const& arg = args[i];
    // A lone "-" is too short to be an option and goes through as the path for standard input.
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      out.paths.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    if (arg[1] == '-') {
      std::size_t const eq = arg.find('=');
      // The split is at the first '=', so "--bases=a=b" gives the value "a=b". Without '=' the
      // whole word is the name.
      std::string const written = arg.substr(0, eq);
      std::vector<OptionWord const*> const found = Matching(words_, std::string_view(written).substr(2));
      if (found.empty()) {
        error = "unknown option " + printable(written);
        return false;
      }
      if (found.size() > 1) {
        error = "option " + printable(written) + " is ambiguous:";
        for (OptionWord const* w : found) error += std::string(w == found.front() ? " --" : ", --") + w->longName;
        return false;
      }
      OptionWord const& w = *found.front();
      // Checked here because `take` ignores the value of an option that has none; "--help=" is
      // refused too.
      if (!w.value && eq != std::string::npos) {
        error = "option " + printable(written) + " takes no value";
        return false;
      }
      // Stays empty when no word follows, and `take` then reports the missing value.
      std::string value;
      if (w.value && eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (w.value && i + 1 < args.size()) {
        // The next word is consumed whatever it looks like: "--bases -r" makes "-r" the directory.
        value = args[++i];
      }
      if (!take(w, written, value)) return false;
      continue;
    }
    // Letters bundled in one word; one that takes a value takes the rest of
    // the word, or else the next word.
    for (std::size_t j = 1; j < arg.size(); ++j) {
      std::string const written = std::string("-") + arg[j];
      OptionWord const* w = Letter(words_, arg[j]);
      if (!w) {
        error = "unknown option " + printable(written);
        return false;
      }
      std::string value;
      if (w->value) {
        // "-rbDIR" sets recursive and then takes "DIR" as the value of b; "-rb DIR" does the same
        // with the next word.
        if (j + 1 < arg.size()) {
          value = arg.substr(j + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        }
        // Ends the loop over the letters, since the rest of the word was the value. `arg` still
        // refers to the word with the letters, even after `i` has moved on.
        j = arg.size();
      }
      if (!take(*w, written, value)) return false;
    }
  }
  // Tested after the last word, so that -h or -V counts wherever it stands.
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
    // Short spellings are padded to 30 columns: "  -p, --password=PASSWORD" has 25 characters and
    // gets five spaces. A longer one is not cut and pushes its help text to the right.
    if (s.size() < 30) s.resize(30, ' ');
    h += s + " " + w.help + "\n";
  }
  h += "\nOutput: a line per object, \"archive/entry\" below a file given:\n"
       "  NAME: THREAT FOUND    a detection\n"
       "  NAME: ERROR REASON    NAME, or a part of it, was not read\n"
       "  NAME: OK              NAME was read whole and nothing was found\n"
       "then a summary: files, infected files, detections, errors (the ERROR lines),\n"
       "the data of the files scanned and the time taken.  \"ERROR corrupted\" is what\n"
       "is damaged and also what the readers do not support (a ZIP that uses\n"
       "ZIP64, an entry packed with bzip2): the engine tells the two alike.\n\n";
  // The numbers come from the engine's constants, so the text follows a change of them; the shift
  // by 20 turns bytes into MiB.
  h += "Limits of the engine, for the scan of each file: archives nested " +
       std::to_string(vxengine::kDefaultMaxNesting) + " deep\n(an archive at that depth is not opened), " +
       std::to_string(vxengine::kMaxUnpackedTotal >> 20) + " MiB of unpacked entries,\n" +
       std::to_string(vxengine::kMaxObjects) + " objects.  What a limit leaves out is an error:\n";
  // The result lines quoted here are spelled out separately in scan_report.cpp, so a change of
  // wording there has to be repeated here.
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
       "silence, unless it was started with SIGPIPE ignored (trap '' PIPE): then\n"
       "with status 2 and the line \"standard output: Broken pipe\".\n";
  return h;
}

std::string ScanCommandLine::Version() const { return program_ + " (avscan) 1.0\n"; }

}  // namespace vxtools
