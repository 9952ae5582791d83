// The recogniser's exported functions through the kernel: real files on
// disk, and an archive of a single small program made of stand-in objects.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "vxkernel/kernel.h"
#include "vxtest/support.h"

using namespace vx;

namespace {

using ByObjectFn = rc_t (*)(hOBJ, uint32_t*);
using ExtensionFn = rc_t (*)(const char*, uint32_t, uint32_t*);
using DataFn = rc_t (*)(const void*, uint32_t, uint32_t*);
using SingleFn = rc_t (*)(hOBJ, hOBJ, hOBJ*);

// Gives the first of the usual system programs that can be opened, or an empty string, which the
// test asserts against.
std::string SystemProgram() {
  for (const char* p : {"/bin/ls", "/bin/sh", "/usr/bin/env"}) {
    std::ifstream f(p, std::ios::binary);
    if (f) return p;
  }
  return {};
}

// The least that looks like a PE file: "MZ", the header offset 0x80 at byte 60, and "PE\0\0" at
// that offset. The content tests settle on "MZ" alone.
std::string PeImage() {
  std::string b(1024, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  b[60] = static_cast<char>(0x80);
  std::memcpy(&b[0x80], "PE\0\0", 4);
  return b;
}

// ------------------------------------------- stand-in archive and entries
constexpr uint32_t PID_FAKE_ENUM = 0x5E62;
// Borrows a pid that GetSingleProgramIO accepts, so its archive check passes without a real
// reader.
constexpr uint32_t PID_FAKE_ZIP = PID_CDIRCRATE;

struct Entry {
  std::string name;
  uint64_t size;
  uint32_t method;
  uint32_t packed;
};
std::vector<Entry> g_entries;
struct EnumData {
  // Zero means "before the first entry", the state after a reset.
  uint32_t current;  // index + 1
};

// Serves all five properties in the two-step manner that callers use: with no buffer and size 0
// only the size is reported, otherwise the value is copied if it fits.
rc_t EnumGet(hOBJ h, uint32_t* out, uint32_t id, void* buf, uint32_t size) {
  const uint32_t cur = static_cast<EnumData*>(h->data)->current;
  // A position outside the list yields a blank entry instead of reading past the vector.
  const Entry e = cur && cur <= g_entries.size() ? g_entries[cur - 1] : Entry{"", 0, 0, 0};
  std::string value;
  switch (id) {
    case PROP_NAME:
      // The terminator is part of the value, so the reported size of "x.com" is 6.
      value = e.name + '\0';
      break;
    case PROP_SIZE:
      value.assign(reinterpret_cast<const char*>(&e.size), 8);
      break;
    case PROP_ENTRY_METHOD:
      value.assign(reinterpret_cast<const char*>(&e.method), 4);
      break;
    case PROP_ENTRY_PACKED_SIZE:
      value.assign(reinterpret_cast<const char*>(&e.packed), 4);
      break;
    case PROP_ENTRY_HEAD:
      value = "HEAD-OF-ENTRY";
      break;
    default:
      return put_size(out, 0), RC_PROP_UNKNOWN;
  }
  put_size(out, static_cast<uint32_t>(value.size()));
  if (!buf && !size) return RC_OK;
  if (size < value.size()) return RC_SMALL_BUFFER;
  std::memcpy(buf, value.data(), value.size());
  return RC_OK;
}
rc_t EnumReset(hOBJ h) {
  static_cast<EnumData*>(h->data)->current = 0;
  return RC_OK;
}
rc_t EnumNext(hOBJ h) {
  EnumData* d = static_cast<EnumData*>(h->data);
  // At the end the position stays on the last entry, so its properties remain readable.
  if (d->current >= g_entries.size()) return RC_END_OF_LIST;
  ++d->current;
  return RC_OK;
}
// The copy gets its own position. The plug-in relies on this when it resets and steps the clone
// while the original stays on its entry.
rc_t EnumClone(hOBJ h, hOBJ* out) {
  rc_t rc = CreateReadyChild(h, out, IID_OBJPTR, PID_FAKE_ENUM);
  if (rc >= 0) static_cast<EnumData*>((*out)->data)->current = static_cast<EnumData*>(h->data)->current;
  return rc;
}
rc_t NoMethod(hOBJ) { return RC_NO_METHOD; }

void RegisterFakes(hOBJ root) {
  static AnyFn methods[objptr::METHOD_COUNT];
  for (AnyFn& m : methods) m = reinterpret_cast<AnyFn>(&NoMethod);
  methods[objptr::RESET] = reinterpret_cast<AnyFn>(&EnumReset);
  methods[objptr::NEXT] = reinterpret_cast<AnyFn>(&EnumNext);
  methods[objptr::CLONE] = reinterpret_cast<AnyFn>(&EnumClone);
  static const PropEntry props[] = {
      prop_fn(PROP_NAME, &EnumGet, nullptr),         prop_fn(PROP_SIZE, &EnumGet, nullptr),
      prop_fn(PROP_ENTRY_METHOD, &EnumGet, nullptr), prop_fn(PROP_ENTRY_PACKED_SIZE, &EnumGet, nullptr),
      prop_fn(PROP_ENTRY_HEAD, &EnumGet, nullptr),
  };
  static HookTable hooks;
  ASSERT_GE(RegisterInterface(root, IID_OBJPTR, PID_FAKE_ENUM, 0, 1, 1, &hooks, methods, objptr::METHOD_COUNT, props, 5,
                              sizeof(EnumData), 0),
            0);
  static AnyFn archive_methods[archiver::METHOD_COUNT];
  for (AnyFn& m : archive_methods) m = reinterpret_cast<AnyFn>(&NoMethod);
  ASSERT_GE(RegisterInterface(root, IID_MINIARCHIVER, PID_FAKE_ZIP, 0, 1, 1, &hooks, archive_methods,
                              archiver::METHOD_COUNT, nullptr, 0, 0, 0),
            0);
}

// Each test loads the built plug-in into a fresh kernel, so the exports are reached through their
// numbers as any importer would reach them.
class Exeprobe : public ::testing::Test {
 protected:
  void SetUp() override {
    const vxk::ModuleReport r = k.load_module(std::string(VX_PLUGIN_DIR) + "/exeprobe.vxm");
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.exports.size(), 1u);
    // Has to follow the number of rows in kExports, not counting the closing null row.
    EXPECT_EQ(r.exports[0].count, 8u);
    RegisterFakes(k.root());
  }
  void TearDown() override {
    k.shutdown();
    // Checked after shutdown, when nothing should remain; a name buffer that the plug-in failed to
    // free would show up here.
    EXPECT_EQ(k.live_blocks(), 0u);
  }
  // The cast is unchecked, so Fn has to match the signature of the function behind `fid`.
  template <class Fn>
  Fn Import(uint32_t fid) {
    void* f = nullptr;
    EXPECT_EQ(ResolveImport(k.root(), &f, PID_EXEPROBE, fid, PID_GENERIC), RC_OK);
    return reinterpret_cast<Fn>(f);
  }
  vxk::Kernel k;
  vxtest::TempDir dir;
};

}  // namespace

