// ZIP archive reader and rebuilder (PKWARE APPNOTE layout).  ZIP64 is not
// read: an archive that uses it is refused as unsupported.
//
// The reader builds its entry table from the central directory, or by
// walking the local headers when no usable central directory is found, and
// decodes entries (stored, shrink, reduce, implode, deflate, Deflate64, with
// traditional decryption).  Everything read from the archive is treated as
// hostile: every field is checked before it is used.
#pragma once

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
  // The packed bytes that are read: the compressed size, or, of a
  // misplaced entry, those up to the next entry read.
  uint32_t csize = 0;
  uint64_t local_offset = 0;
  uint64_t data_offset = 0;
  // Where its packed data end as its central record's name length and the
  // shorter of its two extra fields place them (none without a record).
  uint64_t record_end = UINT64_MAX;
  // Its central record was bad, or its bytes in the archive overlap those of
  // another entry: it cannot be opened.
  bool damaged = false;
  // Its bytes cannot lie where its record says: they run past the start of
  // its directory (where its local header lies in front of it) or past the
  // end of the file, or no local header stands there; or, as its local
  // header places them, into the next entry's, where its record's name
  // length and the shorter extra field end them in front of that entry's
  // local header.  It covers none of
  // the entries whose local headers lie in the bytes it claims, which are
  // read, and its packed data end at the next entry read.
  bool misplaced = false;
  // It opens, and its bytes are handed out as damaged: a misplaced entry
  // whose bytes run past the start of its directory, the end of the file or
  // the next entry read, or one read from its local header alone, its sizes
  // following its data, whose data descriptor is missing or disagrees with
  // the header or with where the data end.
  bool disagrees = false;
  bool encrypted() const { return h.flags & 1; }
};

