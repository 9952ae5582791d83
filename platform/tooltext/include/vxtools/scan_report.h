#pragma once
// What the scanning tools (vxmtool scan, vxscan) print about scans, so that
// both read alike: the words for a not-processed reason and an error reason,
// the totals with the summary block and the exit status, and the files that a
// command line's paths name.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "avengine/enums.h"

namespace vxtools {

inline char const* not_processed_text(AvEngine::ObjectNotProcessedReason::Type r) {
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
      return "nesting limit";
    default:
      return "not processed";
  }
}

inline char const* error_text(AvEngine::ObjectProcessingErrorReason::Type r) {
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

struct ScanTotals {
  std::size_t files = 0, infected = 0, detections = 0, errors = 0;
  // 0 all clean, 1 something found, 2 any error (errors win over findings).
  int Status() const { return errors ? 2 : (infected || detections) ? 1 : 0; }
};

inline void print_summary(ScanTotals const& t) {
  std::printf("\n----------- SCAN SUMMARY -----------\n");
  std::printf("Scanned files: %zu\nInfected files: %zu\nDetections: %zu\nErrors: %zu\n", t.files, t.infected,
              t.detections, t.errors);
}

// The files to scan: a path as given; with `recurse` a directory's regular
// files (and those of its subdirectories, symbolic links not followed) in name
// order.  A path that cannot be listed is kept, for the scan to report.
inline std::vector<std::string> scan_files(std::vector<std::string> const& paths, bool recurse) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (std::string const& p : paths) {
    std::error_code ec;
    if (!recurse || !fs::is_directory(fs::symlink_status(p, ec))) {
      out.push_back(p);
      continue;
    }
    std::vector<std::string> found;
    fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) {
      out.push_back(p);
      continue;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) found.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

}  // namespace vxtools
