// cab loaded by the kernel: the MiniArchiver methods and properties, sets
// found through the file enumerator, LZX through the kernel's decoder
// object, and vxmtool over the corpus and peers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "framework/miniarchiver.h"
#include "vx/cab_format.h"
#include "vx/coding.h"
#include "vx/md5.h"
#include "vxkernel/kernel.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"

namespace {

using namespace vx;
namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::vector<uint8_t>& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

using vxtest::quote;
using vxtest::run;

std::string tool() { return quote(VX_VXMTOOL) + " -p " + quote(VX_PLUGIN_DIR); }

// A stored cabinet of one folder, one block per file, with checksums; the
// header may name neighbours.
std::vector<uint8_t> stored_cab(const std::vector<std::pair<std::string, std::string>>& files, uint16_t flags = 0,
                                const std::string& prev = "", const std::string& next = "") {
  std::vector<uint8_t> names;
  auto add_name = [&](const std::string& n) {
    names.insert(names.end(), n.begin(), n.end());
    names.push_back(0);
    names.push_back(0);  // disk name
  };
  if (flags & 1) add_name(prev);
  if (flags & 2) add_name(next);
  std::vector<uint8_t> recs, data;
  for (const auto& [name, content] : files) {
    uint8_t r[16] = {};
    store_le32(r, static_cast<uint32_t>(content.size()));
    store_le32(r + 4, static_cast<uint32_t>(data.size()));
    store_le16(r + 14, 0x21);
    recs.insert(recs.end(), r, r + 16);
    recs.insert(recs.end(), name.begin(), name.end());
    recs.push_back(0);
    data.insert(data.end(), content.begin(), content.end());
  }
  const uint32_t files_at = static_cast<uint32_t>(36 + names.size() + 8);
  const uint32_t block_at = static_cast<uint32_t>(files_at + recs.size());
  std::vector<uint8_t> out(36, 0);
  std::memcpy(out.data(), "MSCF", 4);
  store_le32(out.data() + 16, files_at);
  store_le16(out.data() + 24, 0x0103);
  store_le16(out.data() + 26, 1);
  store_le16(out.data() + 28, static_cast<uint16_t>(files.size()));
  store_le16(out.data() + 30, flags);
  out.insert(out.end(), names.begin(), names.end());
  uint8_t fr[8];
  store_le32(fr, block_at);
  store_le16(fr + 4, 1);
  store_le16(fr + 6, 0);
  out.insert(out.end(), fr, fr + 8);
  out.insert(out.end(), recs.begin(), recs.end());
  uint8_t bh[8];
  const auto n = static_cast<uint16_t>(data.size());
  store_le32(bh, cab::block_checksum(data.data(), n, n));
  store_le16(bh + 4, n);
  store_le16(bh + 6, n);
  out.insert(out.end(), bh, bh + 8);
  out.insert(out.end(), data.begin(), data.end());
  store_le32(out.data() + 8, static_cast<uint32_t>(out.size()));
  return out;
}

class CabPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/cabpluginXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    for (const char* m : {"cab.vxm", "digester.vxm", "tapeflow.vxm", "patchwork.vxm", "passthru.vxm", "inflate.vxm",
                          "quantum.vxm"}) {
      auto rep = k_.load_module((fs::path(VX_PLUGIN_DIR) / m).string());
      ASSERT_TRUE(rep.ok()) << m << ": " << rep.error;
    }
  }
  void TearDown() override {
    k_.shutdown();
    fs::remove_all(dir_);
  }
  rc_t open_path(const fs::path& p, hOBJ* reader) {
    rc_t r = k_.open_file(nullptr, p.string(), io::ACCESS_READ, io::OPEN_EXISTING_READ, &file_);
    if (failed(r)) return r;
    return k_.detect(file_, IID_MINIARCHIVER, reader);
  }
  std::string read_all(hOBJ io) {
    std::string s;
    char buf[4096];
    for (uint64_t off = 0;;) {
      uint32_t got = 0;
      rc_t r = io::SeekRead(io, &got, off, buf, sizeof buf);
      if (failed(r)) return r == RC_OUTSIDE_OBJECT ? s : "<error>";
      s.append(buf, got);
      off += got;
      if (got == 0 || r == RC_END_OF_DATA) return s;
    }
  }
  std::string prop_string(hOBJ reader, uint32_t id) {
    char buf[600] = {};
    uint32_t got = 0;
    rc_t r = GetProperty(reader, &got, id, buf, sizeof buf);
    if (failed(r)) return "<" + std::to_string(static_cast<uint32_t>(r)) + ">";
    return buf;
  }

  vxk::Kernel k_;
  fs::path dir_;
  hOBJ file_ = nullptr;
};

