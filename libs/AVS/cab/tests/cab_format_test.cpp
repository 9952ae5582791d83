// Tests of the cabinet core: the corpus of real cabinets (sets included),
// hostile and damaged cabinets, cabinets made here by hand and by gcab, and
// rebuilt cabinets checked by cabextract.
#include <gtest/gtest.h>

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
#include <set>
#include <string>
#include <vector>

#include "vx/cab_format.h"
#include "vx/cab_set_memory.h"
#include "vx/coding.h"
#include "vx/lzx_core.h"
#include "vx/md5.h"
#include "vxtest/corpus.h"
#include "vxtest/files.h"
#include "vxtest/tails.h"

namespace {

using namespace vx::cab;
namespace fs = std::filesystem;

std::string md5_hex(const std::vector<uint8_t>& data) {
  vx::Md5 m;
  m.update(data.data(), data.size());
  return m.hex();
}

using vxtest::read_file;
using vxtest::write_file;

// A cabinet file held in memory; counts its reads.
class VecSource final : public Source {
 public:
  explicit VecSource(std::vector<uint8_t> d, uint64_t read_limit = UINT64_MAX) : d_(std::move(d)), limit_(read_limit) {}
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override {
    *got = 0;
    if (++reads_ > limit_) return kOutsideObject;
    if (offset >= d_.size()) return kEndOfData;
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, d_.size() - offset));
    std::memcpy(buf, d_.data() + offset, n);
    *got = static_cast<uint32_t>(n);
    return n < size ? kEndOfData : kOk;
  }
  int32_t size(uint64_t* out) override {
    *out = d_.size();
    return kOk;
  }
  uint64_t reads() const { return reads_; }

 private:
  std::vector<uint8_t> d_;
  uint64_t limit_;
  uint64_t reads_ = 0;
};

// Opens set members from a directory, recording the names asked for.
struct DirOpener {
  fs::path dir;
  std::vector<std::string> asked;
  Opener fn() {
    return [this](const std::string& name, std::unique_ptr<Source>* out) -> int32_t {
      asked.push_back(name);
      fs::path p = dir / name;
      if (!fs::exists(p)) {
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(dir, ec))
          if (same_member_name(f.path().filename().string(), name)) p = f.path();
      }
      if (!fs::is_regular_file(p)) return kOpenFailed;
      *out = std::make_unique<VecSource>(read_file(p));
      return kOk;
    };
  }
};

// Opens set members from a map of names to contents.
Opener map_opener(const std::map<std::string, std::vector<uint8_t>>& files, std::vector<std::string>* asked) {
  return [&files, asked](const std::string& name, std::unique_ptr<Source>* out) -> int32_t {
    asked->push_back(name);
    auto it = files.find(name);
    if (it == files.end()) return kOpenFailed;
    *out = std::make_unique<VecSource>(it->second);
    return kOk;
  };
}

// LZX folders through the kernel's decoder core, as the plug-in has them
// decoded by the kernel's decoder object.
class LzxBlocks final : public BlockDecoder {
 public:
  int32_t init(uint32_t bits) {
    int32_t r = dec_.init(bits);
    if (r < 0) return r;
    window_.assign(dec_.window_size(), 0);
    return kOk;
  }
  int32_t decode(const uint8_t* in, uint32_t in_len, uint32_t out_len, vx::codec::Sink& out) override {
    uint8_t frame[vx::lzx::kFrameSize];
    int32_t r = dec_.decode_block(in, in_len, window_.data(), &pos_, out_len, frame);
    if (r < 0) return r;
    return out.write(frame, out_len);
  }

 private:
  vx::lzx::Decoder dec_;
  std::vector<uint8_t> window_;
  uint32_t pos_ = 0;
};

int32_t with_lzx(uint16_t type, std::unique_ptr<BlockDecoder>* out) {
  if ((type & 15) != kLzx) return make_builtin_decoder(type, out);
  auto d = std::make_unique<LzxBlocks>();
  int32_t r = d->init((type & 0x1f00u) >> 8);
  if (r < 0) return r;
  *out = std::move(d);
  return kOk;
}

struct Extracted {
  int32_t rc;
  std::vector<uint8_t> data;
};

// A cabinet opened over `bytes` as `name`, without neighbours, its folders
// extracted into memory; `rc` is the open's code.
struct OpenCab {
  explicit OpenCab(std::vector<uint8_t> bytes, const std::string& name = "x.cab")
      : src(std::move(bytes)), rc(ar.open(src, name, nullptr)), ex(ar, store, nullptr) {}
  VecSource src;
  Archive ar;
  int32_t rc;
  MemoryFolderStore store;
  Extractor ex;
};

// Extracts every listed entry in order.
std::vector<Extracted> extract_all(const Archive& a, Extractor& ex, size_t limit = SIZE_MAX) {
  std::vector<Extracted> out;
  for (size_t k = 0; k < a.entries().size() && k < limit; ++k) {
    Extracted e;
    vx::codec::VectorSink sink(e.data);
    e.rc = ex.extract(k, sink);
    out.push_back(std::move(e));
  }
  return out;
}

// Every listed entry of `o` extracted whole, as `want` holds them in order.
void expect_whole(OpenCab& o, const std::vector<std::vector<uint8_t>>& want) {
  const auto out = extract_all(o.ar, o.ex);
  ASSERT_EQ(out.size(), want.size());
  for (size_t k = 0; k < out.size(); ++k) {
    EXPECT_EQ(out[k].rc, kOk) << k;
    EXPECT_EQ(out[k].data, want[k]) << k;
  }
}

// ------------------------------------------------------------ cabinet maker

struct MakeFile {
  std::string name;
  std::vector<uint8_t> data;
  uint16_t folder = 0;
};

// A cabinet of stored folders: each folder's data in blocks of `block` bytes
// with checksums.  Files are listed in the order given; their folder
// offsets follow one another within each folder.
std::vector<uint8_t> make_stored_cab(const std::vector<MakeFile>& files, uint16_t folders, uint32_t block = 32768,
                                     uint16_t flags = 0, const std::string& prev = "", const std::string& next = "") {
  std::vector<std::vector<uint8_t>> fdata(folders);
  std::vector<uint8_t> recs;
  for (const MakeFile& f : files) {
    uint8_t r[16] = {};
    vx::store_le32(r, static_cast<uint32_t>(f.data.size()));
    vx::store_le32(r + 4, static_cast<uint32_t>(f.folder < folders ? fdata[f.folder].size() : 0));
    vx::store_le16(r + 8, f.folder);
    vx::store_le16(r + 14, 0x20);
    recs.insert(recs.end(), r, r + 16);
    recs.insert(recs.end(), f.name.begin(), f.name.end());
    recs.push_back(0);
    if (f.folder < folders) fdata[f.folder].insert(fdata[f.folder].end(), f.data.begin(), f.data.end());
  }
  std::vector<uint8_t> names;
  if (flags & kFlagPrevious) {
    names.insert(names.end(), prev.begin(), prev.end());
    names.push_back(0);
    names.push_back(0);
  }
  if (flags & kFlagNext) {
    names.insert(names.end(), next.begin(), next.end());
    names.push_back(0);
    names.push_back(0);
  }
  const uint32_t files_at = static_cast<uint32_t>(36 + names.size() + 8 * folders);
  uint32_t data_at = static_cast<uint32_t>(files_at + recs.size());
  std::vector<uint8_t> out(36, 0);
  std::memcpy(out.data(), "MSCF", 4);
  vx::store_le32(out.data() + 16, files_at);
  vx::store_le16(out.data() + 24, 0x0103);
  vx::store_le16(out.data() + 26, folders);
  vx::store_le16(out.data() + 28, static_cast<uint16_t>(files.size()));
  vx::store_le16(out.data() + 30, flags);
  out.insert(out.end(), names.begin(), names.end());
  std::vector<uint8_t> blocks;
  for (uint16_t k = 0; k < folders; ++k) {
    const auto& d = fdata[k];
    uint16_t count = 0;
    const uint32_t first = data_at + static_cast<uint32_t>(blocks.size());
    for (size_t at = 0; at < d.size() || (at == 0 && d.empty()); at += block) {
      auto n = static_cast<uint16_t>(std::min<size_t>(block, d.size() - at));
      uint8_t bh[8];
      vx::store_le32(bh, block_checksum(d.data() + at, n, n));
      vx::store_le16(bh + 4, n);
      vx::store_le16(bh + 6, n);
      blocks.insert(blocks.end(), bh, bh + 8);
      blocks.insert(blocks.end(), d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
      ++count;
      if (d.empty()) break;
    }
    uint8_t fr[8];
    vx::store_le32(fr, first);
    vx::store_le16(fr + 4, count);
    vx::store_le16(fr + 6, kStored);
    out.insert(out.end(), fr, fr + 8);
  }
  out.insert(out.end(), recs.begin(), recs.end());
  out.insert(out.end(), blocks.begin(), blocks.end());
  vx::store_le32(out.data() + 8, static_cast<uint32_t>(out.size()));
  return out;
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng() % 7 + 'a');  // compressible, not trivial
  return v;
}

using Files = std::map<std::string, std::vector<uint8_t>>;

// A set of two stored cabinets that name each other, one.cab holding
// pattern(10, 1) as "a" and two.cab pattern(10, 2) as "b", changed by
// `change`, opened from `opened` with the other found beside it.
struct SetOfTwo {
  SetOfTwo(const std::function<void(Files&)>& change, const std::string& opened) {
    files["one.cab"] = make_stored_cab({{"a", pattern(10, 1)}}, 1, 32768, kFlagNext, "", "two.cab");
    files["two.cab"] = make_stored_cab({{"b", pattern(10, 2)}}, 1, 32768, kFlagPrevious, "one.cab");
    change(files);
    opener = map_opener(files, &asked);
    src = std::make_unique<VecSource>(files[opened]);
    rc = arc.open(*src, opened, &opener, true);
  }
  Files files;
  std::vector<std::string> asked;
  Opener opener;
  std::unique_ptr<VecSource> src;
  Archive arc;
  int32_t rc = kOk;
};

int run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

using vxtest::TempDir;

// ------------------------------------------------------------------ corpus

bool folder_is_lzx(const Archive& a, const Entry& e) {
  const auto& folders = a.volumes()[e.volume].cab.folders;
  return e.folder < folders.size() && folders[e.folder].method() == kLzx;
}

