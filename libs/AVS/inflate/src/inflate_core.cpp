#include "vx/inflate_core.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <bit>
#include <new>

#include "vx/readbits.h"

static_assert(std::endian::native == std::endian::little, "the fast loop loads input words little-endian");

namespace vx::inflate {

namespace {

// Table entry kinds.  A literal is told by bit 31 alone; of the others,
// bases have bit 14 clear and bits 12-13 zero, end of block, invalid codes
// and links have bit 14 set, so that the fast loop tells the common kinds
// apart with one bit test each.
enum Op : uint8_t { OP_BASE = 0, OP_LIT = 8, OP_END = 4, OP_LINK = 5, OP_INVALID = 6 };

// A table entry (Code::packed):
//   bits 0-7    bits to drop for the entry: its code bits at this table
//               level, and for a length or distance base its extra bits
//               too (at most 15 + 16, so a shift by the low byte is valid)
//   bit 31      set for a literal: bits 8-15 are its byte (the second byte
//               of the entry, stored without a shift), bits 16-30 are zero,
//               and its code bits are the bits to drop
// the other kinds:
//   bits 8-11   its code bits at this level (a link: the root's)
//   bits 12-14  kind (Op): bit 14 one of the rare kinds
//   bits 15-30  base or code-length symbol; for a link the sub-table's
//               offset (bits 15-26) and index width (27-30)
constexpr unsigned kBitsShift = 8;
constexpr unsigned kKindShift = 12;
constexpr uint32_t kKindMask = uint32_t{7} << kKindShift;
constexpr uint32_t kLiteralBit = uint32_t{1} << 31;
constexpr unsigned kLiteralShift = 8;
constexpr uint32_t kRareBit = uint32_t{OP_END} << kKindShift;
constexpr unsigned kValShift = 15;
constexpr unsigned kLinkOffsetBits = 12;
static_assert((OP_END & OP_LINK & OP_INVALID) == OP_END && (OP_BASE & OP_END) == 0 && OP_INVALID < 8);

constexpr Code make_code(Op op, unsigned bits, unsigned extra, unsigned val) {
  if (op == OP_LIT) return Code{kLiteralBit | (val << kLiteralShift) | bits};
  return Code{(val << kValShift) | (uint32_t{op} << kKindShift) | (bits << kBitsShift) | (bits + extra)};
}
constexpr Code make_link(unsigned root, unsigned width, unsigned offset) {
  return Code{((width << kLinkOffsetBits | offset) << kValShift) | (uint32_t{OP_LINK} << kKindShift) |
              (root << kBitsShift) | root};
}
constexpr bool is_literal(uint32_t e) { return (e & kLiteralBit) != 0; }
inline bool is_op(uint32_t e, Op op) { return (e & (kLiteralBit | kKindMask)) == uint32_t{op} << kKindShift; }
inline unsigned drop_of(uint32_t e) { return e & 0xff; }
inline unsigned bits_of(uint32_t e) { return is_literal(e) ? drop_of(e) : (e >> kBitsShift) & 0x0f; }
inline unsigned literal_of(uint32_t e) { return (e >> kLiteralShift) & 0xff; }
inline unsigned val_of(uint32_t e) { return e >> kValShift; }  // not for literals
inline unsigned extra_of(uint32_t e) { return drop_of(e) - bits_of(e); }
inline unsigned link_offset(uint32_t e) { return (e >> kValShift) & ((1u << kLinkOffsetBits) - 1); }
inline unsigned link_width(uint32_t e) { return e >> (kValShift + kLinkOffsetBits); }

constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class Kind { CodeLens, Lens, Lens64, Dists, Dists64 };

constexpr Code entry_for(Kind kind, unsigned sym, unsigned bits) {
  switch (kind) {
    case Kind::CodeLens:
      return make_code(OP_BASE, bits, 0, sym);
    case Kind::Lens:
    case Kind::Lens64:
      if (sym < 256) return make_code(OP_LIT, bits, 0, sym);
      if (sym == 256) return make_code(OP_END, bits, 0, 0);
      if (sym == 285 && kind == Kind::Lens64) return make_code(OP_BASE, bits, 16, 3);
      if (sym <= 285) return make_code(OP_BASE, bits, kLenExtra[sym - 257], kLenBase[sym - 257]);
      return make_code(OP_INVALID, bits, 0, 0);
    case Kind::Dists:
    case Kind::Dists64:
      if (sym < 30 || (kind == Kind::Dists64 && sym < 32))
        return make_code(OP_BASE, bits, kDistExtra[sym], kDistBase[sym]);
      return make_code(OP_INVALID, bits, 0, 0);
  }
  return make_code(OP_INVALID, bits, 0, 0);
}

// entry_for(kind, sym, 0) of every kind and symbol, for building tables
// without a call and a switch per entry.  with_bits() makes the entry for a
// code of `bits` bits from it: it adds them to the low byte and, but for a
// literal, to bits 8-11 as well.  No field carries: bits 8-11 are 0 in a
// base, and its low byte (the extra bits, at most 16) stays below 16 + 15.
struct EntryBases {
  uint32_t lens[2][288];
  uint32_t dists[2][32];
  uint32_t codelens[19];
};
constexpr EntryBases kEntryBases = [] {
  EntryBases b{};
  for (unsigned s = 0; s < 288; ++s) {
    b.lens[0][s] = entry_for(Kind::Lens, s, 0).packed;
    b.lens[1][s] = entry_for(Kind::Lens64, s, 0).packed;
  }
  for (unsigned s = 0; s < 32; ++s) {
    b.dists[0][s] = entry_for(Kind::Dists, s, 0).packed;
    b.dists[1][s] = entry_for(Kind::Dists64, s, 0).packed;
  }
  for (unsigned s = 0; s < 19; ++s) b.codelens[s] = entry_for(Kind::CodeLens, s, 0).packed;
  return b;
}();
const uint32_t* entry_bases(Kind kind) {
  switch (kind) {
    case Kind::CodeLens:
      return kEntryBases.codelens;
    case Kind::Lens:
      return kEntryBases.lens[0];
    case Kind::Lens64:
      return kEntryBases.lens[1];
    case Kind::Dists:
      return kEntryBases.dists[0];
    case Kind::Dists64:
      return kEntryBases.dists[1];
  }
  return kEntryBases.codelens;
}
constexpr Code with_bits(uint32_t base, unsigned bits) { return Code{base + bits * (is_literal(base) ? 1u : 0x101u)}; }
// with_bits() gives entry_for()'s entry for every kind, symbol and code length.
static_assert([] {
  for (unsigned bits = 1; bits <= 15; ++bits) {
    for (unsigned s = 0; s < 288; ++s)
      for (Kind k : {Kind::Lens, Kind::Lens64})
        if (with_bits(kEntryBases.lens[k == Kind::Lens64][s], bits).packed != entry_for(k, s, bits).packed)
          return false;
    for (unsigned s = 0; s < 32; ++s)
      for (Kind k : {Kind::Dists, Kind::Dists64})
        if (with_bits(kEntryBases.dists[k == Kind::Dists64][s], bits).packed != entry_for(k, s, bits).packed)
          return false;
    for (unsigned s = 0; s < 19; ++s)
      if (with_bits(kEntryBases.codelens[s], bits).packed != entry_for(Kind::CodeLens, s, bits).packed) return false;
  }
  return true;
}());

// The most bits an entry drops: a code of 15 bits and 16 extra bits
// (Deflate64's longest length).  Below 32, so that an entry's low six bits
// are the bits it drops (drop_entry shifts by the whole entry).
constexpr unsigned kMaxEntryDrop = 15 + 16;
static_assert([] {
  for (unsigned bits = 1; bits <= 15; ++bits) {
    for (unsigned s = 0; s < 288; ++s)
      if ((entry_for(Kind::Lens64, s, bits).packed & 0xff) > kMaxEntryDrop) return false;
    for (unsigned s = 0; s < 32; ++s)
      if ((entry_for(Kind::Dists64, s, bits).packed & 0xff) > kMaxEntryDrop) return false;
  }
  return kMaxEntryDrop < 32 && (make_link(15, 0, 0).packed & 0xff) <= kMaxEntryDrop;  // a link: the root's bits
}());

// Bytes with their bits in reverse order.
constexpr auto kReversed = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
    t[i] = static_cast<uint8_t>(r);
  }
  return t;
}();

