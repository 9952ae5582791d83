// Substituted streams through the kernel: save a stream into a saved file,
// attach it to a fresh substitute, and walk a directory of saved files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "saved_core.h"
#include "vxkernel/kernel.h"
#include "vxtest/support.h"

using namespace vx;

namespace {

// The plugin is loaded into a new kernel for each test, and a memory block still live after
// shutdown fails the test in TearDown.
class Vicar : public ::testing::Test {
 protected:
  void SetUp() override {
    const vxk::ModuleReport r = k.load_module(std::string(VX_PLUGIN_DIR) + "/vicar.vxm");
    ASSERT_TRUE(r.ok()) << r.error;
  }
  void TearDown() override {
    k.shutdown();
    EXPECT_EQ(k.live_blocks(), 0u);
  }

  hOBJ NewSubstitute() {
    hOBJ v = nullptr;
    EXPECT_EQ(CreateReadyChild(k.root(), &v, IID_IO, PID_VICAR), RC_OK);
    return v;
  }
  // A temporary-file stream holding `data`.
  hOBJ TempWith(const std::string& data) {
    hOBJ t = nullptr;
    EXPECT_EQ(CreateReadyChild(k.root(), &t, IID_IO, PID_TEMPFILE), RC_OK);
    uint32_t done = 0;
    if (!data.empty()) {
      EXPECT_EQ(io::SeekWrite(t, &done, 0, data.data(), static_cast<uint32_t>(data.size())), RC_OK);
    }
    return t;
  }
  // The buffer is sized by what the stream reports and then trimmed to what one read delivered, so
  // a short read shows up as a shorter string in the caller's comparison.
  std::string ReadAll(hOBJ io) {
    uint64_t size = 0;
    EXPECT_GE(io::GetSize(io, &size, 0), 0);
    std::string out(size, '\0');
    uint32_t done = 0;
    if (size) {
      EXPECT_GE(io::SeekRead(io, &done, 0, out.data(), static_cast<uint32_t>(size)), 0);
    }
    out.resize(done);
    return out;
  }
  // Sends a replacement message to `to`; returns the answer and the outcome.
  std::pair<rc_t, rc_t> Send(hOBJ to, uint32_t id, hOBJ ctx) {
    // Preset to a value that is no result code, so a handler that answers without storing an
    // outcome is noticed.
    int32_t result = 12345;
    uint32_t size = 4;
    const rc_t answer = SendMessage(to, MSG_CLASS_REPLACEMENT, id, ctx, &result, &size);
    return {answer, result};
  }
  // Saves `source` through substitute `v` into the file `path`.
  rc_t SaveTo(hOBJ v, hOBJ source, const std::string& path) {
    hOBJ target = nullptr;
    // The file is opened under `v` and the message is sent to the file, not to `v`. The handler in
    // `v` takes the send point as the target to write and the context object as the source to
    // copy.
    EXPECT_EQ(k.open_file(v, path, 3, 2, &target), RC_OK);
    if (!target) return RC_FAILURE;
    const auto [answer, result] = Send(target, MSG_REPLACEMENT_SAVE, source);
    EXPECT_EQ(answer, 1);
    CloseObject(target);
    return result;
  }
  rc_t AttachFrom(hOBJ v, const std::string& path) {
    hOBJ file = nullptr;
    EXPECT_EQ(k.open_file(nullptr, path, 1, 1, &file), RC_OK);
    if (!file) return RC_FAILURE;
    // Here the message goes straight to the substitute with the file as context. The file can be
    // closed right afterwards because attaching copies its data into a temporary file.
    const auto [answer, result] = Send(v, MSG_REPLACEMENT_ATTACH, file);
    EXPECT_EQ(answer, 1);
    CloseObject(file);
    return result;
  }

  vxk::Kernel k;
  vxtest::TempDir dir;
};

}  // namespace

