// LZH decoders: one driver over a dictionary that doubles as the output
// buffer, and per-method routines for character codes, positions and block
// starts.  Every read of compressed data goes through a bounded bit reader
// and every table built from the stream is checked before use.
#include "vx/lzh_codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace vx::lzh {

namespace {

// The position of a row is the method number: decode indexes this table with the value it also
// compares to kLh1, kLzs and the rest, so rows and constants must stay in the same order.
struct MethodRow {
  const char* id;
  int dict_bits;  // 0 for stored methods and directories
};

constexpr MethodRow kMethods[kMethodCount] = {
    {"-lh0-", 0},  {"-lh1-", 12}, {"-lh2-", 13}, {"-lh3-", 13}, {"-lh4-", 12}, {"-lh5-", 13},
    {"-lh6-", 15}, {"-lh7-", 16}, {"-lzs-", 11}, {"-lz5-", 12}, {"-lz4-", 0},  {"-lhd-", 0},
};

// Byte table for the reflected CRC-16 with polynomial 0xA001, lowest bit first. It is built at
// compile time, so no start-up step is needed before crc16 runs.
constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xA001u : r >> 1;
    t[i] = static_cast<uint16_t>(r);
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

}  // namespace

// Compares exactly five bytes, so the id need not end in a zero byte. An id outside the table
// gives -1, which decode turns into kUnknownMethod.
int method_index(const uint8_t id[5]) {
  for (int i = 0; i < kMethodCount; ++i)
    if (std::memcmp(id, kMethods[i].id, 5) == 0) return i;
  return -1;
}

const char* method_name(int index) {
  return index >= 0 && index < kMethodCount ? kMethods[index].id : nullptr;
}

// Passing the previous result back in as `crc` continues the sum, which is how flush covers output
// written in several pieces. An empty block returns `crc` unchanged.
uint16_t crc16(uint16_t crc, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) crc = static_cast<uint16_t>(kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}

// Running out of data is not an error here: the call returns kOk with a short count, or 0 at the
// end. Callers have to look at *got to notice it.
int32_t MemoryInput::read(uint8_t* buf, uint32_t size, uint32_t* got) {
  size_t n = std::min<size_t>(size, size_ - pos_);
  if (n) std::memcpy(buf, data_ + pos_, n);
  pos_ += n;
  *got = static_cast<uint32_t>(n);
  return kOk;
}

int32_t VectorOutput::write(const uint8_t* buf, uint32_t size) {
  out_.insert(out_.end(), buf, buf + size);
  return kOk;
}

// ---------------------------------------------------------------------------

namespace {

constexpr int kNC = 510;           // character codes of the static methods
constexpr int kNT = 19;            // tree codes
constexpr int kMaxPt = 128;        // most position codes of any method
constexpr int kTreeNodes = 1019;   // overflow-tree nodes beyond the symbols
constexpr int kMaxZeroBytes = 65;  // zero bytes tolerated after the data

// Adaptive Huffman sizes.
constexpr int kNChar = 314;                      // position symbols start here
// Twice the number of symbols, since a binary tree with 314 leaves has 627 nodes. The position
// tree is sized the same way: 128 leaves need 255 nodes. Both trees share the same arrays,
// positions starting at index 628.
constexpr int kTreeSizeC = 628;
constexpr int kTreeSizeP = 256;
constexpr int kTreeSize = kTreeSizeC + kTreeSizeP;  // 884
constexpr int kRootC = 0;
constexpr int kRootP = kTreeSizeC;

// One canonical Huffman table: direct lookup for short codes plus a binary
// tree for the longer ones.
struct HuffTable {
  static constexpr uint16_t kNone = 0xFFFF;
  int nsym = 0;
  int bits = 0;
  std::vector<uint16_t> table;  // 1 << bits entries
  std::vector<uint8_t> len;     // nsym lengths
  uint16_t left[kNC + kTreeNodes + 2];
  uint16_t right[kNC + kTreeNodes + 2];
};

}  // namespace

struct DecodeState {
  // Input.
  Input* in = nullptr;
  uint32_t packed_left = 0;
  uint8_t inbuf[2048];
  uint32_t inpos = 0, inlen = 0;
  uint32_t zero_bytes = 0;
  // Bits, most significant first, in the top of `bits`.
  uint32_t bits = 0;
  int bitcount = 0;
  int32_t error = kOk;

  // Output.
  std::vector<uint8_t> dict;
  uint32_t dict_size = 0, wp = 0;
  uint32_t produced = 0, unpacked = 0;
  uint16_t crc = 0;
  Output* out = nullptr;

  // Static-tree methods.
  HuffTable c, pt;
  uint16_t blocksize = 0;
  int np = 0, pbit = 0;