// Widest root table build_table makes.
constexpr unsigned kMaxRootBits = 11;
// Distance tables always have this many index bits (the fast loop masks
// with a constant), however short the longest distance code.
constexpr unsigned kDistRootBits = 8;
// A link keeps its sub-table's offset in kLinkOffsetBits.
static_assert(Decoder::kLenWideTableMax <= (1u << kLinkOffsetBits) &&
              Decoder::kDistTableMax <= (1u << kLinkOffsetBits));

// Builds a lookup table with `root` index bits and sub-tables for longer
// codes.  Returns false for over-subscribed or (where not allowed)
// incomplete codes and for tables that would exceed `cap` entries.
bool build_table(Kind kind, const uint16_t* lens, unsigned n, unsigned root, Code* table, size_t cap,
                 unsigned* root_out) {
  // The lengths are counted (and the symbols sorted below) in kWays parts
  // of the symbols side by side, each with counts of its own: neighbours
  // mostly have the same length, and each count would otherwise wait for
  // the store of the one before.  The last part takes the rest of n.
  constexpr unsigned kWays = 4;
  const unsigned part = n / kWays;
  uint16_t part_count[kWays][16] = {};  // n is at most 288
  for (unsigned s = 0; s < part; ++s)
    for (unsigned w = 0; w < kWays; ++w) part_count[w][lens[w * part + s]]++;
  for (unsigned s = kWays * part; s < n; ++s) part_count[kWays - 1][lens[s]]++;
  unsigned count[16];
  for (unsigned len = 0; len < 16; ++len) {
    count[len] = 0;
    for (unsigned w = 0; w < kWays; ++w) count[len] += part_count[w][len];
  }
  unsigned max = 15;
  while (max >= 1 && count[max] == 0) --max;
  const bool dist = kind == Kind::Dists || kind == Kind::Dists64;
  if (max == 0) {
    // No codes at all: every lookup is invalid (a block of literals only
    // may have an empty distance code).
    if (!dist) root = 1;
    for (unsigned k = 0; k < (1u << root); ++k) table[k] = make_code(OP_INVALID, 1, 0, 0);
    *root_out = root;
    return true;
  }
  unsigned min = 1;
  while (min < max && count[min] == 0) ++min;
  if (root > max && !dist) root = max;
  if (root < min) root = min;
  if (root > kMaxRootBits) return false;
  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    left <<= 1;
    left -= static_cast<int>(count[len]);
    if (left < 0) return false;  // over-subscribed
  }
  if (left > 0 && (kind == Kind::CodeLens || max != 1)) return false;  // incomplete

  // The symbols sorted by code length, the unused ones (length 0) first,
  // without a branch per symbol: the codes in canonical order are those
  // from sorted[count[0]] to sorted[n - 1].  Each part has places of its
  // own for each length, after those of the parts before it.
  unsigned offs[kWays][16];
  for (unsigned len = 0, at = 0; len < 16; ++len)
    for (unsigned w = 0; w < kWays; ++w) {
      offs[w][len] = at;
      at += part_count[w][len];
    }
  uint16_t sorted[288];
  for (unsigned s = 0; s < part; ++s)
    for (unsigned w = 0; w < kWays; ++w) {
      const unsigned sym = w * part + s;
      sorted[offs[w][lens[sym]]++] = static_cast<uint16_t>(sym);
    }
  for (unsigned s = kWays * part; s < n; ++s) sorted[offs[kWays - 1][lens[s]]++] = static_cast<uint16_t>(s);
  const unsigned total = n;

  const unsigned root_size = 1u << root;
  const uint32_t* const bases = entry_bases(kind);
  if (left > 0) {
    // The one incomplete code allowed: a single code of one bit (total is
    // 1), 0, in every other entry; the rest read as invalid.
    const Code inv = make_code(OP_INVALID, root, 0, 0);
    for (unsigned k = 0; k < root_size; ++k) table[k] = inv;
    for (unsigned idx = 0; idx < root_size; idx += 2) table[idx] = with_bits(bases[sorted[count[0]]], 1);
    *root_out = root;
    return true;
  }

  // A complete code, walked in canonical order (by length, then symbol: as
  // sorted): `code` is the current code read MSB first, which goes up by
  // one for each code and doubles for each length (below 2^len: the code is
  // complete, not over-subscribed, and the walk ends with its last code, all
  // ones).  The table is indexed by the code read LSB first, its len bits
  // reversed, which is looked up apart for each code: a step from one
  // reversed code to the next would be a chain of dependent operations
  // from code to code.
  //
  // The codes of up to root bits repeat every 2^len entries: those of up
  // to len bits fill the first `end` = 2^len entries, which are then copied
  // up to double them for the next length.
  unsigned len = min, code = 0, i = count[0];
  unsigned end = 1u << len;
  const auto reversed = [&] {
    return (kReversed[code & 0xff] << 8 | kReversed[code >> 8]) >> (16 - len);
  };
  for (;;) {
    for (unsigned k = count[len]; k; --k) {
      table[reversed()] = with_bits(bases[sorted[i++]], len);
      if (i == total) {
        for (; end < root_size; end <<= 1) std::memcpy(table + end, table, sizeof(Code) * end);
        *root_out = root;
        return true;
      }
      ++code;
    }
    if (len == root) break;
    std::memcpy(table + end, table, sizeof(Code) * end);
    end <<= 1;
    ++len;
    code <<= 1;
  }

  // The longer codes go to sub-tables, one per root entry they begin with
  // (their low root bits reversed: a run of consecutive codes).  A
  // sub-table is as wide as the longest of its codes takes: the fewest index
  // bits w for which the codes from its first one on, of up to root + w
  // bits, fill 2^w entries (those are its codes, the longer ones come after
  // them).  They fill at least that (the rest of the code space is 2^-root
  // or more from the start of a root entry's run), so w stays within
  // 15 - root.
  const unsigned root_mask = root_size - 1;
  unsigned k = 0;  // codes of len bits left
  do {
    k = count[++len];
    code <<= 1;
  } while (k == 0);
  unsigned prefix = root_size;  // none
  size_t sub = 0, sub_end = root_size;
  for (;;) {
    const unsigned cw = reversed();
    if ((cw & root_mask) != prefix) {
      prefix = cw & root_mask;
      unsigned w = len - root, fill = k;
      while (fill < (1u << w)) {
        ++w;
        fill = (fill << 1) + count[root + w];
      }
      sub = sub_end;
      sub_end = sub + (size_t{1} << w);
      if (sub_end > cap) return false;
      table[prefix] = make_link(root, w, static_cast<unsigned>(sub));
    }
    const Code e = with_bits(bases[sorted[i++]], len - root);
    for (size_t idx = sub + (cw >> root); idx < sub_end; idx += size_t{1} << (len - root)) table[idx] = e;
    if (i == total) break;
    ++code;
    if (--k == 0) {
      do {
        k = count[++len];
        code <<= 1;
      } while (k == 0);
    }
  }
  *root_out = root;
  return true;
}

