// cdircrate loaded by the kernel: the MiniArchiver methods, properties and
// messages as the engine uses them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "framework/miniarchiver.h"
#include "vx/crc32.h"
#include "vxkernel/kernel.h"
#include "vxtest/corpus.h"

namespace {

namespace fs = std::filesystem;
using namespace vx;

void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xffff);
  put16(v, x >> 16);
}

struct E {
  std::string name;
  std::string data;
  uint16_t name_len_override = 0;  // central name length, 0: the real one
};

// A stored archive with a central directory.
std::vector<uint8_t> make_zip(const std::vector<E>& es) {
  std::vector<uint8_t> z;
  std::vector<uint32_t> offs;
  for (auto& e : es) {
    offs.push_back(static_cast<uint32_t>(z.size()));
    uint32_t crc = vx::crc::crc32(0, reinterpret_cast<const uint8_t*>(e.data.data()), e.data.size());
    put32(z, 0x04034b50);
    put16(z, 10);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0x1421);
    put32(z, crc);
    put32(z, static_cast<uint32_t>(e.data.size()));
    put32(z, static_cast<uint32_t>(e.data.size()));
    put16(z, static_cast<uint32_t>(e.name.size()));
    put16(z, 0);
    z.insert(z.end(), e.name.begin(), e.name.end());
    z.insert(z.end(), e.data.begin(), e.data.end());
  }
  uint32_t cd = static_cast<uint32_t>(z.size());
  for (size_t i = 0; i < es.size(); ++i) {
    auto& e = es[i];
    uint32_t crc = vx::crc::crc32(0, reinterpret_cast<const uint8_t*>(e.data.data()), e.data.size());
    put32(z, 0x02014b50);
    put16(z, 20);
    put16(z, 10);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0x1421);
    put32(z, crc);
    put32(z, static_cast<uint32_t>(e.data.size()));
    put32(z, static_cast<uint32_t>(e.data.size()));
    put16(z, e.name_len_override ? e.name_len_override : static_cast<uint32_t>(e.name.size()));
    for (int k = 0; k < 12; ++k) z.push_back(0);
    put32(z, offs[i]);
    z.insert(z.end(), e.name.begin(), e.name.end());
  }
  uint32_t cds = static_cast<uint32_t>(z.size()) - cd;
  put32(z, 0x06054b50);
  put32(z, 0);
  put16(z, static_cast<uint32_t>(es.size()));
  put16(z, static_cast<uint32_t>(es.size()));
  put32(z, cds);
  put32(z, cd);
  put16(z, 0);
  return z;
}

class Cdircrate : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/cdircrateXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    for (const char* m : {"cdircrate.vxm", "digester.vxm"}) {
      auto rep = k_.load_module((fs::path(VX_PLUGIN_DIR) / m).string());
      ASSERT_TRUE(rep.ok()) << m << ": " << rep.error;
    }
  }
  void TearDown() override {
    k_.shutdown();
    fs::remove_all(dir_);
  }
  // Opens the bytes as a file stream and has the kernel find the reader.
  rc_t open(const std::vector<uint8_t>& bytes, hOBJ* reader) {
    fs::path p = dir_ / ("a" + std::to_string(n_++) + ".zip");
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    rc_t r = k_.open_file(nullptr, p.string(), io::ACCESS_READ, io::OPEN_EXISTING_READ, &file_);
    if (failed(r)) return r;
    return k_.detect(file_, IID_MINIARCHIVER, reader);
  }
  std::string read_all(hOBJ io) {
    std::string s;
    char buf[4096];
    uint64_t off = 0;
    for (;;) {
      uint32_t got = 0;
      rc_t r = io::SeekRead(io, &got, off, buf, sizeof buf);
      if (failed(r)) return "<error>";
      s.append(buf, got);
      off += got;
      if (got == 0 || r == RC_END_OF_DATA) return s;
    }
  }
  std::string name_of(hOBJ reader, uint32_t id = PROP_FULL_NAME) {
    char buf[600] = {};
    uint32_t got = 0;
    if (failed(GetProperty(reader, &got, id, buf, sizeof buf))) return "<error>";
    return buf;
  }

  vxk::Kernel k_;
  fs::path dir_;
  hOBJ file_ = nullptr;
  int n_ = 0;
};

