/*
 * Reads the date and record count of a base and adds them up over a list of bases. Reading goes
 * through a ReadAt callback, so one header and table walk serves both a descriptor and a block of
 * memory. CensusDirectory loads the list and hands it to CensusList, which calls back for each
 * accepted name to open the file, run ReadBase and check the date. Negative codes mean failure,
 * and no state is kept between calls.
 */
#include "census_core.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "vx/coding.h"
#include "vx/regular_file.h"

namespace basecensus {
// The first field that differs decides, from year down to millisecond: 2024-03-01 against
// 2024-02-28 gives 1 at the month, whatever the days are.
int CompareDates(const Date& a, const Date& b) {
  const uint16_t av[] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.millis};
  const uint16_t bv[] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.millis};
  for (size_t i = 0; i < std::size(av); ++i) {
    if (av[i] != bv[i]) return av[i] < bv[i] ? -1 : 1;
  }
  return 0;
}

int32_t ParseHeader(const uint8_t* data, size_t size, Header& out) {
  if (data == nullptr || size < kHeaderSize) return kFormatError;
  out.table_offset = vx::load_le32(data + 144);
  out.entry_count = vx::load_le32(data + 148);
  out.date.year = vx::load_le16(data + 152);
  out.date.month = vx::load_le16(data + 154);
  // 156: day of the week, not used.
  out.date.day = vx::load_le16(data + 158);
  out.date.hour = vx::load_le16(data + 160);
  out.date.minute = vx::load_le16(data + 162);
  out.date.second = vx::load_le16(data + 164);
  out.date.millis = vx::load_le16(data + 166);
  return kOk;
}

// Stops at the top instead of wrapping: 0xFFFFFFF0 plus 0x20 gives 0xFFFFFFFF, not 0x10.
uint32_t AddCounts(uint32_t a, uint32_t b) {
  const uint64_t s = static_cast<uint64_t>(a) + b;
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

// entry_count is only an upper bound on the walk. Two entries of type 0 with counts 5 and 7, then
// one of type 1, give 12. An entry cut short returns kFormatError but leaves the sum so far in
// count.
int32_t CountRecords(const Header& header, const ReadAt& read, uint32_t& count) {
  count = 0;
  uint64_t pos = header.table_offset;
  std::array<uint8_t, kEntrySize> entry{};
  for (uint32_t k = 0; k < header.entry_count; ++k) {
    uint32_t done = 0;
    entry.fill(0);
    const int32_t rc = read(pos, entry.data(), kEntrySize, &done);
    if (rc < 0) break;  // a failed read ends the walk with what was counted
    if (done < kEntrySize) return kFormatError;
    if (vx::load_le16(entry.data()) != 0) break;  // counting stops at the first entry of another type
    count = AddCounts(count, vx::load_le32(entry.data() + 20));
    pos += kEntrySize;
  }
  return kOk;
}

int32_t ReadBase(const ReadAt& read, Header& header, uint32_t& count) {
  count = 0;
  std::array<uint8_t, kHeaderSize> raw{};
  uint32_t done = 0;
  int32_t rc = read(0, raw.data(), kHeaderSize, &done);
  if (rc < 0) return rc;
  rc = ParseHeader(raw.data(), done, header);
  if (rc < 0) return rc;
  return CountRecords(header, read, count);
}

std::vector<std::string> ListNames(std::string_view text) {
  std::vector<std::string> names;
  ForEachListName(text, [&](std::string_view name) { names.emplace_back(name); });
  return names;
}

// Compares whole components between slashes: "a/../b" is refused, "a..b" passes. A zero byte is
// refused because the name would end there once used as a C string.
bool IsSafeBaseName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(pos, end - pos) == "..") return false;
    pos = end + 1;
  }
  return true;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace basecensus

namespace basecensus {

// The month has to be checked before it indexes the table. 29 February passes for 2000, which 400
// divides, but not for 1900.
bool IsValidDate(const Date& d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.year < 1601 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1) return false;
  int dim = days[d.month - 1];
  const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  if (d.month == 2 && leap) dim = 29;
  return d.day <= dim && d.hour < 24 && d.minute < 60 && d.second < 60 && d.millis < 1000;
}

// skipped counts just the names refused by IsSafeBaseName; a base whose reading fails changes no
// field of the result.
Census CensusList(std::string_view dir, std::string_view list_text, const ReadBaseFn& read_base) {
  Census c;
  for (const std::string& name : ListNames(list_text)) {
    if (!IsSafeBaseName(name)) {
      ++c.skipped;
      continue;
    }
    uint32_t count = 0;
    Date date;
    if (read_base(JoinPath(dir, name), count, date) < 0) continue;
    c.count = AddCounts(c.count, count);
    if (c.bases == 0 || CompareDates(c.date, date) < 0) c.date = date;
    ++c.bases;
  }
  return c;
}

// The reader does not own fd, which must stay open as long as the reader is used. End of file is a
// success with fewer bytes in *done, so callers have to compare that with what they asked for.
ReadAt FdReader(int fd) {
  return [fd](uint64_t offset, void* buffer, uint32_t size, uint32_t* done) -> int32_t {
    *done = 0;
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return kFormatError;
    ssize_t n;
    do {
      n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return static_cast<int32_t>(0x800000CAu);
    *done = static_cast<uint32_t>(n);
    return kOk;
  };
}

ReadAt MemoryReader(const uint8_t* data, size_t size) {
  return [data, size](uint64_t offset, void* buffer, uint32_t want, uint32_t* done) -> int32_t {
    *done = 0;
    // Has to come before size - offset, which would wrap for an offset past the end. With size
    // 100, offset 90 and want 20, 10 bytes are copied.
    if (offset >= size) return kOk;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want, size - offset));
    std::memcpy(buffer, data + offset, n);
    *done = static_cast<uint32_t>(n);
    return kOk;
  };
}

namespace {

constexpr int32_t kOpenFailed = static_cast<int32_t>(0x800000C5u);

// A base file's descriptor, closed on every way out.
struct Fd {
  int fd;
  explicit Fd(const std::string& path) : fd(vx::open_regular_file(path.c_str())) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// An unreadable list gives an error and an empty census; unreadable bases do not, so kOk can come
// with no bases counted.
int32_t CensusDirectory(const std::string& dir, Census& out) {
  out = Census{};
  std::vector<uint8_t> list;
  switch (vx::read_regular_file(JoinPath(dir, kListName).c_str(), kMaxListSize, list)) {
    case vx::FileRead::kRead:
      break;
    case vx::FileRead::kCannotOpen:
      return kOpenFailed;
    case vx::FileRead::kTooBig:
    case vx::FileRead::kReadFailed:
      return kFormatError;
  }
  const std::string_view text(reinterpret_cast<const char*>(list.data()), list.size());
  out = CensusList(dir, text, [](const std::string& path, uint32_t& count, Date& date) -> int32_t {
    // A base that is no regular file (a FIFO, a directory, a device) is
    // as unreadable as a missing one: it adds nothing.
    Fd base(path);
    if (base.fd < 0) return kOpenFailed;
    Header h;
    const int32_t r = ReadBase(FdReader(base.fd), h, count);
    if (r < 0) return r;
    // count is already set here, yet a bad date still drops the base whole, since CensusList uses
    // count and date only when the result is not negative.
    if (!IsValidDate(h.date)) return kBadArgument;
    date = h.date;
    return r;
  });
  return kOk;
}

}  // namespace basecensus
