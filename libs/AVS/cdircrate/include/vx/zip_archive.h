// ZIP archive reader and rebuilder (PKWARE APPNOTE layout).  ZIP64 is not
// read: an archive that uses it is refused as unsupported.
//
// The reader builds its entry table from the central directory, or by
// walking the local headers when no usable central directory is found, and
// decodes entries (stored, shrink, reduce, implode, deflate, Deflate64, with
// traditional decryption).  Everything read from the archive is treated as
// hostile: every field is checked before it is used.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "vx/codecio.h"
#include "vx/md5.h"
#include "vx/result.h"

namespace vx::zip {

using namespace vx::result;
// The reader's own success results (the archiver interface's values).
inline constexpr int32_t kDamaged = 216;       // success: the archive is damaged
inline constexpr int32_t kEntryDamaged = 217;  // success: the entry's bytes do not match its headers
// Success: the entry gives more than the output limit that extract was
// given, and its output stops there.
inline constexpr int32_t kEntryCut = 218;

inline constexpr uint32_t kSigLocal = 0x04034b50u;
inline constexpr uint32_t kSigCentral = 0x02014b50u;
inline constexpr uint32_t kSigEnd = 0x06054b50u;
inline constexpr uint32_t kSigDescriptor = 0x08074b50u;
inline constexpr uint32_t kSigZip64End = 0x06064b50u;
inline constexpr uint32_t kSigZip64Locator = 0x07064b50u;
inline constexpr uint32_t kSigSignature = 0x05054b50u;  // the directory's digital signature
inline constexpr size_t kMaxName = 0xFFFF;              // the name length fields are 16 bits
// The end of central directory record is 22 bytes and its comment, of at
// most 65 535 bytes: every end record whose comment ends at the end of the
// archive lies in its last 65 557 bytes, where it is searched for.
inline constexpr uint32_t kEndRecord = 22;
inline constexpr uint32_t kEndSearch = 0xFFFF + kEndRecord;

// Random-access input, with the end-of-data rule of vx/codecio.h.
using RandomReader = codec::RandomSource;

class MemoryReader final : public RandomReader {
 public:
  MemoryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override;
  int32_t size(uint64_t* out) override {
    *out = size_;
    return 0;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

class FileReader final : public RandomReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override;
  int32_t size(uint64_t* out) override;

 private:
  int fd_;
};

// Output that can be started again (a wrong password restarts the entry).
class Output : public codec::Sink {
 public:
  virtual int32_t rewind() = 0;
};

class VectorOutput final : public Output {
 public:
  int32_t write(const uint8_t* buf, uint32_t n) override {
    data.insert(data.end(), buf, buf + n);
    return 0;
  }
  int32_t rewind() override {
    data.clear();
    return 0;
  }
  std::vector<uint8_t> data;
};

class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  int32_t write(const uint8_t* buf, uint32_t n) override;
  int32_t rewind() override;
  uint64_t written() const { return written_; }

 private:
  int fd_;
  uint64_t written_ = 0;
};

// The 30-byte local header record, read and written field by field.
struct LocalHeader {
  uint32_t signature = kSigLocal;
  uint16_t version = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t crc = 0;
  uint32_t csize = 0;
  uint32_t usize = 0;
  uint16_t name_len = 0;
  uint16_t extra_len = 0;

