// Reading the bases' header information: the list file "qbr_x.set" and the
// header and record table of each base file.  Plain C++ over byte buffers and
// a read-at-offset callback, so the plug-in and the tools share one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace basecensus {

inline constexpr int32_t kOk = 0;
inline constexpr int32_t kBadArgument = static_cast<int32_t>(0x80000046u);
inline constexpr int32_t kFormatError = static_cast<int32_t>(0x800000CAu);

inline constexpr uint32_t kHeaderSize = 198;
inline constexpr uint32_t kEntrySize = 36;
inline constexpr const char* kListName = "qbr_x.set";
// The list file is read whole; a longer one is refused rather than allocated.
inline constexpr uint64_t kMaxListSize = 16u << 20;

struct Date {
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// -1, 0 or 1 as a is earlier than, equal to or later than b.
int CompareDates(const Date& a, const Date& b);

struct Header {
  uint32_t table_offset = 0;
  uint32_t entry_count = 0;
  Date date;
};

// Parses the fixed little-endian header fields.  Fewer than kHeaderSize bytes
// is kFormatError.
int32_t ParseHeader(const uint8_t* data, size_t size, Header& out);

// Reads up to `size` bytes at `offset`; stores the number read in *done.
// A negative result is a failed read.
using ReadAt = std::function<int32_t(uint64_t offset, void* buffer, uint32_t size, uint32_t* done)>;

// Walks the record table: sums the record counts of the leading entries of
// type 0 and stops at the first entry of another type.  A failed read ends the
// walk and keeps what was counted (result kOk); a read that returns fewer than
// kEntrySize bytes (a table cut short by the end of the file) is kFormatError.
// The sum saturates at 0xFFFFFFFF.
int32_t CountRecords(const Header& header, const ReadAt& read, uint32_t& count);

// Reads one base file's header and record table through `read`.
int32_t ReadBase(const ReadAt& read, Header& header, uint32_t& count);

// The names of the list file: lines split at any run of CR and LF, empty lines
// and lines starting with ';' dropped, the rest taken as they stand.
std::vector<std::string> ListNames(std::string_view text);

// The same walk without allocating: f(std::string_view name) for each name.
template <class F>
void ForEachListName(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.front() != ';') f(line);
    pos = text.find_first_not_of("\r\n", end);
    if (pos == std::string_view::npos) break;
  }
}

// A list entry may only name a file inside the bases directory: not empty,
// not absolute, no ".." component, no NUL byte.
bool IsSafeBaseName(std::string_view name);

// dir + "/" + name, without doubling a "/" that dir already ends with; an
// empty dir gives the name alone.
std::string JoinPath(std::string_view dir, std::string_view name);

// Saturating sum of two record counts.
uint32_t AddCounts(uint32_t a, uint32_t b);

// A calendar date from 1601 to 9999 with a time of day.
bool IsValidDate(const Date& d);

// Reads one base file named by its full path: its record count and date.
using ReadBaseFn = std::function<int32_t(const std::string& path, uint32_t& count, Date& date)>;

struct Census {
  uint32_t count = 0;
  Date date;             // newest date among the bases read
  uint32_t bases = 0;    // bases read successfully
  uint32_t skipped = 0;  // names refused because they leave the directory
};

// Walks the list text: every safe name is read through read_base with its
// path below dir; counts are summed and the newest date kept (on equal dates
// the first stays).  A base that fails to read adds nothing.
Census CensusList(std::string_view dir, std::string_view list_text, const ReadBaseFn& read_base);

// Reads the list file and every base of a directory from the file system
// (what the plug-in does through the kernel).  Returns the list file's read
// result; `out` holds the census.  Only regular files are read and no open
// waits: a list file that is a FIFO, a directory or a device fails as a
// missing one does (0x800000C5), and such a base file adds nothing.
int32_t CensusDirectory(const std::string& dir, Census& out);

// ReadAt over a file descriptor opened for reading.
ReadAt FdReader(int fd);

// ReadAt over bytes in memory, which must outlive it; a read past their end
// reads what is left of them, or nothing.
ReadAt MemoryReader(const uint8_t* data, size_t size);

}  // namespace basecensus
