// Tests of the LZH archive structure: the corpus of real archives, headers
// made by hand, archives made by jlha and read back, and rebuilt archives
// checked by lhasa.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vx/md5.h"
#include "vx/lzh_archive.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"
#include "vxtest/files.h"
#include "vxtest/lzh_build.h"

namespace {

using namespace vx::lzh;
namespace fs = std::filesystem;

std::string md5_hex(const std::vector<uint8_t>& data) {
  vx::Md5Context c;
  vx::md5_init(c);
  vx::md5_update(c, data.data(), data.size());
  uint8_t d[16];
  vx::md5_final(c, d);
  char out[33];
  for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
  return out;
}

Digest md5_digest() {
  return [](const uint8_t* data, size_t size, uint8_t out[16]) {
    vx::Md5Context c;
    vx::md5_init(c);
    vx::md5_update(c, data, size);
    vx::md5_final(c, out);
    return kOk;
  };
}

using vxtest::read_file;
using vxtest::write_file;

std::string corpus_dir() { return vxtest::corpus_dir().string(); }

// A temporary directory removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "lzhtestXXXXXX").string();
    char* p = mkdtemp(t.data());
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string find_tool(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Runs a shell command in `dir`; returns its exit status and output.
int run(const fs::path& dir, const std::string& cmd, std::string* output = nullptr) {
  std::string out;
  const int status = vxtest::run("cd " + vxtest::quote(dir.string()) + " && " + cmd, &out);
  if (output) *output = std::move(out);
  return status;
}

std::vector<uint8_t> text_data(size_t n, uint32_t seed) {
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta, ", "theta "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 8];
  s.resize(n);
  return {s.begin(), s.end()};
}

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct Extracted {
  std::string name;
  std::vector<uint8_t> data;
  bool crc_ok;
};

// Reads every entry of an archive with the table and the decoders.
int32_t extract_all(const std::vector<uint8_t>& archive, std::vector<Extracted>* out, Table* table_out = nullptr) {
  MemorySource src(archive);
  Table table;
  int32_t rc = build_table(src, md5_digest(), nullptr, &table);
  if (rc < 0) return rc;
  Decoder dec;
  for (auto& e : table.entries) {
    if (e.is_dir) continue;
    Extracted x;
    x.name = entry_full_name(e);
    VectorOutput vo(x.data);
    rc = extract_entry(src, &e, dec, vo);
    if (rc < 0) return rc;
    x.crc_ok = !e.h.crc_mismatch;
    out->push_back(std::move(x));
  }
  if (table_out) *table_out = std::move(table);
  return kOk;
}

// ---------------------------------------------------------------- corpus

TEST(LzhCorpus, EveryArchiveYieldsTheExpectedEntries) {
  fs::path dir = corpus_dir();
  std::ifstream tsv(dir / "expected.tsv");
  ASSERT_TRUE(tsv) << "corpus file missing";
  std::map<std::string, std::map<std::string, std::pair<size_t, std::string>>> expected;
  std::string line;
  while (std::getline(tsv, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) f.push_back(col);
    if (f.size() < 5 || f[0].rfind("lzh/", 0) != 0) continue;
    expected[f[0]][f[1]] = {std::stoul(f[2]), f[3]};
  }
  ASSERT_FALSE(expected.empty());
  int archives = 0;
  for (const auto& [archive, entries] : expected) {
    SCOPED_TRACE(archive);
    std::vector<Extracted> got;
    ASSERT_EQ(extract_all(read_file(dir / archive), &got), kOk);
    std::map<std::string, const Extracted*> by_name;
    for (const auto& x : got) by_name[x.name] = &x;
    EXPECT_EQ(by_name.size(), entries.size());
    for (const auto& [name, want] : entries) {
      auto it = by_name.find(name);
      ASSERT_NE(it, by_name.end()) << name;
      EXPECT_EQ(it->second->data.size(), want.first) << name;
      EXPECT_EQ(md5_hex(it->second->data), want.second) << name;
      EXPECT_TRUE(it->second->crc_ok) << name;
    }
    ++archives;
  }
  EXPECT_GE(archives, 20);
}

struct ReadEntry {
  std::string name;
  std::vector<uint8_t> data;
  int32_t rc;  // of extract_entry
};

// Reads every file entry of an archive, whatever each one gives; the table's
// own result comes back.
int32_t read_entries(const std::vector<uint8_t>& archive, std::vector<ReadEntry>* out) {
  MemorySource src(archive);
  Table table;
  int32_t rc = build_table(src, md5_digest(), nullptr, &table);
  if (rc < 0) return rc;
  Decoder dec;
  for (auto& e : table.entries) {
    if (e.is_dir || e.h.unpacked > (1u << 24)) continue;
    ReadEntry x;
    x.name = entry_full_name(e);
    VectorOutput vo(x.data);
    x.rc = extract_entry(src, &e, dec, vo);
    out->push_back(std::move(x));
  }
  return kOk;
}

// Every archive of the corpus cut short or with a byte changed is read
// without a crash and with bounded output; a cut archive never yields more
// entries than the original; and an entry that is read as intact holds
// exactly the bytes the undamaged archive has under its name (or, with a
// changed name, one of its entries' bytes).  Whatever differs is reported.
TEST(LzhCorpus, DamagedCopiesAreHandled) {
  fs::path dir = corpus_dir() + "/lzh";
  ASSERT_TRUE(fs::exists(dir)) << "corpus file missing";
  std::mt19937 rng(11);
  int copies = 0, wrong = 0;
  std::vector<fs::path> files;
  for (const auto& f : fs::directory_iterator(dir)) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const auto data = read_file(path);
    std::vector<ReadEntry> whole;
    ASSERT_EQ(read_entries(data, &whole), kOk);
    std::multimap<std::string, std::vector<uint8_t>> by_name;
    for (const auto& x : whole) {
      ASSERT_EQ(x.rc, kOk) << x.name;
      by_name.emplace(x.name, x.data);
    }
    std::vector<std::vector<uint8_t>> damaged;
    for (size_t cut : {data.size() / 2, data.size() - 1, size_t{30}})
      damaged.emplace_back(data.begin(), data.begin() + static_cast<long>(std::min(cut, data.size())));
    for (int k = 0; k < 8; ++k) {
      auto bad = data;
      // Half of the changes land among the first headers.
      size_t at = k % 2 ? rng() % std::min<size_t>(bad.size(), 300) : rng() % bad.size();
      bad[at] ^= k < 4 ? 0xFF : static_cast<uint8_t>(1 + rng() % 255);
      damaged.push_back(std::move(bad));
    }
    for (size_t c = 0; c < damaged.size(); ++c) {
      std::vector<ReadEntry> got;
      read_entries(damaged[c], &got);
      if (c < 3) {
        EXPECT_LE(got.size(), whole.size());  // the cut copies
      }
      ++copies;
      bool copy_wrong = false;
      for (const auto& x : got) {
        EXPECT_LE(x.data.size(), size_t{1} << 24);
        if (x.rc != kOk) continue;
        bool same = false;
        auto range = by_name.equal_range(x.name);
        if (range.first != range.second) {
          for (auto it = range.first; it != range.second; ++it) same = same || it->second == x.data;
        } else {
          for (const auto& w : whole) same = same || w.data == x.data;
        }
        if (!same) {
          ADD_FAILURE() << "copy " << c << ": " << x.name << " read as intact with wrong bytes";
          copy_wrong = true;
        }
      }
      wrong += copy_wrong;
    }
  }
  std::printf("damaged copies: %d, with wrong bytes read as intact: %d\n", copies, wrong);
  EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------- hand-made headers

// Writes the checksum of the level-0 or level-1 header at the start of `h`
// (the sum of its bytes after the first two, as many as h[0] says).
void seal_header(std::vector<uint8_t>& h) {
  uint8_t sum = 0;
  for (size_t i = 2; i < h[0] + 2u; ++i) sum = static_cast<uint8_t>(sum + h[i]);
  h[1] = sum;
}

// The level-1 archive `h` with method `method` in its first header, sealed
// again.
std::vector<uint8_t> with_method(std::vector<uint8_t> h, const char* method) {
  std::memcpy(&h[2], method, 5);
  seal_header(h);
  return h;
}

// Builds a level-1 header with optional extended headers (each given as type
// and data) followed by `data` stored (-lh0-).
std::vector<uint8_t> level1(const std::string& name, const std::vector<std::pair<uint8_t, std::string>>& ext,
                            const std::string& data, uint8_t os = 'U') {
  std::vector<uint8_t> h;
  const size_t L = name.size();
  h.resize(L + 27, 0);
  h[0] = static_cast<uint8_t>(L + 25);
  std::memcpy(&h[2], "-lh0-", 5);
  size_t ext_total = 0;
  for (auto& e : ext) ext_total += e.second.size() + 3;
  uint32_t packed = static_cast<uint32_t>(data.size() + ext_total);
  for (int i = 0; i < 4; ++i) h[7 + i] = static_cast<uint8_t>(packed >> (8 * i));
  for (int i = 0; i < 4; ++i) h[11 + i] = static_cast<uint8_t>(data.size() >> (8 * i));
  h[20] = 1;
  h[21] = static_cast<uint8_t>(L);
  std::memcpy(&h[22], name.data(), L);
  uint16_t crc = crc16(0, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  h[22 + L] = static_cast<uint8_t>(crc);
  h[23 + L] = static_cast<uint8_t>(crc >> 8);
  h[24 + L] = os;
  size_t first = ext.empty() ? 0 : ext[0].second.size() + 3;
  h[25 + L] = static_cast<uint8_t>(first);
  h[26 + L] = static_cast<uint8_t>(first >> 8);
  seal_header(h);
  for (size_t i = 0; i < ext.size(); ++i) {
    h.push_back(ext[i].first);
    h.insert(h.end(), ext[i].second.begin(), ext[i].second.end());
    size_t next = i + 1 < ext.size() ? ext[i + 1].second.size() + 3 : 0;
    h.push_back(static_cast<uint8_t>(next));
    h.push_back(static_cast<uint8_t>(next >> 8));
  }
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

TEST(LzhHeaders, Level1ExtendedHeadersGiveNamesAndDataStart) {
  auto a = level1("a.txt", {{0x02, std::string("docs\xFF", 5)}, {0x50, std::string("\xA4\x81", 2)}}, "hello");
  a.push_back(0);
  MemorySource src(a);
  Table t;
  ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
  ASSERT_EQ(t.entries.size(), 1u);
  const Entry& e = t.entries[0];
  EXPECT_EQ(e.h.packed, 5u);
  EXPECT_EQ(e.h.ext_total, 8u + 5u);
  EXPECT_EQ(e.header_length, 5u + 27u + 13u);
  EXPECT_EQ(e.h.unix_mode, 0100644);
  EXPECT_EQ(entry_full_name(e), "docs/a.txt");
  EXPECT_EQ(entry_name(e), "a.txt");
  EXPECT_EQ(entry_path(e), "docs");
  EXPECT_FALSE(t.damaged);
  std::vector<Extracted> got;
  ASSERT_EQ(extract_all(a, &got), kOk);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), "hello");
  EXPECT_TRUE(got[0].crc_ok);
}

TEST(LzhHeaders, NamesAreMadeSafe) {
  struct Case {
    const char* stored;
    const char* full;
  };
  const Case cases[] = {
      {"\\dir\\file.txt", "dir/file.txt"},
      {"/etc/passwd", "etc/passwd"},
      {"../../x", "x"},
      {"a/./b/../c", "a/b/c"},
      {"C:\\win\\x.exe", "win/x.exe"},
      {"plain", "plain"},
      {"a//b", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_name(c.stored), c.full) << c.stored;
  }
  EXPECT_EQ(safe_name(std::string("ab\0/../cd", 9)), "ab");
}

TEST(LzhHeaders, TableEndsAtDamageAndKeepsEarlierEntries) {
  auto one = level1("one", {}, "1111");
  auto two = level1("two", {}, "2222");
  struct Case {
    const char* name;
    std::vector<uint8_t> archive;
    size_t entries;
    bool damaged;
  };
  std::vector<Case> cases;
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  cases.push_back({"two_entries", cat(cat(one, two), {0}), 2, false});
  cases.push_back({"no_end_mark", cat(one, two), 2, false});
  // The second entry's data run past the end: it is listed, cut.
  cases.push_back({"data_past_end", cat(one, std::vector<uint8_t>(two.begin(), two.end() - 1)), 2, true});
  // An extended-header size of 1 would never advance: the chain breaks off
  // there, and the entry ends where its packed size says.
  auto tiny = level1("x", {{0x01, "y"}}, "z");
  tiny[1 + 25] = 1;  // the first size lies at L + 25
  cases.push_back({"ext_size_below_3", cat(one, tiny), 2, true});
  // Extended headers larger than the packed size: the same.
  auto over = level1("x", {{0x01, "yyyy"}}, "");
  over[7] = 2;
  cases.push_back({"ext_beyond_packed", cat(one, over), 2, true});
  // Level 0 with a name running into the CRC (r = -1): read by the size.
  auto l0 = one;
  l0[20] = 0;
  l0[0] = static_cast<uint8_t>(3 + 21);
  cases.push_back({"level0_odd_rest", cat(cat(one, l0), {0}), 2, true});
  // A level above 3.
  auto l9 = two;
  l9[20] = 9;
  cases.push_back({"level9", cat(one, l9), 1, true});
  // A level-2 header whose extended chain breaks off: read by its size...
  std::vector<uint8_t> l2(26, 0);
  l2[0] = 26;
  std::memcpy(&l2[2], "-lh0-", 5);
  l2[20] = 2;
  l2[24] = 200;
  cases.push_back({"level2_chain_overrun", cat(one, l2), 2, true});
  // ...unless that runs past the end as well.
  auto l2_long = l2;
  l2_long[1] = 0x10;
  cases.push_back({"level2_chain_and_size_overrun", cat(one, l2_long), 1, true});
  for (auto& c : cases) {
    MemorySource src(c.archive);
    Table t;
    ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk) << c.name;
    EXPECT_EQ(t.entries.size(), c.entries) << c.name;
    EXPECT_EQ(t.damaged, c.damaged) << c.name;
  }
}

TEST(LzhHeaders, EmptyOrDamagedFirstHeaderHasNoTable) {
  for (std::vector<uint8_t> data : {std::vector<uint8_t>{0}, std::vector<uint8_t>{}, std::vector<uint8_t>(10, 0x30)}) {
    MemorySource src(data);
    Table t;
    EXPECT_EQ(build_table(src, md5_digest(), nullptr, &t), kOutsideObject);
  }
}

TEST(LzhHeaders, ChecksumErrorMarksTheEntryOnly) {
  auto a = level1("a", {}, "abc");
  a[1] ^= 0x55;
  auto b = level1("b", {}, "def");
  a.insert(a.end(), b.begin(), b.end());
  MemorySource src(a);
  Table t;
  ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.entries[0].bad, 1u);
  EXPECT_EQ(t.entries[1].bad, 0u);
}

