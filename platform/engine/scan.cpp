// The scan of one top-level object (scan.h): archives and their entries
// walked to the depth, size and object limits, detection patterns matched
// over each object's bytes, and the scripted mode for test fixtures.
#include "scan.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include "avs_qxava/string_functions.h"
#include "engine_limits.h"
#include "framework/avs.h"
#include "framework/interfaces.h"
#include "framework/miniarchiver.h"

namespace vxengine {

namespace {

using vx::hOBJ;
using vx::rc_t;

void StoreName(cStringObj& s, const std::string& text) {
  std::wstring w;
  vxrec::DecodeText(text.c_str(), static_cast<uint32_t>(text.size() + 1), vx::CP_SYSTEM, w);
  s.set(w);
}

const Signature* FindSignature(const Signatures& sigs, const std::vector<uint8_t>& window) {
  for (const Signature& sig : sigs.list) {
    if (sig.pattern.size() > window.size()) continue;
    if (std::search(window.begin(), window.end(), sig.pattern.begin(), sig.pattern.end()) != window.end()) return &sig;
  }
  return nullptr;
}

// A reader's failure to hand out an entry, as the entry's status.
uint32_t StatusOfEntryFailure(rc_t r) {
  switch (r) {
    case vx::RC_NO_PASSWORD:
      return vx::OBJSTATUS_ENCRYPTED;
    case vx::RC_CORRUPT_DATA:
    case vx::RC_OUTSIDE_OBJECT:
    case vx::RC_FORMAT_ERROR:
    case vx::RC_UNSUPPORTED:
    case vx::RC_UNKNOWN_METHOD:
      return vx::OBJSTATUS_CORRUPTED;
    default:
      return vx::OBJSTATUS_PROCESSING_ERROR;
  }
}

struct EntryInfo {
  std::string name;
  uint64_t size = 0;
  bool directory = false;
};

EntryInfo ReadEntry(hOBJ reader, uint64_t id) {
  EntryInfo e;
  std::vector<char> name(kMaxEntryName + 1, 0);
  uint32_t got = 0;
  vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, id);
  if (vx::succeeded(vx::GetProperty(reader, &got, vx::PROP_FULL_NAME, name.data(), kMaxEntryName)))
    e.name.assign(name.data(), strnlen(name.data(), kMaxEntryName));
  vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, id);
  uint64_t size = 0;
  if (vx::succeeded(vx::GetProperty(reader, &got, vx::PROP_SIZE, &size, 8))) e.size = size;
  // The LZH reader marks directory entries, which hold no data.
  vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, id);
  uint32_t dir = 0;
  if (vx::succeeded(vx::GetProperty(reader, &got, vx::PROP_FLAG_1000, &dir, 4))) e.directory = dir == 1;
  return e;
}

// The reader's damage flag, read with `id` selected (some readers answer for
// the selected entry as well as for the archive).
bool ReaderDamaged(hOBJ reader, uint64_t id) {
  vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, id);
  uint32_t v = 0, got = 0;
  return vx::succeeded(vx::GetProperty(reader, &got, vx::PROP_ARCHIVE_DAMAGED, &v, 4)) && v != 0;
}

// The name of a stream (PROP_NAME), or of the volume that holds an entry
// (PROP_ENTRY_VOLUME_NAME); empty when there is none.
std::string NameProperty(hOBJ object, uint32_t prop) {
  std::vector<char> text(kMaxEntryName + 1, 0);
  uint32_t got = 0;
  if (vx::failed(vx::GetProperty(object, &got, prop, text.data(), kMaxEntryName))) return std::string();
  return std::string(text.data(), strnlen(text.data(), kMaxEntryName));
}

// For a reader of a volume set opened from one of its volumes: the file of
// the set that holds its first entry, when that is not `io` itself; empty
// for a single volume (the reader answers no volume names) or when `io`
// holds the first entry.  The set is scanned, and its entries reported,
// from that file: a scan of each file of a directory reports it once.
std::string SetScannedFrom(hOBJ reader, hOBJ io) {
  vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, 1);
  const std::string first = NameProperty(reader, vx::PROP_ENTRY_VOLUME_NAME);
  if (first.empty() || first == NameProperty(io, vx::PROP_NAME)) return std::string();
  return first;
}

