#include "vx/zip_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "vx/coding.h"
#include "vx/crc32.h"
#include "vx/explode_core.h"
#include "vx/followset_core.h"
#include "vx/regrow_core.h"
#include "vx/zipcrypto.h"
#include "vxtest/corpus.h"
#include "vxtest/counting_new.h"
#include "vxtest/deflate_blocks.h"
#include "vxtest/files.h"
#include "vxtest/mini_zip.h"
#include "vxtest/zip64.h"
#include "vxtest/zip_behind.h"
#include "vxtest/zip_cut.h"
#include "vxtest/zip_end.h"
#include "vxtest/zip_hidden.h"
#include "vxtest/zip_layouts.h"
#include "vxtest/zip_local.h"
#include "vxtest/zip_overlap.h"

namespace fs = std::filesystem;
using namespace vx::zip;

namespace {

using vxtest::read_file;
using vxtest::write_file;

std::string md5(const std::vector<uint8_t>& d) {
  Md5 m;
  m.update(d.data(), d.size());
  return m.hex();
}

bool have_tool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

using vxtest::TempDir;

// Generated files of several kinds.
std::map<std::string, std::vector<uint8_t>> sample_files() {
  std::mt19937 rng(42);
  std::map<std::string, std::vector<uint8_t>> f;
  std::vector<uint8_t> text;
  while (text.size() < 150000) {
    static const char* w[] = {"lorem ", "ipsum ", "dolor ", "sit\n", "amet, "};
    for (const char* p = w[rng() % 5]; *p; ++p) text.push_back(static_cast<uint8_t>(*p));
  }
  f["text.txt"] = text;
  std::vector<uint8_t> rnd(70000);
  for (auto& b : rnd) b = static_cast<uint8_t>(rng());
  f["random.bin"] = rnd;
  f["zeros.bin"] = std::vector<uint8_t>(100000, 0);
  f["one.txt"] = {'x'};
  f["empty.txt"] = {};
  f["sub/dir/nested.txt"] = std::vector<uint8_t>(text.begin(), text.begin() + 5000);
  return f;
}

// Extracts every entry; returns name -> content.
std::map<std::string, std::vector<uint8_t>> extract_all(const std::vector<uint8_t>& zip, const std::string& pw,
                                                        int32_t* worst) {
  MemoryReader in(zip.data(), zip.size());
  Archive a;
  *worst = a.scan(in);
  std::map<std::string, std::vector<uint8_t>> out;
  if (*worst < 0) return out;
  for (uint64_t id = 1; id <= a.entries().size(); ++id) {
    VectorOutput o;
    int32_t r = a.extract(id, o, [&](std::string* p) {
      *p = pw;
      return 1;
    });
    if (r < 0) *worst = r;
    else out[a.entries()[id - 1].name] = o.data;
  }
  return out;
}

// ---- corpus ----

struct Expect {
  uint64_t size;
  std::string md5;
  std::string password;
};

TEST(ZipCorpus, EveryArchiveExtractsToTheExpectedSizesAndDigests) {
  fs::path corpus = vxtest::corpus_dir();
  ASSERT_TRUE(fs::exists(corpus / "expected.tsv")) << "corpus file missing";
  std::ifstream tsv(corpus / "expected.tsv");
  std::string line;
  std::map<std::string, std::vector<Expect>> want;
  std::getline(tsv, line);
  while (std::getline(tsv, line)) {
    std::vector<std::string> col;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, '\t')) col.push_back(c);
    if (col.size() < 5 || col[0].rfind("zip/", 0) != 0) continue;
    want[col[0]].push_back({std::stoull(col[2]), col[3], col.size() > 5 ? col[5] : ""});
  }
  ASSERT_FALSE(want.empty());
  for (auto& [name, exp] : want) {
    SCOPED_TRACE(name);
    auto zip = read_file(corpus / name);
    MemoryReader in(zip.data(), zip.size());
    EXPECT_TRUE(Archive::detect(in));
    Archive a;
    ASSERT_GE(a.scan(in), 0);
    // A sound archive read through its directory decodes nothing to be
    // listed.
    EXPECT_EQ(a.work_spent(), 0u);
    std::vector<std::pair<uint64_t, std::string>> got, expected;
    for (auto& e : exp) expected.emplace_back(e.size, e.md5);
    for (uint64_t id = 1; id <= a.entries().size(); ++id) {
      VectorOutput o;
      int asked = 0;
      int32_t r = a.extract(id, o, [&](std::string* p) {
        ++asked;
        *p = exp.front().password;
        return 1;
      });
      EXPECT_GE(r, 0) << a.entries()[id - 1].name;
      EXPECT_LE(asked, 1);
      const Entry& e = a.entries()[id - 1];
      EXPECT_EQ(vx::crc::crc32(0, o.data.data(), o.data.size()), e.h.crc) << e.name;
      got.emplace_back(o.data.size(), md5(o.data));
    }
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

// ---- archives made by peers ----

struct PeerCase {
  const char* name;
  const char* tool;
  const char* command;  // %A archive, run inside the source directory
  const char* password;
};

class PeerArchives : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerArchives, RoundTrip) {
  const PeerCase& c = GetParam();
  if (!have_tool(c.tool)) GTEST_SKIP() << c.tool << " not installed";
  TempDir t;
  auto files = sample_files();
  fs::create_directories(t.path / "src");
  for (auto& [n, d] : files) {
    fs::create_directories((t.path / "src" / n).parent_path());
    write_file(t.path / "src" / n, d);
  }
  std::string cmd = c.command;
  cmd.replace(cmd.find("%A"), 2, (t.path / "a.zip").string());
  ASSERT_EQ(run("cd " + (t.path / "src").string() + " && " + cmd), 0) << cmd;
  int32_t worst = 0;
  auto out = extract_all(read_file(t.path / "a.zip"), c.password, &worst);
  EXPECT_EQ(worst, kOk) << "sound, and every entry read";
  EXPECT_EQ(out.size(), files.size());
  for (auto& [n, d] : files) {
    auto it = out.find(n);
    ASSERT_NE(it, out.end()) << n;
    EXPECT_TRUE(it->second == d) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerArchives,
    ::testing::Values(PeerCase{"zip_store", "zip", "zip -q -r -0 %A .", ""},
                      PeerCase{"zip_deflate9", "zip", "zip -q -r -9 %A .", ""},
                      PeerCase{"zip_crypt", "zip", "zip -q -r -P pa55 %A .", "pa55"},
                      PeerCase{"zip_stream_dd", "zip", "find . -type f | sort | zip -q -fd -@ %A", ""},
                      PeerCase{"zip_directory_first", "zip", "zip -q -r -9 %A sub .", ""},
                      PeerCase{"bsdtar", "bsdtar", "bsdtar --format zip -cf %A *", ""},
                      PeerCase{"bsdtar_0", "bsdtar", "bsdtar --format zip --options compression=store -cf %A *", ""},
                      PeerCase{"jar", "jar", "jar cfM %A .", ""},
                      PeerCase{"python_zipfile", "python3",
                               "python3 -c 'import os, sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                               "  for d, ds, fs in sorted(os.walk(\".\")):\n"
                               "    for n in sorted(ds + fs): z.write(os.path.join(d, n))' %A",
                               ""},
                      PeerCase{"7z_deflate", "7z", "7z a -bd -tzip -mm=Deflate %A .", ""},
                      PeerCase{"7z_deflate64", "7z", "7z a -bd -tzip -mm=Deflate64 -mx=9 %A .", ""},
                      PeerCase{"7z_copy", "7z", "7z a -bd -tzip -mm=Copy %A .", ""},
                      PeerCase{"7z_zipcrypto", "7z", "7z a -bd -tzip -pabc -mem=ZipCrypto %A .", "abc"}),
    [](const ::testing::TestParamInfo<PeerCase>& i) { return std::string(i.param.name); });

// ---- hand-made archives ----

using vxtest::make_zip;
using vxtest::MiniEntry;
using vxtest::put16;
using vxtest::put32;

uint32_t crc_of(const std::vector<uint8_t>& d) { return vx::crc::crc32(0, d.data(), d.size()); }

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ZipReader, DetectionRules) {
  auto good = make_zip({{"a.txt", bytes("hello")}});
  auto v45 = make_zip({{"a.txt", bytes("hello")}}, 45);
  auto v63 = make_zip({{"a.txt", bytes("hello")}}, 63);
  std::vector<uint8_t> only_end;
  put32(only_end, kSigEnd);
  only_end.resize(22, 0);
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    bool zip;
  } cases[] = {{"plain", good, true},
               {"zip64 version", v45, true},
               {"version 6.3", v63, true},
               {"end record only", only_end, true},
               {"not PK", bytes("MZ not a zip at all, thirty bytes"), false},
               {"short", bytes("PK"), false}};
  for (auto& c : cases) {
    MemoryReader in(c.data.data(), c.data.size());
    EXPECT_EQ(Archive::detect(in), c.zip) << c.name;
  }
  MemoryReader in(only_end.data(), only_end.size());
  Archive a;
  EXPECT_EQ(a.scan(in), kOk);
  EXPECT_TRUE(a.entries().empty());
  // Taken, and read: a version needed of 4.5 alone uses no ZIP64 field.
  MemoryReader in45(v45.data(), v45.size());
  EXPECT_EQ(a.scan(in45), kOk);
  EXPECT_EQ(a.entries().size(), 1u);
}

TEST(ZipReader, EntryIdsOutsideTheTableAreRefused) {
  auto z = make_zip({{"a.txt", bytes("hello"), 0, 0x3610a686}});
  MemoryReader in(z.data(), z.size());
  Archive a;
  ASSERT_EQ(a.scan(in), kOk);
  VectorOutput o;
  EXPECT_EQ(a.extract(0, o), kOpenFailed);
  EXPECT_EQ(a.extract(2, o), kOpenFailed);
  EXPECT_EQ(a.extract(1, o), kOk);
  EXPECT_EQ(std::string(o.data.begin(), o.data.end()), "hello");
}

TEST(ZipReader, DirectoriesAreSkippedAndStoredSizeBoundsTheCopy) {
  MiniEntry dir{"d/", {}};
  MiniEntry f{"d/f.txt", bytes("0123456789")};
  auto z = make_zip({dir, f});
  // Claim an uncompressed size far above the packed size in both headers.
  for (size_t p = 0; p + 4 <= z.size(); ++p)
    if (z[p] == 'P' && z[p + 1] == 'K' && ((z[p + 2] == 3 && z[p + 3] == 4) || (z[p + 2] == 1 && z[p + 3] == 2))) {
      size_t usz = p + (z[p + 2] == 3 ? 22 : 24);
      if (z[usz] == 10) z[usz + 2] = 0x10;  // 10 + 1 MiB
    }
  MemoryReader in(z.data(), z.size());
  Archive a;
  ASSERT_EQ(a.scan(in), kOk);
  ASSERT_EQ(a.entries().size(), 1u);
  VectorOutput o;
  EXPECT_GE(a.extract(1, o), 0);
  EXPECT_EQ(o.data.size(), 10u);
}

// A record whose local header is not where it says damages its entry
// alone; the local entry that it should have named, which no record
// describes, is read from its local header behind it.
TEST(ZipReader, BadCentralRecordDamagesOnlyItsEntry) {
  MiniEntry bad{"bad", bytes("two"), 0, crc_of(bytes("two"))};
  bad.central_offset = 0x7FFFFFF0;  // no local header there
  auto z = make_zip(
      {{"good1", bytes("one"), 0, crc_of(bytes("one"))}, bad, {"good2", bytes("three"), 0, crc_of(bytes("three"))}});
  MemoryReader in(z.data(), z.size());
  Archive a;
  EXPECT_EQ(a.scan(in), kDamaged);
  ASSERT_EQ(a.entries().size(), 4u);
  const struct {
    const char* name;
    int32_t extracted;
    const char* bytes;
  } expected[] = {{"good1", kOk, "one"}, {"bad", kCorruptData, ""}, {"bad", kOk, "two"}, {"good2", kOk, "three"}};
  for (uint64_t id = 1; id <= 4; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(a.entries()[id - 1].name, expected[id - 1].name);
    EXPECT_EQ(a.entries()[id - 1].damaged, id == 2);
    VectorOutput o;
    EXPECT_EQ(a.extract(id, o), expected[id - 1].extracted);
    EXPECT_EQ(std::string(o.data.begin(), o.data.end()), expected[id - 1].bytes);
  }
}

// Without the central directory the local headers are walked, and the
// archive, whose directory is lost, is damaged wherever the walk ends: at a
// central header or at the cut, whatever entries it found before it.
TEST(ZipReader, ALocalWalkIsDamageWhereverItEnds) {
  auto z = make_zip(
      {{"a.txt", bytes("hello"), 0, crc_of(bytes("hello"))}, {"b.txt", bytes("world!"), 0, crc_of(bytes("world!"))}});
  size_t central = 0;
  for (size_t p = 0; p + 4 <= z.size(); ++p)
    if (z[p] == 'P' && z[p + 1] == 'K' && z[p + 2] == 1 && z[p + 3] == 2) {
      central = p;
      break;
    }
  ASSERT_GT(central, 0u);
  const size_t second_local = 30 + 5 + 5;  // "a.txt", stored "hello"
  struct Case {
    size_t keep;
    int32_t scan;
    size_t entries;
  } cases[] = {
      {central + 30, kDamaged, 2},       // the walk reaches a central header
      {central, kDamaged, 2},            // cut right before the central directory
      {second_local + 20, kDamaged, 1},  // cut inside the second local header
      {second_local + 33, kDamaged, 1},  // cut inside the second entry's name
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> cut(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(c.keep));
    MemoryReader in(cut.data(), cut.size());
    Archive a;
    EXPECT_EQ(a.scan(in), c.scan) << c.keep;
    ASSERT_EQ(a.entries().size(), c.entries) << c.keep;
    VectorOutput o;
    EXPECT_EQ(a.extract(1, o), kOk) << c.keep;
    EXPECT_EQ(std::string(o.data.begin(), o.data.end()), "hello");
  }
}

TEST(ZipReader, EncryptedEntryShorterThanItsHeaderIsCorrupt) {
  auto z = make_zip({{"x", bytes("short"), 1, 0}});
  MemoryReader in(z.data(), z.size());
  Archive a;
  ASSERT_GE(a.scan(in), 0);
  VectorOutput o;
  int asked = 0;
  EXPECT_EQ(a.extract(1, o,
                      [&](std::string* p) {
                        ++asked;
                        *p = "x";
                        return 1;
                      }),
            kCorruptData);
  EXPECT_EQ(asked, 0);
}

TEST(ZipReader, PasswordsAreOfferedOnceAndNeverLoop) {
  if (!have_tool("zip")) GTEST_SKIP() << "zip not installed";
  TempDir t;
  write_file(t.path / "f.txt", bytes(std::string(5000, 'q')));
  ASSERT_EQ(run("cd " + t.path.string() + " && zip -q -P right a.zip f.txt"), 0);
  auto z = read_file(t.path / "a.zip");
  MemoryReader in(z.data(), z.size());
  Archive a;
  ASSERT_GE(a.scan(in), 0);
  // Wrong passwords that fail the check byte (the salt is random: one in 256
  // passes it and would decode to damaged bytes).
  const Entry& e = a.entries()[0];
  std::vector<std::string> wrong;
  for (int i = 0; wrong.size() < 2; ++i) {
    std::string pw = "wrong" + std::to_string(i);
    vx::zipcrypto::Keys keys;
    if (!vx::zipcrypto::check_password(keys, pw, &z[e.data_offset],
                                       vx::zipcrypto::check_byte(e.h.flags, e.h.time, e.h.crc)))
      wrong.push_back(pw);
  }
  struct Case {
    std::vector<std::string> answers;
    int32_t rc;
    int asks;
  } cases[] = {
      {{wrong[0]}, kNoPassword, 2},             // the same wrong one again ends it
      {{""}, kNoPassword, 1},                   // empty
      {{wrong[0], wrong[1], "right"}, kOk, 3},  // distinct passwords are each tried
      {{}, kNoPassword, 1},                     // requester has none
  };
  for (auto& c : cases) {
    int asks = 0;
    VectorOutput o;
    int32_t r = a.extract(1, o, [&](std::string* p) {
      ++asks;
      if (c.answers.empty()) return int32_t{-1};
      *p = c.answers[std::min<size_t>(asks - 1, c.answers.size() - 1)];
      return int32_t{1};
    });
    EXPECT_EQ(r, c.rc);
    EXPECT_EQ(asks, c.asks);
    if (r == kOk) {
      EXPECT_EQ(o.data.size(), 5000u);
    } else {
      EXPECT_TRUE(o.data.empty());
    }
  }
}

// ---- rebuild ----

class SimpleChanges : public ChangeList {
 public:
  std::set<uint64_t> del;
  std::map<uint64_t, std::vector<uint8_t>> rep;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> add;
  bool deleted(uint64_t id) override { return del.count(id); }
  RandomReader* replacement(uint64_t id) override {
    auto it = rep.find(id);
    if (it == rep.end()) return nullptr;
    readers_.push_back(std::make_unique<MemoryReader>(it->second.data(), it->second.size()));
    return readers_.back().get();
  }
  size_t added_count() override { return add.size(); }
  NewContent* added(size_t i) override {
    contents_.push_back(std::make_unique<NewContent>());
    contents_.back()->name = add[i].first;
    contents_.back()->data = std::make_unique<MemoryReader>(add[i].second.data(), add[i].second.size());
    return contents_.back().get();
  }