TEST(LzhHeaders, FingerprintFollowsContentAndProgressCanStop) {
  auto a = level1("a", {}, std::string(100, 'x'));
  auto b = a;
  b[b.size() - 50] = 'y';  // in the middle: not among the digested bytes
  auto c = a;
  c[c.size() - 1] = 'y';  // among the last 32 data bytes
  Table ta, tb, tc;
  MemorySource sa(a), sb(b), sc(c);
  ASSERT_EQ(build_table(sa, md5_digest(), nullptr, &ta), kOk);
  ASSERT_EQ(build_table(sb, md5_digest(), nullptr, &tb), kOk);
  ASSERT_EQ(build_table(sc, md5_digest(), nullptr, &tc), kOk);
  EXPECT_NE(ta.fingerprint, ~uint64_t{0});
  EXPECT_EQ(ta.fingerprint, tb.fingerprint);
  EXPECT_NE(ta.fingerprint, tc.fingerprint);
  Table ts;
  EXPECT_EQ(build_table(
                sa, md5_digest(), [] { return kStop; }, &ts),
            kStop);
}

TEST(LzhHeaders, DirectoryEntryIsNotDecoded) {
  auto d = with_method(level1("", {{0x02, std::string("sub\xFF", 4)}}, ""), "-lhd-");
  MemorySource src(d);
  Table t;
  ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(t.entries[0].is_dir, 1u);
  EXPECT_EQ(entry_full_name(t.entries[0]), "sub");
  Decoder dec;
  std::vector<uint8_t> out;
  VectorOutput vo(out);
  EXPECT_EQ(extract_entry(src, &t.entries[0], dec, vo), kCorruptData);
}