TEST_F(Cdircrate, NextCreateEntryIoAndProperties) {
  hOBJ r = nullptr;
  ASSERT_EQ(open(make_zip({{"dir/", ""}, {"dir/one.txt", "first"}, {"two.bin", "second entry"}}), &r), RC_OK);
  uint64_t id = 0;
  EXPECT_EQ(archiver::Next(r, &id, 0), RC_OK);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(archiver::Next(r, &id, 1), RC_OK);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(archiver::Next(r, &id, 2), RC_END_OF_LIST);  // directories are not entries
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(archiver::SetCurrent(r, 1), RC_NO_METHOD);

  // Per-entry properties follow PROP_CURRENT_ENTRY; none selected: end of list.
  uint32_t got = 0;
  uint64_t size = 0;
  EXPECT_EQ(GetProperty(r, &got, PROP_SIZE, &size, 8), RC_END_OF_LIST);
  ASSERT_EQ(SetQwordProperty(r, PROP_CURRENT_ENTRY, 2), RC_OK);
  EXPECT_EQ(GetQwordProperty(r, PROP_CURRENT_ENTRY), 2u);
  for (uint32_t p : {PROP_NAME, PROP_FULL_NAME, PROP_PATH}) EXPECT_EQ(name_of(r, p), "two.bin");
  EXPECT_EQ(GetProperty(r, &got, PROP_SIZE, &size, 8), RC_OK);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(GetProperty(r, &got, PROP_NAME, nullptr, 0), RC_OK);
  EXPECT_EQ(got, 512u);
  char small[4];
  EXPECT_EQ(GetProperty(r, &got, PROP_NAME, small, sizeof small), RC_SMALL_BUFFER);
  EXPECT_EQ(got, 8u);
  uint8_t head[16];
  ASSERT_EQ(GetProperty(r, &got, PROP_ENTRY_HEAD, head, 16), RC_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 12), "second entry");
  uint32_t crc = vx::crc::crc32(0, reinterpret_cast<const uint8_t*>("second entry"), 12);
  EXPECT_EQ(head[12] | head[13] << 8 | head[14] << 16 | static_cast<uint32_t>(head[15]) << 24, crc);
  EXPECT_EQ(GetDwordProperty(r, PROP_IO_FLAGS), 1183u);
  EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 0u);

  hOBJ io = nullptr;
  for (uint64_t bad : {uint64_t{0}, uint64_t{3}, ~uint64_t{0}}) {
    EXPECT_EQ(archiver::CreateEntryIO(r, &io, bad, file_), RC_OPEN_FAILED) << bad;
    EXPECT_EQ(io, nullptr);
  }
  ASSERT_EQ(archiver::CreateEntryIO(r, &io, 1, file_), RC_OK);
  EXPECT_EQ(read_all(io), "first");
  EXPECT_EQ(CloseObject(io), RC_OK);
  ASSERT_EQ(archiver::CreateEntryIO(r, &io, 2, file_), RC_OK);
  EXPECT_EQ(read_all(io), "second entry");
  CloseObject(io);
}

TEST_F(Cdircrate, FingerprintFollowsTheContent) {
  hOBJ a = nullptr, b = nullptr, c = nullptr;
  ASSERT_EQ(open(make_zip({{"x", "0123456789abcdefghijklmnopqrstuvwxyz"}}), &a), RC_OK);
  ASSERT_EQ(open(make_zip({{"x", "0123456789abcdefghijklmnopqrstuvwxyz"}}), &b), RC_OK);
  ASSERT_EQ(open(make_zip({{"x", "0123456789abcdefghijklmnopqrstuvwxyZ"}}), &c), RC_OK);
  uint64_t fa = GetQwordProperty(a, PROP_ARCHIVE_FINGERPRINT);
  EXPECT_NE(fa, 0u);
  EXPECT_EQ(fa, GetQwordProperty(b, PROP_ARCHIVE_FINGERPRINT));
  EXPECT_NE(fa, GetQwordProperty(c, PROP_ARCHIVE_FINGERPRINT));
}

TEST_F(Cdircrate, OneBadCentralRecordDamagesOnlyItsEntry) {
  hOBJ r = nullptr;
  std::string long_name(600, 'n');
  rc_t rc = open(make_zip({{"ok.txt", "fine"}, {long_name, "bad"}}), &r);
  ASSERT_TRUE(succeeded(rc)) << rc;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 1u);
  EXPECT_EQ(GetDwordProperty(r, PROP_IO_FLAGS), 1u);
  hOBJ io = nullptr;
  ASSERT_EQ(archiver::CreateEntryIO(r, &io, 1, file_), RC_OK);
  EXPECT_EQ(read_all(io), "fine");
  CloseObject(io);
  EXPECT_EQ(archiver::CreateEntryIO(r, &io, 2, file_), RC_CORRUPT_DATA);
}

TEST_F(Cdircrate, DetectRefusesZip64AndForeignData) {
  auto z = make_zip({{"a", "b"}});
  z[4] = 45;
  hOBJ r = nullptr;
  EXPECT_EQ(open(z, &r), RC_NOT_THIS_FORMAT);
  std::vector<uint8_t> other(64, 'M');
  EXPECT_EQ(open(other, &r), RC_NOT_THIS_FORMAT);
}