  // Adaptive Huffman.
  uint16_t freq[kTreeSize + 2];
  int16_t child[kTreeSize + 2];
  // Each adaptive tree is kept in order of falling frequency from its root. Nodes of equal
  // frequency form a block: block[n] is the block's number, edge[b] its lowest node, and stock
  // from avail upwards holds the free numbers. child is the higher node of a pair, or ~symbol for
  // a leaf; s_node leads from a symbol to its leaf.
  int16_t parent[kTreeSize + 2];
  int16_t block[kTreeSize + 2];
  int16_t edge[kTreeSize + 2];
  int16_t stock[kTreeSize + 2];
  int16_t s_node[kNChar + kTreeSizeP];
  int avail = 0;
  int n_max = 0, n1 = 0;
  int most_p = 0;
  uint32_t total_p = 0, nextcount = 0;

  // -lzs- and -lz5-.
  uint32_t match_pos = 0;
  uint8_t flags = 0;
  int flag_count = 0;

  int method = 0;

  // The first error sticks, so later failures that merely follow from it cannot hide the cause.
  // Decoding does not stop by itself: routines return a dummy value and their callers test
  // `error`.
  void fail(int32_t rc) {
    if (error == kOk) error = rc;
  }

  // Next byte of compressed data, or a zero byte past its end.
  uint8_t next_byte() {
    if (packed_left > 0) {
      if (inpos == inlen) {
        uint32_t want = std::min<uint32_t>(sizeof inbuf, packed_left);
        uint32_t got = 0;
        int32_t rc = in->read(inbuf, want, &got);
        if (rc < 0) {
          fail(rc);
          got = 0;
        }
        inpos = 0;
        // The count is capped so that an input reporting more than was asked for cannot move inpos
        // past inbuf.
        inlen = std::min(got, want);
        if (inlen == 0) packed_left = 0;  // the data ends early: zeros from here on
      }
      if (packed_left > 0) {
        --packed_left;
        return inbuf[inpos++];
      }
    }
    // fill reads ahead, so a few zero bytes after the last code are normal. The limit ends a
    // decode that would otherwise keep producing output from invented zeros.
    if (++zero_bytes > kMaxZeroBytes) fail(kUnsupported);
    return 0;
  }

  // Leaves at least 25 valid bits in `bits`. The longest code or field is 16 bits, so peek and
  // decode_sym can look at the top bits without checking bitcount.
  void fill() {
    while (bitcount <= 24) {
      bits |= static_cast<uint32_t>(next_byte()) << (24 - bitcount);
      bitcount += 8;
    }
  }
  // Zero is handled apart because shifting a 32-bit value by 32 is undefined. It does occur:
  // decode_p_st1 asks for 0 bits when its symbol is 1.
  uint32_t peek(int n) { return n == 0 ? 0 : bits >> (32 - n); }
  void skip(int n) {
    bits = n >= 32 ? 0 : bits << n;
    bitcount -= n;
    fill();
  }
  uint32_t getbits(int n) {
    if (n > 16) {
      fail(kUnsupported);
      return 0;
    }
    uint32_t v = peek(n);
    skip(n);
    return v;
  }
  void init_bits() {
    bits = 0;
    bitcount = 0;
    zero_bytes = 0;
    fill();
  }

  // Writes the dictionary bytes [0, n) and folds them into the CRC.
  void flush(uint32_t n) {
    // Does nothing once an error is set, so output stops at the first failure. The final flush in
    // decode has to clear the error for a moment because of this.
    if (n == 0 || error != kOk) return;
    crc = crc16(crc, dict.data(), n);
    int32_t rc = out->write(dict.data(), n);
    if (rc < 0) fail(kCorruptData);
  }
  void put(uint8_t b) {
    dict[wp++] = b;
    // Writing happens only when the dictionary is full. The bytes stay in place after wp returns
    // to 0, so later matches can still reach them.
    if (wp == dict_size) {
      flush(wp);
      wp = 0;
    }
  }

  // ---- canonical tables --------------------------------------------------