TEST(LzhHeaders, UnknownMethodIsRefused) {
  auto a = with_method(level1("a", {}, "abc"), "-lh8-");
  MemorySource src(a);
  Table t;
  ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
  Decoder dec;
  std::vector<uint8_t> out;
  VectorOutput vo(out);
  EXPECT_EQ(extract_entry(src, &t.entries[0], dec, vo), kUnknownMethod);
}

// Builds a level-2 header for `data` stored (-lh0-) under `name`; with
// `total` the header is padded to that size by a comment extended header.
std::vector<uint8_t> level2(const std::string& name, const std::string& data, size_t total = 0,
                            const char* method = "-lh0-") {
  std::vector<std::pair<uint8_t, std::string>> ext = {{0x01, name}};
  size_t size = 26 + name.size() + 3;
  if (total) ext.push_back({0x3F, std::string(total - size - 3, 'c')});
  std::vector<uint8_t> h(26, 0);
  std::memcpy(&h[2], method, 5);
  for (int i = 0; i < 4; ++i) h[7 + i] = h[11 + i] = static_cast<uint8_t>(data.size() >> (8 * i));
  h[18] = 0x50;  // a Unix time in 2012
  h[19] = 0x20;
  h[20] = 2;
  uint16_t crc = crc16(0, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  h[21] = static_cast<uint8_t>(crc);
  h[22] = static_cast<uint8_t>(crc >> 8);
  h[23] = 'U';
  h[24] = static_cast<uint8_t>(ext[0].second.size() + 3);
  h[25] = static_cast<uint8_t>((ext[0].second.size() + 3) >> 8);
  for (size_t i = 0; i < ext.size(); ++i) {
    h.push_back(ext[i].first);
    h.insert(h.end(), ext[i].second.begin(), ext[i].second.end());
    size_t next = i + 1 < ext.size() ? ext[i + 1].second.size() + 3 : 0;
    h.push_back(static_cast<uint8_t>(next));
    h.push_back(static_cast<uint8_t>(next >> 8));
  }
  h[0] = static_cast<uint8_t>(h.size());
  h[1] = static_cast<uint8_t>(h.size() >> 8);
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> a;
  for (const auto& p : parts) a.insert(a.end(), p.begin(), p.end());
  return a;
}

// A level-2 header of 256 bytes or more (its size's low byte may be 0, which
// is no end mark) is read whole, first or later in the archive; lhasa reads
// the same entries.
TEST(LzhHeaders, LongLevel2HeadersAreRead) {
  struct Case {
    const char* label;
    size_t header;  // 0: as long as the name makes it
    std::string name;
    bool first;
  };
  const std::string n300(300, 'n');
  const std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e') + "/f.txt";
  const Case cases[] = {
      {"256_first", 256, "big.txt", true},  {"256_later", 256, "big.txt", false},   {"512_first", 512, "big.txt", true},
      {"512_later", 512, "big.txt", false}, {"name300_first", 0, n300, true},       {"name300_later", 0, n300, false},
      {"deep_path_later", 0, deep, false},  {"4096_later", 4096, "big.txt", false},
  };
  std::string lhasa = find_tool("lhasa");
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto big = level2(c.name, "inside the long header\n", c.header);
    if (c.header) {
      ASSERT_EQ(big.size() - 23, c.header);
    } else {
      ASSERT_GE(big.size() - 23, 256u);
    }
    std::vector<std::vector<uint8_t>> parts;
    if (!c.first) parts.push_back(level2("a.txt", "before\n"));
    parts.push_back(big);
    parts.push_back(level2("z.txt", "after\n"));
    parts.push_back({0});
    auto arc = concat(parts);
    if (!lhasa.empty()) {
      fs::path p = tmp.path() / (std::string(c.label) + ".lzh");
      write_file(p, arc);
      std::string out;
      EXPECT_EQ(run(tmp.path(), "'" + lhasa + "' t '" + p.string() + "'", &out), 0) << out;
    }
    MemorySource src(arc);
    EXPECT_TRUE(detect(src));
    std::vector<ReadEntry> got;
    ASSERT_EQ(read_entries(arc, &got), kOk);
    std::vector<std::pair<std::string, std::string>> want;
    if (!c.first) want.push_back({"a.txt", "before\n"});
    want.push_back({c.name, "inside the long header\n"});
    want.push_back({"z.txt", "after\n"});
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].name, want[i].first);
      EXPECT_EQ(std::string(got[i].data.begin(), got[i].data.end()), want[i].second);
      EXPECT_EQ(got[i].rc, kOk);
    }
    Table t;
    ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
    EXPECT_FALSE(t.damaged);
  }
}

// Level-1 extended headers may be as long as their 16-bit size says; lhasa
// reads them.
TEST(LzhHeaders, LongLevel1ExtendedHeadersAreRead) {
  std::string lhasa = find_tool("lhasa");
  TempDir tmp;
  for (size_t size : {size_t{4097}, size_t{5000}, size_t{60000}}) {
    for (bool first : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (first ? " first" : " later"));
      std::vector<std::vector<uint8_t>> parts;
      if (!first) parts.push_back(level1("a.txt", {}, "before\n"));
      parts.push_back(level1("big.txt", {{0x3F, std::string(size - 3, 'c')}}, "commented\n"));
      parts.push_back(level1("z.txt", {}, "after\n"));
      parts.push_back({0});
      auto arc = concat(parts);
      if (!lhasa.empty()) {
        fs::path p = tmp.path() / "ext.lzh";
        write_file(p, arc);
        std::string out;
        EXPECT_EQ(run(tmp.path(), "'" + lhasa + "' t '" + p.string() + "'", &out), 0) << out;
      }
      std::vector<ReadEntry> got;
      ASSERT_EQ(read_entries(arc, &got), kOk);
      ASSERT_EQ(got.size(), first ? 2u : 3u);
      const auto& big = got[first ? 0 : 1];
      EXPECT_EQ(big.name, "big.txt");
      EXPECT_EQ(std::string(big.data.begin(), big.data.end()), "commented\n");
      EXPECT_EQ(big.rc, kOk);
      EXPECT_EQ(got.back().name, "z.txt");
      EXPECT_EQ(got.back().rc, kOk);
    }
  }
}

// Reads entry `e` of `src` in order, as EntryReader hands it out: its bytes
// and the answer of its last read.
std::vector<uint8_t> read_in_order(Source& src, Entry e, int32_t* end) {
  EntryReader reader(src, &e);
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (;;) {
    uint32_t got = 0;
    *end = reader.read(buf, sizeof buf, &got);
    out.insert(out.end(), buf, buf + got);
    if (*end != kOk) return out;
  }
}

