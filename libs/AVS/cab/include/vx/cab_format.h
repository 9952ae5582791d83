// Cabinet files over abstract random-access streams: the header, folder,
// file and data-block records, cabinet sets that continue from one file into
// the next, the layout of a folder's blocks for a decoder that reads them as
// one stream (plan_folder), and the rebuild into one MSZIP folder.  The
// plug-in decodes folders with the kernel's codec objects over that layout
// (cab.cpp, FolderStack); the Extractor here decodes them in memory
// (stored, MSZIP, Quantum; LZX through a decoder the caller supplies) for
// the core's tests and the fuzz target.
//
// Everything read from a cabinet is bounded by the file that holds it:
// records must lie inside the file, the data blocks of all folders together
// cannot span more bytes than the file has (so folders that share one data
// region cannot multiply the work), and names are read up to a fixed length.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vx/codecio.h"

namespace vx::cab {

using namespace vx::result;

// A success of Extractor::extract: the entry's folder is damaged where the
// entry lies (a bad block checksum, a block that does not decode to its
// size, blocks or a continuation cabinet missing); the output holds the part
// that could be decoded (the kernel's RC_ENTRY_DAMAGED).
inline constexpr int32_t kEntryDamaged = 217;

using Source = codec::RandomSource;

// ------------------------------------------------------------------ format

inline constexpr size_t kHeaderSize = 36;
inline constexpr size_t kHeaderReserveFields = 4;  // after the header with kFlagReserve
inline constexpr size_t kFolderRecordSize = 8;
inline constexpr size_t kFileRecordSize = 16;
inline constexpr size_t kBlockHeaderSize = 8;
// The format version that writers give (1.3).  Archivers read a cabinet of
// any other version alike; so does this reader, and such a cabinet is
// damaged (Archive::other_version).
inline constexpr uint16_t kVersion = 0x0103;
inline constexpr size_t kMaxName = 259;          // bytes of an entry name kept
inline constexpr size_t kMaxWrittenName = 255;   // bytes of an entry name the rebuild writes
inline constexpr size_t kMaxSiblingName = 4092;  // bytes of a set member's name kept
inline constexpr uint32_t kMaxBlockOutput = 32768;

enum HeaderFlags : uint16_t { kFlagPrevious = 0x0001, kFlagNext = 0x0002, kFlagReserve = 0x0004 };

// Folder indexes of file records that continue across cabinet files.
inline constexpr uint16_t kFromPrevious = 0xFFFD;
inline constexpr uint16_t kIntoNext = 0xFFFE;
inline constexpr uint16_t kPreviousAndNext = 0xFFFF;

enum Method : uint16_t { kStored = 0, kMszip = 1, kQuantum = 2, kLzx = 3 };

// The compression types that a folder record may name (Folder::type): the
// method in bits 0-3 and, for Quantum and LZX, the window's size as a power
// of two in bits 8-12.  Archivers look at no other bit, nor at the window
// bits of a stored or MSZIP folder.  Any other type is damage that the
// headers show, as the archivers refuse such a folder: the cabinet is
// damaged from its opening (Archive::bad_compression) and the folder is not
// decoded (kCorruptData); its window never reaches a decoder, which would
// take it for a bad argument.
inline constexpr uint16_t method_of(uint16_t type) { return type & 15; }
inline constexpr uint32_t window_bits_of(uint16_t type) { return (type & 0x1f00u) >> 8; }
struct Compression {
  uint16_t method;
  uint32_t min_window_bits;
  uint32_t max_window_bits;
};
inline constexpr Compression kCompressions[] = {
    {kStored, 0, 31},
    {kMszip, 0, 31},
    {kQuantum, 10, 21},
    {kLzx, 15, 21},
};
bool compression_allowed(uint16_t type);

// Folder indexes from here on name no folder (those of kFromPrevious and
// after are resolved to one, Entry::folder).
inline constexpr uint16_t kFirstReservedFolder = 0xFFF1;

struct Header {
  uint32_t cabinet_size = 0;
  uint32_t files_offset = 0;
  uint16_t version = 0;
  uint16_t folder_count = 0;
  uint16_t file_count = 0;
  uint16_t flags = 0;
  uint16_t set_id = 0;
  uint16_t set_index = 0;
  uint16_t header_reserve = 0;
  uint8_t folder_reserve = 0;
  uint8_t block_reserve = 0;
};

// The fixed 36 bytes (and, with kFlagReserve, the 4 that follow) of a
// header, whatever its version.  False when `size` is too short for them or
// the signature is wrong.
bool parse_header(const uint8_t* p, size_t size, Header* h);

struct BlockHeader {
  uint32_t checksum = 0;
  uint16_t packed = 0;    // compressed bytes in this cabinet file
  uint16_t unpacked = 0;  // 0: the block continues in the next cabinet file
  uint64_t data_offset = 0;  // of the compressed bytes in the file
};

struct Folder {
  uint32_t first_block = 0;
  uint16_t block_count = 0;
  uint16_t type = 0;
  // Those that lie inside the file, in front of another folder's first
  // block (read_cabinet).
  std::vector<BlockHeader> blocks;
  bool truncated = false;  // fewer blocks lie there than the record names
  // The record is no folder's: it lies in the bytes of the file records or
  // its first block inside another folder's block, and no block of its
  // method starts there.  It has no blocks and ends no other folder's.
  bool spurious = false;
  uint16_t method() const { return method_of(type); }
  uint32_t window_bits() const { return window_bits_of(type); }
};

struct FileRecord {
  uint32_t size = 0;
  uint32_t offset = 0;  // in the folder's decoded data
  uint16_t folder = 0;
  uint16_t date = 0;
  uint16_t time = 0;
  uint16_t attributes = 0;
  std::string name;  // as stored, up to kMaxName bytes
};

// One cabinet file.
struct Cabinet {
  Header h;
  uint64_t file_size = 0;
  uint32_t header_length = 0;  // fixed part and reserve, before the names
  std::string previous_name;   // kFlagPrevious: the previous cabinet file
  std::string next_name;       // kFlagNext: the next cabinet file
  std::vector<Folder> folders;
  std::vector<FileRecord> files;  // as many records as lie inside the file
  // Fewer file records could be read than the header counts, a folder's
  // blocks run past the end, a folder record is spurious, a folder holds
  // data blocks that no file record uses, or the bytes after the declared
  // size could not be read: what is listed is only part of the cabinet.
  bool cut = false;
  // The bytes after the declared cabinet size hold another cabinet's header
  // (one that an archiver which searches files for cabinets takes): entries
  // that are not listed here.  Known once tail_searched (search_tail).
  bool cabinet_after = false;
  bool tail_searched = false;
};

// Where a file record lies as its own cabinet file has it.  Its folder
// index names a folder of this file, or says that the file goes on from the
// previous cabinet (kFromPrevious: its bytes here are in the first folder),
// into the next (kIntoNext: in the last folder) or both (kPreviousAndNext:
// in the first folder).
struct Placement {
  // The folder of this file that holds the record's bytes; the index as
  // stored when it names no neighbour or the file has no folder.
  uint16_t folder = 0;
  // The file starts in the previous cabinet, which the header names: that
  // cabinet lists it.
  bool starts_before = false;
  // The file goes on in the next cabinet, which the header names.
  bool goes_on = false;
  // The index names a neighbour that the header does not name.
  bool unnamed = false;
};
Placement place(const Cabinet& c, const FileRecord& rec);

// Reads the header, folders, data-block headers and file records of one
// cabinet file.  A folder's blocks run from its first block, each behind
// the one before, as many as its record counts, but end (the folder
// truncated) at the end of the file and where another folder's blocks
// start; a folder record that the other records show to be none is
// spurious (Folder::spurious; which bytes are whose is lay_out_blocks's
// comment in cab_format.cpp).  Both leave the cabinet cut.
// kNotThisFormat-like failures: a bad signature is kFormatError; a header,
// name or folder record cut short is kUnsupported; data blocks that
// together span more than the file (folders that share regions) are
// kCorruptData.  File records end where the file does.  The bytes after the
// declared size are not read (search_tail).
int32_t read_cabinet(Source& src, Cabinet* out);

// Asked between the pieces of a long read; kStop, or any failure it
// answers, ends the work with kStop.
using Progress = std::function<int32_t()>;

// Bytes after a cabinet's declared size read at a time.
inline constexpr uint32_t kTailPiece = 64 * 1024;

// Looks through the bytes of `src` after the declared size of `c` (read
// from it) for another cabinet, as an archiver that searches files for
// cabinets takes one (Cabinet::cabinet_after), and marks the tail searched.
// The tail is read once, in pieces of kTailPiece bytes; `progress` is asked
// before each.  A file that ends early ends the search there; a read that
// fails ends it with the cabinet cut (Cabinet::cut).  kStop leaves the tail
// unsearched.
int32_t search_tail(Source& src, Cabinet* c, const Progress& progress);

// The checksum of a data block: over its compressed bytes, then over the
// four bytes of its two sizes.
uint32_t checksum(const uint8_t* data, size_t size, uint32_t seed);
uint32_t block_checksum(const uint8_t* data, uint16_t packed, uint16_t unpacked);

// The name under which a set member named inside a cabinet is looked for: a
// plain file name in the directory of the cabinet that names it.  Empty when
// the stored name holds anything else (a directory, a drive, a control
// character, nothing at all): such a name ends the discovery of the set.
std::string sibling_name(std::string_view stored);

// Whether two set member names are the same: cabinets come from systems
// whose file names ignore case, and name their neighbours in any case
// ("Split-2.CAB" for split-2.cab).  ASCII letters only.
bool same_member_name(std::string_view a, std::string_view b);

// Whether `src` starts with a cabinet header: "MSCF" and 36 bytes.  One of
// another version than 1.3 only where the header holds together: its file
// records start behind those 36 bytes and inside the file (whose end may
// come before the cabinet's declared size: a cabinet cut short).
bool detect(Source& src);

// ------------------------------------------------------------ cabinet sets

// Opens a set member by its plain name, a file of the same name in another
// case when there is none of exactly that name (same_member_name);
// kOpenFailed when it is not there.
using Opener = std::function<int32_t(const std::string& name, std::unique_ptr<Source>* out)>;

struct Volume {
  std::string name;
  std::unique_ptr<Source> owned;  // members opened through the Opener
  Source* src = nullptr;
  Cabinet cab;
};

struct Entry {
  FileRecord rec;
  uint32_t volume = 0;  // that holds the record
  uint16_t folder = 0;  // in that volume (kIntoNext resolved to its last folder)
  bool listed = true;
};

// Most entries an archive lists.
inline constexpr size_t kMaxEntries = 0x70381b;
// Most members a set is read with.
inline constexpr size_t kMaxVolumes = 1024;

// The bytes that the fingerprint of a cabinet digests (Archive's
// fingerprint_data for its volume).
std::vector<uint8_t> fingerprint_data(const Cabinet& c);

class Archive {
 public:
  // Reads the cabinet `first` (named `first_name`) and, when `opener` is
  // given and the cabinet names neighbours, the cabinet set: earlier members
  // first when `walk_back`, then the following ones.  A member that cannot
  // be opened or read ends the set quietly; only the first cabinet's
  // failure is the result.
  int32_t open(Source& first, const std::string& first_name, const Opener* opener, bool walk_back = true);