TEST_F(CabPlugin, EnumerationPropertiesAndEntries) {
  write_file(dir_ / "a.cab", stored_cab({{"one.txt", "first"}, {"dir\\two.txt", "second!"}}));
  hOBJ reader = nullptr;
  ASSERT_EQ(open_path(dir_ / "a.cab", &reader), RC_OK);
  EXPECT_EQ(prop_string(reader, PROP_DESCRIPTION), "CAB");
  uint64_t id = 0;
  EXPECT_EQ(archiver::Next(reader, nullptr, 0), RC_BAD_ARGUMENT);
  ASSERT_EQ(archiver::Next(reader, &id, 0), RC_OK);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(prop_string(reader, PROP_NAME), "one.txt");
  EXPECT_EQ(GetQwordProperty(reader, PROP_SIZE), 5u);
  EXPECT_EQ(GetDwordProperty(reader, PROP_ENTRY_ATTRIBUTES), 0x21u);
  ASSERT_EQ(archiver::Next(reader, &id, id), RC_OK);
  EXPECT_EQ(prop_string(reader, PROP_FULL_NAME), "dir/two.txt");
  EXPECT_EQ(archiver::Next(reader, &id, id), RC_END_OF_LIST);
  EXPECT_EQ(id, 0u);
  // A selection is used by one read.
  SetQwordProperty(reader, PROP_CURRENT_ENTRY, 1);
  EXPECT_EQ(prop_string(reader, PROP_NAME), "one.txt");
  EXPECT_EQ(prop_string(reader, PROP_NAME), "dir/two.txt");
  EXPECT_EQ(prop_string(reader, PROP_ENTRY_VOLUME_NAME), "<" + std::to_string(static_cast<uint32_t>(RC_PROP_UNAVAILABLE)) + ">");
  EXPECT_NE(GetQwordProperty(reader, PROP_ARCHIVE_FINGERPRINT), ~uint64_t{0});
  EXPECT_EQ(GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED), 0u);
  hOBJ io = reinterpret_cast<hOBJ>(1);
  EXPECT_EQ(archiver::CreateEntryIO(reader, &io, 0, nullptr), RC_OPEN_FAILED);
  EXPECT_EQ(io, nullptr);
  EXPECT_EQ(archiver::CreateEntryIO(reader, &io, 3, nullptr), RC_OPEN_FAILED);
  ASSERT_EQ(archiver::CreateEntryIO(reader, &io, 2, nullptr), RC_OK);
  EXPECT_EQ(read_all(io), "second!");
  CloseObject(io);
  ASSERT_EQ(archiver::CreateEntryIO(reader, &io, 1, nullptr), RC_OK);
  EXPECT_EQ(read_all(io), "first");
  CloseObject(io);
}

TEST_F(CabPlugin, ADamagedEntryIsNeverHandedOutAsWhole) {
  auto cab = stored_cab({{"a", std::string(3000, 'a')}, {"b", std::string(3000, 'b')}});
  cab[cab.size() - 100] ^= 1;  // inside b: the block checksum fails
  write_file(dir_ / "d.cab", cab);
  hOBJ reader = nullptr;
  ASSERT_EQ(open_path(dir_ / "d.cab", &reader), RC_OK);
  for (uint64_t id : {1, 2}) {
    hOBJ io = nullptr;
    rc_t r = archiver::CreateEntryIO(reader, &io, id, nullptr);
    EXPECT_EQ(r, archiver::RC_ENTRY_DAMAGED) << id;
    if (io) CloseObject(io);
  }
  EXPECT_EQ(GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED), 1u);
}