// Asked for a password; return 1 (or 0) with *password set when one is
// available, anything else when none is.
using PasswordFn = std::function<int32_t(std::string* password)>;
// Progress during long operations; kStop (or another negative answer where
// stated) ends them.
using ProgressFn = std::function<int32_t()>;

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
  // Entries whose bytes in the archive (local header to end of data) overlap
  // those of an entry met before them at a lower or equal offset are marked
  // damaged, unless only their local header lies in them (the data in front
  // run into it, and theirs start behind), or the entry in front runs into
  // them only as its local header places its data (it ends there): one
  // entry's data is never handed out several times.  An entry
  // whose bytes cannot lie where its record says (they run past the start
  // of its directory or the end of the file, or its local header is not
  // there) is damage and covers none of the entries behind its local
  // header; its data are read up to the next entry read.  A walk of
  // the central directory that ends anywhere but at its end, or that reads
  // another number of records than the end record counts, is damage: the
  // entries it found are kept.  So is an end record whose directory is not
  // where it says (an offset moved), or one of an empty directory with
  // bytes in front of it, and a file without an end record: the local
  // headers are walked from the start as a reader from a pipe walks them,
  // and what they hold is listed; where another end record leads to a
  // directory of its own (as that of an archive appended, whose offsets
  // count from its own start), that directory is read instead.  The end
  // record taken is the last in the archive's last 65 557 bytes whose
  // comment ends at the end of the archive and whose directory is where it
  // says (else the last of all).  Another end record that a reader may take
  // instead is damage too: one in the comment of the record taken that
  // claims entries, or one in front whose comment also ends at the end of
  // the archive and that leads to a directory of its own.  Every other end
  // record there that leads to a directory of its own (not one that shares
  // bytes with a directory read, nor one in an entry's bytes) has that
  // directory read too, each local entry listed once, directory by
  // directory in the order of their bytes.  So is a local header in front
  // of the directory that no central record describes (in front of the
  // described entries, in a stretch between them or behind them), or one
  // that is not its record's (a file's under a directory's record, another
  // method, word on encryption, packed size or size than the record's):
  // both readings are listed, every entry the directory describes as its
  // record gives it (and again as its local header gives it, where that
  // differs) and every local entry that no record describes (in the
  // stretches between the described entries, and where a described local
  // header's packed size ends inside a described entry's data), each once,
  // in the order of their bytes.  Such an entry whose bytes run into a
  // described entry (or the directory), or whose end cannot be told, is
  // listed damaged.
  // Bytes that `detect` does not take at the start but `detect_behind`
  // takes at the end are read as the ZIP found there: at the offsets as
  // they stand, or as else found, which is damage; the bytes in front of
  // its first entry are not the archive's.
  // Returns kOk, kDamaged, or a failure: kUnsupported for an archive that
  // uses ZIP64 (its end record or locator, a header asking for version 4.5,
  // a size or offset field that defers to a ZIP64 extra field, or such an
  // extra field), whose sizes and offsets this reader would misread.  A
  // negative answer of `progress`, which is asked at least every 32 records
  // and every 64 KiB read of bytes that no entry holds, ends the scan with
  // that answer.
  int32_t scan(RandomReader& in, uint64_t base = 0, const ProgressFn& progress = {});

  const std::vector<Entry>& entries() const { return entries_; }
  // The scan found damage, or an entry extracted since did not match its
  // headers.
  bool damaged() const { return damaged_; }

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
  // deflated stream that goes on past that size or lacks the end of its
  // final block, packed data after the final block of an entry whose sizes
  // follow its data, or decrypted with a wrong password that passed the
  // check byte.  `out` then holds what could be decoded and the
  // archive counts as damaged.  An encrypted entry asks `password` for
  // passwords; each distinct password is tried once, and an empty or
  // repeated one ends the attempt: with kNoPassword when no password passed
  // the check byte, else with kEntryDamaged and the output of the first one
  // that did.
  int32_t extract(uint64_t id, Output& out, const PasswordFn& password = {}, const ProgressFn& progress = {});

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
  // The bytes of the archive that a central record describes: its local
  // header, name, extra field and packed data.
  struct Described {
    uint64_t start = 0;
    uint64_t end = 0;
    bool descriptor = false;  // the local header says a data descriptor follows
    size_t entry = SIZE_MAX;  // its entry in the table; none for a directory's record
  };
  // What the records of a directory describe, as its walk found it.
  struct DescribedBytes {
    std::vector<Described> stretches;
    bool in_order = true;  // the stretches come in the order of their bytes
    // The described entries whose local headers give other sizes than their
    // records, which a reader of local headers takes as those give them:
    // where each header is, and where its packed size ends.
    struct Reading {
      uint64_t at = 0;
      uint64_t end = 0;
    };
    std::vector<Reading> local_readings;
    // The directories walked, in their order: where each starts, and its
    // first entry in the table.
    struct Directory {
      uint64_t at = 0;
      size_t first = 0;
    };
    std::vector<Directory> directories;
  };
  // What a reader of local headers takes at a local header's signature.
  struct LocalRead {
    Entry entry;
    bool listed = false;   // `entry` is an entry of the archive (perhaps damaged)
    bool padding = false;  // a header of no name and no data: nothing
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
  // The walk of the central directory of `end`, which appends what it finds
  // to the entry table and marks the damage it meets; what its records
  // describe goes into `described`.  A record of a local header at an
  // offset of `before` (those of the directories walked before) is passed
  // over: that entry is listed once.  The offsets of its own records are
  // appended to `walked`.
  int32_t walk_central(const EndRecord& end, const ProgressFn& progress, DescribedBytes* described,
                       const std::unordered_set<uint64_t>& before, std::vector<uint64_t>* walked);
  // The other end records in the tail besides `taken` that lead to
  // directories of their own, as a reader that takes such a record reads
  // it: each such directory is walked, from the last in the file, the
  // archive damaged.  Passed over are records whose directory shares bytes
  // with one walked, and those that lie in the bytes of an entry walked
  // (an archive stored in an entry).  `walked`: the local header offsets
  // of the records of the directory taken.
  int32_t walk_other_directories(const TailRecords& records, const EndRecord& taken, const ProgressFn& progress,
                                 DescribedBytes* described, const std::vector<uint64_t>& walked);
  // The walk of the local headers from the start, as a reader from a pipe
  // walks them, for an archive without a directory to go by: what they
  // hold is listed, up to the first central header or the end.
  int32_t walk_local(const ProgressFn& progress);
  // The local entries that no record of `described` describes, up to the
  // directory at `directory`, as a reader of local headers takes them: in
  // the stretches between the described entries, from the archive's first
  // byte or, `from_first_entry`, from the first described entry; and the
  // described entries whose local headers give other sizes than their
  // records as those give them, and the local entries behind them where
  // such a header's packed size ends inside the data of a described entry.
  // In the order of their bytes; each bounded by the next described entry
  // (or directory).  Read in pieces; never the described entries' data.
  int32_t read_undescribed(DescribedBytes& described, bool from_first_entry, uint64_t directory,
                           const ProgressFn& progress, std::vector<Entry>* found);
  // The local entries in [from, to), which no record describes: a data
  // descriptor at `from` where the entry in front says one follows
  // (`descriptor`) and a header of no name and no data are none, every
  // other local header's signature is damage.
  int32_t read_stretch(uint64_t from, uint64_t to, bool descriptor, const ProgressFn& progress,
                       std::vector<Entry>* found);
  // The local header whose signature is at `at`, as a reader of local
  // headers takes it, its bytes within [at, to): an entry whose sizes
  // follow its data ends where its deflated stream ends, and takes its CRC
  // and sizes from its data descriptor.  `within`: bytes past `to` belong
  // to other entries, so an entry running past it is damaged; else `to` is
  // the end of the input, and an entry cut by it keeps the bytes that are
  // there.
  int32_t read_local(uint64_t at, uint64_t to, bool within, const ProgressFn& progress, LocalRead* out);
  // The offset of the first local header's signature in [from, to) (or of
  // a central header's too, with `or_central`), or `to` when there is none;
  // read in pieces of 64 KiB, `progress` asked for each.
  int32_t find_signature(uint64_t from, uint64_t to, bool or_central, const ProgressFn& progress, uint64_t* at);
  // Where the deflated stream (method 8 or 9) at `from` ends, decoded at
  // most up to `to`: its packed and unpacked sizes, *ended false when it is
  // corrupt (*corrupt) or goes on past `to` (the sizes then of what it
  // decoded).
  int32_t stream_end(uint64_t from, uint64_t to, uint16_t method, const ProgressFn& progress, uint64_t* packed,
                     uint64_t* unpacked, bool* ended, bool* corrupt);
  // Whether a central header starts at `offset`.
  bool central_at(const Tail& tail, uint64_t offset);
  // Whether the end record at `at` (in the tail) uses ZIP64.
  bool uses_zip64(const Tail& tail, uint64_t at);
  // Whether the directory of the end record at `at` is where it says.
  bool leads_to_directory(const Tail& tail, uint64_t at);
  // Whether a central header starts where the end record at `at`, with a
  // directory size other than 0, says that its directory ends.
  bool directory_before(const Tail& tail, uint64_t at);
  // Refuses (marks damaged) every entry whose local header lies in the
  // bytes of an entry met before it at a lower or equal offset, but one
  // whose data start behind those (it is read, the archive damaged), and ends
  // the bytes of a misplaced entry at the next entry that is read, there
  // and in `stretches` (those of a directory walk; none for a walk of local
  // headers).
  void refuse_overlaps(std::vector<Described>* stretches);
  // kOk when the codec ended cleanly, kEntryDamaged when it met corrupt or
  // missing data, or a failure; *crc_out and *size_out describe the output.
  int32_t decode(const Entry& e, Output& out, const std::string* password, const ProgressFn& progress,
                 uint32_t* crc_out, uint64_t* size_out);
  // kOk or kEntryDamaged from a decode result and what it produced.
  int32_t verdict(const Entry& e, int32_t decoded, uint32_t crc, uint64_t size);

  RandomReader* in_ = nullptr;
  uint64_t base_ = 0;
  uint32_t probed_ = 0;  // records looked through by leads_to_local_header
  std::vector<Entry> entries_;
  bool damaged_ = false;
  std::vector<uint8_t> piece_;  // what find_signature reads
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
  // where the sizes follow the data).  Bytes may come with either end, and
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