  const std::vector<Volume>& volumes() const { return volumes_; }
  const std::vector<Entry>& entries() const { return entries_; }  // the listed ones, in order
  size_t prepended() const { return prepended_; }  // members found before the opened one
  bool is_set() const { return volumes_.size() > 1; }
  // The set names a member before its first or after its last volume.
  bool incomplete() const;
  // A member's records or blocks are cut short, a folder's data unused
  // (Cabinet::cut), or another cabinet follows a member (cabinet_after, of
  // the members whose tails were searched).
  bool cut() const;
  // Searches the tails of the members not searched yet (search_tail), in
  // set order; kStop leaves the rest for the next call.
  int32_t search_tails(const Progress& progress);
  bool tails_searched() const;
  // A member's header gives another format version than 1.3.
  bool other_version() const;
  // A folder record of a member names a compression type that the format
  // does not have (compression_allowed).
  bool bad_compression() const;
  // Entry `index` (of entries()) when its folder is one its cabinet holds:
  // kOpenFailed for an index not listed, kUnsupported for a folder index
  // that names no folder (kFirstReservedFolder on, past the count, or a
  // spurious record): the record is damaged.
  int32_t listed_entry(size_t index, const Entry** out) const;
  // A file record continues from or into a cabinet that does not hold the
  // rest of it: its header does not name that neighbour, or two cabinets of
  // the set disagree on the files (name, offset and size) that go on from
  // one into the other.  A record that is not listed from the cabinet
  // before is listed from its own (Placement::folder), where other readers
  // take it.
  bool stray() const { return stray_; }

