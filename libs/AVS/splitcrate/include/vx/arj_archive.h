// ARJ archives over abstract random-access streams: the header parser, the
// entry table of a volume set with its fingerprint, the naming of volumes
// and the headers the rebuild writes.  The plug-in adapts kernel streams to
// these interfaces and reaches the decoders through the kernel; tests and
// tools adapt files and memory.
//
// Everything read from an archive is hostile: every size and count is
// checked against the stream before it is used, and nothing is allocated by
// a size that has not been checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vx/codecio.h"
#include "vx/result.h"
#include "vx/set_memory.h"

namespace vx::arj {

using namespace vx::result;
using Source = codec::RandomSource;

inline constexpr uint16_t kHeaderId = 0xEA60;
// The fixed part that every header starts with: id, basic header size and
// the 30 bytes from the first-header size to the host data.
inline constexpr uint32_t kPrefixSize = 34;
inline constexpr uint32_t kMinFirstHeader = 30;
// The largest basic header (ARJ's own limit; detection takes 2599).
inline constexpr uint32_t kMaxBasicHeader = 2600;
inline constexpr size_t kMaxName = 511;  // bytes before the terminator
// Extended headers after one basic header; more are treated as damage.
inline constexpr uint32_t kMaxExtendedHeaders = 64;
// Most entries a table holds; headers beyond are treated as damage.
inline constexpr size_t kMaxEntries = size_t{1} << 20;
// Most volumes a set may have (the extension holds at most three digits).
inline constexpr uint32_t kMaxVolumes = 1000;

// Header flags.
inline constexpr uint8_t kFlagGarbled = 0x01;
inline constexpr uint8_t kFlagContinues = 0x04;   // entry goes on in the next volume (main header: a volume)
inline constexpr uint8_t kFlagContinued = 0x08;   // entry goes on from the previous volume
inline constexpr uint8_t kFlagPathSymbol = 0x10;  // names use '/' as separator

// Host systems (byte 7) whose headers hold the date and time as seconds
// since 1970 (UTC); every other host's hold them in MS-DOS form.
inline constexpr uint8_t kHostUnix = 2;
inline constexpr uint8_t kHostNext = 8;

// File types (byte 10).
inline constexpr uint8_t kTypeDirectory = 3;

// The minimum version to extract that a main header gives (byte 6).  An
// archive whose main header asks for another is read all the same, as arj
// and 7z read it, and counts as damaged.
inline constexpr uint8_t kMinVersion = 1;

// Methods: 0 stored, 1 to 3 Huffman, 4 fast.
inline constexpr uint8_t kMethodStored = 0;
inline constexpr uint8_t kMethodLast = 4;

// The 34-byte prefix of a header, kept as stored; the fields are read from
// the bytes (little-endian).
struct Prefix {
  uint8_t raw[kPrefixSize] = {};

