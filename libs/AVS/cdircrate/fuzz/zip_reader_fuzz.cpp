// Arbitrary bytes as a ZIP archive, at the start and behind other bytes:
// scan, then open every entry with a password that is offered once, and
// again with a limit on its output; a plain stored or deflated entry is
// also read piece by piece.  What must hold:
//   - the scan decodes no more packed bytes than its work budget
//     (Archive::work_budget of the input's size);
//   - Archive::extract without a limit writes no more than the reader's own
//     bound (output_bound): a deflated stream is decoded to its end, past
//     the entry's size too, and that is bounded only by its packed bytes;
//   - with a limit (given_limit, from a byte of the input: from nothing to
//     twice what the entry gives by its headers), extract writes no more
//     than the limit; it answers kEntryCut exactly where the extract without
//     a limit wrote more than the limit, and then writes the limit's bytes
//     of that output; elsewhere it answers and writes as without a limit;
//   - the in-order reading (EntryReader) gives the bytes of the staged one
//     (Archive::extract) up to the entry's size and none behind it (a
//     stored entry's packed bytes, as extract writes them), with the same
//     verdict, and ends damaged where the staged one goes past that.
// The seeds are the corpus's ZIPs and, in fuzz/seeds/reader, deflated
// entries whose streams go on past their sizes (zip's deflated stream of
// 3000 and of 8 MiB bytes, 7z's Deflate64 stream of 3000, each with its
// sizes set to 1000 and the CRC-32 of the first 1000 bytes), and two such
// entries whose streams give 1100 bytes, the archive's comment holding the
// bytes given_limit takes: the first is cut between its size and its
// stream's end (limit 1001), the second is not (1564).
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
// A limit given to extract is asserted beside it (given_limit).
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

// A limit for entry `id`'s output, from a byte of the input: 0 to twice
// the bytes its headers give (in_order_bound), so that entries are cut in
// front of their size, between their size and where their stream ends, and
// not at all.
uint64_t given_limit(const uint8_t* data, size_t size, const Entry& e, uint64_t id) {
  const uint8_t b = data[(id * 2654435761u) % size];
  return (in_order_bound(e) + 1) * b / 128;
}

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
  if (a.work_spent() > vx::zip::Archive::work_budget(size)) abort();
  if (r < 0) return 0;
  auto offer_secret = [](std::string* pw) {
    *pw = "secret";
    return 1;
  };
  size_t n = 0;
  for (uint64_t id = 1; id <= a.entries().size() && n < 64; ++id, ++n) {
    const Entry& e = a.entries()[id - 1];
    if (e.h.usize > (8u << 20)) continue;
    const uint64_t limit = given_limit(data, size, e, id);
    HeadOutput out(std::max(in_order_bound(e), limit));
    int asked = 0;
    const int32_t x = a.extract(id, out, [&](std::string* pw) {
      if (++asked > 3) abort();  // an answer is never asked for endlessly
      return offer_secret(pw);
    });
    if (out.total > output_bound(e)) abort();
    // The same entry with a limit on its output.
    HeadOutput cut(limit);
    const int32_t xc = a.extract(id, cut, offer_secret, {}, limit);
    if (cut.total > limit) abort();
    if (out.total > limit) {
      if (xc != vx::zip::kEntryCut || cut.total != limit ||
          !std::equal(cut.head.begin(), cut.head.end(), out.head.begin()))
        abort();
    } else if (xc != x || cut.head != out.head) {
      abort();
    }
    if (x < 0 || !vx::zip::EntryReader::takes(e)) continue;
    const std::vector<uint8_t> staged(out.head.begin(),
                                      out.head.begin() + std::min<uint64_t>(out.head.size(), in_order_bound(e)));
    vx::zip::EntryReader reader(in, e);
    std::vector<uint8_t> got, piece(1000);
    int32_t end = 0;
    for (size_t calls = 0; end == 0; ++calls) {
      if (calls > staged.size() / piece.size() + 2) abort();  // every call short of the end fills its piece
      uint32_t n = 0;
      const int32_t rr = reader.read(piece.data(), static_cast<uint32_t>(piece.size()), &n);
      if (n > piece.size()) abort();
      got.insert(got.end(), piece.begin(), piece.begin() + n);
      if (rr != 0) end = rr;
    }
    const bool clean = x == vx::zip::kOk;
    if (got != staged || (end == vx::codec::kEndOfData) != clean) abort();
    if (out.total > in_order_bound(e) && end != vx::codec::kCorruptData) abort();
  }
  return 0;
}
