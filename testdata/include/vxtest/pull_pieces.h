// For fuzz targets of decoders that hand out an entry a piece at a time:
// pulls the whole output through `reader.read(buf, size, &got)`.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vxtest {

// The piece size the input's last two bytes choose: 1 to 70 000.
inline uint32_t piece_size(const uint8_t* data, size_t size) {
  return 1 + (data[size - 1] | (size > 5 ? data[size - 2] << 8 : 0)) % 70000;
}

// Reads pieces of `piece` bytes into *out until the reader answers anything
// but `more`, and returns that answer.  Aborts when a read reports more
// than it was given room for, or comes short and still answers `more`.
template <class Reader>
int32_t pull_pieces(Reader& reader, uint32_t piece, int32_t more, std::vector<uint8_t>* out) {
  std::vector<uint8_t> buf(piece);
  int32_t end = more;
  while (end == more) {
    uint32_t n = 0;
    end = reader.read(buf.data(), piece, &n);
    if (n > piece || (end == more && n != piece)) std::abort();
    out->insert(out->end(), buf.begin(), buf.begin() + n);
  }
  return end;
}

}  // namespace vxtest
