// cab loaded by the kernel: the MiniArchiver methods and properties, sets
// found through the file enumerator, LZX through the kernel's decoder
// object, and vxmtool over the corpus and peers.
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
#include "vxtest/cab_build.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"
#include "vxtest/counting_source.h"
#include "vxtest/entry_io.h"
#include "vxtest/plugin_kernel.h"
#include "vxtest/set_recall.h"

namespace {

using namespace vx;
using vxtest::prop_string;
using vxtest::read_all;
namespace fs = std::filesystem;

using vxtest::read_file;
using vxtest::write_file;

using vxtest::quote;
using vxtest::run;

std::string tool() { return quote(VX_VXMTOOL) + " -p " + quote(VX_PLUGIN_DIR); }

// Cabinets laid out by hand: folders of raw data blocks, and file records
// that say where their bytes lie.
struct RawBlock {
  std::vector<uint8_t> bytes;
  uint16_t unpacked;  // 0: continued in the next cabinet file
  int changed = -1;   // a byte changed after the checksum was made
};
struct RawFolder {
  uint16_t type;
  std::vector<RawBlock> blocks;
};
struct RawFile {
  std::string name;
  uint32_t size;
  uint32_t offset;
  uint16_t folder;
  uint16_t attributes = 0x20;
};

std::vector<uint8_t> build_cab(const std::vector<RawFolder>& folders, const std::vector<RawFile>& files,
                               uint16_t flags = 0, const std::string& prev = "", const std::string& next = "") {
  std::vector<uint8_t> names;
  auto add_name = [&](const std::string& n) {
    names.insert(names.end(), n.begin(), n.end());
    names.push_back(0);
    names.push_back(0);  // disk name
  };
  if (flags & 1) add_name(prev);
  if (flags & 2) add_name(next);
  std::vector<uint8_t> recs;
  for (const RawFile& f : files) {
    uint8_t r[16] = {};
    store_le32(r, f.size);
    store_le32(r + 4, f.offset);
    store_le16(r + 8, f.folder);
    store_le16(r + 14, f.attributes);
    recs.insert(recs.end(), r, r + 16);
    recs.insert(recs.end(), f.name.begin(), f.name.end());
    recs.push_back(0);
  }
  const auto files_at = static_cast<uint32_t>(36 + names.size() + 8 * folders.size());
  const auto data_at = static_cast<uint32_t>(files_at + recs.size());
  std::vector<uint8_t> out(36, 0), records, data;
  std::memcpy(out.data(), "MSCF", 4);
  store_le32(out.data() + 16, files_at);
  store_le16(out.data() + 24, 0x0103);
  store_le16(out.data() + 26, static_cast<uint16_t>(folders.size()));
  store_le16(out.data() + 28, static_cast<uint16_t>(files.size()));
  store_le16(out.data() + 30, flags);
  for (const RawFolder& f : folders) {
    uint8_t fr[8];
    store_le32(fr, data_at + static_cast<uint32_t>(data.size()));
    store_le16(fr + 4, static_cast<uint16_t>(f.blocks.size()));
    store_le16(fr + 6, f.type);
    records.insert(records.end(), fr, fr + 8);
    for (const RawBlock& b : f.blocks) {
      uint8_t bh[8];
      const auto n = static_cast<uint16_t>(b.bytes.size());
      store_le32(bh, cab::block_checksum(b.bytes.data(), n, b.unpacked));
      store_le16(bh + 4, n);
      store_le16(bh + 6, b.unpacked);
      data.insert(data.end(), bh, bh + 8);
      data.insert(data.end(), b.bytes.begin(), b.bytes.end());
      if (b.changed >= 0 && static_cast<size_t>(b.changed) < b.bytes.size())
        data[data.size() - b.bytes.size() + static_cast<size_t>(b.changed)] ^= 1;
    }
  }
  out.insert(out.end(), names.begin(), names.end());
  out.insert(out.end(), records.begin(), records.end());
  out.insert(out.end(), recs.begin(), recs.end());
  out.insert(out.end(), data.begin(), data.end());
  store_le32(out.data() + 8, static_cast<uint32_t>(out.size()));
  return out;
}

// A stored cabinet of one folder whose one block holds every file (read-only
// and archive), with checksums; the header may name neighbours.
std::vector<uint8_t> stored_cab(const std::vector<std::pair<std::string, std::string>>& files, uint16_t flags = 0,
                                const std::string& prev = "", const std::string& next = "") {
  RawBlock block{{}, 0};
  std::vector<RawFile> records;
  for (const auto& [name, content] : files) {
    const auto size = static_cast<uint32_t>(content.size()), offset = static_cast<uint32_t>(block.bytes.size());
    records.push_back({name, size, offset, 0, 0x21});
    block.bytes.insert(block.bytes.end(), content.begin(), content.end());
  }
  block.unpacked = static_cast<uint16_t>(block.bytes.size());
  return build_cab({{0, {block}}}, records, flags, prev, next);
}

// An MSZIP block of `data` (at most 65535 bytes): "CK" and one stored
// deflate block that ends the stream.
std::vector<uint8_t> mszip_bytes(const std::string& data) {
  std::vector<uint8_t> b = {'C', 'K', 0x01, 0, 0, 0, 0};
  const auto n = static_cast<uint16_t>(data.size());
  store_le16(b.data() + 3, n);
  store_le16(b.data() + 5, static_cast<uint16_t>(~n));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// An MSZIP block whose stream gives the first `n` bytes of `data` (a stored
// deflate block that does not end the stream) and then breaks off: its next
// block is of the reserved type.
std::vector<uint8_t> broken_mszip_bytes(const std::string& data, size_t n) {
  std::vector<uint8_t> b = mszip_bytes(data.substr(0, n));
  b[2] = 0x00;
  b.push_back(0x07);
  return b;
}

// An opened entry compared without printing its bytes.
::testing::AssertionResult gives(const std::pair<rc_t, std::string>& got, rc_t rc, const std::string& want) {
  if (got.first == rc && got.second == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "result " << got.first << " (want " << rc << "), " << got.second.size()
                                       << " bytes (want " << want.size() << ")"
                                       << (got.second == want ? "" : ", other bytes");
}

std::string text_of(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += "word" + std::to_string(rng() % 5000) + (rng() % 9 ? " " : "\n");
  s.resize(n);
  return s;
}

class CabPlugin : public vxtest::PluginKernelTest {
 protected:
  CabPlugin()
      : PluginKernelTest("cabplugin", {"cab.vxm", "digester.vxm", "tapeflow.vxm", "patchwork.vxm", "passthru.vxm",
                                       "inflate.vxm", "quantum.vxm"}) {}
  // The entry's bytes and the result of opening it; "<none>" without a stream.
  std::pair<rc_t, std::string> open_entry(hOBJ reader, uint64_t id) {
    hOBJ io = reinterpret_cast<hOBJ>(1);
    rc_t r = archiver::CreateEntryIO(reader, &io, id, nullptr);
    if (!io) return {r, "<none>"};
    std::string data = read_all(io);
    CloseObject(io);
    return {r, data};
  }
  // Has the reader of file_ told that its entries are read in order.
  void read_in_order() {
    k_.subscribe(file_, MSG_CLASS_ENTRY_READING, [](hOBJ, uint32_t, uint32_t id, hOBJ, void*, uint32_t*) -> rc_t {
      return id == MSG_ENTRY_READ_IN_ORDER ? archiver::READS_IN_ORDER : RC_NO_METHOD;
    });
  }
  // Entry `id` opened for file_ as the requester, read in order: the result
  // of opening it, and when it gives a stream, whether that is a produced
  // one, its bytes and the answer of the read that ended it.
  struct InOrder {
    rc_t opened = RC_OK;
    bool produced = false;
    std::string data = "<none>";
    rc_t end = RC_OK;
  };
  InOrder open_in_order(hOBJ reader, uint64_t id) {
    InOrder o;
    hOBJ io = nullptr;
    o.opened = archiver::CreateEntryIO(reader, &io, id, file_);
    if (!io) return o;
    o.produced = GetDwordProperty(io, PROP_OBJECT_PID) == PID_PRODUCED;
    o.data = vxtest::read_to_end(io, &o.end);
    CloseObject(io);
    return o;
  }
  // Counts the folder blocks the reader decodes and the stored folders it copies.
  void count_decoding() {
    k_.set_trace_sink([this](uint32_t, const std::string& text) {
      if (text.rfind("cab\tfolder block ", 0) == 0) ++blocks_decoded_;
      if (text.rfind("cab\tstored folder copied", 0) == 0) ++stored_copies_;
    });
  }
  size_t blocks_decoded_ = 0;
  size_t stored_copies_ = 0;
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
  EXPECT_EQ(prop_string(reader, PROP_ENTRY_VOLUME_NAME),
            "<" + std::to_string(static_cast<uint32_t>(RC_PROP_UNAVAILABLE)) + ">");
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

TEST_F(CabPlugin, EntriesOfOneMszipFolderDecodeEachBlockOnce) {
  const std::vector<std::string> contents = {text_of(40000, 1), text_of(30000, 2), text_of(45000, 3)};
  for (size_t k = 0; k < contents.size(); ++k)
    write_file(dir_ / "in" / ("f" + std::to_string(k + 1)),
               std::vector<uint8_t>(contents[k].begin(), contents[k].end()));
  std::string text;
  ASSERT_EQ(run("cd " + quote((dir_ / "in").string()) + " && gcab -cz ../m.cab f1 f2 f3", &text), 0) << text;
  const std::vector<uint8_t> bytes = read_file(dir_ / "m.cab");
  cab::Cabinet parsed;
  {
    struct Bytes final : cab::Source {
      const std::vector<uint8_t>& b;
      explicit Bytes(const std::vector<uint8_t>& v) : b(v) {}
      int32_t read_at(uint64_t off, uint8_t* buf, uint32_t n, uint32_t* got) override {
        *got = off < b.size() ? static_cast<uint32_t>(std::min<uint64_t>(n, b.size() - off)) : 0;
        if (*got) std::memcpy(buf, b.data() + off, *got);
        return *got == n ? RC_OK : RC_END_OF_DATA;
      }
      int32_t size(uint64_t* out) override {
        *out = b.size();
        return RC_OK;
      }
    } src(bytes);
    ASSERT_EQ(cab::read_cabinet(src, &parsed), RC_OK);
  }
  ASSERT_EQ(parsed.folders.size(), 1u);
  ASSERT_EQ(parsed.folders[0].method(), cab::kMszip);
  const size_t blocks = parsed.folders[0].blocks.size();
  ASSERT_GE(blocks, 4u);
  count_decoding();
  hOBJ reader = nullptr;
  ASSERT_EQ(open_path(dir_ / "m.cab", &reader), RC_OK);
  for (uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(gives(open_entry(reader, id), RC_OK, contents[id - 1]));
  EXPECT_EQ(blocks_decoded_, blocks);
  // Decoded already: copied without decoding.
  EXPECT_TRUE(gives(open_entry(reader, 1), RC_OK, contents[0]));
  EXPECT_TRUE(gives(open_entry(reader, 3), RC_OK, contents[2]));
  EXPECT_EQ(blocks_decoded_, blocks);
  // Entry 2 alone decodes only as far as its end.
  CloseObject(reader);
  blocks_decoded_ = 0;
  ASSERT_EQ(open_path(dir_ / "m.cab", &reader), RC_OK);
  EXPECT_TRUE(gives(open_entry(reader, 2), RC_OK, contents[1]));
  EXPECT_EQ(blocks_decoded_, (40000 + 30000 + 32767) / 32768u);
  CloseObject(reader);
  // Read in order, each block is decoded once as well, straight into the
  // entries' produced streams; an entry asked for again after the folder
  // went past it decodes the folder from its start.
  blocks_decoded_ = 0;
  ASSERT_EQ(open_path(dir_ / "m.cab", &reader), RC_OK);
  read_in_order();
  for (uint64_t id = 1; id <= 3; ++id) {
    const InOrder o = open_in_order(reader, id);
    EXPECT_TRUE(o.opened == RC_OK && o.produced && o.end == RC_END_OF_DATA) << id;
    EXPECT_EQ(o.data, contents[id - 1]) << id;
  }
  EXPECT_EQ(blocks_decoded_, blocks);
  EXPECT_EQ(open_in_order(reader, 1).data, contents[0]);
  EXPECT_EQ(blocks_decoded_, blocks + (40000 + 32767) / 32768u);
  CloseObject(reader);
}

// An entry's content (PROP_ENTRY_PACKED_RANGE): the data blocks its bytes
// decode from, headers included, an MSZIP block up to where its stream
// ended (the padding a writer leaves behind it is only the block's claim)
// or broke off, a stored block whole; an entry over two blocks has both.
// Finding where the streams end decodes the folder once, whether its
// entries were read before or not, and never again.
TEST_F(CabPlugin, AnEntrysContentIsItsBlocksAsFarAsItsFolderStreamTakesThem) {
  const std::string d0 = text_of(3000, 4), d1 = text_of(2000, 5), d2 = text_of(500, 6), d3 = "stored text";
  std::vector<uint8_t> b0 = mszip_bytes(d0), b2 = broken_mszip_bytes(d2, 100);
  const size_t taken0 = b0.size(), taken2 = b2.size();  // the byte of the reserved type is read
  b0.insert(b0.end(), 20, 0x55);
  b2.insert(b2.end(), 10, 0x55);
  const std::vector<RawFolder> folders = {
      {cab::kMszip,
       {{b0, static_cast<uint16_t>(d0.size())}, {mszip_bytes(d1), static_cast<uint16_t>(d1.size())}, {b2, 100}}},
      {cab::kStored, {{std::vector<uint8_t>(d3.begin(), d3.end()), static_cast<uint16_t>(d3.size())}}}};
  const auto n0 = static_cast<uint32_t>(d0.size()), n1 = static_cast<uint32_t>(d1.size());
  const std::vector<uint8_t> bytes = build_cab(folders, {{"f0", n0, 0, 0},
                                                         {"across", 20, n0 - 10, 0},
                                                         {"f1", n1, n0, 0},
                                                         {"f2", 100, n0 + n1, 0},
                                                         {"f3", static_cast<uint32_t>(d3.size()), 0, 1}});
  // Where each block's header starts, block after block of both folders.
  std::vector<uint64_t> at = {load_le32(bytes.data() + 36)};
  for (int k = 0; k < 4; ++k) at.push_back(at.back() + 8 + load_le16(bytes.data() + at.back() + 4));
  const std::vector<std::vector<uint64_t>> content = {{at[0], 8 + taken0},
                                                      {at[0], 8 + taken0, at[1], 8 + 7 + d1.size()},
                                                      {at[1], 8 + 7 + d1.size()},
                                                      {at[2], 8 + taken2},
                                                      {at[3], 8 + d3.size()}};
  auto content_of = [](hOBJ reader, uint64_t id) {
    std::vector<uint64_t> pairs(64);
    uint32_t got = 0;
    SetQwordProperty(reader, PROP_CURRENT_ENTRY, id);
    if (GetProperty(reader, &got, PROP_ENTRY_PACKED_RANGE, pairs.data(), 64 * 8) != RC_OK)
      return std::vector<uint64_t>{};
    pairs.resize(got / 8);
    return pairs;
  };
  count_decoding();
  for (const bool entries_first : {false, true}) {
    SCOPED_TRACE(entries_first ? "the entries read first" : "the content asked first");
    hOBJ reader = nullptr;
    ASSERT_EQ(open_bytes(bytes, &reader, ".cab"), RC_OK);
    if (entries_first)
      for (uint64_t id = 1; id <= 5; ++id) open_entry(reader, id);
    blocks_decoded_ = 0;
    for (int twice = 0; twice < 2; ++twice)
      for (uint64_t id = 1; id <= 5; ++id) EXPECT_EQ(content_of(reader, id), content[id - 1]) << id;
    // The two blocks that decode whole, once, where no entry's read did.
    EXPECT_EQ(blocks_decoded_, entries_first ? 0u : 2u);
    CloseObject(reader);
  }
}

// Read and write calls this process has made so far (/proc/self/io), or
// -1 when the system does not count them.
std::pair<int64_t, int64_t> io_calls() {
  std::ifstream in("/proc/self/io");
  int64_t reads = -1, writes = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("syscr:", 0) == 0) reads = std::stoll(line.substr(6));
    if (line.rfind("syscw:", 0) == 0) writes = std::stoll(line.substr(6));
  }
  return {reads, writes};
}

// An entry on its way out moves in large blocks: 3 MiB of one MSZIP folder
// decoded into the folder's output and copied into the entry's stream take
// a few dozen writes and reads of the temporary files, not one per 4 or
// 8 KiB (the decoder's own pieces and the copy's).
TEST_F(CabPlugin, AnEntryMovesInLargeBlocks) {
  constexpr uint32_t kBlocks = 96, kBlock = 32768;
  std::string content;
  RawFolder folder{cab::kMszip, {}};
  for (uint32_t b = 0; b < kBlocks; ++b) {
    const std::string piece = text_of(kBlock, 100 + b);
    content += piece;
    folder.blocks.push_back({mszip_bytes(piece), static_cast<uint16_t>(kBlock)});
  }
  write_file(dir_ / "big.cab", build_cab({folder}, {{"big", static_cast<uint32_t>(content.size()), 0, 0}}));
  hOBJ reader = nullptr;
  ASSERT_EQ(open_path(dir_ / "big.cab", &reader), RC_OK);
  const auto before = io_calls();
  if (before.first < 0 || before.second < 0) GTEST_SKIP() << "/proc/self/io does not count calls";
  hOBJ io = nullptr;
  ASSERT_EQ(archiver::CreateEntryIO(reader, &io, 1, nullptr), RC_OK);
  const auto after = io_calls();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(read_all(io), content);
  CloseObject(io);
  // Blocks of 64 KiB at least, each way, for the folder's output and the
  // entry's stream; the folder's data blocks are read for their checksums
  // and, a few at a time, for the decoder.
  const int64_t large = 2 * static_cast<int64_t>(content.size()) / (64 << 10);
  EXPECT_LE(after.second - before.second, large + 4);
  EXPECT_LE(after.first - before.first, large + 2 * kBlocks);
  // Read in order, nothing is written: the entry goes from the decoder into
  // the reader's buffers.
  read_in_order();
  const auto start = io_calls();
  const InOrder o = open_in_order(reader, 1);
  const auto end = io_calls();
  EXPECT_TRUE(o.produced && o.end == RC_END_OF_DATA && o.data == content);
  EXPECT_EQ(end.second - start.second, 0);
  EXPECT_LE(end.first - start.first, large + 2 * kBlocks);
}

TEST_F(CabPlugin, AStoredFolderIsCopiedWholeAtTheFirstRequest) {
  const std::vector<std::string> contents = {text_of(40000, 4), text_of(100, 5), text_of(33000, 6)};
  for (size_t k = 0; k < contents.size(); ++k)
    write_file(dir_ / "in" / ("f" + std::to_string(k + 1)),
               std::vector<uint8_t>(contents[k].begin(), contents[k].end()));
  std::string text;
  ASSERT_EQ(run("cd " + quote((dir_ / "in").string()) + " && gcab -c ../s.cab f1 f2 f3", &text), 0) << text;
  count_decoding();
  hOBJ reader = nullptr;
  ASSERT_EQ(open_path(dir_ / "s.cab", &reader), RC_OK);
  EXPECT_TRUE(gives(open_entry(reader, 1), RC_OK, contents[0]));
  EXPECT_EQ(stored_copies_, 1u);
  EXPECT_TRUE(gives(open_entry(reader, 3), RC_OK, contents[2]));
  EXPECT_TRUE(gives(open_entry(reader, 2), RC_OK, contents[1]));
  EXPECT_EQ(stored_copies_, 1u);
  EXPECT_EQ(blocks_decoded_, 0u);
  CloseObject(reader);
}

// A requester that gives a budget (MSG_ENTRY_BUDGET) bounds what an
// entry's opening writes of its folder: the bytes in front of the entry
// that the folder output does not hold yet, and its own.  Where the budget
// ends first the folder is decoded up to there and the entry's bytes in
// front of that are handed out, none for one that lies past it, with
// RC_ENTRY_OVER_BUDGET and the archive not damaged; the bytes written and
// not handed out are told to the requester (MSG_ENTRY_STAGED), once: bytes
// the folder output holds are copied again without being told, and a later
// opening goes on from where it ended.  A stored folder is so decoded
// block by block.  A requester that gives no budget is told nothing and
// gets every entry whole.
TEST_F(CabPlugin, AnEntrysOpeningWritesNoMoreOfItsFolderThanTheRequesterTakes) {
  constexpr uint32_t kBlock = 32768;
  std::string mszip, stored;
  RawFolder deflated{cab::kMszip, {}}, copied{cab::kStored, {}};
  for (uint32_t b = 0; b < 4; ++b) {
    const std::string piece = text_of(kBlock, 200 + b);
    mszip += piece;
    deflated.blocks.push_back({mszip_bytes(piece), static_cast<uint16_t>(kBlock)});
  }
  for (uint32_t b = 0; b < 3; ++b) {
    const std::string piece = text_of(20000, 300 + b);
    stored += piece;
    copied.blocks.push_back({std::vector<uint8_t>(piece.begin(), piece.end()), 20000});
  }
  write_file(dir_ / "budget.cab", build_cab({deflated, copied}, {{"head", 1000, 0, 0},
                                                                 {"far", 2, 100000, 0},
                                                                 {"across", 49000, 1000, 0},
                                                                 {"empty", 0, 120000, 0},
                                                                 {"stored far", 10, 50000, 1}}));
  uint64_t budget = archiver::NO_BUDGET, staged = 0;
  size_t told = 0;
  struct Step {
    uint64_t id;
    uint64_t budget;  // NO_BUDGET: the requester does not answer
    rc_t result;
    std::string bytes;
    uint64_t staged;  // told
  };
  const rc_t over = archiver::RC_ENTRY_OVER_BUDGET;
  const uint64_t none = archiver::NO_BUDGET;
  const struct {
    const char* label;
    std::vector<Step> steps;
  } cases[] = {
      {"past the budget: handed out empty", {{2, 40000, over, "", 40000}}},
      {"within the budget: the bytes in front are told", {{2, 100002, RC_OK, mszip.substr(100000, 2), 100000}}},
      {"across the budget's end: its bytes within it", {{3, 20000, over, mszip.substr(1000, 19000), 1000}}},
      {"in order: nothing told",
       {{1, 1000, RC_OK, mszip.substr(0, 1000), 0}, {3, 49000, RC_OK, mszip.substr(1000, 49000), 0}}},
      {"copied from what was written before: nothing told",
       {{2, 100002, RC_OK, mszip.substr(100000, 2), 100000},
        {1, 1000, RC_OK, mszip.substr(0, 1000), 0},
        {3, 49000, RC_OK, mszip.substr(1000, 49000), 0}}},
      {"a larger budget goes on from where the last one ended",
       {{2, 40000, over, "", 40000}, {2, 60002, RC_OK, mszip.substr(100000, 2), 60000}}},
      {"an empty entry past the budget", {{4, 1000, over, "", 1000}}},
      {"a stored folder block by block",
       {{5, 30000, over, "", 30000}, {5, 20010, RC_OK, stored.substr(50000, 10), 20000}}},
      {"no budget", {{2, none, RC_OK, mszip.substr(100000, 2), 0}, {5, none, RC_OK, stored.substr(50000, 10), 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    hOBJ reader = nullptr;
    ASSERT_EQ(open_path(dir_ / "budget.cab", &reader), RC_OK);
    const int requester = k_.subscribe(file_, MSG_CLASS_ENTRY_READING,
                                       [&](hOBJ, uint32_t, uint32_t id, hOBJ, void* data, uint32_t* size) -> rc_t {
                                         if (!data || !size || *size != 8) return RC_NO_METHOD;
                                         if (id == MSG_ENTRY_STAGED) {
                                           uint64_t n = 0;
                                           std::memcpy(&n, data, 8);
                                           staged += n;
                                           ++told;
                                           return RC_OK;
                                         }
                                         if (id != MSG_ENTRY_BUDGET || budget == archiver::NO_BUDGET)
                                           return RC_NO_METHOD;
                                         std::memcpy(data, &budget, 8);
                                         return archiver::BUDGET_GIVEN;
                                       });
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.id);
      budget = s.budget;
      staged = told = 0;
      hOBJ io = nullptr;
      EXPECT_EQ(archiver::CreateEntryIO(reader, &io, s.id, file_), s.result);
      ASSERT_NE(io, nullptr);
      EXPECT_TRUE(read_all(io) == s.bytes);
      CloseObject(io);
      EXPECT_EQ(staged, s.staged);
      EXPECT_LE(told, 1u);
    }
    EXPECT_EQ(GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED), 0u);
    CloseObject(reader);
    k_.unsubscribe(requester);
  }
}

// one.cab: a, and the start of b; two.cab: the rest of b and c in the same
// folder, d in a stored folder of its own.  The MSZIP block that holds the
// end of b is cut between the files after `split` bytes ("C", "CK", ...).
TEST_F(CabPlugin, AFolderContinuedIntoTheNextCabinetDecodesAcrossBoth) {
  const std::string a = text_of(300, 7), b1 = text_of(200, 8), b2 = text_of(500, 9), c = text_of(100, 10),
                    d = text_of(50, 11);
  const std::string b = b1 + b2;
  const auto A = static_cast<uint32_t>(a.size()), B = static_cast<uint32_t>(b.size());
  const std::vector<uint8_t> cont = mszip_bytes(b2);
  for (size_t split : {size_t{1}, size_t{2}, size_t{3}, size_t{40}}) {
    SCOPED_TRACE(split);
    const fs::path set = dir_ / ("set" + std::to_string(split));
    std::vector<uint8_t> head(cont.begin(), cont.begin() + static_cast<long>(split));
    std::vector<uint8_t> rest(cont.begin() + static_cast<long>(split), cont.end());
    write_file(set / "one.cab",
               build_cab({{cab::kMszip, {{mszip_bytes(a + b1), static_cast<uint16_t>(A + b1.size())}, {head, 0}}}},
                         {{"a", A, 0, 0}, {"b", B, A, cab::kIntoNext}}, 2, "", "two.cab"));
    const std::vector<uint8_t> d_bytes(d.begin(), d.end());
    write_file(
        set / "two.cab",
        build_cab({{cab::kMszip,
                    {{rest, static_cast<uint16_t>(b2.size())}, {mszip_bytes(c), static_cast<uint16_t>(c.size())}}},
                   {cab::kStored, {{d_bytes, static_cast<uint16_t>(d.size())}}}},
                  {{"b", B, A, cab::kFromPrevious},
                   {"c", static_cast<uint32_t>(c.size()), A + B, 0},
                   {"d", static_cast<uint32_t>(d.size()), 0, 1}},
                  1, "one.cab"));
    for (const char* start : {"one.cab", "two.cab"}) {
      SCOPED_TRACE(start);
      hOBJ reader = nullptr;
      ASSERT_EQ(open_path(set / start, &reader), RC_OK);
      std::vector<std::string> names;
      uint64_t id = 0;
      while (archiver::Next(reader, &id, id) == RC_OK) names.push_back(prop_string(reader, PROP_NAME));
      ASSERT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
      // The continued folder, another folder, the continued folder again.
      EXPECT_TRUE(gives(open_entry(reader, 2), RC_OK, b));
      EXPECT_TRUE(gives(open_entry(reader, 4), RC_OK, d));
      EXPECT_TRUE(gives(open_entry(reader, 2), RC_OK, b));
      EXPECT_TRUE(gives(open_entry(reader, 3), RC_OK, c));
      EXPECT_TRUE(gives(open_entry(reader, 1), RC_OK, a));
      EXPECT_EQ(GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED), 0u);
      CloseObject(reader);
    }
  }
}

// A record whose folder index goes on from or into a cabinet that its
// header does not name, or that its neighbour in the set does not hold as
// going on, marks the archive damaged and is listed from its own cabinet,
// where other readers take it: the test file, from the last folder for a
// record into the next, from the first for one from the previous.  The
// same cabinets and sets as gcab wrote them are sound.
TEST_F(CabPlugin, ARecordGoingOnWhereNoCabinetHoldsItsRestIsListedAndDamage) {
  ASSERT_TRUE(vxtest::have("gcab")) << "gcab is installed by scripts/deps";
  namespace build = vxtest::cabinet;
  for (bool sound : {false, true}) {
    const fs::path made = dir_ / (sound ? "sound" : "stray");
    const auto cases = build::neighbour_cases(made, sound);
    ASSERT_EQ(cases.size(), 11u) << "gcab failed";
    for (size_t n = 0; n < cases.size(); ++n) {
      const build::NeighbourCase& c = cases[n];
      SCOPED_TRACE(c.label + (sound ? ", as written" : ""));
      size_t records = 0;
      for (const auto& [name, bytes] : c.files) {
        write_file(made / std::to_string(n) / name, bytes);
        build::Layout l;
        ASSERT_TRUE(build::read_layout(bytes, &l));
        records += l.records.size();
      }
      hOBJ reader = nullptr;
      ASSERT_EQ(open_path(made / std::to_string(n) / c.files.front().first, &reader), RC_OK);
      EXPECT_EQ(GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED), sound ? 0u : 1u);
      std::vector<std::string> names;
      uint64_t id = 0, eicar = 0;
      while (archiver::Next(reader, &id, id) == RC_OK) {
        names.push_back(prop_string(reader, PROP_NAME));
        if (names.back() == "eicar.com") eicar = id;
      }
      EXPECT_EQ(names.size(), records);
      EXPECT_EQ(std::count(names.begin(), names.end(), "eicar.com"), 1);
      if (eicar) {
        EXPECT_TRUE(gives(open_entry(reader, eicar), RC_OK, build::eicar()));
      }
      CloseObject(reader);
    }
  }
}

TEST_F(CabPlugin, AMethodThatDoesNotExistGivesCorruptDataAndNoStream) {
  const std::string data = "some bytes";
  const std::vector<uint8_t> raw(data.begin(), data.end());
  for (uint16_t type : {uint16_t{4}, uint16_t{7}, uint16_t{15}, uint16_t{0x1504}}) {
    SCOPED_TRACE(type);
    const fs::path p = dir_ / ("m" + std::to_string(type) + ".cab");
    write_file(p, build_cab({{type, {{raw, static_cast<uint16_t>(raw.size())}}}},
                            {{"x", static_cast<uint32_t>(raw.size()), 0, 0}}));
    hOBJ reader = nullptr;
    ASSERT_EQ(open_path(p, &reader), RC_OK);
    EXPECT_TRUE(gives(open_entry(reader, 1), RC_CORRUPT_DATA, std::string("<none>")));
    EXPECT_TRUE(gives(open_entry(reader, 1), RC_CORRUPT_DATA, std::string("<none>")));  // set up again, same answer
    CloseObject(reader);
  }
}

// What a damaged folder gives through the kernel's decoders: whole entries
// before the damage, the decoded part with RC_ENTRY_DAMAGED where it lies,
// RC_CORRUPT_DATA when nothing of the entry could be decoded.
TEST_F(CabPlugin, DamagedFoldersGiveTheirWholeEntriesAndMarkTheRest) {
  const std::string a = text_of(40000, 12), b = text_of(30000, 13);
  const std::string all = a + b;
  auto piece = [&](size_t at, size_t n) {
    return std::string(all, at, n);
  };
  auto stored = [](const std::string& s) {
    return RawBlock{{s.begin(), s.end()}, static_cast<uint16_t>(s.size())};
  };
  auto mszip = [](const std::string& s) {
    return RawBlock{mszip_bytes(s), static_cast<uint16_t>(s.size())};
  };
  const std::vector<RawFile> files = {{"a", static_cast<uint32_t>(a.size()), 0, 0},
                                      {"b", static_cast<uint32_t>(b.size()), static_cast<uint32_t>(a.size()), 0}};
  struct Case {
    const char* what;
    uint16_t type;
    std::function<void(std::vector<RawBlock>&)> damage;
    rc_t rc_a, rc_b;
    size_t good;  // decoded bytes of the folder that are as written
  };
  const std::vector<Case> cases = {
      {"stored: a byte of block 2 changed", cab::kStored, [](auto& v) { v[1].changed = 5; }, archiver::RC_ENTRY_DAMAGED,
       archiver::RC_ENTRY_DAMAGED, 32768},
      {"mszip: a byte of block 2 changed", cab::kMszip, [](auto& v) { v[1].changed = 50; }, archiver::RC_ENTRY_DAMAGED,
       archiver::RC_ENTRY_DAMAGED, 32768},
      {"stored: block 2 declares more than it holds", cab::kStored, [](auto& v) { v[1].unpacked += 1; },
       archiver::RC_ENTRY_DAMAGED, RC_CORRUPT_DATA, 32768},
      // More than a frame: no MSZIP block.
      {"mszip: block 2 declares more than it decodes to", cab::kMszip, [](auto& v) { v[1].unpacked += 1; },
       archiver::RC_ENTRY_DAMAGED, RC_CORRUPT_DATA, 32768},
      // Up to a frame, an MSZIP block is decoded by its stream, whatever
      // size it declares: every byte is there, and damaged.
      {"mszip: block 2 declares less than it decodes to", cab::kMszip, [](auto& v) { v[1].unpacked -= 1000; },
       archiver::RC_ENTRY_DAMAGED, archiver::RC_ENTRY_DAMAGED, 70000},
      {"mszip: block 3 declares more than it decodes to", cab::kMszip, [](auto& v) { v[2].unpacked += 1000; }, RC_OK,
       archiver::RC_ENTRY_DAMAGED, 70000},
      {"mszip: block 3 declares less than it decodes to", cab::kMszip, [](auto& v) { v[2].unpacked = 1; }, RC_OK,
       archiver::RC_ENTRY_DAMAGED, 70000},
      {"mszip: block 2 without its signature", cab::kMszip, [](auto& v) { v[1].bytes[1] = 'X'; },
       archiver::RC_ENTRY_DAMAGED, RC_CORRUPT_DATA, 32768},
      // A stream that breaks off gives what it decoded in front of the
      // fault; nothing after that block is decoded.
      {"mszip: block 1's stream breaks off after 100 bytes", cab::kMszip,
       [&](auto& v) { v[0].bytes = broken_mszip_bytes(piece(0, 32768), 100); }, archiver::RC_ENTRY_DAMAGED,
       RC_CORRUPT_DATA, 100},
      {"mszip: block 2's stream breaks off after 10000 bytes", cab::kMszip,
       [&](auto& v) { v[1].bytes = broken_mszip_bytes(piece(32768, 32768), 10000); }, archiver::RC_ENTRY_DAMAGED,
       archiver::RC_ENTRY_DAMAGED, 42768},
      {"mszip: block 3 missing", cab::kMszip, [](auto& v) { v.pop_back(); }, RC_OK, archiver::RC_ENTRY_DAMAGED, 65536},
      {"mszip: a block of more than 32768 bytes", cab::kMszip,
       [&](auto& v) {
         v[0] = mszip(piece(0, 40000));
         v[1] = mszip(piece(40000, 25536));
       },
       RC_CORRUPT_DATA, RC_CORRUPT_DATA, 0},
      {"stored: block 3 missing", cab::kStored, [](auto& v) { v.pop_back(); }, RC_OK, archiver::RC_ENTRY_DAMAGED,
       65536},
      // Its packed bytes are in the file, but the block is not whole there.
      {"stored: block 3 continued in a next cabinet that is not there", cab::kStored,
       [](auto& v) { v[2].unpacked = 0; }, RC_OK, archiver::RC_ENTRY_DAMAGED, 65536},
      {"mszip: block 3 continued in a next cabinet that is not there", cab::kMszip, [](auto& v) { v[2].unpacked = 0; },
       RC_OK, archiver::RC_ENTRY_DAMAGED, 65536},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<RawBlock> blocks;
    for (size_t at = 0; at < all.size(); at += 32768) {
      std::string s = piece(at, 32768);
      blocks.push_back(k.type == cab::kStored ? stored(s) : mszip(s));
    }
    ASSERT_EQ(blocks.size(), 3u);
    k.damage(blocks);
    const fs::path p = dir_ / ("d" + std::to_string(n++) + ".cab");
    write_file(p, build_cab({{k.type, blocks}}, files));
    for (bool reverse : {false, true}) {
      hOBJ reader = nullptr;
      ASSERT_EQ(open_path(p, &reader), RC_OK);
      std::vector<uint64_t> order = reverse ? std::vector<uint64_t>{2, 1} : std::vector<uint64_t>{1, 2};
      for (uint64_t id : order) {
        auto [r, data] = open_entry(reader, id);
        const std::string& want = id == 1 ? a : b;
        const size_t at = id == 1 ? 0 : a.size();
        EXPECT_EQ(r, id == 1 ? k.rc_a : k.rc_b) << id;
        if (r == RC_OK) {
          EXPECT_TRUE(data == want) << id;
        }
        if (r == archiver::RC_ENTRY_DAMAGED) {
          // The part that exists; as it was written before the damage.
          EXPECT_LE(data.size(), want.size()) << id;
          const size_t good = k.good > at ? std::min(k.good - at, data.size()) : 0;
          EXPECT_TRUE(data.compare(0, good, want, 0, good) == 0) << id;
          if (k.good >= at + want.size()) {
            EXPECT_EQ(data.size(), want.size()) << id;
          }
        }
        if (r == RC_CORRUPT_DATA) {
          EXPECT_EQ(data, "<none>") << id;
        }
      }
      if (k.rc_a != RC_OK || k.rc_b != RC_OK) {
        EXPECT_EQ(GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED), 1u);
      }
      CloseObject(reader);
    }
  }
}

