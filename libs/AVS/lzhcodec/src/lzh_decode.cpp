// LZH decoders: one driver over a dictionary that doubles as the output
// buffer, and one small state per method family (static Huffman blocks,
// -lh3- blocks, adaptive trees, -lzs-, -lz5-) for character codes,
// positions and block starts.  Every read of compressed data goes through a
// bounded bit reader and every table built from the stream is checked
// before use.
#include "vx/lzh_codec.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>

#include "vx/match_copy.h"
#include "vx/read_pieces.h"
#include "vx/readbits.h"

namespace vx::lzh {

namespace {

struct MethodRow {
  const char* id;
  int dict_bits;  // 0 for stored methods and directories
};

constexpr MethodRow kMethods[kMethodCount] = {
    {"-lh0-", 0},  {"-lh1-", 12}, {"-lh2-", 13}, {"-lh3-", 13}, {"-lh4-", 12}, {"-lh5-", 13},
    {"-lh6-", 15}, {"-lh7-", 16}, {"-lzs-", 11}, {"-lz5-", 12}, {"-lz4-", 0},  {"-lhd-", 0},
};

}  // namespace

int method_index(const uint8_t id[5]) {
  for (int i = 0; i < kMethodCount; ++i)
    if (std::memcmp(id, kMethods[i].id, 5) == 0) return i;
  return -1;
}

const char* method_name(int index) { return index >= 0 && index < kMethodCount ? kMethods[index].id : nullptr; }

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
// The pieces every method shares: the bit input and the window.  Each method
// family then is a small state with init(input, method) for an entry's
// start and decode_c() / decode_p() for the next character code (a byte
// below 256, a match length code from 256 on) and the next match position.

namespace {

constexpr int kNC = 510;           // character codes of the static methods
constexpr int kNT = 19;            // tree codes
constexpr int kMaxPt = 128;        // most position codes of any method
constexpr int kTreeNodes = 1019;   // overflow-tree nodes beyond the symbols
constexpr int kMaxZeroBytes = 65;  // zero bytes tolerated after the data

// Zero bits tolerated after the data: as many as a reader that fetches a
// byte at a time and keeps 25 to 32 bits ahead consumes before it has
// fetched more than kMaxZeroBytes zero bytes.
constexpr uint64_t kZeroSlackBits = bits::slack_of_lookahead_reader(kMaxZeroBytes);

// The compressed bits of one entry, most significant first, and the entry's
// first error.  Past the packed data the bits are zeros (see kZeroSlackBits).
class BitInput {
 public:
  BitInput(Input& in, uint32_t packed) : feed_(in, packed), bits_(nullptr, 0, &feed_, kZeroSlackBits) {}

  // The first error: a failed read, damaged data, or what fail() was given.
  int32_t status() const {
    if (error_ != kOk) return error_;
    if (feed_.error() < 0) return feed_.error();
    return bits_.failed() ? kUnsupported : kOk;
  }
  bool ok() const { return status() == kOk; }
  void fail(int32_t rc) {
    if (ok()) error_ = rc;
  }

  uint32_t peek(int n) const { return bits_.peek(static_cast<unsigned>(n)); }
  void skip(int n) { bits_.skip(static_cast<unsigned>(n)); }
  uint32_t getbits(int n) {
    if (n > 16) {
      fail(kUnsupported);
      return 0;
    }
    return bits_.get(static_cast<unsigned>(n));
  }
  // For a hot loop that lends the reader's state (see MsbBitReader::lend).
  bits::MsbBitReader& reader() { return bits_; }

 private:
  // Reads of 16 KiB, fewer when the entry's data end first: a small entry
  // is one read.
  bits::SourceFeed<Input, 16384> feed_;
  bits::MsbBitReader bits_;
  int32_t error_ = kOk;
};

// The dictionary, which doubles as the output buffer: handed out each time
// it fills, and at the entry's end.  A match cut by the window's end keeps
// its rest here until the window has been handed out.
struct Window {
  std::vector<uint8_t> dict;
  uint32_t size = 0, mask = 0, wp = 0;
  uint32_t produced = 0;    // bytes of the entry decoded so far
  uint32_t match_left = 0;  // of a match cut by the window's end
  uint32_t match_src = 0;   // where its rest is copied from

  bool full() const { return wp == size; }
};

// One canonical Huffman table: direct lookup for short codes plus a binary
// tree for the longer ones.
struct HuffTable {
  static constexpr uint16_t kNone = 0xFFFF;
  // A lookup entry: the symbol with its code length above it, or kTree with
  // the tree node (or kNone) where a longer code goes on.
  static constexpr uint32_t kTree = 0x80000000u;
  int nsym = 0;
  int bits = 0;
  std::vector<uint16_t> table;   // 1 << bits entries: the tree roots of the longer codes
  std::vector<uint32_t> lookup;  // 1 << bits entries, read by decode()
  std::vector<uint8_t> len;      // nsym lengths
  uint16_t left[kNC + kTreeNodes + 2];
  uint16_t right[kNC + kTreeNodes + 2];

