/*
 * These tests pin what the content probes and the name helpers of exeprobe answer, mostly through
 * tables of inputs and expected results. Small builders make byte images, and the main table
 * passes each one through CodeFlags and ProgramFlags, which check the return code and hand back
 * the flags for comparison. The exempt image is used again in altered form to show how narrow its
 * exemption is. The name tests work on plain strings and share no state with the content tests.
 */
#include "probe_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

using namespace exeprobe;

namespace {

// A plain literal is measured up to its first zero byte. Input that must carry zeros passes an
// explicit length, as the two-byte "\xCD\x00" row does.
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> DosHeader() {
  std::vector<uint8_t> b(512, 0);
  b[0] = 'M';
  b[1] = 'Z';
  b[2] = 0x90;
  b[8] = 4;  // header paragraphs
  b[24] = 0x40;
  return b;
}

std::vector<uint8_t> PeHeader() {
  std::vector<uint8_t> b = DosHeader();
  b[60] = 0x80;  // e_lfanew
  // The count is explicit because the signature contains zero bytes, at which a string copy would
  // stop. Byte 60 holds 0x80, so the signature has to sit at exactly that offset.
  std::memcpy(&b[0x80], "PE\0\0\x4c\x01", 6);
  return b;
}

// The one program file that begins "MZ" and is exempt from the "MZ" rule.
std::vector<uint8_t> ExemptImage() {
  std::vector<uint8_t> b(512, 0);
  std::memcpy(&b[0], "MZ\0\0", 4);
  std::memcpy(&b[64], "PE\0\0", 4);
  // The filler is fixed arithmetic, so the image is the same on every run: i = 68 gives 476,
  // stored as 0xDC. It ends at 311, just before the section name.
  for (int i = 68; i < 312; ++i) b[i] = static_cast<uint8_t>(i * 7);
  std::memcpy(&b[312], ".rsrc", 5);
  return b;
}

std::vector<uint8_t> SystemElf() {
  for (const char* p : {"/bin/ls", "/bin/sh", "/usr/bin/env"}) {
    std::ifstream f(p, std::ios::binary);
    if (!f) continue;
    std::vector<uint8_t> b(512);
    f.read(reinterpret_cast<char*>(b.data()), 512);
    // A file shorter than 512 bytes puts the stream in a failed state but still delivers its
    // bytes, so the size comes from gcount and not from the stream's state.
    b.resize(static_cast<size_t>(f.gcount()));
    if (!b.empty()) return b;
  }
  return {};
}

uint32_t ProgramFlags(const std::vector<uint8_t>& b) {
  // The odd start value exposes a probe that returns kOk without writing its result, since no
  // table row expects 0xDEAD.
  uint32_t flags = 0xDEAD;
  EXPECT_EQ(IsProgramData(b.data(), static_cast<uint32_t>(b.size()), &flags), kOk);
  return flags;
}
uint32_t CodeFlags(const std::vector<uint8_t>& b) {
  uint32_t flags = 0xDEAD;
  EXPECT_EQ(IsCodeFormatData(b.data(), static_cast<uint32_t>(b.size()), &flags), kOk);
  return flags;
}

}  // namespace