  // The bytes that the fingerprint of volume `v` digests.
  std::vector<uint8_t> fingerprint_data(size_t v) const;

  // A folder as decoded: the folder records, across cabinet files, that
  // continue one another.  Each piece is (volume, folder index).
  struct Piece {
    uint32_t volume;
    uint16_t folder;
  };
  // The pieces of the folder that entry `e` lies in, from its first.
  std::vector<Piece> folder_chain(const Entry& e) const;

 private:
  int32_t read_set(Source& first, const std::string& first_name, const Opener* opener, bool walk_back);
  int32_t list_entries();
  bool continues_into_next(uint32_t v) const;
  bool find_continuation(uint32_t v) const;

  std::vector<Volume> volumes_;
  std::vector<bool> continues_;  // volume v's last folder goes on in volume v + 1
  std::vector<Entry> entries_;
  size_t prepended_ = 0;
  bool stray_ = false;
};

// --------------------------------------------------------- folder decoding

// Decodes the blocks of one folder in order, each into its uncompressed
// size `out_len`.  `in` holds the block's compressed bytes (MSZIP's "CK"
// included); the decoder keeps its history from block to block.  An MSZIP
// block is a deflate stream of its own and is decoded by that stream, up to
// kMaxBlockOutput bytes, whatever size it declares: what it writes may then
// differ from `out_len`, and the folder is damaged from that block on.
class BlockDecoder {
 public:
  virtual ~BlockDecoder() = default;
  virtual int32_t decode(const uint8_t* in, uint32_t in_len, uint32_t out_len, codec::Sink& out) = 0;
};

// A folder laid out for a decoder that reads its compressed bytes as one
// stream: the blocks in order, the pieces of them in the cabinet files, and
// the ranges of those files that the stream joins.  A block continued in the
// next cabinet file (uncompressed size 0) is one block with the piece there;
// `skip` bytes at the start of every block (MSZIP's "CK") are left out of
// the stream, also when the first piece holds fewer of them.
struct FolderPlan {
  struct Piece {
    uint32_t volume;
    uint64_t offset;  // of the compressed bytes in the file
    uint16_t packed;
    uint16_t unpacked;  // as stored: 0 in all but the last piece of a block
    uint32_t checksum;
  };
  struct Block {
    uint32_t first_piece;
    uint32_t piece_count;
    uint32_t input;     // bytes of the joined stream
    uint32_t unpacked;  // bytes it decodes to
  };
  struct Segment {
    uint32_t volume;
    uint64_t offset;
    uint32_t size;
  };
  std::vector<Piece> pieces;
  std::vector<Block> blocks;
  std::vector<Segment> segments;  // at least one (an empty one for a folder without blocks)
  uint64_t input_size = 0;
  // Blocks the folder names are missing (a record cut short, a continuation
  // cabinet missing): the data end before the folder does.
  bool ends_short = false;
};

// Lays out the folder made of the pieces `chain` (Archive::folder_chain).
// Every range lies inside its file (read_cabinet checked the blocks); the
// work is bounded by the blocks the files hold.
int32_t plan_folder(const Archive& archive, const std::vector<Archive::Piece>& chain, uint32_t skip,
                    FolderPlan* out);

// The folder that the decoding of `chain` starts from, when its compression
// type is one the format has (compression_allowed): kCorruptData for
// another, of which no decoder is made (its window would be a bad argument
// to one).  Every decoding of a folder asks this first.
int32_t folder_to_decode(const Archive& archive, const std::vector<Archive::Piece>& chain, const Folder** out);

// Makes the decoder of a folder type that the format has (folder_to_decode;
// Extractor asks no decoder for another); kCorruptData for a method that does
// not exist.  make_builtin_decoder knows stored, MSZIP and Quantum and answers
// kUnknownMethod for LZX: the plug-in supplies that one.
using DecoderFactory = std::function<int32_t(uint16_t type, std::unique_ptr<BlockDecoder>* out)>;
int32_t make_builtin_decoder(uint16_t type, std::unique_ptr<BlockDecoder>* out);

// Where a folder's decoded bytes are kept between entries.
class FolderStore {
 public:
  virtual ~FolderStore() = default;
  virtual int32_t clear() = 0;
  virtual int32_t append(const uint8_t* buf, uint32_t n) = 0;
  virtual int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t n, uint32_t* got) = 0;
};