  // Sizes the tables for n symbols; the lengths start at 0.  The lookup
  // table is not cleared: make() and single_code() write every entry.
  void setup(int n, int tbits) {
    nsym = n;
    bits = tbits;
    table.resize(size_t{1} << tbits);
    lookup.resize(size_t{1} << tbits);
    len.assign(n, 0);
  }

  // Builds the table from `len`; the lengths must fill the code space
  // exactly.  Codes of each length take a run of the code space of their
  // own, starting at a multiple of their size: a lookup entry then belongs
  // either to one code of up to `bits` bits, written into it directly, or
  // to the longer codes that start with its index, reached through the
  // tree whose root `table` holds for that index.
  bool make(BitInput& in) {
    uint32_t count[17] = {};
    for (int i = 0; i < nsym; ++i) {
      if (len[i] > 16) return in.fail(kUnsupported), false;
      count[len[i]]++;
    }
    uint32_t start[18];
    start[1] = 0;
    for (int i = 1; i <= 16; ++i) start[i + 1] = start[i] + (count[i] << (16 - i));
    if (start[17] != 0x10000u) return in.fail(kUnsupported), false;
    // The indexes the longer codes start with have no tree yet.
    uint32_t next[18];
    std::copy(std::begin(start), std::end(start), std::begin(next));
    for (int sym = 0; sym < nsym; ++sym) {
      int l = len[sym];
      if (l <= bits) continue;
      uint32_t index = next[l] >> (16 - bits);
      next[l] += 1u << (16 - l);
      if (index >= table.size()) return in.fail(kUnsupported), false;
      table[index] = kNone;
    }
    int avail = nsym;
    const int limit = nsym + kTreeNodes - 1;
    for (int sym = 0; sym < nsym; ++sym) {
      int l = len[sym];
      if (l == 0) continue;
      uint32_t code = start[l];
      start[l] += 1u << (16 - l);
      if (l <= bits) {
        uint32_t first = code >> (16 - bits);
        uint32_t n = 1u << (bits - l);
        if (first + n > lookup.size()) return in.fail(kUnsupported), false;
        std::fill_n(lookup.begin() + first, n, static_cast<uint32_t>(sym) | uint32_t{len[sym]} << 16);
        continue;
      }
      uint32_t index = code >> (16 - bits);
      uint16_t* p = &table[index];
      for (int k = bits; k < l; ++k) {
        if (*p == kNone) {
          if (avail >= limit) return in.fail(kUnsupported), false;
          left[avail] = right[avail] = kNone;
          *p = static_cast<uint16_t>(avail++);
        } else if (*p < nsym) {
          return in.fail(kUnsupported), false;
        }
        p = ((code >> (15 - k)) & 1) ? &right[*p] : &left[*p];
      }
      if (*p != kNone) return in.fail(kUnsupported), false;
      *p = static_cast<uint16_t>(sym);
      lookup[index] = kTree | table[index];
    }
    return true;
  }

  // Fills the table with a single code that takes no bits.
  bool single_code(BitInput& in, uint32_t value) {
    if (value >= static_cast<uint32_t>(nsym)) return in.fail(kUnsupported), false;
    std::fill(len.begin(), len.end(), 0);
    std::fill(lookup.begin(), lookup.end(), value);
    return true;
  }

  // A lookup entry `e` that holds kTree, followed through the tree with the
  // code at the top of `window`: the symbol with its code length above it as
  // in a direct entry, or kBadCode when the code leads nowhere.
  static constexpr uint32_t kBadCode = 0xFFFFFFFFu;
  uint32_t walk(uint32_t e, uint32_t window) const {
    uint32_t j = e & 0xFFFF;
    int k = bits;
    while (j >= static_cast<uint32_t>(nsym)) {
      if (j == kNone || k >= 16) return kBadCode;
      j = ((window >> (31 - k)) & 1) ? right[j] : left[j];
      ++k;
    }
    return j | uint32_t{len[j]} << 16;
  }

