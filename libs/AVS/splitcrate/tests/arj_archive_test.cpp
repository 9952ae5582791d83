// The ARJ reader core: headers of the corpus archives and of archives made
// here, hostile headers, cut and bit-flipped copies of every corpus archive,
// volume sets, volume names and the fingerprint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vx/arj_archive.h"
#include "vx/coding.h"
#include "vx/crc32.h"
#include "vx/md5.h"
#include "vxtest/corpus.h"
#include "vxtest/tails.h"

namespace {

using namespace vx::arj;

class VectorSource final : public Source {
 public:
  explicit VectorSource(std::vector<uint8_t> d) : data(std::move(d)) {}
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override {
    *got = 0;
    ++reads;
    if (offset >= data.size()) return kEndOfData;
    size_t n = std::min<size_t>(data.size() - offset, size);
    std::memcpy(buf, data.data() + offset, n);
    *got = static_cast<uint32_t>(n);
    return n < size ? kEndOfData : kOk;
  }
  int32_t size(uint64_t* out) override {
    *out = data.size();
    return kOk;
  }
  std::vector<uint8_t> data;
  uint64_t reads = 0;
};

// The first `size` bytes of a buffer that the caller owns and keeps: a cut
// or changed copy read in place, without a copy of its own.
class SpanSource final : public Source {
 public:
  SpanSource(const uint8_t* d, size_t n) : data_(d), size_(n) {}
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override {
    *got = 0;
    if (offset >= size_) return kEndOfData;
    size_t n = std::min<size_t>(size_ - offset, size);
    std::memcpy(buf, data_ + offset, n);
    *got = static_cast<uint32_t>(n);
    return n < size ? kEndOfData : kOk;
  }
  int32_t size(uint64_t* out) override {
    *out = size_;
    return kOk;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

class Md5Digest final : public Digester {
 public:
  int32_t reset() override {
    vx::md5_init(c_);
    return kOk;
  }
  int32_t update(const uint8_t* d, size_t n) override {
    vx::md5_update(c_, d, n);
    return kOk;
  }
  int32_t finish(uint8_t out[16]) override {
    vx::md5_final(c_, out);
    return kOk;
  }

 private:
  vx::Md5Context c_{};
};

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  EXPECT_TRUE(f.good()) << p;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The template of the headers made here: version 11, minimum 1, flags 0x10
// ('/' separates directories).
Prefix test_template() {
  Prefix p;
  p.raw[5] = 11;
  p.raw[6] = 1;
  p.raw[8] = kFlagPathSymbol;
  return p;
}

// An archive made here: a main header, one local header and its data per
// entry, the end header.
struct Built {
  std::vector<uint8_t> bytes;
  std::vector<size_t> header_at;  // offset of each local header
};

// Makes the basic header at `at` consistent with its CRC-32 again.
void fix_crc(std::vector<uint8_t>& v, size_t at) {
  const uint32_t basic = vx::load_le16(v.data() + at + 2);
  vx::store_le32(v.data() + at + 4 + basic, vx::crc::crc32(0, v.data() + at + 4, basic));
}

Built build(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries, uint8_t flags = 0) {
  Built b;
  std::vector<uint8_t> h;
  EXPECT_EQ(make_local_header(test_template(), "made.arj", 0, 0, 0, 0, 0, &h), kOk);
  // The main header keeps the volume flag that the entry headers lose.
  h[8] = static_cast<uint8_t>(h[8] | flags);
  fix_crc(h, 0);
  b.bytes = h;
  for (const auto& [name, data] : entries) {
    b.header_at.push_back(b.bytes.size());
    const uint32_t crc = vx::crc::crc32(0, data.data(), data.size());
    EXPECT_EQ(make_local_header(test_template(), name, 0, 0x5B635AB1, static_cast<uint32_t>(data.size()),
                                static_cast<uint32_t>(data.size()), crc, &h),
              kOk);
    b.bytes.insert(b.bytes.end(), h.begin(), h.end());
    b.bytes.insert(b.bytes.end(), data.begin(), data.end());
  }
  b.bytes.insert(b.bytes.end(), kEndOfArchive, kEndOfArchive + 4);
  return b;
}

std::vector<uint8_t> bytes_of(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

// Every entry of a table lies within its stream.
// Every entry lies within its volume, given the volumes' sizes.
void expect_within_sizes(const Table& t, const std::vector<uint64_t>& sizes) {
  for (const Entry& e : t.entries) {
    ASSERT_LT(e.volume, sizes.size());
    const uint64_t size = sizes[e.volume];
    EXPECT_LT(e.header_offset, e.data_offset);
    EXPECT_LE(e.data_offset, size);
    EXPECT_LE(e.data_size, size - e.data_offset);
    EXPECT_LE(e.data_size, e.prefix.packed());
    // Data cut short run to the end of the volume.
    if (e.cut()) {
      EXPECT_EQ(e.data_offset + e.data_size, size);
    }
  }
}

void expect_within(const Table& t, const std::vector<std::vector<uint8_t>>& volumes) {
  std::vector<uint64_t> sizes;
  for (const auto& v : volumes) sizes.push_back(v.size());
  expect_within_sizes(t, sizes);
}

TEST(ArjHeaders, MadeArchiveReadsBack) {
  Built b = build({{"one.txt", bytes_of("a")}, {"dir/two.bin", bytes_of("hello, world")}});
  VectorSource src(b.bytes);
  Table t;
  ASSERT_EQ(add_volume(src, &t), kOk);
  EXPECT_FALSE(t.damaged);
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.entries[0].name, "one.txt");
  EXPECT_EQ(t.entries[1].name, "dir/two.bin");
  EXPECT_EQ(t.entries[1].header_offset, b.header_at[1]);
  EXPECT_EQ(t.entries[1].prefix.unpacked(), 12u);
  EXPECT_EQ(t.entries[1].prefix.crc(), vx::crc::crc32(0, b.bytes.data() + t.entries[1].data_offset, 12));
  EXPECT_EQ(t.volumes[0].first_local, b.header_at[0]);
  EXPECT_EQ(t.volumes[0].main_end, b.header_at[0]);
  EXPECT_TRUE(detect(src));
}

TEST(ArjHeaders, WrittenHeaderLayout) {
  std::vector<uint8_t> h;
  Prefix tmpl = test_template();
  tmpl.raw[8] |= kFlagGarbled | kFlagContinues | kFlagContinued;
  tmpl.raw[11] = 0x55;
  ASSERT_EQ(make_local_header(tmpl, "abc", 2, 0x01020304, 10, 20, 0xAABBCCDD, &h), kOk);
  ASSERT_EQ(h.size(), 3u + 42u);
  EXPECT_EQ(vx::load_le16(h.data()), kHeaderId);
  EXPECT_EQ(vx::load_le16(h.data() + 2), 3u + 32u);
  EXPECT_EQ(h[4], 30);
  EXPECT_EQ(h[8], kFlagPathSymbol);  // garbled and volume flags cleared
  EXPECT_EQ(h[9], 2);
  EXPECT_EQ(h[11], 0x55);  // other fields from the template
  EXPECT_EQ(vx::load_le32(h.data() + 12), 0x01020304u);
  EXPECT_EQ(vx::load_le32(h.data() + 16), 10u);
  EXPECT_EQ(vx::load_le32(h.data() + 20), 20u);
  EXPECT_EQ(vx::load_le32(h.data() + 24), 0xAABBCCDDu);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data() + 34), 4), std::string("abc\0", 4));
  EXPECT_EQ(h[38], 0);
  EXPECT_EQ(vx::load_le32(h.data() + 39), vx::crc::crc32(0, h.data() + 4, 35));
  EXPECT_EQ(vx::load_le16(h.data() + 43), 0u);
  // Names a header cannot hold.
  EXPECT_EQ(make_local_header(tmpl, "", 0, 0, 0, 0, 0, &h), kBadArgument);
  EXPECT_EQ(make_local_header(tmpl, std::string(512, 'n'), 0, 0, 0, 0, 0, &h), kBadArgument);
  EXPECT_EQ(make_local_header(tmpl, std::string("a\0b", 3), 0, 0, 0, 0, 0, &h), kBadArgument);
  EXPECT_EQ(make_local_header(tmpl, std::string(511, 'n'), 0, 0, 0, 0, 0, &h), kOk);
}