TEST(CabCorpus, CabinetsWithKnownContentExtractToTheirSizesAndMd5s) {
  std::map<std::string, std::multiset<std::pair<uint64_t, std::string>>> expected;
  for (const auto& row : vxtest::corpus_entries("cab/"))
    if (row.peer == "ok") expected[row.archive].insert({row.size, row.md5});
  ASSERT_GE(expected.size(), 31u);
  size_t checked = 0, lzx_entries = 0;
  for (const auto& [archive, want] : expected) {
    SCOPED_TRACE(archive);
    const fs::path path = vxtest::corpus_dir() / archive;
    VecSource src(read_file(path));
    if (archive == "cab/cabextract/search.cab" || archive == "cab/libmspack/search_basic.cab") {
      // A cabinet that does not start the file is not looked for.
      EXPECT_FALSE(detect(src));
      continue;
    }
    if (archive == "cab/libmspack/search_tricky1.cab") {
      // "MSCFMSCF": the header at the start gives version 0 and counts no
      // folder; read so, it is damaged.  The peers take the cabinet 4 bytes
      // in, which is not looked for.
      EXPECT_TRUE(detect(src));
      Archive a;
      ASSERT_EQ(a.open(src, path.filename().string(), nullptr), kOk);
      EXPECT_TRUE(a.other_version());
      continue;
    }
    ASSERT_TRUE(detect(src));
    DirOpener dir{path.parent_path(), {}};
    Opener opener = dir.fn();
    Archive a;
    ASSERT_EQ(a.open(src, path.filename().string(), &opener), kOk);
    MemoryFolderStore store;
    // Without an LZX decoder, the core answers LZX folders with kUnknownMethod.
    Extractor plain(a, store, nullptr);
    for (size_t k = 0; k < a.entries().size(); ++k) {
      if (!folder_is_lzx(a, a.entries()[k])) continue;
      std::vector<uint8_t> none;
      vx::codec::VectorSink sink(none);
      EXPECT_EQ(plain.extract(k, sink), kUnknownMethod);
      ++lzx_entries;
    }
    MemoryFolderStore store2;
    Extractor ex(a, store2, with_lzx);
    std::multiset<std::pair<uint64_t, std::string>> got;
    auto all = extract_all(a, ex);
    for (size_t k = 0; k < all.size(); ++k) {
      EXPECT_EQ(all[k].rc, kOk) << a.entries()[k].rec.name;
      got.insert({all[k].data.size(), md5_hex(all[k].data)});
    }
    // The peer writes entries whose names clean to one path only once.
    EXPECT_GE(got.size(), want.size());
    EXPECT_EQ(std::set(got.begin(), got.end()), std::set(want.begin(), want.end()));
    ++checked;
  }
  EXPECT_EQ(checked, 28u);
  EXPECT_GT(lzx_entries, 0u);
}

TEST(CabCorpus, ASetOpenedFromALaterMemberListsTheSameEntries) {
  const fs::path dir = vxtest::corpus_dir() / "cab/cabextract";
  std::vector<std::vector<std::string>> listings;
  for (const char* member : {"split-1.cab", "split-3.cab", "split-5.cab"}) {
    VecSource src(read_file(dir / member));
    DirOpener d{dir, {}};
    Opener opener = d.fn();
    Archive a;
    ASSERT_EQ(a.open(src, member, &opener), kOk) << member;
    EXPECT_EQ(a.volumes().size(), 5u) << member;
    EXPECT_FALSE(a.incomplete());
    std::vector<std::string> names;
    MemoryFolderStore store;
    Extractor ex(a, store, nullptr);
    auto all = extract_all(a, ex);
    for (size_t k = 0; k < all.size(); ++k) {
      EXPECT_EQ(all[k].rc, kOk) << member << " " << k;
      names.push_back(a.entries()[k].rec.name + "/" + md5_hex(all[k].data));
    }
    listings.push_back(names);
  }
  EXPECT_EQ(listings[0].size(), 6u);
  EXPECT_EQ(listings[0], listings[1]);
  EXPECT_EQ(listings[0], listings[2]);
}

TEST(CabCorpus, ASetWithAMissingMemberListsWhatItHas) {
  // Only the first two members: the entry continued into the third is not listed.
  const fs::path dir = vxtest::corpus_dir() / "cab/cabextract";
  std::map<std::string, std::vector<uint8_t>> files{{"Split-2.CAB", read_file(dir / "split-2.cab")}};
  std::vector<std::string> asked;
  Opener opener = map_opener(files, &asked);
  VecSource src(read_file(dir / "split-1.cab"));
  Archive a;
  ASSERT_EQ(a.open(src, "split-1.cab", &opener), kOk);
  EXPECT_EQ(a.volumes().size(), 2u);
  EXPECT_TRUE(a.incomplete());
  MemoryFolderStore store;
  Extractor ex(a, store, nullptr);
  for (const auto& e : extract_all(a, ex)) EXPECT_EQ(e.rc, kOk);
  EXPECT_EQ(asked, (std::vector<std::string>{"Split-2.CAB", "Split-3.CAB"}));
}

// Every hostile cabinet of the corpus, and every corpus cabinet cut short
// and with bytes changed, ends with a result: no crash, no endless loop, no
// output beyond what its entries declare.
void read_hostile(const std::vector<uint8_t>& bytes, const fs::path& dir, const std::string& name) {
  VecSource src(bytes);
  DirOpener d{dir, {}};
  Opener opener = d.fn();
  Archive a;
  if (a.open(src, name, &opener) < 0) return;
  MemoryFolderStore store;
  Extractor ex(a, store, nullptr);
  auto all = extract_all(a, ex, 64);
  for (size_t k = 0; k < all.size(); ++k) {
    const Entry& e = a.entries()[k];
    EXPECT_LE(all[k].data.size(), e.rec.size);
    if (all[k].rc == kOk) {
      EXPECT_EQ(all[k].data.size(), e.rec.size) << "a short entry reported whole";
    }
    EXPECT_TRUE(all[k].rc == kOk || all[k].rc == kEntryDamaged || all[k].rc < 0) << all[k].rc;
  }
}

TEST(CabCorpus, HostileCabinetsEndCleanly) {
  std::set<std::string> hostile;
  for (const auto& row : vxtest::corpus_entries("cab/"))
    if (row.peer == "peer-failed") hostile.insert(row.archive);
  EXPECT_EQ(hostile.size(), 37u);
  size_t refused_or_failed = 0;
  for (const std::string& archive : hostile) {
    SCOPED_TRACE(archive);
    const fs::path path = vxtest::corpus_dir() / archive;
    std::vector<uint8_t> bytes = read_file(path);
    ASSERT_FALSE(bytes.empty());
    read_hostile(bytes, path.parent_path(), path.filename().string());
    // None of them yields all of its entries whole.
    VecSource src(bytes);
    Archive a;
    bool whole = a.open(src, path.filename().string(), nullptr) >= 0 && !a.entries().empty();
    if (whole) {
      MemoryFolderStore store;
      Extractor ex(a, store, nullptr);
      for (const auto& e : extract_all(a, ex))
        if (e.rc != kOk) whole = false;
    }
    // Entries of no length are whole whatever their folder holds.
    bool all_empty = std::all_of(a.entries().begin(), a.entries().end(), [](const Entry& e) { return !e.rec.size; });
    if (!whole || all_empty) ++refused_or_failed;
  }
  EXPECT_GE(refused_or_failed, 30u);
}

TEST(CabCorpus, CutAndChangedCabinetsEndCleanly) {
  std::set<std::string> archives;
  for (const auto& row : vxtest::corpus_entries("cab/")) archives.insert(row.archive);
  std::mt19937 rng(7);
  for (const std::string& archive : archives) {
    SCOPED_TRACE(archive);
    const fs::path path = vxtest::corpus_dir() / archive;
    std::vector<uint8_t> bytes = read_file(path);
    if (bytes.size() > 200000) bytes.resize(200000);
    for (size_t cut : {size_t{36}, size_t{44}, bytes.size() / 3, bytes.size() / 2, bytes.size() - 1}) {
      if (cut > bytes.size()) continue;
      read_hostile(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut)),
                   fs::path("/nonexistent"), "x.cab");
    }
    for (int round = 0; round < 12 && bytes.size() > 36; ++round) {
      std::vector<uint8_t> b = bytes;
      for (int k = 0; k < 3; ++k) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      read_hostile(b, fs::path("/nonexistent"), "x.cab");
    }
  }
}

// ------------------------------------------------------------ bounds

// The header and the records of 65535 stored folders, each counting
// `blocks` blocks, folder k's first block at first_block(k); no file
// records, their offset at `files_at`.  The data follow the records.
constexpr uint32_t kManyFoldersData = 36 + 8 * 0xFFFF;
std::vector<uint8_t> many_folders(uint32_t files_at, uint16_t blocks,
                                  const std::function<uint32_t(uint32_t)>& first_block) {
  std::vector<uint8_t> cab(36, 0);
  std::memcpy(cab.data(), "MSCF", 4);
  vx::store_le16(cab.data() + 24, 0x0103);
  vx::store_le16(cab.data() + 26, 0xFFFF);
  vx::store_le32(cab.data() + 16, files_at);
  for (uint32_t k = 0; k < 0xFFFF; ++k) {
    uint8_t fr[8];
    vx::store_le32(fr, first_block(k));
    vx::store_le16(fr + 4, blocks);
    vx::store_le16(fr + 6, kStored);
    cab.insert(cab.end(), fr, fr + 8);
  }
  return cab;
}

TEST(CabBounds, FoldersSharingOneDataRegionAreRefusedWithinTheFile) {
  // 65535 folders, each of 65535 blocks, all at one data region of a few
  // bytes: the blocks together would span far more than the file.
  const uint32_t data_at = kManyFoldersData;
  std::vector<uint8_t> cab = many_folders(data_at + 16, 0xFFFF, [&](uint32_t) { return data_at; });
  uint8_t block[16] = {};  // one block header with no data, twice
  cab.insert(cab.end(), block, block + 16);
  vx::store_le32(cab.data() + 8, static_cast<uint32_t>(cab.size()));
  // A reader that stays within the file reads each block header once at most.
  const uint64_t bound = cab.size() / 8 + 16;
  VecSource src(cab, bound);
  Cabinet c;
  EXPECT_EQ(read_cabinet(src, &c), kCorruptData);
  EXPECT_LE(src.reads(), bound);
}

// 65535 folders: one of a single block of 65535 bytes, and the others with
// their first blocks inside it, where its bytes read as blocks longer than
// the file: each of them is spurious, looked at once by one read of a block
// header, and the first folder keeps its block.
TEST(CabBounds, FoldersStartingInsideAnotherFoldersBlockAreEachLookedAtOnce) {
  const uint32_t data_at = kManyFoldersData;
  std::vector<uint8_t> cab = many_folders(data_at, 1, [&](uint32_t k) { return k == 0 ? data_at : data_at + 8 + k; });
  uint8_t block[8] = {};
  vx::store_le16(block + 4, 0xFFFF);
  cab.insert(cab.end(), block, block + 8);
  cab.resize(cab.size() + 0xFFFF, 0xFF);
  vx::store_le32(cab.data() + 8, static_cast<uint32_t>(cab.size()));
  const uint64_t bound = 0xFFFF + 16;
  VecSource src(cab, bound);
  Cabinet c;
  ASSERT_EQ(read_cabinet(src, &c), kOk);
  EXPECT_LE(src.reads(), bound);
  EXPECT_EQ(c.folders[0].blocks.size(), 1u);
  EXPECT_FALSE(c.folders[0].spurious);
  EXPECT_EQ(std::count_if(c.folders.begin(), c.folders.end(), [](const Folder& f) { return f.spurious; }), 0xFFFE);
}

// Three stored folders of six blocks of 64 bytes each, two files in each.
struct ThreeFolders {
  ThreeFolders() {
    for (uint16_t k = 0; k < 3; ++k)
      for (uint32_t i = 0; i < 2; ++i) {
        files.push_back({"f" + std::to_string(k) + "-" + std::to_string(i), pattern(150 + 40 * i, 10 * k + i), k});
        want.push_back(files.back().data);
      }
    cab = make_stored_cab(files, 3, 64);
  }
  std::vector<MakeFile> files;
  std::vector<std::vector<uint8_t>> want;  // the files' contents
  std::vector<uint8_t> cab;
};