struct FixedTables {
  Code lens[2][512];
  Code dists[2][1u << kDistRootBits];
  unsigned lenbits[2], distbits[2];
  FixedTables() {
    uint16_t l[288];
    for (unsigned i = 0; i < 144; ++i) l[i] = 8;
    for (unsigned i = 144; i < 256; ++i) l[i] = 9;
    for (unsigned i = 256; i < 280; ++i) l[i] = 7;
    for (unsigned i = 280; i < 288; ++i) l[i] = 8;
    uint16_t d[32];
    for (auto& x : d) x = 5;
    for (int k = 0; k < 2; ++k) {
      build_table(k ? Kind::Lens64 : Kind::Lens, l, 288, 9, lens[k], 512, &lenbits[k]);
      build_table(k ? Kind::Dists64 : Kind::Dists, d, 32, kDistRootBits, dists[k], 1u << kDistRootBits, &distbits[k]);
    }
  }
};

const FixedTables& fixed() {
  static const FixedTables t;
  return t;
}

// ---- the fast loop ----------------------------------------------------------

// Input bytes the fast loop needs at the start of each round: a round
// refills at most twice, each refill loads 8 bytes and advances by at most
// 7, so 16 bytes keep both loads inside the input.
constexpr size_t kFastMinInput = 16;
// Input with which the fast loop runs a round at all, with `bits` (< 64)
// in the bit buffer: its first refill takes the whole bytes that fit, and
// a round then needs kFastMinInput more.  With less it gives them back and
// returns at once.
inline size_t fast_input_needed(unsigned bits) { return kFastMinInput + ((63 - bits) >> 3); }

// Bytes a wide match copy may write past the match's end (then overwritten
// by what follows): the first two 16-byte steps of a match of 3 bytes.
constexpr size_t kMinMatch = 3, kMaxMatch = 258;
constexpr size_t kWideSteps = 3;
constexpr size_t kCopyOvershoot = kWideSteps * 16 - kMinMatch;
// A match reaching back into the history reads it 16 bytes at a time, up to
// 15 bytes past its end.
static_assert(15 <= Decoder::kHistorySlack, "the history's slack covers the reads of a wide copy");

// Output space that lets a round of the fast loop run without looking at
// the space left: three literals, or two and then the longest deflate match
// with the overshoot of its copy.  Longer (Deflate64) matches are
// checked.
constexpr size_t kFastMinOutput = 2 + kMaxMatch + kCopyOvershoot;
// Space behind the caller's output space that lets the fast loop begin a
// round up to its last byte, when it decodes behind the history: a round
// puts at most 2 + kMaxMatch bytes, and what lands past the caller's space
// waits there for the next call.
constexpr size_t kRunOnRoom = kFastMinOutput - 1;

// The most a round drops before it looks up the distance: two literals of
// the root table, then a length code (a link and its sub-table) and 16
// extra bits (Deflate64's longest length).  That fits the 56 bits a refill
// leaves, and the rest of hold's 64 input bits still index the distance
// table.
constexpr unsigned kMaxRoundDrop = 2 * kMaxRootBits + 15 + 16;
static_assert(kMaxRoundDrop <= 56 && 64 - kMaxRoundDrop >= kDistRootBits, "a round's codes fit one refill");
// Output space a round of the tail loop starts with: its literals (at most
// three) are put without looking at the space left; a match is checked.
constexpr size_t kTailMinOutput = 3;

// What the fast loop advances: input, output space and the bit buffer.
struct FastCursor {
  const uint8_t* next;
  size_t have;  // input bytes at next
  uint8_t* put;
  size_t left;  // output space at put
  uint64_t hold;
  unsigned bits;  // valid bits in hold, the lowest first; above them hold is 0
};

// What it only reads: the current block's tables, the history and its
// limits.
struct FastTables {
  const Code* lencode;
  const Code* distcode;
  unsigned lenbits;          // the distance table's are kDistRootBits
  uint32_t dmax;             // largest distance the stream allows
  uint32_t whave;            // bytes of history
  size_t own_from;           // output from which every distance a code can give is
                             // allowed and lies in this call's output (or SIZE_MAX)
  const uint8_t* hist_end;   // they end here, Decoder::kHistorySlack readable bytes follow
  const uint8_t* out_start;  // output of this call starts here (== hist_end when joined)
};

enum class FastExit {
  kMargin,            // fewer than kFastMinInput input bytes or too little output space left
  kEndOfBlock,        // the end-of-block code was read
  kMatch,             // a match longer than the space left: *length and *dist are set
  kBadLiteralLength,  // an invalid literal/length code
  kBadDistance,       // an invalid distance code
  kTooFarBack,        // a distance beyond dmax or beyond the history and output
};

inline uint32_t entry(const Code* table, uint64_t index) { return table[index].packed; }
inline uint64_t low_bits(uint64_t v, unsigned n) { return v & ((uint64_t{1} << n) - 1); }

// Finds the next code of `table` (`root` index bits) in the `bits` valid
// bits of hold, which is clear above them.  False: they do not hold the
// whole code yet.  Otherwise *e is its entry and *taken the bits of its code
// at both table levels (not its extra bits).
[[gnu::always_inline]] inline bool find_code(const Code* table, unsigned root, uint64_t hold, unsigned bits,
                                             uint32_t* e, unsigned* taken) {
  uint32_t here = entry(table, low_bits(hold, root));
  if (bits_of(here) > bits) return false;
  unsigned used = 0;
  if (is_op(here, OP_LINK)) {
    used = bits_of(here);
    here = entry(table, link_offset(here) + low_bits(hold >> used, link_width(here)));
    if (used + bits_of(here) > bits) return false;
  }
  *e = here;
  *taken = used + bits_of(here);
  return true;
}

// The same for the fast loop, which is built twice: kBmi2, for processors
// with BMI2, takes the bits with one bzhi (the compiler does not always
// find it within the loop).
template <bool kBmi2>
[[gnu::always_inline]] inline uint64_t low_bits(uint64_t v, unsigned n) {
#if defined(__x86_64__)
  if constexpr (kBmi2) {
    uint64_t r;
    asm("bzhi %2, %1, %0" : "=r"(r) : "r"(v), "r"(uint64_t{n}));
    return r;
  }
#endif
  return low_bits(v, n);
}

// The extra bits of a length or distance base entry e, read from v, which
// starts with the entry's code.  A base has zero kind bits, so the low six
// bits of e >> kBitsShift are its code bits (and a shift takes no more).
template <bool kBmi2>
[[gnu::always_inline]] inline uint32_t extra_value(uint64_t v, uint32_t e) {
  return static_cast<uint32_t>(low_bits<kBmi2>(v, drop_of(e)) >> ((e >> kBitsShift) & 63));
}

// Drops the bits of entry e (code and extra bits) from the bit buffer.
// With BMI2 the shift counts by the entry's low six bits, which are the bits
// to drop (kMaxEntryDrop): shrx itself takes only those six, so the compiler
// shifts by the entry as it was loaded.  The shift then waits for the load
// only, not for the low byte picked out first for `bits`: in a match round
// that is one operation less on the chain from one entry to the next
// (length entry, shift, distance entry, shift, next entry).
template <bool kBmi2>
[[gnu::always_inline]] inline void drop_entry(uint32_t e, uint64_t& hold, unsigned& bits) {
  hold >>= kBmi2 ? (e & 63) : drop_of(e);
  bits -= drop_of(e);
}

// Puts the literal of entry e and looks up the entry that follows it in the
// table lc of lbits index bits.
template <bool kBmi2>
[[gnu::always_inline]] inline void put_literal(uint32_t& e, uint64_t& hold, unsigned& bits, uint8_t*& put,
                                               const Code* lc, unsigned lbits) {
  drop_entry<kBmi2>(e, hold, bits);
  *put++ = static_cast<uint8_t>(e >> kLiteralShift);
  e = entry(lc, low_bits<kBmi2>(hold, lbits));
}

