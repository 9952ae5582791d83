// Feeds arbitrary bytes to the decoder in every mode with a bounded output.
#include "vx/inflate_core.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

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
  // Same input in tiny pieces (the careful loop), in pieces the fast loop
  // decodes behind the history, and in input pieces barely long enough for
  // the fast loop must give the same bytes; past a
  // whole decode that stopped at the limit the stream may go on.  One that
  // ended before it (the stream's end or an error) ends so in any piecing,
  // after the same bytes.
  // juggle: every fifth call the caller's window memory changes (other
  // memory, the same shorter, too short to be used, none) and every third
  // call gives half its output back (as the plug-in does after a stop).
  struct Pieces {
    size_t in, spread, out;  // input pieces of in to in + spread - 1 bytes, in turn
    bool juggle;
  };
  // Each input and output piece lives in a buffer of exactly its size, as
  // when a caller reads every piece into a buffer of its own: a read or a
  // write outside the piece is caught.
  for (const Pieces p : {Pieces{5, 1, 97, false}, Pieces{1000, 1, 4099, false}, Pieces{16, 8, 8192, false},
                         Pieces{100, 7, 1000, true}}) {
    vx::inflate::Decoder d(flags);
    vx::inflate::Stream s;
    const size_t big = d.history_buffer_size();
    const std::unique_ptr<uint8_t[]> windows[2] = {std::make_unique<uint8_t[]>(big), std::make_unique<uint8_t[]>(big)};
    struct Name {
      int which;  // -1: none
      size_t size;
    };
    const Name names[] = {{0, big}, {1, big}, {0, big / 2}, {-1, 0}, {1, big}, {1, big - 1}};
    int named = -1;
    std::unique_ptr<uint8_t[]> piece;
    size_t pos = 0, total = 0;
    int rr = vx::inflate::kProgress;
    bool ended = false;
    for (int i = 0; i < 100000 && total < out.size() + (out.size() < limit); ++i) {
      if (s.avail_in == 0 && pos < in.size()) {
        const size_t n = std::min(p.in + i % p.spread, in.size() - pos);
        piece.reset(new uint8_t[n]);
        std::memcpy(piece.get(), in.data() + pos, n);
        s.next_in = piece.get();
        s.avail_in = n;
        pos += n;
      }
      const Name name = names[i / 5 % std::size(names)];  // named again for five calls
      if (p.juggle) d.set_window(name.which < 0 ? nullptr : windows[name.which].get(), name.size);
      const std::unique_ptr<uint8_t[]> buf(new uint8_t[p.out]);
      s.next_out = buf.get();
      s.avail_out = p.out;
      rr = d.run(s);
      size_t got = p.out - s.avail_out;
      if (p.juggle) {
        if (rr == vx::inflate::kProgress && i % 3 == 0) {
          const size_t back = got - got / 2;  // all in the history, and less than a window
          if (!d.take_back(s, back)) __builtin_trap();
          got -= back;
        }
        if (named >= 0 && named != name.which) std::memset(windows[named].get(), 0xa5, big);  // no longer the decoder's
        named = name.which;
      }
      size_t common = std::min(got, out.size() - total);
      if (std::memcmp(buf.get(), out.data() + total, common) != 0) __builtin_trap();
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