// An entry whose packed data run past the end of the archive (cut short,
// or a packed size too large) is listed, cut and damaged, and decoded from
// the bytes there are: stored data as far as they go, a -lh5- stream to its
// size or as far as it decodes; nothing after it is listed.  So at every
// level, through the temporary copy and in order alike.
TEST(LzhHeaders, EntryWhosePackedDataRunPastTheEndIsReadCut) {
  namespace build = vxtest::lzh;
  const auto bytes = text_data(20000, 41);
  const std::string text(bytes.begin(), bytes.end());
  std::vector<uint8_t> packed;
  EncodeResult er;
  ASSERT_EQ(encode_buffer(bytes.data(), bytes.size(), &packed, &er), kOk);
  ASSERT_LT(packed.size(), text.size() / 2);
  struct Case {
    std::string label;
    std::vector<uint8_t> archive;
    size_t good;  // bytes of the text the output begins with
    bool stored;  // and then holds no more than the packed bytes there are
  };
  std::vector<Case> cases;
  for (int level : {0, 1, 2}) {
    const auto first = build::stored_entry(level, "first.txt", "first\n");
    for (bool stored : {true, false}) {
      const auto second = stored ? build::stored_entry(level, "second.txt", text)
                                 : build::packed_entry(level, "second.txt", "-lh5-", packed, text);
      const auto whole = build::archive({first, second});
      const size_t in = stored ? text.size() : packed.size();  // packed bytes
      const size_t data = first.size() + second.size() - in;
      const std::string at = "level" + std::to_string(level) + (stored ? "-lh0-" : "-lh5-");
      auto cut = [&](size_t n) {
        return std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n));
      };
      cases.push_back({at + "cut-in-half", cut(data + in / 2), stored ? in / 2 : text.size() / 4, stored});
      cases.push_back({at + "cut-by-a-byte", cut(data + in - 1), stored ? in - 1 : text.size() / 2, stored});
      cases.push_back({at + "cut-at-its-data", cut(data), 0, stored});
      // Packed sizes past the end by 2 bytes and more, 2^31 and 2^32 - 1 among
      // them (the decoders take sizes to 31 bits).
      for (uint32_t more :
           {2u, 65535u, 0x80000000u - static_cast<uint32_t>(in), 0xFFFFFFFFu - static_cast<uint32_t>(in)}) {
        auto a = whole;
        build::set_packed(a, first.size(), static_cast<uint32_t>(in) + more);
        cases.push_back({at + "packed+" + std::to_string(more), a, text.size(), stored});
      }
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemorySource src(c.archive);
    Table t;
    ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
    ASSERT_EQ(t.entries.size(), 2u);
    EXPECT_TRUE(t.damaged);
    EXPECT_EQ(t.entries[0].cut, 0u);
    EXPECT_EQ(t.entries[0].bad, 0u);
    Entry& e = t.entries[1];
    EXPECT_EQ(entry_full_name(e), "second.txt");
    EXPECT_EQ(e.cut, 1u);
    EXPECT_EQ(e.bad, 1u);
    const Entry listed = e;
    Decoder dec;
    std::vector<uint8_t> out;
    VectorOutput vo(out);
    EXPECT_EQ(extract_entry(src, &e, dec, vo), kEntryDamaged);
    ASSERT_GE(out.size(), c.good);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(c.good), text.begin()));
    if (c.stored) {
      EXPECT_EQ(out.size(), std::min(c.archive.size() - (e.header_offset + e.header_length), text.size()));
    }
    int32_t end = kOk;
    EXPECT_EQ(read_in_order(src, listed, &end), out);
    EXPECT_EQ(end, kCorruptData);
  }
}

// A level-2 header whose size disagrees with its chain of extended headers:
// a size past the end of the data or below the chain is read where the
// chain ends, the entry and the archive damaged; of a size above the chain
// the walk takes the reading it goes on from (LHa pads a header whose size
// would end in a zero byte with one more byte, a sound reading); OS-9's
// size two bytes short of the chain is sound; a chain that breaks off is
// read by the size, damage where that runs past the end.  The entry
// changed is the first, a middle one or the last of three.
TEST(LzhHeaders, Level2SizeThatDisagreesWithItsChain) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "first entry\n"}, {"b.txt", "second entry\n"}, {"c.txt", "third entry\n"}};
  struct Case {
    std::string label;
    size_t which;                                       // the entry changed
    std::function<void(std::vector<uint8_t>&)> change;  // of its header
    size_t entries;
    bool damaged;          // the archive, and the changed entry when it is read
    bool unnamed = false;  // the changed entry's name is lost with its chain
  };
  auto set_size = [](std::vector<uint8_t>& h, uint32_t size) {
    h[0] = static_cast<uint8_t>(size);
    h[1] = static_cast<uint8_t>(size >> 8);
  };
  const size_t chain = 26 + 3 + 5;  // the fixed part and the name's extended header
  std::vector<Case> cases;
  for (size_t which : {0, 1, 2}) {
    const std::string at = "entry" + std::to_string(which) + "-";
    cases.push_back({at + "size-past-the-end", which, [&](auto& h) { set_size(h, 0xF000); }, 3, true});
    cases.push_back({at + "size-below-the-chain", which, [&](auto& h) { set_size(h, chain - 3); }, 3, true});
    // Past the end as well, and its first byte 0, which is no end mark here.
    cases.push_back({at + "size-0x100", which, [&](auto& h) { set_size(h, 0x100); }, 3, true});
    cases.push_back({at + "size-above-the-chain", which, [&](auto& h) { set_size(h, chain + 7); }, 3, true});
    cases.push_back({at + "os9-two-short", which,
                     [&](auto& h) {
                       h[23] = 'K';
                       set_size(h, chain - 2);
                     },
                     3, false});
    cases.push_back({at + "padded-by-lha", which,
                     [&](auto& h) {
                       h.insert(h.begin() + static_cast<long>(chain), 0);
                       set_size(h, chain + 1);
                     },
                     3, false});
    // A chain that breaks off: the size stands where the data hold it.
    cases.push_back({at + "chain-broken", which, [&](auto& h) { h[24] = 1; }, 3, true, true});
    cases.push_back({at + "chain-broken-size-past-the-end", which,
                     [&](auto& h) {
                       h[24] = 1;
                       set_size(h, 0xF000);
                     },
                     which, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::vector<uint8_t>> parts;
    for (size_t i = 0; i < files.size(); ++i) {
      auto e = level2(files[i].first, files[i].second);
      ASSERT_EQ(e.size(), chain + files[i].second.size());
      if (i == c.which) c.change(e);
      parts.push_back(std::move(e));
    }
    parts.push_back({0});
    const auto arc = concat(parts);
    MemorySource src(arc);
    if (c.entries == 0) {
      Table t;
      EXPECT_EQ(build_table(src, md5_digest(), nullptr, &t), kOutsideObject);
      continue;
    }
    Table t;
    ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
    ASSERT_EQ(t.entries.size(), c.entries);
    EXPECT_EQ(t.damaged, c.damaged);
    Decoder dec;
    for (size_t i = 0; i < t.entries.size(); ++i) {
      Entry& e = t.entries[i];
      EXPECT_EQ(entry_full_name(e), c.unnamed && i == c.which ? "" : files[i].first);
      EXPECT_EQ(e.bad != 0, c.damaged && i == c.which) << i;
      std::vector<uint8_t> out;
      VectorOutput vo(out);
      EXPECT_EQ(extract_entry(src, &e, dec, vo), kOk) << i;
      EXPECT_EQ(std::string(out.begin(), out.end()), files[i].second) << i;
    }
  }
}

// A source that counts the bytes it hands out.
class CountedBytes final : public Source {
 public:
  explicit CountedBytes(Source& in) : in_(in) {}
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override {
    const int32_t rc = in_.read_at(offset, buf, size, got);
    bytes += *got;
    return rc;
  }
  int32_t size(uint64_t* out) override { return in_.size(out); }
  uint64_t bytes = 0;

 private:
  Source& in_;
};

// Level-2 headers one after the other whose chains break off with an
// extended header that would run past the end of the file: each is read by
// its size, and the table is built from a few dozen bytes read per header,
// not from the rest of the file read again for each.
TEST(LzhHeaders, ChainsThatBreakOffAreNotReadPastTheEnd) {
  std::vector<uint8_t> one(26, 0);
  one[0] = 26;
  std::memcpy(&one[2], "-lh0-", 5);
  one[20] = 2;
  one[23] = 'U';
  one[24] = 0x00;
  one[25] = 0xF0;  // 61440 bytes
  std::vector<std::vector<uint8_t>> parts(2000, one);
  parts.push_back({0});
  const auto arc = concat(parts);
  MemorySource src(arc);
  CountedBytes counted(src);
  Table t;
  ASSERT_EQ(build_table(counted, md5_digest(), nullptr, &t), kOk);
  EXPECT_EQ(t.entries.size(), 2000u);
  EXPECT_TRUE(t.damaged);
  EXPECT_LE(counted.bytes, 8 * arc.size());
}

// A level-1 header's extended headers count in its packed size, so the
// entry ends where that says whatever they hold: a chain that breaks off (a
// size below 3, or one past the packed size, of the first extended header
// or a later one) ends there, the entry and the archive damaged, and the
// entries after it are read.
TEST(LzhHeaders, Level1ChainThatBreaksOffEndsWhereThePackedSizeSays) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "first entry\n"}, {"b.txt", "second entry\n"}, {"c.txt", "third entry\n"}};
  const std::vector<std::pair<uint8_t, std::string>> ext = {{0x02, "dir\xFF"}, {0x54, "\x01\x02\x03\x04"}};
  // Where the first size and the first extended header's next size lie.
  const size_t first = 5 + 25, next = 5 + 27 + 1 + 4;
  const std::pair<std::string, std::function<void(std::vector<uint8_t>&)>> changes[] = {
      {"first-size-1",
       [&](auto& h) {
         h[first] = 1;
       }},
      {"first-size-2",
       [&](auto& h) {
         h[first] = 2;
       }},
      {"first-size-past-the-packed-size",
       [&](auto& h) {
         h[first + 1] = 0x40;
       }},
      {"next-size-1",
       [&](auto& h) {
         h[next] = 1;
       }},
      {"next-size-past-the-packed-size",
       [&](auto& h) {
         h[next + 1] = 0xFF;
       }},
  };
  for (const auto& [label, change] : changes) {
    SCOPED_TRACE(label);
    std::vector<std::vector<uint8_t>> parts;
    for (size_t i = 0; i < files.size(); ++i) {
      auto e = level1(files[i].first, i == 1 ? ext : decltype(ext){}, files[i].second);
      if (i == 1) {
        change(e);
        seal_header(e);
      }
      parts.push_back(std::move(e));
    }
    parts.push_back({0});
    const auto arc = concat(parts);
    MemorySource src(arc);
    Table t;
    ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
    ASSERT_EQ(t.entries.size(), 3u);
    EXPECT_TRUE(t.damaged);
    Decoder dec;
    for (size_t i = 0; i < 3; ++i) {
      Entry& e = t.entries[i];
      EXPECT_EQ(e.bad, i == 1 ? 1u : 0u) << i;
      EXPECT_EQ(e.header_offset + e.header_length + e.h.packed,
                (i + 1 < 3 ? t.entries[i + 1].header_offset : arc.size() - 1))
          << i;
      if (i == 1) continue;
      EXPECT_EQ(entry_full_name(e), files[i].first) << i;
      std::vector<uint8_t> out;
      VectorOutput vo(out);
      EXPECT_EQ(extract_entry(src, &e, dec, vo), kOk) << i;
      EXPECT_EQ(std::string(out.begin(), out.end()), files[i].second) << i;
    }
  }
}