// The corpus MSZIP cabinet with a block whose declared size its stream
// does not give (its checksum mended): every entry is read by the block's
// stream, staged and read in order alike; those in and after the block are
// damaged, and so is the cabinet.
TEST_F(CabPlugin, AnMszipBlockOfAnotherSizeThanItsStreamIsDecodedByItsStream) {
  const std::vector<uint8_t> cab = read_file(vxtest::corpus_dir() / "cab/gen-1-mszip.cab");
  std::map<std::string, std::string> md5s;
  for (const auto& row : vxtest::corpus_entries("cab/gen-1-mszip.cab")) md5s[row.entry] = row.md5;
  ASSERT_EQ(md5s.size(), 8u);
  cab::Cabinet parsed;
  {
    vxtest::CountingSource src(cab);
    ASSERT_EQ(cab::read_cabinet(src, &parsed), RC_OK);
  }
  const auto& blocks = parsed.folders.at(0).blocks;
  ASSERT_EQ(blocks.size(), 24u);
  auto md5 = [](const std::string& data) {
    vx::Md5 m;
    m.update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return m.hex();
  };
  struct Case {
    size_t block;
    uint16_t declared;
  } const cases[] = {{0, 1}, {9, 20000}, {23, 1}, {23, 32768}};
  read_in_order();
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE("block " + std::to_string(k.block) + " declares " + std::to_string(k.declared));
    std::vector<uint8_t> x = cab;
    const cab::BlockHeader& b = blocks[k.block];
    store_le16(x.data() + b.data_offset - 2, k.declared);
    store_le32(x.data() + b.data_offset - 8, cab::block_checksum(x.data() + b.data_offset, b.packed, k.declared));
    const uint64_t from = uint64_t{32768} * k.block;
    hOBJ reader = nullptr;
    ASSERT_EQ(open_bytes(x, &reader, ".cab", "m" + std::to_string(n++) + ".cab"), RC_OK);
    EXPECT_EQ(GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED), 0u);  // nothing decoded yet
    uint64_t id = 0;
    while (archiver::Next(reader, &id, id) == RC_OK) {
      SetQwordProperty(reader, PROP_CURRENT_ENTRY, id);
      const std::string name = prop_string(reader, PROP_NAME);
      SetQwordProperty(reader, PROP_CURRENT_ENTRY, id);
      const uint64_t size = GetQwordProperty(reader, PROP_SIZE);
      SCOPED_TRACE(name);
      uint64_t offset = 0;
      for (const cab::FileRecord& f : parsed.files)
        if (f.name == name) offset = f.offset;
      const bool touched = size && offset + size > from;
      const auto [staged_rc, staged] = open_entry(reader, id);
      EXPECT_EQ(staged_rc, touched ? archiver::RC_ENTRY_DAMAGED : RC_OK);
      EXPECT_EQ(md5(staged), md5s[name]);
      const InOrder streamed = open_in_order(reader, id);
      EXPECT_EQ(streamed.opened, RC_OK);
      EXPECT_EQ(streamed.end, touched ? RC_CORRUPT_DATA : RC_END_OF_DATA);
      EXPECT_EQ(md5(streamed.data), md5s[name]);
    }
    EXPECT_EQ(GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED), 1u);
    CloseObject(reader);
  }
}