  [[gnu::always_inline]] int decode(BitInput& in) const {
    const uint32_t window = in.peek(32);
    uint32_t e = lookup[window >> (32 - bits)];
    if (e & kTree) {
      e = walk(e, window);
      if (e == kBadCode) {
        in.fail(kUnsupported);
        return 0;
      }
    }
    in.skip(static_cast<int>(e >> 16));  // symbol and length in one entry
    return static_cast<int>(e & 0xFFFF);
  }
};

// The fixed position tables of -lh1- (row 0) and of -lh3- blocks without
// their own (row 1).
void ready_made(BitInput& in, HuffTable& pt, int row) {
  static const uint8_t kRow0[] = {3, 1, 4, 12, 24, 48};
  static const uint8_t kRow1[] = {2, 1, 1, 3, 6, 13, 31, 78};
  const uint8_t* r = row == 0 ? kRow0 : kRow1;
  size_t rn = row == 0 ? sizeof kRow0 : sizeof kRow1;
  int n = row == 0 ? 64 : 128;
  pt.setup(n, 8);
  int length = r[0];
  size_t k = 1;
  for (int i = 0; i < n; ++i) {
    while (k < rn && r[k] == i) {
      ++length;
      ++k;
    }
    pt.len[i] = static_cast<uint8_t>(length);
  }
  pt.make(in);
}

// Positions of -lh1- and -lh3-: a code for the upper bits, six plain bits.
uint32_t decode_position_6(BitInput& in, const HuffTable& pt) {
  uint32_t j = static_cast<uint32_t>(pt.decode(in));
  return (j << 6) + in.getbits(6);
}

// ---- -lh4- to -lh7- (and ARJ methods 1 to 3) --------------------------------
// Blocks of 16-bit symbol count, a tree-code length list, the character
// code lengths, the position code lengths, then the symbols.

// Lookup bits of the character table and of the position table: wide
// enough that nearly every symbol resolves in one load.  The tree-code
// table, used only for a block's header, keeps 8.
constexpr int kCharTableBits = 12;
constexpr int kPosTableBits = 10;
constexpr int kTreeCodeTableBits = 8;

struct StaticBlocks {
  HuffTable c, pt;
  uint16_t blocksize = 0;
  int np = 0, pbit = 0;

  void init(BitInput&, int method) {
    blocksize = 0;
    np = method == kLh7 ? 17 : method == kLh6 ? 16 : 14;  // position codes
    pbit = method >= kLh6 ? 5 : 4;                        // bits of their count
  }

  // A length list: count in `nbit` bits, 3-bit lengths with a unary tail,
  // and after index `special` a 2-bit run of zero lengths.
  bool read_pt_len(BitInput& in, int nn, int nbit, int special, int table_bits) {
    pt.setup(nn, table_bits);
    uint32_t n = in.getbits(nbit);
    if (n == 0) return pt.single_code(in, in.getbits(nbit));
    if (n > static_cast<uint32_t>(nn)) return in.fail(kUnsupported), false;
    uint32_t i = 0;
    while (i < n && in.ok()) {
      uint32_t c3 = in.peek(3);
      if (c3 == 7) {
        const uint32_t window = in.peek(32);
        uint32_t mask = 1u << 28;  // the bit after the first three
        while (window & mask) {
          mask >>= 1;
          if (++c3 > 16) return in.fail(kUnsupported), false;
        }
        in.skip(static_cast<int>(c3) - 3);  // the three bits, the ones and the zero
      } else {
        in.skip(3);
      }
      pt.len[i++] = static_cast<uint8_t>(c3);
      if (static_cast<int>(i) == special) {
        uint32_t z = in.getbits(2);
        while (z-- > 0 && i < static_cast<uint32_t>(nn)) pt.len[i++] = 0;
      }
    }
    return in.ok() && pt.make(in);
  }

  bool read_c_len(BitInput& in) {
    c.setup(kNC, kCharTableBits);
    uint32_t n = in.getbits(9);
    if (n == 0) return c.single_code(in, in.getbits(9));
    if (n > static_cast<uint32_t>(kNC)) return in.fail(kUnsupported), false;
    uint32_t i = 0;
    while (i < n && in.ok()) {
      int code = pt.decode(in);
      if (code <= 2) {
        uint32_t run = code == 0 ? 1 : code == 1 ? in.getbits(4) + 3 : in.getbits(9) + 20;
        if (i + run > static_cast<uint32_t>(kNC)) return in.fail(kUnsupported), false;
        while (run-- > 0) c.len[i++] = 0;
      } else {
        if (code > 18) return in.fail(kUnsupported), false;
        c.len[i++] = static_cast<uint8_t>(code - 2);
      }
    }
    return in.ok() && c.make(in);
  }

  int decode_c(BitInput& in, const Window&) {
    if (blocksize == 0) {
      blocksize = static_cast<uint16_t>(in.getbits(16));
      if (!read_pt_len(in, kNT, 5, 3, kTreeCodeTableBits) || !read_c_len(in) ||
          !read_pt_len(in, np, pbit, -1, kPosTableBits))
        return 0;
    }
    --blocksize;
    return c.decode(in);
  }

