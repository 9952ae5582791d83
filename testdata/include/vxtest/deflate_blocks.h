// Deflate streams written block by block, of the kinds that read the same as
// Deflate64 (stored blocks, and blocks of the fixed codes that hold literals
// only), and the ZIP entries whose streams do and do not end at the size
// their headers give.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vx/crc32.h"
#include "vxtest/mini_zip.h"

namespace vxtest {

class DeflateBlocks {
 public:
  // A block of the fixed codes: `literals`, then the end-of-block code.
  DeflateBlocks& fixed(const std::string& literals, bool final) {
    bits(final ? 1 : 0, 1);
    bits(1, 2);
    for (unsigned char c : literals) {
      if (c < 144) code(0x30 + c, 8);
      else code(0x190 + (c - 144), 9);
    }
    code(0, 7);  // end of block (symbol 256)
    return *this;
  }
  // A stored block of `bytes`, whose length field says `extra` bytes more
  // than follow.  An empty one that is not final is what a full flush
  // writes.
  DeflateBlocks& stored(const std::string& bytes, bool final, uint16_t extra = 0) {
    bits(final ? 1 : 0, 1);
    bits(0, 2);
    align();
    const uint16_t len = static_cast<uint16_t>(bytes.size() + extra);
    for (uint16_t v : {len, static_cast<uint16_t>(~len)}) {
      out_.push_back(static_cast<uint8_t>(v));
      out_.push_back(static_cast<uint8_t>(v >> 8));
    }
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Bytes after the stream, from the next byte boundary on.
  DeflateBlocks& then(const std::string& bytes) {
    align();
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b = out_;
    if (n_) b.push_back(static_cast<uint8_t>(acc_));
    return b;
  }

 private:
  void bits(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      acc_ |= ((v >> i) & 1u) << n_;
      if (++n_ == 8) align();
    }
  }
  // A Huffman code goes out from its first bit on.
  void code(uint32_t c, int len) {
    for (int i = len - 1; i >= 0; --i) bits((c >> i) & 1u, 1);
  }
  void align() {
    if (n_) out_.push_back(static_cast<uint8_t>(acc_));
    acc_ = 0;
    n_ = 0;
  }
  std::vector<uint8_t> out_;
  uint32_t acc_ = 0;
  int n_ = 0;
};

// A deflated entry's packed data and what its headers say it holds.
struct StreamEndCase {
  const char* what;
  std::vector<uint8_t> packed;
  std::string declared;  // its size and CRC are the headers'
  bool sound;            // the stream ends at that size
  uint16_t flags = 0;    // of both headers: 8, its sizes follow the data
  std::string beyond{};  // what the stream decodes to behind that size
};

// Entries whose streams give `content` and then end, or do not: more output
// (`more`) after the size, no final block, a final block cut short, packed
// data after the final block of an entry whose sizes follow its data (where
// a reader of local headers looks for the next entry); and sound ones
// beside them.  Each reads the same with method 8 and 9.
inline std::vector<StreamEndCase> stream_end_cases(const std::string& content, const std::string& more) {
  using B = DeflateBlocks;
  return {
      {"ends at its size", B().fixed(content, true).bytes(), content, true},
      {"ends after a full flush and an empty final block",
       B().fixed(content, false).stored("", false).fixed("", true).bytes(), content, true},
      {"bytes after the final block", B().fixed(content, true).then("not deflate data").bytes(), content, true},
      {"stored, ends at its size", B().stored(content, true).bytes(), content, true},
      {"no data and size 0 (read as before)", {}, "", true},
      {"more after the size", B().fixed(content + more, true).bytes(), content, false, 0, more},
      {"more after the size in a stored block", B().stored(content + more, true).bytes(), content, false, 0, more},
      {"more after a full flush", B().fixed(content, false).stored("", false).fixed(more, true).bytes(), content, false,
       0, more},
      {"output where the size is 0", B().fixed(more, true).bytes(), "", false, 0, more},
      {"no final block after a full flush", B().fixed(content, false).stored("", false).bytes(), content, false},
      {"the final-block bit cleared", B().fixed(content, false).bytes(), content, false},
      {"the final stored block cut short", B().stored(content, true, 1).bytes(), content, false},
      {"sizes that follow the data, ends at its size", B().fixed(content, true).bytes(), content, true, 8},
      {"sizes that follow the data, bytes after the final block",
       B().fixed(content, true).then(std::string("PK\x07\x08", 4) + "then a local header").bytes(), content, false, 8},
  };
}

// An entry `name` of `method` (deflate unless said) whose data are `packed`
// that declares `declared` as its content (its size and CRC-32), whatever
// the stream gives.
inline MiniEntry entry_declaring(const std::string& name, std::vector<uint8_t> packed, const std::string& declared,
                                uint16_t method = 8) {
  MiniEntry e{name, std::move(packed)};
  e.crc = vx::crc::crc32(0, reinterpret_cast<const uint8_t*>(declared.data()), declared.size());
  e.method = method;
  e.usize = static_cast<int64_t>(declared.size());
  return e;
}

// A ZIP of one entry named `name`, method `method`, of a case's packed data.
inline std::vector<uint8_t> stream_end_zip(const StreamEndCase& c, uint16_t method, const std::string& name) {
  MiniEntry e = entry_declaring(name, c.packed, c.declared, method);
  e.flags = c.flags;
  return make_zip({e});
}

}  // namespace vxtest