 private:
  std::vector<std::unique_ptr<RandomReader>> readers_;
  std::vector<std::unique_ptr<NewContent>> contents_;
};

TEST(ZipRebuild, DeleteReplaceAddPassPeerTests) {
  if (!have_tool("zip") || !have_tool("unzip") || !have_tool("7z")) GTEST_SKIP() << "peers not installed";
  TempDir t;
  auto files = sample_files();
  fs::create_directories(t.path / "src");
  for (auto& [n, d] : files) {
    fs::create_directories((t.path / "src" / n).parent_path());
    write_file(t.path / "src" / n, d);
  }
  // Streamed from stdin: every entry carries a data descriptor.
  ASSERT_EQ(run("cd " + (t.path / "src").string() + " && find . -type f | sort | zip -q -fd -@ ../a.zip"), 0);
  auto z = read_file(t.path / "a.zip");
  MemoryReader in(z.data(), z.size());
  Archive a;
  ASSERT_GE(a.scan(in), 0);
  std::map<std::string, uint64_t> ids;
  for (uint64_t id = 1; id <= a.entries().size(); ++id) ids[a.entries()[id - 1].name] = id;
  ASSERT_TRUE(ids.count("random.bin") && ids.count("text.txt"));
  SimpleChanges ch;
  ch.del.insert(ids["random.bin"]);
  ch.rep[ids["text.txt"]] = bytes("replaced text\n");
  ch.add.push_back({"added/new.bin", std::vector<uint8_t>(40000, 7)});
  VectorWriter w;
  ASSERT_EQ(rebuild(a, in, 0, ch, w, dos_datetime(1990, 1, 1, 0, 0, 0)), kOk);
  write_file(t.path / "b.zip", w.data);
  EXPECT_EQ(run("unzip -t " + (t.path / "b.zip").string()), 0);
  EXPECT_EQ(run("7z t " + (t.path / "b.zip").string()), 0);
  int32_t worst = 0;
  auto out = extract_all(w.data, "", &worst);
  EXPECT_GE(worst, 0);
  auto expect = files;
  expect.erase("random.bin");
  expect["text.txt"] = bytes("replaced text\n");
  expect["added/new.bin"] = std::vector<uint8_t>(40000, 7);
  ASSERT_EQ(out.size(), expect.size());
  for (auto& [n, d] : expect) EXPECT_TRUE(out[n] == d) << n;
  // Replaced and added entries carry the rebuild's date, method deflate.
  MemoryReader rin(w.data.data(), w.data.size());
  Archive b;
  ASSERT_EQ(b.scan(rin), kOk);
  for (auto& e : b.entries())
    if (e.name == "text.txt" || e.name == "added/new.bin") {
      EXPECT_EQ(e.h.date, 0x1421);
      EXPECT_EQ(e.h.time, 0);
      EXPECT_EQ(e.h.method, 8);
      EXPECT_EQ(e.h.flags & 9, 0);
    }
}

TEST(ZipRebuild, DeletingEverythingLeavesOnlyTheEndRecord) {
  auto z = make_zip({{"a", bytes("1")}, {"b", bytes("2")}});
  MemoryReader in(z.data(), z.size());
  Archive a;
  ASSERT_EQ(a.scan(in), kOk);
  SimpleChanges ch;
  ch.del = {1, 2};
  VectorWriter w;
  ASSERT_EQ(rebuild(a, in, 0, ch, w), kOk);
  std::vector<uint8_t> golden = {0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(w.data, golden);
}

TEST(ZipRebuild, ReplacedStoredEntryGoldenRecords) {
  auto z = make_zip({{"abc", bytes("old")}});
  MemoryReader in(z.data(), z.size());
  Archive a;
  ASSERT_EQ(a.scan(in), kOk);
  SimpleChanges ch;
  ch.rep[1] = bytes("abc");
  VectorWriter w;
  ASSERT_EQ(rebuild(a, in, 0, ch, w, dos_datetime(1990, 1, 1, 0, 0, 0)), kOk);
  // stored entries stay stored: header, name, data, central record, end record
  std::vector<uint8_t> g;
  put32(g, kSigLocal);
  put16(g, 20);
  put16(g, 0);
  put16(g, 0);
  put16(g, 0);
  put16(g, 0x1421);
  put32(g, 0x352441C2);
  put32(g, 3);
  put32(g, 3);
  put16(g, 3);
  put16(g, 0);
  for (char c : std::string("abcabc")) g.push_back(static_cast<uint8_t>(c));
  put32(g, kSigCentral);
  put16(g, 0);
  put16(g, 20);
  put16(g, 0);
  put16(g, 0);
  put16(g, 0);
  put16(g, 0x1421);
  put32(g, 0x352441C2);
  put32(g, 3);
  put32(g, 3);
  put16(g, 3);
  for (int k = 0; k < 16; ++k) g.push_back(0);
  for (char c : std::string("abc")) g.push_back(static_cast<uint8_t>(c));
  put32(g, kSigEnd);
  put32(g, 0);
  put16(g, 1);
  put16(g, 1);
  put32(g, 49);
  put32(g, 36);
  put16(g, 0);
  EXPECT_EQ(w.data, g);
}

TEST(ZipRebuild, AnEntryThatCannotBeCopiedFailsTheWholeRebuild) {
  MiniEntry bad{"bad", bytes("two")};
  bad.central_offset = 0x7FFFFFF0;  // no local header there (its own is listed behind it)
  auto z = make_zip({{"good", bytes("one")}, bad});
  MemoryReader in(z.data(), z.size());
  Archive a;
  ASSERT_EQ(a.scan(in), kDamaged);
  SimpleChanges ch;
  VectorWriter w;
  EXPECT_EQ(rebuild(a, in, 0, ch, w), kCorruptData);
  ch.del.insert(2);  // without the damaged entry it goes through
  VectorWriter w2;
  EXPECT_EQ(rebuild(a, in, 0, ch, w2), kOk);
}

// What is not the archive's stays where it was: the bytes in front of it (a
// program whose archive zip -A adjusted), its comment and bytes appended
// behind its end record.  The rebuilt file starts and ends with them, its
// offsets count from its first byte, and it reads sound with the entries
// left.  An archive read at shifted offsets (the program in front, not
// adjusted) is refused and nothing is written.
TEST(ZipRebuild, TheBytesAroundTheArchiveAreKept) {
  std::mt19937 rng(70);
  std::string program(5000, '\0');
  for (char& c : program) c = static_cast<char>(rng());
  std::string appended(1000, '\0');
  for (char& c : appended) c = static_cast<char>('a' + rng() % 26);
  const std::vector<uint8_t> kept = bytes("kept as it was\n"), infected = bytes("to be deleted\n");
  const auto plain = make_zip({{"kept.txt", kept, 0, crc_of(kept)}, {"eicar.com", infected, 0, crc_of(infected)}});
  const std::string zip(plain.begin(), plain.end());
  const std::string comment = "an archive comment";
  const struct {
    const char* what;
    std::string front;    // in front of the archive, its offsets adjusted
    std::string comment;  // the end record's
    std::string behind;   // behind the end record and its comment
  } cases[] = {
      {"an archive alone", "", "", ""},
      {"a program in front", program, "", ""},
      {"a comment", "", comment, ""},
      {"1 000 bytes behind", "", "", appended},
      {"all three", program, comment, appended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file =
        vxtest::with_zip_comment(vxtest::with_bytes_inserted(zip, 0, c.front), c.comment) + c.behind;
    ASSERT_FALSE(file.empty());
    const std::vector<uint8_t> z(file.begin(), file.end());
    MemoryReader in(z.data(), z.size());
    Archive a;
    ASSERT_EQ(a.scan(in), kOk);
    EXPECT_EQ(a.span().front, c.front.size());
    const std::string tail = c.comment + c.behind;
    for (const bool replace : {false, true}) {
      SCOPED_TRACE(replace ? "replaced" : "deleted");
      SimpleChanges ch;
      if (replace) ch.rep[2] = bytes("clean now\n");
      else ch.del.insert(2);
      VectorWriter w;
      ASSERT_EQ(rebuild(a, in, 0, ch, w), kOk);
      const std::string out(w.data.begin(), w.data.end());
      ASSERT_GE(out.size(), c.front.size() + 22 + tail.size());
      EXPECT_TRUE(out.compare(0, c.front.size(), c.front) == 0) << "the bytes in front changed";
      const size_t end = out.size() - tail.size() - 22;
      EXPECT_EQ(vxtest::zip_field(out, end, 4), kSigEnd);
      EXPECT_EQ(vxtest::zip_field(out, end + 20, 2), c.comment.size());
      EXPECT_TRUE(out.compare(end + 22, std::string::npos, tail) == 0) << "the bytes behind changed";
      int32_t worst = 0;
      auto got = extract_all(w.data, "", &worst);
      EXPECT_EQ(worst, kOk);
      std::map<std::string, std::vector<uint8_t>> expect = {{"kept.txt", kept}};
      if (replace) expect["eicar.com"] = bytes("clean now\n");
      EXPECT_EQ(got, expect);
      MemoryReader rin(w.data.data(), w.data.size());
      Archive b;
      ASSERT_EQ(b.scan(rin), kOk);
      EXPECT_TRUE(b.span().as_stored);
      EXPECT_EQ(b.span().front, c.front.size());
    }
  }
  // Refused before anything is written: a program in front of an archive
  // whose offsets count from its own start (not adjusted), and bytes kept
  // that hold another end record, which a reader of the new file could take
  // for its end.  In front only the last 65 535 bytes count (those the new
  // file's last 65 557 may hold): a program that holds one further in is
  // kept.
  const std::string empty_end = vxtest::empty_directory_end(0);
  const std::string far(70000, 'p');
  const struct {
    const char* what;
    std::string file;
    int32_t rc;
  } refusals[] = {
      {"not adjusted", program + zip, kCorruptData},
      {"an end record in the program",
       vxtest::with_bytes_inserted(zip, 0, program.substr(0, 100) + empty_end + program), kRefused},
      {"an end record in the comment", vxtest::with_zip_comment(zip, empty_end), kRefused},
      {"an end record in the bytes appended", zip + comment + empty_end, kRefused},
      {"an end record 65 535 bytes in front of the archive",
       vxtest::with_bytes_inserted(zip, 0, empty_end + far.substr(0, 65535 - 22)), kRefused},
      {"an end record 65 536 bytes in front of the archive",
       vxtest::with_bytes_inserted(zip, 0, empty_end + far.substr(0, 65536 - 22)), kOk},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> z(c.file.begin(), c.file.end());
    MemoryReader in(z.data(), z.size());
    Archive a;
    ASSERT_GE(a.scan(in), 0);
    SimpleChanges ch;
    ch.del.insert(2);
    VectorWriter w;
    EXPECT_EQ(rebuild(a, in, 0, ch, w), c.rc);
    if (c.rc == kOk) {
      EXPECT_TRUE(std::equal(z.begin(), z.begin() + static_cast<long>(a.span().front), w.data.begin()));
    } else {
      EXPECT_TRUE(w.data.empty());
    }
  }
}

}  // namespace

// ---- legacy decoders: the declared size bounds the output ----

namespace {

// What the legacy decoder of entry `e` (shrink, reduce or implode) made of
// `src`, stopped at `amount`: its code and the bytes it produced.
struct LegacyRun {
  int32_t rc = 0;
  uint64_t produced = 0;
};
LegacyRun decode_legacy(const Entry& e, vx::codec::Source& src, vx::codec::Sink& sink, uint64_t amount) {
  if (e.h.method == 1) {
    const auto r = vx::regrow::decode(src, sink, amount);
    return {r.rc, r.produced};
  }
  if (e.h.method == 6) {
    const auto r = vx::explode::decode(src, sink, amount, e.h.flags);
    return {r.rc, r.produced};
  }
  const auto r = vx::followset::decode(src, sink, amount, e.h.method);
  return {r.rc, r.produced};
}

TEST(LegacyDecoders, OutputStopsExactlyAtTheAmount) {
  fs::path corpus = vxtest::corpus_dir();
  ASSERT_TRUE(fs::exists(corpus / "zip")) << "corpus file missing";
  for (const char* name : {"Zip.shrink.zip", "Zip.implode.zip", "Zip.reduce1.zip", "Zip.reduce2.zip", "Zip.reduce3.zip",
                           "Zip.reduce4.zip"}) {
    SCOPED_TRACE(name);
    auto z = read_file(corpus / "zip" / name);
    MemoryReader in(z.data(), z.size());
    Archive a;
    ASSERT_GE(a.scan(in), 0);
    for (uint64_t id = 1; id <= a.entries().size(); ++id) {
      const Entry& e = a.entries()[id - 1];
      if (e.h.method < 1 || e.h.method > 6) continue;
      VectorOutput full;
      ASSERT_GE(a.extract(id, full), 0);
      ASSERT_EQ(full.data.size(), e.h.usize);
      std::vector<uint8_t> packed(z.begin() + static_cast<long>(e.data_offset),
                                  z.begin() + static_cast<long>(e.data_offset + e.csize));
      for (uint64_t amount : {uint64_t{1}, uint64_t{e.h.usize / 2 + 1}, uint64_t{e.h.usize - 1}}) {
        vx::codec::MemorySource src(packed.data(), packed.size());
        std::vector<uint8_t> out;
        vx::codec::VectorSink sink(out);
        EXPECT_EQ(decode_legacy(e, src, sink, amount).produced, amount) << e.name;
        ASSERT_EQ(out.size(), amount) << e.name;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), full.data.begin())) << e.name;
      }
      // Cut input: a clear failure, never more than the amount.
      vx::codec::MemorySource cut(packed.data(), packed.size() / 3);
      std::vector<uint8_t> out;
      vx::codec::VectorSink sink(out);
      const int32_t rc = decode_legacy(e, cut, sink, e.h.usize).rc;
      EXPECT_LE(out.size(), e.h.usize);
      if (e.h.method != 1) EXPECT_EQ(rc, vx::codec::kUnsupported) << e.name;  // shrink ends with what it has
      else EXPECT_LT(out.size(), e.h.usize);
    }
  }
}