  // Builds `t` from t.len; the lengths must fill the code space exactly.
  bool make_table(HuffTable& t) {
    uint32_t count[17] = {};
    for (int i = 0; i < t.nsym; ++i) {
      if (t.len[i] > 16) return fail(kUnsupported), false;
      count[t.len[i]]++;
    }
    uint32_t start[18];
    start[1] = 0;
    // Codes are kept left-aligned in 16 bits, and start[l] is the first code of length l. Lengths
    // 1, 2, 2 give start[1] = 0, start[2] = 0x8000 and start[3] = 0x10000, a full code space. A
    // lone code of length 1 ends at 0x8000 and is refused, hence the separate single_code.
    for (int i = 1; i <= 16; ++i) start[i + 1] = start[i] + (count[i] << (16 - i));
    if (start[17] != 0x10000u) return fail(kUnsupported), false;
    std::fill(t.table.begin(), t.table.end(), HuffTable::kNone);
    int avail = t.nsym;
    const int limit = t.nsym + kTreeNodes - 1;
    for (int sym = 0; sym < t.nsym; ++sym) {
      int l = t.len[sym];
      if (l == 0) continue;
      uint32_t code = start[l];
      start[l] += 1u << (16 - l);
      // A short code owns each entry that begins with its bits. With 8 table bits, the second
      // symbol of lengths 1, 2, 2 has code 0x8000, so first is 128 and n is 64: it fills entries
      // 128 to 191.
      if (l <= t.bits) {
        uint32_t first = code >> (16 - t.bits);
        uint32_t n = 1u << (t.bits - l);
        if (first + n > t.table.size()) return fail(kUnsupported), false;
        std::fill_n(t.table.begin() + first, n, static_cast<uint16_t>(sym));
        continue;
      }
      uint32_t index = code >> (16 - t.bits);
      if (index >= t.table.size()) return fail(kUnsupported), false;
      // p points at the slot to fill next, first in the table and then in left or right, so nodes
      // are created on the way down. Meeting a symbol here would mean that a shorter code is a
      // prefix of this one.
      uint16_t* p = &t.table[index];
      for (int k = t.bits; k < l; ++k) {
        if (*p == HuffTable::kNone) {
          if (avail >= limit) return fail(kUnsupported), false;
          t.left[avail] = t.right[avail] = HuffTable::kNone;
          *p = static_cast<uint16_t>(avail++);
        } else if (*p < t.nsym) {
          return fail(kUnsupported), false;
        }
        p = ((code >> (15 - k)) & 1) ? &t.right[*p] : &t.left[*p];
      }
      if (*p != HuffTable::kNone) return fail(kUnsupported), false;
      *p = static_cast<uint16_t>(sym);
    }
    return true;
  }

  // Fills the table with a single code that takes no bits.
  bool single_code(HuffTable& t, uint32_t value) {
    if (value >= static_cast<uint32_t>(t.nsym)) return fail(kUnsupported), false;
    // Zero lengths matter as much as the filled table: decode_sym skips len[j] bits, so the value
    // comes back each time without consuming input.
    std::fill(t.len.begin(), t.len.end(), 0);
    std::fill(t.table.begin(), t.table.end(), static_cast<uint16_t>(value));
    return true;
  }

  void setup(HuffTable& t, int nsym, int tbits) {
    t.nsym = nsym;
    t.bits = tbits;
    t.table.assign(size_t{1} << tbits, 0);
    t.len.assign(nsym, 0);
  }

  int decode_sym(HuffTable& t) {
    uint32_t j = t.table[peek(t.bits)];
    int k = t.bits;
    // Bit 31 - k of the input matches bit 15 - k of the 16-bit code used by make_table, so both
    // take the same branches. Stopping at 16 bits bounds the walk.
    while (j >= static_cast<uint32_t>(t.nsym)) {
      if (j == HuffTable::kNone || k >= 16) {
        fail(kUnsupported);
        return 0;
      }
      j = ((bits >> (31 - k)) & 1) ? t.right[j] : t.left[j];
      ++k;
    }
    skip(t.len[j]);
    return static_cast<int>(j);
  }

  // ---- -lh4- to -lh7- ------------------------------------------------------

  // A length list: count in `nbit` bits, 3-bit lengths with a unary tail,
  // and after index `special` a 2-bit run of zero lengths.
  bool read_pt_len(int nn, int nbit, int special) {
    setup(pt, nn, 8);
    uint32_t n = getbits(nbit);
    // A count of zero means that one symbol stands for the whole block, and its number follows in
    // place of the lengths.
    if (n == 0) return single_code(pt, getbits(nbit));
    if (n > static_cast<uint32_t>(nn)) return fail(kUnsupported), false;
    uint32_t i = 0;
    while (i < n && error == kOk) {
      uint32_t c = peek(3);
      // Seven is only the start of a longer length: each following 1 bit adds one. The bits 111110
      // give 7 + 2 = 9 and take 6 bits, which is c - 3.
      if (c == 7) {
        uint32_t mask = 1u << 28;  // the bit after the first three
        while (bits & mask) {
          mask >>= 1;
          if (++c > 16) return fail(kUnsupported), false;
        }
        skip(static_cast<int>(c) - 3);  // the three bits, the ones and the zero
      } else {
        skip(3);
      }
      pt.len[i++] = static_cast<uint8_t>(c);
      // For the code-length table, special is 3, so the run follows the third length. Position
      // tables pass -1, which i never equals.
      if (static_cast<int>(i) == special) {
        uint32_t z = getbits(2);
        while (z-- > 0 && i < static_cast<uint32_t>(nn)) pt.len[i++] = 0;
      }
    }
    return error == kOk && make_table(pt);
  }