TEST_F(Vicar, SaveThenAttachRoundTrip) {
  // The sizes probe the 16384-byte copy loop: exactly one block needs a second, empty read to end
  // the copy, and 40000 bytes take two full blocks and a rest of 7232.
  struct Case {
    const char* what;
    std::string name;
    std::string data;
  } cases[] = {
      {"named", "sample.exe", "MZ stream data \x01\x02\x03"},
      {"no name", "", "just data"},
      {"one full block and one empty", "block", std::string(16384, 'b')},
      {"several blocks", "big", std::string(40000, 'q')},
      {"empty stream", "empty", ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hOBJ v = NewSubstitute();
    // Without this message the substitute holds no name object, and the file must then carry a
    // name length of 0.
    if (!c.name.empty()) {
      hOBJ s = nullptr;
      ASSERT_EQ(CreateReadyChild(k.root(), &s, IID_STRING), RC_OK);
      ASSERT_GE(str::AssignFromBuffer(s, 0, c.name.data(), static_cast<uint32_t>(c.name.size()), CP_SYSTEM, 0), 0);
      EXPECT_EQ(Send(v, MSG_REPLACEMENT_BY_NAME, s).first, 1);
      CloseObject(s);
    }
    hOBJ source = TempWith(c.data);
    // A marker value followed through the whole trip: it must appear as a record in the file and
    // be answered again by the rebuilt substitute.
    ASSERT_EQ(SetDwordProperty(source, PROP_IO_TAG, 0x77), RC_OK);
    const std::string path = dir.file("saved-" + std::to_string(index++));
    ASSERT_EQ(SaveTo(v, source, path), RC_OK);

    // The file as written: mark, name, records, data.
    const std::string bytes = vxtest::ReadFile(path);
    vicar::Saved saved;
    const vicar::ReadAt read = [&](uint64_t off, void* buf, uint32_t n, uint32_t* done) {
      *done = off >= bytes.size() ? 0 : static_cast<uint32_t>(std::min<uint64_t>(n, bytes.size() - off));
      // The offset is clamped as well as the count, so a read past the end forms no pointer beyond
      // the string and copies nothing.
      std::memcpy(buf, bytes.data() + std::min<uint64_t>(off, bytes.size()), *done);
      return 0;
    };
    ASSERT_EQ(vicar::ReadSaved(read, bytes.size(), saved), vicar::kOk);
    EXPECT_EQ(saved.name, c.name);
    EXPECT_EQ(bytes.substr(saved.data_offset), c.data);
    ASSERT_FALSE(saved.properties.empty());
    // Saving appends the code page record itself after the enumerated properties, so it has to be
    // the last one.
    EXPECT_EQ(saved.properties.back().id, PROP_CODEPAGE_004C);
    bool tag_saved = false;
    for (const auto& p : saved.properties) {
      // A dword is stored as its four bytes, lowest first: 0x77 becomes 77 00 00 00.
      tag_saved |= p.id == PROP_IO_TAG && p.value == std::vector<uint8_t>{0x77, 0, 0, 0};
    }
    EXPECT_TRUE(tag_saved);

    hOBJ back = NewSubstitute();
    ASSERT_EQ(AttachFrom(back, path), RC_OK);
    EXPECT_EQ(ReadAll(back), c.data);
    EXPECT_EQ(GetDwordProperty(back, PROP_IO_TAG), 0x77u);
    CloseObject(back);
    CloseObject(source);
    CloseObject(v);
  }
  EXPECT_EQ(k.live_objects(), 0u);
}

TEST_F(Vicar, AttachRefusesFilesWithoutTheMarkAndLyingCounts) {
  // The mark is an array of eight characters without a terminator, so its length has to be given.
  std::string good(vicar::kMark, 8);
  // The explicit length keeps the embedded zero bytes. After the mark come name length 2, "ab",
  // record count 1 at offset 14, one record with a two-byte value, and the data at offset 28.
  good += std::string("\x02\0\0\0ab\x01\0\0\0\x40\0\x90\x20\x02\0\0\0z\0data", 24);
  struct Case {
    const char* what;
    std::string bytes;
    rc_t rc;
  } cases[] = {
      {"good", good, RC_OK},
      {"no mark", "Subst_XX" + good.substr(8), RC_REFUSED},
      {"name past the end", good.substr(0, 8) + std::string("\xFF\xFF\0\0", 4) + good.substr(12), RC_REFUSED},
      {"record count of 4G", good.substr(0, 14) + std::string("\xFF\xFF\xFF\xFF", 4) + good.substr(18), RC_REFUSED},
      {"empty file", "", RC_REFUSED},
  };
  // Each pass rewrites the same file and attaches it to a new substitute, so nothing carries over
  // from the case before.
  for (const Case& c : cases) {
    vxtest::WriteFile(dir.file("f"), c.bytes);
    hOBJ v = NewSubstitute();
    EXPECT_EQ(AttachFrom(v, dir.file("f")), c.rc) << c.what;
    // Starts nonzero so that the check for 0 after a refused attach proves the read cleared it.
    uint32_t done = 9;
    char b[4];
    const rc_t read = io::SeekRead(v, &done, 0, b, sizeof b);
    if (c.rc == RC_OK) {
      EXPECT_GE(read, 0) << c.what;
      EXPECT_EQ(std::string(b, done), "data") << c.what;
    } else {
      // A refused attach leaves no data behind.
      EXPECT_EQ(read, RC_NOT_READY) << c.what;
      EXPECT_EQ(done, 0u);
    }
    CloseObject(v);
  }
}

TEST_F(Vicar, PropertiesAreStoredOnce) {
  hOBJ v = NewSubstitute();
  EXPECT_EQ(GetDwordProperty(v, PROP_IO_TAG), 0u);
  uint32_t size = 0, value = 0;
  EXPECT_EQ(GetProperty(v, &size, PROP_IO_TAG, &value, 4), RC_PROP_UNAVAILABLE);
  EXPECT_EQ(SetDwordProperty(v, PROP_IO_TAG, 1), RC_OK);
  // The second set reports success yet changes nothing; the first value stays, as the next line
  // shows.
  EXPECT_EQ(SetDwordProperty(v, PROP_IO_TAG, 2), RC_OK);
  EXPECT_EQ(GetDwordProperty(v, PROP_IO_TAG), 1u);
  uint8_t small[2];
  // A buffer of two bytes cannot take the four-byte value, but the needed size is still reported
  // so that a caller can try again.
  EXPECT_EQ(GetProperty(v, &size, PROP_IO_TAG, small, sizeof small), RC_SMALL_BUFFER);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(GetProperty(v, &size, PROP_IO_TAG, nullptr, 0), RC_OK);
  EXPECT_EQ(size, 4u);
  char text[32] = {};
  EXPECT_GE(GetStringProperty(v, &size, PROP_DESCRIPTION, text, sizeof text, CP_SYSTEM), 0);
  EXPECT_STREQ(text, "substed io");
  // Without data every stream method says so.
  uint32_t done = 5;
  EXPECT_EQ(io::SeekRead(v, &done, 0, small, 1), RC_NOT_READY);
  EXPECT_EQ(done, 0u);
  CloseObject(v);
}

TEST_F(Vicar, EnumeratorRegistersItsFifteenProperties) {
  bool seen = false;
  for (const vxk::RegistrationInfo& r : k.registrations()) {
    // The substitute IO is registered under the same pid, so the interface id is needed to pick
    // out the enumerator.
    if (r.pid != PID_VICAR || r.iid != IID_OBJPTR) continue;
    seen = true;
    EXPECT_EQ(r.prop_count, 15u);
    EXPECT_EQ(r.method_count, 10u);
    EXPECT_EQ(r.description, "for enumerationg saved subst io");
  }
  EXPECT_TRUE(seen);

  hOBJ p = nullptr;
  ASSERT_EQ(CreateReadyChild(k.root(), &p, IID_OBJPTR, PID_VICAR), RC_OK);
  // Every id in table order, with the size and value it answers; text values
  // are compared as the bytes stored, terminator included.
  struct Row {
    uint32_t id;
    std::string value;
  };
  auto dword = [](int32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
    return b;
  };
  // Text rows give explicit lengths to include the terminator: 31 characters make 32 bytes, and
  // the nine of the name make 10. Rows with an empty value must answer success with size 0.
  const Row rows[] = {
      {PROP_IFACE_VERSION, dword(1)},
      {PROP_DESCRIPTION, std::string("for enumerationg saved subst io", 32)},
      {PROP_NAME, std::string("Vicar_Ptr", 10)},
      {PROP_NAME_CODEPAGE, dword(CP_SYSTEM)},
      {PROP_PATH, ""},
      {PROP_PATH_CODEPAGE, dword(CP_WIDE)},
      {PROP_FULL_NAME, ""},
      {PROP_FULL_NAME_CODEPAGE, dword(CP_WIDE)},
      {0x20401002, ""},
      {0x20400045, ""},
      {PROP_SIZE, ""},
      {PROP_FLAG_1000, ""},
      {PROP_OPEN_MODE, dword(1)},
      {PROP_ACCESS_MODE, dword(1)},
      {PROP_CODEPAGE_004C, dword(CP_SYSTEM)},
  };
  std::vector<uint32_t> ids;
  // The walk starts from id 0 and each call replaces the id with the next one. The bound of 64
  // ends the loop should the walk never finish.
  for (uint32_t id = 0; NextPropertyId(p, &id) == RC_OK && ids.size() < 64;) ids.push_back(id);
  std::vector<uint32_t> want;
  for (const Row& r : rows) want.push_back(r.id);
  EXPECT_EQ(ids, want);

  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    // Preset so that a getter which leaves the size alone fails the comparison instead of passing
    // on an old value.
    uint32_t size = 99;
    EXPECT_EQ(GetProperty(p, &size, r.id, nullptr, 0), RC_OK);
    EXPECT_EQ(size, r.value.size());
    char buf[64] = {};
    size = 99;
    EXPECT_GE(GetProperty(p, &size, r.id, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, std::min<size_t>(size, sizeof buf)), r.value);
  }
  CloseObject(p);
}