// Copies len bytes from dist bytes back, both inside the output.  room:
// kCopyOvershoot bytes past the end may be written.
[[gnu::always_inline]] inline void copy_back(uint8_t* put, size_t len, size_t dist, bool room) {
  const uint8_t* from = put - dist;
  uint8_t* const end = put + len;
  if (room && dist >= 16) {
    // kWideSteps steps whatever the length, the rest in a loop: most
    // matches are shorter, and the branch to the loop then goes the same way.
    for (size_t i = 0; i < kWideSteps * 16; i += 16) std::memcpy(put + i, from + i, 16);
    if (len > kWideSteps * 16) {
      put += kWideSteps * 16;
      from += kWideSteps * 16;
      do {
        std::memcpy(put, from, 16);
        put += 16;
        from += 16;
      } while (put < end);
    }
  } else if (room && dist >= 8) {
    do {
      std::memcpy(put, from, 8);
      put += 8;
      from += 8;
    } while (put < end);
  } else if (room && dist == 1) {
    // A run of one byte, 8 at a time.
    const uint64_t run = *from * uint64_t{0x0101010101010101};
    do {
      std::memcpy(put, &run, 8);
      put += 8;
    } while (put < end);
  } else if (room) {
    // A pattern of 2 to 7 bytes: each step reads the 8 bytes dist back (of
    // which the first dist are final) and advances by dist, at most 7 past
    // the end.
    do {
      uint64_t w;
      std::memcpy(&w, put - dist, 8);
      std::memcpy(put, &w, 8);
      put += dist;
    } while (put < end);
  } else {
    // The exact copy, near the end of the output space.
    while (put < end) *put++ = *from++;
  }
}

// Copies a match whose source begins back = dist - produced bytes before
// this call's output, in the history ending at hist_end, and may run on
// into the output.  room: the 16-byte steps may read up to 15 bytes past
// the history's end (its slack) and write up to 15 bytes past put + n; the
// rest of the match overwrites those, or they fall in the kCopyOvershoot
// bytes past its end.
[[gnu::always_inline]] inline void copy_from_window(uint8_t* put, size_t len, size_t dist, size_t back,
                                                    const uint8_t* hist_end, bool room) {
  const size_t n = std::min(back, len);
  const uint8_t* from = hist_end - back;
  if (room) {
    for (size_t i = 0; i < n; i += 16) std::memcpy(put + i, from + i, 16);
  } else {
    std::memcpy(put, from, n);
  }
  if (len > n) copy_back(put + n, len - n, dist, room);
}

// Decodes literals and matches of a Huffman block while whole codes are
// sure to be in the input.  The loop runs while at least kFastMinOutput
// bytes of space are left, or with kTail, for the end of the output space,
// while kTailMinOutput are: then each match is checked against the space
// left, copied wide where kCopyOvershoot bytes follow it, exactly where
// fewer do.  kChecked: every distance is
// checked against dmax and the history, and (unless kJoined: the output
// goes straight behind the history, out_start == hist_end) a match may be
// copied from the history; the loop without kChecked runs from own_from
// on, where neither can happen, and the one with it (but for kTail) stops
// there.
//
// Entry: at least kFastMinInput input bytes and at least kTailMinOutput
// bytes of output space; c.bits < 64 with hold clear above them; the tables are those of
// the current block.
//
// Exit: every code read is complete (no code is ever split off to the
// careful loop).  Whole bytes read ahead are given back to the input, so
// c.bits < 8 (unless no more than the bits held on entry were used) and
// hold is clear above them; next/have and put/left have
// advanced together with what was consumed and written.  Every match that
// fits the space left is copied here, from the output or from the history
// window; a longer one exits with kMatch and its length and distance, for
// the MATCH state to copy.  Nothing was written past put + left: a wide
// copy overshoots only where kCopyOvershoot bytes of space follow the match.
//
// The bit buffer: a refill loads 8 bytes, so all 64 bits of hold are input
// bits although only 56 to 63 are counted in `bits` (the next refill puts
// the same bytes in the same places).  After dropping d bits, the lowest
// 64 - d bits are still input: that is what lets the loop look up the next
// literal/length entry before the refill, as soon as a code is done (the
// most a round drops before that look-up is two literals of the root table
// and a literal of a sub-table, 37 bits, leaving 27 >= lenbits; before the
// distance's look-up, kMaxRoundDrop).
//
// Always inlined into the two entry points below, one of them compiled for
// processors with BMI2 (shifts and masks by a register in one instruction).
template <bool kTail, bool kChecked, bool kJoined, bool kBmi2>
[[gnu::always_inline]] inline FastExit fast_loop(FastCursor& c, const FastTables& t, uint32_t* length,
                                                 uint32_t* distance) {
  const uint8_t* next = c.next;
  uint8_t* put = c.put;
  uint8_t* const out_end = c.put + c.left;
  const uint8_t* const in_last = c.next + c.have - kFastMinInput;  // a round may start up to here
  uint64_t hold = c.hold;
  unsigned bits = c.bits;
  // Copies of what the loop reads from t: a byte stored to the output may
  // alias anything, so a field read through t would be loaded again after
  // every store.
  const Code* const lc = t.lencode;
  const Code* const dc = t.distcode;
  const unsigned lbits = t.lenbits;
  const uint32_t dmax = t.dmax;
  const size_t whave = t.whave;
  const uint8_t* const out_start = t.out_start;
  const uint8_t* const hist_end = t.hist_end;
  // A round may start before out_stop.
  uint8_t* out_stop = out_end - ((kTail ? kTailMinOutput : kFastMinOutput) - 1);
  if (!kTail && kChecked) {
    const size_t produced = static_cast<size_t>(put - out_start);
    if (t.own_from - produced < static_cast<size_t>(out_stop - put)) out_stop = put + (t.own_from - produced);
  }
  FastExit exit = FastExit::kMargin;
  // Each round begins with a refill and e, the entry for the lowest bits;
  // the first is looked up after a refill of its own.
  uint32_t e = 0;
  if (next <= in_last && put < out_stop) {
    next += vx::bits::refill_lsb_word(hold, bits, next);
    e = entry(lc, low_bits<kBmi2>(hold, lbits));
  }
  while (next <= in_last && put < out_stop) {
    // The refill leaves 56 to 63 bits: enough for three literals, or for a
    // literal, a length code and its extra bits.  The literal tests are
    // marked likely so that three literals lie in one straight run of code
    // with one taken branch (the compiler otherwise jumps to each).
    next += vx::bits::refill_lsb_word(hold, bits, next);
    if (e & kLiteralBit) [[likely]] {
      put_literal<kBmi2>(e, hold, bits, put, lc, lbits);
      if (e & kLiteralBit) [[likely]] {
        put_literal<kBmi2>(e, hold, bits, put, lc, lbits);
        if (e & kLiteralBit) [[likely]] {
          put_literal<kBmi2>(e, hold, bits, put, lc, lbits);
          continue;
        }
      }
      // The refill left at least 56 bits, two literals of the root table
      // (a longer literal code ends its round below) took at most
      // 2 * kMaxRootBits: a length code and its extra bits are in.
    }
    if (e & kRareBit) [[unlikely]] {
      if (is_op(e, OP_LINK)) {
        drop_entry<kBmi2>(e, hold, bits);
        e = entry(lc, link_offset(e) + low_bits<kBmi2>(hold, link_width(e)));
        if (e & kLiteralBit) {
          put_literal<kBmi2>(e, hold, bits, put, lc, lbits);
          continue;
        }
      }
      if (e & kRareBit) {
        drop_entry<kBmi2>(e, hold, bits);
        exit = is_op(e, OP_END) ? FastExit::kEndOfBlock : FastExit::kBadLiteralLength;
        break;
      }
    }
    // Code and extra bits leave together.  The distance entry is looked up
    // before the refill (at most kMaxRoundDrop bits were dropped); its code
    // and extra bits come after.
    const uint32_t len = val_of(e) + extra_value<kBmi2>(hold, e);
    drop_entry<kBmi2>(e, hold, bits);
    e = entry(dc, low_bits(hold, kDistRootBits));
    next += vx::bits::refill_lsb_word(hold, bits, next);
    if (e & kRareBit) {
      if (is_op(e, OP_LINK)) {
        drop_entry<kBmi2>(e, hold, bits);
        e = entry(dc, link_offset(e) + low_bits<kBmi2>(hold, link_width(e)));
      }
      if (e & kRareBit) {
        drop_entry<kBmi2>(e, hold, bits);
        exit = FastExit::kBadDistance;
        break;
      }
    }
    const uint32_t dist = val_of(e) + extra_value<kBmi2>(hold, e);
    drop_entry<kBmi2>(e, hold, bits);
    // The next round's first entry, looked up while the match is copied
    // (at most 29 of the refill's 64 bits have been dropped).
    e = entry(lc, low_bits<kBmi2>(hold, lbits));
    const size_t produced = static_cast<size_t>(put - out_start);
    if (kChecked && (dist > dmax || dist > whave + produced)) {
      exit = FastExit::kTooFarBack;
      break;
    }
    const bool from_output = !kChecked || kJoined || dist <= produced;
    if (!kTail && len <= kMaxMatch) {
      // Unchecked, a round starts with kFastMinOutput bytes of space: a
      // match of deflate's longest length or less fits with the overshoot.
      if (from_output) copy_back(put, len, dist, true);
      else copy_from_window(put, len, dist, dist - produced, hist_end, true);
    } else {
      const size_t left = static_cast<size_t>(out_end - put);
      if (len > left) {
        *length = len;
        *distance = dist;
        exit = FastExit::kMatch;
        break;
      }
      if (left - len >= kCopyOvershoot) {
        if (from_output) copy_back(put, len, dist, true);
        else copy_from_window(put, len, dist, dist - produced, hist_end, true);
      } else {
        if (from_output) copy_back(put, len, dist, false);
        else copy_from_window(put, len, dist, dist - produced, hist_end, false);
      }
    }
    put += len;
  }
  // Give back whole bytes read ahead, but none from before c.next: the
  // bits held on entry may be 8 or more (a call that began waiting for the
  // rest of a code), and when the first refill leaves too little input for
  // a round, the bytes taken are fewer than the whole bytes held.
  const unsigned back = std::min<unsigned>(bits >> 3, static_cast<unsigned>(next - c.next));
  next -= back;
  bits -= back * 8;
  hold &= (uint64_t{1} << bits) - 1;
  c = FastCursor{next, c.have - static_cast<size_t>(next - c.next), put, static_cast<size_t>(out_end - put), hold,
                 bits};
  return exit;
}