  static LocalHeader parse(const uint8_t b[30]);
  void serialize(uint8_t b[30]) const;
};

struct Entry {
  LocalHeader h;       // as the scan settled it
  std::string name;    // stored name, path included
  uint64_t total = 0;  // 30 + name + extra + compressed size (local lengths)
  // The packed bytes that are read: the compressed size, or, of an entry
  // that ends at the next local header read or at a directory, those up
  // to there.
  uint32_t csize = 0;
  uint64_t local_offset = 0;
  uint64_t data_offset = 0;
  // Listed and not read: its record is bad, or its local header lies in
  // the bytes of an entry that keeps them.
  bool damaged = false;
  // Read, and its bytes handed out as damaged: it was cut where its bytes
  // end (the next local header read, a directory, the end of the file), or
  // its data descriptor is missing or disagrees with where its data end.
  bool disagrees = false;
  bool encrypted() const { return h.flags & 1; }
};

// Asked for a password; return 1 (or 0) with *password set when one is
// available, anything else when none is.
using PasswordFn = std::function<int32_t(std::string* password)>;
// Progress during long operations; kStop (or another negative answer where
// stated) ends them.
using ProgressFn = std::function<int32_t()>;

// The cases of the reader, each a row under one principle.  Every entry
// whose bytes can be decoded is read, damaged where anything disagrees;
// each packed byte belongs to at most one entry (the two readings of one
// local header may both read its bytes).  An entry described by a record
// that agrees with its local header keeps its bytes, unless a local header
// that is read lies in them and it does not read whole; every other entry
// ends at the next local header read or at a directory, read up to there
// (damaged where that cuts it).  Whatever disagrees is damage.  Where the
// scan's work (Archive::work_budget) runs out before a check, the check is
// taken the way that hides nothing a peer reads: an entry not checked keeps
// no bytes, a stream whose end was not searched ends at the next signature.
enum class Case : uint8_t {
  // Readings, told by the decision pass in the order of their bytes.
  kAgrees,        // a record agreeing with its local header, no header read in its bytes
  kReadsWhole,    // the same, a header read in its bytes, its stream running over it and reading whole (ending
                  // at its packed size, its CRC holding), or encrypted (its end cannot be told)
  kBreaksOff,     // the same, its stream ending or breaking off in front of that header, or not reading whole
  kUnchecked,     // a check the work ran out for: of such an entry, or of a header in front of a ZIP behind
                  // other bytes (which then counts)
  kInKeptBytes,   // a local header in the bytes an entry keeps
  kSharedHeader,  // a further record of a local header that is read
  kOtherReading,  // a record whose local header gives another reading (method, encryption, sizes), and that one
  kDisagrees,     // a record whose local header disagrees otherwise (name length, word on a data descriptor, a
                  // file's header under a directory's record), or whose bytes run past its directory or the file
  kNoHeader,      // a record that points where no local header stands
  kOutside,       // a record whose local header cannot be read at all (outside the file)
  kUndescribed,   // a local header in the bytes no record accounts for
  kInFront,       // a local header in front of the first entry of a ZIP behind other bytes that reads whole
  // Signatures that give no reading.
  kPadding,       // a local header of no name and no data that no record describes
  kStray,         // another signature of a local header no record accounts for that gives nothing to read
  kProgramBytes,  // a signature in front of a ZIP behind other bytes that does not read whole
  // The extent of a local entry.
  kUnsearched,  // a stream whose end or extent the work ran out for
  // Directories, told by the walks.
  kDirectoryCut,    // a walk that stops before its directory's end, or reads another count than its end record
  kOtherEnd,        // another end record a reader may take instead (in the comment, or in front of the one taken)
  kOtherDirectory,  // another end record that leads to a directory of its own
  kMisplaced,       // the end record taken does not lead to its directory, another one does
  kShifted,         // a ZIP behind other bytes whose offsets count from its own first byte
  kLostDirectory,   // an empty archive's end record at the first byte that counts records
  kAstray,          // a sign of ZIP64 in a walk gone astray
  kNoDirectory,     // no directory to go by
  kZip64,           // ZIP64 in a structure that reads whole
  kCount
};

// What becomes of a case.
enum class Outcome : uint8_t {
  kKeeps,       // read, and its bytes are its own
  kEndsAtNext,  // read up to the next local header read or directory (a local entry: the next signature)
  kRefused,     // not read: a record listed damaged, another reading not listed
  kNothing,     // no entry
  kWalked,      // (directories) the records read are kept, and so are those of other directories walked
  kLocalWalk,   // (directories) the local headers walked from the first byte instead, as from a pipe
  kRefusedAll,  // (directories) the archive refused as unsupported
};

struct CaseRow {
  Case c;
  Outcome outcome;
  bool damage;  // the archive is damaged
};

// clang-format off
inline constexpr CaseRow kCaseRows[] = {
    {Case::kAgrees,         Outcome::kKeeps,      false},
    {Case::kReadsWhole,     Outcome::kKeeps,      false},
    {Case::kBreaksOff,      Outcome::kEndsAtNext, true},
    {Case::kUnchecked,      Outcome::kEndsAtNext, true},
    {Case::kInKeptBytes,    Outcome::kRefused,    true},
    {Case::kSharedHeader,   Outcome::kRefused,    true},
    {Case::kOtherReading,   Outcome::kEndsAtNext, true},
    {Case::kDisagrees,      Outcome::kEndsAtNext, true},
    {Case::kNoHeader,       Outcome::kEndsAtNext, true},
    {Case::kOutside,        Outcome::kRefused,    true},
    {Case::kUndescribed,    Outcome::kEndsAtNext, true},
    {Case::kInFront,        Outcome::kEndsAtNext, true},
    {Case::kPadding,        Outcome::kNothing,    false},
    {Case::kStray,          Outcome::kNothing,    true},
    {Case::kProgramBytes,   Outcome::kNothing,    false},
    {Case::kUnsearched,     Outcome::kEndsAtNext, true},
    {Case::kDirectoryCut,   Outcome::kWalked,     true},
    {Case::kOtherEnd,       Outcome::kWalked,     true},
    {Case::kOtherDirectory, Outcome::kWalked,     true},
    {Case::kMisplaced,      Outcome::kWalked,     true},
    {Case::kShifted,        Outcome::kWalked,     true},
    {Case::kLostDirectory,  Outcome::kNothing,    true},
    {Case::kAstray,         Outcome::kLocalWalk,  true},
    {Case::kNoDirectory,    Outcome::kLocalWalk,  true},
    {Case::kZip64,          Outcome::kRefusedAll, false},
};
// clang-format on
inline constexpr size_t kCases = static_cast<size_t>(Case::kCount);
constexpr const CaseRow& row(Case c) { return kCaseRows[static_cast<size_t>(c)]; }
static_assert(sizeof kCaseRows / sizeof kCaseRows[0] == kCases && kCases <= 32);
static_assert(
    [] {
      for (size_t i = 0; i < kCases; ++i) {
        const CaseRow& r = kCaseRows[i];
        // Each row in its place; what is cut where the next header is read is damage.
        if (static_cast<size_t>(r.c) != i || (r.outcome == Outcome::kEndsAtNext && !r.damage)) return false;
      }
      return true;
    }(),
    "kCaseRows: one row per case, in order");

class Archive {
 public:
  // First bytes of a ZIP: "PK" and a local header (whatever version it asks
  // for), or exactly a 22-byte end record.
  static bool detect(RandomReader& in);
  // A ZIP behind other bytes (a self-extracting program, a text, the last
  // member of a tar): an end record in the last 65 557 bytes that counts
  // records and leads to a central directory, one of whose records leads to
  // a local header, read at the offsets as they stand (zip -A counts them
  // from the file's first byte), shifted by the bytes in front of the
  // archive, or, the directory right in front of the record, with its
  // records' offsets as they stand.  Asked only of bytes that no reader
  // takes at their start.
  static bool detect_behind(RandomReader& in);