TEST_F(Vicar, EnumeratorStopsOnSavedFilesOnly) {
  hOBJ v = NewSubstitute();
  hOBJ source = TempWith("payload");
  ASSERT_EQ(SaveTo(v, source, dir.file("one.sav")), RC_OK);
  vxtest::WriteFile(dir.file("other.txt"), "not a saved file");
  CloseObject(source);
  CloseObject(v);

  hOBJ p = nullptr;
  // Created but not completed, because the path is set between the two steps.
  ASSERT_EQ(CreateChild(k.root(), &p, IID_OBJPTR, PID_VICAR), RC_OK);
  uint32_t size = 0;
  ASSERT_EQ(
      SetStringProperty(p, &size, PROP_PATH, dir.path().c_str(), static_cast<uint32_t>(dir.path().size()), CP_SYSTEM),
      RC_OK);
  ASSERT_EQ(CompleteChild(p), RC_OK);
  char name[32] = {};
  EXPECT_GE(GetStringProperty(p, &size, PROP_NAME, name, sizeof name, CP_SYSTEM), 0);
  EXPECT_STREQ(name, "Vicar_Ptr");

  // The second pass depends on Reset dropping the native file enumerator even though it answers
  // RC_NO_METHOD; the next call to Next then begins a new walk of the directory.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(objptr::Next(p), RC_OK);
    hOBJ io = nullptr;
    // Next only tried the file and closed it again, so this opens and attaches it anew.
    ASSERT_EQ(objptr::IOCreate(p, &io, nullptr, 1, 1), RC_OK);
    EXPECT_EQ(ReadAll(io), "payload");
    CloseObject(io);
    EXPECT_EQ(objptr::Next(p), RC_END_OF_LIST);
    EXPECT_EQ(objptr::Reset(p), RC_NO_METHOD);  // starts over
  }
  // A non-null start value shows that Clone clears the output even though it is not supported.
  hOBJ clone = reinterpret_cast<hOBJ>(1);
  EXPECT_EQ(objptr::Clone(p, &clone), RC_NO_METHOD);
  EXPECT_EQ(clone, nullptr);
  CloseObject(p);
  EXPECT_EQ(k.live_objects(), 0u);
}