std::string ReaderDescription(hOBJ reader) {
  char text[64] = {};
  uint32_t got = 0;
  if (vx::failed(vx::GetProperty(reader, &got, vx::PROP_DESCRIPTION, text, sizeof text - 1))) return "archive";
  return std::string(text, strnlen(text, sizeof text - 1));
}

void SleepMs(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

class Scan {
 public:
  explicit Scan(const ScanContext& ctx) : ctx_(ctx), budget_(ctx.budget ? *ctx.budget : ownBudget_) {
    budget_ = ctx.limits.totalBytes;
  }

  rc_t Run(hOBJ io, const std::string& name, cScanProcessInfo* process, cDetectObjectInfo* detect) {
    uint8_t head[64] = {};
    uint32_t got = 0;
    rc_t r = vx::io::SeekRead(io, &got, 0, head, sizeof head);
    if (vx::failed(r)) return r;
    rc_t readFailure = vx::RC_OK;
    if (script::IsScript(head, std::min<size_t>(got, sizeof head))) {
      r = RunScript(io, name, &readFailure);
      if (r != vx::RC_OK) return r;
    } else {
      ++objects_;
      Walk(io, name, 0, {}, &readFailure);
    }
    if (vx::failed(readFailure)) return readFailure;

    uint32_t status = vx::PROCESS_CHECKED | extraMask_;
    if (detected_) status |= vx::PROCESS_DETECTED;
    if (canceled_) status |= vx::PROCESS_CANCELED;
    if (maskSet_) status = mask_;
    // A script chooses its mask, but never hides what the patterns found.
    if (realDetection_) status |= vx::PROCESS_DETECTED;
    process->m_processStatus = status;
    if (detect) {
      if (detected_) {
        *detect = first_;
      } else {
        cDetectObjectInfo clean;
        StoreName(clean.m_objectName, name);
        clean.m_objectStatus = vx::OBJSTATUS_OK;
        *detect = clean;
      }
    }
    return vx::RC_OK;
  }

 private:
  // ------------------------------------------------------------ messages
  rc_t Send(hOBJ to, uint32_t cls, uint32_t id, hOBJ ctx, void* buffer, uint32_t size) {
    uint32_t sz = size;
    return to ? vx::SendMessage(to, cls, id, ctx, buffer, &sz) : vx::RC_OK;
  }

  // A progress tick naming the object; false once the scan is canceled.
  bool Tick(hOBJ io, const std::string& name) {
    cObjectInfo tick;
    StoreName(tick.m_objectName, name);
    if (Send(ctx_.session, vx::MSG_CLASS_PROGRESS, vx::MSG_PROGRESS_TICK, io, &tick, sizeof tick) == vx::RC_STOP) {
      canceled_ = true;
      stop_ = true;
    }
    return !stop_;
  }

  // An answer RC_STOP ends the processing.  Whether the whole scan was
  // canceled or only the object is to be left (the binding stops on a threat
  // that stays) is told by one more progress tick: a canceled scan answers
  // every message with RC_STOP.
  void Stopped(hOBJ io, const std::string& name) {
    stop_ = true;
    if (canceled_) return;
    cObjectInfo probe;
    StoreName(probe.m_objectName, name);
    if (Send(ctx_.session, vx::MSG_CLASS_PROGRESS, vx::MSG_PROGRESS_TICK, io, &probe, sizeof probe) == vx::RC_STOP)
      canceled_ = true;
  }

  void Report(hOBJ io, CObjectContext& c, const std::string& name) {
    if (c.info.m_objectStatus == vx::OBJSTATUS_INFECTED || c.info.m_objectStatus == vx::OBJSTATUS_SUSPICION) {
      if (!detected_) first_ = c.info;
      detected_ = true;
    }
    if (Send(ctx_.receiver, vx::MSG_CLASS_STATUS_A, 0, io, &c, sizeof c) == vx::RC_STOP) Stopped(io, name);
  }

  void Report(hOBJ io, uint32_t status, const std::string& name, uint32_t level, uint32_t reason = 0,
              const std::string& detectName = std::string()) {
    CObjectContext c;
    StoreName(c.info.m_objectName, name);
    c.info.m_objectStatus = status;
    c.info.m_statusReason = reason;
    if (!detectName.empty()) StoreName(c.info.m_detectName, detectName);
    c.nestingLevel = level;
    Report(io, c, name);
  }

  // A detection by the patterns: the status, then the disinfection request.
  // The engine never changes an object: it offers only to leave it alone.
  void ReportDetection(hOBJ io, const std::string& name, uint32_t level, const Signature& sig) {
    realDetection_ = true;
    CObjectContext c;
    StoreName(c.info.m_objectName, name);
    c.info.m_objectStatus = vx::OBJSTATUS_INFECTED;
    StoreName(c.info.m_detectName, sig.name);
    c.info.m_detectType = 1;    // a virus
    c.info.m_detectDanger = 1;  // high
    c.nestingLevel = level;
    Report(io, c, name);
    if (stop_) return;
    cAskObjectDisinfect ask;
    static_cast<cDetectObjectInfo&>(ask) = c.info;
    ask.m_actionsMask = vx::ACTION_SKIP;
    ask.m_defaultAction = vx::ACTION_SKIP;
    ask.m_actionAll = 0;
    if (Send(ctx_.receiver, vx::MSG_CLASS_ASK_ACTION, vx::ASK_DISINFECT, io, &ask, sizeof ask) == vx::RC_STOP)
      Stopped(io, name);
  }

  // The object-begin notice of a nested object; its answer.
  rc_t Begin(hOBJ io, const std::string& name) {
    cObjectInfo info;
    StoreName(info.m_objectName, name);
    rc_t a = Send(ctx_.receiver, vx::MSG_CLASS_OBJECT_BEGIN, 0, io, &info, sizeof info);
    if (a == vx::RC_STOP) Stopped(io, name);
    return a;
  }

  // ------------------------------------------------------------ patterns
  // Looks for the patterns in the whole stream, a tick before each chunk.
  // An overlap of the longest pattern less one byte carries matches across
  // chunk borders.  The bytes that a failing read brings are matched too,
  // and the failure is answered after them.  A stream read to its size
  // without a match is asked for a byte past it: a stream that tells its
  // damage only there (RC_CORRUPT_DATA) fails the match as well.
  rc_t Match(hOBJ io, const std::string& name, const Signature** found) {
    *found = nullptr;
    uint64_t size = 0;
    rc_t r = vx::io::GetSize(io, &size, 0);
    if (vx::failed(r)) return r;
    const Signatures& sigs = *ctx_.signatures;
    const size_t keep = sigs.longest ? sigs.longest - 1 : 0;
    // The read buffer grows to what the objects need, up to a chunk: a small
    // file costs no chunk of zeros.
    const size_t need = static_cast<size_t>(std::min<uint64_t>(kChunkSize, size));
    if (chunk_.size() < need) chunk_.resize(need);
    window_.clear();
    uint64_t offset = 0;
    do {
      if (!Tick(io, name)) return vx::RC_OK;
      if (offset >= size) return ReadPastTheEnd(io, size);
      uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(chunk_.size(), size - offset));
      uint32_t done = 0;
      r = vx::io::SeekRead(io, &done, offset, chunk_.data(), want);
      if (done > want) return vx::failed(r) ? r : vx::RC_OK;  // a count no stream may answer
      if (done) {
        offset += done;
        if (window_.size() > keep) window_.erase(window_.begin(), window_.end() - static_cast<std::ptrdiff_t>(keep));
        window_.insert(window_.end(), chunk_.begin(), chunk_.begin() + done);
        *found = FindSignature(sigs, window_);
      }
      if (vx::failed(r)) return r;
      if (done == 0) break;  // the object ended early
    } while (!*found);
    return vx::RC_OK;
  }

  // The answer of a stream read to its size, asked for one byte more.
  rc_t ReadPastTheEnd(hOBJ io, uint64_t size) {
    uint8_t byte = 0;
    uint32_t done = 0;
    rc_t r = vx::io::SeekRead(io, &done, size, &byte, 1);
    return r == vx::RC_CORRUPT_DATA ? r : vx::RC_OK;
  }

  // -------------------------------------------------------------- walking
  // What the walk of an object found: a threat in it or below it, and
  // whether it and everything below it were read whole.
  struct Outcome {
    bool threat = false;
    bool complete = true;
  };

  // The archive reader that handed an entry out, and the entry's id.
  struct Owner {
    hOBJ reader;
    uint64_t id;
  };

  // A status that an object gets after its content (none: status 0), with
  // its not-processed reason.
  struct Pending {
    uint32_t status = 0;
    uint32_t reason = 0;
  };
  static constexpr Pending kDamaged{vx::OBJSTATUS_CORRUPTED, 0};

  // Scans one object and what it holds; `pending` is a status the object
  // gets after its content (a damage found by its archive, a limit).  With
  // an `owner` (an entry whose reader's damage flag was clear when the
  // entry was opened) the reader is asked again once the entry was read: a
  // reader may mark its archive damaged when the entry's last byte is read,
  // and the entry is then damaged.  The object gets OBJSTATUS_OK only when
  // nothing was found and everything in it was read.  The depth of the
  // recursion is bounded by the nesting limit.
  Outcome Walk(hOBJ io, const std::string& name, uint32_t level, Pending pending, rc_t* readFailure,
               const Owner* owner = nullptr) {
    Outcome out;
    bool& threat = out.threat;
    bool ownStatus = false;  // a status other than OK went out for the object itself
    hOBJ reader = nullptr;
    // A reader of a volume of a set looks for the other volumes beside it;
    // the memory space of a named memory object holds no others.
    const uint64_t askedBefore = OtherObjectsAsked(io, level);
    rc_t found = ctx_.detect ? vx::archiver::open_reader(ctx_.detect, io, &reader) : vx::RC_NOT_THIS_FORMAT;
    if (found != vx::RC_NOT_THIS_FORMAT && found != vx::RC_STOP && OtherObjectsAsked(io, level) != askedBefore) {
      // The set is not read: neither whole nor damaged.  The volume's own
      // bytes are still matched.
      if (vx::succeeded(found) && reader) {
        Report(io, vx::OBJSTATUS_ARCHIVE, name, level, 0, ReaderDescription(reader));
        vx::CloseObject(reader);
      }
      if (!stop_) Report(io, vx::OBJSTATUS_NOTPROCESSED, name + kSetInMemorySuffix, level, kReasonSetInMemory);
      ownStatus = true;
    } else if (vx::succeeded(found) && reader) {
      WalkArchive(reader, found == vx::archiver::RC_ARCHIVE_DAMAGED, io, name, level, &out, &ownStatus);
      vx::CloseObject(reader);
    } else if (found == vx::RC_STOP) {
      canceled_ = true;  // the reader was told to stop by an answer to its progress
      stop_ = true;
    } else if (found != vx::RC_NOT_THIS_FORMAT && !pending.status) {
      // A reader's detection accepted the object, but it cannot be opened:
      // an archive too damaged to read.  Its bytes are still scanned.
      pending = kDamaged;
    }
    if (stop_) return out;
    if (!threat) {
      const Signature* sig = nullptr;
      rc_t r = Match(io, name, &sig);
      if (vx::failed(r) && level == 0) {
        *readFailure = r;
        return out;
      }
      if (sig && !stop_) {
        ReportDetection(io, name, level, *sig);
        threat = true;
      }
      // A stream that ends in RC_CORRUPT_DATA holds damaged data; any other
      // failure of a read is the engine's.
      if (r == vx::RC_CORRUPT_DATA && !pending.status) {
        pending = kDamaged;
      } else if (vx::failed(r) && r != vx::RC_CORRUPT_DATA && !stop_) {
        Report(io, vx::OBJSTATUS_PROCESSING_ERROR, name, level);
        ownStatus = true;
      }
    }
    if (stop_) return out;
    if (!pending.status && owner && ReaderDamaged(owner->reader, owner->id)) pending = kDamaged;
    if (pending.status) {
      Report(io, pending.status, name, level, pending.reason);
      ownStatus = true;
    }
    if (ownStatus) out.complete = false;
    if (!threat && out.complete && !stop_) Report(io, vx::OBJSTATUS_OK, name, level);
    return out;
  }

  // For the top-level object: ScanContext::otherObjectsAsked.
  uint64_t OtherObjectsAsked(hOBJ io, uint32_t level) const {
    return level == 0 && ctx_.otherObjectsAsked ? ctx_.otherObjectsAsked(io) : 0;
  }

  // Walks the entries of the archive that `reader` reads and of another
  // archive that the kernel finds behind it, which makes the object
  // damaged, as does `streamDamaged` (the reader was found behind a start
  // that another reader took and could not open).
  void WalkArchive(hOBJ reader, bool streamDamaged, hOBJ io, const std::string& name, uint32_t level, Outcome* out,
                   bool* ownStatus) {
    Report(io, vx::OBJSTATUS_ARCHIVE, name, level, 0, ReaderDescription(reader));
    if (stop_) return;
    // A later volume of a set whose first entry lies in another of its files
    // is that set's volume: its entries are scanned and reported where the
    // set is scanned from, not a second time here.  Nothing of them is read
    // in this scan, so the volume is not processed, under a name that says
    // which file covers it; its own bytes are still matched.
    const std::string first = SetScannedFrom(reader, io);
    if (!first.empty()) {
      Report(io, vx::OBJSTATUS_NOTPROCESSED, VolumeOfSetName(name, first), level, kReasonVolumeOfSet);
      *ownStatus = true;
      return;
    }
    if (level >= ctx_.limits.maxLevel) {
      Report(io, vx::OBJSTATUS_NOTPROCESSED, name, level, kReasonNestingLimit);
      *ownStatus = true;
      return;
    }
    bool damaged = WalkEntries(reader, io, name, level, out, ownStatus) || streamDamaged;
    hOBJ behind = nullptr;
    const rc_t found = !stop_ && ctx_.detectBehind
                           ? vx::archiver::open_reader_behind(ctx_.detectBehind, reader, &behind)
                           : vx::RC_NOT_THIS_FORMAT;
    if (found == vx::RC_STOP) {
      canceled_ = true;  // the reader was told to stop by an answer to its progress
      stop_ = true;
    } else if (vx::succeeded(found) && behind) {
      WalkEntries(behind, io, name, level, out, ownStatus);
      vx::CloseObject(behind);
      damaged = true;
    }
    if (damaged && !stop_) {
      Report(io, vx::OBJSTATUS_CORRUPTED, name, level);
      *ownStatus = true;
    }
  }

  // Walks the entries of one archive; true where it is damaged: when it
  // was opened, or by what the reading of an entry found.
  bool WalkEntries(hOBJ reader, hOBJ io, const std::string& name, uint32_t level, Outcome* out, bool* ownStatus) {
    bool damaged = ReaderDamaged(reader, 1);
    vx::archiver::Reset(reader);
    uint64_t prev = 0;
    while (!stop_) {
      uint64_t id = 0;
      rc_t r = vx::archiver::Next(reader, &id, prev);
      if (r == vx::RC_END_OF_LIST) break;
      if (vx::failed(r) || id <= prev) {  // a list that fails or does not move on
        damaged = true;
        break;
      }
      prev = id;
      const EntryInfo e = ReadEntry(reader, id);
      if (e.directory) continue;
      // Appended piece by piece: GCC 12 at -O3 misreads "#" + a string as an
      // overlapping copy (-Wrestrict).
      std::string entryName = name;
      entryName += '/';
      if (e.name.empty()) {
        entryName += '#';
        entryName += std::to_string(id);
      } else {
        entryName += e.name;
      }
      if (objects_ >= ctx_.limits.maxObjects) {
        Report(io, vx::OBJSTATUS_NOTPROCESSED, name, level, kReasonObjectLimit);
        *ownStatus = true;
        break;
      }
      ++objects_;
      // The reader writes no more of an entry than the budget holds
      // (vx::archiver::entry_budget); one that declares more is not opened.
      if (e.size > budget_) {
        Report(io, vx::OBJSTATUS_NOTPROCESSED, entryName, level + 1, kReasonSizeLimit);
        out->complete = false;
        continue;
      }
      if (WalkEntry(reader, io, id, entryName, level + 1, out)) damaged = true;
    }
    return damaged;
  }

  // Unpacks entry `id` of `reader` (which reads the object `io`) and scans
  // it as the object `name` at `level`; true where the reader's archive is
  // damaged after the entry's reading.  The entry is damaged where its own
  // reading was: the reader answers RC_ENTRY_DAMAGED, its stream ends in
  // RC_CORRUPT_DATA (Walk), or the reader's damage flag, clear when the
  // entry was opened, is set once it was read.  A flag that an earlier
  // entry, or the archive's opening, set is not this entry's damage (most
  // readers keep one flag for the archive): the archive's line tells it.
  // An entry that cannot be opened has its failure for its line, and the
  // flag is not read for it (a reader may set it for a failure that is no
  // damage, a temporary file that cannot be made).  An entry cut at the
  // budget (RC_ENTRY_OVER_BUDGET: it gives more than it declares, or lies
  // further into its cabinet folder than the budget reaches) is scanned as
  // far as it was handed out, then reported at the size limit, and its
  // bytes are charged as any entry's; one handed out empty (nothing of it
  // lies within the budget) has nothing scanned and the same line.
  bool WalkEntry(hOBJ reader, hOBJ io, uint64_t id, const std::string& name, uint32_t level, Outcome* out) {
    const bool flaggedBefore = ReaderDamaged(reader, id);
    hOBJ entry = nullptr;
    const rc_t r = vx::archiver::CreateEntryIO(reader, &entry, id, ctx_.session);
    if (vx::failed(r) || !entry) {
      out->complete = false;
      if (r == vx::RC_STOP) {
        // The reader was told to stop by an answer to its progress.
        canceled_ = true;
        stop_ = true;
      } else if (r == vx::archiver::RC_VOLUME_MISSING) {
        // What is here of an entry whose start is in a missing volume:
        // nothing of it can be decoded, and nothing of it is damaged.
        Report(io, vx::OBJSTATUS_NOTPROCESSED, name + kMissingVolumeSuffix, level, kReasonMissingVolume);
      } else {
        Report(io, vx::failed(r) ? StatusOfEntryFailure(r) : vx::OBJSTATUS_PROCESSING_ERROR, name, level);
      }
      return false;
    }
    uint64_t unpacked = 0;
    if (vx::failed(vx::io::GetSize(entry, &unpacked, 0))) unpacked = 0;
    budget_ -= std::min(unpacked, budget_);
    Pending pending;
    if (r == vx::archiver::RC_ENTRY_OVER_BUDGET) pending = {vx::OBJSTATUS_NOTPROCESSED, kReasonSizeLimit};
    if (r == vx::archiver::RC_ENTRY_DAMAGED) pending = kDamaged;
    rc_t begin = Begin(entry, name);
    if (begin == vx::RC_SKIP_OBJECT) {
      out->complete = false;  // left unread at the client's request
    } else if (!stop_) {
      rc_t ignored = vx::RC_OK;
      const Owner owner{reader, id};
      Outcome sub = Walk(entry, name, level, pending, &ignored, flaggedBefore ? nullptr : &owner);
      if (sub.threat) out->threat = true;
      if (!sub.complete) out->complete = false;
    }
    vx::CloseObject(entry);
    return r == vx::archiver::RC_ENTRY_DAMAGED || ReaderDamaged(reader, id);
  }

  // ------------------------------------------------------------- scripts
  // Runs the directives of a test fixture (script.h); the fixture's bytes
  // are matched against the patterns all the same.
  rc_t RunScript(hOBJ io, const std::string& name, rc_t* readFailure) {
    uint64_t size = 0;
    rc_t r = vx::io::GetSize(io, &size, 0);
    if (vx::failed(r)) return r;
    script::Script s;
    std::string error;
    bool parsed = false;
    if (size <= script::kMaxText) {
      std::string text(static_cast<size_t>(size), '\0');
      uint32_t got = 0;
      r = vx::io::SeekRead(io, &got, 0, text.data(), static_cast<uint32_t>(size));
      if (vx::failed(r)) return r;
      text.resize(std::min<size_t>(got, text.size()));
      parsed = script::Parse(text, &s, &error);
    }
    ++objects_;
    if (!parsed) {
      // A fixture that is no valid script: an error, and an ordinary scan.
      Walk(io, name, 0, {vx::OBJSTATUS_PROCESSING_ERROR, 0}, readFailure);
      return vx::RC_OK;
    }
    std::string lastName = name;
    uint32_t lastLevel = 0;
    for (const script::Step& step : s.steps) {
      if (stop_) break;
      const std::string stepName = step.hasName ? step.name : step.hasEntry ? name + "/" + step.entry : name;
      switch (step.op) {
        case script::Op::Status: {
          CObjectContext c;
          StoreName(c.info.m_objectName, stepName);
          c.info.m_objectStatus = step.status;
          if (!step.detect.empty()) StoreName(c.info.m_detectName, step.detect);
          c.info.m_detectType = step.type;
          c.info.m_detectDanger = step.danger;
          c.info.m_detectCertainty = step.certainty;
          c.info.m_statusReason = step.reason;
          c.nestingLevel = step.level;
          lastName = stepName;
          lastLevel = step.level;
          Report(io, c, stepName);
          break;
        }
        case script::Op::Begin:
          Begin(io, stepName);
          break;
        case script::Op::Tick:
          for (uint32_t i = 0; i < step.count && !stop_; ++i) {
            if (step.sleepMs) SleepMs(step.sleepMs);
            Tick(io, name);
          }
          break;
        case script::Op::Ask:
          Ask(io, step, lastName, lastLevel);
          break;
        case script::Op::Mask:
          maskSet_ = true;
          mask_ = step.value;
          break;
        case script::Op::Fail:
          return static_cast<rc_t>(step.value);
        case script::Op::Wait:
          Wait(io, name, step.name);
          break;
      }
    }
    if (stop_) return vx::RC_OK;
    const Signature* sig = nullptr;
    r = Match(io, name, &sig);
    if (vx::failed(r)) {
      *readFailure = r;
      return vx::RC_OK;
    }
    if (sig && !stop_) ReportDetection(io, name, 0, *sig);
    return vx::RC_OK;
  }

  // A script's wait for the file `file` beside the scripted one (a named
  // memory object has no directory: it waits for nothing): a progress tick
  // every kWaitTickMs, kMaxTicks at most, until it is there.  A test holds
  // a scan so while it changes files between two scans of one scanner.
  void Wait(hOBJ io, const std::string& name, const std::string& file) {
    const std::string path = NameProperty(io, vx::PROP_FULL_NAME);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    const std::string awaited = path.substr(0, slash + 1) + file;
    struct stat st {};
    for (uint32_t i = 0; i < script::kMaxTicks && !stop_ && ::stat(awaited.c_str(), &st) != 0; ++i) {
      SleepMs(script::kWaitTickMs);
      Tick(io, name);
    }
  }

  // An action request of a script.  The answers to a disinfection request
  // are simulated: "disinfect" reports the object disinfected, "delete" (or
  // "delete the archive") deleted.  Nothing is written anywhere.
  void Ask(hOBJ io, const script::Step& step, const std::string& name, uint32_t level) {
    if (step.request == vx::ASK_DISINFECT) {
      cAskObjectDisinfect ask;
      StoreName(ask.m_objectName, name);
      ask.m_objectStatus = vx::OBJSTATUS_INFECTED;
      ask.m_actionsMask = step.value ? step.value : (vx::ACTION_DISINFECT | vx::ACTION_DELETE | vx::ACTION_SKIP);
      ask.m_defaultAction = vx::ACTION_SKIP;
      rc_t a = Send(ctx_.receiver, vx::MSG_CLASS_ASK_ACTION, vx::ASK_DISINFECT, io, &ask, sizeof ask);
      if (a == vx::RC_STOP) {
        Stopped(io, name);
        return;
      }
      if (a == vx::RC_SKIP_OBJECT) {
        stop_ = true;  // the object is left as it is
        return;
      }
      if (a != 1) return;
      if (ask.m_resultAction == vx::ACTION_DISINFECT) {
        extraMask_ |= vx::PROCESS_DISINFECTED;
        Report(io, vx::OBJSTATUS_DISINFECTED, name, level);
      } else if (ask.m_resultAction == vx::ACTION_DELETE || ask.m_resultAction == vx::ACTION_DELETE_ARCHIVE) {
        extraMask_ |= vx::PROCESS_DELETED;
        Report(io, vx::OBJSTATUS_DELETED, name, level);
      }
      return;
    }
    cAskQBAction ask;
    StoreName(ask.m_objectName, name);
    if (Send(ctx_.receiver, vx::MSG_CLASS_ASK_ACTION, step.request, io, &ask, sizeof ask) == vx::RC_STOP)
      Stopped(io, name);
  }

  const ScanContext& ctx_;
  uint64_t ownBudget_ = 0;
  uint64_t& budget_;  // ScanContext::budget
  uint32_t objects_ = 0;
  bool stop_ = false;      // no more processing: canceled, or told to stop
  bool canceled_ = false;  // the binding canceled the scan
  bool detected_ = false;
  bool realDetection_ = false;  // found by the patterns, not said by a script
  cDetectObjectInfo first_;     // the first detection of the scan
  uint32_t extraMask_ = 0;      // disinfected or deleted, in scripts
  bool maskSet_ = false;
  uint32_t mask_ = 0;
  std::vector<uint8_t> chunk_;
  std::vector<uint8_t> window_;
};

}  // namespace

vx::rc_t ScanObject(const ScanContext& ctx, vx::hOBJ io, const std::string& name, cScanProcessInfo* process,
                    cDetectObjectInfo* detect) {
  if (!ctx.signatures) return vx::RC_NOT_READY;
  Scan scan(ctx);
  return scan.Run(io, name, process, detect);
}

}  // namespace vxengine