TEST_F(CabPlugin, SetMembersAreFoundBesideTheCabinetByPlainNamesOnly) {
  // one.cab names two.cab (in another case) and three.cab names a file
  // outside its directory, which exists.
  write_file(dir_ / "set" / "one.cab", stored_cab({{"a", "AAA"}}, 2, "", "TWO.CAB"));
  write_file(dir_ / "set" / "two.cab", stored_cab({{"b", "BB"}}, 3, "one.cab", "../outside.cab"));
  write_file(dir_ / "outside.cab", stored_cab({{"evil", "E"}}, 1, "two.cab"));
  for (const char* start : {"one.cab", "two.cab"}) {
    SCOPED_TRACE(start);
    hOBJ reader = nullptr;
    ASSERT_EQ(open_path(dir_ / "set" / start, &reader), RC_OK);
    std::vector<std::string> names, volumes;
    uint64_t id = 0;
    while (archiver::Next(reader, &id, id) == RC_OK) {
      names.push_back(prop_string(reader, PROP_NAME));
      volumes.push_back(prop_string(reader, PROP_ENTRY_VOLUME_NAME));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(volumes, (std::vector<std::string>{"one.cab", "two.cab"}));  // the files' own names
    hOBJ io = nullptr;
    ASSERT_EQ(archiver::CreateEntryIO(reader, &io, 2, nullptr), RC_OK);
    EXPECT_EQ(read_all(io), "BB");
    CloseObject(io);
    // A set is not rewritten.
    hOBJ changes = nullptr, dest = nullptr;
    ASSERT_EQ(CreateReadyChild(k_.root(), &changes, IID_CHANGE_LIST), RC_OK);
    ASSERT_EQ(CreateReadyChild(k_.root(), &dest, IID_IO, PID_TEMPFILE), RC_OK);
    EXPECT_EQ(archiver::Rebuild(reader, changes, dest), RC_NO_METHOD);
    CloseObject(reader);
  }
}

TEST_F(CabPlugin, AMemberThatIsNoRegularFileEndsTheSet) {
  write_file(dir_ / "one.cab", stored_cab({{"a", "AAA"}}, 2, "", "two.cab"));
  ASSERT_EQ(mkfifo((dir_ / "two.cab").c_str(), 0600), 0);
  hOBJ reader = nullptr;
  ASSERT_EQ(open_path(dir_ / "one.cab", &reader), RC_OK);
  uint64_t id = 0;
  ASSERT_EQ(archiver::Next(reader, &id, 0), RC_OK);
  EXPECT_EQ(archiver::Next(reader, &id, id), RC_END_OF_LIST);
}

TEST_F(CabPlugin, LzxFoldersGoThroughTheKernelsDecoder) {
  const std::string archive = "cab/libmspack/normal_2files_2folders.cab";
  std::multiset<std::string> want;
  for (const auto& row : vxtest::corpus_entries(archive)) want.insert(row.md5);
  ASSERT_EQ(want.size(), 4u);
  // Without the decoder object: the creation's failure, and no stream.
  hOBJ reader = nullptr;
  ASSERT_EQ(open_path(vxtest::corpus_dir() / archive, &reader), RC_OK);
  for (uint64_t id = 3; id <= 4; ++id) {  // the second folder is LZX
    hOBJ io = reinterpret_cast<hOBJ>(1);
    EXPECT_EQ(archiver::CreateEntryIO(reader, &io, id, nullptr), RC_HELPER_FAILED) << id;
    EXPECT_EQ(io, nullptr);
  }
  CloseObject(reader);
  auto rep = k_.load_module((fs::path(VX_PLUGIN_DIR) / "lzx.vxm").string());
  ASSERT_TRUE(rep.ok()) << rep.error;
  ASSERT_EQ(open_path(vxtest::corpus_dir() / archive, &reader), RC_OK);
  std::multiset<std::string> got;
  for (uint64_t id = 1; id <= 4; ++id) {
    hOBJ io = nullptr;
    ASSERT_EQ(archiver::CreateEntryIO(reader, &io, id, nullptr), RC_OK) << id;
    std::string data = read_all(io);
    vx::Md5 m;
    m.update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    got.insert(m.hex());
    CloseObject(io);
  }
  EXPECT_EQ(got, want);
}

// ------------------------------------------------------------------ vxmtool

class CabTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/cabtoolXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// "name\tsize\tmd5" lines of vxmtool extract, as (size, md5).
std::multiset<std::pair<uint64_t, std::string>> extracted(const std::string& text) {
  std::multiset<std::pair<uint64_t, std::string>> got;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    if (std::count(line.begin(), line.end(), '\t') != 2) continue;
    size_t a = line.find('\t'), b = line.rfind('\t');
    got.insert({std::stoull(line.substr(a + 1, b - a - 1)), line.substr(b + 1)});
  }
  return got;
}

