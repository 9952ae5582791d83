/*
 * Gathers what one scan says about an object, as text lines and flags, and adds it to the run's
 * totals in Flush. Detections have to arrive before the final result, because Processed and
 * Infected look at what was found to decide whether they add a line of their own.
 */
#include <cstdio>

#include "vxscan.h"
#include "vxtools/printable.h"
#include "vxtools/scan_report.h"

namespace vxscan {

std::string Printable(std::string const& name) { return vxtools::printable(name); }

// A repeated line is dropped, but Detection has counted by then: the same threat reported twice
// for one object gives two detections and one line.
void Report::Line(std::string const& object, std::string const& what) {
  std::string line = Printable(object) + ": " + what;
  for (auto const& l : lines_) {
    if (l == line) return;
  }
  lines_.push_back(std::move(line));
}

void Report::Detection(std::string const& object, std::string const& threat) {
  ++detections_;
  found_ = true;
  Line(object, (threat.empty() ? std::string("threat") : Printable(threat)) + " FOUND");
}

void Report::Event() { ++events_; }

void Report::Processed() {
  done_ = true;
  // A clean result does not add "OK" beneath a line that already says FOUND.
  if (!found_) Line(path_, "OK");
}

void Report::Infected() {
  done_ = true;
  infected_ = true;
  if (!found_) Line(path_, "threat FOUND");  // a result without its event
}

void Report::NotProcessed(AvEngine::ObjectNotProcessedReason::Type r) {
  done_ = true;
  error_ = true;
  Line(path_, std::string("ERROR ") + vxtools::not_processed_text(r));
}

void Report::Error(AvEngine::ObjectProcessingErrorReason::Type r) {
  done_ = true;
  error_ = true;
  Line(path_, std::string("ERROR ") + vxtools::error_text(r));
}

void Report::Error(std::string const& why) {
  done_ = true;
  error_ = true;
  Line(path_, "ERROR " + why);
}

void Report::Disinfected() {
  done_ = true;
  infected_ = true;
  Line(path_, "disinfected");
}

void Report::Deleted() {
  done_ = true;
  infected_ = true;
  Line(path_, "deleted");
}

void Report::Flush(Totals& totals, std::mutex& out, bool quiet) {
  // Held through the printing too, so objects flushed with the same mutex cannot mix their lines
  // or race on the totals.
  std::lock_guard<std::mutex> lock(out);
  ++totals.files;
  totals.detections += detections_;
  totals.events += events_;
  // Counts objects, not threats: three detections in one archive add 3 to `detections` but 1 here.
  if (infected_ || detections_) ++totals.infected;
  if (error_) ++totals.errors;
  if (quiet) return;
  for (auto const& l : lines_) std::printf("%s\n", l.c_str());
}

}  // namespace vxscan