// The date field of a written header in the form its host marker reads:
// seconds since 1970 for Unix (2) and NeXT (8), MS-DOS date and time for
// every other host.  The seconds are those of timegm.
TEST(ArjHeaders, DatesFollowTheHostMarker) {
  struct Case {
    uint8_t host;
    int year, month, day, hour, minute, second;
    uint32_t field;
  };
  const Case cases[] = {
      {0, 2026, 12, 15, 10, 20, 30, 0x5D8F528F},  {11, 2026, 12, 15, 10, 20, 30, 0x5D8F528F},
      {2, 2026, 12, 15, 10, 20, 30, 1797330030u}, {8, 2026, 12, 15, 10, 20, 30, 1797330030u},
      {2, 2000, 2, 29, 23, 59, 59, 951868799u},   {2, 2106, 2, 7, 6, 28, 15, 4294967295u},
      // Moments a field cannot hold: 1990-01-01 00:00:00.
      {2, 2106, 2, 7, 6, 28, 16, 631152000u},     {2, 1969, 12, 31, 23, 59, 59, 631152000u},
      {0, 1979, 12, 31, 23, 59, 59, 0x14210000},  {0, 2108, 1, 1, 0, 0, 0, 0x14210000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.host) + " " + std::to_string(c.year));
    EXPECT_EQ(host_datetime(c.host, c.year, c.month, c.day, c.hour, c.minute, c.second), c.field);
  }
}

// The first-header size of the header at `at`, its CRC-32 mended.
void set_first_size(std::vector<uint8_t>& v, size_t at, uint8_t first) {
  v[at + 4] = first;
  fix_crc(v, at);
}

// The basic header size of the header at `at` changed by `by`, its CRC-32
// left where it was (the size is not under it).
void add_to_basic_size(std::vector<uint8_t>& v, size_t at, int by) {
  vx::store_le16(v.data() + at + 2, static_cast<uint16_t>(vx::load_le16(v.data() + at + 2) + by));
}

