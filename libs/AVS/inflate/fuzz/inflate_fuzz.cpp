// Feeds arbitrary bytes to the decoder in every mode with a bounded output.
#include "vx/inflate_core.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t modes[] = {vx::inflate::kFlagRaw, 0, vx::inflate::kFlagRaw | vx::inflate::kFlagDeflate64,
                            vx::inflate::kFlagRaw | vx::inflate::kFlagAltBlockTypes | vx::inflate::kFlagShortStored};
  uint32_t flags = modes[data[0] & 3];
  std::span<const uint8_t> in(data + 1, size - 1);
  int r = 0;
  size_t used = 0;
  const size_t limit = 1 << 20;
  auto out = vx::inflate::decode_buffer(in, flags, limit, &r, &used);
  if (out.size() > limit || used > in.size()) __builtin_trap();
  // Same input in tiny pieces (the careful loop), and in pieces the fast
  // loop decodes behind the history, must give the same bytes; past a
  // whole decode that stopped at the limit the stream may go on.  One that
  // ended before it (the stream's end or an error) ends so in any piecing,
  // after the same bytes.
  struct Pieces {
    size_t in, out;
  };
  uint8_t buf[4099];
  for (const Pieces p : {Pieces{5, 97}, Pieces{1000, sizeof buf}}) {
    vx::inflate::Decoder d(flags);
    vx::inflate::Stream s;
    size_t pos = 0, total = 0;
    int rr = vx::inflate::kProgress;
    bool ended = false;
    for (int i = 0; i < 100000 && total < out.size() + (out.size() < limit); ++i) {
      if (s.avail_in == 0 && pos < in.size()) {
        s.next_in = in.data() + pos;
        s.avail_in = std::min(p.in, in.size() - pos);
        pos += s.avail_in;
      }
      s.next_out = buf;
      s.avail_out = p.out;
      rr = d.run(s);
      size_t got = p.out - s.avail_out;
      size_t common = std::min(got, out.size() - total);
      if (std::memcmp(buf, out.data() + total, common) != 0) __builtin_trap();
      if (got > common && out.size() < limit) __builtin_trap();
      total += got;
      if (s.total_out != total) __builtin_trap();
      if (rr == vx::inflate::kNoProgress && s.avail_in == 0 && pos < in.size()) continue;  // the next piece
      if (rr != vx::inflate::kProgress) {
        ended = true;
        break;
      }
    }
    if (ended && out.size() < limit) {
      if (rr == vx::inflate::kNoProgress && s.avail_in == 0) rr = vx::inflate::kDataError;  // truncated
      if (total != out.size() || rr != r) __builtin_trap();
    }
  }
  return 0;
}