// Bits packed least significant first, as the legacy decoders read them.
class BitWriter {
 public:
  void put(uint32_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) bits_.push_back((v >> i) & 1);
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out((bits_.size() + 7) / 8);
    for (size_t i = 0; i < bits_.size(); ++i) out[i / 8] |= static_cast<uint8_t>(bits_[i] << (i % 8));
    return out;
  }

 private:
  std::vector<uint8_t> bits_;
};

// Reduced data (method 2) that give "A", "B", 0 and then turn corrupt: byte
// 0 has three followers; "A", "B", 0 come raw, then a follower index of 3
// is past the set.
std::vector<uint8_t> reduced_then_corrupt() {
  BitWriter reduce;
  for (int x = 255; x >= 0; --x) {
    reduce.put(x == 0 ? 3 : 0, 6);
    if (x == 0)
      for (int i = 0; i < 3; ++i) reduce.put('x', 8);
  }
  reduce.put(1, 1), reduce.put('A', 8);  // after byte 0: raw
  reduce.put('B', 8), reduce.put(0, 8);  // empty sets: raw
  reduce.put(0, 1), reduce.put(3, 2);    // a follower of byte 0: index 3 of 3
  return reduce.bytes();
}

TEST(LegacyDecoders, CorruptDataKeepsWhatWasDecoded) {
  // Shrink: 'A', then the code size raised past 13 bits.
  BitWriter shrink;
  shrink.put('A', 9);
  for (unsigned size = 9; size <= 13; ++size) shrink.put(256, size), shrink.put(1, size);
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    std::vector<uint8_t> kept;
  } cases[] = {{"shrink", shrink.bytes(), {'A'}}, {"reduce", reduced_then_corrupt(), {'A', 'B', 0}}};
  for (const auto& c : cases) {
    vx::codec::MemorySource src(c.data.data(), c.data.size());
    std::vector<uint8_t> out;
    vx::codec::VectorSink sink(out);
    int32_t rc = c.name == std::string("shrink") ? vx::regrow::decode(src, sink, 100).rc
                                                 : vx::followset::decode(src, sink, 100, 2).rc;
    EXPECT_EQ(rc, vx::codec::kUnsupported) << c.name;
    EXPECT_EQ(out, c.kept) << c.name;
  }
}

// A limit on what extract writes of an entry of a legacy method is judged
// by what its decoder gives, as a deflated stream's: an entry whose data
// give more than the limit is cut there (kEntryCut), whatever its data do
// behind it; one that gives no more reads as without a limit.
TEST(LegacyDecoders, ALimitCutsAnEntryThatGivesMoreThoughItsDataTurnCorruptBehind) {
  const auto z = make_zip({vxtest::entry_declaring("f", reduced_then_corrupt(), "ten bytes.", 2)});
  const struct {
    uint64_t limit;
    int32_t result;
    std::vector<uint8_t> written;
  } cases[] = {{1, kEntryCut, {'A'}},
               {2, kEntryCut, {'A', 'B'}},
               {3, kEntryDamaged, {'A', 'B', 0}},
               {Archive::kNoLimit, kEntryDamaged, {'A', 'B', 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    MemoryReader in(z.data(), z.size());
    Archive a;
    ASSERT_EQ(a.scan(in), kOk);
    VectorOutput o;
    EXPECT_EQ(a.extract(1, o, {}, {}, c.limit), c.result);
    EXPECT_EQ(o.data, c.written);
  }
}

TEST(LegacyDecoders, ReduceDleZeroIsALiteral144) {
  // Empty follower sets (256 x 6 zero bits), then raw characters 144, 0, 'A'.
  std::vector<uint8_t> bits;
  auto push = [&](uint32_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) bits.push_back((v >> i) & 1);
  };
  for (int i = 0; i < 256; ++i) push(0, 6);
  push(144, 8);
  push(0, 8);
  push('A', 8);
  std::vector<uint8_t> data((bits.size() + 7) / 8);
  for (size_t i = 0; i < bits.size(); ++i) data[i / 8] |= static_cast<uint8_t>(bits[i] << (i % 8));
  for (unsigned method : {2u, 5u}) {
    vx::codec::MemorySource src(data.data(), data.size());
    std::vector<uint8_t> out;
    vx::codec::VectorSink sink(out);
    auto r = vx::followset::decode(src, sink, 2, method);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(out, (std::vector<uint8_t>{144, 'A'}));
  }
}

}  // namespace

namespace {

TEST(ZipRebuild, CountsThatDoNotFitTheEndRecordAreRefused) {
  // 65536 empty entries: the end record's 16-bit count cannot hold them.
  std::vector<MiniEntry> es(65536);
  for (size_t i = 0; i < es.size(); ++i) es[i].name = std::to_string(i);
  auto z = make_zip(es);
  MemoryReader in(z.data(), z.size());
  Archive a;
  ASSERT_EQ(a.scan(in), kOk);
  ASSERT_EQ(a.entries().size(), 65536u);
  SimpleChanges ch;
  VectorWriter w;
  EXPECT_EQ(rebuild(a, in, 0, ch, w), kUnsupported);
  ch.del.insert(1);  // one fewer fits
  VectorWriter w2;
  EXPECT_EQ(rebuild(a, in, 0, ch, w2), kOk);
  MemoryReader rin(w2.data.data(), w2.data.size());
  Archive b;
  ASSERT_EQ(b.scan(rin), kOk);
  EXPECT_EQ(b.entries().size(), 65535u);
}

}  // namespace

// ---- damaged copies of the corpus ----

namespace {

// Output that keeps only the size and MD5 of what it is given, so a
// damaged entry that decodes to a lot costs no memory.
class DigestOutput final : public Output {
 public:
  int32_t write(const uint8_t* buf, uint32_t n) override {
    md5_.update(buf, n);
    size_ += n;
    return 0;
  }
  int32_t rewind() override {
    md5_ = Md5();
    size_ = 0;
    return 0;
  }
  uint64_t size() const { return size_; }
  std::string hex() { return md5_.hex(); }

 private:
  Md5 md5_;
  uint64_t size_ = 0;
};

struct KnownArchive {
  std::map<std::string, std::pair<uint64_t, std::string>> by_name;  // name -> size, MD5
  std::set<std::pair<uint64_t, std::string>> contents;
  std::string password;
};

std::map<std::string, KnownArchive> known_zips() {
  std::map<std::string, KnownArchive> out;
  for (const auto& e : vxtest::corpus_entries("zip/")) {
    KnownArchive& k = out[e.archive];
    k.by_name[e.entry] = {e.size, e.md5};
    k.contents.insert({e.size, e.md5});
    if (!e.password.empty()) k.password = e.password;
  }
  return out;
}

// True when an entry's bytes are those the corpus lists for it: under its
// name, or (a name the damage changed, or one the peer wrote differently)
// those of some entry of the archive.
bool bytes_are_known(const KnownArchive& k, const std::string& name, uint64_t size, const std::string& md5) {
  auto it = k.by_name.find(name);
  if (it != k.by_name.end()) return it->second == std::make_pair(size, md5);
  return k.contents.count({size, md5}) != 0;
}

// The damaged copies of one archive: cut at several points and with single
// bytes changed at positions spread over the whole file.
std::vector<std::vector<uint8_t>> damaged_copies(const std::vector<uint8_t>& data, unsigned seed, int flips) {
  std::vector<std::vector<uint8_t>> out;
  const size_t n = data.size();
  for (size_t cut : {n / 2, n / 3, n * 3 / 4, n - 1, n > 23 ? n - 23 : 1, size_t{200}})
    if (cut < n) out.emplace_back(data.begin(), data.begin() + static_cast<long>(cut));
  std::mt19937 rng(seed);
  for (int k = 0; k < flips; ++k) {
    auto bad = data;
    bad[rng() % n] ^= static_cast<uint8_t>(1 + rng() % 255);
    out.push_back(std::move(bad));
  }
  return out;
}

TEST(ZipCorpus, DamagedCopiesNeverGiveWrongBytesAsSuccess) {
  auto known = known_zips();
  ASSERT_GE(known.size(), 20u);
  size_t copies = 0, decoded = 0, wrong = 0, wrong_flagged = 0;
  for (const auto& [archive, k] : known) {
    SCOPED_TRACE(archive);
    auto data = read_file(vxtest::corpus_dir() / archive);
    ASSERT_FALSE(data.empty()) << "corpus file missing";
    for (const auto& copy : damaged_copies(data, static_cast<unsigned>(data.size()), 40)) {
      ++copies;
      MemoryReader in(copy.data(), copy.size());
      Archive a;
      if (a.scan(in) < 0) continue;
      for (uint64_t id = 1; id <= a.entries().size(); ++id) {
        const Entry& e = a.entries()[id - 1];
        DigestOutput o;
        int32_t r = a.extract(id, o, [&](std::string* p) {
          *p = k.password;
          return 1;
        });
        if (r < 0) continue;
        ++decoded;
        if (bytes_are_known(k, e.name, o.size(), o.hex())) continue;
        ++wrong;
        if (r != kOk) {
          ++wrong_flagged;
          EXPECT_TRUE(a.damaged()) << e.name;
          continue;
        }
        ADD_FAILURE() << "entry " << id << " (" << e.name << ") reads as success with " << o.size() << " wrong bytes";
      }
    }
  }
  std::cout << "damaged copies " << copies << ", entries decoded " << decoded << ", wrong " << wrong
            << ", of them flagged " << wrong_flagged << "\n";
  EXPECT_GT(wrong, 0u) << "the damage never reached the entries' data";
}

}  // namespace

// ---- entries that do not match their headers ----