// Each hostile header ends the list at that entry and marks the table
// damaged; the entries before it stay.
TEST(ArjHeaders, HostileHeadersEndTheList) {
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>& v, size_t at);
  };
  const Case cases[] = {
      {"wrong id",
       [](std::vector<uint8_t>& v, size_t at) {
         v[at] = 0x61;
       }},
      {"basic header CRC",
       [](std::vector<uint8_t>& v, size_t at) {
         v[at + 20] ^= 1;
       }},
      {"basic size and its CRC-32 both wrong",
       [](std::vector<uint8_t>& v, size_t at) {
         vx::store_le16(v.data() + at + 2, 40);
         v[at + 20] ^= 1;
       }},
      {"basic header too short for the fixed part, its CRC-32 right over it",
       [](std::vector<uint8_t>& v, size_t at) {
         vx::store_le16(v.data() + at + 2, kMinFirstHeader - 1);
         fix_crc(v, at);
       }},
      {"first-header size below the fixed part and a basic size that its CRC-32 does not confirm",
       [](std::vector<uint8_t>& v, size_t at) {
         v[at + 4] = 20;
         fix_crc(v, at);
         vx::store_le16(v.data() + at + 2, vx::load_le16(v.data() + at + 2) + 1);
       }},
      {"extended header beyond the file",
       [](std::vector<uint8_t>& v, size_t at) {
         const uint32_t basic = vx::load_le16(v.data() + at + 2);
         vx::store_le16(v.data() + at + 4 + basic + 4, 0xFFFF);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = build({{"first", bytes_of("1111")}, {"second", bytes_of("2222")}, {"third", bytes_of("33")}});
    c.spoil(b.bytes, b.header_at[1]);
    VectorSource src(b.bytes);
    Table t;
    ASSERT_EQ(add_volume(src, &t), kOk);
    EXPECT_TRUE(t.damaged);
    ASSERT_EQ(t.entries.size(), 1u);
    EXPECT_EQ(t.entries[0].name, "first");
    expect_within(t, {b.bytes});
  }
  // A name longer than a name may be, in a basic header that its CRC-32
  // confirms.
  Built b =
      build({{"first", bytes_of("1111")}, {std::string(kMaxName, 'n'), bytes_of("2222")}, {"third", bytes_of("33")}});
  const size_t at = b.header_at[1];
  b.bytes[at + 4 + kMinFirstHeader + kMaxName] = 'n';
  fix_crc(b.bytes, at);
  VectorSource src(b.bytes);
  Table t;
  ASSERT_EQ(add_volume(src, &t), kOk);
  EXPECT_TRUE(t.damaged);
  ASSERT_EQ(t.entries.size(), 1u);
}

// A basic header that arj does not write so, read as arj reads it: the
// fixed fields where they stand, the name from the first-header size on
// up to a zero byte or the end of the basic header, the data after the
// basic header; a basic size that its CRC-32 does not confirm (the size
// is not under the CRC-32) gives way to the header that its fields lay
// out, when the CRC-32 after them confirms it.  Every entry is read, each
// at its data, and the table is damaged; a larger fixed part with the
// strings in the header is no damage.  The main header alike.
TEST(ArjHeaders, HeadersAreReadAsArjReadsThem) {
  struct Case {
    const char* what;
    bool main;  // the spoil is of the main header, else of the second entry's
    void (*spoil)(std::vector<uint8_t>& v, size_t at);
    std::string name;  // the second entry's name as read
    bool damaged;
  };
  const std::string second = "second";
  const Case cases[] = {
      {"first-header size 0", false, [](std::vector<uint8_t>& v, size_t at) { set_first_size(v, at, 0); }, "", true},
      // The name starts at the archiver version (11) and the minimum version (1).
      {"first-header size 1", false, [](std::vector<uint8_t>& v, size_t at) { set_first_size(v, at, 1); }, "\x0b\x01",
       true},
      {"first-header size 29", false, [](std::vector<uint8_t>& v, size_t at) { set_first_size(v, at, 29); }, "", true},
      {"first-header size 31: a larger fixed part", false,
       [](std::vector<uint8_t>& v, size_t at) { set_first_size(v, at, 31); }, "econd", false},
      {"first-header size at the comment's terminator", false,
       [](std::vector<uint8_t>& v, size_t at) {
         set_first_size(v, at, static_cast<uint8_t>(vx::load_le16(v.data() + at + 2) - 1));
       },
       "", true},
      {"first-header size past the basic header", false,
       [](std::vector<uint8_t>& v, size_t at) { set_first_size(v, at, 200); }, "", true},
      {"name without terminator", false,
       [](std::vector<uint8_t>& v, size_t at) {
         const uint32_t basic = vx::load_le16(v.data() + at + 2);
         for (uint32_t i = kMinFirstHeader; i < basic; ++i) v[at + 4 + i] = 'x';
         fix_crc(v, at);
       },
       "xxxxxxxx", true},
      {"comment without terminator", false,
       [](std::vector<uint8_t>& v, size_t at) {
         v[at + 4 + vx::load_le16(v.data() + at + 2) - 1] = 'c';
         fix_crc(v, at);
       },
       second, true},
      {"basic size larger than the header", false,
       [](std::vector<uint8_t>& v, size_t at) { add_to_basic_size(v, at, 7); }, second, true},
      {"basic size smaller than the header", false,
       [](std::vector<uint8_t>& v, size_t at) { add_to_basic_size(v, at, -1); }, second, true},
      {"basic size below the fixed part", false,
       [](std::vector<uint8_t>& v, size_t at) { vx::store_le16(v.data() + at + 2, 20); }, second, true},
      {"basic size beyond the limit", false,
       [](std::vector<uint8_t>& v, size_t at) { vx::store_le16(v.data() + at + 2, kMaxBasicHeader + 1); }, second,
       true},
      {"basic size beyond the file", false,
       [](std::vector<uint8_t>& v, size_t at) { vx::store_le16(v.data() + at + 2, 0xFFFF); }, second, true},
      {"main header: first-header size 0", true, [](std::vector<uint8_t>& v, size_t at) { set_first_size(v, at, 0); },
       second, true},
      {"main header: first-header size past the basic header", true,
       [](std::vector<uint8_t>& v, size_t at) { set_first_size(v, at, 56); }, second, true},
      {"main header: basic size larger than the header", true,
       [](std::vector<uint8_t>& v, size_t at) { add_to_basic_size(v, at, 30); }, second, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = build({{"first", bytes_of("1111")}, {"second", bytes_of("2222")}, {"third", bytes_of("33")}});
    c.spoil(b.bytes, c.main ? 0 : b.header_at[1]);
    VectorSource src(b.bytes);
    Table t;
    ASSERT_EQ(add_volume(src, &t), kOk);
    EXPECT_EQ(t.damaged, c.damaged);
    ASSERT_EQ(t.entries.size(), 3u);
    EXPECT_EQ(t.entries[0].name, "first");
    EXPECT_EQ(t.entries[1].name, c.name);
    EXPECT_EQ(t.entries[2].name, "third");
    const std::string want[] = {"1111", "2222", "33"};
    for (size_t i = 0; i < 3; ++i) {
      const Entry& e = t.entries[i];
      ASSERT_EQ(e.data_size, want[i].size());
      EXPECT_EQ(std::string(b.bytes.begin() + static_cast<std::ptrdiff_t>(e.data_offset),
                            b.bytes.begin() + static_cast<std::ptrdiff_t>(e.data_offset + e.data_size)),
                want[i]);
    }
    expect_within(t, {b.bytes});
    EXPECT_TRUE(detect(src));
  }
}

// Data that run past the end of the volume, because it ends early or
// because the compressed size is larger than what follows: the entry is
// listed with the bytes that are there, as the volume's last, damaged.
TEST(ArjHeaders, DataCutShortEndTheListWithWhatIsThere) {
  struct Case {
    const char* what;
    int left;           // bytes of its data left where the file is cut (-1: not cut)
    uint32_t packed;    // its compressed size (0: as written)
    std::string there;  // the first bytes of its data
  };
  const Case cases[] = {
      {"cut inside its data", 2, 0, "22"},
      {"cut after its header", 0, 0, ""},
      {"compressed size beyond the file", -1, 0x7FFFFFFF, "2222"},
      {"compressed size of all ones", -1, 0xFFFFFFFF, "2222"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = build({{"first", bytes_of("1111")}, {"second", bytes_of("2222")}, {"third", bytes_of("33")}});
    const size_t at = b.header_at[1];
    const size_t data_at = b.header_at[2] - 4;
    if (c.packed) {
      vx::store_le32(b.bytes.data() + at + 16, c.packed);
      fix_crc(b.bytes, at);
    }
    std::vector<uint8_t> v = b.bytes;
    if (c.left >= 0) v.resize(data_at + static_cast<size_t>(c.left));
    VectorSource src(v);
    Table t;
    ASSERT_EQ(add_volume(src, &t), kOk);
    EXPECT_TRUE(t.damaged);
    ASSERT_EQ(t.entries.size(), 2u);
    EXPECT_FALSE(t.entries[0].cut());
    const Entry& e = t.entries[1];
    EXPECT_EQ(e.name, "second");
    EXPECT_TRUE(e.cut());
    EXPECT_EQ(e.data_offset, data_at);
    const std::string tail(v.begin() + static_cast<std::ptrdiff_t>(e.data_offset), v.end());
    EXPECT_EQ(tail.substr(0, c.there.size()), c.there);
    EXPECT_EQ(e.data_size, v.size() - data_at);
    expect_within(t, {v});
  }
}

TEST(ArjHeaders, ExtendedHeadersAreSkippedAndCounted) {
  Built b = build({{"a", bytes_of("xyz")}});
  const size_t at = b.header_at[0];
  const uint32_t basic = vx::load_le16(b.bytes.data() + at + 2);
  const size_t ext_at = at + 4 + basic + 4;
  // Insert one extended header of 5 bytes (size, bytes, CRC) before the 0 size.
  std::vector<uint8_t> ext = {5, 0, 'e', 'x', 't', 'r', 'a', 0, 0, 0, 0};
  b.bytes.insert(b.bytes.begin() + static_cast<long>(ext_at), ext.begin(), ext.end());
  {
    VectorSource src(b.bytes);
    Table t;
    ASSERT_EQ(add_volume(src, &t), kOk);
    EXPECT_FALSE(t.damaged);
    ASSERT_EQ(t.entries.size(), 1u);
    EXPECT_EQ(t.entries[0].data_offset, ext_at + ext.size() + 2);
  }
  // More extended headers than a header may have: damage, after a bounded
  // number of reads.
  std::vector<uint8_t> many;
  for (uint32_t i = 0; i < kMaxExtendedHeaders + 1; ++i) many.insert(many.end(), ext.begin(), ext.end());
  b.bytes.insert(b.bytes.begin() + static_cast<long>(ext_at), many.begin(), many.end());
  VectorSource src(b.bytes);
  Table t;
  ASSERT_EQ(add_volume(src, &t), kOk);
  EXPECT_TRUE(t.damaged);
  EXPECT_TRUE(t.entries.empty());
  EXPECT_LT(src.reads, 2u * kMaxExtendedHeaders + 16);
}

TEST(ArjHeaders, EndOfArchive) {
  Built b = build({{"a", bytes_of("x")}});
  {
    VectorSource src(b.bytes);
    Table t;
    ASSERT_EQ(add_volume(src, &t), kOk);
    EXPECT_FALSE(t.damaged);
  }
  // A byte other than padding after the end header, a missing end header,
  // a cut end header.
  std::vector<uint8_t> trailing = b.bytes;
  trailing.push_back('X');
  std::vector<uint8_t> missing(b.bytes.begin(), b.bytes.end() - 4);
  std::vector<uint8_t> cut(b.bytes.begin(), b.bytes.end() - 2);
  for (const auto& v : {trailing, missing, cut}) {
    VectorSource src(v);
    Table t;
    ASSERT_EQ(add_volume(src, &t), kOk);
    EXPECT_TRUE(t.damaged);
    EXPECT_EQ(t.entries.size(), 1u);
  }
  // A main header that does not read fails and adds nothing.
  std::vector<uint8_t> bad_main = b.bytes;
  bad_main[10] ^= 0xFF;
  VectorSource src(bad_main);
  Table t;
  EXPECT_EQ(add_volume(src, &t), kCorruptData);
  EXPECT_TRUE(t.volumes.empty());
  EXPECT_TRUE(t.entries.empty());
}

// Padding after the end header (zero and 0x1A bytes, as DOS copies and
// XMODEM transfers leave) keeps a corpus archive of method 1 and one of
// method 4 sound with all its entries; any other byte there, or a second
// archive, marks it damaged, its entries still read.
TEST(ArjHeaders, PaddingAfterTheEndHeaderIsNoDamage) {
  for (const std::string name : {"gen-1-m1.arj", "gen-1-m4.arj"}) {
    std::multiset<std::string> want;
    for (const auto& row : vxtest::corpus_entries("arj/" + name)) want.insert(row.entry);
    ASSERT_EQ(want.size(), 8u) << "corpus rows missing";
    for (const auto& c : vxtest::with_tails(name, read_file(vxtest::corpus_dir() / "arj" / name))) {
      SCOPED_TRACE(c.label);
      VectorSource src(c.archive);
      Table t;
      ASSERT_EQ(add_volume(src, &t), kOk);
      std::multiset<std::string> got;
      for (const Entry& e : t.entries) got.insert(e.name);
      EXPECT_EQ(got, want);
      EXPECT_EQ(t.damaged, c.damaged);
    }
  }
}

// Protection data as `arj a -hk` writes them behind `offset` bytes of
// archive: the signature, 0x78 0x00, and 4 x `sections` sections of 1024
// bytes, each with its CRC-32 (inverted) in front; the first describes the
// archive, the recovery data are noise.
std::vector<uint8_t> protection(uint64_t offset, uint32_t sections) {
  std::vector<uint8_t> v = {'P', 'S', 'i', 'g', 0x78, 0};
  uint32_t x = 99;
  for (uint32_t s = 0; s < 4 * sections; ++s) {
    std::vector<uint8_t> body(kProtectionSection - 4);
    for (auto& b : body) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    if (s == 0) {
      vx::store_le16(body.data(), 0x1111);
      vx::store_le16(body.data() + 2, static_cast<uint16_t>(sections));
      vx::store_le16(body.data() + 4, kProtectionSection);
      vx::store_le32(body.data() + 6, static_cast<uint32_t>(offset));
    }
    uint8_t crc[4];
    vx::store_le32(crc, ~vx::crc::crc32(0, body.data(), body.size()));
    v.insert(v.end(), crc, crc + 4);
    v.insert(v.end(), body.begin(), body.end());
  }
  return v;
}

// Makes the first section of protection data at `at` consistent with its
// CRC-32 again.
void fix_section_crc(std::vector<uint8_t>& v, size_t at) {
  vx::store_le32(v.data() + at + 6, ~vx::crc::crc32(0, v.data() + at + 10, kProtectionSection - 4));
}

// Protection data right after the end header are no damage when their
// first section names the archive in front of them and their length is
// what their section count gives; the recovery data are not looked at.
// Anything else there is damage, the entries still read.
TEST(ArjHeaders, ProtectionDataAfterTheEndHeader) {
  const Built b = build({{"one", bytes_of("1111")}, {"two", bytes_of("22")}});
  const size_t end = b.bytes.size();
  struct Case {
    const char* what;
    uint32_t sections;
    void (*change)(std::vector<uint8_t>& v, size_t at);
    bool damaged;
  };
  const Case cases[] = {
      {"as arj writes them", 1, [](std::vector<uint8_t>&, size_t) {}, false},
      {"the most recovery data (-hk9)", 10, [](std::vector<uint8_t>&, size_t) {}, false},
      {"a recovery byte changed", 1, [](std::vector<uint8_t>& v, size_t at) { v[at + 2000] ^= 0xFF; }, false},
      {"a repeated section changed", 1, [](std::vector<uint8_t>& v, size_t at) { v.back() ^= 0xFF; }, false},
      {"more than ten times the sections needed", 11, [](std::vector<uint8_t>&, size_t) {}, true},
      {"cut by a byte", 1, [](std::vector<uint8_t>& v, size_t) { v.pop_back(); }, true},
      {"cut by 50 bytes", 1, [](std::vector<uint8_t>& v, size_t) { v.resize(v.size() - 50); }, true},
      {"cut inside the first section", 1, [](std::vector<uint8_t>& v, size_t at) { v.resize(at + 1029); }, true},
      {"the signature alone", 1, [](std::vector<uint8_t>& v, size_t at) { v.resize(at + 4); }, true},
      {"followed by a byte", 1, [](std::vector<uint8_t>& v, size_t) { v.push_back('X'); }, true},
      {"followed by padding", 1, [](std::vector<uint8_t>& v, size_t) { v.push_back(0); }, true},
      {"another signature", 1, [](std::vector<uint8_t>& v, size_t at) { v[at + 3] = 'h'; }, true},
      {"the first section's CRC wrong", 1, [](std::vector<uint8_t>& v, size_t at) { v[at + 100] ^= 1; }, true},
      {"another mark", 1,
       [](std::vector<uint8_t>& v, size_t at) {
         v[at + 10] = 0x12;
         fix_section_crc(v, at);
       },
       true},
      {"another section size", 1,
       [](std::vector<uint8_t>& v, size_t at) {
         vx::store_le16(v.data() + at + 14, 512);
         fix_section_crc(v, at);
       },
       true},
      {"no sections", 1,
       [](std::vector<uint8_t>& v, size_t at) {
         vx::store_le16(v.data() + at + 12, 0);
         fix_section_crc(v, at);
       },
       true},
      {"one section more than the length holds", 1,
       [](std::vector<uint8_t>& v, size_t at) {
         vx::store_le16(v.data() + at + 12, 2);
         fix_section_crc(v, at);
       },
       true},
      {"the size in front a byte more", 1,
       [](std::vector<uint8_t>& v, size_t at) {
         vx::store_le32(v.data() + at + 16, static_cast<uint32_t>(at + 1));
         fix_section_crc(v, at);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> v = b.bytes;
    const auto tail = protection(end, c.sections);
    v.insert(v.end(), tail.begin(), tail.end());
    c.change(v, end);
    VectorSource src(v);
    Table t;
    ASSERT_EQ(add_volume(src, &t), kOk);
    EXPECT_EQ(t.entries.size(), 2u);
    EXPECT_EQ(t.damaged, c.damaged);
  }
  // Protection data in front of the end header, or of another archive.
  std::vector<uint8_t> v(b.bytes.begin(), b.bytes.end() - 4);
  const auto tail = protection(end - 4, 1);
  v.insert(v.end(), tail.begin(), tail.end());
  v.insert(v.end(), kEndOfArchive, kEndOfArchive + 4);
  VectorSource early(v);
  Table t;
  ASSERT_EQ(add_volume(early, &t), kOk);
  EXPECT_TRUE(t.damaged);
}

// One describing section per 494 KiB of archive in front, times a
// protection factor of 1 to 10.
TEST(ArjHeaders, ProtectionSectionsFollowTheSizeInFront) {
  struct Case {
    uint64_t offset;
    uint32_t sections;
    bool taken;
  };
  const Case cases[] = {
      {100, 1, true},
      {100, 2, true},
      {100, 10, true},
      {100, 11, false},
      {65536, 1, true},
      {505855, 1, true},
      {505856, 1, false},
      {505856, 2, true},
      {505856, 3, false},
      {505856, 20, true},
      {505856, 22, false},
      {1011711, 2, true},
      {1011712, 2, false},
      {1011712, 3, true},
      {3000000, 6, true},
      {3000000, 5, false},
      {3000000, 60, true},
      {0xFFFFFFFF, 8491, true},
      {0x100000000, 8491, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.sections));
    const auto p = protection(c.offset, 1);
    std::vector<uint8_t> head(p.begin(), p.begin() + kProtectionHead);
    vx::store_le16(head.data() + 12, static_cast<uint16_t>(c.sections));
    fix_section_crc(head, 0);
    const uint64_t length = 6 + uint64_t{4} * kProtectionSection * c.sections;
    EXPECT_EQ(is_protection_data(head.data(), head.size(), c.offset, length), c.taken);
    EXPECT_FALSE(is_protection_data(head.data(), head.size(), c.offset, length + 1));
    EXPECT_FALSE(is_protection_data(head.data(), head.size() - 1, c.offset, length));
  }
}

// The padding after the end header is read in pieces that ask the progress
// callback: a stop ends the work with that code and adds nothing to the
// table; unstopped, the whole tail is found to be padding.
TEST(ArjHeaders, ReadingALongPaddingTailCanBeStopped) {
  std::vector<uint8_t> v = build({{"a", bytes_of("abc")}}).bytes;
  v.resize(v.size() + (size_t{4} << 20), 0x1A);
  VectorSource src(v);
  Table t;
  ASSERT_EQ(add_volume(src, &t), kOk);  // a first volume
  int asked = 0;
  EXPECT_EQ(add_volume(src, &t, 1, [&] { return ++asked > 1 ? kStop : kOk; }), kStop);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(t.volumes.size(), 1u);
  EXPECT_EQ(t.entries.size(), 1u);
  asked = 0;
  src.reads = 0;
  ASSERT_EQ(add_volume(src, &t, 1, [&] { return ++asked, kOk; }), kOk);
  EXPECT_EQ(asked, 4);  // once for every 1 MiB of the tail
  EXPECT_LE(src.reads, 8u + (size_t{4} << 20) / 65536);
  EXPECT_FALSE(t.damaged);
  EXPECT_EQ(t.entries.size(), 2u);
}

// The first bytes decide for minimum version 1; another minimum version is
// taken only with a main header that reads whole, its CRC-32 right.
TEST(ArjDetect, FirstBytesOrAMainHeaderThatReads) {
  const Built b = build({{"a", bytes_of("x")}});
  struct Case {
    const char* what;
    void (*change)(std::vector<uint8_t>& v);
    bool taken;
  };
  const Case cases[] = {
      {"as made", [](std::vector<uint8_t>&) {}, true},
      {"33 bytes", [](std::vector<uint8_t>& v) { v.resize(kPrefixSize - 1); }, false},
      {"34 bytes", [](std::vector<uint8_t>& v) { v.resize(kPrefixSize); }, true},
      {"another id", [](std::vector<uint8_t>& v) { v[1] = 0xEB; }, false},
      {"basic size 2600", [](std::vector<uint8_t>& v) { vx::store_le16(v.data() + 2, 2600); }, false},
      {"basic size 2599", [](std::vector<uint8_t>& v) { vx::store_le16(v.data() + 2, 2599); }, true},
      {"minimum version 1, its CRC wrong", [](std::vector<uint8_t>& v) { v[5] ^= 1; }, true},
      {"minimum version 2, its CRC wrong", [](std::vector<uint8_t>& v) { v[6] = 2; }, false},
      {"minimum version 2, cut in the main header",
       [](std::vector<uint8_t>& v) {
         v[6] = 2;
         fix_crc(v, 0);
         v.resize(kPrefixSize + 4);
       },
       false},
      {"minimum version 0, its CRC right",
       [](std::vector<uint8_t>& v) {
         v[6] = 0;
         fix_crc(v, 0);
       },
       true},
      {"minimum version 2, its CRC right",
       [](std::vector<uint8_t>& v) {
         v[6] = 2;
         fix_crc(v, 0);
       },
       true},
      {"minimum version 255, its CRC right",
       [](std::vector<uint8_t>& v) {
         v[6] = 255;
         fix_crc(v, 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> v = b.bytes;
    c.change(v);
    VectorSource src(v);
    EXPECT_EQ(detect(src), c.taken);
  }
}

// A main header of another minimum version (its CRC-32 right): every entry
// of a corpus archive of method 1 and of one of method 4 is read, and the
// table is damaged.
TEST(ArjHeaders, AnotherMinimumVersionReadsEveryEntryAndIsDamaged) {
  for (const std::string name : {"gen-1-m1.arj", "gen-1-m4.arj"}) {
    const std::vector<uint8_t> sound = read_file(vxtest::corpus_dir() / "arj" / name);
    ASSERT_GT(sound.size(), kPrefixSize) << "corpus file missing";
    std::multiset<std::string> want;
    for (const auto& row : vxtest::corpus_entries("arj/" + name)) want.insert(row.entry);
    for (const unsigned version : {0u, 1u, 2u, 3u, 255u}) {
      SCOPED_TRACE(name + " version " + std::to_string(version));
      std::vector<uint8_t> v = sound;
      v[6] = static_cast<uint8_t>(version);
      fix_crc(v, 0);
      VectorSource src(v);
      EXPECT_TRUE(detect(src));
      Table t;
      ASSERT_EQ(add_volume(src, &t), kOk);
      std::multiset<std::string> got;
      for (const Entry& e : t.entries) got.insert(e.name);
      EXPECT_EQ(got, want);
      EXPECT_EQ(t.damaged, version != kMinVersion);
      EXPECT_EQ(t.volumes.at(0).damaged, version != kMinVersion);
    }
  }
}

TEST(ArjVolumeNames, Table) {
  struct Case {
    const char* name;
    uint32_t k;
    const char* expected;  // nullptr: no name
  };
  const Case cases[] = {
      {"archive.arj", 0, "archive.arj"},   {"archive.arj", 1, "archive.a01"},   {"archive.arj", 9, "archive.a09"},
      {"archive.arj", 10, "archive.a10"},  {"archive.arj", 99, "archive.a99"},  {"archive.arj", 100, "archive.100"},
      {"archive.arj", 999, "archive.999"}, {"archive.a07", 0, "archive.arj"},   {"ARCHIVE.ARJ", 0, "ARCHIVE.ARJ"},
      {"ARCHIVE.ARJ", 1, "ARCHIVE.A01"},   {"ARCHIVE.A07", 0, "ARCHIVE.ARJ"},   {"x.y.arj", 2, "x.y.a02"},
      {"archive.arj", 1000, nullptr},      {"archive", 1, nullptr},             {"archive.ar", 1, nullptr},
      {"archive.arjx", 1, nullptr},        {"dir/archive.arj", 1, nullptr},     {"../archive.arj", 1, nullptr},
      {"arch\nive.arj", 1, nullptr},       {"", 1, nullptr},                    {"a.arj/", 1, nullptr},
      {"archive.105", 0, "archive.arj"},   {"archive.105", 42, "archive.a42"},  {"ARCHIVE.105", 1, "ARCHIVE.A01"},
      {"Set2.105", 100, "Set2.100"},       {"12.105", 0, "12.arj"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.k));
    std::string out = "unchanged";
    const bool made = volume_name(c.name, c.k, &out);
    if (c.expected) {
      EXPECT_TRUE(made);
      EXPECT_EQ(out, c.expected);
    } else {
      EXPECT_FALSE(made);
      EXPECT_EQ(out, "unchanged");
    }
  }
}

TEST(ArjVolumeNames, Numbers) {
  const std::pair<const char*, uint32_t> cases[] = {{"a.arj", 0},  {"a.a01", 1},  {"a.a12", 12}, {"a.A99", 99},
                                                    {"a.100", 100}, {"a.123", 123}, {"a.", 0},   {"x.y.a05", 5},
                                                    {"a.a1x", 1}};
  for (const auto& [name, n] : cases) {
    uint32_t got = 77;
    EXPECT_EQ(volume_number(name, &got), kOk) << name;
    EXPECT_EQ(got, n) << name;
  }
  uint32_t got = 77;
  EXPECT_EQ(volume_number("noext", &got), kCorruptData);
}

// What a process keeps of a set rests on this: two file names that make the
// same name for volume 0 make the same name for every volume, and the name
// made for volume k reads as number k.
TEST(ArjVolumeNames, NamesThatMakeTheSameFirstVolumeMakeTheSameNameForEveryVolume) {
  const char* names[] = {"s.arj", "s.a01", "s.a57", "s.100",   "s.999",   "S.ARJ",   "S.A01", "S.100",  "S.arj",
                         "S.a01", "s.ARJ", "s.A05", "x.y.a05", "x.Y.105", "x.y.105", "t.arj", "12.105", "12.a05"};
  for (const char* a : names) {
    for (const char* b : names) {
      SCOPED_TRACE(std::string(a) + " " + b);
      std::string a0, b0;
      ASSERT_TRUE(volume_name(a, 0, &a0));
      ASSERT_TRUE(volume_name(b, 0, &b0));
      bool alike = true;
      for (uint32_t k = 0; k < kMaxVolumes; ++k) {
        std::string ak, bk;
        ASSERT_TRUE(volume_name(a, k, &ak));
        ASSERT_TRUE(volume_name(b, k, &bk));
        alike = alike && ak == bk;
        uint32_t n = 0;
        ASSERT_EQ(volume_number(ak, &n), kOk);
        EXPECT_EQ(n, k) << ak;
      }
      EXPECT_EQ(alike, a0 == b0);
    }
  }
}

// Reads a volume set from its files in order, numbered from `first` on.
Table read_set(const std::vector<std::vector<uint8_t>>& files, uint32_t first = 0) {
  Table t;
  for (const auto& f : files) {
    VectorSource src(f);
    EXPECT_EQ(add_volume(src, &t, first++), kOk);
  }
  return t;
}

std::vector<std::string> listed(const Table& t) {
  std::vector<std::string> names;
  for (uint64_t prev = 0, id = 0; next_entry(t, prev, &id) == kOk; prev = id) names.push_back(t.entries[id - 1].name);
  return names;
}

// Every corpus archive reads without damage and lists the entries of
// expected.tsv; volume sets are read volume after volume.
TEST(ArjCorpus, TablesMatchExpected) {
  std::map<std::string, std::multiset<std::string>> expected;
  for (const auto& e : vxtest::corpus_entries("arj/")) expected[e.archive].insert(e.entry);
  ASSERT_GE(expected.size(), 11u);
  for (const auto& [archive, names] : expected) {
    SCOPED_TRACE(archive);
    const auto first = vxtest::corpus_dir() / archive;
    std::vector<std::vector<uint8_t>> files{read_file(first)};
    std::string base = first.filename().string();
    for (uint32_t k = 1;; ++k) {
      std::string next;
      ASSERT_TRUE(volume_name(base, k, &next));
      if (!std::filesystem::exists(first.parent_path() / next)) break;
      files.push_back(read_file(first.parent_path() / next));
    }
    Table t = read_set(files);
    EXPECT_FALSE(t.damaged);
    EXPECT_EQ(t.volumes.size(), files.size());
    EXPECT_EQ(t.multi_volume, files.size() > 1);
    expect_within(t, files);
    std::vector<std::string> got;
    for (const std::string& n : listed(t)) {
      auto it = std::find_if(t.entries.begin(), t.entries.end(), [&](const Entry& e) { return e.name == n; });
      if (!it->prefix.directory()) got.push_back(n);
    }
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), names);
    for (uint64_t prev = 0, id = 0; next_entry(t, prev, &id) == kOk; prev = id) {
      bool complete = false;
      const size_t parts = entry_parts(t, id - 1, &complete);
      EXPECT_TRUE(complete) << t.entries[id - 1].name;
      uint64_t sum = 0;
      for (size_t i = 0; i < parts; ++i) sum += t.entries[id - 1 + i].prefix.unpacked();
      EXPECT_EQ(entry_unpacked(t, id - 1), sum);
    }
  }
}

TEST(ArjCorpus, SplitEntryIsOneIdWithSummedSizes) {
  const auto dir = vxtest::corpus_dir() / "arj";
  std::vector<std::vector<uint8_t>> files;
  for (const char* n : {"gen-1-volumes.arj", "gen-1-volumes.a01", "gen-1-volumes.a02"})
    files.push_back(read_file(dir / n));
  Table t = read_set(files);
  std::map<std::string, uint64_t> sizes;
  for (const auto& e : vxtest::corpus_entries("arj/gen-1-volumes.arj")) sizes[e.entry] = e.size;
  size_t split = 0;
  for (uint64_t prev = 0, id = 0; next_entry(t, prev, &id) == kOk; prev = id) {
    const Entry& e = t.entries[id - 1];
    bool complete = false;
    if (entry_parts(t, id - 1, &complete) > 1) ++split;
    EXPECT_EQ(entry_unpacked(t, id - 1), sizes[e.name]) << e.name;
  }
  EXPECT_GE(split, 1u);
  // Without its last volume the split entry is incomplete, and the last
  // listed entry may not go on.
  files.pop_back();
  Table cut = read_set(files);
  for (uint64_t prev = 0, id = 0; next_entry(cut, prev, &id) == kOk; prev = id) {
    bool complete = false;
    entry_parts(cut, id - 1, &complete);
    if (!complete) {
      EXPECT_TRUE(cut.entries[id - 1].prefix.continues());
    }
  }
}

// The digest of a volume's reading is the same in a table of its own and in
// the set, whatever its place there, and changes with what its reading
// depends on: its number, its entries, the name made for volume 0.  A set
// reads alike from each volume where every volume but the last says that
// it goes on.
TEST(ArjSetMemory, TheDigestOfAVolumeAndTheSetsThatReadAlike) {
  const auto dir = vxtest::corpus_dir() / "arj";
  std::vector<std::vector<uint8_t>> files;
  for (const char* n : {"gen-1-volumes.arj", "gen-1-volumes.a01", "gen-1-volumes.a02"})
    files.push_back(read_file(dir / n));
  const Table set = read_set(files);
  ASSERT_EQ(set.volumes.size(), 3u);
  EXPECT_TRUE(reads_alike_from_each_volume(set));
  std::set<vx::ReadingDigest> seen;
  const std::vector<vx::ReadingDigest> all = volume_digests(set, "gen-1-volumes.arj");
  ASSERT_EQ(all.size(), 3u);
  for (uint32_t v = 0; v < 3; ++v) {
    SCOPED_TRACE(v);
    const Table alone = read_set({files[v]}, v);
    const vx::ReadingDigest d = volume_digest(set, v, "gen-1-volumes.arj");
    EXPECT_EQ(all[v], d) << "the digests of the whole set in one pass";
    EXPECT_EQ(volume_digest(alone, 0, "gen-1-volumes.arj"), d);
    EXPECT_NE(volume_digest(alone, 0, "GEN-1-VOLUMES.ARJ"), d);
    EXPECT_NE(volume_digest(read_set({files[v]}, v + 1), 0, "gen-1-volumes.arj"), d);
    seen.insert(d);
    // A changed byte of an entry's header (its CRC-32) reads otherwise.
    Table changed = alone;
    ASSERT_FALSE(changed.entries.empty());
    changed.entries.front().prefix.raw[24] ^= 1;
    EXPECT_NE(volume_digest(changed, 0, "gen-1-volumes.arj"), d);
  }
  EXPECT_EQ(seen.size(), 3u);
  // One volume, a volume before the last that says the set ends.
  EXPECT_FALSE(reads_alike_from_each_volume(read_set({files[0]})));
  Table ends = set;
  ends.volumes[1].is_volume = false;
  EXPECT_FALSE(reads_alike_from_each_volume(ends));
}

// A row that says it goes on is joined only with a continuation in the next
// volume; the rows that continue an entry so are not listed, every other row
// is: one continued from a volume that is not there, one that goes on into
// a volume that is not there, one marked continued that continues nothing.
TEST(ArjTable, PartsAndNext) {
  Table t;
  for (uint32_t number : {4u, 5u, 6u}) {
    Volume v;
    v.number = number;
    t.volumes.push_back(v);
  }
  auto row = [&](const char* name, uint8_t flags, uint32_t volume, uint32_t unpacked) {
    Entry e;
    e.name = name;
    e.prefix.raw[8] = flags;
    vx::store_le32(e.prefix.raw + 20, unpacked);
    vx::store_le32(e.prefix.raw + 16, unpacked + 1);
    e.volume = volume;
    t.entries.push_back(e);
  };
  row("cont", kFlagContinued, 0, 1);          // continues volume 3, not read
  row("a", 0, 0, 2);                          //
  row("b", kFlagContinues, 0, 3);             // goes on ...
  row("b", kFlagContinued | kFlagContinues, 1, 4);
  row("b", kFlagContinued, 2, 5);             // ... over three volumes
  row("c", kFlagContinues, 2, 6);             // goes on, but the next row is in the same volume
  row("d", kFlagContinued, 2, 7);             // continued inside a volume: no part of anything
  row("e", kFlagContinues, 2, 8);             // goes on, and nothing follows
  EXPECT_EQ(listed(t), (std::vector<std::string>{"cont", "a", "b", "c", "d", "e"}));
  EXPECT_TRUE(continued_from_missing(t, 0));
  EXPECT_FALSE(continued_from_missing(t, 3)) << "the next part of b";
  EXPECT_FALSE(continued_from_missing(t, 6));
  EXPECT_FALSE(continues_previous(t, 6));
  // A volume missing in between: the part after it is no part of b.
  t.volumes[2].number = 7;
  bool whole = true;
  EXPECT_EQ(entry_parts(t, 2, &whole), 2u);
  EXPECT_FALSE(whole);
  EXPECT_TRUE(continued_from_missing(t, 4));
  t.volumes[2].number = 6;
  bool complete = false;
  EXPECT_EQ(entry_parts(t, 2, &complete), 3u);
  EXPECT_TRUE(complete);
  EXPECT_EQ(entry_unpacked(t, 2), 12u);
  EXPECT_EQ(entry_packed(t, 2), 15u);
  EXPECT_EQ(entry_parts(t, 5, &complete), 1u);
  EXPECT_FALSE(complete);
  EXPECT_EQ(entry_parts(t, 7, &complete), 1u);
  EXPECT_FALSE(complete);
  uint64_t out = 0;
  EXPECT_EQ(next_entry(t, 3, &out), kOk);
  EXPECT_EQ(out, 6u) << "b's other parts are read with b";
  EXPECT_EQ(next_entry(t, 6, &out), kOk);
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(next_entry(t, 7, &out), kOk);
  EXPECT_EQ(out, 8u);
  EXPECT_EQ(next_entry(t, 8, &out), kEndOfList);
  EXPECT_EQ(out, 9u);
  EXPECT_EQ(next_entry(t, ~uint64_t{0} - 1, &out), kEndOfList);
  // A volume alone whose only row both continues a missing volume and goes
  // on into one: listed all the same.
  Table middle;
  middle.volumes.resize(1);
  middle.volumes[0].number = 1;
  Entry part;
  part.name = "middle";
  part.prefix.raw[8] = kFlagContinued | kFlagContinues;
  middle.entries.push_back(part);
  EXPECT_EQ(listed(middle), (std::vector<std::string>{"middle"}));
  EXPECT_TRUE(continued_from_missing(middle, 0));
  // The first volume has no volume before it: a row there marked continued
  // continues nothing.
  middle.volumes[0].number = 0;
  EXPECT_FALSE(continued_from_missing(middle, 0));
  EXPECT_EQ(listed(middle), (std::vector<std::string>{"middle"}));
}

TEST(ArjFingerprint, RecordsOfOneVolume) {
  Built b = build({{"one", bytes_of("1")}, {"two", bytes_of("22")}});
  VectorSource src(b.bytes);
  Table t;
  ASSERT_EQ(add_volume(src, &t), kOk);
  uint8_t rec[kRecordSize];
  serialize_record(t.entries[1], rec);
  EXPECT_EQ(vx::load_le64(rec), t.entries[1].data_offset);
  EXPECT_EQ(vx::load_le32(rec + 8), t.entries[1].header_offset);
  EXPECT_EQ(vx::load_le32(rec + 12), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + 16)), "two");
  EXPECT_EQ(std::memcmp(rec + 528, t.entries[1].prefix.raw, kPrefixSize), 0);
  // The digest of the records in one run, folded.
  vx::Md5Context c{};
  vx::md5_init(c);
  for (const Entry& e : t.entries) {
    serialize_record(e, rec);
    vx::md5_update(c, rec, kRecordSize);
  }
  uint8_t d[16];
  vx::md5_final(c, d);
  uint8_t folded[8];
  for (int i = 0; i < 8; ++i) folded[i] = static_cast<uint8_t>(d[i] ^ d[i + 8]);
  Md5Digest md5;
  uint64_t fp = 0;
  ASSERT_EQ(volume_fingerprint(t, 0, md5, &fp), kOk);
  EXPECT_EQ(fp, vx::load_le64(folded));
  // Another name, another fingerprint; a volume without entries digests nothing.
  t.entries[0].name = "uno";
  uint64_t other = 0;
  ASSERT_EQ(volume_fingerprint(t, 0, md5, &other), kOk);
  EXPECT_NE(other, fp);
  uint64_t empty = 0;
  ASSERT_EQ(volume_fingerprint(t, 1, md5, &empty), kOk);
  EXPECT_NE(empty, fp);
}

// Each header of corpus archives (arj's own layout of first-header size 46
// and the older one of 30) spoiled as arj still reads it, in turn: a basic
// size one byte larger or smaller than its CRC-32 confirms, a first-header
// size of 0 or past the basic header (the name is then empty), and the
// archive cut inside that entry's data.  Every entry is read at its data
// as in the sound archive (up to the cut entry, which is the last, with the
// bytes in front of the cut), and the table is damaged.
TEST(ArjCorpus, HeadersThatArjReadsKeepEveryEntry) {
  struct Spoil {
    const char* what;
    int basic_by;   // added to the basic size
    int first;      // the first-header size (-1: as it is)
    bool cut_data;  // the file ends in the middle of the entry's data
  };
  const Spoil spoils[] = {{"basic size + 1", 1, -1, false},
                          {"basic size - 1", -1, -1, false},
                          {"first-header size 0", 0, 0, false},
                          {"first-header size 255", 0, 255, false},
                          {"cut in its data", 0, -1, true}};
  size_t rounds = 0;
  for (const std::string name : {"gen-1-m1.arj", "gen-1-m4.arj", "Arj.store.arj"}) {
    const std::vector<uint8_t> sound = read_file(vxtest::corpus_dir() / "arj" / name);
    VectorSource probe(sound);
    Table whole;
    ASSERT_EQ(add_volume(probe, &whole), kOk) << name;
    ASSERT_FALSE(whole.damaged) << name;
    for (size_t i = 0; i < whole.entries.size(); ++i) {
      const Entry& target = whole.entries[i];
      for (const Spoil& sp : spoils) {
        if (sp.cut_data && target.data_size < 2) continue;
        SCOPED_TRACE(name + " entry " + std::to_string(i) + ": " + sp.what);
        std::vector<uint8_t> v = sound;
        const size_t at = target.header_offset;
        if (sp.first >= 0) set_first_size(v, at, static_cast<uint8_t>(sp.first));
        add_to_basic_size(v, at, sp.basic_by);
        if (sp.cut_data) v.resize(target.data_offset + target.data_size / 2);
        VectorSource src(v);
        Table t;
        ASSERT_EQ(add_volume(src, &t), kOk);
        EXPECT_TRUE(t.damaged);
        ASSERT_EQ(t.entries.size(), sp.cut_data ? i + 1 : whole.entries.size());
        for (size_t k = 0; k < t.entries.size(); ++k) {
          const Entry& got = t.entries[k];
          const Entry& want = whole.entries[k];
          EXPECT_EQ(got.data_offset, want.data_offset) << k;
          EXPECT_EQ(got.name, k == i && sp.first >= 0 ? "" : want.name) << k;
          EXPECT_EQ(got.data_size, k == i && sp.cut_data ? want.data_size / 2 : want.data_size) << k;
          EXPECT_EQ(got.cut(), k == i && sp.cut_data) << k;
        }
        expect_within(t, {v});
        ++rounds;
      }
    }
  }
  EXPECT_GE(rounds, 80u);
}

// Every corpus archive cut at many points and with bytes flipped: the table
// is read without fault, and whatever it lists lies within the copy.  Each
// copy is read in place (a cut is a shorter view of the archive, a flip is
// undone after its round), so no round pays for a copy of the archive.
TEST(ArjCorpus, CutAndFlippedCopies) {
  for (const auto& entry : std::filesystem::directory_iterator(vxtest::corpus_dir() / "arj")) {
    SCOPED_TRACE(entry.path().filename().string());
    std::vector<uint8_t> v = read_file(entry.path());
    const std::vector<uint8_t> whole = v;
    VectorSource probe(whole);
    Table full;
    ASSERT_EQ(add_volume(probe, &full), kOk);
    const size_t step = std::max<size_t>(1, whole.size() / 97);
    for (size_t cut = 0; cut < whole.size(); cut += step) {
      SpanSource src(whole.data(), cut);
      Table t;
      if (add_volume(src, &t) != kOk) continue;
      expect_within_sizes(t, {cut});
      EXPECT_LE(t.entries.size(), full.entries.size());
      EXPECT_TRUE(t.damaged);  // the end header is cut off
    }
    uint32_t x = 12345;
    for (int round = 0; round < 200; ++round) {
      x = x * 1103515245u + 12345u;
      // Flips near headers as often as anywhere.
      size_t at = round % 2 ? (x >> 8) % v.size() : full.entries[(x >> 8) % full.entries.size()].header_offset +
                                                       (x >> 20) % 64;
      if (at >= v.size()) continue;
      const uint8_t bit = static_cast<uint8_t>(1u << (x & 7));
      v[at] ^= bit;
      SpanSource src(v.data(), v.size());
      Table t;
      const int32_t status = add_volume(src, &t);
      if (status == kOk) expect_within_sizes(t, {v.size()});
      v[at] ^= bit;
      ASSERT_EQ(v[at], whole[at]);
    }
  }
}

}  // namespace