// A level-0 or level-1 header whose name length runs past the header's end
// (its size byte, which its checksum covers) or into the CRC after it
// (level 0: one byte left for it) is read by its size: the name is what
// the header holds (level 0: to its end, no CRC; level 1: up to the CRC, OS
// id and first extended-header size, which keep their places), the data
// start where they did, the entry and the archive are damaged, and the
// entries after it are read.  With the checksum made again or not.
TEST(LzhHeaders, NameLengthPastTheHeaderIsReadByTheHeaderSize) {
  namespace build = vxtest::lzh;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "first entry\n"}, {"b.txt", "second entry\n"}, {"c.txt", "third entry\n"}};
  for (int level : {0, 1}) {
    // "b.txt" and one byte (into the CRC), past a level-0 header's end by a
    // byte, and more.
    for (uint8_t length : {uint8_t{6}, uint8_t{8}, uint8_t{200}, uint8_t{255}}) {
      for (bool mended : {true, false}) {
        SCOPED_TRACE("level " + std::to_string(level) + ", name length " + std::to_string(length) +
                     (mended ? ", checksum mended" : ""));
        std::vector<std::vector<uint8_t>> parts;
        for (const auto& [name, data] : files) parts.push_back(build::stored_entry(level, name, data));
        auto& b = parts[1];
        b[21] = length;
        if (mended) b[1] = build::header_sum(b, 0);
        // What the header holds of the name.
        const size_t held = level == 0 ? std::min<size_t>(length, b[0] - size_t{20}) : b[0] - size_t{25};
        const std::string name(b.begin() + 22, b.begin() + 22 + static_cast<long>(held));
        const auto arc = build::archive(parts);
        MemorySource src(arc);
        Table t;
        ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
        ASSERT_EQ(t.entries.size(), 3u);
        EXPECT_TRUE(t.damaged);
        Decoder dec;
        for (size_t i = 0; i < 3; ++i) {
          Entry& e = t.entries[i];
          EXPECT_EQ(e.h.name, i == 1 ? name : files[i].first) << i;
          EXPECT_EQ(e.bad, i == 1 ? 1u : 0u) << i;
          std::vector<uint8_t> out;
          VectorOutput vo(out);
          EXPECT_EQ(extract_entry(src, &e, dec, vo), kOk) << i;
          EXPECT_EQ(std::string(out.begin(), out.end()), files[i].second) << i;
        }
      }
    }
  }
}

// A zero byte followed by what is not a level-2 header stays the end mark;
// bytes after it other than zero bytes mark the archive damaged.
TEST(LzhHeaders, ZeroByteStillEndsTheArchive) {
  auto one = level2("one", "1");
  auto l1 = level1("two", {}, "2");
  auto l1_zero = l1;
  l1_zero[0] = 0;  // a level-1 header cannot begin with 0
  auto l2_small = level2("two", "2");
  l2_small[0] = 0;
  l2_small[1] = 0;  // size 0
  const std::pair<std::vector<uint8_t>, bool> tails[] = {
      {l1_zero, true}, {l2_small, true}, {std::vector<uint8_t>(40, 0), false}};
  for (const auto& [tail, damaged] : tails) {
    auto arc = concat({one, tail});
    MemorySource src(arc);
    Table t;
    ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
    EXPECT_EQ(t.entries.size(), 1u);
    EXPECT_EQ(t.damaged, damaged);
  }
}

// A walk that a wrong packed size lands on a zero byte inside the archive
// (the high byte of the next level-2 header's size, a level-0 or level-1
// checksum of 0, the entry's own last byte) takes it for the end mark: the
// entries before it are listed and the archive reads damaged, since bytes
// that are not padding follow.  After the end mark, zero and 0x1A bytes
// (in any mix, to the end) are padding and leave the archive sound.  The
// last entry is the compressed test file of a corpus archive of the level.
TEST(LzhHeaders, BytesAfterTheEndMarkThatAreNotPaddingAreDamage) {
  namespace build = vxtest::lzh;
  std::vector<build::TailCase> cases;
  for (int level : {0, 1, 2}) {
    const auto eicar = build::first_entry(
        read_file(fs::path(corpus_dir()) / "lzh" / ("gen-1-h" + std::to_string(level) + "-lh5.lzh")));
    ASSERT_FALSE(eicar.empty()) << "corpus file missing";
    for (auto& c : build::tail_cases(level, eicar)) cases.push_back(std::move(c));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemorySource src(c.archive);
    EXPECT_TRUE(detect(src));
    Table t;
    ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
    EXPECT_EQ(t.entries.size(), c.entries);
    EXPECT_EQ(t.damaged, c.damaged);
  }
}