// Archivers read a cabinet whatever its version field gives: so does the
// reader, every entry whole, and the cabinet is damaged.
TEST_F(CabPlugin, ACabinetOfAnotherVersionIsReadWholeAndDamaged) {
  const std::vector<uint8_t> cab = stored_cab({{"a.txt", "some text"}, {"eicar.com", vxtest::cabinet::eicar()}});
  int n = 0;
  for (uint16_t version : {0x0103, 0x0102, 0x0104, 0x0203, 0x0000}) {
    SCOPED_TRACE(version);
    std::vector<uint8_t> x = cab;
    store_le16(x.data() + 24, version);
    hOBJ reader = nullptr;
    ASSERT_EQ(open_bytes(x, &reader, ".cab", "v" + std::to_string(n++) + ".cab"), RC_OK);
    EXPECT_EQ(GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED), version == cab::kVersion ? 0u : 1u);
    EXPECT_TRUE(gives(open_entry(reader, 1), RC_OK, "some text"));
    EXPECT_TRUE(gives(open_entry(reader, 2), RC_OK, vxtest::cabinet::eicar()));
    CloseObject(reader);
  }
}

// The bytes after each member's declared size are searched for another
// cabinet once per opened set: when the set is opened from the cabinet that
// holds its first entry, as it opens; from a later member, when its damage
// is first asked (a scan that leaves that member to the set's first never
// asks).  Each piece searched is a progress tick to the opened stream, as
// the decoders' reads are, and an answer RC_STOP stops the search at once.
TEST_F(CabPlugin, TheTailsOfASetAreSearchedOnceAndStopWhenTold) {
  std::string tail(4 * cab::kTailPiece + 1000, 'M');
  for (size_t k = 1; k < tail.size(); k += 2) tail[k] = 'x';
  const std::vector<uint8_t> appended = stored_cab({{"hidden", "more"}});
  for (const bool another : {false, true}) {
    const fs::path set = dir_ / (another ? "appended" : "tails");
    std::vector<std::vector<uint8_t>> members = {stored_cab({{"a", "AAA"}}, 2, "", "two.cab"),
                                                 stored_cab({{"b", "BB"}}, 3, "one.cab", "three.cab"),
                                                 stored_cab({{"c", "C"}}, 1, "two.cab")};
    for (auto& m : members) m.insert(m.end(), tail.begin(), tail.end());
    if (another) members[2].insert(members[2].end(), appended.begin(), appended.end());
    const char* names[] = {"one.cab", "two.cab", "three.cab"};
    for (size_t k = 0; k < 3; ++k) write_file(set / names[k], members[k]);
    // Opens `name`, counting the ticks; the answer is RC_STOP at tick
    // `stop_at` (0: never).  close() closes the reader and the file.
    uint64_t ticks = 0, stop_at = 0;
    hOBJ file = nullptr;
    auto open = [&](const char* name, hOBJ* reader) {
      *reader = nullptr;
      rc_t r = k_.open_file(nullptr, (set / name).string(), io::ACCESS_READ, io::OPEN_EXISTING_READ, &file);
      if (failed(r)) return r;
      k_.subscribe(file, MSG_CLASS_PROGRESS, [&](hOBJ, uint32_t, uint32_t id, hOBJ, void*, uint32_t*) -> rc_t {
        if (id != MSG_PROGRESS_TICK) return RC_OK;
        return ++ticks == stop_at ? RC_STOP : RC_OK;
      });
      return k_.detect(file, IID_MINIARCHIVER, reader);
    };
    auto close = [&](hOBJ reader) {
      if (reader) CloseObject(reader);
      CloseObject(file);
      file = nullptr;
    };
    SCOPED_TRACE(another ? "a cabinet appended to the last member" : "other bytes only");
    // From the first cabinet: every tail as the set opens, once.
    hOBJ reader = nullptr;
    ASSERT_EQ(open("one.cab", &reader), RC_OK);
    const uint64_t pieces = ticks;
    EXPECT_GE(pieces, 3 * (tail.size() / cab::kTailPiece));
    EXPECT_LE(pieces, 3 * (tail.size() / cab::kTailPiece + 1) + 1);
    EXPECT_EQ(GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED), another ? 1u : 0u);
    EXPECT_EQ(GetDwordProperty(reader, PROP_IO_FLAGS), 1u);  // a set
    EXPECT_EQ(ticks, pieces);
    close(reader);
    // From a later member: nothing as it opens or names the volumes, all of
    // it once the damage is asked.
    for (const char* later : {"two.cab", "three.cab"}) {
      SCOPED_TRACE(later);
      ticks = 0;
      ASSERT_EQ(open(later, &reader), RC_OK);
      EXPECT_EQ(prop_string(reader, PROP_ENTRY_VOLUME_NAME), "one.cab");
      EXPECT_EQ(ticks, 0u);
      EXPECT_EQ(GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED), another ? 1u : 0u);
      EXPECT_EQ(ticks, pieces);
      EXPECT_EQ(GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED), another ? 1u : 0u);
      EXPECT_EQ(ticks, pieces);
      close(reader);
    }
    // Stopped as the set opens: the opening fails at that tick.
    ticks = 0;
    stop_at = 3;
    EXPECT_EQ(open("one.cab", &reader), RC_STOP);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(ticks, 3u);
    close(reader);
    // Stopped as the damage is asked: that read fails, and the next one
    // searches what was left.
    ticks = 0;
    ASSERT_EQ(open("two.cab", &reader), RC_OK);
    uint32_t damaged = 7, got = 0;
    EXPECT_EQ(GetProperty(reader, &got, PROP_ARCHIVE_DAMAGED, &damaged, 4), RC_STOP);
    EXPECT_EQ(ticks, 3u);
    stop_at = 0;
    EXPECT_EQ(GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED), another ? 1u : 0u);
    EXPECT_EQ(ticks, 3 + pieces);
    close(reader);
  }
}