TEST_F(CabTool, ExtractWritesTheCorpusEntriesExactly) {
  std::map<std::string, std::multiset<std::pair<uint64_t, std::string>>> want;
  for (const auto& row : vxtest::corpus_entries("cab/"))
    if (row.peer == "ok") want[row.archive].insert({row.size, row.md5});
  const std::set<std::string> undetected = {"cab/cabextract/search.cab", "cab/libmspack/search_basic.cab",
                                            "cab/libmspack/search_tricky1.cab"};
  int n = 0, checked = 0;
  for (const auto& [archive, expected] : want) {
    SCOPED_TRACE(archive);
    fs::path out = dir_ / ("x" + std::to_string(n++));
    std::string text;
    int st = run(tool() + " extract " + quote((vxtest::corpus_dir() / archive).string()) + " " + quote(out.string()),
                 &text);
    auto got = extracted(text);
    if (undetected.count(archive)) {
      EXPECT_NE(st, 0) << text;
      EXPECT_TRUE(got.empty());
      continue;
    }
    EXPECT_TRUE(st == 0 || st == 1) << text;  // 1: a set is reported as not rewritable
    // The peer writes entries whose names clean to one path only once.
    EXPECT_EQ(std::set(got.begin(), got.end()), std::set(expected.begin(), expected.end())) << text;
    EXPECT_GE(got.size(), expected.size());
    ++checked;
  }
  EXPECT_EQ(checked, 28);
}

TEST_F(CabTool, HostileCabinetsEndCleanly) {
  std::set<std::string> hostile;
  for (const auto& row : vxtest::corpus_entries("cab/"))
    if (row.peer == "peer-failed") hostile.insert(row.archive);
  ASSERT_EQ(hostile.size(), 37u);
  int n = 0;
  for (const std::string& archive : hostile) {
    std::string text;
    int st = run(tool() + " extract " + quote((vxtest::corpus_dir() / archive).string()) + " " +
                     quote((dir_ / ("h" + std::to_string(n++))).string()),
                 &text);
    // 0 or 1 (entries failed), or 2 (not opened at all): never a crash.
    EXPECT_TRUE(st == 0 || st == 1 || st == 2) << archive << ": " << st << " " << text;
  }
}

TEST_F(CabTool, RebuildPassesCabextractAndHoldsTheContent) {
  std::string text;
  // gcab -z makes an MSZIP cabinet; the rebuild deletes one entry and replaces another.
  std::string big;
  for (int i = 0; i < 9000; ++i) big += "line " + std::to_string(i % 113) + " of the text\n";
  write_file(dir_ / "in" / "a.txt", std::vector<uint8_t>(big.begin(), big.end()));
  write_file(dir_ / "in" / "b.txt", std::vector<uint8_t>(100, 'b'));
  write_file(dir_ / "in" / "c.txt", std::vector<uint8_t>(5, 'c'));
  write_file(dir_ / "new.txt", std::vector<uint8_t>(big.begin(), big.begin() + 40000));
  ASSERT_EQ(run("cd " + quote((dir_ / "in").string()) + " && gcab -cz ../src.cab a.txt b.txt c.txt", &text), 0)
      << text;
  ASSERT_EQ(run(tool() + " rebuild " + quote((dir_ / "src.cab").string()) + " " + quote((dir_ / "out.cab").string()) +
                    " --delete b.txt --replace a.txt=" + quote((dir_ / "new.txt").string()),
                &text),
            0)
      << text;
  EXPECT_EQ(run("cabextract -t " + quote((dir_ / "out.cab").string()), &text), 0) << text;
  ASSERT_EQ(run("cabextract -q -d " + quote((dir_ / "x").string()) + " " + quote((dir_ / "out.cab").string()), &text),
            0)
      << text;
  EXPECT_EQ(read_file(dir_ / "x" / "a.txt"), std::vector<uint8_t>(big.begin(), big.begin() + 40000));
  EXPECT_EQ(read_file(dir_ / "x" / "c.txt"), std::vector<uint8_t>(5, 'c'));
  EXPECT_FALSE(fs::exists(dir_ / "x" / "b.txt"));
  // The corpus cabinets of one file are rebuilt whole.
  for (const char* archive : {"cab/gen-1-mszip.cab", "cab/gen-1-stored.cab", "cab/libmspack/reserve_HFD.cab"}) {
    fs::path out = dir_ / "r.cab";
    fs::remove(out);
    ASSERT_EQ(run(tool() + " rebuild " + quote((vxtest::corpus_dir() / archive).string()) + " " + quote(out.string()),
                  &text),
              0)
        << archive << ": " << text;
    EXPECT_EQ(run("cabextract -t " + quote(out.string()), &text), 0) << archive << ": " << text;
    std::string a, b;
    run(tool() + " extract " + quote((vxtest::corpus_dir() / archive).string()) + " " + quote((dir_ / "e1").string()),
        &a);
    run(tool() + " extract " + quote(out.string()) + " " + quote((dir_ / "e2").string()), &b);
    EXPECT_EQ(extracted(a), extracted(b)) << archive;
    EXPECT_FALSE(extracted(a).empty());
  }
}

}  // namespace