// The loops start on a 64-byte boundary: where within a cache line the
// loop's branches fall otherwise depends on what is linked before it, and
// the same code ran a few percent slower at some offsets.
template <bool kTail, bool kChecked, bool kJoined>
[[gnu::noinline, gnu::aligned(64)]] FastExit decode_fast_loop(FastCursor& c, const FastTables& t, uint32_t* length,
                                                              uint32_t* distance) {
  return fast_loop<kTail, kChecked, kJoined, false>(c, t, length, distance);
}

#if defined(__x86_64__)
template <bool kTail, bool kChecked, bool kJoined>
[[gnu::noinline, gnu::aligned(64), gnu::target("bmi2")]] FastExit decode_fast_loop_bmi2(FastCursor& c,
                                                                                        const FastTables& t,
                                                                                        uint32_t* length,
                                                                                        uint32_t* distance) {
  return fast_loop<kTail, kChecked, kJoined, true>(c, t, length, distance);
}

bool have_bmi2() {
  static const bool bmi2 = (__builtin_cpu_init(), __builtin_cpu_supports("bmi2"));
  return bmi2;
}
#endif

template <bool kTail, bool kChecked, bool kJoined>
FastExit decode_fast_loop_here(FastCursor& c, const FastTables& t, uint32_t* length, uint32_t* distance) {
#if defined(__x86_64__)
  if (have_bmi2()) return decode_fast_loop_bmi2<kTail, kChecked, kJoined>(c, t, length, distance);
#endif
  return decode_fast_loop<kTail, kChecked, kJoined>(c, t, length, distance);
}

// The checked loop before own_from, the unchecked one from there on, and
// the tail loop (checked only before own_from) near the end of the output
// space.
// room: the last `room` bytes of c.left lie past the caller's output space
// (then no round begins in them, and the tail loop is not wanted).
template <bool kJoined>
FastExit decode_fast(FastCursor& c, const FastTables& t, size_t room, uint32_t* length, uint32_t* distance) {
  FastExit exit = FastExit::kMargin;
  if (c.left >= kFastMinOutput && static_cast<size_t>(c.put - t.out_start) < t.own_from)
    exit = decode_fast_loop_here<false, true, kJoined>(c, t, length, distance);
  if (exit == FastExit::kMargin && c.have >= fast_input_needed(c.bits) && c.left >= kFastMinOutput &&
      static_cast<size_t>(c.put - t.out_start) >= t.own_from)
    exit = decode_fast_loop_here<false, false, true>(c, t, length, distance);
  if (exit == FastExit::kMargin && c.have >= fast_input_needed(c.bits) && c.left >= kTailMinOutput + room) {
    if (static_cast<size_t>(c.put - t.out_start) < t.own_from)
      exit = decode_fast_loop_here<true, true, kJoined>(c, t, length, distance);
    else exit = decode_fast_loop_here<true, false, true>(c, t, length, distance);
  }
  return exit;
}

inline uint32_t swap32(uint64_t v) {
  uint32_t x = static_cast<uint32_t>(v);
  return (x >> 24) | ((x >> 8) & 0xff00u) | ((x << 8) & 0xff0000u) | (x << 24);
}

}  // namespace

uint32_t adler32(uint32_t adler, const uint8_t* data, size_t len) {
  constexpr uint32_t kBase = 65521;
  constexpr size_t kNmax = 5552;
  uint32_t a = adler & 0xffff, b = adler >> 16;
  while (len) {
    size_t n = std::min(len, kNmax);
    len -= n;
    while (n--) {
      a += *data++;
      b += a;
    }
    a %= kBase;
    b %= kBase;
  }
  return (b << 16) | a;
}

Decoder::Decoder(uint32_t flags) : flags_(flags) { reset(false); }

void Decoder::set_flags(uint32_t flags) {
  bool size_changed = ((flags ^ flags_) & kFlagDeflate64) != 0;
  flags_ = flags;
  if (size_changed) {
    wsize_ = whave_ = 0;
    wend_ = wcap_ = 0;
    pending_ = 0;
  }
  reset(!size_changed);
}

void Decoder::set_window(uint8_t* window, size_t size) {
  if (window == ext_window_ && size == ext_window_size_) return;  // the same memory: the history stays
  ext_window_ = window;
  ext_window_size_ = size;
  if (wsize_ == 0) return;  // no buffer yet: set up where it is first needed
  if (whave_ == 0 && pending_ == 0) {
    wsize_ = 0;  // nothing to carry: set up afresh
    wend_ = wcap_ = 0;
    return;
  }
  if (!move_history()) {
    mode_ = MEM;
    wsize_ = whave_ = 0;
    wend_ = wcap_ = 0;
    pending_ = 0;
  }
}

bool Decoder::take_back(Stream& s, size_t n) {
  if (n > whave_ || pending_ + n > window_size() || n > s.total_out) return false;
  wend_ -= n;
  whave_ -= static_cast<uint32_t>(n);
  pending_ += n;
  s.total_out -= n;
  return true;
}

void Decoder::abandon(const char* why) {
  bad(why);
  pending_ = 0;
}

void Decoder::reset(bool keep_history) {
  mode_ = HEAD;
  last_ = false;
  wrap_ = !(flags_ & kFlagRaw);
  dmax_ = static_cast<uint32_t>(window_size());
  check_ = 1;
  msg_ = nullptr;
  hold_ = 0;
  bits_ = 0;
  length_ = offset_ = 0;
  extra_ = 0;
  lencode_ = distcode_ = nullptr;
  pending_ = 0;
  if (!keep_history) {
    whave_ = 0;
    wend_ = 0;
  }
}

