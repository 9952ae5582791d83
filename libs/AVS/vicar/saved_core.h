// The saved substitute-stream file: a mark, the stream's name, its saved
// property records and then the stream's data.  Every count and size is
// checked against the file's size, and the name and values are read in
// pieces, so what is held never exceeds what was actually read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vicar {

inline constexpr int32_t kOk = 0;
inline constexpr int32_t kNoMemory = static_cast<int32_t>(0x80000041u);
inline constexpr int32_t kRefused = static_cast<int32_t>(0x80000042u);
inline constexpr int32_t kReadFailed = static_cast<int32_t>(0x800000CAu);

inline constexpr char kMark[8] = {'S', 'u', 'b', 's', 't', '_', 'I', 'O'};

struct Property {
  uint32_t id = 0;
  std::vector<uint8_t> value;
  friend bool operator==(const Property&, const Property&) = default;
};

struct Saved {
  std::string name;                  // empty: saved without a name
  std::vector<Property> properties;  // in file order
  uint64_t data_offset = 0;          // where the stream's data begin
};

// Reads up to `size` bytes at `offset`; *done gets the number read.
using ReadAt = std::function<int32_t(uint64_t offset, void* buffer, uint32_t size, uint32_t* done)>;

// Reads the header of a saved file of `file_size` bytes.  A file without the
// mark, or whose name or records do not fit in the file, is kRefused; a
// failing read passes its code up; memory running out is kNoMemory.  Nothing
// is thrown, and `out` is left empty on failure.
int32_t ReadSaved(const ReadAt& read, uint64_t file_size, Saved& out);

// The header bytes of a saved file (the data follow them).
std::vector<uint8_t> EncodeSaved(const std::string& name, const std::vector<Property>& properties);

}  // namespace vicar