// What a reader of a set answers, in the order a scan asks: which file
// holds the first entry (the engine's one question of a later member), the
// fingerprint, then every entry (name, size, the file that holds it, its
// bytes and the result of opening it), then the damage flag and the flags
// word.
std::string answers(hOBJ reader, const std::function<std::pair<rc_t, std::string>(hOBJ, uint64_t)>& open) {
  std::ostringstream out;
  SetQwordProperty(reader, PROP_CURRENT_ENTRY, 1);
  out << "first entry in " << prop_string(reader, PROP_ENTRY_VOLUME_NAME) << "\n";
  out << "fingerprint " << std::hex << GetQwordProperty(reader, PROP_ARCHIVE_FINGERPRINT) << std::dec << "\n";
  for (uint64_t prev = 0, id = 0; archiver::Next(reader, &id, prev) == RC_OK; prev = id) {
    SetQwordProperty(reader, PROP_CURRENT_ENTRY, id);
    out << id << " " << prop_string(reader, PROP_NAME);
    SetQwordProperty(reader, PROP_CURRENT_ENTRY, id);
    out << " " << GetQwordProperty(reader, PROP_SIZE);
    SetQwordProperty(reader, PROP_CURRENT_ENTRY, id);
    const auto [r, bytes] = open(reader, id);
    out << " in " << prop_string(reader, PROP_ENTRY_VOLUME_NAME) << ": " << r << " " << bytes << "\n";
  }
  out << "damaged " << GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED) << " flags "
      << GetDwordProperty(reader, PROP_IO_FLAGS) << "\n";
  return out.str();
}