// Three stored folders of several blocks each, one of whose records counts
// more blocks than it has: its blocks end in front of the next folder's
// first block (or the end of the file), every entry is read whole, and the
// cabinet is cut.  So do they where the bytes in front of the next folder
// would read as a block running over its first block.  A record that counts
// fewer blocks gives the entries in those blocks, and the rest damaged.
TEST(CabBlocks, AFolderCountingMoreBlocksEndsInFrontOfTheNextFolder) {
  const ThreeFolders three;
  const std::vector<MakeFile>& files = three.files;
  const std::vector<std::vector<uint8_t>>& want = three.want;
  const std::vector<uint8_t>& cab = three.cab;
  std::vector<size_t> has;
  {
    OpenCab o(cab);
    ASSERT_EQ(o.rc, kOk);
    for (const Folder& f : o.ar.volumes()[0].cab.folders) has.push_back(f.blocks.size());
    ASSERT_EQ(has, (std::vector<size_t>{6, 6, 6}));
  }
  struct Case {
    size_t folder;
    uint32_t more;
    bool straddle;  // the bytes in front of the next folder read as a block over its first
  } const cases[] = {{0, 1, false}, {0, 256, false}, {0, 0xFFFF - 6, false}, {1, 2, false},
                     {2, 256, false}, {0, 1, true},  {1, 300, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("folder " + std::to_string(c.folder) + " counts " + std::to_string(c.more) + " more" +
                 (c.straddle ? ", its last block read as one running over the next folder's" : ""));
    std::vector<uint8_t> x = cab;
    const size_t record = 36 + 8 * c.folder;
    vx::store_le16(x.data() + record + 4, static_cast<uint16_t>(has[c.folder] + c.more));
    size_t keep = has[c.folder];
    if (c.straddle) {
      // The last block's packed size one larger: it ends one byte past
      // the next folder's first block.
      const uint32_t next = vx::load_le32(x.data() + record + 8);
      uint32_t at = vx::load_le32(x.data() + record);
      for (size_t b = 0; b + 1 < has[c.folder]; ++b) at += 8 + vx::load_le16(x.data() + at + 4);
      vx::store_le16(x.data() + at + 4, static_cast<uint16_t>(next - at - 8 + 1));
      keep = has[c.folder] - 1;
    }
    OpenCab o(x);
    ASSERT_EQ(o.rc, kOk);
    const auto& folders = o.ar.volumes()[0].cab.folders;
    for (size_t k = 0; k < folders.size(); ++k) {
      EXPECT_EQ(folders[k].blocks.size(), k == c.folder ? keep : has[k]) << k;
      EXPECT_EQ(folders[k].truncated, k == c.folder) << k;
    }
    EXPECT_TRUE(o.ar.cut());
    const auto all = extract_all(o.ar, o.ex);
    ASSERT_EQ(all.size(), want.size());
    for (size_t e = 0; e < all.size(); ++e) {
      const bool lost = c.straddle && files[e].folder == c.folder && e % 2 == 1;  // in the last block
      if (lost) {
        EXPECT_NE(all[e].rc, kOk) << e;
      } else {
        EXPECT_EQ(all[e].rc, kOk) << e;
        EXPECT_EQ(all[e].data, want[e]) << e;
      }
    }
  }
  // One block fewer in the first folder: its last entry, whose bytes end
  // in that block, is damaged; the others are whole.
  std::vector<uint8_t> fewer = cab;
  vx::store_le16(fewer.data() + 36 + 4, static_cast<uint16_t>(has[0] - 1));
  OpenCab o(fewer);
  ASSERT_EQ(o.rc, kOk);
  const auto all = extract_all(o.ar, o.ex);
  ASSERT_EQ(all.size(), want.size());
  for (size_t e = 0; e < all.size(); ++e) EXPECT_EQ(all[e].rc, e == 1 ? kEntryDamaged : kOk) << e;
}

// Which bytes are whose, a row per case: three stored folders of six
// blocks each, two files in each, with the header, a folder record or a
// block header changed (and folder 1 of MSZIP, its data as they are).  A
// folder record that lies in the bytes of the file records (a header that
// counts more folders than it has), or whose first block lies inside a
// block of another folder, is spurious where no block of its method starts
// at its first block: it has no blocks, ends no other folder, and the
// entries that name it are damaged (kUnsupported); every other entry is
// whole.  Where one does start there, the record is kept: the file
// records' offset that leads into it is the damage, or the block that runs
// over its first block, in front of which the other folder ends.  A first
// block on a block boundary of another folder ends that one there.
TEST(CabBlocks, AFolderRecordThatOtherRecordsContradictIsSpurious) {
  const ThreeFolders three;
  const std::vector<std::vector<uint8_t>>& want = three.want;
  const std::vector<uint8_t>& cab = three.cab;
  auto record = [](size_t k) {
    return 36 + 8 * k;
  };
  // Where block `b` of folder `k` starts, as written.
  auto block_at = [&](size_t k, size_t b) {
    uint32_t at = vx::load_le32(cab.data() + record(k));
    for (size_t i = 0; i < b; ++i) at += 8 + vx::load_le16(cab.data() + at + 4);
    return at;
  };
  // Folder 0's last block one byte longer, running over folder 1's first.
  auto run_over = [&](std::vector<uint8_t>& x) {
    const uint32_t last = block_at(0, 5);
    vx::store_le16(x.data() + last + 4, static_cast<uint16_t>(block_at(1, 0) - last - 8 + 1));
  };
  const uint32_t files_at = vx::load_le32(cab.data() + 16);
  const uint32_t files_end = block_at(0, 0);  // the blocks follow the file records
  ASSERT_EQ(files_end - files_at, 6 * (16 + 5));
  struct Shape {
    size_t blocks;
    bool truncated;
    bool spurious;
  };
  const Shape whole{6, false, false}, spurious{0, false, true};
  constexpr int32_t ok = kOk, lost = kUnsupported;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    std::vector<Shape> folders;  // the three written
    // None: not looked at (the file records are not read as written, or a
    // folder's data are not of its method); the cabinet is cut.
    std::vector<int32_t> entries;
  } const cases[] = {
      {"as written", [](std::vector<uint8_t>&) {}, {whole, whole, whole}, {ok, ok, ok, ok, ok, ok}},
      {"the header counts a fourth folder, whose record is the first file record's",
       [](std::vector<uint8_t>& x) { vx::store_le16(x.data() + 26, 4); },
       {whole, whole, whole},
       {ok, ok, ok, ok, ok, ok}},
      {"the header counts 20 folders, read from the file records and the first block",
       [](std::vector<uint8_t>& x) { vx::store_le16(x.data() + 26, 20); },
       {whole, whole, whole},
       {ok, ok, ok, ok, ok, ok}},
      {"folder 1's first block inside the data of folder 0's second block",
       [&](std::vector<uint8_t>& x) { vx::store_le32(x.data() + record(1), block_at(0, 1) + 8 + 30); },
       {whole, spurious, whole},
       {ok, ok, lost, lost, ok, ok}},
      {"folder 1's first block inside the header of folder 0's third block",
       [&](std::vector<uint8_t>& x) { vx::store_le32(x.data() + record(1), block_at(0, 2) + 3); },
       {whole, spurious, whole},
       {ok, ok, lost, lost, ok, ok}},
      {"folder 1 counting no blocks, its first block inside a block of folder 0",
       [&](std::vector<uint8_t>& x) {
         vx::store_le32(x.data() + record(1), block_at(0, 4) + 20);
         vx::store_le16(x.data() + record(1) + 4, 0);
       },
       {whole, spurious, whole},
       {ok, ok, lost, lost, ok, ok}},
      {"the file records' offset a byte back, into folder 2's record, whose first block is a block",
       [&](std::vector<uint8_t>& x) { vx::store_le32(x.data() + 16, files_at - 1); },
       {whole, whole, whole},
       {}},
      {"folder 2's first block on a block boundary of folder 1, which counts 5 blocks more",
       [&](std::vector<uint8_t>& x) { vx::store_le16(x.data() + record(1) + 4, 11); },
       {whole, {6, true, false}, whole},
       {ok, ok, ok, ok, ok, ok}},
      {"folder 1's first block inside folder 0's last block, which runs over it by a byte",
       run_over,
       {{5, true, false}, whole, whole},
       {ok, kEntryDamaged, ok, ok, ok, ok}},
      {"folder 1 of MSZIP, \"CK\" at its first block, inside folder 0's last block, which runs over it",
       [&](std::vector<uint8_t>& x) {
         run_over(x);
         vx::store_le16(x.data() + record(1) + 6, kMszip);
         std::memcpy(x.data() + block_at(1, 0) + 8, "CK", 2);
       },
       {{5, true, false}, whole, whole},
       {}},
      {"folder 1 of MSZIP, no \"CK\" at its first block, inside folder 0's last block, which runs over it",
       [&](std::vector<uint8_t>& x) {
         run_over(x);
         vx::store_le16(x.data() + record(1) + 6, kMszip);
       },
       {whole, spurious, whole},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> x = cab;
    c.change(x);
    OpenCab o(x);
    ASSERT_EQ(o.rc, kOk);
    const auto& folders = o.ar.volumes()[0].cab.folders;
    ASSERT_GE(folders.size(), 3u);
    bool sound = folders.size() == 3;
    for (size_t k = 0; k < folders.size(); ++k) {
      SCOPED_TRACE("folder " + std::to_string(k));
      if (k < 3) {
        EXPECT_EQ(folders[k].blocks.size(), c.folders[k].blocks);
        EXPECT_EQ(folders[k].truncated, c.folders[k].truncated);
        EXPECT_EQ(folders[k].spurious, c.folders[k].spurious);
        sound = sound && !c.folders[k].truncated && !c.folders[k].spurious;
      } else {
        // Records read from the file records are spurious; the one read
        // from the first block points past the end of the file.
        EXPECT_EQ(folders[k].spurious, record(k) < files_end);
        EXPECT_TRUE(folders[k].blocks.empty());
      }
    }
    EXPECT_EQ(o.ar.cut(), !sound || c.entries.empty());
    if (c.entries.empty()) continue;
    const auto all = extract_all(o.ar, o.ex);
    ASSERT_EQ(all.size(), want.size());
    for (size_t e = 0; e < all.size(); ++e) {
      EXPECT_EQ(all[e].rc, c.entries[e]) << e;
      if (c.entries[e] == kOk) {
        EXPECT_EQ(all[e].data, want[e]) << e;
      }
    }
  }
}

TEST(CabBounds, ANameWithoutItsEndIsNotReadPastTheLimit) {
  std::vector<MakeFile> files{{"a.txt", pattern(10, 1)}};
  std::vector<uint8_t> cab = make_stored_cab(files, 1, 32768, kFlagNext, "", std::string(5000, 'n'));
  VecSource src(cab);
  Cabinet c;
  EXPECT_EQ(read_cabinet(src, &c), kCorruptData);
}

TEST(CabBounds, HeaderChecks) {
  std::vector<uint8_t> cab = make_stored_cab({{"a", {1, 2, 3}}}, 1);
  VecSource ok(cab);
  EXPECT_TRUE(detect(ok));
  VecSource shortened(std::vector<uint8_t>(cab.begin(), cab.begin() + 35));
  EXPECT_FALSE(detect(shortened));
  std::vector<uint8_t> v104 = cab;
  v104[24] = 4;
  VecSource newer(v104);
  EXPECT_TRUE(detect(newer));  // read as a cabinet, and damaged (CabVersion)
  Cabinet c;
  EXPECT_EQ(read_cabinet(newer, &c), kOk);
  EXPECT_EQ(c.h.version, 0x0104);
  std::vector<uint8_t> lower = cab;
  lower[0] = 'm';
  VecSource other(lower);
  EXPECT_FALSE(detect(other));
  EXPECT_EQ(read_cabinet(other, &c), kFormatError);
}

// Archivers read a cabinet whatever its version field gives: so does the
// reader, every entry whole, and the cabinet (or the set that holds it) is
// damaged, never sound.
TEST(CabVersion, ACabinetOfAnotherVersionIsReadWholeAndDamaged) {
  const std::vector<uint8_t> a = pattern(100, 1), b = pattern(50, 2);
  for (uint16_t version : {0x0103, 0x0102, 0x0104, 0x0203, 0x0000, 0x8103, 0xFFFF}) {
    SCOPED_TRACE(version);
    std::vector<uint8_t> cab = make_stored_cab({{"a", a}, {"b", b}}, 1);
    vx::store_le16(cab.data() + 24, version);
    VecSource src(cab);
    EXPECT_TRUE(detect(src));
    OpenCab o(cab);
    ASSERT_EQ(o.rc, kOk);
    EXPECT_EQ(o.ar.other_version(), version != kVersion);
    expect_whole(o, {a, b});
  }
  // A member of another version goes on the set, which it marks, opened
  // from either member.
  for (const std::string other : {"one.cab", "two.cab"}) {
    for (const std::string opened : {"one.cab", "two.cab"}) {
      SCOPED_TRACE(other + " of version 1.4, opened from " + opened);
      SetOfTwo set([&](Files& f) { vx::store_le16(f[other].data() + 24, 0x0104); }, opened);
      ASSERT_EQ(set.rc, kOk);
      EXPECT_EQ(set.arc.volumes().size(), 2u);
      EXPECT_EQ(set.arc.entries().size(), 2u);
      EXPECT_TRUE(set.arc.other_version());
    }
  }
}

// A header of another version is taken where it holds together: its file
// records start behind its 36 bytes and inside the file, which may end
// before the size it declares.  Bytes that only start with "MSCF" are no
// cabinet.  Version 1.3 is taken as it stands.
TEST(CabVersion, AnotherVersionIsTakenWhereItsFileRecordsLieInsideTheFile) {
  const std::vector<uint8_t> cab = make_stored_cab({{"a", pattern(100, 1)}}, 1);
  const uint32_t records = vx::load_le32(cab.data() + 16);
  ASSERT_GE(records, kHeaderSize);
  std::string text = "MSCF is where this text starts, and it says nothing more of cabinets.\n";
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool taken;
  } cases[] = {
      {"version 1.4", {}, true},
      {"version 1.4 cut behind its file records", {}, true},
      {"version 1.4, its records at the header's end", {}, true},
      {"version 1.4, its records inside the header", {}, false},
      {"version 1.4, its records at the file's end", {}, false},
      {"version 1.3, its records inside the header", {}, true},
      {"a text that starts with MSCF", std::vector<uint8_t>(text.begin(), text.end()), false},
      {"MSCF and 40 zero bytes", {'M', 'S', 'C', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  auto version = [&](uint16_t v, uint32_t records_at, size_t size) {
    std::vector<uint8_t> b = cab;
    vx::store_le16(b.data() + 24, v);
    vx::store_le32(b.data() + 16, records_at);
    b.resize(size);
    return b;
  };
  cases[0].bytes = version(0x0104, records, cab.size());
  cases[1].bytes = version(0x0104, records, records + 1);
  cases[2].bytes = version(0x0104, static_cast<uint32_t>(kHeaderSize), cab.size());
  cases[3].bytes = version(0x0104, static_cast<uint32_t>(kHeaderSize - 1), cab.size());
  cases[4].bytes = version(0x0104, static_cast<uint32_t>(cab.size()), cab.size());
  cases[5].bytes = version(kVersion, 8, cab.size());
  for (const Case& c : cases) {
    VecSource src(c.bytes);
    EXPECT_EQ(detect(src), c.taken) << c.what;
  }
}

// ---------------------------------------------------------- cabinet sets

TEST(CabSet, SiblingNamesAreBaseNamesOrNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"split-2.cab", "split-2.cab"},
      {"../split-2.cab", ""},
      {"dir/x.cab", ""},
      {"dir\\x.cab", ""},
      {"/etc/passwd", ""},
      {"C:x.cab", ""},
      {"", ""},
      {"..", ""},
      {".", ""},
      {"x\x01y.cab", ""},
      {"x y.cab", "x y.cab"},
  };
  for (const auto& [stored, want] : cases) EXPECT_EQ(sibling_name(stored), want) << stored;
}

TEST(CabSet, ANameThatPointsElsewhereEndsDiscovery) {
  std::map<std::string, std::vector<uint8_t>> files;
  files["evil.cab"] = make_stored_cab({{"e", {9}}}, 1);
  for (const char* next : {"../evil.cab", "sub/evil.cab", "/tmp/evil.cab", "C:evil.cab"}) {
    std::vector<uint8_t> first = make_stored_cab({{"a", {1}}}, 1, 32768, kFlagNext, "", next);
    std::vector<std::string> asked;
    Opener opener = map_opener(files, &asked);
    VecSource src(first);
    Archive a;
    ASSERT_EQ(a.open(src, "first.cab", &opener), kOk) << next;
    EXPECT_EQ(a.volumes().size(), 1u) << next;
    EXPECT_TRUE(asked.empty()) << next;
    EXPECT_EQ(a.entries().size(), 1u);
  }
}

// Walking back from a later cabinet stops at a previous cabinet that does
// not name it as its next: the set read forward from there would never
// reach it.  What the opened cabinet holds is listed; the set is incomplete.
TEST(CabSet, WalkingBackNeedsThePreviousCabinetToNameThisOneNext) {
  struct Case {
    uint16_t flags;  // of the previous cabinet
    const char* next;
    bool linked;
  } const cases[] = {
      {kFlagNext, "two.cab", true}, {kFlagNext, "TWO.CAB", true}, {kFlagNext, "other.cab", false}, {0, "", false}};
  for (const auto& [flags, next, linked] : cases) {
    SCOPED_TRACE(next);
    std::map<std::string, std::vector<uint8_t>> files;
    files["one.cab"] = make_stored_cab({{"a", pattern(10, 1)}}, 1, 32768, flags, "", next);
    files["two.cab"] = make_stored_cab({{"b", pattern(10, 2)}}, 1, 32768, kFlagPrevious, "one.cab");
    std::vector<std::string> asked;
    Opener opener = map_opener(files, &asked);
    VecSource src(files["two.cab"]);
    Archive a;
    ASSERT_EQ(a.open(src, "two.cab", &opener, true), kOk);
    EXPECT_EQ(a.volumes().size(), linked ? 2u : 1u);
    EXPECT_EQ(a.incomplete(), !linked);
    EXPECT_EQ(a.entries().size(), linked ? 2u : 1u);
    EXPECT_EQ(a.entries().back().rec.name, "b");
  }
}

// A cabinet without folders holds nothing of a file that goes on into the
// next cabinet: the next cabinet's record of it is the only one that can
// be listed, and the set is damaged.
TEST(CabSet, AFileGoingOnFromACabinetWithoutFoldersIsListedFromTheNext) {
  const std::vector<uint8_t> data = pattern(300, 3);
  std::map<std::string, std::vector<uint8_t>> files;
  files["one.cab"] = make_stored_cab({{"e", data, kIntoNext}}, 0, 32768, kFlagNext, "", "two.cab");
  std::vector<uint8_t> two = make_stored_cab({{"e", data, 0}}, 1, 32768, kFlagPrevious, "one.cab");
  vx::store_le16(two.data() + vx::load_le32(two.data() + 16) + 8, kFromPrevious);
  files["two.cab"] = two;
  std::vector<std::string> asked;
  Opener opener = map_opener(files, &asked);
  VecSource src(files["one.cab"]);
  Archive a;
  ASSERT_EQ(a.open(src, "one.cab", &opener), kOk);
  ASSERT_EQ(a.volumes().size(), 2u);
  EXPECT_TRUE(a.stray());
  ASSERT_EQ(a.entries().size(), 1u);
  EXPECT_EQ(a.entries()[0].volume, 1u);
  MemoryFolderStore store;
  Extractor ex(a, store, nullptr);
  auto all = extract_all(a, ex);
  EXPECT_EQ(all[0].rc, kOk);
  EXPECT_EQ(all[0].data, data);
}

TEST(CabSet, ACabinetNamingItselfIsReadOnce) {
  std::map<std::string, std::vector<uint8_t>> files;
  files["self.cab"] = make_stored_cab({{"a", {1}}}, 1, 32768, kFlagNext | kFlagPrevious, "self.cab", "self.cab");
  std::vector<std::string> asked;
  Opener opener = map_opener(files, &asked);
  VecSource src(files["self.cab"]);
  Archive a;
  ASSERT_EQ(a.open(src, "self.cab", &opener), kOk);
  EXPECT_EQ(a.volumes().size(), 1u);
  EXPECT_TRUE(asked.empty());
}

TEST(CabSet, AFileContinuedIntoTheNextCabinetIsListedOnceAndDecodedWhole) {
  // Two stored cabinets: "b" starts in the first and ends in the second.
  std::vector<uint8_t> a_data = pattern(100, 1), b_data = pattern(300, 2), c_data = pattern(50, 3);
  std::vector<uint8_t> first = make_stored_cab({{"a", a_data}, {"b", {}}}, 1, 32768, kFlagNext, "", "two.cab");
  std::vector<uint8_t> second = make_stored_cab({{"b", {}}, {"c", c_data}}, 1, 32768, kFlagPrevious, "one.cab");
  // Lay the folders out by hand: folder data of the first = a + b[0..120),
  // of the second = b[120..300) + c; b's records carry its whole size.
  auto relay = [](std::vector<uint8_t> cab, const std::vector<uint8_t>& folder_data, uint32_t b_size, uint32_t b_offset,
                  uint16_t b_folder, size_t b_index) {
    Cabinet c;
    VecSource s(cab);
    EXPECT_EQ(read_cabinet(s, &c), kOk);
    // File records start at files_offset; walk to record b_index.
    size_t pos = c.h.files_offset;
    for (size_t k = 0; k < b_index; ++k) pos += 16 + c.files[k].name.size() + 1;
    vx::store_le32(cab.data() + pos, b_size);
    vx::store_le32(cab.data() + pos + 4, b_offset);
    vx::store_le16(cab.data() + pos + 8, b_folder);
    // Replace the single data block with folder_data.
    const uint32_t block_at = c.folders[0].first_block;
    cab.resize(block_at);
    uint8_t bh[8];
    const auto n = static_cast<uint16_t>(folder_data.size());
    vx::store_le32(bh, block_checksum(folder_data.data(), n, n));
    vx::store_le16(bh + 4, n);
    vx::store_le16(bh + 6, n);
    cab.insert(cab.end(), bh, bh + 8);
    cab.insert(cab.end(), folder_data.begin(), folder_data.end());
    vx::store_le32(cab.data() + 8, static_cast<uint32_t>(cab.size()));
    return cab;
  };
  std::vector<uint8_t> f1 = a_data;
  f1.insert(f1.end(), b_data.begin(), b_data.begin() + 120);
  std::vector<uint8_t> f2(b_data.begin() + 120, b_data.end());
  f2.insert(f2.end(), c_data.begin(), c_data.end());
  first = relay(first, f1, 300, 100, kIntoNext, 1);
  second = relay(second, f2, 300, 100, kFromPrevious, 0);
  // "c" lies at offset 180 of the second cabinet's part, 300 + 100 - 120 + ... of the whole folder.
  {
    Cabinet c;
    VecSource s(second);
    ASSERT_EQ(read_cabinet(s, &c), kOk);
    size_t pos = c.h.files_offset + 16 + c.files[0].name.size() + 1;
    vx::store_le32(second.data() + pos + 4, 400);
  }
  std::map<std::string, std::vector<uint8_t>> files{{"one.cab", first}, {"two.cab", second}};
  for (const char* start : {"one.cab", "two.cab"}) {
    std::vector<std::string> asked;
    Opener opener = map_opener(files, &asked);
    VecSource src(files[start]);
    Archive a;
    ASSERT_EQ(a.open(src, start, &opener), kOk);
    ASSERT_EQ(a.entries().size(), 3u) << start;
    MemoryFolderStore store;
    Extractor ex(a, store, nullptr);
    auto all = extract_all(a, ex);
    EXPECT_EQ(all[0].rc, kOk);
    EXPECT_EQ(all[0].data, a_data);
    EXPECT_EQ(all[1].rc, kOk);
    EXPECT_EQ(all[1].data, b_data);
    EXPECT_EQ(all[2].rc, kOk);
    EXPECT_EQ(all[2].data, c_data);
  }
}

// -------------------------------------------------- sets kept by a process

// The files of a set as read: each volume's reading and name, and the
// entries with the volume that holds them.
std::string reading_of(const Archive& a) {
  std::string out;
  for (const Volume& v : a.volumes()) {
    const Digest d = cabinet_digest(v.cab);
    out += "volume " + md5_hex(std::vector<uint8_t>(d.begin(), d.end())) + "\n";
  }
  for (const Entry& e : a.entries()) out += e.rec.name + " in " + std::to_string(e.volume) + "\n";
  return out;
}

// The claim SetMemory rests on: a set that reads alike from each volume,
// read from its first cabinet, is read the same, volume for volume and
// entry for entry, from every member.  The sets that do not read so are
// told apart.
TEST(CabSetMemory, ASetThatReadsAlikeFromEachVolumeIsReadTheSameFromEveryMember) {
  auto member = [](int k, uint16_t flags, const std::string& prev, const std::string& next) {
    return make_stored_cab({{"f" + std::to_string(k), pattern(20, static_cast<uint32_t>(k))}}, 1, 32768, flags, prev,
                           next);
  };
  auto sound = [&] {
    return Files{{"set-1.cab", member(1, kFlagNext, "", "set-2.cab")},
                 {"set-2.cab", member(2, kFlagNext | kFlagPrevious, "set-1.cab", "set-3.cab")},
                 {"set-3.cab", member(3, kFlagNext | kFlagPrevious, "set-2.cab", "set-4.cab")},
                 {"set-4.cab", member(4, kFlagPrevious, "set-3.cab", "")}};
  };
  struct Case {
    const char* label;
    std::function<void(Files&)> change;
    bool alike;
  } const cases[] = {
      {"as written", [](Files&) {}, true},
      {"the last member missing", [](Files& f) { f.erase("set-4.cab"); }, true},
      {"the first holds no file",
       [](Files& f) { f["set-1.cab"] = make_stored_cab({}, 1, 32768, kFlagNext, "", "set-2.cab"); }, true},
      {"the first names a previous one that is not there",
       [&](Files& f) { f["set-1.cab"] = member(1, kFlagNext | kFlagPrevious, "gone.cab", "set-2.cab"); }, false},
      {"the first names a previous one that is there",
       [&](Files& f) {
         f["set-1.cab"] = member(1, kFlagNext | kFlagPrevious, "set-0.cab", "set-2.cab");
         f["set-0.cab"] = member(0, kFlagNext, "", "other.cab");
       },
       false},
      {"a cabinet names the next by a name that leads nowhere: the set ends there",
       [&](Files& f) { f["set-2.cab"] = member(2, kFlagNext | kFlagPrevious, "set-1.cab", "./set-3.cab"); }, true},
      {"a cabinet names the previous one in another case",
       [&](Files& f) { f["set-3.cab"] = member(3, kFlagNext | kFlagPrevious, "SET-2.CAB", "set-4.cab"); }, false},
      {"a cabinet names another previous one",
       [&](Files& f) { f["set-3.cab"] = member(3, kFlagNext | kFlagPrevious, "set-1.cab", "set-4.cab"); }, false},
      {"a cabinet names a previous one but not by the flag",
       [&](Files& f) { f["set-3.cab"] = member(3, kFlagNext, "", "set-4.cab"); }, false},
      {"a single cabinet", [&](Files& f) { f = {{"set-1.cab", member(1, 0, "", "")}}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Files files = sound();
    c.change(files);
    std::vector<std::string> asked;
    const Opener opener = map_opener(files, &asked);
    VecSource first(files["set-1.cab"]);
    Archive from_first;
    ASSERT_EQ(from_first.open(first, "set-1.cab", &opener), kOk);
    EXPECT_EQ(reads_alike_from_each_volume(from_first), c.alike);
    if (!c.alike) continue;
    for (const Volume& v : from_first.volumes()) {
      SCOPED_TRACE(v.name);
      VecSource src(files[v.name]);
      Archive a;
      ASSERT_EQ(a.open(src, v.name, &opener), kOk);
      EXPECT_EQ(reading_of(a), reading_of(from_first));
      EXPECT_TRUE(reads_alike_from_each_volume(a));
    }
  }
}

// A set of more members than one reading takes (kMaxVolumes), each naming
// its neighbours: read from its first member, the reading ends at the bound
// and reads alike from each member within it; a member past it walks back
// as far as a reading goes without reaching the first, which names none.
TEST(CabSetMemory, ASetPastTheBoundReadsAlikeWithinItsReachAndNotPastIt) {
  const size_t count = kMaxVolumes + 6;
  auto name = [](size_t k) {
    return "set-" + std::to_string(k) + ".cab";
  };
  Files files;
  for (size_t k = 0; k < count; ++k) {
    const uint16_t flags = (k > 0 ? kFlagPrevious : 0) | (k + 1 < count ? kFlagNext : 0);
    files[name(k)] = make_stored_cab({{"f" + std::to_string(k), pattern(8, static_cast<uint32_t>(k))}}, 1, 32768, flags,
                                     k > 0 ? name(k - 1) : "", k + 1 < count ? name(k + 1) : "");
  }
  std::vector<std::string> asked;
  const Opener opener = map_opener(files, &asked);
  std::vector<std::unique_ptr<VecSource>> opened;  // as long as the readings
  auto read_from = [&](size_t k, Archive* a) {
    opened.push_back(std::make_unique<VecSource>(files[name(k)]));
    ASSERT_EQ(a->open(*opened.back(), name(k), &opener), kOk);
  };
  Archive from_first;
  read_from(0, &from_first);
  EXPECT_EQ(from_first.volumes().size(), kMaxVolumes);
  EXPECT_TRUE(reads_alike_from_each_volume(from_first));
  EXPECT_TRUE(cut_at_bound(from_first));
  EXPECT_FALSE(short_of_first(from_first));
  for (const size_t k : {size_t{1}, size_t{500}, kMaxVolumes - 1}) {
    SCOPED_TRACE(k);
    Archive a;
    read_from(k, &a);
    EXPECT_EQ(reading_of(a), reading_of(from_first));
    EXPECT_FALSE(short_of_first(a));
  }
  for (const size_t k : {kMaxVolumes, count - 1}) {
    SCOPED_TRACE(k);
    Archive a;
    read_from(k, &a);
    EXPECT_TRUE(short_of_first(a));
    EXPECT_FALSE(reads_alike_from_each_volume(a));
  }
}

// ------------------------------------------------------ damaged folders

TEST(CabDamage, ABadChecksumOrAMissingBlockNeverGivesAShortEntryAsWhole) {
  std::vector<uint8_t> a = pattern(40000, 4), b = pattern(30000, 5);
  std::vector<uint8_t> cab = make_stored_cab({{"a", a}, {"b", b}}, 1, 32768);
  Cabinet c;
  {
    VecSource s(cab);
    ASSERT_EQ(read_cabinet(s, &c), kOk);
    ASSERT_EQ(c.folders[0].blocks.size(), 3u);
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t rc_a, rc_b;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> x = cab;  // a byte of the second block changed: its checksum no longer holds
    x[c.folders[0].blocks[1].data_offset + 5] ^= 1;
    cases.push_back({"changed byte", x, kEntryDamaged, kEntryDamaged});
  }
  {
    std::vector<uint8_t> x = cab;  // the third block's checksum field changed
    x[c.folders[0].blocks[2].data_offset - 8] ^= 0x40;
    cases.push_back({"changed checksum", x, kOk, kEntryDamaged});
  }
  {
    std::vector<uint8_t> x(cab.begin(), cab.begin() + static_cast<long>(c.folders[0].blocks[2].data_offset) + 10);
    cases.push_back({"cut in the last block", x, kOk, kEntryDamaged});
  }
  {
    std::vector<uint8_t> x(cab.begin(), cab.begin() + static_cast<long>(c.folders[0].blocks[1].data_offset) - 4);
    cases.push_back({"cut before the second block", x, kEntryDamaged, kCorruptData});
  }
  {
    std::vector<uint8_t> x = cab;  // the second block decodes to less than it declares
    vx::store_le16(x.data() + c.folders[0].blocks[1].data_offset - 2, 32000);
    cases.push_back({"size mismatch", x, kEntryDamaged, kCorruptData});
  }
  for (const Case& k : cases) {
    OpenCab o(k.bytes);
    ASSERT_EQ(o.rc, kOk) << k.what;
    auto all = extract_all(o.ar, o.ex);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].rc, k.rc_a) << k.what;
    EXPECT_EQ(all[1].rc, k.rc_b) << k.what;
    if (all[0].rc == kOk) {
      EXPECT_EQ(all[0].data, a) << k.what;
    }
    if (all[1].rc == kOk) {
      EXPECT_EQ(all[1].data, b) << k.what;
    }
  }
}

// An MSZIP block whose deflate stream breaks off (a stored block of 100
// bytes, then a block of the reserved type) gives the bytes it decoded in
// front of the fault: the entry that holds them is damaged with them, and
// nothing after the block is decoded.
TEST(CabDamage, AnMszipStreamThatBreaksOffGivesWhatItDecoded) {
  const std::vector<uint8_t> text = pattern(100, 7);
  std::vector<uint8_t> block = {'C', 'K', 0x00, 100, 0, 0x9B, 0xFF};  // not the last block: 100 bytes stored
  block.insert(block.end(), text.begin(), text.end());
  block.push_back(0x07);  // the last block, of the reserved type
  // The block's bytes are the stored folder's: its method is changed to
  // MSZIP and its checksum left out.
  std::vector<uint8_t> cab = make_stored_cab({{"a", block}, {"b", pattern(50, 8)}}, 1);
  Cabinet c;
  {
    VecSource s(cab);
    ASSERT_EQ(read_cabinet(s, &c), kOk);
    ASSERT_EQ(c.folders.size(), 1u);
    ASSERT_EQ(c.folders[0].blocks.size(), 1u);
  }
  ASSERT_EQ(vx::load_le16(cab.data() + 36 + 6), kStored);
  vx::store_le16(cab.data() + 36 + 6, kMszip);
  vx::store_le32(cab.data() + c.folders[0].blocks[0].data_offset - 8, 0);
  for (bool both : {false, true}) {
    SCOPED_TRACE(both ? "both entries" : "the second alone");
    OpenCab o(cab);
    ASSERT_EQ(o.rc, kOk);
    std::vector<Extracted> all;
    if (both) {
      all = extract_all(o.ar, o.ex);
      ASSERT_EQ(all.size(), 2u);
      EXPECT_EQ(all[0].rc, kEntryDamaged);
      EXPECT_EQ(all[0].data, text);
    }
    std::vector<uint8_t> second;
    vx::codec::VectorSink sink(second);
    EXPECT_EQ(o.ex.extract(1, sink), kCorruptData);
    EXPECT_TRUE(second.empty());
  }
}

// An MSZIP block is a deflate stream of its own: one that declares another
// size than its stream gives, up to a frame (32 KiB), is decoded by its
// stream.  Every entry of the corpus MSZIP cabinet then reads as written;
// those that lie in or after that block are damaged, the cabinet is.
TEST(CabDamage, AnMszipBlockOfAnotherSizeThanItsStreamIsDecodedByItsStream) {
  const fs::path path = vxtest::corpus_dir() / "cab/gen-1-mszip.cab";
  const std::vector<uint8_t> cab = read_file(path);
  std::map<std::string, std::string> md5s;
  for (const auto& row : vxtest::corpus_entries("cab/gen-1-mszip.cab")) md5s[row.entry] = row.md5;
  ASSERT_EQ(md5s.size(), 8u);
  Cabinet c;
  {
    VecSource s(cab);
    ASSERT_EQ(read_cabinet(s, &c), kOk);
  }
  const std::vector<BlockHeader>& blocks = c.folders.at(0).blocks;
  ASSERT_EQ(blocks.size(), 24u);
  struct Case {
    size_t block;
    uint16_t declared;
  } const cases[] = {{0, 1}, {5, 16384}, {9, 32767}, {22, 0x8000 - 1000}, {23, 1}, {23, 23000}, {23, 32768}};
  for (const Case& k : cases) {
    SCOPED_TRACE("block " + std::to_string(k.block) + " declares " + std::to_string(k.declared));
    std::vector<uint8_t> x = cab;
    const BlockHeader& b = blocks[k.block];
    ASSERT_NE(b.unpacked, k.declared);
    vx::store_le16(x.data() + b.data_offset - 2, k.declared);
    vx::store_le32(x.data() + b.data_offset - 8, block_checksum(x.data() + b.data_offset, b.packed, k.declared));
    const uint64_t from = uint64_t{32768} * k.block;  // where the block's bytes start in the folder
    OpenCab o(x);
    ASSERT_EQ(o.rc, kOk);
    const auto all = extract_all(o.ar, o.ex);
    ASSERT_EQ(all.size(), 8u);
    for (size_t e = 0; e < all.size(); ++e) {
      const FileRecord& rec = o.ar.entries()[e].rec;
      SCOPED_TRACE(rec.name);
      EXPECT_EQ(md5_hex(all[e].data), md5s[rec.name]);
      const bool touched = rec.size && uint64_t{rec.offset} + rec.size > from;
      EXPECT_EQ(all[e].rc, touched ? kEntryDamaged : kOk);
    }
  }
}

TEST(CabDamage, UnknownMethodAndBadFolderIndex) {
  std::vector<uint8_t> cab = make_stored_cab({{"a", {1, 2}}, {"b", {3}, 7}}, 1);
  Cabinet c;
  {
    VecSource s(cab);
    ASSERT_EQ(read_cabinet(s, &c), kOk);
  }
  vx::store_le16(cab.data() + 36 + 6, 9);  // method 9
  OpenCab o(cab);
  ASSERT_EQ(o.rc, kOk);
  auto all = extract_all(o.ar, o.ex);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].rc, kCorruptData);
  EXPECT_EQ(all[1].rc, kUnsupported);
  EXPECT_TRUE(all[0].data.empty());
}

