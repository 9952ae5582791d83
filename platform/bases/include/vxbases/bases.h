// The stand-in bases format: a list file "qbr_x.set" naming base files, each
// with a 198-byte header, a table of 36-byte entries and blocks of detection
// records.  README.md in this directory describes every byte.  This library
// writes a bases directory from a short text description and reads the
// detection records back for the scanning-engine stand-in.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "census_core.h"

namespace vxbases {

inline constexpr uint32_t kHeaderSize = 198;
inline constexpr uint32_t kEntrySize = 36;
inline constexpr char kMagic[8] = {'V', 'X', 'A', 'V', 'B', 'A', 'S', 'E'};
inline constexpr uint16_t kFormatVersion = 1;
inline constexpr uint32_t kNameField = 64;  // bytes 12..75 of the header

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file or directory that could not be read, made or written: what was
// being done ("cannot write "; empty for a read), the path, and the cause in
// the words of the C library ("File too large", "Is a directory") or "not a
// regular file".  what() is "DOINGPATH: CAUSE".
class FileError : public Error {
 public:
  FileError(std::string doing, std::string path, std::string cause);
  // The message with the path as `show` prints it.
  std::string Text(std::string (*show)(std::string_view)) const;

 private:
  std::string doing_, path_, cause_;
};

// A base's date, as the census reads it back.
using basecensus::Date;
using basecensus::IsValidDate;

// 0 = Sunday ... 6 = Saturday (proleptic Gregorian calendar).
uint16_t DayOfWeek(uint16_t year, uint16_t month, uint16_t day);

struct Detection {
  std::string name;
  std::vector<uint8_t> pattern;
  friend bool operator==(const Detection&, const Detection&) = default;
};

struct TableEntry {
  uint16_t type = 0;
  uint32_t records = 0;
};

struct Base {
  std::string name;  // relative to the bases directory
  Date date;
  std::vector<TableEntry> table;  // empty: one type-0 entry counting the detections
  std::vector<Detection> detections;
  bool write_file = true;  // false: named in the list, no file written
};

// One line of the list file, in order.
struct ListLine {
  enum Kind { kBase, kComment, kBlank } kind = kBase;
  std::string text;  // base name or comment text
};

struct Description {
  std::string eol = "\n";
  bool final_eol = true;
  std::vector<ListLine> list;
  std::vector<Base> bases;
};

// The largest description file that ReadDescriptionFile reads.
inline constexpr uint64_t kMaxDescriptionSize = uint64_t{64} << 20;

// Reads the description file `path` whole.  Only a regular file is read: a
// FIFO, a directory or a device is refused at once, nothing waited for.
// Throws FileError (doing "") when the file cannot be opened or read, is no
// regular file or holds more than kMaxDescriptionSize bytes.
std::string ReadDescriptionFile(const std::string& path);

// Parses the text description (README.md, "Description language").  Throws
// Error with the line number on a bad line.
Description ParseDescription(std::string_view text);

// The bytes of one base file.
std::vector<uint8_t> EncodeBase(const Base& base);
// The bytes of the list file.
std::string EncodeList(const Description& d);

// Writes the list file and every base file into dir (created when missing).
// The names are checked first (CheckNames): a name that leaves dir, that
// is the list file's or that another name reaches too is refused (Error)
// before anything is written.  So is, before anything is renamed, one that
// reaches the list file or an earlier name's file through a directory of
// dir that is a link.  Each file is written whole to a new file beside its
// final name (".NAME.XXXXXX", a random name made exclusively) and synced,
// every write and close checked; only when all are written are they
// renamed into place, the list file last, and the directories synced.  A
// file there before keeps its permission bits; a symbolic link at a name
// is replaced, not written through; a directory, a FIFO or a device there
// is refused.  On a failure before the renames (FileError naming the final
// file and the cause, or Error) the new files and the directories made for
// them are removed again, and the bases that were in dir stay as they
// were: no file that was there is removed or changed.  SIGINT, SIGTERM and
// SIGHUP remove the new files too where the tool installed the signal
// cleanup (common_files/ipc/signal_cleanup.h).
void WriteBases(const Description& d, const std::string& dir);

// The detection records of one base file's leading type-0 table entries (the
// same entries that are counted), every offset and count checked against the
// file's size.  Throws Error on a malformed file.
std::vector<Detection> ReadDetections(const std::vector<uint8_t>& file);

// One base file as the scanning-engine stand-in loads it: the date and
// record count that the census reads (census_core.h) and the detection
// records.
struct LoadedBase {
  Date date;
  uint32_t records = 0;
  std::vector<Detection> detections;
};

// Reads and checks a whole base file.  Throws Error, naming the fault, when
// it is damaged: cut short of its header or record table, without the magic,
// with a date that is no calendar date, or with a detection block that is
// malformed or leaves the file.
LoadedBase LoadBase(const std::vector<uint8_t>& file);

// A relative name without ".." components or NUL bytes: one that stays
// inside the bases directory, as its readers take it ("./a.avc" and
// "sub//a.avc" do).
bool IsSafeName(std::string_view name);

// Checks the names of a bases directory's list, in order: each must name a
// file of its own inside the directory as its readers find it there.
// Refused (Error naming the name and why): an empty name; one that is, once
// "." and ".." are resolved, the list file's own name or lies inside a
// directory of that name; one that leaves the directory (IsSafeName); one
// that names a directory (its last component empty or "."); one that the
// list file cannot carry (a line end inside, a leading ";"); one that names
// the file of an earlier name ("./a.avc" after "a.avc"); and one that is a
// directory of an earlier name or lies in one.
// ParseDescription applies the same check to each base and missing line.
void CheckNames(const std::vector<Base>& bases);

}  // namespace vxbases