// A member of a set that the process has read whole, opened later, answers
// what a reading from that member alone answers (the same member opened
// first in a directory of its own): the file that holds the first entry,
// at once, and everything else once the set is read.  Where each member
// names its neighbours by the names under which they were opened and the
// first names no previous cabinet, the first answer costs no opening of
// another member; sets that do not read alike from each member, the
// member that holds the first entry, and a member changed since the set
// was read are read afresh, and a reading afresh that does not read alike
// drops what was kept of its members.
TEST_F(CabPlugin, AMemberOfASetReadBeforeAnswersAsAFreshReadingOfIt) {
  using Case = vxtest::SetRecallCase;
  using Files = Case::Files;
  // Member k of four, "set-k.cab", holding file fk; `flags` and the names of
  // its neighbours as given.
  auto member = [](int k, uint16_t flags, const std::string& prev, const std::string& next) {
    return stored_cab({{"f" + std::to_string(k), "member " + std::to_string(k) + "\n"}}, flags, prev, next);
  };
  auto sound = [&] {
    return Files{{"set-1.cab", member(1, 2, "", "set-2.cab")},
                 {"set-2.cab", member(2, 3, "set-1.cab", "set-3.cab")},
                 {"set-3.cab", member(3, 3, "set-2.cab", "set-4.cab")},
                 {"set-4.cab", member(4, 1, "set-3.cab", "")}};
  };
  // Each set is read from set-1.cab first.
  const std::string first = "set-1.cab";
  const std::vector<std::string> in_turn = {"set-2.cab", "set-3.cab", "set-4.cab", "set-1.cab"};
  std::vector<Case> cases;
  cases.push_back({"a set that reads alike from each member",
                   sound(),
                   first,
                   {},
                   in_turn,
                   {"set-2.cab", "set-3.cab", "set-4.cab"}});
  {
    Files f = sound();
    f["set-1.cab"] = member(1, 3, "gone.cab", "set-2.cab");
    cases.push_back({"the first cabinet names a previous one that is not there", f, first, {}, in_turn, {}});
  }
  {
    Files f = sound();
    f["set-2.cab"] = member(2, 3, "set-1.cab", "SET-3.CAB");
    cases.push_back({"a cabinet names the next in another case", f, first, {}, in_turn, {}});
  }
  {
    Files f = sound();
    f["set-3.cab"] = member(3, 3, "set-1.cab", "set-4.cab");
    cases.push_back({"a cabinet names another previous one than the one that names it", f, first, {}, in_turn, {}});
  }
  {
    Files f = sound();
    f["set-1.cab"] = stored_cab({}, 2, "", "set-2.cab");
    cases.push_back({"the first cabinet holds no file: the second holds the first entry",
                     f,
                     first,
                     {},
                     in_turn,
                     {"set-3.cab", "set-4.cab", "set-1.cab"}});
  }
  // set-3.cab no longer reads as it did: read afresh, which leaves set-4.cab
  // to a set of its own with it and drops the set kept.
  cases.push_back({"a member changed after the set was read names a previous one that is not there",
                   sound(),
                   first,
                   Files{{"set-3.cab", member(3, 3, "gone.cab", "set-4.cab")}},
                   {"set-3.cab", "set-4.cab", "set-2.cab", "set-1.cab"},
                   {}});

  // Opens `path`, hands the reader to `ask` and closes both.
  auto with_reader = [&](const fs::path& path, const std::function<void(hOBJ)>& ask) {
    hOBJ reader = nullptr;
    ASSERT_EQ(open_path(path, &reader), RC_OK) << path;
    ask(reader);
    CloseObject(reader);
    CloseObject(file_);
    file_ = nullptr;
  };
  auto open = [this](hOBJ reader, uint64_t id) {
    return open_entry(reader, id);
  };
  int n = 0;
  for (const Case& c : cases)
    vxtest::check_set_recall(dir_ / ("case-" + std::to_string(++n)), c, with_reader,
                             [&](hOBJ reader) { return answers(reader, open); });
}