TEST_F(Cdircrate, PasswordRequestsAreBoundedAndWipedFromTheString) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip not installed";
  std::ofstream(dir_ / "f.txt") << std::string(3000, 'p');
  ASSERT_EQ(std::system(("cd " + dir_.string() + " && zip -q -P good e.zip f.txt").c_str()), 0);
  std::ifstream f(dir_ / "e.zip", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  hOBJ r = nullptr;
  ASSERT_EQ(open(bytes, &r), RC_OK);
  struct Case {
    std::vector<std::string> answers;  // given in turn; the last repeats
    rc_t answer;
    rc_t result;
    int asks;
  } cases[] = {{{"bad"}, 1, RC_NO_PASSWORD, 2},
               {{"bad", "good"}, 1, RC_OK, 2},
               {{"good"}, 0, RC_NO_PASSWORD, 1},  // stored/deflate take only the answer 1
               {{"good"}, RC_NO_PASSWORD, RC_NO_PASSWORD, 1}};
  for (auto& c : cases) {
    int asks = 0;
    hOBJ holder_seen = nullptr;
    int sub = k_.subscribe(file_, MSG_CLASS_PASSWORD, [&](hOBJ, uint32_t, uint32_t, hOBJ holder, void*, uint32_t*) {
      const std::string& pw = c.answers[std::min<size_t>(asks, c.answers.size() - 1)];
      ++asks;
      holder_seen = holder;
      str::AssignFromBuffer(holder, 0, pw.data(), static_cast<uint32_t>(pw.size()), CP_ANSI, 0);
      return c.answer;
    });
    hOBJ io = nullptr;
    EXPECT_EQ(archiver::CreateEntryIO(r, &io, 1, file_), c.result);
    EXPECT_EQ(asks, c.asks);
    if (io) {
      EXPECT_EQ(read_all(io), std::string(3000, 'p'));
      CloseObject(io);
    }
    k_.unsubscribe(sub);
    EXPECT_FALSE(k_.is_live(holder_seen)) << "the string object goes with the open";
  }
}

}  // namespace

namespace {

// Entries of the older methods come out as codec-backed streams when the
// stream and codec plug-ins are loaded, decoded by the ZIP reader itself
// when they are not; the bytes are the same.
TEST(CdircrateLegacy, OverseerPathAndFallbackGiveTheSameBytes) {
  fs::path corpus = vxtest::corpus_dir();
  ASSERT_TRUE(fs::exists(corpus / "zip")) << "corpus file missing";
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "with the codec plug-ins" : "cdircrate alone");
    vxk::Kernel k;
    std::vector<std::string> mods = {"cdircrate.vxm", "digester.vxm"};
    if (full)
      for (const char* m : {"overseer.vxm", "slicer.vxm", "tapeflow.vxm", "explode.vxm", "followset.vxm", "regrow.vxm",
                            "lockview.vxm"})
        mods.push_back(m);
    for (auto& m : mods) {
      auto rep = k.load_module((fs::path(VX_PLUGIN_DIR) / m).string());
      ASSERT_TRUE(rep.ok()) << m << ": " << rep.error;
    }
    for (const char* name : {"Zip.implode.zip", "Zip.shrink.zip", "Zip.reduce2.zip"}) {
      hOBJ file = nullptr, reader = nullptr;
      ASSERT_EQ(k.open_file(nullptr, (corpus / "zip" / name).string(), io::ACCESS_READ, io::OPEN_EXISTING_READ, &file),
                RC_OK);
      ASSERT_EQ(k.detect(file, IID_MINIARCHIVER, &reader), RC_OK);
      uint64_t id = 0, prev = 0;
      while (archiver::Next(reader, &id, prev) == RC_OK) {
        prev = id;
        SetQwordProperty(reader, PROP_CURRENT_ENTRY, id);
        uint32_t method = GetDwordProperty(reader, PROP_ENTRY_METHOD);
        uint64_t size = GetQwordProperty(reader, PROP_SIZE);
        uint8_t head[16] = {};
        uint32_t got = 0;
        GetProperty(reader, &got, PROP_ENTRY_HEAD, head, 16);
        uint32_t crc = head[12] | head[13] << 8 | head[14] << 16 | static_cast<uint32_t>(head[15]) << 24;
        hOBJ io = nullptr;
        ASSERT_EQ(archiver::CreateEntryIO(reader, &io, id, file), RC_OK) << name << " " << id;
        bool legacy = method >= 1 && method <= 6;
        EXPECT_EQ(k.object_pid(io), full && legacy ? PID_OVERSEER : PID_TEMPFILE) << name << " " << id;
        if (full && legacy) {
          uint64_t expect = 0;
          EXPECT_EQ(io::GetSize(io, &expect, 1), RC_OK);  // the announced size, nothing decoded yet
          EXPECT_EQ(expect, size);
        }
        std::vector<uint8_t> data;
        uint8_t buf[7000];
        for (uint64_t off = 0;;) {
          uint32_t n = 0;
          rc_t r = io::SeekRead(io, &n, off, buf, sizeof buf);
          ASSERT_TRUE(succeeded(r)) << r;
          data.insert(data.end(), buf, buf + n);
          off += n;
          if (n == 0 || r == RC_END_OF_DATA) break;
        }
        EXPECT_EQ(data.size(), size);
        EXPECT_EQ(vx::crc::crc32(0, data.data(), data.size()), crc) << name << " " << id;
        CloseObject(io);
      }
      k.close(file);
    }
    k.shutdown();
  }
}

}  // namespace