  // Reads its lengths with the table that read_pt_len has just left in pt, so it must run before
  // pt is rebuilt for positions.
  bool read_c_len() {
    setup(c, kNC, 12);
    uint32_t n = getbits(9);
    if (n == 0) return single_code(c, getbits(9));
    if (n > static_cast<uint32_t>(kNC)) return fail(kUnsupported), false;
    uint32_t i = 0;
    while (i < n && error == kOk) {
      int code = decode_sym(pt);
      if (code <= 2) {
        // Codes 0 to 2 are runs of zero lengths: one, 3 to 18, or 20 to 531. Larger codes are a
        // length plus 2, so code 3 means 1 bit and 18 means 16. A run that passes the last symbol
        // is refused before anything is stored.
        uint32_t run = code == 0 ? 1 : code == 1 ? getbits(4) + 3 : getbits(9) + 20;
        if (i + run > static_cast<uint32_t>(kNC)) return fail(kUnsupported), false;
        while (run-- > 0) c.len[i++] = 0;
      } else {
        if (code > 18) return fail(kUnsupported), false;
        c.len[i++] = static_cast<uint8_t>(code - 2);
      }
    }
    return error == kOk && make_table(c);
  }

  int decode_c_st1() {
    // The order of the three reads is fixed by the stream, and pt serves twice: first for code
    // lengths, then for positions. A block count of 0 wraps to 65535 at the decrement below, so it
    // stands for 65536 codes.
    if (blocksize == 0) {
      blocksize = static_cast<uint16_t>(getbits(16));
      if (!read_pt_len(kNT, 5, 3) || !read_c_len() || !read_pt_len(np, pbit, -1)) return 0;
    }
    --blocksize;
    return decode_sym(c);
  }

  uint32_t decode_p_st1() {
    uint32_t j = static_cast<uint32_t>(decode_sym(pt));
    // The symbol is the bit length of the position. Symbol 0 gives 0 and 1 gives 1 without further
    // bits; symbol 5 gives 16 plus 4 bits, so 16 to 31.
    if (j != 0) j = (1u << (j - 1)) + getbits(static_cast<int>(j - 1));
    return j;
  }

  // ---- -lh3- and the fixed position tables of -lh1- -------------------------

  void ready_made(int row) {
    static const uint8_t kRow0[] = {3, 1, 4, 12, 24, 48};
    static const uint8_t kRow1[] = {2, 1, 1, 3, 6, 13, 31, 78};
    const uint8_t* r = row == 0 ? kRow0 : kRow1;
    size_t rn = row == 0 ? sizeof kRow0 : sizeof kRow1;
    int n = row == 0 ? 64 : 128;
    setup(pt, n, 8);
    int length = r[0];
    size_t k = 1;
    for (int i = 0; i < n; ++i) {
      // r[0] is the first length, and each later entry is a symbol at which the length grows by
      // one. A repeated entry grows it twice: kRow1 gives symbol 0 two bits and symbol 1 four.
      // Hence the loop rather than a single test.
      while (k < rn && r[k] == i) {
        ++length;
        ++k;
      }
      pt.len[i] = static_cast<uint8_t>(length);
    }
    make_table(pt);
  }

  bool read_tree_c() {
    setup(c, 286, 12);
    for (int i = 0; i < 286 && error == kOk; ++i) {
      c.len[i] = getbits(1) ? static_cast<uint8_t>(getbits(4) + 1) : 0;
      // Three codes of length 1 cannot exist together, so this pattern is free to announce a
      // single symbol for the whole block. The position table uses the same signal.
      if (i == 2 && c.len[0] == 1 && c.len[1] == 1 && c.len[2] == 1) return single_code(c, getbits(9));
    }
    return error == kOk && make_table(c);
  }

  bool read_tree_p() {
    setup(pt, kMaxPt, 8);
    for (int i = 0; i < kMaxPt && error == kOk; ++i) {
      pt.len[i] = static_cast<uint8_t>(getbits(4));
      if (i == 2 && pt.len[0] == 1 && pt.len[1] == 1 && pt.len[2] == 1) return single_code(pt, getbits(9));
    }
    return error == kOk && make_table(pt);
  }

  int decode_c_st0() {
    if (blocksize == 0) {
      blocksize = static_cast<uint16_t>(getbits(16));
      if (!read_tree_c()) return 0;
      if (getbits(1)) {
        if (!read_tree_p()) return 0;
      } else {
        ready_made(1);
      }
    }
    --blocksize;
    int j = decode_sym(c);
    // The last symbol is an escape: 8 more bits extend it to 285 to 540, which the driver turns
    // into match lengths 32 to 287.
    if (j == 285) j += static_cast<int>(getbits(8));
    return j;
  }