int Decoder::bad(const char* why) {
  msg_ = why;
  mode_ = BAD;
  return kDataError;
}

bool Decoder::set_up_window() {
  const size_t size = history_buffer_size();
  if (ext_window_ && ext_window_size_ >= size) {
    window_ = ext_window_;
    wcap_ = ext_window_size_ - kHistorySlack;
  } else {
    if (!own_buffer(size)) return false;
    window_ = own_window_.get();
    wcap_ = own_window_size_ - kHistorySlack;
  }
  wsize_ = static_cast<uint32_t>(window_size());
  wend_ = whave_ = 0;
  pending_ = 0;
  return true;
}

// An own buffer of at least `size` bytes (the one there is, or a new one).
bool Decoder::own_buffer(size_t size) {
  if (own_window_size_ >= size) return true;
  // Zeroed: the match copy may read the slack before anything was put there.
  own_window_.reset(new (std::nothrow) uint8_t[size]());
  own_window_size_ = own_window_ ? size : 0;
  return own_window_ != nullptr;
}

// After a change of the caller's window: the history and the output held
// back move to the front of the buffer that the new window gives (the
// caller's memory or our own), unless they already lie in it and fit.
bool Decoder::move_history() {
  const size_t size = history_buffer_size();
  uint8_t* to;
  size_t cap;
  if (ext_window_ && ext_window_size_ >= size) {
    to = ext_window_;
    cap = ext_window_size_ - kHistorySlack;
  } else {
    // Our own buffer is large enough whenever it is the one in use.
    if (window_ != own_window_.get() && !own_buffer(size)) return false;
    to = own_window_.get();
    cap = own_window_size_ - kHistorySlack;
  }
  // whave_ <= wsize_ and pending_ <= wsize_ (take_back), so both fit a
  // buffer of history_buffer_size().
  if (to != window_ || wend_ + pending_ > cap) {
    std::memmove(to, window_ + wend_ - whave_, whave_ + pending_);
    wend_ = whave_;
  }
  window_ = to;
  wcap_ = cap;
  return true;
}

// Makes room for n bytes behind the history (wend_ + n <= wcap_), the
// pending output among them, sliding its last `keep` bytes and the pending
// output to the front of the buffer if need be; an own buffer still of the
// first size grows once first.  False, with nothing slid, when keep + n
// bytes do not fit the buffer (keep + n <= 2 * wsize_ always do).  whave_
// is left to the caller.  The check is inline (every call of a stream of
// small pieces makes it), the slide is not.
inline bool Decoder::make_room(size_t n, size_t keep) { return wend_ + n <= wcap_ || slide(n, keep); }

// make_room() when the room behind the history is too short.
bool Decoder::slide(size_t n, size_t keep) {
  const size_t move = keep + pending_;
  const size_t grown = kHistoryGrowth * wsize_ + kHistorySlack;
  if (window_ == own_window_.get() && own_window_size_ < grown) {
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[grown]());
    if (bigger) {
      std::memcpy(bigger.get(), window_ + wend_ - keep, move);
      own_window_ = std::move(bigger);
      own_window_size_ = grown;
      window_ = own_window_.get();
      wcap_ = grown - kHistorySlack;
      wend_ = keep;
    }
  }
  if (keep + n > wcap_) return false;
  if (wend_ != keep) {
    std::memmove(window_, window_ + wend_ - keep, move);
    wend_ = keep;
  }
  return true;
}

// Appends the last `copy` bytes before `end` to the history.
bool Decoder::update_window(const uint8_t* end, size_t copy) {
  if (wsize_ == 0 && !set_up_window()) return false;
  if (copy >= wsize_) {
    std::memcpy(window_, end - wsize_, wsize_);
    wend_ = whave_ = wsize_;
    return true;
  }
  if (wend_ + copy > wcap_) {
    // Only the history that stays within the window after this append.
    const size_t keep = std::min<size_t>(whave_, wsize_ - copy);
    make_room(copy, keep);
    whave_ = static_cast<uint32_t>(keep);
  }
  std::memcpy(window_ + wend_, end - copy, copy);
  wend_ += copy;
  whave_ = static_cast<uint32_t>(std::min<size_t>(whave_ + copy, wsize_));
  return true;
}

bool Decoder::build_dynamic_tables() {
  Code* lt = codes_;
  Code* dt = codes_ + kLenWideTableMax;
  bool d64 = flags_ & kFlagDeflate64;
  if (!build_table(d64 ? Kind::Lens64 : Kind::Lens, lens_, nlen_, 11, lt, kLenWideTableMax, &lenbits_) &&
      !build_table(d64 ? Kind::Lens64 : Kind::Lens, lens_, nlen_, 10, lt, kLenTableMax, &lenbits_) &&
      !build_table(d64 ? Kind::Lens64 : Kind::Lens, lens_, nlen_, 9, lt, kLenTableMax, &lenbits_))
    return false;
  if (!build_table(d64 ? Kind::Dists64 : Kind::Dists, lens_ + nlen_, ndist_, kDistRootBits, dt, kDistTableMax,
                   &distbits_))
    return false;
  lencode_ = lt;
  distcode_ = dt;
  return true;
}

int Decoder::run(Stream& s) {
  const size_t w = window_size();
  if (s.avail_out <= w) return run_part(s, 0, true);
  // The first window hands out what is pending and decodes no further.
  const size_t rest = s.avail_out - w;
  s.avail_out = w;
  const int ret = run_part(s, 0, false);
  if (ret != kProgress || s.avail_out) {
    s.avail_out += rest;
    return ret;
  }
  s.avail_out = rest;
  const int more = run_part(s, w, false);
  return more == kNoProgress ? kProgress : more;  // the first window was output
}