  // Builds the entry table.  base: offset of the archive within `in` (the
  // offsets stored in the archive are relative to the containing file).
  //
  // The reading goes in two steps.  First every reading of an entry is
  // gathered, each as its source gives it: every record of the directory
  // taken and of every other directory that an end record in the tail
  // leads to (an archive appended, one in the comment), the local header
  // each record points to where it gives another reading (method, word on
  // encryption, sizes where it gives them), gathered once however many
  // records point to it, and every local header in the bytes that no
  // record accounts for (in front of the first described entry too, for a
  // ZIP behind other bytes).  Then one pass over the readings in the order
  // of their bytes tells each reading's case (`Case`, which states the
  // principle, each case a row of kCaseRows) and does what its row says.
  // met() tells the cases a scan met.
  //
  // The end of an entry's data is looked for only where sources disagree,
  // a candidate header is tried only up to the next signature, and every
  // packed byte the scan decodes is paid from one budget (work_budget), so
  // that the work stays linear in the archive's size.  The entries of a
  // directory are listed in its order, directory by directory in the order
  // of their bytes, and the other readings among them in the order of
  // their bytes.  The end record taken is the last in the archive's last
  // 65 557 bytes whose comment ends at the end of the archive and whose
  // directory is where it says (else the last of all); one whose directory
  // is not where it says, another that a reader may take instead, and a
  // file without one are damage.
  // Bytes that `detect` does not take at the start but `detect_behind`
  // takes at the end are read as the ZIP found there: at the offsets as
  // they stand, or as else found, which is damage.
  // Returns kOk, kDamaged, or a failure: kUnsupported for an archive that
  // uses ZIP64, where a sign of it stands in a structure that reads whole
  // (an end record with its locator or fields that defer to one, or a
  // record of a walk that ends at its directory's end with the count its
  // end record gives, or that record's local header: a field that defers
  // to the ZIP64 extra field, or that field; a version needed of 4.5 alone
  // is none).  A negative answer of `progress`, which is asked at least
  // every 32 records and every 64 KiB read of bytes that no entry holds,
  // ends the scan with that answer.
  int32_t scan(RandomReader& in, uint64_t base = 0, const ProgressFn& progress = {});

  const std::vector<Entry>& entries() const { return entries_; }
  // The scan found damage, or an entry extracted since did not match its
  // headers.
  bool damaged() const { return damaged_; }
  // Whether the last scan met case `c`.
  bool met(Case c) const { return (met_ >> static_cast<unsigned>(c)) & 1; }

  // The scan's work: the packed bytes it may decode, over every path that
  // decodes (the end of a stream whose sizes follow it, whether a stream
  // runs on to a header, whether an entry reads whole), for an archive of
  // `size` bytes.  An archive read through its directory decodes none
  // where its sources agree, and one read from its local headers (cut
  // short, without a directory) each stream once: at most its size.  Twice
  // the size and 64 KiB leave room for a damaged archive's checks beside
  // them, and bound what records that overlap cost however many they are.
  static constexpr uint64_t kWorkPerByte = 2;
  static constexpr uint64_t kWorkBase = uint64_t{64} << 10;
  static constexpr uint64_t work_budget(uint64_t size) { return kWorkPerByte * size + kWorkBase; }
  // The packed bytes the last scan decoded.
  uint64_t work_spent() const { return work_.spent; }

