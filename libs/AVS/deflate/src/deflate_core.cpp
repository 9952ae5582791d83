/*
 * Packs a given number of bytes from a source into a sink through one zlib stream, in blocks of up
 * to 32 KiB. Each pass refills the input only once zlib has used it up, adds the new bytes to the
 * CRC, runs deflate and writes what came out. A failure inside the loop breaks out to the common
 * end, which frees the stream and leaves the byte count and CRC at 0.
 */
#include "vx/deflate_core.h"

#include <zlib.h>

#include <memory>

#include "vx/crc32.h"

namespace vx::deflate {

PackResult pack(codec::Source& src, uint64_t amount, codec::Sink& dst, const PackOptions& opt) {
  PackResult res;
  z_stream z{};
  const int wb = opt.window_bits < 0 ? -opt.window_bits : opt.window_bits;
  // The range is checked here because zlib takes some values above 15 as a request for a gzip
  // wrapper.
  if (wb < 9 || wb > 15 ||
      deflateInit2(&z, opt.level, Z_DEFLATED, opt.window_bits, opt.mem_level, opt.strategy) != Z_OK) {
    res.rc = codec::kCorruptData;
    return res;
  }
  constexpr uint32_t kBuf = 32768;
  std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[kBuf]);
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kBuf]);
  if (!in || !out) {
    // The stream is already set up, so this early return has to free it as well.
    deflateEnd(&z);
    res.rc = codec::kNoMemory;
    return res;
  }
  uint64_t remaining = amount;
  uint32_t crc = 0;
  unsigned blocks = 0;
  int32_t rc = 0;
  bool finished = false;
  while (!finished) {
    if (z.avail_in == 0 && remaining > 0) {
      uint32_t want = remaining < kBuf ? static_cast<uint32_t>(remaining) : kBuf;
      uint32_t got = 0;
      int32_t r = src.read(in.get(), want, &got);
      // Short reads are fine, but 0 bytes while some are still owed means the source ended early.
      if (r < 0 || got == 0 || got > want) {
        rc = codec::kCorruptData;
        break;
      }
      crc = crc::crc32(crc, in.get(), got);
      remaining -= got;
      z.next_in = in.get();
      z.avail_in = got;
    }
    z.next_out = out.get();
    z.avail_out = kBuf;
    // Once the last byte is read, each further pass finishes the stream; an amount of 0 does so
    // from the first pass and gives a valid empty stream.
    int flush = remaining == 0 ? Z_FINISH : Z_NO_FLUSH;
    int zr = ::deflate(&z, flush);
    if (zr == Z_STREAM_ERROR) {
      rc = codec::kCorruptData;
      break;
    }
    if (zr == Z_STREAM_END) finished = true;
    uint32_t n = kBuf - z.avail_out;
    if (n) {
      // The count is tested before it goes up: 257 blocks pass with 0 to 256, the 258th sees 257,
      // starts the count again and asks.
      if (blocks++ > 256) {
        blocks = 0;
        if (opt.progress) {
          int32_t a = opt.progress();
          if (a == codec::kStop) {
            rc = codec::kStop;
            break;
          }
        }
      }
      int32_t w = dst.write(out.get(), n);
      if (w < 0) {
        rc = w;
        break;
      }
    }
  }
  if (rc == 0) {
    res.produced = z.total_out;
    res.crc = crc;
  }
  res.rc = rc;
  deflateEnd(&z);
  return res;
}

}  // namespace vx::deflate
