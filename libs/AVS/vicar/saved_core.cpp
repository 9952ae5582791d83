#include "saved_core.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vx/coding.h"

namespace vicar {
namespace {

// Stored in place behind a resize: GCC 12 at -O3 misreads an insert of a
// four-byte array as a read past that array (-Warray-bounds).
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  vx::store_le32(out.data() + at, v);
}

// Reads exactly `size` bytes or fails: a short read inside the file means the
// file changed under us or lied about its size.
int32_t ReadExact(const ReadAt& read, uint64_t offset, void* buffer, uint32_t size) {
  uint32_t done = 0;
  const int32_t rc = read(offset, buffer, size, &done);
  if (rc < 0) return rc;
  return done == size ? kOk : kReadFailed;
}

// Bytes read per call when a field of the file says how long it is.
constexpr uint32_t kPiece = 4096;

// Appends `size` bytes from `offset` to `out`, a piece at a time: the claimed
// size of the file is only a claim, so `out` never holds more than was read.
template <class Bytes>
int32_t ReadLong(const ReadAt& read, uint64_t offset, uint64_t size, Bytes& out) {
  uint8_t piece[kPiece];
  while (size > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, kPiece));
    const int32_t rc = ReadExact(read, offset, piece, n);
    if (rc < 0) return rc;
    out.insert(out.end(), piece, piece + n);
    offset += n;
    size -= n;
  }
  return kOk;
}

int32_t ReadHeader(const ReadAt& read, uint64_t file_size, Saved& out) {
  if (file_size < 12) return kRefused;
  uint8_t head[12];
  int32_t rc = ReadExact(read, 0, head, sizeof head);
  if (rc < 0) return rc;
  if (std::memcmp(head, kMark, sizeof kMark) != 0) return kRefused;
  const uint64_t n = vx::load_le32(head + 8);
  uint64_t pos = 12;
  if (n > file_size - pos || file_size - pos - n < 4) return kRefused;
  if ((rc = ReadLong(read, pos, n, out.name)) < 0) return rc;
  pos += n;
  uint8_t word[8];
  if ((rc = ReadExact(read, pos, word, 4)) < 0) return rc;
  pos += 4;
  const uint64_t k = vx::load_le32(word);
  // Each record takes at least 8 bytes.  The list grows with the records
  // actually read, never by the count the file claims.
  if (k > (file_size - pos) / 8) return kRefused;
  for (uint64_t i = 0; i < k; ++i) {
    if (file_size - pos < 8) return kRefused;
    if ((rc = ReadExact(read, pos, word, 8)) < 0) return rc;
    pos += 8;
    Property p;
    p.id = vx::load_le32(word);
    const uint64_t s = vx::load_le32(word + 4);
    if (s > file_size - pos) return kRefused;
    if ((rc = ReadLong(read, pos, s, p.value)) < 0) return rc;
    pos += s;
    out.properties.push_back(std::move(p));
  }
  out.data_offset = pos;
  return kOk;
}

}  // namespace

int32_t ReadSaved(const ReadAt& read, uint64_t file_size, Saved& out) {
  out = Saved{};
  int32_t rc = kNoMemory;
  try {
    rc = ReadHeader(read, file_size, out);
  } catch (const std::bad_alloc&) {
    rc = kNoMemory;
  }
  if (rc < 0) out = Saved{};
  return rc;
}

std::vector<uint8_t> EncodeSaved(const std::string& name, const std::vector<Property>& properties) {
  std::vector<uint8_t> out(std::begin(kMark), std::end(kMark));
  Put32(out, static_cast<uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  Put32(out, static_cast<uint32_t>(properties.size()));
  for (const Property& p : properties) {
    Put32(out, p.id);
    Put32(out, static_cast<uint32_t>(p.value.size()));
    out.insert(out.end(), p.value.begin(), p.value.end());
  }
  return out;
}

}  // namespace vicar