  // Bytes [from, to) of the input.
  struct ContentSpan {
    uint64_t from = 0, to = 0;
  };
  // Leaves out the entries whose local header lies in one of `spans`: the
  // content of another archive's member (a ZIP stored in a cabinet that
  // this archive lies behind), which is read through that member.  Called
  // before any entry is extracted or listed: the ids of the entries behind
  // one left out move up.
  void leave_out(std::vector<ContentSpan> spans);

  // Where the archive lies in its input, as the scan found it: what a
  // rebuild keeps of the bytes around it.
  struct Span {
    // The bytes in front of an archive behind other bytes: those in front
    // of its first local header (described by a record, directories'
    // included, or read where none describes it), or of its directory
    // where there is none; those of a self-extracting program, for one.  0
    // for an archive taken at the input's first byte.
    uint64_t front = 0;
    // The offset of the end record whose directory was read; kNoEndRecord
    // where none was (the local headers walked).
    uint64_t end_record = kNoEndRecord;
    // The directory and the local headers lie where the stored offsets
    // say; false where they were found elsewhere (shifted by the bytes in
    // front of the archive, the directory right in front of its end
    // record), a reading that is damage.
    bool as_stored = true;
  };
  static constexpr uint64_t kNoEndRecord = UINT64_MAX;
  const Span& span() const { return span_; }

  // Decodes entry `id` (1-based) into `out`.  kOk when the output has the
  // size and CRC-32 that the headers give, and a deflated stream ends
  // there; kEntryDamaged (a success) when not: cut short, corrupt, a
  // deflated stream that goes on past that size (what it decodes to its
  // end is written too, as the archivers extract it) or lacks the end of its
  // final block, packed data after the final block of an entry whose sizes
  // follow its data, or decrypted with a wrong password that passed the
  // check byte.  `out` then holds what could be decoded and the
  // archive counts as damaged.  An encrypted entry asks `password` for
  // passwords; each distinct password is tried once, and an empty or
  // repeated one ends the attempt: with kNoPassword when no password passed
  // the check byte, else with kEntryDamaged and the output of the first one
  // that did.
  //
  // `limit` bounds what is written for the entry (each password's try
  // alike): an entry that gives more stops there, with kEntryCut (a
  // success), and nothing behind it is decoded; where the limit is at
  // least the size the headers give, the entry gave more than that size
  // and the archive counts as damaged.  Without a limit the output is
  // bounded by the packed bytes times the decoder's ratio.
  static constexpr uint64_t kNoLimit = ~uint64_t{0};
  int32_t extract(uint64_t id, Output& out, const PasswordFn& password = {}, const ProgressFn& progress = {},
                  uint64_t limit = kNoLimit);