// A folder of a compression type that the format does not have (a method
// past LZX, a window outside its method's range) is damage, and no decoder
// is asked for it: its window would be a bad argument to one.
TEST(CabDamage, AFolderOfATypeTheFormatDoesNotHaveAsksNoDecoder) {
  for (const uint16_t type : {0x0004, 0x000F, 0x0902, 0x1602, 0x0E03, 0x1603}) {
    SCOPED_TRACE(type);
    std::vector<uint8_t> cab = make_stored_cab({{"a", pattern(100, 1)}}, 1);
    vx::store_le16(cab.data() + 36 + 6, type);
    VecSource src(cab);
    Archive a;
    ASSERT_EQ(a.open(src, "x.cab", nullptr), kOk);
    EXPECT_TRUE(a.bad_compression());
    int asked = 0;
    MemoryFolderStore store;
    Extractor ex(a, store, [&asked](uint16_t t, std::unique_ptr<BlockDecoder>* out) {
      ++asked;
      return with_lzx(t, out);
    });
    std::vector<uint8_t> got;
    vx::codec::VectorSink sink(got);
    EXPECT_EQ(ex.extract(0, sink), kCorruptData);
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(got.empty());
  }
}

// A folder whose data no file record uses is content that no entry reads:
// the cabinet is only partly listed.  Records continued from the previous
// cabinet use the first folder, those continued into the next the last.
TEST(CabDamage, AFolderWhoseDataNoRecordUsesCutsTheCabinet) {
  struct Case {
    const char* what;
    uint16_t counted;                // file records the header counts
    std::vector<uint16_t> folderOf;  // the folder index each record is changed to
    bool cut;
  } const cases[] = {
      {"every folder used", 2, {0, 1}, false},
      {"the second record not counted", 1, {0, 1}, true},
      {"no record counted", 0, {0, 1}, true},
      {"both records in the first folder", 2, {0, 0}, true},
      {"continued from the previous cabinet, into the next", 2, {kFromPrevious, kIntoNext}, false},
      {"continued from the previous and into the next", 2, {kPreviousAndNext, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> cab = make_stored_cab({{"a", pattern(100, 1), 0}, {"b", pattern(100, 2), 1}}, 2);
    vx::store_le16(cab.data() + 28, c.counted);
    size_t at = vx::load_le32(cab.data() + 16);
    for (uint16_t folder : c.folderOf) {
      vx::store_le16(cab.data() + at + 8, folder);
      at += 16 + 2;  // the record and its one-letter name
    }
    Cabinet cabinet;
    VecSource s(cab);
    ASSERT_EQ(read_cabinet(s, &cabinet), kOk);
    EXPECT_EQ(cabinet.cut, c.cut);
  }
}

// After its declared size a cabinet takes any bytes but another cabinet
// that an archiver which searches the file for cabinets takes: that one
// marks it damaged, its own entries listed and decoded as before.
TEST(CabTail, AnotherCabinetAfterTheDeclaredSizeMarksTheCabinet) {
  const std::vector<uint8_t> a = pattern(100, 1), b = pattern(50, 2);
  const std::vector<uint8_t> sound = make_stored_cab({{"a", a}, {"b", b}}, 1);
  const vxtest::LabelledCabinets others{
      {"stored", make_stored_cab({{"e", pattern(300, 3)}}, 1)},
      {"member", make_stored_cab({{"e", pattern(300, 4), kFromPrevious}}, 1, 32768, kFlagPrevious, "x.cab")}};
  for (const auto& c : vxtest::cabinet_tails("stored", sound, others)) {
    SCOPED_TRACE(c.label);
    OpenCab o(c.archive);
    ASSERT_EQ(o.rc, kOk);
    EXPECT_FALSE(o.ar.cut());  // the tail is searched only when asked
    ASSERT_EQ(o.ar.search_tails({}), kOk);
    EXPECT_TRUE(o.ar.tails_searched());
    EXPECT_EQ(o.ar.cut(), c.damaged);
    expect_whole(o, {a, b});
  }
}

// Each cabinet file of a set is looked at: another cabinet after either
// member marks the set damaged, opened from either member.
TEST(CabTail, AnotherCabinetAfterAnyMemberMarksTheSet) {
  for (const std::string followed : {"", "one.cab", "two.cab"}) {
    for (const std::string opened : {"one.cab", "two.cab"}) {
      SCOPED_TRACE("after " + followed + ", opened from " + opened);
      SetOfTwo set(
          [&](Files& f) {
            if (followed.empty()) return;
            const auto extra = make_stored_cab({{"e", pattern(10, 3)}}, 1);
            f[followed].insert(f[followed].end(), extra.begin(), extra.end());
          },
          opened);
      ASSERT_EQ(set.rc, kOk);
      EXPECT_EQ(set.arc.volumes().size(), 2u);
      EXPECT_EQ(set.arc.entries().size(), 2u);
      ASSERT_EQ(set.arc.search_tails({}), kOk);
      EXPECT_EQ(set.arc.cut(), !followed.empty());
    }
  }
}

// The bytes after a cabinet are read once, in pieces of 64 KiB, and only
// when they are searched: a mebibyte of headers that count no file, and of
// "M" bytes, before a cabinet at the end costs a read per piece, once.
TEST(CabTail, TheBytesAfterTheCabinetAreReadOnceInPieces) {
  std::vector<uint8_t> cab = make_stored_cab({{"a", pattern(100, 1)}}, 1);
  auto no_file = make_stored_cab({{"e", pattern(10, 3)}}, 1);
  vx::store_le16(no_file.data() + 28, 0);
  no_file.insert(no_file.end(), 100, 'M');
  VecSource alone(cab);
  Cabinet c;
  ASSERT_EQ(read_cabinet(alone, &c), kOk);
  const size_t own = cab.size();
  while (cab.size() < own + (size_t{1} << 20)) cab.insert(cab.end(), no_file.begin(), no_file.end());
  const auto last = make_stored_cab({{"e", pattern(10, 3)}}, 1);
  cab.insert(cab.end(), last.begin(), last.end());
  VecSource s(cab);
  Archive arc;
  ASSERT_EQ(arc.open(s, "t.cab", nullptr), kOk);
  EXPECT_EQ(s.reads(), alone.reads());
  ASSERT_EQ(arc.search_tails({}), kOk);
  EXPECT_TRUE(arc.cut());
  const uint64_t pieces = (cab.size() - own) / kTailPiece + 1;
  EXPECT_LE(s.reads() - alone.reads(), pieces);
  const uint64_t searched = s.reads();
  ASSERT_EQ(arc.search_tails({}), kOk);
  EXPECT_EQ(s.reads(), searched);
}

// The search asks its progress before each piece it reads: an answer of
// kStop (or a failure) ends it at once with kStop, the tail not searched,
// and the next search reads it whole.
TEST(CabTail, TheSearchAsksItsProgressBeforeEachPieceAndStopsWhenToldTo) {
  std::vector<uint8_t> cab = make_stored_cab({{"a", pattern(100, 1)}}, 1);
  VecSource alone(cab);
  Cabinet c;
  ASSERT_EQ(read_cabinet(alone, &c), kOk);
  const size_t own = cab.size();
  cab.resize(own + 10 * kTailPiece, 'M');
  for (size_t k = own; k < cab.size(); k += 2) cab[k + 1] = 'x';
  const auto last = make_stored_cab({{"e", pattern(10, 3)}}, 1);
  cab.insert(cab.end(), last.begin(), last.end());
  for (int32_t answer : {kStop, kNoMemory}) {
    for (uint64_t stop_at : {uint64_t{1}, uint64_t{4}}) {
      SCOPED_TRACE(std::to_string(answer) + " at the question " + std::to_string(stop_at));
      VecSource s(cab);
      Archive arc;
      ASSERT_EQ(arc.open(s, "t.cab", nullptr), kOk);
      uint64_t asked = 0;
      const uint64_t before = s.reads();
      EXPECT_EQ(arc.search_tails([&] { return ++asked == stop_at ? answer : kOk; }), kStop);
      EXPECT_EQ(asked, stop_at);
      EXPECT_EQ(s.reads() - before, stop_at - 1);
      EXPECT_FALSE(arc.tails_searched());
      EXPECT_FALSE(arc.cut());
      asked = 0;
      const uint64_t again = s.reads();
      const Progress count = [&] { return ++asked, kOk; };
      ASSERT_EQ(arc.search_tails(count), kOk);
      EXPECT_EQ(asked, s.reads() - again);
      EXPECT_GE(asked, 10u);
      EXPECT_TRUE(arc.cut());
    }
  }
}

// The search looks at every position of the tail once, whatever lies
// around it: another cabinet after any number of bytes of filler, dense
// with the signature's first byte or without it, across the blocks that
// are looked at together and across the pieces read, is found; the same
// with its signature changed is not.
TEST(CabTail, AnotherCabinetIsFoundAtEveryPosition) {
  const std::vector<uint8_t> sound = make_stored_cab({{"a", pattern(100, 1)}}, 1);
  const std::vector<uint8_t> other = make_stored_cab({{"e", pattern(300, 3)}}, 1);
  std::vector<size_t> deltas;
  for (size_t d = 0; d < 200; ++d) deltas.push_back(d);
  for (size_t d = kTailPiece - 100; d < kTailPiece + 100; ++d) deltas.push_back(d);
  for (const uint8_t filler : {uint8_t{'x'}, uint8_t{'M'}, uint8_t{0}}) {
    for (const size_t delta : deltas) {
      for (const bool signed_ok : {true, false}) {
        SCOPED_TRACE(std::to_string(delta) + " bytes of " + std::to_string(filler) + (signed_ok ? "" : ", unsigned"));
        std::vector<uint8_t> cab = sound;
        cab.insert(cab.end(), delta, filler);
        const size_t at = cab.size();
        cab.insert(cab.end(), other.begin(), other.end());
        if (!signed_ok) cab[at + 3] = 'G';
        VecSource src(cab);
        Archive arc;
        ASSERT_EQ(arc.open(src, "t.cab", nullptr), kOk);
        ASSERT_EQ(arc.search_tails({}), kOk);
        ASSERT_EQ(arc.cut(), signed_ok);
      }
    }
  }
}

// A tail that cannot be read may hold a cabinet: the cabinet is cut, its
// entries still listed.
TEST(CabTail, ATailThatCannotBeReadCutsTheCabinet) {
  const std::vector<uint8_t> a = pattern(100, 1);
  std::vector<uint8_t> cab = make_stored_cab({{"a", a}}, 1);
  cab.resize(cab.size() + 3 * kTailPiece, 'x');
  VecSource counted(cab);
  Archive first;
  ASSERT_EQ(first.open(counted, "t.cab", nullptr), kOk);
  // The reads of the opening pass, every later one fails.
  VecSource failing(cab, counted.reads());
  Archive arc;
  ASSERT_EQ(arc.open(failing, "t.cab", nullptr), kOk);
  EXPECT_FALSE(arc.cut());
  EXPECT_EQ(arc.search_tails({}), kOk);
  EXPECT_TRUE(arc.tails_searched());
  EXPECT_TRUE(arc.cut());
  EXPECT_EQ(arc.entries().size(), 1u);
}

// Where the decoded bytes cannot be kept or handed on, the entry fails with
// that failure: nothing is reported whole that was not copied.
TEST(CabDecode, CopyFailuresAreReported) {
  struct FailingStore final : public FolderStore {
    int32_t fail_append;
    int32_t fail_read;
    MemoryFolderStore inner;
    int32_t clear() override { return inner.clear(); }
    int32_t append(const uint8_t* b, uint32_t n) override { return fail_append ? fail_append : inner.append(b, n); }
    int32_t read_at(uint64_t o, uint8_t* b, uint32_t n, uint32_t* got) override {
      if (fail_read) return fail_read;
      return inner.read_at(o, b, n, got);
    }
  };
  struct FailingSink final : public vx::codec::Sink {
    int32_t write(const uint8_t*, uint32_t) override { return kOutsideObject; }
  };
  std::vector<uint8_t> cab = make_stored_cab({{"a", pattern(5000, 1)}}, 1);
  VecSource src(cab);
  Archive a;
  ASSERT_EQ(a.open(src, "x.cab", nullptr), kOk);
  {
    FailingStore store;
    store.fail_append = kNoMemory;
    store.fail_read = 0;
    Extractor ex(a, store, nullptr);
    std::vector<uint8_t> out;
    vx::codec::VectorSink sink(out);
    EXPECT_EQ(ex.extract(0, sink), kNoMemory);
    EXPECT_TRUE(out.empty());
  }
  {
    FailingStore store;
    store.fail_append = 0;
    store.fail_read = kUnsupported;
    Extractor ex(a, store, nullptr);
    std::vector<uint8_t> out;
    vx::codec::VectorSink sink(out);
    EXPECT_EQ(ex.extract(0, sink), kUnsupported);
  }
  {
    MemoryFolderStore store;
    Extractor ex(a, store, nullptr);
    FailingSink sink;
    EXPECT_EQ(ex.extract(0, sink), kOutsideObject);
  }
}

TEST(CabDecode, EntriesOfOneFolderInOrderDecodeEachBlockOnce) {
  const fs::path path = vxtest::corpus_dir() / "cab/gen-1-mszip.cab";
  VecSource src(read_file(path));
  Archive a;
  ASSERT_EQ(a.open(src, "gen-1-mszip.cab", nullptr), kOk);
  ASSERT_EQ(a.volumes()[0].cab.folders.size(), 1u);
  const size_t blocks = a.volumes()[0].cab.folders[0].blocks.size();
  MemoryFolderStore store;
  Extractor ex(a, store, nullptr);
  auto first = extract_all(a, ex);
  EXPECT_EQ(ex.blocks_decoded(), blocks);
  auto again = extract_all(a, ex);  // copied from what was decoded
  EXPECT_EQ(ex.blocks_decoded(), blocks);
  for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(first[k].data, again[k].data);
}

// ----------------------------------------------------------------- rebuild

struct VecDest final : public vx::codec::RandomSink {
  std::vector<uint8_t> d;
  int32_t write_at(uint64_t offset, const uint8_t* buf, uint32_t n) override {
    if (d.size() < offset + n) d.resize(offset + n);
    std::memcpy(d.data() + offset, buf, n);
    return kOk;
  }
  int32_t set_size(uint64_t size) override {
    d.resize(size);
    return kOk;
  }
};

std::vector<uint8_t> rebuild_to_bytes(const Archive& a, Extractor& ex, const ChangeFn& changes,
                                      std::vector<NewEntry>& added, int32_t* rc) {
  MemoryStaging staging;
  VecDest dest;
  *rc = rebuild(a, ex, changes, added, dos_datetime(2024, 5, 6, 7, 8, 10), staging, dest);
  return dest.d;
}

// The cabinet `cab` rebuilt with `changes` and `added`, its folders
// extracted into memory; *rc is the rebuild's code, or the open's where the
// cabinet does not open.
std::vector<uint8_t> rebuild_cab(const std::vector<uint8_t>& cab, const ChangeFn& changes, std::vector<NewEntry>& added,
                                 int32_t* rc) {
  OpenCab o(cab);
  *rc = o.rc;
  if (*rc != kOk) {
    ADD_FAILURE() << "the cabinet does not open: " << *rc;
    return {};
  }
  return rebuild_to_bytes(o.ar, o.ex, changes, added, rc);
}

// Reads a cabinet back: each entry's name and content.
std::vector<std::pair<std::string, std::vector<uint8_t>>> read_back(const std::vector<uint8_t>& cab) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  OpenCab o(cab, "r.cab");
  EXPECT_EQ(o.rc, kOk);
  auto all = extract_all(o.ar, o.ex);
  for (size_t k = 0; k < all.size(); ++k) {
    EXPECT_EQ(all[k].rc, kOk) << k;
    out.push_back({o.ar.entries()[k].rec.name, all[k].data});
  }
  return out;
}

bool have_tool(const char* tool) { return run(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

TEST(CabRebuild, DeletedReplacedAndAddedEntriesInOneMszipFolderPassCabextract) {
  ASSERT_TRUE(have_tool("cabextract"));
  std::vector<uint8_t> a = pattern(70000, 1), b = pattern(5, 2), c = pattern(1000, 3);
  std::vector<uint8_t> cab = make_stored_cab({{"a.txt", a}, {"b.txt", b}, {"dir\\c.txt", c}}, 1, 4096);
  std::vector<uint8_t> repl = pattern(33000, 9), add = pattern(12, 10);
  ChangeFn changes = [&](uint64_t id) {
    Change ch;
    if (id == 2) ch.kind = Change::kDelete;
    if (id == 3) {
      ch.kind = Change::kReplace;
      ch.replacement = std::make_unique<VecSource>(repl);
    }
    return ch;
  };
  std::vector<NewEntry> added;
  added.push_back({"new.bin", std::make_unique<VecSource>(add)});
  int32_t rc = 0;
  std::vector<uint8_t> out = rebuild_cab(cab, changes, added, &rc);
  ASSERT_EQ(rc, kOk);
  auto back = read_back(out);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], std::make_pair(std::string("a.txt"), a));
  EXPECT_EQ(back[1], std::make_pair(std::string("dir\\c.txt"), repl));
  EXPECT_EQ(back[2], std::make_pair(std::string("new.bin"), add));
  Cabinet c2;
  VecSource s2(out);
  ASSERT_EQ(read_cabinet(s2, &c2), kOk);
  ASSERT_EQ(c2.folders.size(), 1u);
  EXPECT_EQ(c2.folders[0].method(), kMszip);
  ASSERT_EQ(c2.folders[0].blocks.size(), 4u);  // 70000 + 33000 + 12 bytes in blocks of 32768
  EXPECT_EQ(c2.folders[0].blocks[3].unpacked, 70000 + 33000 + 12 - 3 * 32768);
  EXPECT_EQ(c2.files[0].date, 0u);  // kept from the source
  EXPECT_EQ(c2.files[1].date, dos_datetime(2024, 5, 6, 7, 8, 10).date);
  for (const auto& f : c2.files) EXPECT_EQ(f.attributes, 0x20);
  TempDir tmp;
  write_file(tmp.path / "r.cab", out);
  EXPECT_EQ(run("cabextract -q -t " + (tmp.path / "r.cab").string() + " >/dev/null 2>&1"), 0);
}

TEST(CabRebuild, EverythingDeletedGivesOneEmptyBlock) {
  std::vector<uint8_t> cab = make_stored_cab({{"a", {1, 2, 3}}}, 1);
  std::vector<NewEntry> none;
  int32_t rc = 0;
  auto out = rebuild_cab(
      cab,
      [](uint64_t) {
        return Change{Change::kDelete, nullptr};
      },
      none, &rc);
  ASSERT_EQ(rc, kOk);
  Cabinet c;
  VecSource s(out);
  ASSERT_EQ(read_cabinet(s, &c), kOk);
  EXPECT_TRUE(c.files.empty());
  ASSERT_EQ(c.folders[0].blocks.size(), 1u);
  EXPECT_EQ(c.folders[0].blocks[0].unpacked, 0u);
  EXPECT_FALSE(c.cut) << "an empty folder holds nothing unread";
}

TEST(CabRebuild, AnEntryThatCannotBeExtractedFailsTheRebuild) {
  // A damaged entry and an entry of an unknown method: neither is left out.
  std::vector<uint8_t> a = pattern(100, 1), b = pattern(100, 2);
  std::vector<uint8_t> cab = make_stored_cab({{"a", a}, {"b", b}}, 2);
  cab = make_stored_cab({{"a", a}, {"b", b, 1}}, 2);
  Cabinet c;
  {
    VecSource s(cab);
    ASSERT_EQ(read_cabinet(s, &c), kOk);
  }
  std::vector<uint8_t> damaged = cab;
  damaged[c.folders[1].blocks[0].data_offset + 3] ^= 0x10;
  std::vector<uint8_t> unknown = cab;
  vx::store_le16(unknown.data() + 36 + 8 + 6, 7);
  const std::pair<std::vector<uint8_t>, int32_t> cases[] = {{damaged, kCorruptData}, {unknown, kCorruptData}};
  for (const auto& [bytes, want] : cases) {
    std::vector<NewEntry> none;
    int32_t rc = 0;
    rebuild_cab(bytes, nullptr, none, &rc);
    EXPECT_EQ(rc, want);
  }
}

// Cabinet readers take names of 1 to 255 bytes: a name outside that range,
// of a kept, replaced or added entry, fails the rebuild before anything is
// staged or written; a deleted entry's name is never written.  The corpus
// cabinets with an empty name and with one of 256 bytes are among the cases.
TEST(CabRebuild, NamesCabinetReadersRefuseFailBeforeAnythingIsWritten) {
  ASSERT_TRUE(have_tool("cabextract"));
  const fs::path corpus = vxtest::corpus_dir() / "cab/libmspack";
  const std::string n255(255, 'n'), n256(256, 'n');
  const std::vector<uint8_t> plain = make_stored_cab({{"a.txt", pattern(100, 1)}}, 1);
  const std::vector<uint8_t> empty_name = read_file(corpus / "filename-read-violation-1.cab");
  struct Case {
    std::string what;
    std::vector<uint8_t> cab;
    Change::Kind first = Change::kKeep;  // what becomes of entry 1
    Change::Kind second = Change::kKeep;  // and of entry 2
    const std::string* added = nullptr;   // the name of an entry added
    int32_t want = kOk;
    std::string first_name;  // the first name written, when the case checks it
  };
  const std::string none;
  const Case cases[] = {
      {"a 256-byte name (corpus)", read_file(corpus / "cve-2017-11423-fname-overread.cab"), {}, {}, {}, kFormatError,
       ""},
      {"an empty name (corpus)", empty_name, {}, {}, {}, kFormatError, ""},
      {"an empty name, replaced", empty_name, Change::kReplace, {}, {}, kFormatError, ""},
      {"an empty name, deleted", empty_name, Change::kDelete, {}, {}, kOk, ""},
      {"a 255-byte name (corpus)", read_file(corpus / "normal_255c_filename.cab"), {}, {}, {}, kOk, ""},
      {"a 255-byte name", make_stored_cab({{n255, pattern(10, 2)}}, 1), {}, {}, {}, kOk, n255},
      {"a 256-byte name", make_stored_cab({{n256, pattern(10, 2)}}, 1), {}, {}, {}, kFormatError, ""},
      {"a 256-byte name, deleted", make_stored_cab({{"a.txt", pattern(10, 2)}, {n256, pattern(10, 3)}}, 1), {},
       Change::kDelete, {}, kOk, "a.txt"},
      {"an entry added with a 255-byte name", plain, {}, {}, &n255, kOk, "a.txt"},
      {"an entry added with a 256-byte name", plain, {}, {}, &n256, kFormatError, ""},
      {"an entry added without a name", plain, {}, {}, &none, kFormatError, ""},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.cab.empty()) << "corpus file missing";
    OpenCab o(c.cab);
    ASSERT_EQ(o.rc, kOk);
    ChangeFn changes = [&](uint64_t id) {
      Change ch;
      ch.kind = id == 1 ? c.first : id == 2 ? c.second : Change::kKeep;
      if (ch.kind == Change::kReplace) ch.replacement = std::make_unique<VecSource>(pattern(50, 4));
      return ch;
    };
    std::vector<NewEntry> added;
    if (c.added) added.push_back({*c.added, std::make_unique<VecSource>(pattern(20, 5))});
    MemoryStaging staging;
    VecDest dest;
    const int32_t rc = rebuild(o.ar, o.ex, changes, added, dos_datetime(2024, 5, 6, 7, 8, 10), staging, dest);
    EXPECT_EQ(rc, c.want);
    if (rc != kOk) {
      EXPECT_EQ(staging.size(), 0u);
      EXPECT_TRUE(dest.d.empty());
      continue;
    }
    Cabinet written;
    VecSource back(dest.d);
    ASSERT_EQ(read_cabinet(back, &written), kOk);
    if (!c.first_name.empty()) {
      ASSERT_FALSE(written.files.empty());
      EXPECT_EQ(written.files[0].name, c.first_name);
    }
    if (written.files.empty()) continue;  // cabextract takes no cabinet without files
    write_file(tmp.path / "r.cab", dest.d);
    EXPECT_EQ(run("cabextract -q -t " + (tmp.path / "r.cab").string() + " >/dev/null 2>&1"), 0);
  }
}