class MemoryFolderStore final : public FolderStore {
 public:
  int32_t clear() override {
    data_.clear();
    return kOk;
  }
  int32_t append(const uint8_t* buf, uint32_t n) override {
    data_.insert(data_.end(), buf, buf + n);
    return kOk;
  }
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t n, uint32_t* got) override;

 private:
  std::vector<uint8_t> data_;
};

// What the rebuild takes kept entries from.  extract writes listed entry
// `index` (0-based) to `out`: kOk with all its bytes; kEntryDamaged with the
// part that could be decoded (possibly none) when its folder is damaged
// where it lies; negative when the folder cannot be decoded at all (no
// decoder, a failed read or write).
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  virtual int32_t extract(size_t index, codec::Sink& out) = 0;
};

// Opens entries of an archive by decoding their folders.  The folder that
// was decoded last stays with the extractor: entries of it in order decode
// it once, and an entry already decoded is copied at once.
class Extractor final : public EntryReader {
 public:
  Extractor(const Archive& archive, FolderStore& store, DecoderFactory factory)
      : archive_(archive), store_(store), factory_(std::move(factory)) {}

  int32_t extract(size_t index, codec::Sink& out) override;

  // Number of data blocks decoded so far (over all folders).
  uint64_t blocks_decoded() const { return blocks_decoded_; }