 private:
  // The end of central directory record as found.
  struct EndRecord {
    uint64_t at = 0;         // the record's offset in the archive
    uint64_t cd_offset = 0;  // relative to the base
    uint32_t cd_size = 0;
    // What the stored local header offsets are shifted by: the bytes in
    // front of an archive whose offsets count from its own first byte (0:
    // they count from the file's, or its window's, first byte).
    uint64_t shift = 0;
    bool as_stored = true;  // the directory and local headers are where the offsets say
    uint32_t count = 0;     // central records of the directory
    bool zip64 = false;     // a ZIP64 end record or locator, or fields that defer to one
    // An end record was found, but its directory is not where it says: the
    // offset lies before the archive or past its end, no central header
    // starts there, or an empty directory does not end at the record.
    bool misplaced = false;
    // Another end record gives a reader that takes it other entries: one in
    // the comment of the record that claims entries, or one in front whose
    // comment also ends at the end of the archive and that leads to a
    // directory of its own.
    bool hidden = false;
  };
  // Where a reading of an entry comes from.
  enum class Source : uint8_t {
    kRecord,   // a record of a directory read
    kHeader,   // the local header a record points to, where it gives another reading
    kFound,    // a local header in the bytes that no record accounts for
    kInFront,  // such a header in front of the first entry of a ZIP behind other bytes, that counts
  };
  // One reading of an entry, as its source gives it.
  struct Reading {
    uint64_t at = 0;     // its local header (as its record says)
    uint64_t data = 0;   // its data
    uint64_t claim = 0;  // where its bytes end as its source gives them
    size_t entry = 0;    // in entries_ (kRecord), else in Gathered::others
    Source source = Source::kRecord;
    bool header = false;  // a local header stands at `at`
    // A record whose local header gives its reading, its bytes in front
    // of its directory (or in the file): it may keep its bytes.
    bool agrees = false;
    bool descriptor = false;  // a data descriptor follows its data
    bool other = false;       // a record whose local header gives another reading
  };
  // What the first step gathers.
  struct Gathered {
    std::vector<Reading> readings;
    std::vector<Entry> others;  // the entries of the readings that are no records
    // Bytes that a record accounts for, where no local header is looked
    // for: an agreeing entry's (with its descriptor), another record's
    // header, a directory's record, a directory.
    struct Span {
      uint64_t start = 0;
      uint64_t end = 0;
      bool descriptor = false;  // a data descriptor follows
    };
    std::vector<Span> accounted;
    // The directories walked, in their order: where each starts, and its
    // first entry in the table.
    struct Directory {
      uint64_t at = 0;
      size_t first = 0;
    };
    std::vector<Directory> directories;
    // The local headers whose other reading was gathered (or tried), each
    // once however many records point to it, in the order gathered.
    std::unordered_set<uint64_t> other_read;
    std::vector<uint64_t> other_order;
    // What was gathered up to a point (and the table's size then), for a
    // walk to take back what it added.
    struct Sizes {
      size_t entries, readings, others, accounted, directories, other_read;
    };
    Sizes sizes(size_t entries) const {
      return {entries, readings.size(), others.size(), accounted.size(), directories.size(), other_order.size()};
    }
    void take_back(const Sizes& to) {
      readings.resize(to.readings);
      others.resize(to.others);
      accounted.resize(to.accounted);
      directories.resize(to.directories);
      for (size_t i = to.other_read; i < other_order.size(); ++i) other_read.erase(other_order[i]);
      other_order.resize(to.other_read);
    }
  };
  // What a reader of local headers takes at a local header's signature.
  struct LocalRead {
    Entry entry;
    bool listed = false;     // `entry` is an entry of the archive (perhaps damaged)
    bool padding = false;    // a header of no name and no data, or a directory's: nothing
    bool whole = false;      // its data end at its packed size, before the next signature
    bool unchecked = false;  // the scan's work ran out before its stream's end or extent was told
    // Where such a reader goes on: past the entry's data and its
    // descriptor, or, where those cannot be told, right past its header.
    uint64_t next = 0;
  };
  // The archive's last bytes, as read_tail read them.
  struct Tail {
    const uint8_t* bytes;
    uint64_t from;  // the archive offset of the first
    uint32_t size;
    // The end record at archive offset `at`, which lies whole in the tail.
    const uint8_t* record(uint64_t at) const { return bytes + (at - from); }
  };
  // The archive's last 65 557 bytes, read once, and the end records that
  // lie whole in them (their offsets in the tail, in ascending order).
  struct TailRecords {
    std::unique_ptr<uint8_t[]> bytes;
    Tail tail{};
    std::vector<uint32_t> found;
  };
  // The end record the scan goes by, found in the tail read into
  // `records`: kOk, kNoMatch where there is none to go by, or a failure.
  // *behind: the ZIP lies behind other bytes that `detect` does not take.
  int32_t take_end(uint64_t base, TailRecords* records, EndRecord* end, bool* behind);
  // kOk with *size the archive's size; kNoMatch when the archive is shorter
  // than an end record or its tail cannot be read; or a failure.
  int32_t read_tail(TailRecords* t, uint64_t* size);
  // The `n` bytes at archive offset `offset` into `buf`: from the tail when
  // they lie in it, else read.  False when they cannot all be had.
  bool bytes_at(const Tail& tail, uint64_t offset, uint8_t* buf, uint32_t n);
  // The last end record in the tail whose comment ends at the end of the
  // archive and whose directory is where it says; when there is none, the
  // last end record of all.  `size`: the archive's.
  int32_t find_end(const TailRecords& records, uint64_t size, EndRecord* end);
  // Whether the end record at `at` (in the tail) leads to a directory of
  // its own: it counts records, and its directory, at the stored offset or
  // right in front of the record, holds a record that leads to a local
  // header at its stored offset, or, with the directory in front of the
  // record, shifted as much as the directory's.  *end: that directory.
  bool own_directory(const Tail& tail, uint64_t at, EndRecord* end);
  // The last end record in the tail that leads to a directory of its own.
  bool find_behind(const TailRecords& records, EndRecord* end);
  // Whether the directory of `count` records and `size` bytes at `at`
  // (from the tail or read) holds a record whose local header offset,
  // shifted by `shift`, leads to a local header.  Beyond each directory's
  // first record, at most kProbedRecords records are looked through in
  // all (probed_ counts them), so that many end records over one large
  // directory cost no more than one.
  bool leads_to_local_header(const Tail& tail, uint64_t at, uint32_t count, uint32_t size, uint64_t shift);
  static constexpr uint32_t kProbedRecords = 0xFFFF;
  // Where the stored offset `stored`, shifted by `shift`, lies in the
  // input; false when before its start.
  bool locate(uint64_t stored, uint64_t shift, uint64_t* at) const {
    if (stored + shift < base_) return false;
    *at = stored + shift - base_;
    return true;
  }
  // The walk of the central directory of `end`: its records are gathered
  // into `g` (their entries appended to the table) with the local headers
  // they point to.  A record of a local header at an offset of `before`
  // (those of the directories walked before) is passed over: that entry is
  // listed once.  The offsets of its own records are appended to `walked`.
  // kAstray when it meets a sign of ZIP64 without reading whole: the walk
  // is then that directory's damage.
  int32_t walk_central(const EndRecord& end, const ProgressFn& progress, Gathered* g,
                       const std::unordered_set<uint64_t>& before, std::vector<uint64_t>* walked);
  static constexpr int32_t kAstray = 1;
  // A walk of a directory under way.
  struct Walk {
    const EndRecord& end;
    const std::unordered_set<uint64_t>& before;
    std::vector<uint64_t>* walked;
    uint64_t size = 0;   // the input's
    bool zip64 = false;  // a sign of ZIP64, judged at the walk's end
    uint32_t cases = 0;  // those of its records (bit per Case): the archive's where the walk is kept
  };
  // The reading of the local header at `at` that gives another reading
  // than its record, its bytes in front of `limit`, gathered into `g`.
  int32_t gather_header(uint64_t at, uint64_t limit, const ProgressFn& progress, Gathered* g);
  // One record of a walk (its 46 bytes and its name and extra fields):
  // its entry and reading gathered into `g`, and its local header's
  // reading where that gives another.
  int32_t gather_record(const uint8_t c[46], const std::vector<uint8_t>& fields, const ProgressFn& progress, Walk* w,
                        Gathered* g);
  // The other end records in the tail besides `taken` that lead to
  // directories of their own, as a reader that takes such a record reads
  // it: each such directory is walked, from the last in the file, the
  // archive damaged.  Passed over are records whose directory shares bytes
  // with one walked, and those that lie in the bytes of an entry walked
  // (an archive stored in an entry).  `walked`: the local header offsets
  // of the records of the directory taken.
  int32_t walk_other_directories(const TailRecords& records, const EndRecord& taken, const ProgressFn& progress,
                                 Gathered* g, const std::vector<uint64_t>& walked);
  // The walk of the local headers from the start, as a reader from a pipe
  // walks them, for an archive without a directory to go by: what they
  // hold is listed, up to the first central header or the end.
  int32_t walk_local(const ProgressFn& progress);
  // The local headers in the bytes that no record accounts for, in front
  // of `directory`: from the archive's first byte or, `behind`, where only
  // a header that reads whole counts in front of the first described entry.
  int32_t gather_found(Gathered* g, bool behind, uint64_t directory, const ProgressFn& progress);
  // The local headers in [from, to): a data descriptor at `from` where the
  // entry in front says one follows (`descriptor`) and a header of no name
  // and no data are none; `strict`: only a header that reads whole counts,
  // else every other local header's signature is damage.
  int32_t read_stretch(uint64_t from, uint64_t to, bool descriptor, bool strict, const ProgressFn& progress,
                       Gathered* g);
  // The one pass over the readings in the order of their bytes: each
  // reading's case told, and its row's outcome done.
  void decide(Gathered* g);
  // Where the pass stands.
  struct Deciding {
    uint64_t kept = 0;              // the end of the bytes that entries keep
    const Reading* read = nullptr;  // the last reading of a local header that is read
  };
  // The case of reading `i` of `g` (in the order of their bytes).
  Case tell(const Gathered& g, size_t i, const Deciding& d);
  // The case of the agreeing record's reading `i`: whether it keeps its
  // bytes (no local header gathered lies in them, or its stream goes on to
  // the first that does and it reads whole).
  Case tell_agreeing(const Gathered& g, size_t i);
  // The case `c` met: its bit, and its damage.
  void note(Case c) {
    met_ |= uint32_t{1} << static_cast<unsigned>(c);
    if (row(c).damage) damaged_ = true;
  }
  void note_all(uint32_t cases) {
    for (size_t c = 0; cases >> c; ++c)
      if ((cases >> c) & 1) note(static_cast<Case>(c));
  }
  // The entries in the order they are listed.
  void list(Gathered* g);
  // The local header whose signature is at `at`, as a reader of local
  // headers takes it, its header within [at, to) and its data ending at
  // the next signature `stop` at the latest: an entry whose sizes follow
  // its data ends where its deflated stream ends, and takes its CRC and
  // sizes from its data descriptor; one that runs past `stop` is read up
  // to there, damaged.  `out` is a LocalRead as made.
  int32_t read_local(uint64_t at, uint64_t stop, uint64_t to, const ProgressFn& progress, LocalRead* out);
  // The local header at `at`, its name and extra field in front of `to`,
  // into `out`; *read where it is an entry's (not padding, nor one that
  // uses ZIP64, nor one that does not fit).
  int32_t local_header(uint64_t at, uint64_t to, LocalRead* out, bool* read);
  // Where a stream ends, as far as it was searched.
  struct StreamEnd {
    uint64_t packed = 0;  // its packed bytes up to its end, or those decoded
    uint64_t unpacked = 0;
    bool ended = false;    // its end was found
    bool corrupt = false;  // it breaks off
    bool unpaid = false;   // the scan's work ran out in front of its end and of where it was searched to
  };
  // Where the data at `data` of an entry of `method` whose sizes follow
  // them end, at `stop` at the latest: a deflated stream's end, or a data
  // descriptor right in front of `stop`; `ended` false where neither is.
  int32_t find_data_end(uint16_t method, uint64_t data, uint64_t stop, const ProgressFn& progress, StreamEnd* out);
  // The data descriptor behind the `packed` bytes of the entry read into
  // `out`, in front of `to`: its CRC taken, and the entry damaged where it
  // is missing or gives other sizes (`unpacked` the size decoded).
  int32_t read_descriptor(uint64_t packed, uint64_t unpacked, uint64_t to, LocalRead* out);
  // The offset of the first signature in [from, to) of a local header
  // (and, with `any`, of a central header or an end record too), or `to`
  // when there is none; read in pieces of 64 KiB that later calls reuse,
  // `progress` asked for each.
  int32_t find_signature(uint64_t from, uint64_t to, bool any, const ProgressFn& progress, uint64_t* at);
  // The `n` bytes at `at` into `buf`: from the piece find_signature read
  // last where they lie in it, else read; kOutsideObject where fewer are
  // there.
  int32_t read_piece(uint64_t at, uint32_t n, uint8_t* buf);
  // The next signature of any record behind the local header at `at`,
  // below `to`.
  int32_t next_signature(uint64_t at, uint64_t to, const ProgressFn& progress, uint64_t* stop) {
    return find_signature(at + 4 < to ? at + 4 : to, to, true, progress, stop);
  }
  // Where the deflated stream (method 8 or 9) at `from` ends, decoded at
  // most up to `to` as far as the scan's work pays: its packed and
  // unpacked sizes, `ended` false when it is corrupt or goes on past `to`
  // or past what was paid (the sizes then of what it decoded).
  int32_t stream_end(uint64_t from, uint64_t to, uint16_t method, const ProgressFn& progress, StreamEnd* out);
  // The same, decoded up to `to` at most, paid for by the caller.
  int32_t probe_stream(uint64_t from, uint64_t to, uint16_t method, const ProgressFn& progress, StreamEnd* found,
                       uint64_t* taken);
  // An answer that the scan's work may not have paid for.
  enum class Told : uint8_t { kNo, kYes, kUnchecked };
  // Whether the stream of entry `e` goes on to `at` unbroken: a deflated
  // stream is decoded up to there; a stored or encrypted one, whose end
  // cannot be told, does.
  Told runs_to(const Entry& e, uint64_t at);
  // Whether entry `e` reads whole: its packed bytes decode to its size and
  // CRC, paid for whole or not at all.
  Told reads_whole(const Entry& e, const ProgressFn& progress);
  // Whether entry `e` keeps its packed bytes over the local header at `at`
  // that lies in them: its stream runs on past it and it reads whole (an
  // encrypted one, whose end cannot be told, where its stream runs on).
  Told keeps_over(const Entry& e, uint64_t at, const ProgressFn& progress);
  // Whether the local entry read in front of a ZIP behind other bytes
  // counts: a name, a method this reader decodes, packed data that end at
  // its packed size in front of the next signature, its CRC holding.
  Told counts_in_front(const LocalRead& local, const ProgressFn& progress);
  // The scan's work: what it may still decode, and what it decoded.
  struct Work {
    uint64_t left = 0;
    uint64_t spent = 0;
  };
  void spend(uint64_t n) {
    n = std::min(n, work_.left);
    work_.left -= n;
    work_.spent += n;
  }
  // Whether a central header starts at `offset`.
  bool central_at(const Tail& tail, uint64_t offset);
  // Whether the end record at `at` (in the tail) uses ZIP64.
  bool uses_zip64(const Tail& tail, uint64_t at);
  // Whether the directory of the end record at `at` is where it says.
  bool leads_to_directory(const Tail& tail, uint64_t at);
  // Whether a central header starts where the end record at `at`, with a
  // directory size other than 0, says that its directory ends.
  bool directory_before(const Tail& tail, uint64_t at);
  // kOk when the codec ended cleanly, kEntryDamaged when it met corrupt or
  // missing data, kEntryCut when it gave more than `limit` (the output
  // stops there), or a failure; *crc_out and *size_out describe the output.
  int32_t decode(const Entry& e, Output& out, const std::string* password, const ProgressFn& progress,
                 uint32_t* crc_out, uint64_t* size_out, uint64_t limit = kNoLimit);
  // kOk, kEntryDamaged or kEntryCut from a decode result and what it
  // produced.
  int32_t verdict(const Entry& e, int32_t decoded, uint32_t crc, uint64_t size);

