/*
 * Gathers what the engine tells about one scanned file into printable lines, then sums such
 * reports into the totals and exit status of a run. Events on objects come first and become lines
 * through Add, which drops repeats and keeps the counters in step; a result for the whole file
 * follows, for which Top settles conflicts with earlier lines. The clean and infected results look
 * at the lines already collected, so they must come after the events. Printing and totalling read
 * the finished report.
 */
#include "vxtools/scan_report.h"

#include <algorithm>
#include <utility>

#include "common_files/util/standard_output.h"
#include "skipped_names.h"
#include "vxtools/printable.h"

namespace vxtools {

namespace Out = CommonFiles::Util::StandardOutput;

// `nested` is true for an event on an object and false for the result of the whole file. It
// matters for the default case alone, where an event is put down to a limit and a result is left
// without a cause.
char const* NotProcessedText(AvEngine::ObjectNotProcessedReason::Type r, bool nested) {
  using R = AvEngine::ObjectNotProcessedReason::Type;
  switch (r) {
    case R::Encrypted:
      return "encrypted";
    case R::PasswordProtected:
      return "password protected";
    case R::Canceled:
      return "canceled";
    case R::CanceledByTimeout:
      return "canceled by time-out";
    case R::NestingLimit:
      return "not processed: nesting limit";
    default:
      return nested ? "not processed: size or object limit" : "not processed";
  }
}

char const* ErrorText(AvEngine::ObjectProcessingErrorReason::Type r) {
  using R = AvEngine::ObjectProcessingErrorReason::Type;
  switch (r) {
    case R::GeneralFailure:
      return "cannot be opened";
    case R::Corrupted:
      return "corrupted";
    case R::AccessDenied:
      return "access denied";
    case R::WriteRefused:
      return "write refused";
    case R::BasesNotLoaded:
      return "bases not loaded";
    case R::CannotDelete:
      return "cannot be deleted";
    case R::SessionEnded:
      return "scanner unavailable";
    case R::SessionProtocolError:
      return "scanner connection failed";
    default:
      return "processing error";
  }
}

ObjectNames::ObjectNames(std::string given, std::vector<std::string> handed)
    : given_(std::move(given)), handed_(std::move(handed)) {}

// With "a.zip" given and "/d/a.zip" handed, "/d/a.zip/x" becomes "a.zip/x". "/d/a.zip2" is no
// match, because the prefix must end the name or be followed by '/'. Matching uses the raw bytes;
// escaping comes last.
std::string ObjectNames::operator()(char const* reported) const {
  std::string const name = reported ? reported : "";
  for (std::string const& h : handed_) {
    if (h.empty() || name.compare(0, h.size(), h) != 0) continue;
    if (name.size() == h.size()) return printable(given_);
    if (name[h.size()] == '/') return printable(given_ + name.substr(h.size()));
  }
  return printable(name);
}

// The result is not escaped, because it is looked up among the raw paths of the run. For "d/v2"
// given and a first volume "v1" it is "d/v1"; without a slash, rfind gives npos, npos + 1 is 0,
// and the directory part is empty.
std::string ObjectNames::SetScannedFrom(char const* reported) const {
  std::string_view const name = reported ? reported : "";
  for (std::string const& h : handed_) {
    std::string const first = vxengine::VolumeOfSetFirst(name, h);
    if (!first.empty()) return given_.substr(0, given_.rfind('/') + 1) + first;
  }
  return std::string();
}

RunFiles::RunFiles(std::vector<ScanTarget> const& targets) {
  // Targets that failed are left out, so a volume whose first file could not be opened is not
  // reported as scanned with it.
  for (ScanTarget const& t : targets)
    if (t.failure.empty() && !t.standardInput) paths_.insert(t.path);
}

// `run` is kept as a pointer and read when events arrive, so it must outlive them. Null counts as
// a run without the first volume.
ObjectReport::ObjectReport(ObjectNames names, RunFiles const* run) : names_(std::move(names)), run_(run) {}

// One name can carry several lines if they differ in kind or text, such as two threats. OK never
// stands beside another line: it is ignored after one and dropped when something else follows.
void ObjectReport::Add(std::string name, Kind kind, std::string text) {
  std::vector<std::size_t>& at = said_[name];
  if (!at.empty()) {
    if (kind == Kind::kOk) return;  // said already
    // Looking at the first line is enough, since an OK is added only when the name has no line
    // yet.
    Line const& first = lines_[at.front()].line;
    if (first.kind == Kind::kOk) {
      // Marked instead of erased, because said_ holds indexes into lines_ that would shift.
      lines_[at.front()].dropped = true;  // not OK after all
      at.clear();
    } else {
      for (std::size_t i : at)
        if (lines_[i].line.kind == kind && lines_[i].line.text == text) return;  // said already
    }
  }
  // Counted after the returns for repeats, so repeated events do not raise the numbers. A cured
  // object makes the file infected without adding a detection.
  if (kind == Kind::kFound) ++detections_;
  if (kind == Kind::kError) ++errors_;
  if (kind == Kind::kFound || kind == Kind::kCured) infected_ = true;
  at.push_back(lines_.size());
  lines_.push_back(Said{Line{std::move(name), kind, std::move(text)}});
}

void ObjectReport::Top(Kind kind, std::string text) {
  result_ = true;
  std::string name = printable(names_.given());
  // The result is the last word on the file: its error takes the place of
  // one an event gave the file (a scanner that ended after telling the file
  // damaged), so that the file keeps a single error line.
  if (kind == Kind::kError) {
    if (auto const it = said_.find(name); it != said_.end()) {
      for (std::size_t i : it->second) {
        if (lines_[i].line.kind == Kind::kError) {
          // Add is bypassed on purpose: the line was counted when it was made. "ERROR corrupted"
          // followed by the result SessionEnded leaves "ERROR scanner unavailable" and one error.
          lines_[i].line.text = std::move(text);
          return;
        }
      }
    }
  }
  Add(std::move(name), kind, std::move(text));
}

void ObjectReport::Found(char const* object, char const* threat) {
  Add(names_(object), Kind::kFound, (threat && *threat ? printable(threat) : std::string("threat")) + " FOUND");
}

void ObjectReport::NotProcessed(char const* object, AvEngine::ObjectNotProcessedReason::Type r) {
  // Under this reason the reported name may itself carry a cause. The helpers are tried in turn
  // and the first match decides the line; if none matches, the general text at the end is used.
  if (r == AvEngine::ObjectNotProcessedReason::NotProcessed) {
    std::string const first = names_.SetScannedFrom(object);
    if (!first.empty()) {
      if (run_ && run_->Has(first)) {
        // The line is put on the file as given, not on the reported name, which describes the set
        // here.
        Add(printable(names_.given()), Kind::kOk, "OK (a volume of the set scanned from " + printable(first) + ")");
      } else {
        Add(printable(names_.given()), Kind::kError,
            "ERROR not processed: a volume of the set scanned from " + printable(first));
      }
      return;
    }
    std::string entry;
    if (object && vxengine::ContinuedFromMissingVolume(object, &entry)) {
      Add(names_(entry.c_str()), Kind::kError, "ERROR not processed: continued from a missing volume");
      return;
    }
    if (object && vxengine::SetInMemory(object, &entry)) {
      Add(names_(entry.c_str()), Kind::kError, "ERROR not processed: a volume set is not read from a memory object");
      return;
    }
  }
  Add(names_(object), Kind::kError, std::string("ERROR ") + NotProcessedText(r, true));
}

void ObjectReport::Failed(char const* object, AvEngine::ObjectProcessingErrorReason::Type r) {
  Add(names_(object), Kind::kError, std::string("ERROR ") + ErrorText(r));
}

void ObjectReport::Processed(char const* object) { Add(names_(object), Kind::kOk, "OK"); }
void ObjectReport::Disinfected(char const* object) { Add(names_(object), Kind::kCured, "disinfected"); }
void ObjectReport::Deleted(char const* object) { Add(names_(object), Kind::kCured, "deleted"); }

void ObjectReport::ResultClean() {
  // Clean only when nothing of the scan was found or failed: a nested object
  // left out at a limit ends the scan with this result all the same.
  // (A dropped line is an OK line.)
  bool const whole = std::none_of(lines_.begin(), lines_.end(), [](Said const& l) { return l.line.kind != Kind::kOk; });
  // With no lines at all this is true as well, so a scan without events still prints its OK. If an
  // event has already said OK for the file, Add ignores the second one.
  if (whole) {
    Top(Kind::kOk, "OK");
  } else {
    result_ = true;
  }
}

void ObjectReport::ResultInfected() {
  bool const said =
      std::any_of(lines_.begin(), lines_.end(), [](Said const& l) { return l.line.kind == Kind::kFound; });
  // A detection on an entry inside the file is enough; another line for the file would count one
  // threat twice.
  if (!said) {
    Top(Kind::kFound, "threat FOUND");  // a result without its event
  } else {
    result_ = true;
  }
  infected_ = true;
}

void ObjectReport::ResultNotProcessed(AvEngine::ObjectNotProcessedReason::Type r) {
  using R = AvEngine::ObjectNotProcessedReason::Type;
  // Makes ScanTotals leave the file and its bytes out of what was scanned.
  if (r == R::CanceledByTimeout || r == R::Canceled) cutOff_ = true;
  Top(Kind::kError, std::string("ERROR ") + NotProcessedText(r, false));
}

void ObjectReport::ResultNotProcessedInfected(AvEngine::ObjectNotProcessedReason::Type r) {
  // Both lines stay: Top replaces earlier errors, not detections, so the file reads FOUND and
  // ERROR and counts in both totals.
  ResultInfected();
  ResultNotProcessed(r);
}

void ObjectReport::ResultError(AvEngine::ObjectProcessingErrorReason::Type r) {
  Top(Kind::kError, std::string("ERROR ") + ErrorText(r));
}

void ObjectReport::ResultBasesOutdated() { Top(Kind::kError, "ERROR bases outdated"); }
void ObjectReport::ResultDisinfected() { Top(Kind::kCured, "disinfected"); }
void ObjectReport::ResultDeleted() { Top(Kind::kCured, "deleted"); }
void ObjectReport::Failure(std::string const& why) { Top(Kind::kError, "ERROR " + why); }

std::vector<ObjectReport::Line> ObjectReport::Lines() const {
  std::vector<Line> out;
  for (Said const& l : lines_)
    if (!l.dropped) out.push_back(l.line);
  return out;
}

bool ObjectReport::Print(bool infectedOnly) const {
  for (Said const& s : lines_) {
    Line const& l = s.line;
    if (s.dropped || (infectedOnly && l.kind == Kind::kOk)) continue;
    if (!Out::Print("%s: %s\n", l.name.c_str(), l.text.c_str())) return false;
  }
  // The flush is part of the outcome, as buffered output may fail only when it is written out.
  return Out::Flush();
}

void ScanTotals::Add(ObjectReport const& r) {
  // A file cut off is counted as an error alone, as one that got no answer
  // is: what of it was scanned is not known.
  if (r.WasHanded() && !r.CutOff()) {
    ++files;
    bytes += r.Bytes();
  }
  // Added for a file cut off as well, so that its detections and errors still decide the exit
  // status.
  if (r.Infected()) ++infected;
  detections += r.Detections();
  errors += r.Errors();
  events += r.Events();
}

// A detection outranks errors. `infected` is tested too because a disinfected or deleted file may
// have no detection line.
int ScanTotals::Status() const { return infected || detections ? 1 : errors ? 2 : 0; }

bool PrintSummary(ScanTotals const& t, double seconds, std::vector<std::string> const& extra) {
  Out::Print("\n----------- SCAN SUMMARY -----------\n");
  Out::Print("Scanned files: %zu\nInfected files: %zu\nDetections: %zu\nErrors: %zu\n", t.files, t.infected,
             t.detections, t.errors);
  for (std::string const& line : extra) Out::Print("%s\n", line.c_str());
  Out::Print("Data scanned: %.2f MB\n", static_cast<double>(t.bytes) / (1024.0 * 1024.0));
  // The fraction is cut off for the minutes and seconds: 75.5 prints as "75.500 sec (1 m 15 s)".
  long long const whole = static_cast<long long>(seconds);
  Out::Print("Time: %.3f sec (%lld m %lld s)\n", seconds, whole / 60, whole % 60);
  return Out::Flush();
}

}  // namespace vxtools