// The bytes after the end mark are read in pieces that ask the progress
// callback as they go: a stop ends the work.
TEST(LzhHeaders, ReadingALongTailAfterTheEndMarkCanBeStopped) {
  auto arc = concat({level1("a", {}, "abc"), {0}});
  const size_t entries_end = arc.size();
  arc.resize(entries_end + (size_t{4} << 20), 0);
  MemorySource src(arc);
  int asked = 0;
  Table t;
  EXPECT_EQ(build_table(src, md5_digest(), [&] { return ++asked > 1 ? kStop : kOk; }, &t), kStop);
  EXPECT_EQ(asked, 2);
  // Unstopped, the whole tail is read and found to be padding.
  asked = 0;
  ASSERT_EQ(build_table(src, md5_digest(), [&] { return ++asked, kOk; }, &t), kOk);
  EXPECT_FALSE(t.damaged);
  EXPECT_EQ(asked, 1 + 4);  // the first header, then once for every 1 MiB of the tail
}

// The first header decides whether a stream is an LZH archive; a method id
// the decoders do not know is taken when its header is sound, so the
// entries after it can be read.
TEST(LzhHeaders, DetectionTakesSoundHeadersOfUnknownMethods) {
  auto with_method = [](std::vector<uint8_t> a, const char* method, bool fix_sum) {
    std::memcpy(&a[2], method, 5);
    if (fix_sum) {
      seal_header(a);
    }
    return a;
  };
  auto drop_tail = [](std::vector<uint8_t> a, size_t n) {
    a.resize(a.size() - n);
    return a;
  };
  auto second = level1("b", {}, "second");
  auto l1 = level1("a", {}, "first");
  struct Case {
    const char* label;
    std::vector<uint8_t> data;
    bool lzh;
  };
  const Case cases[] = {
      {"known", concat({l1, second}), true},
      {"known_header_only", std::vector<uint8_t>(l1.begin(), l1.begin() + 8), true},
      {"unknown_level1", concat({with_method(l1, "-lh8-", true), second}), true},
      {"unknown_level2", concat({level2("a", "first", 0, "-lhx-"), second}), true},
      {"unknown_level2_long", concat({level2("a", "first", 600, "-lh9-"), second}), true},
      {"unknown_bad_checksum", concat({with_method(l1, "-lh8-", false), second}), false},
      {"unknown_data_past_end", drop_tail(with_method(level1("a", {}, "0123456789"), "-lh8-", true), 4), false},
      {"unknown_cut", drop_tail(with_method(l1, "-lh8-", true), l1.size() - 20), false},
      {"not_lh", concat({with_method(l1, "-pm0-", true), second}), false},
      {"control_char", concat({with_method(l1, "-l\x01h-", true), second}), false},
  };
  for (const auto& c : cases) {
    MemorySource src(c.data);
    EXPECT_EQ(detect(src), c.lzh) << c.label;
  }
  // An accepted archive whose first entry cannot be decoded: it alone fails.
  auto arc = concat({with_method(l1, "-lh8-", true), second, {0}});
  std::vector<ReadEntry> got;
  ASSERT_EQ(read_entries(arc, &got), kOk);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rc, kUnknownMethod);
  EXPECT_EQ(got[1].rc, kOk);
  EXPECT_EQ(std::string(got[1].data.begin(), got[1].data.end()), "second");
}

// An output that fails whatever it is given.
class FailingOutput final : public Output {
 public:
  int32_t write(const uint8_t*, uint32_t) override { return kOutsideObject; }
};

// Entries whose data do not match their header are reported damaged, with
// what could be decoded; a failing sink is not taken for damage.
TEST(LzhEntries, DamagedDataAreReportedWithWhatWasDecoded) {
  const auto text = text_data(6000, 21);
  std::vector<uint8_t> packed;
  EncodeResult er;
  ASSERT_EQ(encode_buffer(text.data(), text.size(), &packed, &er), kOk);
  ASSERT_LT(packed.size(), text.size());
  // A level-1 -lh5- entry of the text with its compressed data cut to `keep`
  // bytes and its header claiming `size` bytes.
  auto lh5_entry = [&](size_t keep, uint32_t size, uint16_t crc) {
    auto a = level1("t.txt", {}, std::string(packed.begin(), packed.begin() + static_cast<long>(keep)));
    std::memcpy(&a[2], "-lh5-", 5);
    for (int i = 0; i < 4; ++i) a[11 + i] = static_cast<uint8_t>(size >> (8 * i));
    a[27] = static_cast<uint8_t>(crc);
    a[28] = static_cast<uint8_t>(crc >> 8);
    seal_header(a);
    return a;
  };
  const uint32_t n = static_cast<uint32_t>(text.size());
  const uint16_t crc = er.crc;
  struct Case {
    const char* label;
    std::vector<uint8_t> archive;
    int32_t rc;
    size_t good_prefix;  // bytes of the text the output must begin with
    bool crc_mismatch, bad;
  };
  auto stored_short = level1("s.txt", {}, "stored");
  stored_short[11] = 200;  // 200 bytes claimed, 6 stored
  const Case cases[] = {
      {"intact", lh5_entry(packed.size(), n, crc), kOk, text.size(), false, false},
      {"crc_differs", lh5_entry(packed.size(), n, static_cast<uint16_t>(crc ^ 1)), kEntryDamaged, text.size(), true,
       false},
      {"size_bit31", lh5_entry(packed.size(), n | 0x80000000u, crc), kEntryDamaged, text.size(), true, false},
      {"size_smaller", lh5_entry(packed.size(), n - 100, crc), kEntryDamaged, n - 100, true, false},
      {"data_cut", lh5_entry(packed.size() / 2, n, crc), kEntryDamaged, text.size() / 4, false, true},
      {"stored_short", stored_short, kEntryDamaged, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemorySource src(c.archive);
    Table t;
    ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
    ASSERT_EQ(t.entries.size(), 1u);
    Entry& e = t.entries[0];
    Decoder dec;
    std::vector<uint8_t> out;
    VectorOutput vo(out);
    EXPECT_EQ(extract_entry(src, &e, dec, vo), c.rc);
    ASSERT_GE(out.size(), c.good_prefix);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(c.good_prefix), text.begin()));
    EXPECT_EQ(e.h.crc_mismatch != 0, c.crc_mismatch);
    EXPECT_EQ(e.bad != 0, c.bad);
    if (std::string(c.label) == "stored_short") {
      EXPECT_EQ(std::string(out.begin(), out.end()), "stored");
    }
    if (c.rc == kOk) {
      FailingOutput fo;
      Entry again = t.entries[0];
      EXPECT_EQ(extract_entry(src, &again, dec, fo), kOutsideObject);
      EXPECT_EQ(again.bad, 0u);
    }
  }
}

// A directory entry cannot be replaced by file data: other tools would no
// longer find the entries under it.  Nothing is written.
// The archive of `src` rebuilt with entry `id` replaced by `with`, and the
// table of the result.
struct Replaced {
  explicit Replaced(MemorySource& src, const Table& t, uint64_t id, Source& with, Encoder& enc) {
    MemoryDest d;
    EXPECT_EQ(rebuild(
                  src, t,
                  [&](uint64_t e) {
                    return e == id ? Change{Change::kReplace, &with} : Change{};
                  },
                  d, enc),
              kOk);
    archive = std::make_unique<MemorySource>(d.data());
    EXPECT_EQ(build_table(*archive, md5_digest(), nullptr, &table), kOk);
  }
  std::unique_ptr<MemorySource> archive;
  Table table;
};