  RandomReader* in_ = nullptr;
  uint64_t base_ = 0;
  uint32_t probed_ = 0;  // records looked through by leads_to_local_header
  std::vector<Entry> entries_;
  bool damaged_ = false;
  std::vector<uint8_t> fields_;  // the name and extra field read_local reads
  Work work_;
  uint32_t met_ = 0;  // the cases the scan met, a bit per Case
  // The history and the pieces of stream_end, zeroed once.
  std::vector<uint8_t> probe_;
  // What find_signature read last: the bytes at piece_from_, piece_got_
  // of them.
  std::vector<uint8_t> piece_;
  uint64_t piece_from_ = 0;
  uint32_t piece_got_ = 0;
  Span span_;
};

// A plain (not encrypted) stored, deflated or Deflate64 entry decoded piece
// by piece into the caller's buffers, for a stream that decodes as it is
// read: nothing is kept but the decoder's history.  The bytes are those that
// Archive::extract writes, and so is the check: at the end of the output its
// size and CRC-32 are compared with the headers', and a deflated stream must
// end there.
class EntryReader {
 public:
  // Whether entry `e` is read this way: a plain entry of method 0, 8 or 9
  // that the scan did not mark damaged.
  static bool takes(const Entry& e);

  // `in` and `e` must outlive the reader.
  EntryReader(RandomReader& in, const Entry& e);
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  // The next bytes: up to `size` into `buf`, their count in *got.  kOk with
  // `buf` filled while more may follow; kEndOfData at the end when the
  // output matched the headers; kCorruptData at the end of an output that
  // did not (cut short, corrupt, another size or CRC, a deflated stream
  // that does not end at the size, or whose packed data go on after it
  // where the sizes follow the data): a reader that stops at the size
  // learns of the damage with the last bytes.  A deflated entry gives no
  // byte behind its size here (extract writes them, to the stream's end); a
  // stored entry gives its packed bytes, as extract writes them, which may
  // be more than its size (damaged).  Bytes may come with either end, and
  // every later call answers the same with none.
  // kNoMemory, or a failed read of the archive, ends the entry there.
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got);