  uint32_t decode_p_st0() {
    uint32_t j = static_cast<uint32_t>(decode_sym(pt));
    return (j << 6) + getbits(6);
  }

  // ---- adaptive Huffman (-lh1-, -lh2-) ------------------------------------

  int16_t take_block() {
    if (avail < 0 || avail >= kTreeSize) {
      fail(kUnsupported);
      return 0;
    }
    return stock[avail++];
  }
  void give_block(int16_t b) {
    if (avail <= 0) return fail(kUnsupported);
    stock[--avail] = b;
  }

  void start_c_dyn() {
    // n1 is the symbol followed by 8 extra bits. For -lh1- the limit is 314, equal to n_max, so n1
    // becomes 512, which no symbol reaches. For -lh2- it becomes 285.
    n1 = n_max >= 256 + (method == kLh1 ? 60 : 256) - 2 ? 512 : n_max - 1;
    std::memset(freq, 0, sizeof freq);
    std::memset(child, 0, sizeof child);
    std::memset(parent, 0, sizeof parent);
    std::memset(block, 0, sizeof block);
    std::memset(edge, 0, sizeof edge);
    std::memset(s_node, 0, sizeof s_node);
    for (int i = 0; i < kTreeSize; ++i) stock[i] = static_cast<int16_t>(i);
    int j = n_max * 2 - 2;
    // The leaves take the upper half of the node range, all with frequency 1 and therefore all in
    // block 1. The inner nodes are then built downwards to the root at 0, each joining the pair i
    // - 1 and i.
    for (int i = 0; i < n_max; ++i, --j) {
      freq[j] = 1;
      child[j] = static_cast<int16_t>(~i);
      s_node[i] = static_cast<int16_t>(j);
      block[j] = 1;
    }
    avail = 2;
    edge[1] = static_cast<int16_t>(n_max - 1);
    int i = n_max * 2 - 2;
    while (j >= 0) {
      int f = freq[j] = static_cast<uint16_t>(freq[i] + freq[i - 1]);
      child[j] = static_cast<int16_t>(i);
      parent[i] = parent[i - 1] = static_cast<int16_t>(j);
      if (f == freq[j + 1]) {
        block[j] = block[j + 1];
      } else {
        block[j] = take_block();
      }
      edge[block[j]] = static_cast<int16_t>(j);
      i -= 2;
      --j;
    }
  }

  // Has to follow start_c_dyn, which refills the stock this takes a block from. The tree begins as
  // one leaf for position group 0, so walk returns it without reading a bit.
  void start_p_dyn() {
    freq[kRootP] = 1;
    child[kRootP] = static_cast<int16_t>(~kNChar);
    s_node[kNChar] = kRootP;
    block[kRootP] = take_block();
    edge[block[kRootP]] = kRootP;
    most_p = kRootP;
    total_p = 0;
    nextcount = 64;
  }

  // Rebuilds nodes [start, end) from their leaves with halved frequencies.
  void reconst(int start, int end) {
    int j = start;
    int b = 0;
    for (int i = start; i < end; ++i) {
      int k = child[i];
      if (k < 0) {
        // Rounding up keeps a used symbol from dropping to zero: 5 becomes 3 and 1 stays 1. The
        // leaves are packed at the front in their old order, while each block is given back once,
        // at its edge.
        freq[j] = static_cast<uint16_t>((freq[i] + 1) / 2);
        child[j] = static_cast<int16_t>(k);
        ++j;
      }
      b = block[i];
      if (b >= 0 && b < kTreeSize && edge[b] == i) give_block(static_cast<int16_t>(b));
    }
    --j;
    int i = end - 1;
    int l = end - 2;
    // Rebuilds from the end: i is the next node to write, j the last leaf not yet placed, and l
    // the lower node of the next pair to join. Leaves no heavier than the pair's sum are placed
    // behind the new parent, which keeps the frequencies falling.
    while (i >= start && error == kOk) {
      while (i >= l && i >= start) {
        if (j < start) return fail(kUnsupported);
        freq[i] = freq[j];
        child[i] = child[j];
        --i;
        --j;
      }
      if (i < start) break;
      if (l < start) return fail(kUnsupported);
      uint32_t f = static_cast<uint32_t>(freq[l]) + freq[l + 1];
      int k = start;
      while (k < end && f < freq[k]) ++k;
      while (j >= k) {
        if (i < start) return fail(kUnsupported);
        freq[i] = freq[j];
        child[i] = child[j];
        --i;
        --j;
      }
      if (i < start) return fail(kUnsupported);
      freq[i] = static_cast<uint16_t>(f);
      child[i] = static_cast<int16_t>(l + 1);
      --i;
      l -= 2;
    }
    // Nodes have moved, so the leaf and parent links and the blocks are derived afresh from child
    // and freq.
    uint32_t f = 0;
    b = 0;
    for (int n = start; n < end && error == kOk; ++n) {
      int c2 = child[n];
      if (c2 < 0) {
        if (~c2 >= kNChar + kTreeSizeP) return fail(kUnsupported);
        s_node[~c2] = static_cast<int16_t>(n);
      } else {
        if (c2 < 1 || c2 >= kTreeSize) return fail(kUnsupported);
        parent[c2] = parent[c2 - 1] = static_cast<int16_t>(n);
      }
      uint32_t g = freq[n];
      if (n != start && g == f) {
        block[n] = static_cast<int16_t>(b);
      } else {
        b = block[n] = take_block();
        edge[b] = static_cast<int16_t>(n);
        f = g;
      }
    }
  }

