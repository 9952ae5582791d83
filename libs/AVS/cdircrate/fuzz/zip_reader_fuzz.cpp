// Arbitrary bytes as a ZIP archive, at the start and behind other bytes:
// scan, then open every entry with a password that is offered once; a plain
// stored or deflated entry is also read piece by piece.  What must hold:
//   - Archive::extract writes no more than the reader's own bound
//     (output_bound): a deflated stream is decoded to its end, past the
//     entry's size too, and that is bounded only by its packed bytes;
//   - the in-order reading (EntryReader) gives the bytes of the staged one
//     (Archive::extract) up to the entry's size and none behind it (a
//     stored entry's packed bytes, as extract writes them), with the same
//     verdict, and ends damaged where the staged one goes past that.
// The seeds are the corpus's ZIPs and, in fuzz/seeds/reader, deflated
// entries whose streams go on past their sizes (zip's deflated stream of
// 3000 and of 8 MiB bytes, 7z's Deflate64 stream of 3000, each with its
// sizes set to 1000 and the CRC-32 of the first 1000 bytes).
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "vx/inflate_core.h"
#include "vx/zip_archive.h"

namespace {

using vx::zip::Entry;

// The most bytes Archive::extract writes for `e` by the reader's own rule:
// a stored entry its packed bytes, a deflated one what they decode to at
// the most (to the stream's end, past the entry's size too: 1032 bytes a
// byte, 29128 for Deflate64), any other its size.
// The engine's budget for what an entry hands out past its size, where the
// reader is given one, is asserted here, as min(this, size + budget): this
// harness calls the core, which is given none.
uint64_t output_bound(const Entry& e) {
  switch (e.h.method) {
    case 0:
      return e.csize;
    case 8:
      return vx::inflate::Decoder::kMostPerByte * e.csize;
    case 9:
      return vx::inflate::Decoder::kMostPerByte64 * e.csize;
    default:
      return e.h.usize;
  }
}

// The most bytes EntryReader gives of `e`: a stored entry's packed bytes,
// as extract writes them; a deflated entry's size, where extract goes on
// to the stream's end.
uint64_t in_order_bound(const Entry& e) { return e.h.method == 0 ? e.csize : e.h.usize; }

// Keeps the first `keep` bytes written and counts all of them: a stream
// that goes on past the entry's size is not held in memory.
class HeadOutput final : public vx::zip::Output {
 public:
  explicit HeadOutput(uint64_t keep) : keep_(keep) {}
  int32_t write(const uint8_t* buf, uint32_t n) override {
    const uint64_t room = keep_ - std::min<uint64_t>(keep_, head.size());
    head.insert(head.end(), buf, buf + std::min<uint64_t>(room, n));
    total += n;
    return 0;
  }
  int32_t rewind() override {
    head.clear();
    total = 0;
    return 0;
  }
  std::vector<uint8_t> head;
  uint64_t total = 0;

 private:
  uint64_t keep_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx::zip::MemoryReader in(data, size);
  vx::zip::Archive::detect(in);
  vx::zip::Archive::detect_behind(in);
  vx::zip::Archive a;
  int32_t r = a.scan(in);
  if (r < 0) return 0;
  size_t n = 0;
  for (uint64_t id = 1; id <= a.entries().size() && n < 64; ++id, ++n) {
    const Entry& e = a.entries()[id - 1];
    if (e.h.usize > (8u << 20)) continue;
    HeadOutput out(in_order_bound(e));
    int asked = 0;
    const int32_t x = a.extract(id, out, [&](std::string* pw) {
      if (++asked > 3) abort();  // an answer is never asked for endlessly
      *pw = "secret";
      return 1;
    });
    if (out.total > output_bound(e)) abort();
    if (x < 0 || !vx::zip::EntryReader::takes(e)) continue;
    vx::zip::EntryReader reader(in, e);
    std::vector<uint8_t> got, piece(1000);
    int32_t end = 0;
    for (size_t calls = 0; end == 0; ++calls) {
      if (calls > out.head.size() / piece.size() + 2) abort();  // every call short of the end fills its piece
      uint32_t n = 0;
      const int32_t rr = reader.read(piece.data(), static_cast<uint32_t>(piece.size()), &n);
      if (n > piece.size()) abort();
      got.insert(got.end(), piece.begin(), piece.begin() + n);
      if (rr != 0) end = rr;
    }
    const bool clean = x == vx::zip::kOk;
    if (got != out.head || (end == vx::codec::kEndOfData) != clean) abort();
    if (out.total > in_order_bound(e) && end != vx::codec::kCorruptData) abort();
  }
  return 0;
}