TEST_F(Exeprobe, FilesOnDisk) {
  const std::string elf = SystemProgram();
  ASSERT_FALSE(elf.empty());
  vxtest::WriteFile(dir.file("notes.txt"),
                    "Minutes of the meeting held on Tuesday. Present were the chair, the treasurer and two members.");
  vxtest::WriteFile(dir.file("setup.exe"), PeImage());
  // The colon is an ordinary character in the file name here, so the file opens like any other
  // while its name still has a stream part.
  vxtest::WriteFile(dir.file("run.bat:Zone.Identifier"), "[ZoneTransfer]\r\nZoneId=3\r\n");
  vxtest::WriteFile(dir.file("empty.exe"), "");
  vxtest::WriteFile(dir.file("script"), "#!/bin/sh\nexec true\n");
  struct Case {
    std::string path;
    rc_t rc;
    uint32_t flags;
  } cases[] = {
      {elf, RC_OK, 2},
      {dir.file("notes.txt"), RC_OK, 0},
      {dir.file("setup.exe"), RC_OK, 1 | 2},
      {dir.file("run.bat:Zone.Identifier"), RC_OK, 4},  // stream part; ".Identifier" is no program
      {dir.file("empty.exe"), RC_OK, 1},                // nothing to read, the name still counts
      {dir.file("script"), RC_OK, 2},
  };
  auto is_program = Import<ByObjectFn>(0xa70e49ca);
  auto by_content = Import<ByObjectFn>(0xb565f870);
  for (const Case& c : cases) {
    hOBJ f = nullptr;
    ASSERT_EQ(k.open_file(nullptr, c.path, 1, 1, &f), RC_OK) << c.path;
    // Starts with stray bits, so the comparison also shows that the function clears the flags
    // itself.
    uint32_t flags = 0xFF;
    EXPECT_EQ(is_program(f, &flags), c.rc) << c.path;
    EXPECT_EQ(flags, c.flags) << c.path;
    CloseObject(f);
  }
  hOBJ empty = nullptr;
  ASSERT_EQ(k.open_file(nullptr, dir.file("empty.exe"), 1, 1, &empty), RC_OK);
  uint32_t flags = 0;
  // By content alone an empty file is refused, although IsProgram accepted the same file in the
  // table because of its name.
  EXPECT_EQ(by_content(empty, &flags), RC_BAD_ARGUMENT);
  EXPECT_EQ(is_program(empty, nullptr), RC_BAD_ARGUMENT);
  CloseObject(empty);
}