  static bool valid_child(int c) { return c < 0 ? ~c < kNChar + kTreeSizeP : c >= 1 && c < kTreeSize; }

  // One step of an update: moves node p to the front of its block and counts
  // it; returns the parent of the node that was counted.
  int swap_inc(int p) {
    int b = block[p];
    if (b < 0 || b >= kTreeSize) {
      fail(kUnsupported);
      return kRootC;
    }
    int q = edge[b];
    bool adjust = false;
    // Counting p where it stands would break the order, so its subtree first changes places with
    // that of the block's first node. With frequencies 5, 3, 3, 3 at nodes 10 to 13, counting node
    // 13 swaps it with 11, which becomes 4; the old block then starts at 12.
    if (q != p) {
      int r = child[p];
      int s = child[q];
      if (q < 1 || q >= kTreeSize || !valid_child(r) || !valid_child(s)) {
        fail(kUnsupported);
        return kRootC;
      }
      child[p] = static_cast<int16_t>(s);
      child[q] = static_cast<int16_t>(r);
      if (r >= 0) {
        parent[r] = parent[r - 1] = static_cast<int16_t>(q);
      } else {
        s_node[~r] = static_cast<int16_t>(q);
      }
      if (s >= 0) {
        parent[s] = parent[s - 1] = static_cast<int16_t>(p);
      } else {
        s_node[~s] = static_cast<int16_t>(p);
      }
      p = q;
      adjust = true;
    } else if (b == block[p + 1]) {
      adjust = true;
    }
    if (p < 1) {
      fail(kUnsupported);
      return kRootC;
    }
    if (adjust) {
      edge[b]++;
      if (++freq[p] == freq[p - 1]) {
        block[p] = block[p - 1];
      } else {
        block[p] = take_block();
        edge[block[p]] = static_cast<int16_t>(p);
      }
    } else if (++freq[p] == freq[p - 1]) {
      give_block(static_cast<int16_t>(b));
      block[p] = block[p - 1];
    }
    return parent[p];
  }

  void update_c(int s) {
    // Halving at 0x8000 keeps the 16-bit frequencies from overflowing. It must come before the
    // s_node lookup, because reconst moves the leaves.
    if (freq[kRootC] == 0x8000) reconst(0, n_max * 2 - 1);
    freq[kRootC]++;
    int q = s_node[s];
    for (int guard = 0; q != kRootC && error == kOk; ++guard) {
      if (q <= kRootC || q >= kTreeSizeC || guard > kTreeSizeC) return fail(kUnsupported);
      q = swap_inc(q);
    }
  }

  void update_p(int p) {
    if (total_p == 0x8000) {
      reconst(kRootP, most_p + 1);
      total_p = freq[kRootP];
      // The root's real count lives in total_p. The maximum value in freq keeps a child of the
      // root from matching it and joining its block.
      freq[kRootP] = 0xFFFF;
    }
    int q = s_node[p + kNChar];
    for (int guard = 0; q != kRootP && error == kOk; ++guard) {
      if (q <= kRootP || q >= kTreeSize || guard > kTreeSizeP) return fail(kUnsupported);
      q = swap_inc(q);
    }
    total_p++;
  }

  // Splits the last leaf: its old symbol moves to r and the new position group goes to q with
  // frequency 0, which update_p then raises to 1. most_p must be set before that call, since a
  // rebuild there covers the nodes up to most_p.
  void make_new_node(int p) {
    if (most_p + 2 >= kTreeSize) return fail(kUnsupported);
    int r = most_p + 1;
    int q = r + 1;
    if (child[most_p] >= 0 || !valid_child(child[most_p])) return fail(kUnsupported);
    child[r] = child[most_p];
    s_node[~child[r]] = static_cast<int16_t>(r);
    child[q] = static_cast<int16_t>(~(p + kNChar));
    child[most_p] = static_cast<int16_t>(q);
    freq[r] = freq[most_p];
    freq[q] = 0;
    block[r] = block[most_p];
    if (most_p == kRootP) {
      freq[kRootP] = 0xFFFF;
      edge[block[kRootP]]++;
    }
    parent[r] = parent[q] = static_cast<int16_t>(most_p);
    block[q] = take_block();
    edge[block[q]] = static_cast<int16_t>(q);
    s_node[p + kNChar] = static_cast<int16_t>(q);
    most_p = q;
    update_p(p);
  }

