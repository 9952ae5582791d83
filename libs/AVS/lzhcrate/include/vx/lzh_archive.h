// LZH archives over abstract random-access streams: the header parser, the
// entry table with its fingerprint, entry extraction and the rebuild with
// deleted and replaced entries.  The plug-in adapts kernel streams to these
// interfaces; tests and tools adapt files and memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vx/codecio.h"
#include "vx/lzh_codec.h"

namespace vx::lzh {

// A success of extract_entry: the entry's data do not match the size or the
// CRC-16 its header gives, or are damaged beyond decoding; the output holds
// what could be decoded (the kernel's RC_ENTRY_DAMAGED).
inline constexpr int32_t kEntryDamaged = 217;

// Random-access input, with the end-of-data rule of vx/codecio.h.
using Source = codec::RandomSource;

// Most entries a table holds; headers beyond are treated as damage.
inline constexpr size_t kMaxEntries = size_t{1} << 20;

// Random-access output of the rebuild: all bytes where asked, or a failure.
using Dest = codec::RandomSink;

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::vector<uint8_t> data) : data_(std::move(data)) {}
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override;
  int32_t size(uint64_t* out) override {
    *out = data_.size();
    return kOk;
  }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

class MemoryDest final : public Dest {
 public:
  int32_t write_at(uint64_t offset, const uint8_t* buf, uint32_t size) override;
  int32_t set_size(uint64_t size) override;
  std::vector<uint8_t>& data() { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// The parsed form of one header (the fields that feed the fingerprint are
// kept in their 312-byte layout by serialize()).
struct HeaderRecord {
  static constexpr size_t kSerializedSize = 312;
  static constexpr size_t kNameSize = 256;  // name with its terminator

  uint32_t crc_mismatch = 0;
  uint32_t checksum_error = 0;
  uint32_t packed = 0;  // compressed data bytes (level 1: without the extended headers)
  uint32_t unpacked = 0;
  uint32_t time = 0;  // the 4-byte time field as stored
  uint16_t crc = 0;
  uint16_t ext_total = 0;  // bytes of level-1 extended headers (saturating)
  uint8_t header_size = 0;
  uint8_t attribute = 0;
  uint8_t name_len = 0;  // length of the name in the base header
  uint8_t level = 0;
  uint8_t has_crc = 0;
  uint8_t os_id = 0;
  uint8_t unix_minor = 0;
  uint8_t header_size_copy = 0;
  std::string name;  // directory and file name as stored, separators made '/'
  uint8_t method[5] = {};
  uint32_t unix_time = 0;
  uint16_t unix_mode = 33206;
  uint16_t unix_uid = 0;
  uint16_t unix_gid = 0;
  // Not in the serialized record: the header's size disagrees with its
  // fields and was read as parse_header says, so the entry is damaged.
  uint8_t size_mismatch = 0;

  void serialize(uint8_t out[kSerializedSize]) const;
};

struct Entry {
  uint64_t header_offset = 0;
  uint32_t header_length = 0;  // from the first header byte to the first data byte
  uint32_t bad = 0;            // checksum error, a size that disagrees with the header, cut, or failed decode
  uint32_t is_dir = 0;         // method -lhd-
  // The packed data run past the end of the archive (cut short, or a packed
  // size too large): the `held` bytes that are there are decoded as far as
  // they go, and the entry is damaged however that ends.
  uint32_t cut = 0;
  uint32_t held = 0;
  HeaderRecord h;
};

// Reads one header at `offset`.  kOk with *header_length set, or kCorruptData
// at the end mark, at the end of the data or on damage.
//
// A header whose size disagrees with its fields is read by its fields where
// they hold together, h.size_mismatch set:
// - levels 0 and 1: a name length that runs past the header's end (its
//   size byte, which its checksum covers) or into the CRC after the name
//   (level 0: one byte left for it).  The name is what the header holds:
//   at level 0 up to its end, read as a header without CRC and
//   operating-system id; at level 1 up to the CRC, operating-system id and
//   first extended-header size, which keep their places at its end.
// - level 1: a chain of extended headers that breaks off (a size below 3,
//   past the packed size, which counts them, or past the end of the data):
//   the chain ends there, and so do the entry's data where the packed size
//   says.
// - level 2: a size that runs past the end of the data, or that is smaller
//   than the chain of extended headers (its sizes all inside the data and
//   ending with a zero size; OS-9's two bytes short are no disagreement):
//   the header ends where the chain ends.  A chain that breaks off inside
//   the size (the size inside the data) leaves the size standing.  A size
//   larger than the chain leaves two readings: the size's is taken, and the
//   chain's end goes to *chain_end for the caller to weigh (0 when there is
//   no other reading).
int32_t parse_header(Source& src, uint64_t offset, HeaderRecord* rec, uint32_t* header_length,
                     uint32_t* chain_end = nullptr);

// A digest of one piece of data (16 bytes); the fingerprint folds them.
using Digest = std::function<int32_t(const uint8_t* data, size_t size, uint8_t out[16])>;

struct Table {
  std::vector<Entry> entries;
  uint64_t fingerprint = ~uint64_t{0};
  // The headers ended in damage rather than the end mark, the end mark is
  // followed by bytes other than padding (zero and 0x1A bytes), an entry's
  // data run past the end, or a header was read by its fields against its
  // size.
  bool damaged = false;
};

// Reads every header.  No entry at all is kOutsideObject; damage after the
// first entry ends the table there.  An entry whose packed data run past
// the end of the stream is listed, cut (Entry::cut), and ends the table:
// what would follow it cannot be told.  Of the two readings of a level-2
// header larger than its chain of extended headers (parse_header), the
// chain's is taken where the walk goes on from its end and not from the
// size's: a header starts there, or the end mark or the end of the data
// stands there where they do not; the entry is then damaged.  The bytes
// after the end mark are read to the end of the stream: any but zero and
// 0x1A bytes mark the table damaged, its entries kept.  `progress` is
// asked before every 1024th header and every 1 MiB of those bytes; kStop
// ends the work.
int32_t build_table(Source& src, const Digest& digest, const Progress& progress, Table* table);

// Entry names made safe for a file system: separators '/', no leading '/',
// no drive prefix, no empty, "." or ".." components.
std::string safe_name(const std::string& stored);
// The three name views of an entry (after safe_name).
std::string entry_full_name(const Entry& e);
std::string entry_name(const Entry& e);  // after the last separator
std::string entry_path(const Entry& e);  // before it

// Whether `src` starts with an LZH archive.  A method id the decoders know
// is recognised from the first 7 bytes; any other id of the same form
// ("-l", two characters, "-") only when the whole first header reads without
// fault and its data lie inside the stream, so that an entry the reader
// cannot decode does not hide the entries after it.
bool detect(Source& src);

// Decodes entry `e` of `src` into `out` and checks the result against the
// header: kOk when the size and the CRC-16 match; kEntryDamaged when they do
// not (e->h.crc_mismatch set), when the data are damaged beyond decoding
// (e->bad set) or when the entry is cut (its stream decoded from the bytes
// that are there, as far as it goes), with `out` holding what could be
// decoded.  Negative: the entry cannot be decoded at all (a directory:
// kCorruptData; an unknown method: kUnknownMethod) or the work failed for a
// reason other than the data (a stop, no memory, a failed read of `src` or
// write to `out`).
int32_t extract_entry(Source& src, Entry* e, Decoder& decoder, Output& out);

// Entry `e` of `src` decoded as it is read, for a reader that takes it once
// in order; each decoded byte is copied once, into the reader's buffer.
// read() answers kOk while more may follow and, with the last bytes, the
// end: kEndOfData when the entry gave its size and CRC-16, kCorruptData
// when extract_entry would find it damaged (e->bad or e->h.crc_mismatch set
// the same way), or a failure of the work.  A directory or an unknown
// method fails the first read (check them before: extract_entry's
// answers).  restart() goes back to the first byte.  `src` and `e` stay in
// use until the reader goes.
class EntryReader {
 public:
  EntryReader(Source& src, Entry* e);
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got);
  void restart();

 private:
  struct Input;
  Source& src_;
  Entry* e_;
  std::unique_ptr<Input> in_;  // of the current pass, made at its first read
  Decoder decoder_;
  uint64_t produced_ = 0;
};

// What the rebuild does with entry `id` (1-based).
struct Change {
  enum Kind { kKeep, kDelete, kReplace } kind = kKeep;
  Source* replacement = nullptr;  // kReplace: the new content
};
using ChangeFn = std::function<Change(uint64_t id)>;

// Writes the archive with the changes applied to `dest`: deleted entries are
// left out, replaced ones written anew (-lh5-, or -lh0- when that does not
// pay) with a level-1 header, the rest copied byte for byte; then the end
// mark.  Stops at the first failure.  Changes that cannot be made are
// refused before anything is written: file data for a directory entry
// (kRefused: the entries under it would be lost to other tools), a name
// too long for a level-1 header (kCorruptData) and a cut entry kept
// (kOutsideObject: its data are not all there).
int32_t rebuild(Source& src, const Table& table, const ChangeFn& changes, Dest& dest, Encoder& encoder);

// The level-1 header of a rebuilt entry (L + 27 bytes).
std::vector<uint8_t> make_level1_header(const std::string& name, const char method[5], uint32_t packed,
                                        uint32_t unpacked, uint32_t time, uint8_t attribute, uint16_t crc);

}  // namespace vx::lzh