TEST_F(Exeprobe, BufferAndExtensionExports) {
  auto ext = Import<ExtensionFn>(0x2d30b9a2);
  auto data = Import<DataFn>(0xa67cb748);
  auto code = Import<DataFn>(0xe3854973);
  uint32_t flags = 0;
  EXPECT_EQ(ext(".EXE", 4, &flags), RC_OK);
  EXPECT_EQ(flags, 1u);
  EXPECT_EQ(ext("exe", 3, &flags), RC_BAD_ARGUMENT);
  // A short DOS fragment that ends in interrupt 0x21. It has no signature, so only the code walk
  // recognises it: IsProgramData answers 2 and IsCodeFormatData 0, which separates the two
  // exports.
  const uint8_t dos[] = {0xB4, 0x09, 0xBA, 0x0D, 0x01, 0xCD, 0x21};
  EXPECT_EQ(data(dos, sizeof dos, &flags), RC_OK);
  EXPECT_EQ(flags, 2u);
  EXPECT_EQ(code(dos, sizeof dos, &flags), RC_OK);
  EXPECT_EQ(flags, 0u);
}

// Each refused case breaks a single condition, with sizes one byte outside the limits. For the
// accepted Deflate64 entry, 10190 + 12 = 10202 reaches the required 10200; the well packed one has
// only 5012.
TEST_F(Exeprobe, SingleProgramArchive) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    rc_t rc;
  } cases[] = {
      {"one small deflated program", {{"Setup.EXE", 4096, 8, 3000}}, RC_OK},
      {"stored", {{"x.com", 2048, 0, 2048}}, RC_OK},
      {"Deflate64 barely packed", {{"x.scr", 10000, 9, 10190}}, RC_OK},
      {"Deflate64 well packed", {{"x.scr", 10000, 9, 5000}}, RC_NO_PASSWORD},
      {"two entries", {{"a.exe", 4096, 8, 3000}, {"b.txt", 10, 0, 10}}, RC_NO_PASSWORD},
      {"not a program", {{"readme.txt", 4096, 8, 3000}}, RC_NO_PASSWORD},
      {"too small", {{"a.exe", 1023, 8, 900}}, RC_NO_PASSWORD},
      {"too large", {{"a.exe", 153601, 8, 900}}, RC_NO_PASSWORD},
      {"other method", {{"a.exe", 4096, 6, 3000}}, RC_NO_PASSWORD},
  };
  auto single = Import<SingleFn>(0xf01e4c22);
  for (const Case& c : cases) {
    g_entries = c.entries;
    hOBJ archive = nullptr, en = nullptr;
    ASSERT_EQ(CreateReadyChild(k.root(), &archive, IID_MINIARCHIVER, PID_FAKE_ZIP), RC_OK);
    ASSERT_EQ(CreateReadyChild(archive, &en, IID_OBJPTR, PID_FAKE_ENUM), RC_OK);
    // Puts the enumerator on the first entry, since the plug-in reads the properties of the
    // current one.
    ASSERT_EQ(objptr::Next(en), RC_OK);
    const size_t before = k.live_objects();
    // A non-null start value proves that a refusal really sets the output to null.
    hOBJ out = reinterpret_cast<hOBJ>(1);
    EXPECT_EQ(single(archive, en, &out), c.rc) << c.what;
    if (c.rc == RC_OK) {
      ASSERT_NE(out, nullptr);
      char got[32] = {};
      uint32_t done = 0;
      EXPECT_GE(io::SeekRead(out, &done, 0, got, sizeof got), 0);
      // The length 21 is 8 marker bytes plus the 13 of "HEAD-OF-ENTRY".
      EXPECT_EQ(std::string(got, done), std::string("\x1E\xF1\xD0\xBA\x10\x1C\x59\x54HEAD-OF-ENTRY", 21)) << c.what;
      EXPECT_EQ(GetDwordProperty(out, PROP_IO_TAG), 0x1000u);
      CloseObject(out);
    } else {
      EXPECT_EQ(out, nullptr) << c.what;
      // The enumerator and archive were counted beforehand, so equality means that the plug-in
      // closed its clone and any stream.
      EXPECT_EQ(k.live_objects(), before) << c.what << ": an object was left open";
    }
    CloseObject(archive);
  }
  // `en` is not closed separately: as a child of the archive it is expected to go with it.
  EXPECT_EQ(k.live_objects(), 0u);
}