  // Back to the entry's first byte.
  void restart();

 private:
  int32_t finish(bool clean);

  RandomReader& in_;
  const Entry& e_;
  uint64_t limit_ = 0;    // bytes of output at most
  uint64_t written_ = 0;  // bytes handed out
  uint64_t in_pos_ = 0;   // compressed bytes read
  uint32_t crc_ = 0xFFFFFFFFu;
  int32_t end_ = 0;  // the answer once the entry ended, 0 before
  // The decoder of a deflated entry, its input and its progress; made at
  // the first read.
  struct Inflating;
  std::unique_ptr<Inflating> inflating_;
};

// DOS date and time of written entries.
struct DosDateTime {
  uint16_t date = 0x1421;  // 1990-01-01
  uint16_t time = 0;
};
DosDateTime dos_datetime(int year, int month, int day, int hour, int minute, int second);
DosDateTime dos_datetime_now();

// Content of a new or replacing entry.
struct NewContent {
  std::string name;
  std::unique_ptr<RandomReader> data;
};

// The caller's changes: which entries (1-based ids) go and which get new
// content, and the entries to add.
class ChangeList {
 public:
  virtual ~ChangeList() = default;
  virtual bool deleted(uint64_t id) = 0;
  // New content of entry `id`, or null when it is not replaced.
  virtual RandomReader* replacement(uint64_t id) = 0;
  virtual size_t added_count() = 0;
  virtual NewContent* added(size_t i) = 0;
};