TEST(CabRebuild, ASetIsNotRebuilt) {
  const fs::path dir = vxtest::corpus_dir() / "cab/cabextract";
  VecSource src(read_file(dir / "split-1.cab"));
  DirOpener d{dir, {}};
  Opener opener = d.fn();
  Archive ar;
  ASSERT_EQ(ar.open(src, "split-1.cab", &opener), kOk);
  MemoryFolderStore store;
  Extractor ex(ar, store, nullptr);
  std::vector<NewEntry> none;
  int32_t rc = 0;
  auto out = rebuild_to_bytes(ar, ex, nullptr, none, &rc);
  EXPECT_EQ(rc, kRefused);
  EXPECT_TRUE(out.empty());
}

TEST(CabGcab, CabinetsMadeByGcabReadBackAndRoundTrip) {
  ASSERT_TRUE(have_tool("gcab"));
  ASSERT_TRUE(have_tool("cabextract"));
  TempDir tmp;
  std::map<std::string, std::vector<uint8_t>> files{
      {"one.txt", pattern(100000, 1)}, {"two.bin", pattern(3, 2)}, {"empty", {}}, {"three.txt", pattern(70000, 3)}};
  for (const auto& [n, d] : files) write_file(tmp.path / n, d);
  for (const char* opt : {"-c", "-cz"}) {
    SCOPED_TRACE(opt);
    const fs::path cab = tmp.path / (std::string("g") + opt + ".cab");
    ASSERT_EQ(run("cd " + tmp.path.string() + " && gcab " + opt + " " + cab.string() +
                  " one.txt two.bin empty three.txt >/dev/null 2>&1"),
              0);
    auto back = read_back(read_file(cab));
    ASSERT_EQ(back.size(), files.size());
    for (const auto& [n, d] : back) EXPECT_EQ(d, files[n]) << n;
    std::vector<NewEntry> none;
    int32_t rc = 0;
    auto out = rebuild_cab(read_file(cab), nullptr, none, &rc);
    ASSERT_EQ(rc, kOk);
    auto again = read_back(out);
    EXPECT_EQ(again, back);
    write_file(tmp.path / "r.cab", out);
    EXPECT_EQ(run("cabextract -q -t " + (tmp.path / "r.cab").string() + " >/dev/null 2>&1"), 0);
  }
}