  uint32_t decode_p(BitInput& in, const Window&) {
    uint32_t j = static_cast<uint32_t>(pt.decode(in));
    if (j != 0) j = (1u << (j - 1)) + in.getbits(static_cast<int>(j - 1));
    return j;
  }
};

// ---- -lh3- ------------------------------------------------------------------
// Blocks with a one-bit-flagged list of 4-bit character code lengths and an
// optional list of position code lengths.

struct Lh3Blocks {
  HuffTable c, pt;
  uint16_t blocksize = 0;

  void init(BitInput&, int) { blocksize = 0; }

  bool read_tree_c(BitInput& in) {
    c.setup(286, 12);
    for (int i = 0; i < 286 && in.ok(); ++i) {
      c.len[i] = in.getbits(1) ? static_cast<uint8_t>(in.getbits(4) + 1) : 0;
      if (i == 2 && c.len[0] == 1 && c.len[1] == 1 && c.len[2] == 1) return c.single_code(in, in.getbits(9));
    }
    return in.ok() && c.make(in);
  }

  bool read_tree_p(BitInput& in) {
    pt.setup(kMaxPt, 8);
    for (int i = 0; i < kMaxPt && in.ok(); ++i) {
      pt.len[i] = static_cast<uint8_t>(in.getbits(4));
      if (i == 2 && pt.len[0] == 1 && pt.len[1] == 1 && pt.len[2] == 1) return pt.single_code(in, in.getbits(9));
    }
    return in.ok() && pt.make(in);
  }

  int decode_c(BitInput& in, const Window&) {
    if (blocksize == 0) {
      blocksize = static_cast<uint16_t>(in.getbits(16));
      if (!read_tree_c(in)) return 0;
      if (in.getbits(1)) {
        if (!read_tree_p(in)) return 0;
      } else {
        ready_made(in, pt, 1);
      }
    }
    --blocksize;
    int j = c.decode(in);
    if (j == 285) j += static_cast<int>(in.getbits(8));
    return j;
  }

  uint32_t decode_p(BitInput& in, const Window&) { return decode_position_6(in, pt); }
};

// ---- -lh1- and -lh2- ----------------------------------------------------------
// Character codes from an adaptive Huffman tree updated after every symbol.
// -lh1- takes positions from the fixed table; -lh2- from a second adaptive
// tree that grows by one leaf for every 64 bytes of output.

constexpr int kNChar = 314;  // position symbols start here
constexpr int kTreeSizeC = 628;
constexpr int kTreeSizeP = 256;
constexpr int kTreeSize = kTreeSizeC + kTreeSizeP;  // 884
constexpr int kRootC = 0;
constexpr int kRootP = kTreeSizeC;

struct AdaptiveTrees {
  uint16_t freq[kTreeSize + 2];
  int16_t child[kTreeSize + 2];
  int16_t parent[kTreeSize + 2];
  int16_t block[kTreeSize + 2];
  int16_t edge[kTreeSize + 2];
  int16_t stock[kTreeSize + 2];
  int16_t s_node[kNChar + kTreeSizeP];
  int avail = 0;
  int n_max = 0, n1 = 0;
  int most_p = 0;
  uint32_t total_p = 0, nextcount = 0;
  bool lh1 = false;
  HuffTable pt;            // -lh1- positions
  BitInput* in = nullptr;  // the entry's input while its trees change

  void fail() { in->fail(kUnsupported); }
  bool ok() const { return in->ok(); }

  void init(BitInput& input, int method) {
    in = &input;
    lh1 = method == kLh1;
    if (lh1) {
      n_max = 314;
      start_c();
      ready_made(input, pt, 0);
    } else {
      n_max = 286;
      start_c();
      start_p();
    }
  }

  int16_t take_block() {
    if (avail < 0 || avail >= kTreeSize) {
      fail();
      return 0;
    }
    return stock[avail++];
  }
  void give_block(int16_t b) {
    if (avail <= 0) return fail();
    stock[--avail] = b;
  }