  // Walks from a root's child: bit 1 takes child c - 1, bit 0 child c.
  int walk(int root) {
    int cnode = child[root];
    for (int depth = 0; cnode > 0; ++depth) {
      if (depth > kTreeSize || cnode >= kTreeSize || error != kOk) {
        fail(kUnsupported);
        return 0;
      }
      int bit = static_cast<int>(getbits(1));
      cnode = child[cnode - bit];
    }
    return ~cnode;
  }

  int decode_c_dyn() {
    int s = walk(kRootC);
    if (error != kOk) return 0;
    if (s < 0 || s >= n_max) {
      fail(kUnsupported);
      return 0;
    }
    update_c(s);
    if (s == n1) s += static_cast<int>(getbits(8));
    return s;
  }

  uint32_t decode_p_dyn() {
    // Position groups appear as output grows, in step with the encoder. After 65 bytes group 1 is
    // added and nextcount becomes 128; with an 8192-byte dictionary, group 127 is the last. A long
    // gap between matches may add several at once.
    while (produced > nextcount && error == kOk) {
      make_new_node(static_cast<int>(nextcount / 64));
      nextcount += 64;
      if (nextcount >= dict_size) nextcount = 0xFFFFFFFFu;
    }
    int s = walk(kRootP);
    if (error != kOk) return 0;
    s -= kNChar;
    if (s < 0 || s >= kTreeSizeP / 2) {
      fail(kUnsupported);
      return 0;
    }
    update_p(s);
    return (static_cast<uint32_t>(s) << 6) + getbits(6);
  }

  // ---- -lzs- and -lz5- ---------------------------------------------------

  int decode_c_lzs() {
    if (getbits(1)) return static_cast<int>(getbits(8));
    match_pos = getbits(11);
    return 256 + static_cast<int>(getbits(4));
  }
  // The stream gives a place in the dictionary, but the driver expects a distance back from wp.
  // Its src = wp - p - 1 then comes to match_pos + 17, and the mask handles a wrapped difference.
  uint32_t decode_p_lzs() { return (wp - match_pos - 18) & 0x7FF; }

  int decode_c_lz5() {
    if (flag_count == 0) {
      flags = static_cast<uint8_t>(getbits(8));
      flag_count = 8;
    }
    int bit = flags & 1;
    flags >>= 1;
    --flag_count;
    if (bit) return static_cast<int>(getbits(8));
    uint32_t b1 = getbits(8);
    uint32_t b2 = getbits(8);
    // The upper half of the second byte supplies bits 8 to 11 of the place. Bytes 0x34 and 0x52
    // give 0x534 and code 258, a match of 5 bytes.
    match_pos = b1 | ((b2 & 0xF0) << 4);
    return 256 + static_cast<int>(b2 & 0x0F);
  }
  uint32_t decode_p_lz5() { return (wp - match_pos - 19) & 0xFFF; }

  // ---- dispatch ----------------------------------------------------------

  void start() {
    init_bits();
    // Zero makes the first decode_c call of a block-based method read its tables, so nothing is
    // read for them here.
    blocksize = 0;
    flags = 0;
    flag_count = 0;
    match_pos = 0;
    switch (method) {
      case kLh1:
        n_max = 314;
        start_c_dyn();
        ready_made(0);
        break;
      case kLh2:
        n_max = 286;
        start_c_dyn();
        start_p_dyn();
        break;
      case kLh4:
      case kLh5:
        np = 14;
        pbit = 4;
        break;
      case kLh6:
        np = 16;
        pbit = 5;
        break;
      case kLh7:
        np = 17;
        pbit = 5;
        break;
      default:
        break;
    }
  }

  int decode_c() {
    switch (method) {
      case kLh1:
      case kLh2: return decode_c_dyn();
      case kLh3: return decode_c_st0();
      case kLzs: return decode_c_lzs();
      case kLz5: return decode_c_lz5();
      default: return decode_c_st1();
    }
  }

  uint32_t decode_p() {
    switch (method) {
      case kLh1:
      case kLh3: return decode_p_st0();
      case kLh2: return decode_p_dyn();
      case kLzs: return decode_p_lzs();
      case kLz5: return decode_p_lz5();
      default: return decode_p_st1();
    }
  }
};

Decoder::Decoder() = default;
Decoder::~Decoder() = default;