TEST(CabRebuild, DosDateTime) {
  EXPECT_EQ(dos_datetime(1980, 1, 1, 0, 0, 0).date, (1 << 5) | 1);
  EXPECT_EQ(dos_datetime(2024, 5, 6, 7, 8, 10).date, (44 << 9) | (5 << 5) | 6);
  EXPECT_EQ(dos_datetime(2024, 5, 6, 7, 8, 10).time, (7 << 11) | (8 << 5) | 5);
  EXPECT_EQ(dos_datetime(1970, 1, 1, 0, 0, 0).date, (1 << 5) | 1);
}

}  // namespace

namespace {

// The bytes that a volume's fingerprint digests, laid out here field by
// field: the header's numbers, each folder record, and each file record the
// volume keeps (listed or not: a file continued into a cabinet that is
// missing counts too) as size, offset, date, time, attributes and a 260-byte
// name field.  Records continued from an earlier cabinet are left out.
TEST(CabFingerprint, TheHeaderFoldersAndEveryKeptRecordOfTheVolume) {
  std::vector<uint8_t> cab = make_stored_cab({{"first.txt", pattern(70, 1)}, {"cont.bin", pattern(30, 2)}}, 1, 32768,
                                             kFlagNext, "", "two.cab");
  Cabinet c;
  {
    VecSource s(cab);
    ASSERT_EQ(read_cabinet(s, &c), kOk);
  }
  // The second record goes on into two.cab, which is missing; date and time
  // of the first are set so that they are seen.
  size_t second = c.h.files_offset + 16 + std::strlen("first.txt") + 1;
  vx::store_le16(cab.data() + second + 8, kIntoNext);
  vx::store_le16(cab.data() + c.h.files_offset + 10, 0x5A21);
  vx::store_le16(cab.data() + c.h.files_offset + 12, 0x7B43);
  VecSource src(cab);
  Archive a;
  std::map<std::string, std::vector<uint8_t>> none;
  std::vector<std::string> asked;
  Opener opener = map_opener(none, &asked);
  ASSERT_EQ(a.open(src, "one.cab", &opener), kOk);
  ASSERT_EQ(a.entries().size(), 1u);  // the continued file is not listed
  std::vector<uint8_t> want;
  auto put16 = [&](uint16_t v) {
    want.insert(want.end(), {uint8_t(v), uint8_t(v >> 8)});
  };
  auto put32 = [&](uint32_t v) {
    put16(uint16_t(v)), put16(uint16_t(v >> 16));
  };
  put32(static_cast<uint32_t>(cab.size()));
  put32(c.h.files_offset);
  put16(1);          // folders
  put16(2);          // files
  put16(kFlagNext);  // flags
  put16(0);          // set id
  put16(0);          // index in the set
  put32(0);
  put32(c.folders[0].first_block);
  put16(c.folders[0].block_count);
  put16(kStored);
  auto record = [&](uint32_t size, uint32_t offset, uint16_t date, uint16_t time, const std::string& name) {
    put32(size);
    put32(offset);
    put16(date);
    put16(time);
    put16(0x20);
    std::vector<uint8_t> field(260, 0);
    std::memcpy(field.data(), name.data(), name.size());
    want.insert(want.end(), field.begin(), field.end());
  };
  record(70, 0, 0x5A21, 0x7B43, "first.txt");
  record(30, 70, 0, 0, "cont.bin");
  EXPECT_EQ(a.fingerprint_data(0), want);
}

}  // namespace
