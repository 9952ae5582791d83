#pragma once
// What the scanning commands (vxmtool scan, vxscan) print about the scan of
// one top-level object, and the totals, summary and exit status of a run,
// so that both read alike.
//
// Every object gets at most one line of each kind, under the name the user
// gave for the top-level object ("archive/entry" below it):
//   name: THREAT FOUND      a detection (one line per threat)
//   name: ERROR reason      the object, or part of it, was not read
//   name: OK                the object was read whole and nothing was found
// An object that was found or failed never also reads OK, and the top-level
// object reads OK only when nothing below it was found or failed: a limit, a
// damaged entry or a lost scanner never ends in "OK".
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "avengine/enums.h"
#include "vxtools/scan_walk.h"

namespace vxtools {

// The words of a not-processed reason.  `nested` tells an event about an
// object (the engine's own not-processed status) from the result of a scan
// (the scanner was busy or failed): the engine names only its nesting limit,
// and under the generic reason it reports its other limits, the
// unpacked-size budget and the object budget of a scan, and the volume cases
// that ObjectReport tells by their names.
char const* NotProcessedText(AvEngine::ObjectNotProcessedReason::Type r, bool nested);
char const* ErrorText(AvEngine::ObjectProcessingErrorReason::Type r);

// How the engine's names of objects become the names the user gave: a
// reported name equal to one of `handed` (the names under which the object
// went to the engine) reads as `given`; "handed/rest" reads as "given/rest";
// any other name stays as it is.  The result is one printable line.
class ObjectNames {
 public:
  ObjectNames(std::string given, std::vector<std::string> handed);
  std::string operator()(char const* reported) const;
  std::string const& given() const { return given_; }
  // When `reported` names the object itself as a later volume of a set that
  // is scanned from another file of its directory: that file, named as the
  // walk names it (the directory part of `given`, then the file's name).
  // Else the empty string.
  std::string SetScannedFrom(char const* reported) const;

 private:
  std::string given_;
  std::vector<std::string> handed_;
};

// The files that a run scans (not standard input, nor what the walk could
// not open), by the paths the walk names them with.
class RunFiles {
 public:
  RunFiles() = default;
  explicit RunFiles(std::vector<ScanTarget> const& targets);
  bool Has(std::string const& path) const { return paths_.count(path) != 0; }

 private:
  std::set<std::string> paths_;
};

// The lines and counts of one top-level object's scan, from the engine's
// events (any object) and its one result (the top-level object).
//
// The engine names three kinds of objects that it did not read so that they
// can be told apart (the binding passes them on as the generic "not
// processed"): an entry continued from a missing volume reads "ENTRY: ERROR
// not processed: continued from a missing volume"; a later volume of a set
// that is scanned from another file F of its directory holds nothing that
// its own scan read, so it reads "V: OK (a volume of the set scanned from
// F)" when F is among the files of the run (`run`), whose scan covers the
// volume, and "V: ERROR not processed: a volume of the set scanned from F"
// when it is not.  A volume of a set scanned as a named memory object, which
// has no directory in which to find the other volumes, reads "V: ERROR not
// processed: a volume set is not read from a memory object".
class ObjectReport {
 public:
  enum class Kind { kOk, kFound, kCured, kError };
  struct Line {
    std::string name;  // printable
    Kind kind;
    std::string text;
  };

  explicit ObjectReport(ObjectNames names, RunFiles const* run = nullptr);
  // The report of `target`, handed to the engine under the names `handed`,
  // in a run of the files `run` (none for standard input, whose file lies in
  // another directory).
  ObjectReport(ScanTarget const& target, std::vector<std::string> handed, RunFiles const* run)
      : ObjectReport(ObjectNames(target.path, std::move(handed)), target.standardInput ? nullptr : run) {}

  // Events.
  void Found(char const* object, char const* threat);
  void NotProcessed(char const* object, AvEngine::ObjectNotProcessedReason::Type r);
  void Failed(char const* object, AvEngine::ObjectProcessingErrorReason::Type r);
  void Processed(char const* object);
  void Disinfected(char const* object);
  void Deleted(char const* object);
  void Event() { ++events_; }  // an event of another kind, counted only

  // The result.
  void ResultClean();
  void ResultInfected();
  void ResultNotProcessed(AvEngine::ObjectNotProcessedReason::Type r);
  void ResultNotProcessedInfected(AvEngine::ObjectNotProcessedReason::Type r);
  void ResultError(AvEngine::ObjectProcessingErrorReason::Type r);
  void ResultBasesOutdated();
  void ResultDisinfected();
  void ResultDeleted();
  // The object could not be scanned at all: `why` as its error.
  void Failure(std::string const& why);
  // The object went to the engine, with `bytes` of data.
  void Handed(uint64_t bytes) {
    handed_ = true;
    bytes_ = bytes;
  }

  bool HasResult() const { return result_; }
  bool WasHanded() const { return handed_; }
  // Whether the object's scan ended before it was read whole (its time-out,
  // vxscan -t, or a cancel): it counts as an error, not as scanned.
  bool CutOff() const { return cutOff_; }
  uint64_t Bytes() const { return bytes_; }
  // The lines in the order they were said.
  std::vector<Line> Lines() const;
  std::size_t Detections() const { return detections_; }
  std::size_t Errors() const { return errors_; }
  std::size_t Events() const { return events_; }
  bool Infected() const { return infected_; }
  // Writes the lines on standard output, checked, and flushes them (common_files/
  // util/standard_output.h); with `infectedOnly` the OK lines are left out.
  // False when standard output has failed: the run is of no use any more.
  bool Print(bool infectedOnly) const;

 private:
  void Add(std::string name, Kind kind, std::string text);
  void Top(Kind kind, std::string text);

  // A line as said; an OK line that another line of its object replaces
  // later is dropped where it stands, so that no other line moves.
  struct Said {
    Line line;
    bool dropped = false;
  };

  ObjectNames names_;
  RunFiles const* run_;
  std::vector<Said> lines_;
  // The places in lines_ of each object's lines that stand: one OK line
  // alone, or lines of the other kinds, one for each kind and text.  An
  // object's lines are found here, not by a walk over every line said.
  std::unordered_map<std::string, std::vector<std::size_t>> said_;
  std::size_t detections_ = 0, errors_ = 0, events_ = 0;
  uint64_t bytes_ = 0;
  bool infected_ = false, result_ = false, handed_ = false, cutOff_ = false;
};

struct ScanTotals {
  std::size_t files = 0;       // top-level objects handed to the engine and not cut off
  std::size_t infected = 0;    // of them, those in which something was found
  std::size_t detections = 0;  // FOUND lines
  std::size_t errors = 0;      // ERROR lines
  std::size_t events = 0;      // events of kinds counted only
  uint64_t bytes = 0;          // the sizes of those objects
  void Add(ObjectReport const& r);
  // 1 when anything was found, else 2 when anything failed, else 0.
  int Status() const;
};

// The summary block on standard output, checked as ObjectReport::Print;
// `extra` lines go before the data scanned and the time taken, which end it.
bool PrintSummary(ScanTotals const& t, double seconds, std::vector<std::string> const& extra = {});

}  // namespace vxtools