int32_t Decoder::decode(int method, Input& in, uint32_t packed, uint32_t unpacked, Output& out, uint16_t* crc) {
  if (crc) *crc = 0;
  if (method < 0 || method >= kLhd) return kUnknownMethod;
  packed &= 0x7FFFFFFFu;
  unpacked &= 0x7FFFFFFFu;
  uint16_t progress_counter = 0;
  auto tick = [&]() -> int32_t {
    // The 16-bit counter wraps, so the callback runs on the first step and then once in 65536. A
    // step is one code here, or one buffer for stored data. A negative answer counts as a stop
    // too.
    if (progress_counter++ == 0 && progress_) {
      int32_t rc = progress_();
      if (rc == kStop || rc < 0) return kStop;
    }
    return kOk;
  };

  if (method == kLh0 || method == kLz4) {
    uint8_t buf[4696];
    uint16_t c = 0;
    uint32_t left = unpacked;
    while (left > 0) {
      if (tick() != kOk) return kStop;
      uint32_t want = std::min<uint32_t>(sizeof buf, left);
      uint32_t got = 0;
      int32_t rc = in.read(buf, want, &got);
      if (rc < 0) return rc;
      if (got < want) {
        // Stored data shorter than the entry: what there is still goes out.
        got = std::min(got, want);
        c = crc16(c, buf, got);
        if (crc) *crc = c;
        if (got > 0 && out.write(buf, got) < 0) return kCorruptData;
        return kOutsideObject;
      }
      c = crc16(c, buf, want);
      if (out.write(buf, want) < 0) return kCorruptData;
      left -= want;
    }
    if (crc) *crc = c;
    return kOk;
  }

  // The state is allocated on first use and kept for later calls on the same decoder, so
  // everything that depends on the entry is reset below.
  if (!st_) {
    st_.reset(new (std::nothrow) DecodeState);
    if (!st_) return kNoMemory;
  }
  DecodeState& s = *st_;
  s.method = method;
  s.in = &in;
  s.out = &out;
  s.packed_left = packed;
  s.inpos = s.inlen = 0;
  s.error = kOk;
  s.produced = 0;
  s.unpacked = unpacked;
  s.crc = 0;
  s.wp = 0;
  uint32_t need = 1u << kMethods[method].dict_bits;
  if (s.dict.size() < need) {
    try {
      s.dict.resize(need);
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
  }
  s.dict_size = need;
  // A match may reach back before the first output byte and must then find spaces. Filling also
  // removes what an earlier entry left behind.
  std::fill_n(s.dict.begin(), need, uint8_t{0x20});

  s.start();
  // Code 256 is the shortest match: 3 bytes, or 2 for -lzs-.
  const uint32_t offset = method == kLzs ? 254 : 253;
  const uint32_t mask = need - 1;
  while (s.produced < s.unpacked && s.error == kOk) {
    if (tick() != kOk) {
      s.fail(kStop);
      break;
    }
    int code = s.decode_c();
    if (s.error != kOk) break;
    if (code < 256) {
      s.put(static_cast<uint8_t>(code));
      s.produced++;
      continue;
    }
    uint32_t length = static_cast<uint32_t>(code) - offset;
    uint32_t p = s.decode_p();
    if (s.error != kOk) break;
    // p counts back from the last byte written, so 0 repeats that byte. The mask needs a
    // dictionary size that is a power of two.
    uint32_t src = (s.wp - p - 1) & mask;
    // A match that would run past the entry's size is cut there.
    length = std::min(length, s.unpacked - s.produced);
    s.produced += length;
    // The copy goes byte by byte because source and target may overlap: with p = 0 and length 5,
    // each step reads the byte just put.
    while (length-- > 0) {
      s.put(s.dict[src]);
      src = (src + 1) & mask;
    }
  }
  if (s.error == kOk) {
    s.flush(s.wp);
  } else if (s.error == kUnsupported) {
    // The data are damaged: the bytes decoded before the damage still go
    // out, so that what could be read can be looked at.  After a failed
    // read or write or a stop nothing more is written.
    s.error = kOk;
    s.flush(s.wp);
    if (s.error == kOk) s.error = kUnsupported;
  }
  if (crc) *crc = s.crc;
  return s.error;
}

int32_t decode_buffer(int method, const uint8_t* in, size_t in_size, uint32_t unpacked, size_t limit,
                      std::vector<uint8_t>* out, uint16_t* crc) {
  if (!out) return kBadArgument;
  out->clear();
  // Checked before decoding, since the output vector may grow to the declared size. The mask
  // matches the one in decode.
  if ((unpacked & 0x7FFFFFFFu) > limit) return kUnsupported;
  MemoryInput input(in, in_size);
  VectorOutput output(*out);
  Decoder d;
  // Capped at 31 bits because decode drops the top bit, which would turn a size of 0x80000000 into
  // 0.
  uint32_t packed = static_cast<uint32_t>(std::min<size_t>(in_size, 0x7FFFFFFF));
  return d.decode(method, input, packed, unpacked, output, crc);
}

}  // namespace vx::lzh