// The fingerprint is the MD5 of the opened volume's records, its two halves
// folded into one number; PROP_PATH answers an empty string (the stored
// name carries any path).
TEST_F(CabPlugin, FingerprintOfTheOpenedVolumeAndAnEmptyPath) {
  write_file(dir_ / "one.cab", stored_cab({{"a", "AAA"}}, 2, "", "two.cab"));
  write_file(dir_ / "two.cab", stored_cab({{"dir\\b", "BB"}}, 1, "one.cab"));
  auto expected = [](const fs::path& first, const std::string& first_name, const fs::path& second, size_t v) {
    std::map<std::string, std::vector<uint8_t>> files{{"one.cab", read_file(first)}, {"two.cab", read_file(second)}};
    struct Bytes final : cab::Source {
      std::vector<uint8_t> b;
      int32_t read_at(uint64_t off, uint8_t* buf, uint32_t n, uint32_t* got) override {
        *got = off < b.size() ? static_cast<uint32_t>(std::min<uint64_t>(n, b.size() - off)) : 0;
        if (*got) std::memcpy(buf, b.data() + off, *got);
        return *got == n ? RC_OK : RC_END_OF_DATA;
      }
      int32_t size(uint64_t* out) override {
        *out = b.size();
        return RC_OK;
      }
    };
    cab::Opener opener = [&](const std::string& name, std::unique_ptr<cab::Source>* out) -> int32_t {
      auto s = std::make_unique<Bytes>();
      s->b = files.at(name);
      *out = std::move(s);
      return RC_OK;
    };
    Bytes src;
    src.b = files.at(first_name);
    cab::Archive a;
    EXPECT_EQ(a.open(src, first_name, &opener), RC_OK);
    EXPECT_EQ(a.volumes().size(), 2u);
    std::vector<uint8_t> bytes = a.fingerprint_data(v);
    vx::Md5 m;
    m.update(bytes.data(), bytes.size());
    std::string hex = m.hex();
    uint64_t fp = 0;
    for (int i = 0; i < 8; ++i) {
      auto byte = [&](int k) {
        return static_cast<uint64_t>(std::stoul(hex.substr(2 * k, 2), nullptr, 16));
      };
      fp |= (byte(i) ^ byte(i + 8)) << (8 * i);
    }
    return fp;
  };
  const uint64_t first = expected(dir_ / "one.cab", "one.cab", dir_ / "two.cab", 0);
  const uint64_t second = expected(dir_ / "one.cab", "two.cab", dir_ / "two.cab", 1);
  EXPECT_NE(first, second);
  struct Case {
    const char* start;
    uint64_t fingerprint;
  };
  for (const Case& k : {Case{"one.cab", first}, Case{"two.cab", second}}) {
    SCOPED_TRACE(k.start);
    hOBJ reader = nullptr;
    ASSERT_EQ(open_path(dir_ / k.start, &reader), RC_OK);
    EXPECT_EQ(GetQwordProperty(reader, PROP_ARCHIVE_FINGERPRINT), k.fingerprint);
    for (uint64_t id = 1; id <= 2; ++id) {
      SetQwordProperty(reader, PROP_CURRENT_ENTRY, id);
      EXPECT_EQ(prop_string(reader, PROP_PATH), "") << id;
    }
    uint32_t size = 0;
    EXPECT_EQ(GetProperty(reader, &size, PROP_PATH, nullptr, 0), RC_OK);
    EXPECT_EQ(size, 260u);
    CloseObject(reader);
  }
}