 private:
  int32_t start_folder(const std::vector<Archive::Piece>& chain);
  int32_t decode_until(uint64_t end);
  int32_t next_block(std::vector<uint8_t>* data, uint32_t* unpacked, bool* bad_checksum);

  const Archive& archive_;
  FolderStore& store_;
  DecoderFactory factory_;
  // The folder being decoded.
  std::vector<Archive::Piece> chain_;
  size_t piece_ = 0;
  size_t block_ = 0;
  std::unique_ptr<BlockDecoder> decoder_;
  uint64_t produced_ = 0;
  uint64_t damaged_at_ = UINT64_MAX;  // decoded offset from which the folder is damaged
  int32_t failure_ = kOk;             // why decoding stopped for good, when it did
  bool done_ = false;                 // no further block
  uint64_t blocks_decoded_ = 0;
};

// ----------------------------------------------------------------- rebuild

// DOS date and time of a written entry.
struct DosDateTime {
  uint16_t date = 0;
  uint16_t time = 0;
};
DosDateTime dos_datetime(int year, int month, int day, int hour, int minute, int second);

// An entry of the rebuilt cabinet.
struct NewEntry {
  std::string name;
  std::unique_ptr<Source> data;
};

// What the rebuild does with listed entry `id` (1-based).
struct Change {
  enum Kind { kKeep, kDelete, kReplace } kind = kKeep;
  std::unique_ptr<Source> replacement;  // kReplace: the new content
};
using ChangeFn = std::function<Change(uint64_t id)>;

// Where the rebuild gathers the entries' data before packing them.
class Staging {
 public:
  virtual ~Staging() = default;
  virtual int32_t append(const uint8_t* buf, uint32_t n) = 0;
  virtual int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t n, uint32_t* got) = 0;
  virtual uint64_t size() const = 0;
};

class MemoryStaging final : public Staging {
 public:
  int32_t append(const uint8_t* buf, uint32_t n) override {
    data_.insert(data_.end(), buf, buf + n);
    return kOk;
  }
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t n, uint32_t* got) override;
  uint64_t size() const override { return data_.size(); }

 private:
  std::vector<uint8_t> data_;
};

// Sequential output of the rebuilt cabinet, rewritable at earlier offsets.
using Dest = codec::RandomSink;

// Writes one cabinet with one MSZIP folder: the listed entries with the
// changes applied (kept ones decoded through `ex`, keeping their date and
// time), then `added` (dated `now`); attributes 0x20 throughout.  An entry
// that cannot be decoded whole fails the rebuild with its error (a damaged
// one with kCorruptData) instead of being left out.  A cabinet set is
// refused with kRefused.  A name to be written that is empty or longer than
// kMaxWrittenName bytes, which cabinet readers refuse, fails the rebuild
// with kFormatError before anything is staged or written.  Data are cut
// into blocks of 32768 bytes, each a raw deflate stream of its own behind
// "CK", with its checksum.
int32_t rebuild(const Archive& archive, EntryReader& ex, const ChangeFn& changes, std::vector<NewEntry>& added,
                DosDateTime now, Staging& staging, Dest& dest);

// Entry names for listings and extraction: separators '/', no leading '/',
// no drive, no "." or ".." components.
std::string entry_name(const FileRecord& rec);

}  // namespace vx::cab