TEST(ExeprobeContent, TableOfExecutablesAndOthers) {
  const std::vector<uint8_t> elf = SystemElf();
  // An empty vector would reach the probes with length 0, which they refuse as a bad argument, so
  // the test stops here with a clear message instead.
  ASSERT_FALSE(elf.empty()) << "no system program to read";
  std::vector<uint8_t> distinct;
  // This gives 64 different values, 0x80 to 0xBF, with no repeats.
  for (int i = 0; i < 64; ++i) distinct.push_back(static_cast<uint8_t>(0x80 + i));
  std::vector<uint8_t> header_test(64, ' ');
  header_test[0] = 0;
  header_test[1] = 'A';
  // Read low byte first, the four bytes at 32 to 35 make 512. The rest of the block is spaces
  // apart from the first two bytes.
  header_test[32] = 0x00;
  header_test[33] = 0x02;  // 512
  header_test[34] = 0;
  header_test[35] = 0;
  // The two expected columns differ on purpose. Rows with 0 and 2 are recognised by the program
  // probe alone, and no row expects a code format that is not also a program, so a change that
  // breaks this relation shows up here.
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    uint32_t code;     // IsCodeFormatData
    uint32_t program;  // IsProgramData
  } cases[] = {
      {"ELF from the system", elf, 2, 2},
      {"DOS header", DosHeader(), 2, 2},
      {"PE header", PeHeader(), 2, 2},
      {"DOS header, 2 bytes, padded", Bytes("MZ"), 2, 2},
      {"ZM", Bytes("ZM\x01\x02"), 2, 2},
      {"exempt MZ program", ExemptImage(), 0, 0},
      {"shell script", Bytes("#!/bin/sh\necho hi\n"), 2, 2},
      {"PDF", Bytes("%PDF-1.4\n"), 2, 2},
      {"JPEG", Bytes("\xFF\xD8\xFF\xE0"), 2, 2},
      {"PNG", Bytes("\x89PNG\r\n\x1a\n"), 2, 2},
      {"OLE compound", Bytes("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"), 2, 2},
      {"OLE prefix only", Bytes("\xD0\xCF\x11\xE0\x00\x00\x00\x00"), 0, 0},
      {"EICAR", Bytes("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR"), 2, 2},
      {"Windows metafile at 8", Bytes(std::string("\0\0\0\0\0\0\0\0\x01\0\x09\0\0\x03", 14)), 2, 2},
      {"script section", Bytes("[ScriptFILE]"), 2, 2},
      {"short jump", Bytes("\xEB\x3C\x90"), 2, 2},
      {"word 0xFFFF at 2", Bytes("\x01\x02\xFF\xFF"), 2, 2},
      {"mov ah; mov dx; int 21h", Bytes("\xB4\x09\xBA\x0D\x01\xCD\x21"), 0, 2},
      {"push, nops, ret", Bytes("\x50\x90\x90\xC3"), 0, 2},
      {"ret without push", Bytes("\x90\x90\x90\xC3"), 0, 0},
      {"call with near displacement", Bytes("\xE8\x10\x00"), 0, 2},
      {"int 15 (padding) is a program", Bytes("\xCD"), 0, 2},
      {"int 0 stops", Bytes(std::string_view("\xCD\x00", 2)), 0, 0},
      {"header test", header_test, 0, 2},
      {"batch", Bytes("@echo off\r\ngoto end\r\n"), 0, 2},
      {"html", Bytes("<html><head><title>x</title>"), 0, 2},
      {"script tag", Bytes("<script>alert(1)</script>"), 0, 2},
      {"VB script", Bytes("Dim fso\nSet fso = CreateObject(\"x\")\n"), 0, 2},
      {"javascript comment", Bytes("  \r\n// a comment that goes on and on, long enough to fill the probe\n"), 0, 2},
      {"distinct high bytes", distinct, 0, 2},
      {"English paragraph",
       Bytes("The quick brown fox jumps over the lazy dog while the farmer watches from a distance "
             "and thinks about the weather of the coming week."),
       0, 0},
      {"short text padded", Bytes("hello"), 0, 0},
      {"ZIP local header", Bytes("PK\x03\x04\x14\x00\x00\x00\x08\x00"), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeFlags(c.data), c.code) << c.what;
    EXPECT_EQ(ProgramFlags(c.data), c.program) << c.what;
  }
}

TEST(ExeprobeContent, ExemptionNeedsTheWholeImage) {
  std::vector<uint8_t> b = ExemptImage();
  // Byte 100 lies in the filler (0xBC becomes 0xBD), so all the markers stay intact. The exemption
  // must therefore depend on more than the markers.
  b[100] ^= 1;  // another program: the "MZ" rule applies again
  EXPECT_EQ(CodeFlags(b), 2u);
  std::vector<uint8_t> shorter = ExemptImage();
  // Only trailing zeros are cut off, because the last marker ends at 316. Every remaining byte
  // still matches, which shows that the length counts too.
  shorter.resize(400);
  EXPECT_EQ(CodeFlags(shorter), 2u);
}

TEST(ExeprobeContent, BadArguments) {
  uint32_t flags = 7;
  // A valid one-byte buffer lets each call break just one argument: the data pointer, the result
  // pointer or the length.
  const uint8_t x = 'M';
  EXPECT_EQ(IsProgramData(nullptr, 1, &flags), kBadArgument);
  EXPECT_EQ(IsProgramData(&x, 1, nullptr), kBadArgument);
  EXPECT_EQ(IsProgramData(&x, 0, &flags), kBadArgument);
  EXPECT_EQ(IsCodeFormatData(nullptr, 1, &flags), kBadArgument);
}