// Every corpus cabinet, the hostile ones as they are and the others cut
// short and with bits changed, through the kernel's decoders: every entry
// ends with a result, a whole one is exactly its size, a damaged one no
// longer, and a failure hands out no stream.  A requester that reads the
// entries in order gets produced streams with the same bytes, whose ends
// give the same verdicts, and the archive is marked damaged alike.
TEST_F(CabPlugin, CutChangedAndHostileCabinetsEndCleanlyThroughTheDecoders) {
  auto rep = k_.load_module((fs::path(VX_PLUGIN_DIR) / "lzx.vxm").string());
  ASSERT_TRUE(rep.ok()) << rep.error;
  std::map<std::string, bool> archives;  // archive -> hostile
  for (const auto& row : vxtest::corpus_entries("cab/")) archives[row.archive] |= row.peer == "peer-failed";
  std::mt19937 rng(11);
  int n = 0, opened = 0;
  auto check = [&](const std::vector<uint8_t>& bytes, const std::string& what) {
    const fs::path p = dir_ / ("v" + std::to_string(n++) + ".cab");
    write_file(p, bytes);
    hOBJ reader = nullptr;
    rc_t r = open_path(p, &reader);
    if (failed(r) || !reader) {
      if (file_) CloseObject(file_);
      file_ = nullptr;
      fs::remove(p);
      return;
    }
    ++opened;
    std::vector<std::pair<rc_t, std::string>> staged;
    uint64_t id = 0;
    for (int k = 0; k < 64 && archiver::Next(reader, &id, id) == RC_OK; ++k) {
      const uint64_t size = GetQwordProperty(reader, PROP_SIZE);
      auto [rc, data] = open_entry(reader, id);
      if (rc == RC_OK) {
        EXPECT_EQ(data.size(), size) << what << " entry " << id;
      } else if (rc == archiver::RC_ENTRY_DAMAGED) {
        EXPECT_LE(data.size(), size) << what << " entry " << id;
      } else {
        EXPECT_TRUE(failed(rc)) << what << " entry " << id << ": " << rc;
        EXPECT_EQ(data, "<none>") << what << " entry " << id;
      }
      staged.emplace_back(rc, data);
    }
    const uint32_t staged_damaged = GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED);
    const hOBJ staged_file = file_;
    hOBJ in_order = nullptr;
    if (open_path(p, &in_order) == RC_OK) {
      read_in_order();
      for (size_t k = 0; k < staged.size(); ++k) {
        const auto& [rc, data] = staged[k];
        const InOrder o = open_in_order(in_order, k + 1);
        if (o.data == "<none>") {
          EXPECT_EQ(o.opened, rc) << what << " entry " << k + 1;
          continue;
        }
        EXPECT_EQ(o.opened, RC_OK) << what << " entry " << k + 1;
        EXPECT_TRUE(o.produced) << what << " entry " << k + 1;
        if (failed(rc)) {
          EXPECT_TRUE(failed(o.end)) << what << " entry " << k + 1 << ": " << o.end;
          EXPECT_EQ(o.data, "") << what << " entry " << k + 1;
        } else {
          EXPECT_EQ(o.end, rc == RC_OK ? RC_END_OF_DATA : RC_CORRUPT_DATA) << what << " entry " << k + 1;
          EXPECT_EQ(o.data, data) << what << " entry " << k + 1;
        }
      }
      EXPECT_EQ(GetDwordProperty(in_order, PROP_ARCHIVE_DAMAGED), staged_damaged) << what;
      CloseObject(file_);
    } else {
      ADD_FAILURE() << what << ": opened once only";
    }
    CloseObject(staged_file);  // the reader with it
    file_ = nullptr;
    fs::remove(p);
  };
  for (const auto& [archive, hostile] : archives) {
    std::vector<uint8_t> bytes = read_file(vxtest::corpus_dir() / archive);
    if (hostile) {
      check(bytes, archive);
      continue;
    }
    if (bytes.size() > 200000) bytes.resize(200000);
    for (size_t cut : {size_t{44}, bytes.size() / 3, bytes.size() / 2, bytes.size() - 1})
      if (cut < bytes.size())
        check(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut)),
              archive + " cut at " + std::to_string(cut));
    for (int round = 0; round < 6 && bytes.size() > 36; ++round) {
      std::vector<uint8_t> b = bytes;
      for (int k = 0; k < 3; ++k) b[36 + rng() % (b.size() - 36)] ^= static_cast<uint8_t>(1u << (rng() % 8));
      check(b, archive + " changed, round " + std::to_string(round));
    }
  }
  EXPECT_GT(opened, 100);
}

