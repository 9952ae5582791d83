/*
 * Judges from at most 512 bytes whether content looks runnable, and from a name whether its
 * extension is an executable one. Both content functions copy the data into a padded block of
 * fixed size, so the tests behind them index it without asking for the real length. They share the
 * signature tests; IsProgramData goes on to a header layout, a walk through 16-bit code, a script
 * score and a count of repeated bytes, and stops at the first that agrees. Extensions are reduced
 * to a folded four-byte key and compared in scrambled form. The tables are constant and calls
 * share no changing state.
 */
#include "probe_core.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "vx/coding.h"

namespace exeprobe {
namespace {

// The executable extensions, stored scrambled: each entry is the extension's
// key XOR-ed with kMask.
constexpr uint32_t kMask = 0x5A3C96E1u;

// Has to build the same value as ExtensionKey, or no extension would match. Going from the last
// character to the first puts s[0] in the low byte: "exe" gives 0x20657865, where the top 0x20 is
// the folded zero padding. The array of 5 admits only literals of four characters plus terminator,
// which is why shorter extensions are written out with "\0".
constexpr uint32_t Key(const char (&s)[5]) {
  uint32_t k = 0;
  for (int i = 3; i >= 0; --i) k = (k << 8) | (static_cast<uint8_t>(s[i]) | 0x20u);
  return k;
}
constexpr uint32_t Scrambled(const char (&s)[5]) { return Key(s) ^ kMask; }

constexpr uint32_t kScrambledExtensions[] = {
    Scrambled("exe\0"), Scrambled("com\0"), Scrambled("bat\0"), Scrambled("cmd\0"),  Scrambled("pif\0"),
    Scrambled("scr\0"), Scrambled("vbs\0"), Scrambled("vbe\0"), Scrambled("js\0\0"), Scrambled("jse\0"),
    Scrambled("wsf\0"), Scrambled("wsh\0"), Scrambled("hta\0"), Scrambled("cpl\0"),  Scrambled("dll\0"),
    Scrambled("sys\0"), Scrambled("ocx\0"), Scrambled("drv\0"), Scrambled("msi\0"),  Scrambled("msp\0"),
    Scrambled("lnk\0"), Scrambled("reg\0"), Scrambled("ps1\0"), Scrambled("jar\0"),  Scrambled("chm\0"),
    Scrambled("hlp\0"), Scrambled("htm\0"), Scrambled("html"),  Scrambled("shs\0"),  Scrambled("doc\0"),
    Scrambled("xls\0"), Scrambled("ppt\0"), Scrambled("rtf\0"), Scrambled("bin\0"),
};

// The one program file that begins "MZ" and is not taken for a program: the
// digests of its bytes 0..63, 64..311 and 312..391.
constexpr uint32_t kExemptDigests[3] = {0x0498fb67u, 0xb806e901u, 0x521336bcu};

using Block = std::array<uint8_t, kProbeSize>;

// The whole block is filled before the copy, and longer data are cut at kProbeSize. The pad value
// has effects further on: CodeWalk stops at 0x0F, and ScriptScore counts it as an odd byte.
Block Pad(const void* data, uint32_t length) {
  Block b;
  b.fill(kPadByte);
  std::memcpy(b.data(), data, std::min<uint32_t>(length, kProbeSize));
  return b;
}

bool At(const Block& b, size_t at, std::string_view s) { return std::memcmp(b.data() + at, s.data(), s.size()) == 0; }
bool AtBytes(const Block& b, size_t at, std::initializer_list<uint8_t> s) {
  return std::equal(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}
// Setting bit 0x20 lower-cases letters but also merges other pairs, such as "@" with "`" and a
// zero byte with a space. Both sides of a comparison therefore have to be folded.
uint8_t Fold(uint8_t c) { return static_cast<uint8_t>(c | 0x20); }
// The four (or n) bytes at `at`, folded, against a word folded the same way.
bool FoldedAt(const Block& b, size_t at, std::string_view w) {
  for (size_t i = 0; i < w.size(); ++i) {
    if (Fold(b[at + i]) != Fold(static_cast<uint8_t>(w[i]))) return false;
  }
  return true;
}

// Takes the caller's data and not the padded block, so that data shorter than 512 bytes are
// refused by their true length. The three plain comparisons come first and spare nearly all files
// the hashing. The digests cover 64 + 248 + 80 = 392 bytes without a gap.
bool IsExemptProgram(const uint8_t* data, uint32_t length) {
  if (length < kProbeSize) return false;
  if (std::memcmp(data, "MZ\0\0", 4) != 0 || std::memcmp(data + 64, "PE\0\0", 4) != 0 ||
      std::memcmp(data + 312, ".rsrc", 5) != 0)
    return false;
  return OwnHash(data, 64) == kExemptDigests[0] && OwnHash(data + 64, 248) == kExemptDigests[1] &&
         OwnHash(data + 312, 80) == kExemptDigests[2];
}

// Each test only says yes, so their order affects speed and not the result. `exempt` lifts just
// the plain MZ test; the remaining signatures still apply to such a file.
bool CodeFormat(const Block& b, bool exempt) {
  // 1: executables, JPEG, Flash.
  if (vx::load_le16(b.data() + 2) == 0xFFFF) return true;
  const bool mz = (b[0] == 'M' && b[1] == 'Z') || (b[0] == 'Z' && b[1] == 'M');
  if (mz && !exempt) return true;
  if (AtBytes(b, 0, {0xFF, 0xD8, 0xFF})) return true;
  if (((b[0] == 'F' && b[1] == 'W') || (mz && exempt)) && (b[2] == 'S' || b[2] == 0xFF)) return true;

  // 2: signatures of formats that can carry code.
  static const std::string_view kWords[] = {"ITSF",
                                            "<job",
                                            "<?xm",
                                            "#!/b",
                                            "#/us",
                                            "#!/u",
                                            "REGE",
                                            "%PDF",
                                            "\x7F"
                                            "ELF",
                                            "MIME",
                                            "X5O!",
                                            "PK00"};
  // These words are compared exactly, without folding. The ELF literal is written in two parts
  // because "E" would otherwise be read as another digit of the \x7F escape.
  for (std::string_view w : kWords) {
    if (At(b, 0, w)) return true;
  }
  if (At(b, 0, "Attr") && At(b, 4, "ibute VB")) return true;
  if ((At(b, 0, "[Scr") || At(b, 0, "[scr")) && FoldedAt(b, 4, "iptf")) return true;
  static const std::initializer_list<uint8_t> kByteSigs[] = {
      {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
      {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C},
      {0xCA, 0xFE, 0xBA, 0xBE},
      {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1},
      {0x66, 0x55, 0x66, 0x8B},
      {0x0E, 0x11, 0xFC, 0x0D, 0xD0, 0xCF, 0x11, 0xE0},
      {0x3F, 0x5F, 0x03, 0x00},
      {0x8B, 0x74, 0x24, 0x04},
      {0x8B, 0x7C, 0x24, 0x04},
      {0x4C, 0x00, 0x00, 0x00, 0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00},
      {0x00, 0x01, 0x00, 0x00, 'S', 't', 'a', 'n', 'd', 'a', 'r', 'd', ' ', 'J', 'e', 't'},
      {0xD7, 0xCD, 0xC6, 0x9A},
  };
  for (const auto& sig : kByteSigs) {
    if (AtBytes(b, 0, sig)) return true;
  }

  // 3: metafiles, Word and Excel macro texts, short jumps.
  for (size_t at : {0u, 8u, 16u}) {
    // In file order a match looks like 01 00 09 00 00 03: metafile type 1, a header of 9 words,
    // version 0x0300. Offsets 8 and 16 find the same header behind a short prefix.
    const uint32_t w = vx::load_le32(b.data() + at);
    const uint16_t next = vx::load_le16(b.data() + at + 4);
    if ((w == 0x00090001u || w == 0x00090002u) && (next == 0x0300 || next == 0x0100)) return true;
  }
  if (At(b, 40, " EMF")) return true;
  // The exact test of the first byte is needed because folding would let 0x01 pass for "!" (0x21).
  if (b[0] == '!' && (FoldedAt(b, 0, "!app") || FoldedAt(b, 0, "!wor") || FoldedAt(b, 0, "!tab"))) return true;
  // Only a forward short jump counts at this point, for example EB 3C. Other EB forms are left to
  // CodeWalk.
  if (b[0] == 0xEB && b[1] < 128) return true;
  return false;
}

bool InRange(uint8_t c, uint8_t lo, uint8_t hi) { return c >= lo && c <= hi; }
bool Printable(uint8_t c) { return c >= 32 && c <= 126; }

// Checks a fixed layout of the first 64 bytes, where every field has to fit: two leading bytes, 30
// printable characters, two little-endian words at 32 and 34, then 28 bytes that are printable or
// zero.
bool HeaderTest(const Block& b) {
  if (b[0] != 0 && b[0] != 0x20) return false;
  if (!InRange(b[1], 56, 224)) return false;
  const uint16_t w32 = vx::load_le16(b.data() + 32), w34 = vx::load_le16(b.data() + 34);
  if (w32 != 512 && w32 != 640 && w32 != 128) return false;
  // 8224 is 0x2020, two spaces, so a blank-filled field passes as well.
  if (w34 != 0 && w34 != 128 && w34 != 256 && w34 != 8224) return false;
  for (size_t i = 2; i < 32; ++i) {
    if (!Printable(b[i])) return false;
  }
  for (size_t i = 36; i < 64; ++i) {
    if (b[i] != 0 && !Printable(b[i])) return false;
  }
  return true;
}

// Length of a ModRM operand (the ModRM byte and its displacement).
size_t ModRmLength(uint8_t m) {
  // 16-bit addressing: the top two bits select the displacement. Mode 0 has none, except that r/m
  // 6 means a direct 16-bit address (0x06 gives 3). Mode 1 adds one byte (0x46 gives 2), mode 2
  // adds two, and mode 3 names a register.
  switch (m >> 6) {
    case 0:
      return (m & 7) == 6 ? 3 : 1;
    case 1:
      return 2;
    case 2:
      return 3;
    default:
      return 1;
  }
}

// kStopped means only that the walk found no sign of code; the caller goes on to the next test.
enum class Walk { kProgram, kStopped };

// Reads the data as 16-bit real-mode code from position 0.
Walk CodeWalk(const Block& b) {
  // Steps over instructions by their length without following jumps. Getting past position 48
  // counts as code, and so does a telling instruction such as an interrupt. Each step adds at
  // least 1, so the loop ends, and reads stay near the start of the block. For example B4 09 BA 0D
  // 01 CD 21 moves from 0 to 2 to 5, where interrupt 0x21 gives kProgram. `stack` records that a
  // push or a load of SP was seen, which a return needs in order to count.
  size_t pos = 0;
  bool stack = false;
  while (true) {
    if (pos > 48) return Walk::kProgram;
    const uint8_t op = b[pos];
    const uint8_t n1 = b[pos + 1];
    const uint8_t n2 = b[pos + 2];
    // Loading SP has to be tested ahead of the general 0xB8 to 0xBF range below, which would skip
    // it without setting `stack`.
    if (op == 0xBC) {
      stack = true;
      pos += 3;
      continue;
    }
    if (InRange(op, 0x50, 0x57)) {
      stack = true;
      pos += 1;
      continue;
    }
    if (op == 0x68) {
      stack = true;
      pos += 3;
      continue;
    }
    if (op == 0x6A) {
      stack = true;
      pos += 2;
      continue;
    }
    if (InRange(op, 0x40, 0x4F) || InRange(op, 0x58, 0x5F) || InRange(op, 0x90, 0x97) || InRange(op, 0xA4, 0xA6) ||
        InRange(op, 0xAA, 0xAD) || InRange(op, 0xF8, 0xFD)) {
      pos += 1;
      continue;
    }
    switch (op) {
      case 0x06:
      case 0x07:
      case 0x0E:
      case 0x16:
      case 0x17:
      case 0x1E:
      case 0x1F:
      case 0x26:
      case 0x27:
      case 0x2E:
      case 0x36:
      case 0x3E:
      case 0x60:
      case 0x61:
      case 0x99:
      case 0x9C:
      case 0x9D:
      case 0xCC:
      case 0xF3:
        pos += 1;
        continue;
      case 0x04:
      case 0x24:
      case 0x2C:
      case 0x34:
      case 0x3C:
        pos += 2;
        continue;
      case 0x05:
      case 0x25:
      case 0x2D:
      case 0x35:
      case 0x3D:
      case 0xA9:
        pos += 3;
        continue;
      case 0x0D:
        // 0D 0A is a line end, so the data are taken for text instead of an OR with a 16-bit
        // constant.
        if (n1 == 10) return Walk::kStopped;
        pos += 3;
        continue;
      case 0x01:
      case 0x03:
      case 0x0A:
      case 0x23:
      case 0x2A:
      case 0x2B:
      case 0x30:
      case 0x31:
      case 0x32:
      case 0x33:
      case 0x39:
      case 0x3B:
      case 0xC4:
      case 0xD1:
      case 0xD3:
      case 0xF6:
      case 0xF7:
      case 0xFE:
        // Opcode plus operand: 33 C0 has a register operand and takes 1 + 1 = 2 bytes.
        pos += 1 + ModRmLength(n1);
        continue;
      case 0x80:
      case 0x83:
      case 0xC0:
      case 0xC1:
      case 0xC6:
        // One constant byte follows the operand: 80 3E with a direct address takes 2 + 3 = 5
        // bytes. The group below has a two-byte constant and so adds 3.
        pos += 2 + ModRmLength(n1);
        continue;
      case 0x81:
      case 0xC7:
        pos += 3 + ModRmLength(n1);
        continue;
      case 0xC3:
      case 0xCB:
        // A return in the first bytes, or with no stack use before it, is too weak a sign.
        return pos > 2 && stack ? Walk::kProgram : Walk::kStopped;
      case 0x9A:
      case 0xEA:
        return pos > 5 ? Walk::kProgram : Walk::kStopped;
      case 0xCD:
        return InRange(n1, 1, 63) ? Walk::kProgram : Walk::kStopped;
      case 0xE0:
      case 0xE2:
        // A loop has to jump backwards, and the permitted reach grows with the position: at 10, n1
        // must be at least 238, a displacement of -18 or nearer. pos is at most 48 here, so the
        // subtraction cannot wrap.
        return pos > 2 && n1 >= 248 - pos ? Walk::kProgram : Walk::kStopped;
      case 0xE8:
      case 0xE9:
        // A zero displacement leads to the next instruction, so the walk simply continues there.
        if (n1 == 0 && n2 == 0) {
          pos += 3;
          continue;
        }
        if (InRange(n1, 160, 239) && InRange(n2, 160, 239)) return Walk::kStopped;
        return Walk::kProgram;
      case 0xEB:
        if (n1 == 0) {
          pos += 2;
          continue;
        }
        // Accepts forward jumps and backward ones of at most 31 bytes, since 225 stands for -31.
        return n1 < 128 || n1 > 224 ? Walk::kProgram : Walk::kStopped;
      case 0xFF:
        // FF 36 pushes a word from a direct address: two bytes plus the address, 4 in all.
        if (n1 == 0x36) {
          stack = true;
          pos += 4;
          continue;
        }
        if (n1 == 0x16 || n1 == 0x1E || n1 == 0x26 || n1 == 0x2E) return Walk::kProgram;
        // Register forms are calls (field 2) or jumps (field 4), such as FF E0, and count only
        // once something has been walked before them.
        if ((n1 >> 6) == 3 && (((n1 >> 3) & 7) == 2 || ((n1 >> 3) & 7) == 4) && pos > 2) return Walk::kProgram;
        return Walk::kStopped;
      case 0xE4:
        if (n1 == 0x40) {
          pos += 2;
          continue;
        }
        return Walk::kStopped;
      default:
        break;
    }
    // Reached only by opcodes that the switch does not list, because its other cases continue the
    // loop or return.
    if (InRange(op, 0xB0, 0xB7)) {
      pos += 2;
      continue;
    }
    if (InRange(op, 0xB8, 0xBF) || InRange(op, 0xA0, 0xA3)) {
      pos += 3;
      continue;
    }
    if (InRange(op, 0x70, 0x7F)) {
      // A conditional jump with a plausible displacement is stepped over and not followed, so both
      // outcomes are treated as falling through.
      if (n1 < 128 || n1 > 224) {
        pos += 2;
        continue;
      }
      return Walk::kStopped;
    }
    if (InRange(op, 0x86, 0x8E)) {
      pos += 1 + ModRmLength(n1);
      continue;
    }
    return Walk::kStopped;
  }
}

struct ScriptWord {
  std::string_view word;
  int points;
  int bonus;  // points when preceded by `after`
  char after;
};

// Each word is four characters long and no two are equal after folding, so at most one row matches
// at a position and the order of rows is free. A zero in `after` means that no preceding character
// earns a bonus.
const ScriptWord kScriptWords[] = {
    {"on 1", 2, 2, 0},    {"path", 4, 4, 0},    {"nick", 1, 1, 0},    {"join", 1, 1, 0},    {"$chr", 1, 1, 0},
    {"html", 2, 4, '<'},  {"titl", 1, 3, '<'},  {"http", 1, 3, '<'},  {"meta", 1, 3, '<'},  {"head", 1, 3, '<'},
    {"wscr", 2, 4, '\n'}, {"dim ", 2, 4, '\n'}, {"fso ", 2, 4, '\n'}, {"var ", 2, 4, '\n'}, {"for(", 2, 4, '\n'},
    {"fso,", 2, 4, '\n'}, {"msgb", 2, 4, '\n'}, {"next", 1, 3, '\n'}, {"new ", 1, 3, '\n'}, {".bat", 4, 6, '@'},
    {"rem ", 4, 6, '@'},  {" %0 ", 4, 6, '@'},  {"@if ", 4, 6, '@'},  {"echo", 2, 4, '@'},  {"goto", 2, 4, '@'},
    {"ctty", 2, 4, '@'},  {"ren ", 2, 4, '@'},  {"set ", 1, 3, '@'},  {"call", 1, 3, '@'},  {"copy", 1, 3, '@'},
    {"find", 1, 3, '@'},  {"for ", 1, 3, '@'},
};

// IsProgramData acts on kProgram alone; the other two both lead on to its last test.
enum class Score { kProgram, kNone, kTooOdd };

// Scans 60 positions, adding points for script words and counting odd bytes. More than 3 points,
// and no fewer than the odd bytes, means a script. In "@echo off", "echo" after "@" scores 4 at
// position 1, and position 2 returns kProgram.
Score ScriptScore(const Block& b) {
  int score = 0, odd = 0;
  for (size_t pos = 0; pos < 60; ++pos) {
    const uint8_t c = b[pos];
    if (c == 7 || c == 9 || c == 10 || c == 13) {
      // straight to the words
    } else if (c == '\'') {
      // An apostrophe at the start of the data or of a line scores as a script comment. The words
      // are still tried at the same position.
      if (pos == 0 || b[pos - 1] == '\n') score += 2;
    } else {
      // The score is judged before the present byte is counted as odd, so a script that already
      // has its points is not lost to the byte after it.
      if (score > 3 && score >= odd) return Score::kProgram;
      if (c < 32 || c > 248) ++odd;
      if (odd > 10) return Score::kTooOdd;
    }
    const uint8_t before = pos > 0 ? b[pos - 1] : 0;
    if (FoldedAt(b, pos, "on e")) {
      score += pos <= 55 && FoldedAt(b, pos + 4, "rror") ? 4 : 1;
      continue;
    }
    if (FoldedAt(b, pos, "scri")) {
      // "<script" is enough by itself, whereas the square form needs its closing bracket, as in
      // "[script]". Either settles the matter at once, whatever the score.
      if (pos >= 1 && pos <= 55 && FoldedAt(b, pos + 4, "pt") &&
          ((before == '[' && b[pos + 6] == ']') || before == '<'))
        return Score::kProgram;
      continue;
    }
    if (FoldedAt(b, pos, "leve")) {
      if (pos >= 1 && pos <= 55 && FoldedAt(b, pos + 4, "ls") && before == '[' && b[pos + 6] == ']')
        return Score::kProgram;
      continue;
    }
    for (const ScriptWord& w : kScriptWords) {
      if (FoldedAt(b, pos, w.word)) {
        score += pos > 0 && w.after != 0 && before == static_cast<uint8_t>(w.after) ? w.bonus : w.points;
        break;
      }
    }
  }
  // Repeated after the loop because points gained at the last positions may not have met the test
  // inside it.
  if (score > 3 && score >= odd) return Score::kProgram;
  // Without enough points, a "//" comment after leading white space still counts as a script.
  size_t first = 0;
  while (first < 60 && (b[first] == ' ' || b[first] == '\t' || b[first] == '\r' || b[first] == '\n')) ++first;
  if (first < 60 && b[first] == '/' && b[first + 1] == '/') return Score::kProgram;
  return Score::kNone;
}

// Counts positions among the first 64 whose value occurs again later, which equals 64 minus the
// number of distinct values. At most 11 repeats therefore means at least 53 distinct bytes. Data
// shorter than 52 bytes cannot pass, since 13 or more equal pad bytes already make 12 repeats. One
// of the first four bytes must have its high bit set, which keeps plain ASCII out.
bool FewRepeats(const Block& b) {
  if (!((b[0] | b[1] | b[2] | b[3]) & 0x80)) return false;
  int repeats = 0;
  for (size_t i = 0; i < 63 && repeats < 12; ++i) {
    for (size_t j = i + 1; j < 64; ++j) {
      if (b[j] == b[i]) {
        ++repeats;
        break;
      }
    }
  }
  return repeats <= 11;
}

}  // namespace

// The first four bytes shift by 8 and the later ones by 1. Bytes 1, 2 give 1, then 1 ^ 0x100 ^ 2 =
// 0x103. kExemptDigests depends on this exact mixing.
uint32_t OwnHash(const uint8_t* data, size_t size) {
  uint32_t h = 0;
  for (size_t i = 0; i < size; ++i) h = i < 4 ? (h ^ (h << 8) ^ data[i]) : (h ^ (h << 1) ^ data[i]);
  return h;
}

// Only four characters take part, so "htmlx" has the same key as "html". Missing characters become
// 0x20, exactly as in the table.
uint32_t ExtensionKey(std::string_view after_dot) {
  uint32_t k = 0;
  for (int i = 3; i >= 0; --i) {
    const uint8_t c = static_cast<size_t>(i) < after_dot.size() ? static_cast<uint8_t>(after_dot[i]) : 0;
    k = (k << 8) | static_cast<uint8_t>(c | 0x20);
  }
  return k;
}

int32_t IsExecutableExtension(const char* ext, uint32_t length, uint32_t* flags) {
  if (ext == nullptr || flags == nullptr) return kBadArgument;
  *flags = 0;
  // Tested before the dot, so the lone "." that ExtractExtension returns for a name without
  // extension is a plain "no" and not an error.
  if (length <= 2) return kOk;
  if (ext[0] != '.') return kBadArgument;
  // The candidate is scrambled to match the table, so the table itself is never unscrambled.
  const uint32_t key = ExtensionKey(std::string_view(ext + 1, length - 1)) ^ kMask;
  for (uint32_t s : kScrambledExtensions) {
    if (s == key) {
      *flags = kFlagExtension;
      break;
    }
  }
  return kOk;
}

std::string ExtractExtension(std::string_view name) {
  size_t start = name.size();
  while (start > 0 && name[start - 1] != '/' && name[start - 1] != '\\') --start;
  const std::string_view last = name.substr(start);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return ".";
  std::string_view ext = last.substr(dot);
  // The colon is looked for only after the last dot. "a.exe:s" gives ".exe", but
  // "run.bat:Zone.Identifier" gives ".Identifier", because its last dot lies in the stream part.
  const size_t colon = ext.find(':');
  if (colon != std::string_view::npos) ext = ext.substr(0, colon);
  return std::string(ext.substr(0, kMaxExtension));
}

bool HasStreamPart(std::string_view name) {
  // i is one past the character examined, so the unsigned counter can stop at 0. The scan ends at
  // whichever comes first from the end, a colon or a separator.
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == ':') return true;
    if (c == '/' || c == '\\') return false;
  }
  return false;
}

int32_t IsCodeFormatData(const void* data, uint32_t length, uint32_t* flags) {
  if (data == nullptr || flags == nullptr || length == 0) return kBadArgument;
  const Block b = Pad(data, length);
  *flags = CodeFormat(b, IsExemptProgram(static_cast<const uint8_t*>(data), length)) ? kFlagProgram : 0;
  return kOk;
}

int32_t IsProgramData(const void* data, uint32_t length, uint32_t* flags) {
  if (data == nullptr || flags == nullptr || length == 0) return kBadArgument;
  const Block b = Pad(data, length);
  *flags = kFlagProgram;
  // *flags already says "program" here, so each test that agrees can return directly; it is
  // cleared only after all of them have failed.
  if (CodeFormat(b, IsExemptProgram(static_cast<const uint8_t*>(data), length))) return kOk;
  if (HeaderTest(b)) return kOk;
  // The letters "RIFF" also read as harmless one-byte instructions (52 49 46 46), the first of
  // them a push, so the code walk is skipped for such files. Byte 7 is the top byte of the RIFF
  // size and is zero below 16 MB.
  const bool riff = At(b, 0, "RIFF") && b[7] == 0;
  if (!riff && CodeWalk(b) == Walk::kProgram) return kOk;
  const Score s = ScriptScore(b);
  if (s == Score::kProgram) return kOk;
  if (FewRepeats(b)) return kOk;
  *flags = 0;
  return kOk;
}

bool IsSingleProgramName(std::string_view name) {
  // At least one character has to stand before the extension, so ".exe" alone is refused.
  if (name.size() <= 4) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  for (std::string_view e : {".com", ".exe", ".pif", ".cmd", ".vbs", ".bat", ".scr"}) {
    bool eq = true;
    for (size_t i = 0; i < 4; ++i) eq &= Fold(static_cast<uint8_t>(tail[i])) == static_cast<uint8_t>(e[i]);
    if (eq) return true;
  }
  return false;
}

}  // namespace exeprobe
