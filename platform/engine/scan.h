// The scan of one top-level object by the engine stand-in: the object's
// bytes against the detection patterns, archives opened through the readers
// that the kernel detects, every entry scanned as a nested object, and the
// engine's messages to the binding's receiver on the way.  README.md tells
// the order of the messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/kernel.h"
#include "framework/records.h"
#include "script.h"
#include "skipped_names.h"

namespace vxengine {

struct Signature {
  std::string name;
  std::vector<uint8_t> pattern;
};

struct Signatures {
  std::vector<Signature> list;
  size_t longest = 0;
};

// Bounds of one scan.  A nested object deeper than maxLevel is not opened,
// entries are unpacked while their sizes fit in totalBytes (and no reader
// writes more of them than that, whatever they declare), and at most
// maxObjects objects are looked at.
struct Limits {
  uint32_t maxLevel = 0;
  uint64_t totalBytes = 0;
  uint32_t maxObjects = 0;
};

// Where the scan sends its messages and what it may use.
struct ScanContext {
  vx::hOBJ session = nullptr;           // progress ticks go here (and up to the engine object)
  vx::hOBJ receiver = nullptr;          // statuses, object-begin notices and action requests
  vx::DetectObjectFn detect = nullptr;  // the kernel's reader detection; 0: no archive is opened
  // The kernel's detection of another archive behind the one detected; 0:
  // none is looked for.
  vx::DetectBehindFn detectBehind = nullptr;
  const Signatures* signatures = nullptr;
  Limits limits;
  // Where the scan keeps the bytes of entries it still takes: it starts at
  // limits.totalBytes and goes down by what each entry handed out.  The
  // session answers a reader's question how much of an entry it takes from
  // here (vx::archiver::entry_budget).  Null: the scan keeps it itself.
  uint64_t* budget = nullptr;
  // For a named memory object's stream: how often a reader asked the object's
  // memory space for another object by name (another volume of its set);
  // 0 for any other stream.  Null: never asked.
  uint64_t (*otherObjectsAsked)(vx::hOBJ io) = nullptr;
};

// Scans `io` (named `name`, nesting level 0) and fills the process info and
// the detect info.  Returns a failure code when the top-level object could
// not be read or a script says so, else RC_OK.
vx::rc_t ScanObject(const ScanContext& ctx, vx::hOBJ io, const std::string& name, cScanProcessInfo* process,
                    cDetectObjectInfo* detect);

// Not-processed reasons that the engine reports (cDetectObjectInfo's
// m_statusReason with OBJSTATUS_NOTPROCESSED).  The binding passes all but
// the nesting limit on as the generic "not processed"; the objects of the
// three volume reasons are named so that a client can tell them apart
// (skipped_names.h).
enum NotProcessedReason : uint32_t {
  kReasonSizeLimit = 1,      // the entry would pass the scan's total unpacked size
  kReasonObjectLimit = 2,    // the scan has looked at its number of objects
  kReasonMissingVolume = 3,  // the entry is continued from a volume of its set that is not there
  kReasonVolumeOfSet = 4,    // a later volume of a set that is scanned from another of its files
  kReasonSetInMemory = 5,    // a volume of a set, scanned as a memory object, which has no other volumes
  kReasonNestingLimit = 7,   // an archive at the deepest level is not opened
};

}  // namespace vxengine