// Decodes into s.  behind: the bytes just before s.next_out hold the
// output's last `behind` bytes, written by this run, which left a full
// window of history: matches reaching that far back copy from the caller's
// buffer.  run_on: the fast loop may decode up to kRunOnRoom bytes past
// the output space when it decodes behind the history (pending_).
int Decoder::run_part(Stream& s, size_t behind, bool run_on) {
  const uint8_t* next = s.next_in;
  size_t have = s.avail_in;
  size_t left = s.avail_out;
  if (left == 0 && pending_) return kNoProgress;
  // Output space of at most a window is decoded straight behind the
  // history and copied out on leaving: each call then copies its output
  // once (as it would into the history anyway), and no match has to be
  // pieced together from the history and the caller's buffer.  Output
  // pending from the call before is this call's first (pending_ is 0 when
  // not joined: run() never leaves any before a larger call's second part).
  const bool joined = left > 0 && left <= window_size() && (wsize_ || set_up_window());
  size_t room = 0;  // past the caller's space, for the fast loop only
  if (joined) {
    if (run_on && left > pending_ && make_room(left + kRunOnRoom, whave_)) room = kRunOnRoom;
    else make_room(std::max(left, pending_), whave_);
  }
  uint8_t* const out_start = joined ? window_ + wend_ : s.next_out;
  uint8_t* put = out_start + pending_;
  uint8_t* const out_end = out_start + s.avail_out;  // the caller's space ends here
  uint8_t* check_from = put;                         // output not yet folded into the Adler-32
  uint64_t hold = hold_;
  unsigned bits = bits_;
  int ret = kProgress;
  const bool d64 = flags_ & kFlagDeflate64;
  const bool want_check = wrap_ && !(flags_ & kFlagNoCheck);
  if (pending_ > left) goto leave;
  left -= pending_;

#define PULLBYTE()                                  \
  do {                                              \
    if (have == 0) goto leave;                      \
    --have;                                         \
    hold |= static_cast<uint64_t>(*next++) << bits; \
    bits += 8;                                      \
  } while (0)
#define NEEDBITS(n)                                     \
  do {                                                  \
    while (bits < static_cast<unsigned>(n)) PULLBYTE(); \
  } while (0)
#define BITS(n) static_cast<unsigned>(hold & ((uint64_t{1} << (n)) - 1))
#define DROPBITS(n)                   \
  do {                                \
    hold >>= (n);                     \
    bits -= static_cast<unsigned>(n); \
  } while (0)
// Adds the extra_ bits of a length or distance to it.
#define ADDEXTRA(to)        \
  do {                      \
    if (extra_) {           \
      NEEDBITS(extra_);     \
      (to) += BITS(extra_); \
      DROPBITS(extra_);     \
    }                       \
  } while (0)
#define BYTEBITS()     \
  do {                 \
    hold >>= bits & 7; \
    bits -= bits & 7;  \
  } while (0)

  for (;;) {
    switch (mode_) {
      case HEAD: {
        if (!wrap_) {
          mode_ = TYPEDO;
          break;
        }
        NEEDBITS(16);
        unsigned b0 = BITS(8), b1 = (hold >> 8) & 0xff;
        if (((b0 << 8) + b1) % 31) {
          ret = bad("incorrect header check");
          goto leave;
        }
        if ((b0 & 0x0f) != 8) {
          ret = bad("unknown compression method");
          goto leave;
        }
        unsigned wbits = (b0 >> 4) + 8;
        if (wbits > (d64 ? 16u : 15u)) {
          ret = bad("invalid window size");
          goto leave;
        }
        dmax_ = 1u << wbits;
        check_ = 1;
        DROPBITS(16);
        mode_ = (b1 & 0x20) ? DICTID : TYPE;
        break;
      }
      case DICTID:
        NEEDBITS(32);
        check_ = swap32(hold);
        DROPBITS(32);
        mode_ = DICT;
        [[fallthrough]];
      case DICT:
        ret = kNeedDict;
        goto leave;
      case TYPE:
      case TYPEDO: {
        if (last_) {
          BYTEBITS();
          mode_ = CHECK;
          break;
        }
        NEEDBITS(3);
        last_ = BITS(1);
        unsigned type = (hold >> 1) & 3;
        DROPBITS(3);
        if (flags_ & kFlagAltBlockTypes) {
          if (type == 0) {
            mode_ = STORED;
          } else if (type == 1) {
            mode_ = TABLE;
          } else {
            ret = bad("invalid block type");
            goto leave;
          }
        } else if (type == 0) {
          mode_ = STORED;
        } else if (type == 1) {
          const FixedTables& f = fixed();
          lencode_ = f.lens[d64];
          distcode_ = f.dists[d64];
          lenbits_ = f.lenbits[d64];
          distbits_ = f.distbits[d64];
          mode_ = LEN;
        } else if (type == 2) {
          mode_ = TABLE;
        } else {
          ret = bad("invalid block type");
          goto leave;
        }
        break;
      }
      case STORED:
        BYTEBITS();
        if (flags_ & kFlagShortStored) {
          NEEDBITS(16);
          length_ = BITS(16);
          DROPBITS(16);
        } else {
          NEEDBITS(32);
          if ((hold & 0xffff) != (((hold >> 16) & 0xffff) ^ 0xffff)) {
            ret = bad("invalid stored block lengths");
            goto leave;
          }
          length_ = BITS(16);
          DROPBITS(32);
        }
        mode_ = COPY;
        [[fallthrough]];
      case COPY:
        if (length_) {
          size_t copy = std::min<size_t>({length_, have, left});
          if (copy == 0) goto leave;
          std::memcpy(put, next, copy);
          have -= copy;
          next += copy;
          left -= copy;
          put += copy;
          length_ -= static_cast<uint32_t>(copy);
          break;
        }
        mode_ = TYPE;
        break;
      case TABLE:
        NEEDBITS(14);
        nlen_ = BITS(5) + 257;
        DROPBITS(5);
        ndist_ = BITS(5) + 1;
        DROPBITS(5);
        ncode_ = BITS(4) + 4;
        DROPBITS(4);
        if (nlen_ > 286 || ndist_ > (d64 ? 32u : 30u)) {
          ret = bad("too many length or distance symbols");
          goto leave;
        }
        have_ = 0;
        mode_ = LENLENS;
        [[fallthrough]];
      case LENLENS: {
        while (have_ < ncode_) {
          NEEDBITS(3);
          lens_[kOrder[have_++]] = static_cast<uint16_t>(BITS(3));
          DROPBITS(3);
        }
        while (have_ < 19) lens_[kOrder[have_++]] = 0;
        Code* ct = codes_ + kLenWideTableMax + kDistTableMax;
        if (!build_table(Kind::CodeLens, lens_, 19, 7, ct, kCodeLenTableMax, &lenbits_)) {
          ret = bad("invalid code lengths set");
          goto leave;
        }
        lencode_ = ct;
        have_ = 0;
        mode_ = CODELENS;
        [[fallthrough]];
      }
      case CODELENS: {
        if (have >= 8 && have_ < nlen_ + ndist_) {
          // While eight input bytes remain, whole words top up the bit
          // buffer: a code-length code (at most 7 bits: its table, of at
          // most 7 index bits, has no links) and the extra bits of a repeat
          // (at most 7) take at most 14 of the 56 bits a refill leaves.
          // Anything unusual (an invalid code, a repeat with nothing before
          // it or past the end) is left to the loop below, which reports it.
          // The whole bytes read ahead are given back at the end (those
          // taken here only), so that hold is clear above `bits` again.
          const uint8_t* const from = next;
          const unsigned total = nlen_ + ndist_;
          while (have_ < total && have >= 8) {
            if (bits < 14) {
              const unsigned take = vx::bits::refill_lsb_word(hold, bits, next);
              next += take;
              have -= take;
            }
            const uint32_t here = entry(lencode_, low_bits(hold, lenbits_));
            if (!is_op(here, OP_BASE)) break;
            const unsigned sym = val_of(here);
            unsigned taken = drop_of(here);
            if (sym < 16) {
              hold >>= taken;
              bits -= taken;
              lens_[have_++] = static_cast<uint16_t>(sym);
              continue;
            }
            uint16_t len = 0;
            unsigned copy;
            if (sym == 16) {
              if (have_ == 0) break;
              len = lens_[have_ - 1];
              copy = 3 + static_cast<unsigned>((hold >> taken) & 3);
              taken += 2;
            } else if (sym == 17) {
              copy = 3 + static_cast<unsigned>((hold >> taken) & 7);
              taken += 3;
            } else {
              copy = 11 + static_cast<unsigned>((hold >> taken) & 127);
              taken += 7;
            }
            if (have_ + copy > total) break;
            hold >>= taken;
            bits -= taken;
            while (copy--) lens_[have_++] = len;
          }
          const unsigned back = std::min<unsigned>(bits >> 3, static_cast<unsigned>(next - from));
          next -= back;
          have += back;
          bits -= back * 8;
          hold &= (uint64_t{1} << bits) - 1;
        }
        while (have_ < nlen_ + ndist_) {
          uint32_t here;
          unsigned taken;
          while (!find_code(lencode_, lenbits_, hold, bits, &here, &taken)) PULLBYTE();
          if (is_op(here, OP_INVALID)) {
            ret = bad("invalid code lengths set");
            goto leave;
          }
          if (val_of(here) < 16) {
            DROPBITS(taken);
            lens_[have_++] = val_of(here);
            continue;
          }
          unsigned len = 0, copy;
          if (val_of(here) == 16) {
            NEEDBITS(taken + 2);
            DROPBITS(taken);
            if (have_ == 0) {
              ret = bad("invalid bit length repeat");
              goto leave;
            }
            len = lens_[have_ - 1];
            copy = 3 + BITS(2);
            DROPBITS(2);
          } else if (val_of(here) == 17) {
            NEEDBITS(taken + 3);
            DROPBITS(taken);
            copy = 3 + BITS(3);
            DROPBITS(3);
          } else {
            NEEDBITS(taken + 7);
            DROPBITS(taken);
            copy = 11 + BITS(7);
            DROPBITS(7);
          }
          if (have_ + copy > nlen_ + ndist_) {
            ret = bad("invalid bit length repeat");
            goto leave;
          }
          while (copy--) lens_[have_++] = static_cast<uint16_t>(len);
        }
        if (lens_[256] == 0) {
          ret = bad("invalid code -- missing end-of-block");
          goto leave;
        }
        if (!build_dynamic_tables()) {
          ret = bad("invalid literal/lengths or distances set");
          goto leave;
        }
        mode_ = LEN;
        [[fallthrough]];
      }
      case LEN: {
        if (have >= fast_input_needed(bits) && left >= (room ? 1 : kTailMinOutput)) {
          FastCursor cur{next, have, put, left + room, hold, bits};
          // Once whave_ + produced reaches a window, every distance is
          // within reach (unless the stream allows less); behind the history
          // the output and the history are one piece of memory, and in the
          // caller's buffer a window of output has to be there first
          // (`behind` bytes of it may come before this part).
          const size_t reach_from = window_size() - std::min<size_t>(joined ? whave_ : behind, window_size());
          const size_t own_from = dmax_ < window_size() ? SIZE_MAX : reach_from;
          const FastTables tables{.lencode = lencode_,
                                  .distcode = distcode_,
                                  .lenbits = lenbits_,
                                  .dmax = dmax_,
                                  .whave = whave_,
                                  .own_from = own_from,
                                  .hist_end = window_ + wend_,
                                  .out_start = out_start};
          uint32_t len = 0, dist = 0;
          FastExit exit = joined ? decode_fast<true>(cur, tables, room, &len, &dist)
                                 : decode_fast<false>(cur, tables, room, &len, &dist);
          next = cur.next;
          have = cur.have;
          put = cur.put;
          left = put < out_end ? static_cast<size_t>(out_end - put) : 0;
          hold = cur.hold;
          bits = cur.bits;
          switch (exit) {
            case FastExit::kMargin:
              if (left == 0) goto leave;
              break;  // on in the careful loop below
            case FastExit::kEndOfBlock:
              mode_ = TYPE;
              continue;
            case FastExit::kMatch:
              length_ = len;
              offset_ = dist;
              mode_ = MATCH;
              continue;
            case FastExit::kBadLiteralLength:
              ret = bad("invalid literal/length code");
              goto leave;
            case FastExit::kBadDistance:
              ret = bad("invalid distance code");
              goto leave;
            case FastExit::kTooFarBack:
              ret = bad("invalid distance too far back");
              goto leave;
          }
        }
        uint32_t here;
        unsigned taken;
        while (!find_code(lencode_, lenbits_, hold, bits, &here, &taken)) PULLBYTE();
        DROPBITS(taken);
        if (is_literal(here)) {
          length_ = literal_of(here);
          mode_ = LIT;
          break;
        }
        if (is_op(here, OP_END)) {
          mode_ = TYPE;
          break;
        }
        if (!is_op(here, OP_BASE)) {
          ret = bad("invalid literal/length code");
          goto leave;
        }
        length_ = val_of(here);
        extra_ = extra_of(here);
        mode_ = LENEXT;
        [[fallthrough]];
      }
      case LENEXT:
        ADDEXTRA(length_);
        mode_ = DIST;
        [[fallthrough]];
      case DIST: {
        uint32_t here;
        unsigned taken;
        while (!find_code(distcode_, distbits_, hold, bits, &here, &taken)) PULLBYTE();
        DROPBITS(taken);
        if (!is_op(here, OP_BASE)) {
          ret = bad("invalid distance code");
          goto leave;
        }
        offset_ = val_of(here);
        extra_ = extra_of(here);
        mode_ = DISTEXT;
        [[fallthrough]];
      }
      case DISTEXT:
        ADDEXTRA(offset_);
        if (offset_ > dmax_ || offset_ > whave_ + static_cast<size_t>(put - out_start)) {
          ret = bad("invalid distance too far back");
          goto leave;
        }
        mode_ = MATCH;
        [[fallthrough]];
      case MATCH: {
        if (left == 0) goto leave;
        size_t produced = static_cast<size_t>(put - out_start);
        const uint8_t* from;
        size_t copy;
        if (offset_ > produced) {
          copy = offset_ - produced;
          if (copy > whave_) {
            ret = bad("invalid distance too far back");
            goto leave;
          }
          from = window_ + wend_ - copy;
          if (copy > length_) copy = length_;
        } else {
          from = put - offset_;
          copy = length_;
        }
        if (copy > left) copy = left;
        left -= copy;
        length_ -= static_cast<uint32_t>(copy);
        while (copy--) *put++ = *from++;
        if (length_ == 0) mode_ = LEN;
        break;
      }
      case LIT:
        if (left == 0) goto leave;
        *put++ = static_cast<uint8_t>(length_);
        --left;
        mode_ = LEN;
        break;
      case CHECK:
        if (wrap_) {
          NEEDBITS(32);
          if (want_check) {
            if (put > check_from) check_ = adler32(check_, check_from, static_cast<size_t>(put - check_from));
            check_from = put;
            if (swap32(hold) != check_) {
              ret = bad("incorrect data check");
              goto leave;
            }
          }
          DROPBITS(32);
        }
        mode_ = DONE;
        [[fallthrough]];
      case DONE:
        ret = kStreamEnd;
        goto leave;
      case BAD:
        ret = kDataError;
        goto leave;
      case MEM:
        ret = kMemError;
        goto leave;
      default:
        ret = kBadState;
        goto leave;
    }
  }

leave :
#undef PULLBYTE
#undef NEEDBITS
#undef BITS
#undef DROPBITS
#undef BYTEBITS
#undef ADDEXTRA
{
  size_t produced = static_cast<size_t>(put - out_start);
  size_t used = s.avail_in - have;
  if (want_check && put > check_from) check_ = adler32(check_, check_from, static_cast<size_t>(put - check_from));
  if (joined) {
    // What does not fit the caller's space stays pending, and so does the
    // stream's end or an error found after it.
    const size_t out = std::min(produced, s.avail_out);
    pending_ = produced - out;
    if (pending_ && ret != kProgress) ret = kProgress;
    produced = out;
    std::memcpy(s.next_out, out_start, produced);
    wend_ += produced;
    whave_ = static_cast<uint32_t>(std::min<size_t>(whave_ + produced, wsize_));
    put = s.next_out + produced;
    left = s.avail_out - produced;
  } else if (keep_window_ || wsize_ || (produced && mode_ < CHECK)) {
    if (produced && !update_window(put, produced)) {
      mode_ = MEM;
      ret = kMemError;
    }
  }
  hold_ = hold;
  bits_ = bits;
  s.next_in = next;
  s.avail_in = have;
  s.next_out = put;
  s.avail_out = left;
  s.total_in += used;
  s.total_out += produced;
  if (ret == kProgress && used == 0 && produced == 0) ret = kNoProgress;
}
  return ret;
}

std::vector<uint8_t> decode_buffer(std::span<const uint8_t> in, uint32_t flags, uint64_t out_limit, int* result,
                                   size_t* consumed) {
  Decoder d(flags);
  Stream s;
  s.next_in = in.data();
  s.avail_in = in.size();
  std::vector<uint8_t> out;
  int r = kProgress;
  while (out.size() < out_limit) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(out_limit - out.size(), 1u << 18));
    size_t old = out.size();
    out.resize(old + chunk);
    s.next_out = out.data() + old;
    s.avail_out = chunk;
    r = d.run(s);
    out.resize(old + (chunk - s.avail_out));
    if (r != kProgress) break;
  }
  if (r == kNoProgress && s.avail_in == 0) r = kDataError;  // truncated stream
  if (result) *result = r;
  if (consumed) *consumed = in.size() - s.avail_in;
  return out;
}

}  // namespace vx::inflate