namespace {

std::vector<uint8_t> corpus_zip(const char* name) { return read_file(vxtest::corpus_dir() / "zip" / name); }

// The entry of `a` named `name`, 0 when there is none.
uint64_t id_of(const Archive& a, const std::string& name) {
  for (uint64_t id = 1; id <= a.entries().size(); ++id)
    if (a.entries()[id - 1].name == name) return id;
  return 0;
}

// The central directory is walked to its end: a walk that cannot read the
// next record, or that reads another number of records than the end record
// counts, lost entries.  Copies of a corpus archive of n entries with record
// k made unreadable (its extra length running past the file, its signature
// broken) and with the end record's count changed: each damaged, the k
// entries before the damage listed as their records give them and the
// others as their local headers do, every one read whole.
TEST(ZipDamage, CentralDirectoryCutOrMiscountedIsDamage) {
  const std::vector<uint8_t> z = corpus_zip("gen-1-store.zip");
  ASSERT_GE(z.size(), 22u);
  const size_t end = z.size() - 22;
  ASSERT_EQ(vx::load_le32(z.data() + end), kSigEnd) << "an archive without comment";
  const uint32_t n = vx::load_le16(z.data() + end + 10);
  ASSERT_EQ(n, 8u);
  std::vector<size_t> record;
  for (size_t p = vx::load_le32(z.data() + end + 16); record.size() < n;) {
    record.push_back(p);
    p += 46u + vx::load_le16(z.data() + p + 28) + vx::load_le16(z.data() + p + 30) + vx::load_le16(z.data() + p + 32);
  }
  struct Case {
    std::string what;
    std::vector<uint8_t> data;
    size_t listed;
  };
  std::vector<Case> cases;
  for (uint32_t k = 0; k < n; ++k) {
    Case unreadable{"record " + std::to_string(k) + " unreadable", z, n};
    vx::store_le16(unreadable.data.data() + record[k] + 30, 0xFFFF);
    cases.push_back(unreadable);
    // Without a central header where the end record says the directory
    // starts, the local headers are walked: all of them.
    Case foreign{"record " + std::to_string(k) + " signature", z, n};
    foreign.data[record[k] + 2] = 0x07;
    cases.push_back(foreign);
  }
  for (uint32_t count : {n + 1, n - 1, 0u, 0xFFFEu}) {
    Case c{"end record counts " + std::to_string(count), z, n};
    vx::store_le16(c.data.data() + end + 8, static_cast<uint16_t>(count));
    vx::store_le16(c.data.data() + end + 10, static_cast<uint16_t>(count));
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader in(c.data.data(), c.data.size());
    Archive a;
    EXPECT_EQ(a.scan(in), kDamaged);
    ASSERT_EQ(a.entries().size(), c.listed);
    for (size_t i = 0; i < c.listed; ++i) {
      VectorOutput o;
      EXPECT_EQ(a.extract(i + 1, o), kOk) << a.entries()[i].name;
    }
  }
  // One byte of the first central record's extra length changed, so that
  // no record can be read: every entry is listed from its local header, as
  // in the intact archive.
  const std::vector<uint8_t> intact = corpus_zip("Zip.deflate.pkware.zip");
  std::vector<uint8_t> pkware = intact;
  ASSERT_GT(pkware.size(), 0x84u);
  pkware[0x84] = 0x65;
  MemoryReader in(pkware.data(), pkware.size());
  Archive a;
  EXPECT_EQ(a.scan(in), kDamaged);
  std::vector<std::string> names;
  for (const Entry& e : a.entries()) names.push_back(e.name);
  for (uint64_t id = 1; id <= a.entries().size(); ++id) {
    VectorOutput o;
    EXPECT_EQ(a.extract(id, o,
                        [](std::string* p) {
                          *p = "12345678";  // the corpus gives it
                          return 1;
                        }),
              kOk)
        << a.entries()[id - 1].name;
  }
  MemoryReader intact_in(intact.data(), intact.size());
  Archive sound;
  ASSERT_EQ(sound.scan(intact_in), kOk);
  std::vector<std::string> sound_names;
  for (const Entry& e : sound.entries()) sound_names.push_back(e.name);
  EXPECT_FALSE(sound_names.empty());
  EXPECT_EQ(names, sound_names);
  // The intact archive reads whole.
  MemoryReader whole(z.data(), z.size());
  EXPECT_EQ(a.scan(whole), kOk);
  EXPECT_EQ(a.entries().size(), n);
}

// An end record whose directory is not where it says: the local headers are
// walked from the start and what they hold is listed, and the archive is
// damaged.  An offset moved into the data, into the directory or past the
// file, and an end record of an empty directory behind an entry.  A clean
// archive with a second one appended, whose offsets count from its own
// start: the second's directory is read where it lies, shifted by the
// bytes in front, and the first's too, the entries of both listed.  Local entries (one and two, stored
// and deflated, with a data descriptor) in front of an empty directory's end
// record that stands where its directory would start, with and without a
// comment: the record describes none of the bytes in front of it.  Of the
// end records in the tail the one taken is the last whose comment ends at
// the end of the file and whose directory is where it says: a sound archive
// whose comment holds the signature and 18 zero bytes or more, a whole
// empty archive, or a copy of its own end record, reads whole, but one
// whose comment holds an end record that claims entries is damaged (a
// reader that takes the last record reads that one): an archive in the
// comment whose offsets count from its own start or from the file's, with
// its end record as it is, its directory size 0, 5 more or fewer, 100 more,
// an entry counted without size and offset, or a size without an entry
// counted; an empty archive whose own comment is such an archive; a copy of
// the end record that counts another number of entries.  Where the
// archive in the comment leads to its directory, at the offsets as they
// stand or shifted by the bytes in front of it, its entries are listed
// behind the others.  So is a file in
// which an end record in front of the one taken also ends at the end of the
// file and leads to a directory of its own (an archive whose comment is a
// whole archive with offsets from the file's start: both lead to their
// directories; one whose comment is another directory of the same local
// entries, with its end record, so that both directories describe every
// local header), one in front of the record taken whose comment that record
// is and which counts the one directory otherwise, and a small clean archive
// with an infected one appended.  A
// stored archive inside an archive, whose end record lies in the tail but
// does not end at the end of the file, changes nothing.  The archives as
// they are, bytes appended behind one, an empty archive with and without a
// comment, one whose comment is longer than 4 KiB, and sound archives whose
// end record lies more than 4 074 bytes from the end of the file (bsdtar's
// padded to a multiple of 10 240 bytes, zip's whose sizes follow the data,
// with a comment of 4 075 and 65 535 bytes) read whole.
TEST(ZipDamage, AnEndRecordThatDoesNotLeadToItsDirectoryIsDamage) {
  const std::vector<uint8_t> clean = corpus_zip("Zip.deflate.zip");
  const std::vector<uint8_t> infected = corpus_zip("gen-1-deflate9.zip");
  const std::vector<uint8_t> other = corpus_zip("Zip.none.zip");
  const std::vector<uint8_t> big_directory = corpus_zip("gen-1-deflate64.zip");
  for (const auto* z : {&clean, &infected, &other, &big_directory})
    ASSERT_EQ(vx::load_le32(z->data() + z->size() - 22), kSigEnd) << "corpus files missing or with a comment";
  auto joined = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // `z` with the directory offset of its end record moved by `by`.
  auto moved = [](std::vector<uint8_t> z, int64_t by) {
    uint8_t* field = z.data() + z.size() - 22 + 16;
    vx::store_le32(field, static_cast<uint32_t>(vx::load_le32(field) + by));
    return z;
  };
  const uint32_t directory = vx::load_le32(big_directory.data() + big_directory.size() - 22 + 12);
  ASSERT_GT(directory, 576u) << "+576 stays inside the directory";
  const auto hello = bytes("hello");
  std::vector<uint8_t> empty_end = make_zip({{"a.txt", hello, 0, crc_of(hello)}});
  empty_end.resize(30 + 5 + 5);  // the local header and its data only
  const std::vector<uint8_t> empty_archive = make_zip({});
  empty_end.insert(empty_end.end(), empty_archive.begin(), empty_archive.end());
  auto text = [](const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
  };
  auto data = [](const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  ASSERT_TRUE(have_tool("zip")) << "zip is installed by scripts/deps";
  TempDir t;
  const auto samples = vxtest::make_empty_end_samples(t.path, "the content of the last entry\n");
  ASSERT_EQ(samples.size(), 9u) << "zip failed";
  const std::vector<uint8_t> small = read_file(t.path / "one-deflated.zip");
  const std::vector<uint8_t> small_other = read_file(t.path / "two-stored.zip");
  const std::vector<uint8_t> descriptors = corpus_zip("Zip.none.datadescriptors.zip");
  ASSERT_LT(small.size() + small_other.size(), 4096u) << "both end records within the search";
  auto commented = [&](const std::vector<uint8_t>& z, const std::vector<uint8_t>& comment) {
    const std::string with = vxtest::with_zip_comment(text(z), text(comment));
    EXPECT_FALSE(with.empty());
    return data(with);
  };
  std::vector<uint8_t> signature = bytes("PK\x05\x06");
  signature.resize(22);
  std::vector<uint8_t> signature_and_text = signature;
  for (uint8_t c : bytes(" and then the comment goes on")) signature_and_text.push_back(c);
  constexpr size_t kAnyCount = SIZE_MAX;
  struct Case {
    std::string what;
    std::vector<uint8_t> data;
    int32_t scan;
    std::vector<uint8_t> listed;       // the archive whose entries are listed, or none
    size_t entries;                    // when none is; kAnyCount: not weighed
    std::vector<uint8_t> behind = {};  // an archive whose entries are listed behind those
  };
  std::vector<Case> cases = {
      {"clean then infected", joined(clean, infected), kDamaged, clean, 0, infected},
      {"clean then clean", joined(clean, other), kDamaged, clean, 0, other},
      {"offset moved by 1", moved(big_directory, 1), kDamaged, big_directory, 0},
      {"offset moved by 576", moved(big_directory, 576), kDamaged, big_directory, 0},
      {"offset moved by -1", moved(big_directory, -1), kDamaged, big_directory, 0},
      {"offset past the file", moved(big_directory, static_cast<int64_t>(big_directory.size())), kDamaged,
       big_directory, 0},
      {"an empty directory's end record behind an entry", empty_end, kDamaged, {}, 1},
      {"small clean then infected", joined(small, small_other), kDamaged, small, 0, small_other},
      {"a comment that is an archive with entries", commented(small, small_other), kDamaged, small, 0, small_other},
      {"a comment holding the signature and 18 bytes", commented(clean, signature), kOk, clean, 0},
      {"a comment holding the signature and more", commented(small, signature_and_text), kOk, small, 0},
      {"a comment that is an empty archive", commented(clean, empty_archive), kOk, clean, 0},
      {"data descriptors and a comment holding the signature", commented(descriptors, signature), kOk, descriptors, 0},
      {"bytes appended", joined(clean, bytes("appended behind the end record")), kOk, clean, 0},
      {"clean", clean, kOk, clean, 0},
      {"infected", infected, kOk, infected, 0},
      {"only an end record", empty_archive, kOk, {}, 0},
      {"only an end record and a comment", data(vxtest::empty_directory_end(0, "a comment")), kOk, {}, 0},
      {"a comment longer than 4 KiB", corpus_zip("Zip.LongComment.zip"), kOk, {}, 1},
  };
  // Another end record in the comment, of the same directory as the record
  // taken or not.
  const std::vector<uint8_t> clean_end(clean.end() - 22, clean.end());
  std::vector<uint8_t> other_count = clean_end;
  vx::store_le16(other_count.data() + 8, static_cast<uint16_t>(vx::load_le16(other_count.data() + 8) + 1));
  vx::store_le16(other_count.data() + 10, static_cast<uint16_t>(vx::load_le16(other_count.data() + 10) + 1));
  const std::vector<uint8_t> text_after = bytes(" and text after it");
  cases.push_back({"a comment holding a copy of the end record", commented(clean, clean_end), kOk, clean, 0});
  cases.push_back({"a comment holding a copy of the end record and text",
                   commented(clean, joined(clean_end, text_after)), kOk, clean, 0});
  cases.push_back({"a comment holding the end record with another count",
                   commented(clean, joined(other_count, text_after)), kDamaged, clean, 0});
  cases.push_back({"a comment that is an empty archive whose comment is an archive with entries",
                   commented(clean, data(vxtest::empty_directory_end(0, text(small_other)))), kDamaged, clean, 0,
                   small_other});
  // In the comment another directory of the same local entries, naming
  // them otherwise, and its end record, which ends the file: both end
  // records fit and every local header is described by both directories,
  // each entry listed once.
  {
    const std::string outer = text(small);
    const vxtest::ZipDirectory d = vxtest::zip_directory(outer);
    ASSERT_EQ(d.records.size(), 1u);
    std::string second = outer.substr(d.at, outer.size() - 22 - d.at);
    second[46] = static_cast<char>(second[46] ^ 0x20);  // the name's first letter in the other case
    std::string end = outer.substr(outer.size() - 22);
    vxtest::put_zip_field(end, 16, static_cast<uint32_t>(outer.size()), 4);
    cases.push_back({"a comment holding another directory of the same entries and its end record",
                     commented(small, data(second + end)),
                     kDamaged,
                     {},
                     1});
  }
  // In front of the end record taken, a copy of it that counts another
  // number of entries and whose comment is the record taken: both end the
  // file and lead to the one directory, so no second directory is read, and
  // only the rule of two end records that fit tells the reading of a
  // reader that takes the first.
  {
    std::vector<uint8_t> first(small.end() - 22, small.end());
    ASSERT_EQ(vx::load_le16(first.data() + 20), 0u) << "zip wrote no comment";
    vx::store_le16(first.data() + 8, static_cast<uint16_t>(vx::load_le16(first.data() + 8) + 1));
    vx::store_le16(first.data() + 10, static_cast<uint16_t>(vx::load_le16(first.data() + 10) + 1));
    vx::store_le16(first.data() + 20, 22);
    std::vector<uint8_t> z(small.begin(), small.end() - 22);
    z = joined(joined(z, first), std::vector<uint8_t>(small.end() - 22, small.end()));
    cases.push_back({"in front of the end record, one of its directory with another count whose comment it is", z,
                     kDamaged, small, 0});
  }
  // An archive with entries in the comment: the outer archive's record is
  // taken unless the inner one's leads to its directory (offsets from the
  // file's start and a directory size), whose entries are then not weighed.
  const auto in_comment = vxtest::comment_archives(text(small), text(small_other));
  ASSERT_EQ(in_comment.size(), 14u);
  for (const auto& c : in_comment) {
    const bool outer_taken =
        !c.from_file_start || c.end == vxtest::InnerEnd::kSizeZero || c.end == vxtest::InnerEnd::kCountOnly;
    const bool inner_shifted = !c.from_file_start && c.end == vxtest::InnerEnd::kAsItIs;
    cases.push_back({c.what, data(c.data), kDamaged, outer_taken ? small : std::vector<uint8_t>{},
                     outer_taken ? 0 : kAnyCount, inner_shifted ? small_other : std::vector<uint8_t>{}});
  }
  // A stored archive, whose end record is in the tail, inside another.
  std::string zipped;
  ASSERT_EQ(
      vxtest::run("cd " + vxtest::quote(t.path.string()) + " && zip -q -0 nested.zip a.txt two-stored.zip", &zipped), 0)
      << zipped;
  cases.push_back({"a stored archive inside an archive", read_file(t.path / "nested.zip"), kOk, {}, 2});
  // Sound archives whose end record is far from the end of the file.
  ASSERT_TRUE(have_tool("bsdtar")) << "bsdtar is installed by scripts/deps";
  const auto far_ends = vxtest::make_far_end_samples(t.path / "far", "the content of the last entry\n");
  ASSERT_EQ(far_ends.size(), 5u) << "zip or bsdtar failed";
  for (const auto& sample : far_ends)
    cases.push_back({sample.what, read_file(sample.path), kOk, read_file(sample.made), 0});
  // Local entries in front of an empty directory's end record at its own
  // offset: what they hold is listed (with a data descriptor, the damage
  // alone is weighed).
  for (const auto& sample : samples) {
    Case c{sample.what + " in front of an empty directory's end record", read_file(sample.path), kDamaged,
           read_file(sample.made), 0};
    if (sample.descriptor) {
      c.listed.clear();
      c.entries = kAnyCount;
    }
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> expected;
    for (const std::vector<uint8_t>* z : {&c.listed, &c.behind}) {
      if (z->empty()) continue;
      MemoryReader in(z->data(), z->size());
      Archive sound;
      ASSERT_EQ(sound.scan(in), kOk);
      ASSERT_FALSE(sound.entries().empty());
      for (const Entry& e : sound.entries()) expected.push_back(e.name);
    }
    MemoryReader in(c.data.data(), c.data.size());
    Archive a;
    EXPECT_EQ(a.scan(in), c.scan);
    std::vector<std::string> names;
    for (const Entry& e : a.entries()) names.push_back(e.name);
    if (!c.listed.empty()) {
      EXPECT_EQ(names, expected);
    } else if (c.entries != kAnyCount) {
      EXPECT_EQ(names.size(), c.entries);
    }
    for (uint64_t id = 1; id <= a.entries().size(); ++id) {
      VectorOutput o;
      EXPECT_EQ(a.extract(id, o), kOk) << a.entries()[id - 1].name;
    }
    EXPECT_EQ(a.damaged(), c.scan == kDamaged);
  }
}

// Local entries that no central record describes, which a reader of local
// headers (one that reads the archive from a pipe) takes: in front of the
// entries the directory names (one and two, stored and deflated, and behind
// them an archive whose offsets count from the file's start), with a
// directory's record that names the start where a file's local header
// stands, between two described entries, behind the last one, behind zero
// bytes between them, behind a data descriptor, and where an entry's local
// size ends inside its data.  Both readings are listed, the described
// entries and the local ones in the order of their bytes, each read whole,
// and the archive is damaged.  Sound archives
// stay sound: records in another order than the data, data descriptors,
// zero bytes between entries, a local header of no name and no data as
// padding, a signing block in front of the directory, and an archive behind
// a prefix whose offsets count from the file's start (zip -A), read at its
// base.
TEST(ZipDamage, LocalEntriesNoRecordDescribesAreDamage) {
  ASSERT_TRUE(have_tool("zip")) << "zip is installed by scripts/deps";
  TempDir t;
  const std::string eicar = "the content of the entry that no record describes\n";
  const auto samples = vxtest::make_undescribed_samples(t.path, eicar);
  ASSERT_EQ(samples.size(), 9u) << "zip failed";
  const std::string clean = vxtest::slurp(t.path / "clean.zip");
  const vxtest::ZipDirectory cd = vxtest::zip_directory(clean);
  ASSERT_EQ(cd.records.size(), 2u);
  const size_t second = vxtest::zip_local_offset(clean, cd.records[1]);
  const std::string front = vxtest::zip_local_entries(vxtest::slurp(t.path / "one-deflated.zip"));
  ASSERT_EQ(run("cd " + vxtest::quote(t.path.string()) + " && zip -q -fd descriptors.zip b.txt c.txt"), 0);
  const std::string descriptors = vxtest::slurp(t.path / "descriptors.zip");
  const vxtest::ZipDirectory dd = vxtest::zip_directory(descriptors);
  ASSERT_EQ(dd.records.size(), 2u);
  const std::string prefix = "#!/bin/sh\necho a program in front of the archive\nexit 0\n";
  std::ofstream(t.path / "prefixed.zip", std::ios::binary) << prefix + clean;
  ASSERT_EQ(run("zip -q -A " + vxtest::quote((t.path / "prefixed.zip").string())), 0);
  // `zip` with `flags` added to those of its local header at `local`.
  auto local_flags = [](std::string zip, size_t local, uint32_t flags) {
    vxtest::put_zip_field(zip, local + 6, vxtest::zip_field(zip, local + 6, 2) | flags, 2);
    return zip;
  };
  struct Case {
    std::string what;
    std::string data;
    int32_t scan;
    std::vector<std::string> names;
    std::vector<fs::path> files = {};  // whose bytes the entries hold; none: those named so
    uint64_t base = 0;                 // where `data` starts in the file its offsets count from
    size_t cut = 0;                    // the entry that gives the first bytes of its file, damaged
  };
  std::vector<Case> cases = {
      {"a local header that says a data descriptor follows, under a record that does not",
       local_flags(clean, second, 8),
       kDamaged,
       {"b.txt", "c.txt"}},
      {"a local entry behind a data descriptor between two entries",
       vxtest::with_bytes_inserted(descriptors, vxtest::zip_local_offset(descriptors, dd.records[1]), front),
       kDamaged,
       {"b.txt", "eicar.com", "c.txt"}},
      {"clean", clean, kOk, {"b.txt", "c.txt"}},
      {"records in another order than the data", vxtest::with_records_reversed(clean), kOk, {"c.txt", "b.txt"}},
      {"data descriptors", descriptors, kOk, {"b.txt", "c.txt"}},
      {"zero bytes between two entries",
       vxtest::with_bytes_inserted(clean, second, std::string(3, '\0')),
       kOk,
       {"b.txt", "c.txt"}},
      {"a local header of no name and no data between two entries",
       vxtest::with_bytes_inserted(clean, second, vxtest::padding_header(9)),
       kOk,
       {"b.txt", "c.txt"}},
      {"a signing block in front of the directory",
       vxtest::with_bytes_inserted(clean, cd.at, vxtest::signing_block()),
       kOk,
       {"b.txt", "c.txt"}},
      {"behind a prefix, read at its base",
       vxtest::slurp(t.path / "prefixed.zip").substr(prefix.size()),
       kOk,
       {"b.txt", "c.txt"},
       {},
       prefix.size()},
  };
  for (const auto& sample : samples)
    cases.push_back({sample.what, vxtest::slurp(sample.path), kDamaged, sample.names, sample.files, 0, sample.cut});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.data.empty());
    MemoryReader in(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size());
    Archive a;
    EXPECT_EQ(a.scan(in, c.base), c.scan);
    std::vector<std::string> names;
    for (const Entry& e : a.entries()) names.push_back(e.name);
    EXPECT_EQ(a.damaged(), c.scan == kDamaged);
    EXPECT_EQ(names, c.names);
    if (names != c.names) continue;
    for (uint64_t id = 1; id <= a.entries().size(); ++id) {
      VectorOutput o;
      EXPECT_EQ(a.extract(id, o), id == c.cut ? kEntryDamaged : kOk) << names[id - 1];
      const fs::path file = c.files.empty() ? t.path / names[id - 1] : c.files[id - 1];
      const std::string whole = vxtest::slurp(file), got(o.data.begin(), o.data.end());
      if (id == c.cut) {
        EXPECT_FALSE(got.empty());
        EXPECT_EQ(whole.substr(0, got.size()), got) << names[id - 1];
      } else {
        EXPECT_EQ(got, whole) << names[id - 1];
      }
    }
  }
}