// Sequential output of the rebuilt archive.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual int32_t write(const uint8_t* buf, uint32_t n) = 0;
  virtual uint64_t position() const = 0;
};

class VectorWriter final : public Writer {
 public:
  int32_t write(const uint8_t* buf, uint32_t n) override {
    data.insert(data.end(), buf, buf + n);
    return 0;
  }
  uint64_t position() const override { return data.size(); }
  std::vector<uint8_t> data;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  int32_t write(const uint8_t* buf, uint32_t n) override;
  uint64_t position() const override { return pos_; }

 private:
  int fd_;
  uint64_t pos_ = 0;
};

// Writes `archive` (scanned over `in`) with the changes applied: deleted
// entries are left out, replaced and added ones are deflated (replaced ones
// of methods other than deflate are stored), all others are copied.  Any
// entry that cannot be written fails the whole rebuild.  What is not the
// archive's is kept as it stands: the bytes in front of it (a
// self-extracting program), the offsets written counting from the first of
// them as zip -A leaves them, and those behind the fixed part of its end
// record (its comment, under its comment length, and bytes appended after
// it), behind the new end record.  Refused before anything is written: an
// archive whose directory or local headers were found shifted from where
// its offsets say (kCorruptData), and one where the bytes kept that the new
// file's last 65 557 bytes may hold (all those behind, the last 65 535 in
// front less those behind) hold an end record's signature (kRefused): a
// reader could take that record for the new archive's end.
int32_t rebuild(const Archive& archive, RandomReader& in, uint64_t base, ChangeList& changes, Writer& out,
                DosDateTime when = dos_datetime_now());

// MD5 of a byte string, as 32 lowercase hex digits.
using Md5 = vx::Md5;

}  // namespace vx::zip