TEST(ExeprobeContent, OwnHash) {
  const uint8_t four[] = {1, 2, 3, 4};
  EXPECT_EQ(OwnHash(four, 4), 0x01030204u);  // 1, 0x103, 0x10200, 0x1030204
  const uint8_t five[] = {1, 2, 3, 4, 5};
  // The first four bytes are those of the case above, yet the fifth changes every byte of the
  // result, from 01 03 02 04 to 03 05 06 09.
  EXPECT_EQ(OwnHash(five, 5), 0x03050609u);
  EXPECT_EQ(OwnHash(four, 0), 0u);
}

// Case is ignored and the leading dot is required: "exe" is refused, while a lone "." is accepted
// with flags 0. A longer ending such as ".htmlx" still counts, but the shortened ".ex" does not.
TEST(ExeprobeName, Extensions) {
  struct Case {
    const char* ext;
    int32_t rc;
    uint32_t flags;
  } cases[] = {
      {".exe", kOk, 1},   {".EXE", kOk, 1}, {".Com", kOk, 1}, {".js", kOk, 1}, {".html", kOk, 1},
      {".htmlx", kOk, 1}, {".txt", kOk, 0}, {".c", kOk, 0},   {".", kOk, 0},   {"exe", kBadArgument, 0},
      {".ex", kOk, 0},    {".scr", kOk, 1}, {".zip", kOk, 0},
  };
  for (const Case& c : cases) {
    uint32_t flags = 0xFF;
    EXPECT_EQ(IsExecutableExtension(c.ext, static_cast<uint32_t>(std::strlen(c.ext)), &flags), c.rc) << c.ext;
    // Flags are compared only after success; the table makes no promise about their value when the
    // call is refused.
    if (c.rc == kOk) {
      EXPECT_EQ(flags, c.flags) << c.ext;
    }
  }
  uint32_t flags;
  EXPECT_EQ(IsExecutableExtension(nullptr, 4, &flags), kBadArgument);
  EXPECT_EQ(IsExecutableExtension(".exe", 4, nullptr), kBadArgument);
  // The key is lower-cased, packed low byte first and filled up with a space: 'e' 0x65, 'x' 0x78,
  // 'e' 0x65, then 0x20.
  EXPECT_EQ(ExtensionKey("ExE"), 0x20657865u);
}

// A missing extension is reported as ".", not as an empty string, and dots in directory names
// don't count. A stream name without a dot falls back to the file's own extension, so
// "x.exe:stream" gives ".exe". A colon followed later by a path separator, as in
// "c:\\dir.d\\file", is not a stream part, but "c:file.com" has one.
TEST(ExeprobeName, ExtensionAndStreamPart) {
  struct Case {
    const char* name;
    const char* ext;
    bool stream;
  } cases[] = {
      {"dir/file.EXE", ".EXE", false},
      {"a.b/c", ".", false},
      {"x.exe:Zone.Identifier", ".Identifier", true},
      {"x.exe:stream", ".exe", true},
      {"c:\\dir.d\\file", ".", false},
      {"c:file.com", ".com", true},
      {"archive.tar.gz", ".gz", false},
      {"", ".", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractExtension(c.name), c.ext) << c.name;
    EXPECT_EQ(HasStreamPart(c.name), c.stream) << c.name;
  }
  const std::string longname = "f." + std::string(100, 'x');
  // The result is cut to 64 characters, the dot and 63 of the 100 letters.
  EXPECT_EQ(ExtractExtension(longname), "." + std::string(63, 'x'));
}

// A name needs something before the dot, so ".exe" alone fails, while a directory in front does no
// harm.
TEST(ExeprobeName, SingleProgramNames) {
  const std::pair<const char*, bool> cases[] = {
      {"a.EXE", true}, {"setup.com", true}, {"x.Pif", true}, {"r.scr", true},
      {".exe", false}, {"x.zip", false},    {"exe", false},  {"dir/run.bat", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(IsSingleProgramName(name), ok) << name;
}