  void start_c() {
    n1 = n_max >= 256 + (lh1 ? 60 : 256) - 2 ? 512 : n_max - 1;
    std::memset(freq, 0, sizeof freq);
    std::memset(child, 0, sizeof child);
    std::memset(parent, 0, sizeof parent);
    std::memset(block, 0, sizeof block);
    std::memset(edge, 0, sizeof edge);
    std::memset(s_node, 0, sizeof s_node);
    for (int i = 0; i < kTreeSize; ++i) stock[i] = static_cast<int16_t>(i);
    int j = n_max * 2 - 2;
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

  void start_p() {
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
    while (i >= start && ok()) {
      while (i >= l && i >= start) {
        if (j < start) return fail();
        freq[i] = freq[j];
        child[i] = child[j];
        --i;
        --j;
      }
      if (i < start) break;
      if (l < start) return fail();
      uint32_t f = static_cast<uint32_t>(freq[l]) + freq[l + 1];
      int k = start;
      while (k < end && f < freq[k]) ++k;
      while (j >= k) {
        if (i < start) return fail();
        freq[i] = freq[j];
        child[i] = child[j];
        --i;
        --j;
      }
      if (i < start) return fail();
      freq[i] = static_cast<uint16_t>(f);
      child[i] = static_cast<int16_t>(l + 1);
      --i;
      l -= 2;
    }
    uint32_t f = 0;
    b = 0;
    for (int n = start; n < end && ok(); ++n) {
      int c2 = child[n];
      if (c2 < 0) {
        if (~c2 >= kNChar + kTreeSizeP) return fail();
        s_node[~c2] = static_cast<int16_t>(n);
      } else {
        if (c2 < 1 || c2 >= kTreeSize) return fail();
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
      fail();
      return kRootC;
    }
    int q = edge[b];
    bool adjust = false;
    if (q != p) {
      int r = child[p];
      int s = child[q];
      if (q < 1 || q >= kTreeSize || !valid_child(r) || !valid_child(s)) {
        fail();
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
      fail();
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
    if (freq[kRootC] == 0x8000) reconst(0, n_max * 2 - 1);
    freq[kRootC]++;
    int q = s_node[s];
    for (int guard = 0; q != kRootC && ok(); ++guard) {
      if (q <= kRootC || q >= kTreeSizeC || guard > kTreeSizeC) return fail();
      q = swap_inc(q);
    }
  }

  void update_p(int p) {
    if (total_p == 0x8000) {
      reconst(kRootP, most_p + 1);
      total_p = freq[kRootP];
      freq[kRootP] = 0xFFFF;
    }
    int q = s_node[p + kNChar];
    for (int guard = 0; q != kRootP && ok(); ++guard) {
      if (q <= kRootP || q >= kTreeSize || guard > kTreeSizeP) return fail();
      q = swap_inc(q);
    }
    total_p++;
  }

  void make_new_node(int p) {
    if (most_p + 2 >= kTreeSize) return fail();
    int r = most_p + 1;
    int q = r + 1;
    if (child[most_p] >= 0 || !valid_child(child[most_p])) return fail();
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
      if (depth > kTreeSize || cnode >= kTreeSize || !ok()) {
        fail();
        return 0;
      }
      int bit = static_cast<int>(in->getbits(1));
      cnode = child[cnode - bit];
    }
    return ~cnode;
  }

  int decode_c(BitInput&, const Window&) {
    int s = walk(kRootC);
    if (!ok()) return 0;
    if (s < 0 || s >= n_max) {
      fail();
      return 0;
    }
    update_c(s);
    if (s == n1) s += static_cast<int>(in->getbits(8));
    return s;
  }

  uint32_t decode_p(BitInput&, const Window& w) {
    if (lh1) return decode_position_6(*in, pt);
    while (w.produced > nextcount && ok()) {
      make_new_node(static_cast<int>(nextcount / 64));
      nextcount += 64;
      if (nextcount >= w.size) nextcount = 0xFFFFFFFFu;
    }
    int s = walk(kRootP);
    if (!ok()) return 0;
    s -= kNChar;
    if (s < 0 || s >= kTreeSizeP / 2) {
      fail();
      return 0;
    }
    update_p(s);
    return (static_cast<uint32_t>(s) << 6) + in->getbits(6);
  }
};

// ---- -lzs- ----------------------------------------------------------------
// A flag bit per symbol: a literal byte, or an 11-bit position and a 4-bit
// length.

struct Lzs {
  uint32_t match_pos = 0;

  void init(BitInput&, int) { match_pos = 0; }
  int decode_c(BitInput& in, const Window&) {
    if (in.getbits(1)) return static_cast<int>(in.getbits(8));
    match_pos = in.getbits(11);
    return 256 + static_cast<int>(in.getbits(4));
  }
  uint32_t decode_p(BitInput&, const Window& w) { return (w.wp - match_pos - 18) & 0x7FF; }
};

// ---- -lz5- ----------------------------------------------------------------
// A flag byte for every eight symbols: a literal byte, or two bytes holding
// a 12-bit position and a 4-bit length.

struct Lz5 {
  uint32_t match_pos = 0;
  uint8_t flags = 0;
  int flag_count = 0;

  void init(BitInput&, int) {
    match_pos = 0;
    flags = 0;
    flag_count = 0;
  }
  int decode_c(BitInput& in, const Window&) {
    if (flag_count == 0) {
      flags = static_cast<uint8_t>(in.getbits(8));
      flag_count = 8;
    }
    int bit = flags & 1;
    flags >>= 1;
    --flag_count;
    if (bit) return static_cast<int>(in.getbits(8));
    uint32_t b1 = in.getbits(8);
    uint32_t b2 = in.getbits(8);
    match_pos = b1 | ((b2 & 0xF0) << 4);
    return 256 + static_cast<int>(b2 & 0x0F);
  }
  uint32_t decode_p(BitInput&, const Window& w) { return (w.wp - match_pos - 19) & 0xFFF; }
};

// Asks the progress callback before the first symbol and before every
// 65536th after it; kStop when the callback says to stop.
class Ticker {
 public:
  explicit Ticker(const Progress& progress) : progress_(progress) {}

  int32_t operator()() {
    if (counter_++ == 0 && progress_) {
      int32_t rc = progress_();
      if (rc == kStop || rc < 0) return kStop;
    }
    return kOk;
  }
  // Symbols that may pass before the callback is due, and passing them.
  uint32_t quiet() const {
    if (!progress_) return UINT32_MAX;
    return counter_ == 0 ? 0 : 0x10000u - counter_;
  }
  void pass(uint32_t n) { counter_ = static_cast<uint16_t>(counter_ + n); }

 private:
  const Progress& progress_;
  uint16_t counter_ = 0;
};

// The longest match of the static methods: character code 509.
constexpr uint32_t kMaxStaticMatch = kNC - 1 - 253;

// The hot loop of -lh4- to -lh7- (and ARJ methods 1 to 3): the symbols of
// the open block straight from the current input piece, the bit buffer in
// locals.  Before each symbol it checks that
//   - eight bytes of the piece remain, so that one word refill leaves the
//     56 bits that any symbol takes at most (a character code of up to 16
//     bits, a position code of up to 16 and up to 15 more bits);
//   - the block and `quota` have symbols left and the entry is not complete;
//   - the window holds the longest match before its end (wp + 256 < size),
//     so that no write checks for a full window;
// and stops otherwise, leaving the symbol to run_lz.  Returns the symbols
// decoded, with the reader, the window and the block count up to date.  A
// code that leads nowhere fails the input before its symbol is written.
// A reader holding a full 64 bits (its byte refill can leave that) is left
// alone: the word refill needs a free byte at the bottom.  The next symbol
// run_lz decodes frees one, unless it is a code of no bits.
uint32_t run_static_fast(StaticBlocks& f, BitInput& in, Window& w, uint32_t unpacked, uint32_t offset, uint32_t quota) {
  bits::MsbBitReader& reader = in.reader();
  const bits::MsbBitReader::Lent lent = reader.lend();
  if (lent.count >= 64) return 0;
  uint64_t acc = lent.acc;
  unsigned count = lent.count;
  const uint8_t* next = lent.next;
  const uint8_t* const end = lent.end;

  uint8_t* const dict = w.dict.data();
  const uint32_t mask = w.mask;
  const uint32_t size = w.size;
  const uint32_t wp_limit = size - kMaxStaticMatch;  // size >= 4096
  uint32_t wp = w.wp;
  uint32_t produced = w.produced;
  const uint32_t* const clook = f.c.lookup.data();
  const uint32_t* const plook = f.pt.lookup.data();
  const unsigned cshift = 64 - static_cast<unsigned>(f.c.bits);
  const unsigned pshift = 64 - static_cast<unsigned>(f.pt.bits);
  const uint32_t todo = std::min<uint32_t>(quota, f.blocksize);
  uint32_t done = 0;
  bool bad = false;
  while (done < todo && produced < unpacked && wp < wp_limit && end - next >= 8) {
    next += bits::refill_msb_word(acc, count, next);
    ++done;
    uint32_t e = clook[acc >> cshift];
    if (e & HuffTable::kTree) {
      e = f.c.walk(e, static_cast<uint32_t>(acc >> 32));
      if (e == HuffTable::kBadCode) {
        bad = true;
        break;
      }
    }
    unsigned n = e >> 16;
    acc <<= n;
    count -= n;
    const uint32_t code = e & 0xFFFF;
    if (code < 256) {
      dict[wp++] = static_cast<uint8_t>(code);
      ++produced;
      continue;
    }
    e = plook[acc >> pshift];
    if (e & HuffTable::kTree) {
      e = f.pt.walk(e, static_cast<uint32_t>(acc >> 32));
      if (e == HuffTable::kBadCode) {
        bad = true;
        break;
      }
    }
    n = e >> 16;
    acc <<= n;
    count -= n;
    uint32_t p = e & 0xFFFF;
    if (p > 1) {  // 2^(p-1) and p - 1 more bits
      n = p - 1;
      p = (1u << n) + static_cast<uint32_t>(acc >> (64 - n));
      acc <<= n;
      count -= n;
    }
    const uint32_t src = (wp - p - 1) & mask;
    // A match that would run past the entry's size is cut there.
    const uint32_t length = std::min(code - offset, unpacked - produced);
    produced += length;
    if (src + length <= size) {
      copy_match_words(dict + wp, dict + src, length);
    } else {  // the source wraps
      for (uint32_t i = 0; i < length; ++i) dict[wp + i] = dict[(src + i) & mask];
    }
    wp += length;
  }
  w.wp = wp;
  w.produced = produced;
  f.blocksize = static_cast<uint16_t>(f.blocksize - done);
  reader.give_back({acc, count, next, end});
  if (bad) in.fail(kUnsupported);
  return done;
}

// Decodes the entry's characters and matches into the window until the
// window is full, `unpacked` bytes are out or the input fails.  `offset`
// turns a character code from 256 on into a match length.
template <class Family>
void run_lz(Family& f, BitInput& in, Window& w, uint32_t unpacked, uint32_t offset, Ticker& tick) {
  uint8_t* const dict = w.dict.data();
  for (; w.match_left > 0 && !w.full(); --w.match_left) {
    dict[w.wp++] = dict[w.match_src];
    w.match_src = (w.match_src + 1) & w.mask;
  }
  while (w.produced < unpacked && in.ok() && !w.full()) {
    if constexpr (std::is_same_v<Family, StaticBlocks>) {
      tick.pass(run_static_fast(f, in, w, unpacked, offset, tick.quiet()));
      if (w.produced >= unpacked || !in.ok()) break;
    }
    if (tick() != kOk) {
      in.fail(kStop);
      break;
    }
    int code = f.decode_c(in, w);
    if (!in.ok()) break;
    if (code < 256) {
      dict[w.wp++] = static_cast<uint8_t>(code);
      w.produced++;
      continue;
    }
    uint32_t length = static_cast<uint32_t>(code) - offset;
    uint32_t p = f.decode_p(in, w);
    if (!in.ok()) break;
    uint32_t src = (w.wp - p - 1) & w.mask;
    // A match that would run past the entry's size is cut there.
    length = std::min(length, unpacked - w.produced);
    w.produced += length;
    if (w.wp + length < w.size && src + length <= w.size && src != w.wp) {
      // Neither end wraps and the window does not fill: copied in pieces.
      copy_match(dict + w.wp, dict + src, length);
      w.wp += length;
      continue;
    }
    w.match_left = length;
    w.match_src = src;
    for (; w.match_left > 0 && !w.full(); --w.match_left) {
      dict[w.wp++] = dict[w.match_src];
      w.match_src = (w.match_src + 1) & w.mask;
    }
  }
}

}  // namespace

// Stored data are handed out in pieces of this size by piece().
constexpr uint32_t kStoredPiece = 16384;

struct DecodeState {
  Window window;
  StaticBlocks static_blocks;
  Lh3Blocks lh3;
  AdaptiveTrees adaptive;
  Lzs lzs;
  Lz5 lz5;

  // The entry being decoded.
  int method = -1;
  Input* in = nullptr;
  uint32_t unpacked = 0;
  uint32_t stored_left = 0;  // bytes of stored data still to read
  std::optional<BitInput> bits;
  std::optional<Ticker> tick;
  uint16_t crc = 0;  // of the bytes handed out
  codec::PieceReader reader;
  uint8_t stored[kStoredPiece];

  bool stored_method() const { return method == kLh0 || method == kLz4; }
  uint32_t offset() const { return method == kLzs ? 254 : 253; }

  // Calls `fn` with the state of the entry's method family.
  template <class Fn>
  void with_family(Fn&& fn) {
    switch (method) {
      case kLh1:
      case kLh2:
        return fn(adaptive);
      case kLh3:
        return fn(lh3);
      case kLzs:
        return fn(lzs);
      case kLz5:
        return fn(lz5);
      default:
        return fn(static_blocks);  // -lh4- to -lh7-
    }
  }
};

Decoder::Decoder() = default;
Decoder::~Decoder() = default;

int32_t Decoder::begin(int method, Input& in, uint32_t packed, uint32_t unpacked) {
  if (method < 0 || method >= kLhd) return kUnknownMethod;
  if (!st_) {
    st_.reset(new (std::nothrow) DecodeState);
    if (!st_) return kNoMemory;
  }
  DecodeState& s = *st_;
  packed &= 0x7FFFFFFFu;
  s.method = method;
  s.in = &in;
  s.unpacked = unpacked & 0x7FFFFFFFu;
  s.stored_left = s.unpacked;
  s.crc = 0;
  s.reader.reset();
  s.tick.emplace(progress_);
  s.bits.reset();
  if (s.stored_method()) return kOk;

  Window& w = s.window;
  uint32_t need = 1u << kMethods[method].dict_bits;
  if (w.dict.size() < need) {
    try {
      w.dict.resize(need);
    } catch (const std::bad_alloc&) {
      s.method = -1;
      return kNoMemory;
    }
  }
  w.size = need;
  w.mask = need - 1;
  w.wp = 0;
  w.produced = 0;
  w.match_left = 0;
  std::fill_n(w.dict.begin(), need, uint8_t{0x20});
  s.bits.emplace(in, packed);
  s.with_family([&](auto& family) { family.init(*s.bits, method); });
  return kOk;
}

int32_t Decoder::piece(uint8_t* room, uint32_t room_size, const uint8_t** data, uint32_t* size) {
  *size = 0;
  if (!st_ || st_->method < 0) return kBadArgument;
  DecodeState& s = *st_;
  if (s.stored_method()) {
    if (s.stored_left == 0) return kEndOfData;
    if ((*s.tick)() != kOk) return kStop;
    if (!room) {
      room = s.stored;
      room_size = kStoredPiece;
    }
    const uint32_t want = std::min(room_size, s.stored_left);
    uint32_t got = 0;
    int32_t rc = s.in->read(room, want, &got);
    if (rc < 0) return rc;
    got = std::min(got, want);
    s.crc = crc16(s.crc, room, got);
    s.stored_left -= got;
    *data = room;
    *size = got;
    // Stored data shorter than the entry: what there is still goes out.
    if (got < want) return kOutsideObject;
    return s.stored_left ? kOk : kEndOfData;
  }
  Window& w = s.window;
  if (w.full()) w.wp = 0;  // the full window was handed out
  s.with_family([&](auto& family) { run_lz(family, *s.bits, w, s.unpacked, s.offset(), *s.tick); });
  int32_t rc = s.bits->status();
  // A full window may leave the rest of the entry's last match to copy.
  if (w.full() && rc == kOk) rc = w.produced < s.unpacked || w.match_left > 0 ? kOk : kEndOfData;
  else if (rc == kOk) rc = kEndOfData;
  // Damaged data: the bytes decoded before the damage still go out, so that
  // what could be read can be looked at.  After a failed read or a stop
  // nothing more goes out.
  if (rc == kOk || rc == kEndOfData || rc == kUnsupported) {
    s.crc = crc16(s.crc, w.dict.data(), w.wp);
    *data = w.dict.data();
    *size = w.wp;
  }
  return rc;
}

int32_t Decoder::read(uint8_t* buf, uint32_t size, uint32_t* got) {
  *got = 0;
  if (!st_ || st_->method < 0) return kBadArgument;
  return st_->reader.read(buf, size, got, [this](uint8_t* room, uint32_t n, const uint8_t** data, uint32_t* made) {
    return piece(room, n, data, made);
  });
}

uint16_t Decoder::crc() const { return st_ ? st_->crc : 0; }

int32_t Decoder::decode(int method, Input& in, uint32_t packed, uint32_t unpacked, Output& out, uint16_t* crc) {
  if (crc) *crc = 0;
  int32_t rc = begin(method, in, packed, unpacked);
  if (rc < 0) return rc;
  do {
    const uint8_t* data = nullptr;
    uint32_t n = 0;
    rc = piece(nullptr, 0, &data, &n);
    if (n > 0 && out.write(data, n) < 0) rc = kCorruptData;
  } while (rc == kOk);
  if (crc) *crc = st_->crc;
  return rc == kEndOfData ? kOk : rc;
}

int32_t decode_buffer(int method, const uint8_t* in, size_t in_size, uint32_t unpacked, size_t limit,
                      std::vector<uint8_t>* out, uint16_t* crc) {
  if (!out) return kBadArgument;
  out->clear();
  if ((unpacked & 0x7FFFFFFFu) > limit) return kUnsupported;
  MemoryInput input(in, in_size);
  VectorOutput output(*out);
  Decoder d;
  uint32_t packed = static_cast<uint32_t>(std::min<size_t>(in_size, 0x7FFFFFFF));
  return d.decode(method, input, packed, unpacked, output, crc);
}

}  // namespace vx::lzh