TEST(LzhRebuild, DirectoryIsNotReplacedByData) {
  auto d = with_method(level1("", {{0x02, std::string("sub\xFF", 4)}}, ""), "-lhd-");
  auto f = level1("f.txt", {{0x02, std::string("sub\xFF", 4)}}, "under the directory");
  auto arc = concat({level1("top", {}, "top"), d, f, {0}});
  MemorySource src(arc);
  Table t;
  ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
  ASSERT_EQ(t.entries.size(), 3u);
  ASSERT_EQ(t.entries[1].is_dir, 1u);
  MemorySource data(std::vector<uint8_t>{'x', 'y'});
  Encoder enc;
  MemoryDest dest;
  EXPECT_EQ(rebuild(
                src, t,
                [&](uint64_t id) {
                  return id == 2 ? Change{Change::kReplace, &data} : Change{};
                },
                dest, enc),
            kRefused);
  EXPECT_TRUE(dest.data().empty());
  // Deleting it, or replacing the file under it, is fine.
  MemoryDest dest2;
  ASSERT_EQ(
      rebuild(
          src, t,
          [&](uint64_t id) {
            return id == 2 ? Change{Change::kDelete, nullptr} : id == 3 ? Change{Change::kReplace, &data} : Change{};
          },
          dest2, enc),
      kOk);
  std::vector<ReadEntry> got;
  ASSERT_EQ(read_entries(dest2.data(), &got), kOk);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].name, "sub/f.txt");
  EXPECT_EQ(std::string(got[1].data.begin(), got[1].data.end()), "xy");
}

// A cut entry's data are not all there: a rebuild that would copy it is
// refused before anything is written; one that deletes or replaces it
// writes the archive without it.
TEST(LzhRebuild, CutEntryIsNotCopied) {
  namespace build = vxtest::lzh;
  const auto first = build::stored_entry(1, "first.txt", "first\n");
  auto arc = build::archive({first, build::stored_entry(1, "second.txt", "second entry\n")});
  arc.resize(arc.size() - 4);
  MemorySource src(arc);
  Table t;
  ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
  ASSERT_EQ(t.entries.size(), 2u);
  ASSERT_EQ(t.entries[1].cut, 1u);
  Encoder enc;
  MemoryDest kept;
  EXPECT_EQ(rebuild(src, t, nullptr, kept, enc), kOutsideObject);
  EXPECT_TRUE(kept.data().empty());
  MemoryDest deleted;
  ASSERT_EQ(rebuild(
                src, t,
                [](uint64_t id) {
                  return id == 2 ? Change{Change::kDelete, nullptr} : Change{};
                },
                deleted, enc),
            kOk);
  EXPECT_EQ(deleted.data(), build::archive({first}));
  MemorySource with(std::vector<uint8_t>{'n', 'e', 'w'});
  const Replaced replaced(src, t, 2, with, enc);
  ASSERT_EQ(replaced.table.entries.size(), 2u);
  EXPECT_FALSE(replaced.table.damaged);
  EXPECT_EQ(entry_full_name(replaced.table.entries[1]), "second.txt");
}

TEST(LzhHeaders, RebuiltHeaderGoldenBytes) {
  auto h = make_level1_header("ab", "-lh5-", 0x01020304, 0x0A0B0C0D, 0x11223344, 0x20, 0xBEEF);
  const std::vector<uint8_t> want = {27, 0,    '-',  'l',  'h',  '5',  '-',  4,    3,    2,
                                     1,  0x0D, 0x0C, 0x0B, 0x0A, 0x44, 0x33, 0x22, 0x11, 0x20,
                                     1,  2,    'a',  'b',  0xEF, 0xBE, 0x20, 0,    0};
  ASSERT_EQ(h.size(), want.size());
  uint8_t sum = 0;
  for (size_t i = 2; i < 27; ++i) sum = static_cast<uint8_t>(sum + want[i]);
  EXPECT_EQ(h[1], sum);
  for (size_t i = 0; i < h.size(); ++i) {
    if (i != 1) {
      EXPECT_EQ(h[i], want[i]) << i;
    }
  }
}

// -------------------------------------------------------------- peers