// ZIP64 is not read: archives that use it are taken by the detection and
// refused by the scan, never read as something else.  Archives of Debian's
// zip (from a pipe, and forced to ZIP64 as Python's force_zip64 writes
// them), one with a ZIP64 end record over ordinary headers, and each sign of
// ZIP64 alone in a hand-made archive.
TEST(ZipReader, Zip64IsRefusedAsUnsupported) {
  ASSERT_TRUE(have_tool("zip")) << "zip is installed by scripts/deps";
  TempDir t;
  std::string content = "zip64 sample\n";
  for (int i = 0; i < 200; ++i) content += "line " + std::to_string(i) + " of text that deflates well\n";
  auto samples = vxtest::make_zip64_samples(t.path, content);
  ASSERT_EQ(samples.size(), 3u);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  for (const auto& s : samples) cases.emplace_back(s.what, read_file(s.path));
  const auto plain = make_zip({{"a.txt", bytes("hello"), 0, crc_of(bytes("hello"))}});
  MemoryReader plain_in(plain.data(), plain.size());
  Archive ok;
  ASSERT_EQ(ok.scan(plain_in), kOk);
  const size_t central = plain.size() - 22 - 46 - 5;
  auto patched = [&](const char* what, size_t at, std::vector<uint8_t> bytes_at) {
    auto v = plain;
    std::copy(bytes_at.begin(), bytes_at.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
    cases.emplace_back(what, v);
  };
  patched("central size deferred", central + 20, {0xFF, 0xFF, 0xFF, 0xFF});
  patched("central offset deferred", central + 42, {0xFF, 0xFF, 0xFF, 0xFF});
  patched("local size deferred", 22, {0xFF, 0xFF, 0xFF, 0xFF});
  patched("end record offset deferred", plain.size() - 6, {0xFF, 0xFF, 0xFF, 0xFF});
  for (const auto& [what, data] : cases) {
    SCOPED_TRACE(what);
    MemoryReader in(data.data(), data.size());
    EXPECT_TRUE(Archive::detect(in));
    Archive a;
    EXPECT_EQ(a.scan(in), kUnsupported);
    EXPECT_TRUE(a.entries().empty());
  }
  // A version needed of 4.5 alone, without a field that defers to the
  // ZIP64 extra field, is no sign of ZIP64: the entry is read.
  auto v45 = plain;
  v45[central + 6] = 45;
  v45[4] = 45;
  MemoryReader in45(v45.data(), v45.size());
  Archive a;
  EXPECT_EQ(a.scan(in45), kOk);
  ASSERT_EQ(a.entries().size(), 1u);
  VectorOutput o;
  EXPECT_EQ(a.extract(1, o), kOk);
  EXPECT_EQ(o.data, bytes("hello"));
}

TEST(ZipDamage, EntriesCutShortAreDamagedAndKeepWhatWasDecoded) {
  const struct {
    const char* archive;
    const char* entry;
    const char* password;
  } cases[] = {
      {"Zip.none.zip", "jpg/test.jpg", ""},       // stored
      {"Zip.shrink.zip", "TECT.TXT", ""},         // shrink
      {"Zip.deflate.zip", "jpg/test.jpg", ""},    // deflate
      {"Zip.implode.zip", "EXE/TEST.EXE", ""},    // implode
      {"Zip.reduce3.zip", "TEST.EXE", ""},        // reduce
      {"gen-1-crypt.zip", "text.txt", "s3cret"},  // deflate, encrypted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto whole = corpus_zip(c.archive);
    ASSERT_FALSE(whole.empty()) << "corpus file missing";
    MemoryReader win(whole.data(), whole.size());
    Archive full;
    ASSERT_GE(full.scan(win), 0);
    uint64_t id = id_of(full, c.entry);
    ASSERT_NE(id, 0u);
    const Entry& fe = full.entries()[id - 1];
    auto pw = [&](std::string* p) {
      *p = c.password;
      return 1;
    };
    VectorOutput expect;
    ASSERT_EQ(full.extract(id, expect, pw), kOk);
    // Cut in the middle of the entry's data: the local walk still finds it.
    auto cut = whole;
    cut.resize(fe.data_offset + fe.csize / 2);
    MemoryReader in(cut.data(), cut.size());
    Archive a;
    ASSERT_GE(a.scan(in), 0);
    uint64_t cid = id_of(a, c.entry);
    ASSERT_NE(cid, 0u);
    VectorOutput o;
    EXPECT_EQ(a.extract(cid, o, pw), kEntryDamaged);
    EXPECT_TRUE(a.damaged());
    EXPECT_LT(o.data.size(), expect.data.size());
    EXPECT_LE(o.data.size(), fe.h.usize);
    // What was decoded before the cut is kept for scanning.
    EXPECT_GT(o.data.size(), 0u);
    size_t same = 0;
    while (same < o.data.size() && o.data[same] == expect.data[same]) ++same;
    EXPECT_GE(same, o.data.size() / 4) << "the output starts with the entry's bytes";
  }
}

TEST(ZipDamage, SizeAndCrcDecideTable) {
  const std::vector<uint8_t> data = bytes("the entry's bytes");
  const uint32_t good = crc_of(data);
  const struct {
    const char* name;
    uint32_t crc;
    int32_t rc;
  } cases[] = {
      {"matching CRC", good, kOk},
      {"wrong CRC", good ^ 0x10u, kEntryDamaged},
      {"CRC of 0 for bytes", 0, kEntryDamaged},
  };
  for (const auto& c : cases) {
    auto z = make_zip({{"f", data, 0, c.crc}});
    MemoryReader in(z.data(), z.size());
    Archive a;
    ASSERT_EQ(a.scan(in), kOk);
    VectorOutput o;
    EXPECT_EQ(a.extract(1, o), c.rc) << c.name;
    EXPECT_EQ(o.data, data) << c.name;  // the bytes are handed out either way
    EXPECT_EQ(a.damaged(), c.rc != kOk) << c.name;
  }
  // An empty entry has the CRC 0.
  auto z = make_zip({{"empty", {}, 0, 0}});
  MemoryReader in(z.data(), z.size());
  Archive a;
  ASSERT_EQ(a.scan(in), kOk);
  VectorOutput o;
  EXPECT_EQ(a.extract(1, o), kOk);
}

// A deflate or Deflate64 stream must end at the entry's size: more output
// after it, no final block, or packed data that end within the final block
// leave the entry damaged, read whole (extract) or in order (EntryReader).
// What a stream that goes on past the size decodes to its end is written
// too by extract, as the archivers extract it (here the test file, hidden
// behind the size); a read in order stops at the size, where it learns of
// the damage.  Bytes after the final block are no damage, but in an entry whose
// sizes follow its data, where a reader of local headers takes them for
// the data descriptor and the next entry.
TEST(ZipDamage, AStreamThatDoesNotEndAtItsSizeIsDamagedOnBothPaths) {
  const std::string content = "the entry's own bytes, and nothing after them\n";
  for (const auto& c : vxtest::stream_end_cases(content, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR")) {
    for (uint16_t method : {8, 9}) {
      SCOPED_TRACE(std::string(c.what) + ", method " + std::to_string(method));
      const auto z = vxtest::stream_end_zip(c, method, "f.txt");
      MemoryReader in(z.data(), z.size());
      Archive a;
      ASSERT_EQ(a.scan(in), kOk);
      VectorOutput o;
      EXPECT_EQ(a.extract(1, o), c.sound ? kOk : kEntryDamaged);
      EXPECT_EQ(a.damaged(), !c.sound);
      // Extract writes what the stream decodes to its end; a read in order
      // stops at the size, damaged.
      const std::string stream = c.declared + c.beyond;
      EXPECT_EQ(o.data, bytes(stream.substr(0, o.data.size())));
      if (!c.beyond.empty()) {
        EXPECT_EQ(o.data.size(), stream.size());
      }

      const Entry& e = a.entries()[0];
      ASSERT_TRUE(EntryReader::takes(e));
      EntryReader r(in, e);
      std::vector<uint8_t> got;
      int32_t end = kOk;
      for (int calls = 0; end == kOk && calls < 1000; ++calls) {
        uint8_t buf[7];
        uint32_t n = 0;
        end = r.read(buf, sizeof buf, &n);
        got.insert(got.end(), buf, buf + n);
      }
      EXPECT_EQ(end, c.sound ? vx::codec::kEndOfData : kCorruptData);
      EXPECT_EQ(got, bytes(c.declared.substr(0, got.size())));
    }
  }
}

// A limit on what extract writes of an entry: an entry that gives more
// stops there, with kEntryCut, and the archive is damaged where the entry
// gave more than its size (the limit at or above the size); one that gives
// no more than the limit reads as it does without one.  Stored data longer
// than the size they declare are cut alike.
TEST(ZipDamage, ALimitStopsWhatExtractWritesOfAnEntry) {
  using B = vxtest::DeflateBlocks;
  const std::string content = "the entry's own bytes\n", more = "and bytes after them that it does not declare\n";
  const std::string stream = content + more;
  const std::vector<uint8_t> past = B().fixed(stream, true).bytes(), sound = B().fixed(content, true).bytes();
  const std::vector<uint8_t> stored(stream.begin(), stream.end());
  struct Case {
    const char* what;
    vxtest::MiniEntry entry;
    uint64_t limit;
    int32_t result;
    size_t written;
    bool damaged;
  } const cases[] = {
      {"more than the limit, above the size", vxtest::entry_declaring("f", past, content), content.size() + 5,
       kEntryCut, content.size() + 5, true},
      {"more than the limit, at the size", vxtest::entry_declaring("f", past, content), content.size(), kEntryCut,
       content.size(), true},
      {"as much as the limit, more than the size", vxtest::entry_declaring("f", past, content), stream.size(),
       kEntryDamaged, stream.size(), true},
      {"output where the size and the limit are 0", vxtest::entry_declaring("f", past, ""), 0, kEntryCut, 0, true},
      {"sound, the limit at its size", vxtest::entry_declaring("f", sound, content), content.size(), kOk,
       content.size(), false},
      {"sound, the limit below its size", vxtest::entry_declaring("f", sound, content), content.size() - 1, kEntryCut,
       content.size() - 1, false},
      {"stored data longer than their size", vxtest::entry_declaring("f", stored, content, 0), content.size() + 5,
       kEntryCut, content.size() + 5, true},
      {"stored data longer than their size, no limit", vxtest::entry_declaring("f", stored, content, 0),
       Archive::kNoLimit, kEntryDamaged, stream.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto z = vxtest::make_zip({c.entry});
    MemoryReader in(z.data(), z.size());
    Archive a;
    ASSERT_EQ(a.scan(in), kOk);
    VectorOutput o;
    EXPECT_EQ(a.extract(1, o, {}, {}, c.limit), c.result);
    EXPECT_EQ(o.data, bytes(stream.substr(0, c.written)));
    EXPECT_EQ(a.damaged(), c.damaged);
  }
}

TEST(ZipDamage, RightPasswordOverDamagedDataGivesDamageNotAnotherPrompt) {
  if (!have_tool("zip")) GTEST_SKIP() << "zip not installed";
  TempDir t;
  std::vector<uint8_t> content(20000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 100);
  write_file(t.path / "f.bin", content);
  ASSERT_EQ(run("cd " + t.path.string() + " && zip -q -0 -P right a.zip f.bin"), 0);
  auto z = read_file(t.path / "a.zip");
  MemoryReader in0(z.data(), z.size());
  Archive a0;
  ASSERT_EQ(a0.scan(in0), kOk);
  const Entry& e = a0.entries()[0];
  ASSERT_TRUE(e.encrypted());
  // One byte of the encrypted data changed: the password still passes the
  // check byte, the CRC does not match.
  z[e.data_offset + 12 + 5000] ^= 0x40;
  MemoryReader in(z.data(), z.size());
  Archive a;
  ASSERT_EQ(a.scan(in), kOk);
  int asks = 0;
  VectorOutput o;
  EXPECT_EQ(a.extract(1, o,
                      [&](std::string* p) {
                        ++asks;
                        *p = "right";
                        return 1;
                      }),
            kEntryDamaged);
  EXPECT_EQ(asks, 2);  // asked again once; the repeated answer ends it
  ASSERT_EQ(o.data.size(), content.size());
  EXPECT_NE(o.data, content);
  EXPECT_TRUE(std::equal(content.begin(), content.begin() + 5000, o.data.begin()));
  EXPECT_TRUE(a.damaged());
}

// ---- overlapping entries ----

// One deflated entry made by the rebuild from `content`, as local header and
// data, and its central record.
void deflated_entry(const std::string& name, const std::vector<uint8_t>& content, std::vector<uint8_t>* local,
                    std::vector<uint8_t>* central) {
  std::vector<uint8_t> end_only(22, 0);
  end_only[0] = 'P', end_only[1] = 'K', end_only[2] = 5, end_only[3] = 6;
  MemoryReader in(end_only.data(), end_only.size());
  Archive empty;
  ASSERT_EQ(empty.scan(in), kOk);
  SimpleChanges ch;
  ch.add.push_back({name, content});
  VectorWriter w;
  ASSERT_EQ(rebuild(empty, in, 0, ch, w, dos_datetime(1990, 1, 1, 0, 0, 0)), kOk);
  size_t cd = w.data.size() - 22 - 46 - name.size();
  local->assign(w.data.begin(), w.data.begin() + static_cast<long>(cd));
  central->assign(w.data.begin() + static_cast<long>(cd), w.data.end() - 22);
}

TEST(ZipOverlap, ManyCentralRecordsOverOneEntryGiveItOnce) {
  // 8 MiB of zeros deflate to a few kilobytes; 128 records over them would
  // hand out 1 GiB.
  std::vector<uint8_t> local, central;
  deflated_entry("bomb", std::vector<uint8_t>(8u << 20, 0), &local, &central);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<uint8_t> z = local;
  const uint32_t cd = static_cast<uint32_t>(z.size());
  const int kRecords = 128;
  for (int i = 0; i < kRecords; ++i) {
    // The same record under another name, pointing at the same local header.
    std::vector<uint8_t> rec(central.begin(), central.begin() + 46);
    std::string name = "bomb" + std::to_string(1000 + i);
    rec[28] = static_cast<uint8_t>(name.size());
    rec[29] = 0;
    z.insert(z.end(), rec.begin(), rec.end());
    z.insert(z.end(), name.begin(), name.end());
  }
  const uint32_t cds = static_cast<uint32_t>(z.size()) - cd;
  put32(z, kSigEnd);
  put32(z, 0);
  put16(z, kRecords);
  put16(z, kRecords);
  put32(z, cds);
  put32(z, cd);
  put16(z, 0);
  ASSERT_LT(z.size(), 16000u);
  MemoryReader in(z.data(), z.size());
  Archive a;
  EXPECT_EQ(a.scan(in), kDamaged);
  ASSERT_EQ(a.entries().size(), size_t{kRecords});
  uint64_t total = 0;
  int opened = 0;
  for (uint64_t id = 1; id <= a.entries().size(); ++id) {
    DigestOutput o;
    int32_t r = a.extract(id, o);
    EXPECT_EQ(a.entries()[id - 1].damaged, id != 1) << id;
    if (id == 1) EXPECT_EQ(r, kOk);
    else EXPECT_EQ(r, kCorruptData) << id;
    if (r >= 0) ++opened, total += o.size();
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(total, 8u << 20);
}

TEST(ZipOverlap, OverlapTable) {
  // Entry "outer" stores a whole local entry "inner" as its data.
  auto inner_zip = make_zip({{"inner", bytes("payload"), 0, crc_of(bytes("payload"))}});
  std::vector<uint8_t> inner_local(inner_zip.begin(), inner_zip.begin() + 30 + 5 + 7);
  const uint32_t inner_at = 30 + 5;  // after outer's header and name
  MiniEntry outer{"outer", inner_local, 0, crc_of(inner_local)};
  MiniEntry nested{"nested", bytes("payload"), 0, crc_of(bytes("payload"))};
  nested.central_offset = inner_at;
  MiniEntry same{"same", inner_local, 0, crc_of(inner_local)};
  same.central_offset = 0;
  MiniEntry apart{"apart", bytes("elsewhere"), 0, crc_of(bytes("elsewhere"))};
  // The same record listed first: its own local entry comes first,
  // so the outer entry starts after it.
  MiniEntry nested_first = nested;
  nested_first.central_offset = 30 + 6 + 7 + inner_at;
  // make_zip writes a local entry for every record; the own local entry of
  // a record pointing elsewhere, which no record describes, is listed from
  // its local header, in the order of the bytes.
  using Listed = std::vector<std::pair<std::string, bool>>;  // name, damaged
  const struct {
    const char* name;
    std::vector<MiniEntry> entries;
    Listed listed;
  } cases[] = {
      {"entries side by side", {outer, apart}, {{"outer", false}, {"apart", false}}},
      {"record into another entry's data",
       {outer, nested, apart},
       {{"outer", false}, {"nested", true}, {"nested", false}, {"apart", false}}},
      {"record listed before the entry it lies in",
       {nested_first, outer},
       {{"nested", true}, {"nested", false}, {"outer", false}}},
      {"two records at one offset",
       {outer, same, apart},
       {{"outer", false}, {"same", true}, {"same", false}, {"apart", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto z = make_zip(c.entries);
    MemoryReader in(z.data(), z.size());
    Archive a;
    const bool any = c.listed.size() > c.entries.size();
    EXPECT_EQ(a.scan(in), any ? kDamaged : kOk);
    Listed listed;
    for (const Entry& e : a.entries()) listed.emplace_back(e.name, e.damaged);
    ASSERT_EQ(listed, c.listed);
    for (size_t i = 0; i < listed.size(); ++i) {
      VectorOutput o;
      EXPECT_EQ(a.extract(i + 1, o), listed[i].second ? kCorruptData : kOk) << listed[i].first;
    }
  }
}

// ---- long names ----

TEST(ZipNames, NamesUpToTheFieldLimitAreReadOpenedAndRebuilt) {
  const std::vector<uint8_t> data = bytes("content under a long name");
  for (size_t len : {size_t{511}, size_t{512}, size_t{4000}, size_t{65535}}) {
    SCOPED_TRACE(len);
    std::string name(len, 'n');
    for (size_t i = 100; i < len; i += 101) name[i] = '/';
    auto z = make_zip({{name, data, 0, crc_of(data)}, {"short", data, 0, crc_of(data)}});
    MemoryReader in(z.data(), z.size());
    Archive a;
    ASSERT_EQ(a.scan(in), kOk);
    ASSERT_EQ(a.entries().size(), 2u);
    EXPECT_EQ(a.entries()[0].name, name);
    EXPECT_FALSE(a.entries()[0].damaged);
    VectorOutput o;
    EXPECT_EQ(a.extract(1, o), kOk);
    EXPECT_EQ(o.data, data);
    // Rebuilt with the entry copied and another long-named one added.
    SimpleChanges ch;
    std::string added = name;
    added[0] = 'a';
    ch.add.push_back({added, data});
    VectorWriter w;
    ASSERT_EQ(rebuild(a, in, 0, ch, w), kOk);
    MemoryReader rin(w.data.data(), w.data.size());
    Archive b;
    ASSERT_EQ(b.scan(rin), kOk);
    ASSERT_EQ(b.entries().size(), 3u);
    EXPECT_EQ(b.entries()[0].name, name);
    EXPECT_EQ(b.entries()[2].name, added);
    for (uint64_t id : {1u, 3u}) {
      VectorOutput ob;
      EXPECT_EQ(b.extract(id, ob), kOk);
      EXPECT_EQ(ob.data, data);
    }
  }
}

TEST(ZipNames, LongNamesWrittenByZipAreReadAndRebuiltForPeers) {
  if (!have_tool("zip") || !have_tool("unzip")) GTEST_SKIP() << "zip not installed";
  TempDir t;
  // Four directory levels of 200 bytes: a name of over 800 bytes.
  std::string rel;
  for (char c : {'a', 'b', 'c', 'd'}) rel += std::string(200, c) + "/";
  fs::create_directories(t.path / "src" / rel);
  const std::vector<uint8_t> data = bytes(std::string(3000, 'L'));
  write_file(t.path / "src" / rel / "file.txt", data);
  ASSERT_EQ(run("cd " + (t.path / "src").string() + " && zip -q -r ../a.zip ."), 0);
  auto z = read_file(t.path / "a.zip");
  MemoryReader in(z.data(), z.size());
  Archive a;
  ASSERT_EQ(a.scan(in), kOk);
  uint64_t id = id_of(a, rel + "file.txt");
  ASSERT_NE(id, 0u);
  VectorOutput o;
  EXPECT_EQ(a.extract(id, o), kOk);
  EXPECT_EQ(o.data, data);
  SimpleChanges ch;
  ch.rep[id] = bytes("replaced");
  VectorWriter w;
  ASSERT_EQ(rebuild(a, in, 0, ch, w), kOk);
  write_file(t.path / "b.zip", w.data);
  EXPECT_EQ(run("unzip -t " + (t.path / "b.zip").string()), 0);
  MemoryReader rin(w.data.data(), w.data.size());
  Archive b;
  ASSERT_EQ(b.scan(rin), kOk);
  uint64_t rid = id_of(b, rel + "file.txt");
  ASSERT_NE(rid, 0u);
  VectorOutput ob;
  EXPECT_EQ(b.extract(rid, ob), kOk);
  EXPECT_EQ(ob.data, bytes("replaced"));
}

}  // namespace

// ---- entries read piece by piece ----

namespace {

// Reads the whole entry in pieces of `piece` bytes; *end gets the answer
// that ended it.  A piece short of the end must be filled.
std::vector<uint8_t> read_in_pieces(EntryReader& r, uint32_t piece, int32_t* end) {
  std::vector<uint8_t> out, buf(piece);
  for (;;) {
    uint32_t got = 0;
    int32_t a = r.read(buf.data(), piece, &got);
    EXPECT_LE(got, piece);
    out.insert(out.end(), buf.begin(), buf.begin() + std::min(got, piece));
    if (a != kOk) {
      *end = a;
      uint32_t again = 1;
      EXPECT_EQ(r.read(buf.data(), piece, &again), a) << "the end is answered again";
      EXPECT_EQ(again, 0u);
      return out;
    }
    if (got != piece) {
      ADD_FAILURE() << "a read short of the end";
      *end = a;
      return out;
    }
  }
}

// Every plain stored or deflated entry of the corpus, and of damaged copies
// of it, reads piece by piece to the bytes that extract writes, and ends
// clean exactly when extract finds the entry sound.  restart() reads it
// again from the start.
TEST(ZipEntryReader, GivesExtractsBytesAndVerdictInAnyPieces) {
  auto known = known_zips();
  ASSERT_GE(known.size(), 20u);
  size_t entries = 0, damaged = 0;
  const uint32_t pieces[] = {1, 7, 4096, 65536, 300000};
  for (const auto& [archive, k] : known) {
    SCOPED_TRACE(archive);
    auto data = read_file(vxtest::corpus_dir() / archive);
    ASSERT_FALSE(data.empty()) << "corpus file missing";
    std::vector<std::vector<uint8_t>> copies = damaged_copies(data, static_cast<unsigned>(data.size()), 6);
    copies.insert(copies.begin(), data);
    for (size_t c = 0; c < copies.size(); ++c) {
      MemoryReader in(copies[c].data(), copies[c].size());
      Archive a;
      if (a.scan(in) < 0) continue;
      for (uint64_t id = 1; id <= a.entries().size(); ++id) {
        const Entry& e = a.entries()[id - 1];
        if (!EntryReader::takes(e)) continue;
        SCOPED_TRACE(e.name);
        VectorOutput o;
        const int32_t x = a.extract(id, o);
        ASSERT_GE(x, 0);
        ++entries;
        if (x != kOk) ++damaged;
        // Extract writes what a deflated stream decodes behind the entry's
        // size too; a read in order stops at the size.
        std::vector<uint8_t> in_order = o.data;
        if (e.h.method != 0 && in_order.size() > e.h.usize) in_order.resize(e.h.usize);
        EntryReader r(in, e);
        // Small pieces cost time on large entries: one piece size each, in turn.
        const uint32_t piece = o.data.size() > 1000000 && entries % 5 == 0 ? 4096 : pieces[entries % 5];
        int32_t end = 0;
        EXPECT_EQ(read_in_pieces(r, piece, &end), in_order) << piece;
        EXPECT_EQ(end, x == kOk ? kEndOfData : kCorruptData);
        r.restart();
        int32_t again = 0;
        EXPECT_EQ(read_in_pieces(r, 65536, &again), in_order);
        EXPECT_EQ(again, end);
      }
    }
  }
  std::cout << "entries read " << entries << ", of them damaged " << damaged << "\n";
  EXPECT_GT(damaged, 0u);
}

TEST(ZipEntryReader, TakesOnlyPlainEntriesOfTheDirectMethods) {
  Entry e;
  const struct {
    uint16_t method, flags;
    bool damaged, taken;
  } cases[] = {{0, 0, false, true},  {8, 0, false, true},  {9, 0, false, true}, {8, 1, false, false},
               {6, 0, false, false}, {1, 0, false, false}, {8, 0, true, false}, {99, 0, false, false}};
  for (const auto& c : cases) {
    e.h.method = c.method;
    e.h.flags = c.flags;
    e.damaged = c.damaged;
    EXPECT_EQ(EntryReader::takes(e), c.taken) << c.method << "/" << c.flags << "/" << c.damaged;
  }
}

}  // namespace

// ---- both readings, cut archives and archives behind other bytes ----

namespace {

// What `a` lists, the names in their order.
std::vector<std::string> names_of(const Archive& a) {
  std::vector<std::string> names;
  for (const Entry& e : a.entries()) names.push_back(e.name);
  return names;
}

// Entry `id` of `a` (scanned over `in`) read whole by extract and, where it
// is read in order, by EntryReader: the same bytes and verdict both ways,
// but for what a deflated stream decodes behind the entry's size, which
// extract writes too and a read in order stops in front of.
int32_t extract_both_ways(Archive& a, RandomReader& in, uint64_t id, std::string* bytes) {
  VectorOutput o;
  const int32_t r = a.extract(id, o);
  bytes->assign(o.data.begin(), o.data.end());
  const Entry& e = a.entries()[id - 1];
  if (r >= 0 && EntryReader::takes(e)) {
    std::vector<uint8_t> in_order = o.data;
    if (e.h.method != 0 && in_order.size() > e.h.usize) in_order.resize(e.h.usize);
    EntryReader reader(in, e);
    int32_t end = 0;
    EXPECT_EQ(read_in_pieces(reader, 4096, &end), in_order) << e.name;
    EXPECT_EQ(end, r == kOk ? kEndOfData : kCorruptData) << e.name;
  }
  return r;
}

// The files in `dir` of `names`.
std::vector<fs::path> files_in(const fs::path& dir, const std::vector<std::string>& names) {
  std::vector<fs::path> files;
  for (const std::string& name : names) files.push_back(dir / name);
  return files;
}

using vxtest::Read;

// `data` scanned answers `scan` and lists `names`; each entry is read, both
// ways, as `read` says (all whole when it is empty): whole, to the bytes of
// its file in `files`; opened with what could be decoded, as damaged; or
// not opened (refused as corrupt where its bytes are another's).
void expect_listed_and_read(const std::vector<uint8_t>& data, int32_t scan, const std::vector<std::string>& names,
                            const std::vector<fs::path>& files, const std::vector<Read>& read = {}) {
  MemoryReader in(data.data(), data.size());
  Archive a;
  EXPECT_EQ(a.scan(in), scan);
  ASSERT_EQ(names_of(a), names);
  for (uint64_t id = 1; id <= names.size(); ++id) {
    std::string bytes;
    const int32_t r = extract_both_ways(a, in, id, &bytes);
    switch (read.empty() ? Read::kWhole : read[id - 1]) {
      case Read::kWhole:
        EXPECT_EQ(r, kOk) << names[id - 1];
        EXPECT_EQ(bytes, vxtest::slurp(files[id - 1])) << names[id - 1];
        break;
      case Read::kDamaged:
        EXPECT_EQ(r, kEntryDamaged) << names[id - 1];
        break;
      case Read::kNot:
        EXPECT_LT(r, 0) << names[id - 1];
        if (a.entries()[id - 1].damaged) {
          EXPECT_EQ(r, kCorruptData) << names[id - 1];
        }
        break;
    }
  }
  EXPECT_EQ(a.damaged(), scan == kDamaged);
  // What the writers' damage costs the scan: at most each packed byte
  // decoded once, half the budget.
  EXPECT_LE(a.work_spent(), data.size());
}

// Files whose local headers and directory disagree (vxtest/zip_layouts.h):
// a local entry that no record describes in front of, between and behind
// the described ones, a lone local signature of 4 and 8 bytes between
// them, an undescribed header that claims more bytes than the file holds
// in front of a described entry, a described local header whose packed
// size is smaller, larger or over 2 GiB larger than its record's, and a
// stored undescribed entry whose sizes follow its data, each beside
// described entries with and without data descriptors and with zero bytes
// between them, the test file in each entry that is read.  Both readings
// are listed in the order of their bytes: every described entry as its
// record gives it, every undescribed one as a reader of local headers
// takes it (one whose sizes follow its data as from a pipe: its deflated
// stream ends by itself and its data descriptor follows), read whole, both
// ways, and a described entry whose local header gives another packed size
// as that gives it too, behind it (a part of its stream, damaged); an
// undescribed one whose data would run into a described entry, or whose
// end cannot be told, listed damaged; the archive damaged.  The same
// layouts without what disagrees read sound.
TEST(ZipBothReadings, EveryEntryOfBothReadingsIsListedInTheOrderOfItsBytes) {
  ASSERT_TRUE(have_tool("zip")) << "zip is installed by scripts/deps";
  TempDir t;
  const auto samples = vxtest::make_layout_samples(t.path, "a stand-in for the test file\n" + std::string(300, 't'));
  ASSERT_EQ(samples.size(), 108u) << "zip failed";
  for (const auto& s : samples) {
    SCOPED_TRACE(s.what);
    expect_listed_and_read(read_file(s.path), s.damaged ? kDamaged : kOk, s.names, s.files, s.read);
  }
}

// Entries that a reader of the directory taken alone misses
// (vxtest/zip_hidden.h), the test file in them, each listed and read
// whole, both ways, and the archive damaged: a record that gives another
// reading of its entry than its local header (a packed size of 1, a size
// of 10 or over 2 GiB, the method shrink or bzip2, encryption) is listed
// as it gives it and again as the local header gives it, behind it; an
// entry whose bytes cannot lie where its record says (its packed size runs
// past the end of the file or into the directory, deflated, stored or with
// data descriptors, its local extra field past the end of the file, its
// record eight bytes into its local header) is opened as damaged and
// covers none of the entries behind its local header; an entry whose
// data, as its local header places them (its local extra field a byte
// longer, its local name 22 bytes longer), run into the next local header
// but not into the next entry's data is opened as damaged and the entry
// behind it is read, and so is it where they run a byte into the next
// entry's data (one whose packed size, in its record too, runs a byte into
// it has that entry refused, as an overlap); the entries of
// another archive appended or in the comment, whose directory lies at the
// offsets as they stand, shifted by the bytes in front, or only in front
// of its end record, are listed too, directory by directory.  The archive
// as zip made it and one stored in the last entry of another read sound.
TEST(ZipHidden, EveryReadingOfAnEntryThatOneDirectoryHidesIsRead) {
  ASSERT_TRUE(have_tool("zip")) << "zip is installed by scripts/deps";
  ASSERT_TRUE(have_tool("7z")) << "7z is installed by scripts/deps";
  TempDir t;
  const auto samples = vxtest::make_hidden_samples(t.path, "a stand-in for the test file\n" + std::string(300, 't'));
  ASSERT_EQ(samples.size(), 22u) << "zip or 7z failed";
  for (const auto& s : samples) {
    SCOPED_TRACE(s.what);
    expect_listed_and_read(read_file(s.path), s.damaged ? kDamaged : kOk, s.names, s.files, s.read);
  }
}

// Archives cut short (vxtest/zip_cut.h), their entries' sizes following
// their data (zip -fd, zip to a pipe, bsdtar deflated and stored) or not
// (zip), cut in front of the directory, inside it and inside the end
// record: the walk of local headers reads every entry whole, one whose
// sizes follow its data as a reader from a pipe reads it (the CRC from its
// data descriptor where its local header gives the sizes and a CRC of 0,
// as bsdtar's stored entries), and the archive, whose directory is lost, is
// damaged.  Where the data descriptor disagrees with the local header's
// sizes or the CRC with the data, the entry opens with its bytes, damaged.
TEST(ZipStreamed, ACutArchiveListsEveryEntryWholeAndIsDamaged) {
  ASSERT_TRUE(have_tool("zip") && have_tool("bsdtar")) << "zip and bsdtar are installed by scripts/deps";
  TempDir t;
  const auto samples = vxtest::make_cut_samples(t.path, "a stand-in for the test file\n" + std::string(300, 't'));
  ASSERT_EQ(samples.size(), 15u) << "zip or bsdtar failed";
  for (const auto& s : samples) {
    SCOPED_TRACE(s.what);
    expect_listed_and_read(read_file(s.path), kDamaged, s.names, files_in(t.path, s.names));
  }
  // bsdtar's stored entries cut in front of the directory, their data
  // descriptors changed: the CRC, the packed size, the size.
  const vxtest::CutSample& stored = samples[9];
  ASSERT_EQ(stored.what, "bsdtar, stored, cut in front of its directory");
  const std::string whole = vxtest::slurp(stored.path);
  const size_t first = 30 + vxtest::zip_field(whole, 26, 2) + vxtest::zip_field(whole, 28, 2);
  const size_t descriptor = first + vxtest::zip_field(whole, 22, 4);
  ASSERT_EQ(whole.compare(descriptor, 4, "PK\x07\x08", 4), 0);
  for (const size_t field : {descriptor + 4, descriptor + 8, descriptor + 12}) {
    SCOPED_TRACE(field - descriptor);
    std::string bad = whole;
    vxtest::put_zip_field(bad, field, vxtest::zip_field(bad, field, 4) ^ 0x10, 4);
    MemoryReader in(reinterpret_cast<const uint8_t*>(bad.data()), bad.size());
    Archive a;
    EXPECT_EQ(a.scan(in), kDamaged);
    ASSERT_EQ(names_of(a), stored.names);
    std::string bytes;
    EXPECT_EQ(extract_both_ways(a, in, 1, &bytes), kEntryDamaged);
    EXPECT_EQ(bytes, vxtest::slurp(t.path / "a.txt"));
    EXPECT_EQ(extract_both_ways(a, in, 2, &bytes), kOk);
  }
}

// A ZIP behind other bytes (vxtest/zip_behind.h): a stub with an archive
// that zip -A adjusted reads sound at the offsets as they stand; a text in
// front of an archive and a tar whose last member is one read damaged,
// their offsets shifted by the bytes in front; every entry read whole.
// Files that only end like an archive (an empty archive's end record, a
// stray end signature, a directory whose record leads to no local header)
// are not taken.
TEST(ZipBehind, AZipBehindOtherBytesIsReadWhereItsEndRecordShowsIt) {
  ASSERT_TRUE(have_tool("zip") && have_tool("tar")) << "zip and tar are installed by scripts/deps";
  TempDir t;
  const auto samples = vxtest::make_behind_samples(t.path, "a stand-in for the test file\n" + std::string(300, 't'));
  ASSERT_EQ(samples.size(), 6u) << "zip or tar failed";
  for (const auto& s : samples) {
    SCOPED_TRACE(s.what);
    const std::vector<uint8_t> data = read_file(s.path);
    MemoryReader in(data.data(), data.size());
    EXPECT_FALSE(Archive::detect(in));
    EXPECT_EQ(Archive::detect_behind(in), s.archive);
    if (s.archive) expect_listed_and_read(data, s.damaged ? kDamaged : kOk, s.names, files_in(t.path, s.names));
  }
}

// Reads of a random source, by offset and size.
class RecordingReader final : public RandomReader {
 public:
  explicit RecordingReader(const std::string& bytes)
      : in_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override {
    reads.emplace_back(offset, size);
    return in_.read_at(offset, buf, size, got);
  }
  int32_t size(uint64_t* out) override { return in_.size(out); }
  std::vector<std::pair<uint64_t, uint32_t>> reads;

 private:
  MemoryReader in_;
};

// A stretch of 8 MiB between two described entries that no record
// describes is read in pieces of 64 KiB (and the three bytes behind each),
// with the progress callback asked for each, as the entries' reads ask it:
// a stop answered during the stretch ends the scan with that answer at
// once.  The stretch holds no local header, and the archive is sound.
TEST(ZipProgress, AStretchNoRecordDescribesIsReadInPiecesAndCanBeStopped) {
  ASSERT_TRUE(have_tool("zip")) << "zip is installed by scripts/deps";
  TempDir t;
  std::ofstream(t.path / "a.txt", std::ios::binary) << "the first entry\n";
  std::ofstream(t.path / "b.txt", std::ios::binary) << "the second entry\n";
  std::string said;
  ASSERT_EQ(vxtest::run("cd " + vxtest::quote(t.path.string()) + " && zip -q a.zip a.txt && zip -q b.zip b.txt", &said),
            0)
      << said;
  constexpr size_t kStretch = 8u << 20;
  const vxtest::ZipPiece first = vxtest::zip_piece(vxtest::slurp(t.path / "a.zip"));
  ASSERT_FALSE(first.local.empty());
  const std::string zip =
      vxtest::zip_of({{vxtest::ZipItem::kDescribed, first, {}},
                      {vxtest::ZipItem::kBytes, {}, std::string(kStretch, 'x')},
                      {vxtest::ZipItem::kDescribed, vxtest::zip_piece(vxtest::slurp(t.path / "b.zip")), {}}});
  const size_t from = first.local.size();
  RecordingReader in(zip);
  Archive a;
  size_t asked = 0;
  ASSERT_EQ(a.scan(in, 0, [&] { return ++asked, kOk; }), kOk);
  EXPECT_EQ(names_of(a), (std::vector<std::string>{"a.txt", "b.txt"}));
  size_t pieces = 0;
  for (const auto& [offset, size] : in.reads) {
    // The search of the end record reads the file's last 65 557 bytes.
    if (offset < from || offset >= from + kStretch || offset == zip.size() - 65557) continue;
    ++pieces;
    EXPECT_EQ(size, offset + 65536 < from + kStretch ? 65536u + 3 : from + kStretch - offset + 3) << offset;
  }
  EXPECT_EQ(pieces, kStretch / 65536);
  EXPECT_GE(asked, pieces);
  EXPECT_LE(asked, pieces + 4);
  // Stopped at the twelfth question: the scan ends with the answer, and
  // no piece behind the first eleven is read.
  RecordingReader stopped(zip);
  size_t answered = 0;
  EXPECT_EQ(a.scan(stopped, 0, [&] { return ++answered < 12 ? kOk : kStop; }), kStop);
  EXPECT_EQ(answered, 12u);
  size_t read_in_stretch = 0;
  for (const auto& [offset, size] : stopped.reads)
    read_in_stretch += offset >= from && offset < from + kStretch && offset != zip.size() - 65557;
  EXPECT_GE(read_in_stretch, 1u);
  EXPECT_LE(read_in_stretch, 11u);
}

}  // namespace

// ---- bounds of the work and of what is handed out ----

// A stored entry "name" holding `data`, as its local header and its record
// (the record's local header offset `at`).
void stored_entry(const std::string& name, const std::vector<uint8_t>& data, uint32_t at, std::vector<uint8_t>* local,
                  std::vector<uint8_t>* central) {
  const std::vector<uint8_t> z = make_zip({{name, data, 0, crc_of(data)}});
  const size_t cd = z.size() - 22 - 46 - name.size();
  local->assign(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(cd));
  central->assign(z.begin() + static_cast<std::ptrdiff_t>(cd), z.end() - 22);
  vx::store_le32(central->data() + 42, at);
}

// The end record of a directory of `count` records, `size` bytes at `at`.
void end_record(std::vector<uint8_t>& z, uint16_t count, uint32_t size, uint32_t at) {
  put32(z, kSigEnd);
  put32(z, 0);
  put16(z, count);
  put16(z, count);
  put32(z, size);
  put32(z, at);
  put16(z, 0);
}

// `n` local headers of deflated entries whose sizes follow their data,
// with no data: a one-byte name each, 31 bytes apart, between two
// described entries.  Each is tried only up to the next signature, so the
// scan reads a bounded multiple of the file's bytes however many there
// are; none has data to read, and each is damage.
uint64_t bytes_asked_for_headers_whose_sizes_follow(size_t n, size_t* size) {
  std::vector<uint8_t> a_local, a_central, b_local, b_central;
  stored_entry("a", bytes("the first entry"), 0, &a_local, &a_central);
  std::vector<uint8_t> headers;
  for (size_t i = 0; i < n; ++i) {
    put32(headers, kSigLocal);
    put16(headers, 20);
    put16(headers, 8);                              // sizes follow the data
    put16(headers, 8);                              // deflated
    for (int k = 0; k < 4; ++k) put32(headers, 0);  // time, date, CRC, sizes
    put16(headers, 1);
    put16(headers, 0);
    headers.push_back('h');
  }
  stored_entry("b", bytes("the second entry"), static_cast<uint32_t>(a_local.size() + headers.size()), &b_local,
               &b_central);
  std::vector<uint8_t> z = a_local;
  z.insert(z.end(), headers.begin(), headers.end());
  z.insert(z.end(), b_local.begin(), b_local.end());
  const uint32_t cd = static_cast<uint32_t>(z.size());
  z.insert(z.end(), a_central.begin(), a_central.end());
  z.insert(z.end(), b_central.begin(), b_central.end());
  end_record(z, 2, static_cast<uint32_t>(z.size() - cd), cd);
  const std::string file(z.begin(), z.end());
  RecordingReader in(file);
  Archive a;
  EXPECT_EQ(a.scan(in), kDamaged);
  EXPECT_EQ(names_of(a), (std::vector<std::string>{"a", "b"}));
  *size = file.size();
  uint64_t asked = 0;
  for (const auto& read : in.reads) asked += read.second;
  return asked;
}

TEST(ZipBounds, HeadersWhoseSizesFollowTheirDataCostWorkLinearInTheFileSize) {
  size_t small = 0, large = 0;
  const uint64_t asked_small = bytes_asked_for_headers_whose_sizes_follow(15000, &small);
  const uint64_t asked_large = bytes_asked_for_headers_whose_sizes_follow(150000, &large);
  EXPECT_LE(asked_small, 4 * small);
  EXPECT_LE(asked_large, 4 * large);
  EXPECT_LE(asked_large, 11 * asked_small);
}

// 200 local entries whose deflated streams run over each other, each a
// stored block that quotes every entry behind it, local header included:
// an entry whose stream goes on past the next header keeps its bytes, the
// headers in them are its content, and what is handed out in all is about
// the file's size (stored blocks inflate to their own size), not the
// square of the count.  Walked from the local headers, and between two
// described entries.
TEST(ZipBounds, StreamsThatQuoteTheHeadersBehindThemHandOutTheFileOnce) {
  std::vector<uint8_t> chain = bytes("the payload at the end of the chain");
  std::vector<uint8_t> next;
  for (int i = 199; i >= 0; --i) {
    std::vector<uint8_t> stream = {1};  // a final stored block
    put16(stream, static_cast<uint32_t>(chain.size()));
    put16(stream, static_cast<uint32_t>(~chain.size() & 0xFFFF));
    stream.insert(stream.end(), chain.begin(), chain.end());
    const std::string name = "e" + std::to_string(i);
    std::vector<uint8_t> entry;
    put32(entry, kSigLocal);
    put16(entry, 20);
    put16(entry, 0);
    put16(entry, 8);
    put32(entry, 0);
    put32(entry, crc_of(chain));
    put32(entry, static_cast<uint32_t>(stream.size()));
    put32(entry, static_cast<uint32_t>(chain.size()));
    put16(entry, static_cast<uint16_t>(name.size()));
    put16(entry, 0);
    entry.insert(entry.end(), name.begin(), name.end());
    entry.insert(entry.end(), stream.begin(), stream.end());
    chain = entry;
  }
  ASSERT_LT(chain.size(), 65535u);
  std::vector<uint8_t> a_local, a_central;
  stored_entry("a", bytes("the first entry"), 0, &a_local, &a_central);
  std::vector<uint8_t> between = a_local;
  between.insert(between.end(), chain.begin(), chain.end());
  const uint32_t cd = static_cast<uint32_t>(between.size());
  between.insert(between.end(), a_central.begin(), a_central.end());
  end_record(between, 1, static_cast<uint32_t>(a_central.size()), cd);
  for (const std::vector<uint8_t>& z : {chain, between}) {
    MemoryReader in(z.data(), z.size());
    Archive a;
    EXPECT_EQ(a.scan(in), kDamaged);
    ASSERT_FALSE(a.entries().empty());
    uint64_t handed_out = 0;
    for (uint64_t id = 1; id <= a.entries().size(); ++id) {
      VectorOutput o;
      a.extract(id, o);
      handed_out += o.data.size();
    }
    EXPECT_GE(handed_out, chain.size() - 200);
    EXPECT_LE(handed_out, 2 * z.size());
  }
}

// An end record whose directory size is far larger than the file (the
// directory where it says): what the walk sets aside for the records is
// bounded by the bytes of the directory that are there, not by the size
// the record gives.
TEST(ZipBounds, ADirectorySizeLargerThanTheFileSetsAsideNoMoreThanItsBytes) {
  std::vector<uint8_t> z = make_zip({{"a.txt", bytes("hello"), 0, crc_of(bytes("hello"))}});
  vx::store_le32(z.data() + z.size() - 22 + 12, 0xFFFFFF00u);
  MemoryReader in(z.data(), z.size());
  Archive a;
  vxtest::allocations::largest = 0;
  EXPECT_EQ(a.scan(in), kDamaged);
  EXPECT_EQ(names_of(a), (std::vector<std::string>{"a.txt"}));
  EXPECT_LT(vxtest::allocations::largest.load(), size_t{1} << 20);
}

// ---- one reading per local header, one budget of work, the cases ----

namespace {

// `data` scanned into `a` over `in` (which must outlive `a`'s reads).
struct Scanned {
  explicit Scanned(std::string d) : data(std::move(d)), in(bytes_of(data), data.size()) {}
  static const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
  std::string data;
  MemoryReader in;
  Archive a;
  int32_t result = a.scan(in);
};

// The EICAR test file followed by `lines` lines of numbers, which deflate
// to about half their size.
std::string test_file_and_text(size_t lines) {
  std::string text = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\n";
  uint64_t x = 1;
  for (size_t i = 0; i < lines; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    text += "line " + std::to_string(i) + " " + std::to_string(x >> 20) + "\n";
  }
  return text;
}

// The entry that zip -9 makes of `content` under `name` in `dir`.
vxtest::ZipPiece zipped(const fs::path& dir, const std::string& name, const std::string& content) {
  std::ofstream(dir / name, std::ios::binary) << content;
  return vxtest::zip_piece(vxtest::zip_made(dir, "piece-" + name, "-9", name));
}

// `prefix` numbered from 0 to n - 1, and `last`.
std::vector<std::string> numbered(const std::string& prefix, size_t n, const std::string& last) {
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) names.push_back(prefix + std::to_string(i));
  names.push_back(last);
  return names;
}

// The raw deflated stream of `n` zero bytes.
std::string zeros_stream(size_t n) {
  std::vector<uint8_t> local, central;
  deflated_entry("zeros", std::vector<uint8_t>(n, 0), &local, &central);
  return local.size() > 35 ? std::string(local.begin() + 35, local.end()) : std::string();
}

}  // namespace

// Records that all point to one local header that gives another reading
// of their entry (a deflated entry whose sizes follow its data; stored in
// the records): the header's reading is gathered once and its stream
// searched once, however many records there are.  Every record is listed,
// the first read and the others damaged, and the header's reading once,
// read to its 4 MiB.
TEST(ZipWork, ManyRecordsOverOneLocalHeaderSearchItsStreamOnce) {
  const std::string stream = zeros_stream(4u << 20);
  ASSERT_FALSE(stream.empty());
  uint64_t spent_by_one = 0;
  for (const size_t n : {size_t{1}, size_t{2}, size_t{300}}) {
    SCOPED_TRACE(n);
    Scanned s(vxtest::records_over_one_header(n, stream));
    EXPECT_EQ(s.result, kDamaged);
    ASSERT_EQ(names_of(s.a), numbered("r", n, "z"));
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(s.a.entries()[i].damaged, i > 0) << i;
    EXPECT_TRUE(s.a.met(Case::kOtherReading));
    EXPECT_EQ(s.a.met(Case::kSharedHeader), n > 1);
    EXPECT_GE(s.a.work_spent(), stream.size());
    if (n == 1) spent_by_one = s.a.work_spent();
    EXPECT_EQ(s.a.work_spent(), spent_by_one);
    DigestOutput o;
    EXPECT_EQ(s.a.extract(n + 1, o), kEntryDamaged);  // its data descriptor gives no size
    EXPECT_EQ(o.size(), 4u << 20);
  }
}

// Local headers of deflated entries whose sizes follow their data, each
// described by a stored record, whose streams run over one another into
// one (each quotes the next header in a stored block): each is searched up
// to the next header only, so the work grows with the bytes the headers
// add, not with their count times the stream.  Both readings of each are
// listed.
TEST(ZipWork, StreamsThatRunOverOneAnotherAreSearchedUpToTheNextHeader) {
  const std::string stream = zeros_stream(4u << 20);
  ASSERT_FALSE(stream.empty());
  uint64_t spent_by_one = 0;
  size_t size_of_one = 0;
  for (const size_t n : {size_t{1}, size_t{300}}) {
    SCOPED_TRACE(n);
    Scanned s(vxtest::chained_headers(n, stream));
    EXPECT_EQ(s.result, kDamaged);
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) names.insert(names.end(), 2, "h" + std::to_string(i));
    EXPECT_EQ(names_of(s.a), names);
    if (n == 1) spent_by_one = s.a.work_spent(), size_of_one = s.data.size();
    EXPECT_GE(s.a.work_spent(), stream.size());
    EXPECT_LE(s.a.work_spent(), spent_by_one + (s.data.size() - size_of_one));
  }
}

// Stored entries 200 bytes apart, each record agreeing with its local
// header, each claiming the packed bytes up to the directory with a CRC
// that does not hold, in front of a deflated entry of the test file and
// text: an agreeing entry keeps its bytes over a header read only where it
// reads whole, which these do not, so each ends at the next header,
// damaged, and the last entry is read whole whatever their count.  Their
// checks are paid from the scan's work: where it runs out (from the third
// on), an entry not checked keeps no bytes either.
TEST(ZipWork, AnAgreeingEntryKeepsABytesHeaderOnlyWhereItIsCheckedWhole) {
  ASSERT_TRUE(have_tool("zip")) << "zip is installed by scripts/deps";
  TempDir t;
  const std::string content = test_file_and_text(12000);
  const vxtest::ZipPiece last = zipped(t.path, "ebig.com", content);
  ASSERT_FALSE(last.local.empty());
  for (size_t n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    Scanned s(vxtest::overlapping_stored(n, last));
    EXPECT_EQ(s.result, kDamaged);
    ASSERT_EQ(names_of(s.a), numbered("s", n, "ebig.com"));
    for (size_t i = 0; i < n; ++i) {
      const Entry& e = s.a.entries()[i];
      EXPECT_FALSE(e.damaged) << i;
      EXPECT_TRUE(e.disagrees) << i;
      EXPECT_EQ(e.data_offset + e.csize, 200 * (i + 1)) << i;
    }
    ASSERT_FALSE(s.a.entries()[n].damaged);
    VectorOutput o;
    EXPECT_EQ(s.a.extract(n + 1, o), kOk);
    EXPECT_EQ(std::string(o.data.begin(), o.data.end()), content);
    EXPECT_TRUE(s.a.met(Case::kBreaksOff));
    // A check costs the bytes up to the directory; from the third on they
    // pass the budget.
    const uint64_t check = s.data.size() - 200 * n;
    EXPECT_EQ(s.a.met(Case::kUnchecked), n >= 3);
    if (n >= 3) {
      EXPECT_GT(3 * check, Archive::work_budget(s.data.size()));
    }
    EXPECT_LE(s.a.work_spent(), Archive::work_budget(s.data.size()));
  }
}

namespace {

// `piece` whose central record holds `extra` as its extra field.
vxtest::ZipPiece with_central_extra(vxtest::ZipPiece piece, const std::string& extra) {
  vxtest::put_zip_field(piece.central, 30, static_cast<uint32_t>(extra.size()), 2);
  piece.central.insert(46 + vxtest::zip_field(piece.central, 28, 2), extra);
  return piece;
}

// `zip` whose end record counts `by` records more.
std::string with_count_raised(std::string zip, uint32_t by) {
  const size_t end = zip.size() - 22;
  for (const size_t at : {end + 8, end + 10}) vxtest::put_zip_field(zip, at, vxtest::zip_field(zip, at, 2) + by, 2);
  return zip;
}

// Stored local entries in front of other bytes, none described, each
// claiming the packed bytes up to `region` bytes from the first with a CRC
// that does not hold: each runs on over those behind it.
std::string stored_over_one_another(size_t n, size_t region) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const std::string name = "p" + std::to_string(i);
    const auto size = static_cast<uint32_t>(region - out.size() - 30 - name.size());
    out += vxtest::local_header_of(name, 0, 0, 0x12345678u, size, size);
    out += std::string(100, 'q');
  }
  return out + std::string(region - out.size(), 'q');
}

// A stream of `n` bytes in stored blocks that do not end it.
std::string unended_stream(size_t n) {
  std::string out;
  for (size_t done = 0; done < n;) {
    const auto len = static_cast<uint32_t>(std::min<size_t>(60000, n - done));
    std::string block(5, '\0');
    vxtest::put_zip_field(block, 1, len, 2);
    vxtest::put_zip_field(block, 3, ~len & 0xFFFF, 2);
    out += block + std::string(len, 'u');
    done += len;
  }
  return out;
}

}  // namespace

// Every case of the reader (vx::zip::Case), each with a file made here that
// shows it: the scan meets it, and the archive is damaged exactly where a
// case it met is damage (kCaseRows), whatever else it met.  The rows of the
// table are what the other tests read in detail.
TEST(ZipCases, EveryCaseIsMetByASampleThatShowsIt) {
  ASSERT_TRUE(have_tool("zip")) << "zip is installed by scripts/deps";
  using vxtest::ZipItem;
  TempDir t;
  const vxtest::ZipPiece a = zipped(t.path, "a.txt", test_file_and_text(40));
  const vxtest::ZipPiece b = zipped(t.path, "b.txt", "the second entry, a line of text\n");
  const vxtest::ZipPiece big = zipped(t.path, "ebig.com", test_file_and_text(12000));
  ASSERT_FALSE(a.local.empty() || b.local.empty() || big.local.empty());
  const std::string sound = vxtest::zip_of({{ZipItem::kDescribed, a, {}}, {ZipItem::kDescribed, b, {}}});
  const std::string program = "#!/bin/sh\n# a program in front of an archive\nexec unzip \"$0\"\n";
  // A record into another entry's data, which reads whole over it.
  const auto payload = bytes("payload");
  const auto inner_zip = make_zip({{"inner", payload, 0, crc_of(payload)}});
  const std::vector<uint8_t> inner_local(inner_zip.begin(), inner_zip.begin() + 30 + 5 + 7);
  MiniEntry outer{"outer", inner_local, 0, crc_of(inner_local)};
  MiniEntry nested{"nested", payload, 0, crc_of(payload)};
  nested.central_offset = 30 + 5;
  const auto nested_zip = make_zip({outer, nested});
  vxtest::ZipPiece flagged = a;  // its record says a data descriptor follows, its local header does not
  vxtest::put_zip_field(flagged.central, 8, vxtest::zip_field(flagged.central, 8, 2) | 8, 2);
  std::string broken = sound;
  broken[0] = 0x10;
  std::string outside = sound;
  vxtest::put_zip_field(outside, vxtest::zip_directory(sound).records[0] + 42, 0x7FFFFFF0u, 4);
  const std::string zip64_tag("\x01\x00\x00\x00", 4);
  const std::string cut = vxtest::zip_local_entries(sound);
  // The work drained in front of an archive behind a program, by stored
  // entries that run over one another and do not read whole, then a
  // stream whose sizes follow it longer than the work left.
  const std::string drained =
      vxtest::zip_of({{ZipItem::kBytes, {}, program + stored_over_one_another(8, 100000)},
                      {ZipItem::kDescribed, b, {}},
                      {ZipItem::kBytes, {}, vxtest::streamed_header("u") + unended_stream(150000)}});
  const std::vector<std::pair<Case, std::string>> samples = {
      {Case::kAgrees, sound},
      {Case::kReadsWhole, std::string(nested_zip.begin(), nested_zip.end())},
      {Case::kBreaksOff, vxtest::overlapping_stored(1, b)},
      {Case::kUnchecked, vxtest::overlapping_stored(6, big)},
      {Case::kInKeptBytes, std::string(nested_zip.begin(), nested_zip.end())},
      {Case::kSharedHeader, vxtest::records_over_one_header(2, vxtest::zip_piece_data(a))},
      {Case::kOtherReading, vxtest::records_over_one_header(1, vxtest::zip_piece_data(a))},
      {Case::kDisagrees, vxtest::zip_of({{ZipItem::kDescribed, flagged, {}}, {ZipItem::kDescribed, b, {}}})},
      {Case::kNoHeader, broken},
      {Case::kOutside, outside},
      {Case::kUndescribed, vxtest::zip_of({{ZipItem::kUndescribed, a, {}}, {ZipItem::kDescribed, b, {}}})},
      {Case::kInFront,
       vxtest::zip_of({{ZipItem::kBytes, {}, program}, {ZipItem::kUndescribed, a, {}}, {ZipItem::kDescribed, b, {}}})},
      {Case::kPadding, vxtest::zip_of({{ZipItem::kDescribed, a, {}},
                                       {ZipItem::kBytes, {}, vxtest::padding_header(8)},
                                       {ZipItem::kDescribed, b, {}}})},
      {Case::kStray, vxtest::zip_of({{ZipItem::kDescribed, a, {}},
                                     {ZipItem::kBytes, {}, std::string("PK\x03\x04", 4)},
                                     {ZipItem::kDescribed, b, {}}})},
      {Case::kProgramBytes, vxtest::zip_of({{ZipItem::kBytes, {}, program + std::string("PK\x03\x04 and PK", 10)},
                                            {ZipItem::kDescribed, b, {}}})},
      {Case::kUnsearched, drained},
      {Case::kDirectoryCut, with_count_raised(sound, 1)},
      {Case::kOtherEnd, vxtest::with_zip_comment(sound, with_count_raised(sound.substr(sound.size() - 22), 1))},
      {Case::kOtherDirectory,
       vxtest::zip_of({{ZipItem::kDescribed, a, {}}}) + vxtest::zip_of({{ZipItem::kDescribed, b, {}}})},
      {Case::kMisplaced,
       vxtest::zip_of({{ZipItem::kDescribed, a, {}}}) + vxtest::zip_of({{ZipItem::kDescribed, b, {}}})},
      {Case::kShifted, program + sound},
      {Case::kLostDirectory, with_count_raised(vxtest::empty_directory_end(0), 1)},
      {Case::kAstray, with_count_raised(vxtest::zip_of({{ZipItem::kDescribed, with_central_extra(a, zip64_tag), {}},
                                                        {ZipItem::kDescribed, b, {}}}),
                                        1)},
      {Case::kNoDirectory, cut},
      {Case::kZip64, vxtest::with_zip64_end_record(sound)},
  };
  std::set<Case> shown;
  for (const auto& [c, data] : samples) {
    SCOPED_TRACE(static_cast<int>(c));
    ASSERT_FALSE(data.empty());
    Scanned s(data);
    EXPECT_TRUE(s.a.met(c));
    bool damage = false;
    for (size_t k = 0; k < kCases; ++k) damage = damage || (s.a.met(static_cast<Case>(k)) && kCaseRows[k].damage);
    EXPECT_EQ(s.result, c == Case::kZip64 ? kUnsupported : damage ? kDamaged : kOk);
    EXPECT_LE(s.a.work_spent(), Archive::work_budget(data.size()));
    shown.insert(c);
  }
  EXPECT_EQ(shown.size(), kCases);
}