// Where the decoded bytes cannot be kept (no temporary file can be made),
// opening an entry fails with that failure and hands out no stream: nothing
// is reported whole, or damaged, that was not copied.
TEST_F(CabPlugin, CopyFailuresAreReportedAndGiveNoStream) {
  const std::string a = text_of(5000, 14), b = text_of(7000, 15);
  write_file(dir_ / "s.cab", stored_cab({{"a", a}, {"b", b}}));
  write_file(dir_ / "m.cab",
             build_cab({{cab::kMszip, {{mszip_bytes(a + b), static_cast<uint16_t>(a.size() + b.size())}}}},
                       {{"a", static_cast<uint32_t>(a.size()), 0, 0},
                        {"b", static_cast<uint32_t>(b.size()), static_cast<uint32_t>(a.size()), 0}}));
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  for (const char* name : {"s.cab", "m.cab"}) {
    SCOPED_TRACE(name);
    hOBJ reader = nullptr;
    ASSERT_EQ(open_path(dir_ / name, &reader), RC_OK);
    // Temporary streams in files only, where none can be made.
    ASSERT_EQ(setenv("TMPDIR", (dir_ / "missing" / "dir").c_str(), 1), 0);
    ASSERT_EQ(setenv("VX_TEMP_MEMORY_LIMIT", "0", 1), 0);
    auto [r, data] = open_entry(reader, 2);
    unsetenv("VX_TEMP_MEMORY_LIMIT");
    if (old) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_TRUE(failed(r)) << r;
    EXPECT_NE(r, RC_CORRUPT_DATA);  // not taken for damage
    EXPECT_EQ(data, "<none>");
    // Another reader of the same file, with temporary files again: whole.
    hOBJ again = nullptr;
    ASSERT_EQ(open_path(dir_ / name, &again), RC_OK);
    EXPECT_TRUE(gives(open_entry(again, 2), RC_OK, b));
    EXPECT_TRUE(gives(open_entry(again, 1), RC_OK, a));
  }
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
  // The peers' cabinet in these is not looked for: it does not start the
  // file (in search_tricky1.cab, "MSCFMSCF", it starts 4 bytes in, behind a
  // header of version 0 that is read as a damaged cabinet instead).
  const std::set<std::string> undetected = {"cab/cabextract/search.cab", "cab/libmspack/search_basic.cab",
                                            "cab/libmspack/search_tricky1.cab"};
  int n = 0, checked = 0;
  for (const auto& [archive, expected] : want) {
    SCOPED_TRACE(archive);
    fs::path out = dir_ / ("x" + std::to_string(n++));
    std::string text;
    int st =
        run(tool() + " extract " + quote((vxtest::corpus_dir() / archive).string()) + " " + quote(out.string()), &text);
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
  ASSERT_EQ(run("cd " + quote((dir_ / "in").string()) + " && gcab -cz ../src.cab a.txt b.txt c.txt", &text), 0) << text;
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
    ASSERT_EQ(
        run(tool() + " rebuild " + quote((vxtest::corpus_dir() / archive).string()) + " " + quote(out.string()), &text),
        0)
        << archive << ": " << text;
    EXPECT_EQ(run("cabextract -t " + quote(out.string()), &text), 0) << archive << ": " << text;
    std::string a, b;
    run(tool() + " extract -o " + quote((vxtest::corpus_dir() / archive).string()) + " " +
            quote((dir_ / "e1").string()),
        &a);
    run(tool() + " extract -o " + quote(out.string()) + " " + quote((dir_ / "e2").string()), &b);
    EXPECT_EQ(extracted(a), extracted(b)) << archive;
    EXPECT_FALSE(extracted(a).empty());
  }
}

}  // namespace