  uint16_t id() const;
  uint16_t basic_size() const;
  uint8_t first_size() const { return raw[4]; }
  uint8_t min_version() const { return raw[6]; }
  uint8_t host() const { return raw[7]; }
  uint8_t flags() const { return raw[8]; }
  uint8_t method() const { return raw[9]; }
  uint8_t modifier() const { return raw[11]; }  // garble modifier
  uint32_t datetime() const;
  uint32_t packed() const;
  uint32_t unpacked() const;
  uint32_t crc() const;
  uint8_t file_type() const { return raw[10]; }
  bool directory() const { return file_type() == kTypeDirectory; }
  bool garbled() const { return flags() & kFlagGarbled; }
  bool continues() const { return flags() & kFlagContinues; }
  bool continued() const { return flags() & kFlagContinued; }
};

// One header as read: its prefix, name, and where it and its data lie.
struct Header {
  Prefix prefix;
  std::string name;          // as stored, without the terminator
  uint64_t offset = 0;       // of the header id
  uint64_t data_offset = 0;  // first byte of the compressed data
  uint64_t next_offset = 0;  // data_offset + compressed size (the end of the stream for data cut short)
  uint32_t data_size = 0;    // bytes of compressed data in the stream: the compressed size, or fewer when cut short
  bool damaged = false;      // read, but not laid out as arj writes a header (read_header)
};

// Reads the header at `offset` of a stream of `size` bytes (`main`: the
// main header at the start of a volume, which has no data; its size fields
// hold dates).  kOk with *h filled; kEndOfList at the end-of-archive header
// (id and size 0), with h->next_offset after it.
//
// A basic header is the one its CRC-32 confirms: the basic header size
// bytes from the first-header size on, followed by their CRC-32; failing
// that (the size field lies outside what the CRC-32 covers), the bytes that
// its fields lay out, a fixed part of at least kMinFirstHeader bytes and
// the name and the comment each ended by a zero byte, when the CRC-32 after
// them confirms those.  Its fixed fields are read where they stand, and its
// name, as arj reads it, from the first-header size on, up to a zero byte
// or the end of the basic header (empty past it).  The data follow the
// basic header, its CRC-32 and the extended headers; data that run past the
// end of the stream are the bytes up to its end (h->data_size).  h->damaged
// marks a header so read that arj does not write so: a size that its CRC-32
// does not confirm, a first-header size below the fixed part, a name or
// comment that does not end inside the basic header, or data cut short.
//
// kCorruptData for anything else: a wrong id, a header cut short, a basic
// header that no CRC-32 confirms or that cannot hold the fixed part, a name
// longer than kMaxName, extended headers that leave the stream.  A failing
// read answers its own code.
int32_t read_header(Source& src, uint64_t offset, uint64_t size, bool main, Header* h);

// Whether a stream starts an ARJ archive: its first 34 bytes hold the
// header id and a basic header size of at most 2599, and either minimum
// version 1 or a main header that reads whole (read_header), its CRC-32
// right.  An archive of another minimum version is so taken, and
// add_volume marks it damaged.
bool detect(Source& src);

// arj's protection data (`arj a -hk`, ARJ-PROTECT), which arj writes right
// after the end header: "PSig", two bytes (0x78 0x00), then 4k sections of
// 1024 bytes, each its CRC-32 (inverted) over its other 1020 bytes.  The
// first k sections describe the archive, the next 2k hold the recovery
// data, the last k repeat the first k.  The first section holds, after its
// CRC-32, the mark 0x1111, k (16 bits), the section size 1024 (16 bits) and
// the size of the archive in front of the protection data (32 bits).  One
// section describes 494 KiB of the archive (a check of 16 bits per KiB), so
// k is (size / 505856 + 1) times the protection factor, 1 for -hk to 10 for
// -hk9.  The bytes of the first section are read; the recovery data are not
// checked, as arj does not check them either.
inline constexpr uint8_t kProtectionSignature[4] = {'P', 'S', 'i', 'g'};
inline constexpr uint32_t kProtectionLead = 6;  // the signature and the two bytes after it
inline constexpr uint32_t kProtectionSection = 1024;
inline constexpr uint16_t kProtectionMark = 0x1111;
// The bytes the decision reads, and the bytes of archive that one describing
// section covers.
inline constexpr uint32_t kProtectionHead = kProtectionLead + kProtectionSection;
inline constexpr uint32_t kProtectionSpan = 494 * 1024;
inline constexpr uint32_t kMaxProtectionFactor = 10;

// Whether the `length` bytes at `offset` of a volume (to its end) are
// protection data of the `offset` bytes in front of them, given the first
// `n` of them at `first`: the signature, the first section whole with its
// CRC-32 right, its mark and section size, the size in front equal to
// `offset`, a section count k that this size and a protection factor give,
// and a length of exactly 6 + 4 x 1024 x k bytes.
bool is_protection_data(const uint8_t* first, size_t n, uint64_t offset, uint64_t length);

struct Entry {
  uint64_t data_offset = 0;
  uint32_t header_offset = 0;
  std::string name;  // as stored
  Prefix prefix;
  uint32_t volume = 0;     // index of the volume that holds it
  uint32_t data_size = 0;  // compressed bytes in its volume (Header::data_size)
  // Its data run past the end of its volume: what is there is decoded, and
  // the entry is damaged.
  bool cut() const { return data_size < prefix.packed(); }
};

struct Volume {
  uint32_t number = 0;       // its number in the set (0 for the .arj)
  bool damaged = false;      // a local header of it failed to read
  uint64_t first_local = 0;  // offset of the first local header
  uint64_t main_end = 0;     // bytes up to the first local header (the main header)
  uint32_t entries = 0;      // table entries read from it
  bool is_volume = false;    // its main header says it belongs to a set
};

struct Table {
  std::vector<Volume> volumes;
  std::vector<Entry> entries;
  bool damaged = false;       // a header failed to read
  bool multi_volume = false;  // an entry continues from a previous volume
};

// Reads the main header and every local header of one more volume, volume
// `number` of its set, into the table.  A main header that does not read
// fails (kCorruptData, or the read's code) and adds nothing; one that gives
// a minimum version other than kMinVersion, or that read_header marks
// damaged, marks the table damaged, its entries still read.  A local header
// that read_header marks damaged marks the table damaged, its entry listed
// (an entry whose data are cut short is the volume's last); one that does
// not read marks the table damaged and ends this volume's list (kOk all the
// same).  After the end
// header may follow protection data (is_protection_data) or padding, zero
// and 0x1A bytes to the end (vx/padding.h); any other tail marks the table
// damaged.  The padding is read in pieces that ask `progress` (as
// padding_to_end does); a stop ends the work with kStop and adds nothing.
int32_t add_volume(Source& src, Table* table, uint32_t number = 0, const std::function<int32_t()>& progress = {});

// The volumes that lead up to volume `last` (an index of the table): the
// index of the first of the run that ends at `last` in which every volume
// says that the set goes on and is numbered one below the next.  Volumes
// before it belong to no set that reaches `last`.
size_t chain_start(const Table& table, size_t last);

// Removes the first `n` volumes and their entries from the table; the damage
// and volume marks are those of the volumes that stay.
void drop_front(Table* table, size_t n);

// The table rows of the entry that starts at `index`: `index` and the rows
// after it that continue it, while each part says it goes on and the next
// row, in the volume numbered one higher, says it is continued.  *complete
// is false when the last part still goes on (the next volume is missing or
// its row is not a continuation).  An entry is read from these parts, each
// part's packed data decoded and checked against its own size and CRC-32;
// one whose last part goes on, or whose first row is marked continued, is
// read so and is damaged.
size_t entry_parts(const Table& table, size_t index, bool* complete);

// Whether the row at `index` is the next part of the row before it: that row
// goes on, this one is continued, and it lies in the volume numbered one
// higher.
bool continues_previous(const Table& table, size_t index);

// Whether the row at `index` continues an entry whose earlier part is not in
// the table: it is continued, it is the first row of a volume after the
// first (numbered above 0), and the volume before it was not read (or its
// last row does not go on).  Such a row is what is left of an entry that
// starts in a missing volume.  (A continued row inside a volume, or at the
// start of the first, is no part of anything: damage.)
bool continued_from_missing(const Table& table, size_t index);

// The entry that MiniArchiver::Next gives after id `prev` (0 to start):
// every row but the next part of the row before it (continues_previous),
// which is read with that row.  So a row that goes on into a volume that is
// not there, a row continued from a missing volume and a row marked
// continued that continues nothing are listed: the parts that the table
// holds are what can be read of them.  kOk with *out the entry id (row +
// 1), or kEndOfList with *out one past the last row looked at.
int32_t next_entry(const Table& table, uint64_t prev, uint64_t* out);

// Compressed and uncompressed size of the entry at `index`, summed over its
// parts.
uint64_t entry_packed(const Table& table, size_t index);
uint64_t entry_unpacked(const Table& table, size_t index);

// The 562 bytes of an entry that its volume's fingerprint digests: data
// offset (8), header offset (4), a zero word (4), the name in 512 bytes
// (zero-filled) and the prefix (34).
inline constexpr size_t kRecordSize = 562;
void serialize_record(const Entry& e, uint8_t out[kRecordSize]);

// One MD5 run (the digester plug-in, or vx::Md5 in tests).
class Digester {
 public:
  virtual ~Digester() = default;
  virtual int32_t reset() = 0;
  virtual int32_t update(const uint8_t* data, size_t size) = 0;
  virtual int32_t finish(uint8_t digest[16]) = 0;
};

// The fingerprint of volume `volume`: the records of its entries digested in
// one run, digest bytes 0 to 7 XOR bytes 8 to 15 (little-endian).
int32_t volume_fingerprint(const Table& table, uint32_t volume, Digester& digest, uint64_t* out);

// A set that a process may keep (vx/set_memory.h).  An opening of the
// whole set from volume c makes the name of each volume from c's file name
// (volume_name), reads volumes 0 to c whatever they say, then on while the
// volume just read says that the set goes on, and keeps the run of volumes
// that leads up to c (chain_start).  Where every volume but the last of
// such a reading says that the set goes on, an opening from any of them
// whose file makes the same names reads the same volumes: the volumes in
// front of the run are read alike from each, the run leads up to each, and
// the walk forward stops after the last for the reason it stopped here.
// Two file names make the same names for every volume when they make the
// same name for volume 0 (the name is the file name up to its extension,
// and a case that the name tells).
bool reads_alike_from_each_volume(const Table& table);

// The digest of the reading of volume `volume` of the table: its record,
// the rows of its entries as read and `first_name`, the name that the
// opening makes for volume 0 of the set.  Two readings of a volume file
// with the same digest list the same entries and open the same names.
ReadingDigest volume_digest(const Table& table, uint32_t volume, const std::string& first_name);
// The digests of every volume of the table, as volume_digest gives each,
// in one pass over the entries.
std::vector<ReadingDigest> volume_digests(const Table& table, const std::string& first_name);

// Volume names.  The number of a volume is the decimal number of its
// extension (after the last '.'), read from the second character on when the
// first is a letter: "x.arj" is 0, "x.a01" 1, "x.a12" 12, "x.123" 123.
// kCorruptData for a name without '.'.
int32_t volume_number(std::string_view name, uint32_t* number);

// The name of volume `k` of the set that `name` (a plain file name, no
// directory) belongs to: the three-character extension rewritten in place
// ("arj", "a01" ... "a99", "100" ... "999"; upper case when the extension
// starts below 'Z', or, for an extension of digits, when the last letter
// before it is upper case).  False when there is no such name: no extension of
// three characters, a number above 999, or a name that is not a plain file
// name (a directory part, control characters): the next volume is looked
// for only beside the first.
bool volume_name(std::string_view name, uint32_t k, std::string* out);

// The local header that the rebuild writes for new content (name length L:
// L + 42 bytes): id, basic size L + 32, the template's fixed part with
// first-header size 30, the garbled and volume flags cleared and the given
// method, time, sizes and CRC-32; the name, an empty comment, the basic
// header's CRC-32 and no extended header.  kBadArgument for a name that a
// header cannot hold (empty, longer than kMaxName, or holding a zero byte).
int32_t make_local_header(const Prefix& tmpl, std::string_view name, uint8_t method, uint32_t datetime,
                          uint32_t packed, uint32_t unpacked, uint32_t crc, std::vector<uint8_t>* out);

// The end-of-archive header: the id and a basic header size of 0.
inline constexpr uint8_t kEndOfArchive[4] = {0x60, 0xEA, 0, 0};

// DOS date and time (the 32-bit form of the headers, time in the low word).
uint32_t dos_datetime(int year, int month, int day, int hour, int minute, int second);

// The date and time field of a header made on `host`: seconds since 1970
// for Unix and NeXT, else the DOS form.  A moment that the field cannot
// hold becomes 1990-01-01 00:00:00.
uint32_t host_datetime(uint8_t host, int year, int month, int day, int hour, int minute, int second);

}  // namespace vx::arj