TEST(LzhPeers, ArchivesMadeByJlhaAreRead) {
  std::string jlha = find_tool("jlha");
  if (jlha.empty()) GTEST_SKIP() << "jlha not installed";
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  std::map<std::string, std::vector<uint8_t>> files = {{"text.txt", text_data(120000, 1)},
                                                       {"noise.bin", noise(30000, 2)},
                                                       {"empty.txt", {}},
                                                       {"sub/dir/one.txt", {'1'}},
                                                       {"zeros.bin", std::vector<uint8_t>(70000, 0)}};
  for (auto& [name, data] : files) write_file(tmp.path() / "in" / name, data);
  struct Case {
    const char* options;
  };
  // Header level, then the method (or z: stored).
  const Case cases[] = {{"a0o5"}, {"a1o6"}, {"a2o7"}, {"a1z"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    fs::path arc = tmp.path() / (std::string("t-") + c.options + ".lzh");
    std::string out;
    ASSERT_EQ(run(tmp.path() / "in",
                  "'" + jlha + "' -" + c.options + " '" + arc.string() +
                      "' text.txt noise.bin empty.txt sub/dir/one.txt zeros.bin",
                  &out),
              0)
        << out;
    std::vector<Extracted> got;
    ASSERT_EQ(extract_all(read_file(arc), &got), kOk);
    std::map<std::string, const Extracted*> by_name;
    for (const auto& x : got) by_name[x.name] = &x;
    for (auto& [name, data] : files) {
      auto it = by_name.find(name);
      ASSERT_NE(it, by_name.end()) << name;
      EXPECT_EQ(it->second->data, data) << name;
      EXPECT_TRUE(it->second->crc_ok) << name;
    }
  }
}

// Paths longer than 255 bytes, which jlha puts into level-1 and level-2
// extended headers: every entry is read, the ones after the long path too.
TEST(LzhPeers, LongPathsMadeByJlhaAreRead) {
  std::string jlha = find_tool("jlha");
  if (jlha.empty()) GTEST_SKIP() << "jlha not installed";
  TempDir tmp;
  const std::string deep = std::string(150, 'd') + "/" + std::string(150, 'e') + "/" + std::string(150, 'f') + ".txt";
  std::map<std::string, std::vector<uint8_t>> files = {
      {"a.txt", text_data(3000, 31)}, {deep, text_data(5000, 32)}, {"z.txt", text_data(2000, 33)}};
  for (auto& [name, data] : files) write_file(tmp.path() / "in" / name, data);
  for (const char* level : {"1", "2"}) {
    SCOPED_TRACE(level);
    fs::path arc = tmp.path() / (std::string("long-") + level + ".lzh");
    std::string out;
    ASSERT_EQ(run(tmp.path() / "in",
                  "'" + jlha + "' -a" + level + "o5q '" + arc.string() + "' a.txt '" + deep + "' z.txt", &out),
              0)
        << out;
    std::vector<ReadEntry> got;
    ASSERT_EQ(read_entries(read_file(arc), &got), kOk);
    ASSERT_EQ(got.size(), files.size());
    for (const auto& x : got) {
      auto it = files.find(x.name);
      ASSERT_NE(it, files.end()) << x.name;
      EXPECT_EQ(x.data, it->second) << x.name;
      EXPECT_EQ(x.rc, kOk) << x.name;
    }
  }
}

// lhasa's test and a listing of the rebuilt archive.
void check_with_lhasa(const fs::path& dir, const fs::path& arc,
                      const std::map<std::string, std::vector<uint8_t>>& want) {
  std::string lhasa = find_tool("lhasa");
  if (lhasa.empty()) return;
  std::string out;
  EXPECT_EQ(run(dir, "'" + lhasa + "' t '" + arc.string() + "'", &out), 0) << out;
  fs::path x = dir / ("x-" + arc.filename().string());
  fs::create_directories(x);
  EXPECT_EQ(run(x, "'" + lhasa + "' xq '" + arc.string() + "'", &out), 0) << out;
  size_t files = 0;
  for (const auto& f : fs::recursive_directory_iterator(x))
    if (f.is_regular_file()) ++files;
  EXPECT_EQ(files, want.size());
  for (const auto& [name, data] : want) EXPECT_EQ(read_file(x / name), data) << name;
}

TEST(LzhRebuild, DeleteAndReplacePassPeerTests) {
  std::string jlha = find_tool("jlha");
  if (jlha.empty()) GTEST_SKIP() << "jlha not installed";
  TempDir tmp;
  std::map<std::string, std::vector<uint8_t>> files = {
      {"a.txt", text_data(50000, 3)}, {"b.bin", noise(4000, 4)}, {"c.txt", text_data(3000, 5)}};
  for (auto& [name, data] : files) write_file(tmp.path() / "in" / name, data);
  for (const char* level : {"0", "1", "2"}) {
    SCOPED_TRACE(level);
    fs::path arc = tmp.path() / (std::string("src-") + level + ".lzh");
    std::string out;
    ASSERT_EQ(run(tmp.path() / "in", "'" + jlha + "' -a" + level + "o5 '" + arc.string() + "' a.txt b.bin c.txt", &out),
              0)
        << out;
    MemorySource src(read_file(arc));
    Table t;
    ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
    ASSERT_EQ(t.entries.size(), 3u);
    // Replace the text with other text (compressed) and the noise with other
    // noise (stored); delete the last entry.
    size_t ia = 0, ib = 0, ic = 0;
    for (size_t i = 0; i < 3; ++i) {
      std::string n = entry_full_name(t.entries[i]);
      (n == "a.txt" ? ia : n == "b.bin" ? ib : ic) = i + 1;
    }
    MemorySource new_a(text_data(80000, 9));
    MemorySource new_b(noise(5000, 10));
    auto changes = [&](uint64_t id) {
      Change c;
      if (id == ic) c.kind = Change::kDelete;
      if (id == ia) c = {Change::kReplace, &new_a};
      if (id == ib) c = {Change::kReplace, &new_b};
      return c;
    };
    MemoryDest dest;
    Encoder enc;
    ASSERT_EQ(rebuild(src, t, changes, dest, enc), kOk);
    std::vector<Extracted> got;
    Table t2;
    ASSERT_EQ(extract_all(dest.data(), &got, &t2), kOk);
    ASSERT_EQ(got.size(), 2u);
    std::map<std::string, std::vector<uint8_t>> want = {{"a.txt", new_a.data()}, {"b.bin", new_b.data()}};
    for (auto& x : got) {
      EXPECT_EQ(x.data, want[x.name]) << x.name;
      EXPECT_TRUE(x.crc_ok);
    }
    for (auto& e : t2.entries) {
      std::string m(reinterpret_cast<const char*>(e.h.method), 5);
      EXPECT_EQ(m, entry_full_name(e) == "a.txt" ? "-lh5-" : "-lh0-");
      EXPECT_EQ(e.h.level, 1);
    }
    fs::path rebuilt = tmp.path() / (std::string("rebuilt-") + level + ".lzh");
    write_file(rebuilt, dest.data());
    check_with_lhasa(tmp.path(), rebuilt, want);
  }
}

TEST(LzhRebuild, EdgeCases) {
  auto a = level1("a", {}, "first");
  auto b = level1("b", {}, "second");
  std::vector<uint8_t> arc = a;
  arc.insert(arc.end(), b.begin(), b.end());
  arc.push_back(0);
  MemorySource src(arc);
  Table t;
  ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
  Encoder enc;
  {
    MemoryDest d;
    ASSERT_EQ(rebuild(
                  src, t,
                  [](uint64_t) {
                    return Change{Change::kDelete, nullptr};
                  },
                  d, enc),
              kOk);
    EXPECT_EQ(d.data(), std::vector<uint8_t>{0});
  }
  {
    MemoryDest d;
    ASSERT_EQ(rebuild(src, t, nullptr, d, enc), kOk);
    EXPECT_EQ(d.data(), arc);  // untouched entries are copied byte for byte
  }
  {
    MemorySource empty(std::vector<uint8_t>{});
    const Replaced out(src, t, 1, empty, enc);
    const Table& t2 = out.table;
    ASSERT_EQ(t2.entries.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t2.entries[0].h.method), 5), "-lh0-");
    EXPECT_EQ(t2.entries[0].h.packed, 0u);
    EXPECT_EQ(t2.entries[0].h.unpacked, 0u);
    EXPECT_EQ(t2.entries[0].h.crc, 0);
  }
  {
    auto rnd = noise(3000, 12);
    MemorySource r(rnd);
    const Replaced out(src, t, 2, r, enc);
    const Table& t2 = out.table;
    ASSERT_EQ(t2.entries.size(), 2u);
    EXPECT_EQ(t2.entries[1].h.packed, 3000u);
    EXPECT_EQ(t2.entries[1].h.crc, crc16(0, rnd.data(), rnd.size()));
  }
  {
    // A name that a level-1 header cannot hold is refused.
    auto longname = level1("", {{0x01, std::string(240, 'n')}}, "x");
    MemorySource ls(longname);
    Table lt;
    ASSERT_EQ(build_table(ls, md5_digest(), nullptr, &lt), kOk);
    MemorySource r(std::vector<uint8_t>{1, 2, 3});
    MemoryDest d;
    EXPECT_EQ(rebuild(
                  ls, lt,
                  [&](uint64_t) {
                    return Change{Change::kReplace, &r};
                  },
                  d, enc),
              kCorruptData);
  }
}

TEST(LzhRebuild, Level2TimeBecomesDosTime) {
  fs::path arc = fs::path(corpus_dir()) / "lzh" / "gen-1-h2-lh5.lzh";
  ASSERT_TRUE(fs::exists(arc)) << "corpus file missing";
  MemorySource src(read_file(arc));
  Table t;
  ASSERT_EQ(build_table(src, md5_digest(), nullptr, &t), kOk);
  ASSERT_EQ(t.entries[0].h.level, 2);
  MemorySource r(std::vector<uint8_t>(1000, 'r'));
  Encoder enc;
  const Replaced out(src, t, 1, r, enc);
  const Table& t2 = out.table;
  MemorySource& s2 = *out.archive;
  ASSERT_EQ(t2.entries.size(), t.entries.size());
  // The DOS date of the Unix time, computed independently through gmtime.
  time_t ut = t.entries[0].h.time;
  struct tm tmv;
  gmtime_r(&ut, &tmv);
  uint32_t dos = static_cast<uint32_t>((tmv.tm_year - 80) << 25 | (tmv.tm_mon + 1) << 21 | tmv.tm_mday << 16 |
                                       tmv.tm_hour << 11 | tmv.tm_min << 5 | tmv.tm_sec / 2);
  EXPECT_EQ(t2.entries[0].h.time, dos);
  // Entries after it are copied unchanged, level 2 and all.
  for (size_t i = 1; i < t.entries.size(); ++i) {
    EXPECT_EQ(t2.entries[i].h.level, 2);
    std::vector<uint8_t> a(src.data().begin() + static_cast<long>(t.entries[i].header_offset),
                           src.data().begin() + static_cast<long>(t.entries[i].header_offset +
                                                                  t.entries[i].header_length + t.entries[i].h.packed));
    std::vector<uint8_t> b(s2.data().begin() + static_cast<long>(t2.entries[i].header_offset),
                           s2.data().begin() + static_cast<long>(t2.entries[i].header_offset +
                                                                 t2.entries[i].header_length + t2.entries[i].h.packed));
    EXPECT_EQ(a, b) << i;
  }
}

}  // namespace
