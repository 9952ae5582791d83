// splitcrate loaded by the kernel with the decoders, windows and packers it
// stacks: the corpus and archives made here by Debian's arj, garbled entries
// and their password requests, volume sets, damaged copies, the rebuild,
// and vxmtool over the corpus.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/miniarchiver.h"
#include "vx/arj_archive.h"
#include "vx/md5.h"
#include "vxkernel/kernel.h"
#include "vxtest/arj_continued.h"
#include "vxtest/arj_variants.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"
#include "vxtest/plugin_kernel.h"
#include "vxtest/set_recall.h"

namespace {

namespace fs = std::filesystem;
using namespace vx;

using vxtest::read_file;
using vxtest::write_file;

std::string md5_of(const std::vector<uint8_t>& v) {
  Md5 m;
  m.update(v.data(), v.size());
  return m.hex();
}

using vxtest::quote;

// Commands here read no input.
int run(const std::string& cmd, std::string* out) { return vxtest::run(cmd + " </dev/null", out); }

std::string tool() { return quote(VX_VXMTOOL) + " -p " + quote(VX_PLUGIN_DIR); }

// Text with repeats near and far, noise, runs: every decoder path works.
std::vector<uint8_t> sample(size_t n, uint32_t seed) {
  std::vector<uint8_t> v;
  v.reserve(n);
  uint32_t x = seed;
  while (v.size() < n) {
    x = x * 1103515245u + 12345u;
    if ((x >> 16) % 7 == 0) {
      for (int k = 0; k < 40; ++k) v.push_back(static_cast<uint8_t>((x >> (k % 24)) ^ k));
    } else {
      std::string w = "word" + std::to_string((x >> 16) % 300) + ((x >> 8) % 5 ? " " : "\n");
      v.insert(v.end(), w.begin(), w.end());
    }
  }
  v.resize(n);
  return v;
}

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 7;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

struct Extracted {
  rc_t rc = RC_OK;
  std::vector<uint8_t> data;
  int asked = 0;          // password requests for this entry
  bool produced = false;  // handed out as a stream decoded as it is read
  rc_t end = RC_OK;       // the answer of the last read
  // Read whole, with no damage found on the way.
  bool intact() const { return rc == RC_OK && (succeeded(end) || end == RC_OUTSIDE_OBJECT); }
};

// What the requester answers to the n-th password request of an entry:
// a password, or nothing.
using Offer = std::function<std::optional<std::string>(int n)>;

class Splitcrate : public vxtest::PluginKernelTest {
 protected:
  Splitcrate()
      : PluginKernelTest("splitcrate", {"splitcrate.vxm", "hufwinder.vxm", "passthru.vxm", "stored.vxm", "lzhpress.vxm",
                                        "slicer.vxm", "maskpipe.vxm", "tapeflow.vxm", "digester.vxm"}) {}

  rc_t open_bytes(const std::vector<uint8_t>& bytes, hOBJ* reader, const std::string& name = "") {
    return PluginKernelTest::open_bytes(bytes, reader, ".arj", name);
  }

  // Makes an archive with Debian's arj in `dir_`/`sub` from files there.
  void make_arj(const std::string& sub, const std::string& args, const std::string& archive,
                const std::map<std::string, std::vector<uint8_t>>& files) {
    std::string names;
    for (const auto& [name, data] : files) {
      write_file(dir_ / sub / name, data);
      names += " " + quote(name);
    }
    std::string out;
    ASSERT_EQ(run("cd " + quote((dir_ / sub).string()) + " && arj a " + args + " -y " + quote(archive) + names, &out), 0)
        << out;
  }

  std::vector<uint64_t> ids(hOBJ reader) {
    std::vector<uint64_t> v;
    archiver::Reset(reader);
    uint64_t prev = 0, id = 0;
    while (archiver::Next(reader, &id, prev) == RC_OK) {
      EXPECT_GT(id, prev);
      if (id <= prev) break;
      v.push_back(id);
      prev = id;
    }
    return v;
  }
  std::string name_of(hOBJ reader, uint64_t id) {
    char buf[600] = {};
    uint32_t got = 0;
    SetQwordProperty(reader, PROP_CURRENT_ENTRY, id);
    if (failed(GetProperty(reader, &got, PROP_FULL_NAME, buf, sizeof buf - 1))) return "<none>";
    return buf;
  }
  uint32_t dword(hOBJ reader, uint32_t prop, uint64_t id = 0) {
    if (id) SetQwordProperty(reader, PROP_CURRENT_ENTRY, id);
    uint32_t v = 0xDEAD, got = 0;
    GetProperty(reader, &got, prop, &v, 4);
    return v;
  }
  uint64_t qword(hOBJ reader, uint32_t prop, uint64_t id = 0) {
    if (id) SetQwordProperty(reader, PROP_CURRENT_ENTRY, id);
    uint64_t v = 0xDEAD;
    uint32_t got = 0;
    GetProperty(reader, &got, prop, &v, 8);
    return v;
  }
  // Whether the requester `file_` says that it reads entries in order.
  void reads_in_order(bool yes) {
    if (in_order_sub_ >= 0) k_.unsubscribe(in_order_sub_);
    in_order_sub_ = -1;
    if (yes)
      in_order_sub_ =
          k_.subscribe(file_, MSG_CLASS_ENTRY_READING, [](hOBJ, uint32_t, uint32_t id, hOBJ, void*, uint32_t*) -> rc_t {
            return id == MSG_ENTRY_READ_IN_ORDER ? archiver::READS_IN_ORDER : RC_NO_METHOD;
          });
  }
  int in_order_sub_ = -1;

  std::vector<uint8_t> read_all(hOBJ io, rc_t* end = nullptr) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(65536);
    for (uint64_t off = 0;;) {
      uint32_t got = 0;
      rc_t r = io::SeekRead(io, &got, off, buf.data(), static_cast<uint32_t>(buf.size()));
      if (end) *end = r;
      // A read that ends with a failure may bring the last bytes there are.
      out.insert(out.end(), buf.begin(), buf.begin() + std::min<uint32_t>(got, static_cast<uint32_t>(buf.size())));
      off += got;
      if (r != RC_OK || got == 0) break;
    }
    return out;
  }

  // Opens every listed entry (directories left out), answering password
  // requests with `offer`.
  std::map<std::string, Extracted> extract_all(hOBJ reader, hOBJ requester, const Offer& offer = {}) {
    std::map<std::string, Extracted> all;
    int asked = 0;
    int sub = k_.subscribe(requester, MSG_CLASS_PASSWORD,
                           [&](hOBJ, uint32_t, uint32_t id, hOBJ holder, void*, uint32_t*) -> rc_t {
                             if (id != MSG_PASSWORD_WANTED) return RC_NO_PASSWORD;
                             std::optional<std::string> pw = offer ? offer(asked) : std::nullopt;
                             ++asked;
                             if (!pw) return RC_NO_PASSWORD;
                             rc_t r = str::AssignFromBuffer(holder, 0, pw->data(), static_cast<uint32_t>(pw->size()),
                                                            CP_ANSI, 0);
                             return succeeded(r) ? archiver::PASSWORD_GIVEN : RC_NO_PASSWORD;
                           });
    for (uint64_t id : ids(reader)) {
      if (dword(reader, PROP_FLAG_1000, id) == 1) continue;
      Extracted x;
      asked = 0;
      hOBJ io = nullptr;
      x.rc = archiver::CreateEntryIO(reader, &io, id, requester);
      x.asked = asked;
      if (io) {
        x.produced = GetDwordProperty(io, PROP_OBJECT_PID) == PID_PRODUCED;
        x.data = read_all(io, &x.end);
        CloseObject(io);
      }
      EXPECT_EQ(failed(x.rc), io == nullptr);
      all[name_of(reader, id)] = std::move(x);
    }
    k_.unsubscribe(sub);
    return all;
  }
  // What a reader of a set answers, in the order a scan asks: the volume that
  // holds the first entry (the engine's one question of a later volume), the
  // damage flag, the flags word and the fingerprint, then every entry (name,
  // size, the volume that holds it, the result of opening it and its bytes).
  std::string set_answers(hOBJ reader, hOBJ requester) {
    std::ostringstream out;
    auto text = [reader](uint64_t id, uint32_t prop) {
      char buf[600] = {};
      uint32_t got = 0;
      SetQwordProperty(reader, PROP_CURRENT_ENTRY, id);
      const rc_t r = GetProperty(reader, &got, prop, buf, sizeof buf - 1);
      return failed(r) ? "<" + std::to_string(static_cast<uint32_t>(r)) + ">" : std::string(buf);
    };
    out << "first entry in " << text(1, PROP_ENTRY_VOLUME_NAME) << "\n";
    out << "damaged " << GetDwordProperty(reader, PROP_ARCHIVE_DAMAGED) << " flags "
        << GetDwordProperty(reader, PROP_IO_FLAGS) << " fingerprint " << std::hex
        << GetQwordProperty(reader, PROP_ARCHIVE_FINGERPRINT) << std::dec << "\n";
    for (const auto& [name, x] : extract_all(reader, requester))
      out << name << " " << x.rc << " " << md5_of(x.data) << "\n";
    for (uint64_t id : ids(reader))
      out << id << " " << text(id, PROP_FULL_NAME) << " " << qword(reader, PROP_SIZE, id) << " in "
          << text(id, PROP_ENTRY_VOLUME_NAME) << "\n";
    return out.str();
  }
};

// Every corpus archive, volume sets opened from their first volume, the
// garbled one with its password: the sizes and MD5s of expected.tsv.
TEST_F(Splitcrate, CorpusEntriesExtractExactly) {
  std::map<std::string, std::vector<vxtest::CorpusEntry>> want;
  for (const auto& e : vxtest::corpus_entries("arj/")) want[e.archive].push_back(e);
  ASSERT_GE(want.size(), 11u);
  size_t produced = 0;
  for (const bool in_order : {false, true})
  for (const auto& [archive, entries] : want) {
    SCOPED_TRACE(archive + (in_order ? ", read in order" : ""));
    hOBJ reader = nullptr;
    ASSERT_EQ(open_path(vxtest::corpus_dir() / archive, &reader), RC_OK);
    reads_in_order(in_order);
    const std::string pw = entries.front().password;
    auto got = extract_all(reader, file_, [&](int n) -> std::optional<std::string> {
      if (pw.empty() || n > 0) return std::nullopt;
      return pw;
    });
    EXPECT_EQ(got.size(), entries.size());
    for (const auto& e : entries) {
      SCOPED_TRACE(e.entry);
      auto it = got.find(e.entry);
      ASSERT_NE(it, got.end());
      EXPECT_TRUE(it->second.intact());
      EXPECT_EQ(it->second.data.size(), e.size);
      EXPECT_EQ(md5_of(it->second.data), e.md5);
      // Garbled entries are decoded whole first, to try the password; an
      // empty one has nothing garbled.
      EXPECT_EQ(it->second.produced, in_order && (pw.empty() || e.size == 0));
      produced += it->second.produced;
    }
    reads_in_order(false);
    k_.close(file_);
  }
  EXPECT_GE(produced, 20u);
}

// Archives made by arj with every method, garbled, and split over volumes
// (stored and compressed entries going on over several volumes).
TEST_F(Splitcrate, ArjMadeArchivesRoundTrip) {
  const std::map<std::string, std::vector<uint8_t>> files = {
      {"text.txt", sample(150000, 1)}, {"noise.bin", noise(70000, 2)}, {"empty.txt", {}},
      {"one.txt", {'1'}},              {"runs.bin", std::vector<uint8_t>(90000, 'z')},
  };
  struct Case {
    const char* args;
    const char* password;
  };
  const Case cases[] = {
      {"-m0", nullptr},       {"-m1", nullptr},          {"-m2", nullptr},         {"-m3", nullptr},
      {"-m4", nullptr},       {"-m1 -gsecret", "secret"}, {"-m4 -gk", "k"},          {"-m0 -gpw", "pw"},
      {"-m0 -v60k", nullptr}, {"-m1 -v40k", nullptr},    {"-m4 -v30k -gvol", "vol"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string sub = "m" + std::to_string(n++);
    make_arj(sub, c.args, "made.arj", files);
    for (const bool in_order : {false, true}) {
    SCOPED_TRACE(std::string(c.args) + (in_order ? ", read in order" : ""));
    hOBJ reader = nullptr;
    ASSERT_EQ(open_path(dir_ / sub / "made.arj", &reader), RC_OK);
    reads_in_order(in_order);
    const std::string pw = c.password ? c.password : "";
    auto got = extract_all(reader, file_, [&](int) -> std::optional<std::string> {
      if (pw.empty()) return std::nullopt;
      return pw;
    });
    ASSERT_EQ(got.size(), files.size());
    for (const auto& [name, data] : files) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(got[name].intact());
      EXPECT_EQ(got[name].produced, in_order && (pw.empty() || data.empty()));
      EXPECT_TRUE(got[name].data == data);
      EXPECT_EQ(qword(reader, PROP_SIZE, [&] {
                  for (uint64_t id : ids(reader))
                    if (name_of(reader, id) == name) return id;
                  return uint64_t{0};
                }()),
                data.size());
    }
    reads_in_order(false);
    k_.close(file_);
    }
  }
}

// A stored entry that goes on over three volumes comes out whole: every
// part is appended to what the parts before it gave.
TEST_F(Splitcrate, StoredEntrySplitOverVolumesIsAppended) {
  const auto data = noise(100000, 9);
  make_arj("s", "-m0 -v30k", "set.arj", {{"big.bin", data}});
  ASSERT_TRUE(fs::exists(dir_ / "s" / "set.a02"));
  hOBJ reader = nullptr;
  ASSERT_EQ(open_path(dir_ / "s" / "set.arj", &reader), RC_OK);
  auto v = ids(reader);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(qword(reader, PROP_SIZE, v[0]), data.size());
  hOBJ io = nullptr;
  ASSERT_EQ(archiver::CreateEntryIO(reader, &io, v[0], file_), RC_OK);
  auto got = read_all(io);
  CloseObject(io);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// An entry read in order by a requester that stops part way, or that reads
// out of order after all: a stream closed early leaves nothing behind, and
// one read elsewhere first starts its decoding again and still gives every
// byte (a compressed entry over three volumes, and a stored one).
TEST_F(Splitcrate, EntriesReadInOrderMayStopOrSeek) {
  const auto data = sample(200000, 11);
  make_arj("p", "-m1 -v50k", "set.arj", {{"big.txt", data}});
  make_arj("q", "-m0", "one.arj", {{"big.txt", data}});
  ASSERT_TRUE(fs::exists(dir_ / "p" / "set.a01"));
  for (const char* archive : {"p/set.arj", "q/one.arj"}) {
    SCOPED_TRACE(archive);
    hOBJ reader = nullptr;
    ASSERT_EQ(open_path(dir_ / archive, &reader), RC_OK);
    reads_in_order(true);
    auto v = ids(reader);
    ASSERT_EQ(v.size(), 1u);
    std::vector<uint8_t> buf(70000);
    for (int round = 0; round < 3; ++round) {
      hOBJ io = nullptr;
      ASSERT_EQ(archiver::CreateEntryIO(reader, &io, v[0], file_), RC_OK);
      EXPECT_EQ(GetDwordProperty(io, PROP_OBJECT_PID), PID_PRODUCED);
      uint32_t got = 0;
      ASSERT_EQ(io::SeekRead(io, &got, 0, buf.data(), static_cast<uint32_t>(buf.size())), RC_OK);
      ASSERT_EQ(got, buf.size());
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));
      CloseObject(io);  // part way
    }
    hOBJ io = nullptr;
    ASSERT_EQ(archiver::CreateEntryIO(reader, &io, v[0], file_), RC_OK);
    uint32_t got = 0;
    ASSERT_TRUE(succeeded(io::SeekRead(io, &got, 150000, buf.data(), 1000)));
    ASSERT_EQ(got, 1000u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1000, data.begin() + 150000));
    rc_t end = RC_OK;
    EXPECT_TRUE(read_all(io, &end) == data);
    EXPECT_TRUE(succeeded(end) || end == RC_OUTSIDE_OBJECT);
    CloseObject(io);
    EXPECT_EQ(dword(reader, PROP_ARCHIVE_DAMAGED), 0u);
    reads_in_order(false);
    k_.close(file_);
  }
}

// The password requests of a garbled entry: an empty, missing or repeated
// password is offered once and ends the attempt; a wrong one fails the
// entry; a right one is kept for the next entry.
TEST_F(Splitcrate, GarbledEntriesAskForPasswordsAndNeverLoop) {
  const auto a = sample(20000, 3), b = sample(30000, 4);
  make_arj("g", "-m1 -gright", "g.arj", {{"a.txt", a}, {"b.txt", b}});
  struct Case {
    const char* what;
    Offer offer;
    rc_t rc;
    int asked_first;  // requests for the first entry
    int asked_second;
  };
  const Case cases[] = {
      {"no password", [](int) { return std::nullopt; }, RC_NO_PASSWORD, 1, 1},
      {"empty password", [](int) { return std::optional<std::string>(""); }, RC_NO_PASSWORD, 1, 1},
      {"the same wrong password again and again", [](int) { return std::optional<std::string>("wrong"); },
       RC_NO_PASSWORD, 2, 2},
      {"wrong, then none", [](int n) { return n == 0 ? std::optional<std::string>("wrong") : std::nullopt; },
       RC_NO_PASSWORD, 2, 2},
      {"wrong, then right", [](int n) { return std::optional<std::string>(n == 0 ? "wrong" : "right"); }, RC_OK, 2, 0},
      {"right", [](int) { return std::optional<std::string>("right"); }, RC_OK, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hOBJ reader = nullptr;
    ASSERT_EQ(open_path(dir_ / "g" / "g.arj", &reader), RC_OK);
    EXPECT_EQ(dword(reader, PROP_ENTRY_ENCRYPTED, 1), 1u);
    auto got = extract_all(reader, file_, c.offer);
    EXPECT_EQ(got["a.txt"].rc, c.rc);
    EXPECT_EQ(got["a.txt"].asked, c.asked_first);
    EXPECT_EQ(got["b.txt"].rc, c.rc);
    EXPECT_EQ(got["b.txt"].asked, c.asked_second);
    if (c.rc == RC_OK) {
      EXPECT_TRUE(got["a.txt"].data == a);
      EXPECT_TRUE(got["b.txt"].data == b);
    }
    k_.close(file_);
  }
}

// Cut and bit-flipped copies of every corpus archive: the reader ends with
// an error where the data are damaged, and never hands out an entry as
// intact that differs from the original.
TEST_F(Splitcrate, DamagedCopiesNeverReadAsIntact) {
  int files = 0;
  for (const auto& de : fs::directory_iterator(vxtest::corpus_dir() / "arj")) {
    const std::string fname = de.path().filename().string();
    if (fname.find("garbled") != std::string::npos) continue;  // garbled: below
    SCOPED_TRACE(fname);
    ++files;
    const auto whole = read_file(de.path());
    hOBJ reader = nullptr;
    ASSERT_EQ(open_bytes(whole, &reader, "orig-" + fname), RC_OK);
    const auto original = extract_all(reader, file_);
    k_.close(file_);
    uint32_t x = 777;
    for (int round = 0; round < 48; ++round) {
      const bool in_order = round >= 24;  // the same copies read in order
      if (round == 24) x = 777;
      std::vector<uint8_t> v = whole;
      x = x * 1103515245u + 12345u;
      if (round % 3 == 0) {
        v.resize((x >> 8) % v.size());
      } else {
        for (int k = 0; k < 1 + round % 4; ++k) {
          x = x * 1103515245u + 12345u;
          v[(x >> 8) % v.size()] ^= static_cast<uint8_t>(1u << (x & 7));
        }
      }
      hOBJ r = nullptr;
      rc_t opened = open_bytes(v, &r, "bad-" + fname);
      if (failed(opened)) {
        k_.close(file_);
        continue;
      }
      reads_in_order(in_order);
      for (const auto& [name, got] : extract_all(r, file_)) {
        SCOPED_TRACE(name);
        if (!got.intact()) continue;
        auto it = original.find(name);
        // An entry read as intact is the original entry.
        ASSERT_NE(it, original.end());
        EXPECT_TRUE(got.data == it->second.data) << "round " << round;
      }
      reads_in_order(false);
      k_.close(file_);
    }
  }
  EXPECT_GE(files, 15);
}

// A flipped byte in the data of an entry: stored and compressed entries are
// reported damaged, and so is the archive.  Read in order, the entry's
// stream ends with RC_CORRUPT_DATA, and the archive is marked damaged then.
TEST_F(Splitcrate, DamagedEntryDataAreReported) {
  for (const bool in_order : {false, true})
  for (const char* name : {"Arj.store.arj", "Arj.method1.arj", "Arj.method4.arj"}) {
    SCOPED_TRACE(std::string(name) + (in_order ? ", read in order" : ""));
    auto v = read_file(vxtest::corpus_dir() / "arj" / name);
    arj::Table t;
    {
      class Src final : public arj::Source {
       public:
        explicit Src(const std::vector<uint8_t>& d) : d_(d) {}
        int32_t read_at(uint64_t off, uint8_t* buf, uint32_t size, uint32_t* got) override {
          *got = 0;
          if (off >= d_.size()) return RC_END_OF_DATA;
          size_t n = std::min<size_t>(size, d_.size() - off);
          std::memcpy(buf, d_.data() + off, n);
          *got = static_cast<uint32_t>(n);
          return n < size ? RC_END_OF_DATA : RC_OK;
        }
        int32_t size(uint64_t* out) override {
          *out = d_.size();
          return RC_OK;
        }
        const std::vector<uint8_t>& d_;
      } src(v);
      ASSERT_EQ(arj::add_volume(src, &t), RC_OK);
    }
    size_t target = 0;
    while (target < t.entries.size() && t.entries[target].prefix.packed() < 100) ++target;
    ASSERT_LT(target, t.entries.size());
    const arj::Entry& e = t.entries[target];
    v[e.data_offset + e.prefix.packed() / 2] ^= 0x10;
    hOBJ reader = nullptr;
    ASSERT_EQ(open_bytes(v, &reader), RC_OK);
    reads_in_order(in_order);
    EXPECT_EQ(dword(reader, PROP_ARCHIVE_DAMAGED), 0u);
    hOBJ io = nullptr;
    rc_t r = archiver::CreateEntryIO(reader, &io, target + 1, file_);
    if (in_order) {
      ASSERT_EQ(r, RC_OK);
      EXPECT_EQ(GetDwordProperty(io, PROP_OBJECT_PID), PID_PRODUCED);
      EXPECT_EQ(dword(reader, PROP_ARCHIVE_DAMAGED), 0u);  // not yet found
      rc_t end = RC_OK;
      const auto got = read_all(io, &end);
      EXPECT_EQ(end, RC_CORRUPT_DATA);
      EXPECT_LE(got.size(), e.prefix.unpacked());
      CloseObject(io);
    } else {
      EXPECT_NE(r, RC_OK);
      if (io) {
        EXPECT_EQ(r, archiver::RC_ENTRY_DAMAGED);
        CloseObject(io);
      }
    }
    EXPECT_EQ(dword(reader, PROP_ARCHIVE_DAMAGED), 1u);
    EXPECT_EQ(dword(reader, PROP_IO_FLAGS), 1u);
    reads_in_order(false);
    k_.close(file_);
  }
}

// A volume set opened from its first volume, and from a later one with the
// whole set asked for: one id per entry, sizes summed over the parts, the
// volume of each entry, the set reported as not for rewriting.
TEST_F(Splitcrate, VolumeSetProperties) {
  const fs::path first = vxtest::corpus_dir() / "arj" / "Arj.store.split.arj";
  hOBJ reader = nullptr;
  ASSERT_EQ(open_path(first, &reader), RC_OK);
  std::map<std::string, uint64_t> id;
  for (uint64_t i : ids(reader)) id[name_of(reader, i)] = i;
  // Two directory entries and three files.
  ASSERT_EQ(id.size(), 5u);
  EXPECT_EQ(dword(reader, PROP_FLAG_1000, id["EXE"]), 1u);
  EXPECT_EQ(dword(reader, PROP_FLAG_1000, id["EXE/TEST.EXE"]), 0u);
  const std::vector<uint64_t> v = {id["EXE/TEST.EXE"], id["JPG/TEST.JPG"], id["TECT.TXT"]};
  EXPECT_EQ(qword(reader, PROP_SIZE, v[0]), 45056u);
  EXPECT_EQ(dword(reader, PROP_ENTRY_PACKED_SIZE, v[0]), 45056u);
  char vol[600] = {};
  uint32_t got = 0;
  SetQwordProperty(reader, PROP_CURRENT_ENTRY, v[0]);
  ASSERT_EQ(GetProperty(reader, &got, PROP_ENTRY_VOLUME_NAME, vol, sizeof vol), RC_OK);
  EXPECT_STREQ(vol, "Arj.store.split.arj");
  SetQwordProperty(reader, PROP_CURRENT_ENTRY, v[2]);
  ASSERT_EQ(GetProperty(reader, &got, PROP_ENTRY_VOLUME_NAME, vol, sizeof vol), RC_OK);
  EXPECT_STREQ(vol, "Arj.store.split.a04");  // where its first part lies
  // Whole, so not damaged; but not for rewriting.
  EXPECT_EQ(dword(reader, PROP_ARCHIVE_DAMAGED), 0u);
  EXPECT_EQ(dword(reader, PROP_IO_FLAGS), 1u);
  const uint64_t fp = qword(reader, PROP_ARCHIVE_FINGERPRINT);
  // A selection is used once: the next read refers to the current entry.
  ASSERT_EQ(archiver::SetCurrent(reader, v[1] - 1), RC_OK);
  SetQwordProperty(reader, PROP_CURRENT_ENTRY, v[0]);
  EXPECT_EQ(qword(reader, PROP_SIZE), 45056u);
  EXPECT_EQ(qword(reader, PROP_SIZE), 40372u);
  SetQwordProperty(reader, PROP_CURRENT_ENTRY, 0);
  EXPECT_EQ(dword(reader, PROP_ENTRY_METHOD), 0xDEADu);  // no entry 0: nothing answered
  // The set is not rebuilt: its entries lie in other files.
  hOBJ changes = nullptr, out = nullptr;
  ASSERT_EQ(k_.create(k_.root(), &changes, IID_CHANGE_LIST, PID_CHANGE_LIST, true), RC_OK);
  write_file(dir_ / "out.arj", {});
  ASSERT_EQ(k_.open_file(nullptr, (dir_ / "out.arj").string(), io::ACCESS_READ | io::ACCESS_WRITE, 3, &out), RC_OK);
  EXPECT_EQ(archiver::Rebuild(reader, changes, out), RC_REFUSED);
  k_.close(out);
  k_.close(changes);
  k_.close(file_);
  // The same fingerprint again; the whole set from a later volume.
  ASSERT_EQ(open_path(first, &reader), RC_OK);
  EXPECT_EQ(qword(reader, PROP_ARCHIVE_FINGERPRINT), fp);
  k_.close(file_);
  ASSERT_EQ(k_.open_file(nullptr, (vxtest::corpus_dir() / "arj" / "Arj.store.split.a02").string(), io::ACCESS_READ,
                         io::OPEN_EXISTING_READ, &file_),
            RC_OK);
  ASSERT_EQ(CreateChild(file_, &reader, IID_MINIARCHIVER, PID_SPLITCRATE), RC_OK);
  ASSERT_EQ(SetDwordProperty(reader, PROP_OPEN_VOLUME_SET, 1), RC_OK);
  ASSERT_EQ(CompleteChild(reader), RC_OK);
  auto all = extract_all(reader, file_);
  EXPECT_EQ(all.size(), 3u);
  for (const auto& [n, x] : all) EXPECT_EQ(x.rc, RC_OK) << n << " " << x.data.size();
  EXPECT_EQ(all["EXE/TEST.EXE"].data.size(), 45056u);
  EXPECT_EQ(md5_of(all["EXE/TEST.EXE"].data), "6003d00bed2d2236f17cd31d38d5b7cc");
  k_.close(file_);
}

// Further volumes are looked for only as regular files beside the first:
// a pipe or a directory in their place, or an extension that cannot hold a
// volume number, ends the set; the entry that goes on gives its first part,
// damaged, and nothing hangs.
TEST_F(Splitcrate, VolumesAreRegularFilesBesideTheFirst) {
  const auto data = noise(60000, 5);
  make_arj("v", "-m0 -v30k", "set.arj", {{"big.bin", data}, {"small.txt", {'s'}}});
  ASSERT_TRUE(fs::exists(dir_ / "v" / "set.a01"));
  const auto a01 = read_file(dir_ / "v" / "set.a01");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* open;
  };
  const Case cases[] = {
      {"a pipe", [&] { fs::remove(dir_ / "v" / "set.a01"), mkfifo((dir_ / "v" / "set.a01").c_str(), 0600); },
       "set.arj"},
      {"a directory", [&] { fs::remove(dir_ / "v" / "set.a01"), fs::create_directory(dir_ / "v" / "set.a01"); },
       "set.arj"},
      {"a two-character extension",
       [&] {
         fs::remove_all(dir_ / "v" / "set.a01");
         write_file(dir_ / "v" / "set.a01", a01);
         fs::copy_file(dir_ / "v" / "set.arj", dir_ / "v" / "set.ar");
       },
       "set.ar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    hOBJ reader = nullptr;
    ASSERT_EQ(open_path(dir_ / "v" / c.open, &reader), RC_OK);
    // Entries are missing: the archive is damaged.
    EXPECT_EQ(dword(reader, PROP_ARCHIVE_DAMAGED), 1u);
    auto all = extract_all(reader, file_);
    ASSERT_EQ(all.size(), 1u);
    const Extracted& big = all["big.bin"];
    EXPECT_EQ(big.rc, archiver::RC_ENTRY_DAMAGED);
    EXPECT_GT(big.data.size(), 0u);
    EXPECT_LT(big.data.size(), data.size());
    EXPECT_TRUE(std::equal(big.data.begin(), big.data.end(), data.begin()));
    k_.close(file_);
  }
}

// The EICAR test file, a line break and 3000 bytes of text: arj packs it.
std::vector<uint8_t> packed_test_file() {
  const std::string eicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\n";
  std::vector<uint8_t> v(eicar.begin(), eicar.end());
  const auto text = sample(3000, 17);
  v.insert(v.end(), text.begin(), text.end());
  return v;
}

// Where the protection data that `arj a -hk` writes start: right after the
// end header.  0 when they are not there.
size_t protection_start(const std::vector<uint8_t>& v) {
  static const uint8_t kEndThenSignature[] = {0x60, 0xEA, 0, 0, 'P', 'S', 'i', 'g'};
  auto it = std::search(v.begin(), v.end(), std::begin(kEndThenSignature), std::end(kEndThenSignature));
  return it == v.end() ? 0 : static_cast<size_t>(it - v.begin()) + 4;
}

// Archives written by `arj a -hk` (methods 1 and 4, 3 KB to 1 MB, so one to
// three describing sections, and the most recovery data of -hk9) are sound
// and read whole; their protection data cut short or followed by a byte
// make them damaged, every entry still read.  Without the protection data
// (what is left after the end header) they are sound.
TEST_F(Splitcrate, ProtectedArchivesAreSound) {
  const auto test_file = packed_test_file();
  struct Case {
    const char* args;
    size_t noise;
    size_t sections;  // of the protection data arj writes
  };
  const Case cases[] = {
      {"-m1 -hk", 0, 1},      {"-m4 -hk", 0, 1},       {"-m1 -hk", 90000, 1},   {"-m4 -hk", 90000, 1},
      {"-m1 -hk", 600000, 2}, {"-m4 -hk", 1050000, 3}, {"-m1 -hk9", 90000, 10}, {"-m4 -hk9", 600000, 20},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + std::to_string(c.noise));
    const std::string sub = "hk" + std::to_string(n++);
    std::map<std::string, std::vector<uint8_t>> files = {{"eicar.txt", test_file}};
    if (c.noise) files["noise.bin"] = noise(c.noise, static_cast<uint32_t>(n));
    make_arj(sub, c.args, "p.arj", files);
    const auto made = read_file(dir_ / sub / "p.arj");
    const std::string marker = "EICAR-STANDARD";
    ASSERT_EQ(std::search(made.begin(), made.end(), marker.begin(), marker.end()), made.end()) << "not packed";
    const size_t at = protection_start(made);
    ASSERT_NE(at, 0u) << "no protection data";
    ASSERT_EQ(made.size() - at, 6 + 4096 * c.sections);
    auto cut = made;
    cut.pop_back();
    auto cut50 = made;
    cut50.resize(made.size() - 50);
    auto more = made;
    more.push_back('X');
    const std::vector<uint8_t> none(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(at));
    const std::pair<const char*, const std::vector<uint8_t>*> copies[] = {{"as made", &made},
                                                                          {"without them", &none},
                                                                          {"cut by a byte", &cut},
                                                                          {"cut by 50 bytes", &cut50},
                                                                          {"followed by a byte", &more}};
    for (const auto& [what, bytes] : copies) {
      SCOPED_TRACE(what);
      const bool damaged = bytes == &cut || bytes == &cut50 || bytes == &more;
      hOBJ reader = nullptr;
      ASSERT_EQ(open_bytes(*bytes, &reader), RC_OK);
      EXPECT_EQ(dword(reader, PROP_ARCHIVE_DAMAGED), damaged ? 1u : 0u);
      auto got = extract_all(reader, file_);
      ASSERT_EQ(got.size(), files.size());
      for (const auto& [name, data] : files) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(got[name].intact());
        EXPECT_TRUE(got[name].data == data);
      }
      k_.close(file_);
    }
  }
}

// Archives that arj makes with the test file packed (methods 1 to 4)
// between two other entries, in the copies that a peer still takes it from
// (vxtest/arj_variants.h), read staged and in order: where only a header
// is laid out otherwise than arj writes it, the test file comes whole and
// the archive is damaged from the start; where its size disagrees with its
// stream or its data are cut short, it gives what its stream decodes, its
// original bytes in front, and is damaged.  The entry after it is read
// whole unless the test file's data run to the end of the file, and the
// archive ends damaged.
TEST_F(Splitcrate, EntriesThatPeersStillTakeAreRead) {
  const auto test_file = packed_test_file();
  const auto after = sample(2500, 4);
  for (const int method : {1, 2, 3, 4}) {
    const std::string sub = "peers-m" + std::to_string(method);
    make_arj(sub, "-m" + std::to_string(method), "v.arj",
             {{"a.txt", sample(4000, 3)}, {"eicar.txt", test_file}, {"z.bin", after}});
    const auto made = read_file(dir_ / sub / "v.arj");
    const std::string marker = "EICAR-STANDARD";
    ASSERT_EQ(std::search(made.begin(), made.end(), marker.begin(), marker.end()), made.end()) << "not packed";
    const auto variants = vxtest::arj::variants(made, 1, test_file.size());
    ASSERT_EQ(variants.size(), 11u) << "eicar.txt is not the second entry of a sound archive";
    for (const auto& v : variants)
      for (const bool in_order : {false, true}) {
        SCOPED_TRACE(sub + ": " + v.label + (in_order ? ", read in order" : ""));
        hOBJ reader = nullptr;
        const rc_t opened = open_bytes(v.bytes, &reader);
        EXPECT_EQ(opened, RC_OK);
        if (failed(opened)) {
          k_.close(file_);
          continue;
        }
        EXPECT_EQ(dword(reader, PROP_ARCHIVE_DAMAGED), v.damaged_as_listed ? 1u : 0u);
        reads_in_order(in_order);
        auto all = extract_all(reader, file_);
        const auto it = all.find("eicar.txt");
        EXPECT_NE(it, all.end()) << "not listed";
        if (it != all.end()) {
          const Extracted& got = it->second;
          EXPECT_EQ(got.intact(), v.whole);
          if (v.whole) {
            EXPECT_TRUE(got.data == test_file);
          } else {
            EXPECT_GE(got.data.size(), v.prefix);
            EXPECT_TRUE(got.data.size() >= v.prefix &&
                        std::equal(test_file.begin(), test_file.begin() + static_cast<std::ptrdiff_t>(v.prefix),
                                   got.data.begin()));
          }
        }
        EXPECT_EQ(all.count("z.bin"), v.rest ? 1u : 0u);
        if (v.rest) {
          EXPECT_TRUE(all["z.bin"].data == after);
        }
        EXPECT_EQ(dword(reader, PROP_ARCHIVE_DAMAGED), 1u);
        reads_in_order(false);
        k_.close(file_);
      }
  }
}

// Archives of one volume that arj makes (stored, methods 1 and 4, and
// garbled), whose test file's entry, first, in the middle or last, is
// marked as a part of an entry split over volumes (vxtest/arj_continued.h):
// every entry is listed, and the test file's gives the part there is, whole,
// read staged and in order (the garbled one with the one password asked
// for), and is damaged, as is the archive; the other entries are read whole.
TEST_F(Splitcrate, APartWhoseOtherPartsAreMissingIsReadDamaged) {
  const auto test_file = packed_test_file();
  const auto other = sample(2500, 4);
  struct Layout {
    const char* name;
    std::vector<std::string> order;  // the entries as added
  };
  const Layout layouts[] = {{"first", {"eicar.txt", "z.bin"}},
                            {"middle", {"a.txt", "eicar.txt", "z.bin"}},
                            {"last", {"a.txt", "eicar.txt"}}};
  for (const char* args : {"-m0", "-m1", "-m4", "-m1 -gsecret"}) {
    for (const Layout& l : layouts) {
      const std::string sub = std::string("cont-") + l.name + "-" + std::to_string(args[2] - '0') +
                              (std::strlen(args) > 3 ? "g" : "");
      std::string names;
      for (const std::string& n : l.order) {
        write_file(dir_ / sub / n, n == "eicar.txt" ? test_file : other);
        names += " " + n;
      }
      std::string out;
      ASSERT_EQ(run("cd " + quote((dir_ / sub).string()) + " && arj a " + args + " -y v.arj" + names, &out), 0) << out;
      const size_t target = static_cast<size_t>(
          std::find(l.order.begin(), l.order.end(), "eicar.txt") - l.order.begin());
      const auto copies = vxtest::arj::continued_copies(read_file(dir_ / sub / "v.arj"), target);
      ASSERT_EQ(copies.size(), 4u) << sub;
      for (const auto& c : copies)
        for (const bool in_order : {false, true}) {
          SCOPED_TRACE(sub + " (" + args + "): " + c.label + (in_order ? ", read in order" : ""));
          hOBJ reader = nullptr;
          ASSERT_EQ(open_bytes(c.bytes, &reader), RC_OK);
          EXPECT_EQ(dword(reader, PROP_ARCHIVE_DAMAGED), 1u);
          EXPECT_EQ(ids(reader).size(), l.order.size());
          reads_in_order(in_order);
          auto all = extract_all(reader, file_, [](int n) -> std::optional<std::string> {
            if (n > 0) return std::nullopt;
            return "secret";
          });
          ASSERT_EQ(all.size(), l.order.size());
          const Extracted& got = all["eicar.txt"];
          EXPECT_TRUE(got.data == test_file) << got.data.size();
          EXPECT_FALSE(got.intact());
          // Garbled entries are staged: their password is tried on them whole.
          const bool staged = !in_order || std::strlen(args) > 3;
          EXPECT_EQ(got.rc, staged ? archiver::RC_ENTRY_DAMAGED : RC_OK);
          if (!staged) {
            EXPECT_EQ(got.end, RC_CORRUPT_DATA);
          }
          EXPECT_LE(got.asked, 1);
          for (const std::string& n : l.order) {
            if (n != "eicar.txt") {
              EXPECT_TRUE(all[n].intact()) << n;
              EXPECT_TRUE(all[n].data == other) << n;
            }
          }
          EXPECT_EQ(dword(reader, PROP_ARCHIVE_DAMAGED), 1u);
          reads_in_order(false);
          k_.close(file_);
        }
    }
  }
}

// A volume of a set that the process has read whole, opened later as a
// scan opens it (the whole set asked for), answers what a reading from that
// volume alone answers (the same volume opened first in a directory of its
// own): the volume that holds the first entry, at once, and everything else
// once the set is read.  Where every volume but the last says that the set
// goes on and the set is not damaged, the first answer costs no opening of
// another volume; a damaged set, the volume that holds the first entry, a
// volume changed since the set was read and one whose name leads to other
// names are read afresh, and a reading afresh that is not kept drops what
// was kept of its volumes.
TEST_F(Splitcrate, AVolumeOfASetReadBeforeAnswersAsAFreshReadingOfIt) {
  using Case = vxtest::SetRecallCase;
  using Files = Case::Files;
  // Five volumes of 10 KB: three files, the second one with the test file.
  make_arj("made", "-m0 -v10k", "s.arj",
           {{"a.bin", noise(9000, 1)}, {"b.txt", packed_test_file()}, {"c.bin", noise(30000, 3)}});
  Files sound;
  for (const auto& f : fs::directory_iterator(dir_ / "made"))
    if (f.path().filename().string().rfind("s.", 0) == 0) sound[f.path().filename().string()] = read_file(f.path());
  ASSERT_EQ(sound.size(), 5u);
  // The same set made again from other bytes: each of its volumes reads
  // otherwise.
  make_arj("other", "-m0 -v10k", "s.arj",
           {{"a.bin", noise(9000, 7)}, {"b.txt", packed_test_file()}, {"c.bin", noise(30000, 8)}});
  const std::vector<uint8_t> other_a02 = read_file(dir_ / "other" / "s.a02");
  auto flipped = [](std::vector<uint8_t> v, size_t at) {
    v.at(at) ^= 0x40;
    return v;
  };
  const std::vector<std::string> in_turn = {"s.a02", "s.a01", "s.a04", "s.a03", "s.arj"};
  std::vector<Case> cases;
  cases.push_back({"a set as arj wrote it, read from its first volume",
                   sound,
                   "s.arj",
                   {},
                   in_turn,
                   {"s.a01", "s.a02", "s.a03", "s.a04"}});
  cases.push_back(
      {"the same, read from a later volume", sound, "s.a03", {}, in_turn, {"s.a01", "s.a02", "s.a03", "s.a04"}});
  {
    Files f;
    for (const auto& [name, bytes] : sound) f[name == "s.arj" ? "S.ARJ" : "S.A" + name.substr(3)] = bytes;
    cases.push_back({"upper-case names", f, "S.A02", {}, {"S.A01", "S.A04", "S.ARJ"}, {"S.A01", "S.A04"}});
  }
  {
    Files f = sound;
    f.erase("s.arj");
    cases.push_back({"the first volume missing: the set is read from the second, which holds its first entry",
                     f,
                     "s.a02",
                     {},
                     {"s.a03", "s.a04", "s.a01", "s.a02"},
                     {"s.a03", "s.a04", "s.a02"}});
  }
  {
    Files f = sound;
    f.erase("s.a04");
    cases.push_back({"the last volume missing: damaged", f, "s.arj", {}, {"s.a02", "s.a01", "s.a03", "s.arj"}, {}});
  }
  {
    Files f = sound;
    f.erase("s.a02");
    cases.push_back(
        {"a volume in the middle missing", f, "s.arj", {}, {"s.a01", "s.a03", "s.a04", "s.arj"}, {"s.a04"}});
  }
  {
    Files f = sound;
    f["s.a03"] = flipped(f["s.a03"], 2);  // the main header's size
    cases.push_back({"a volume that does not read: damaged", f, "s.arj", {}, in_turn, {}});
  }
  {
    Files f = sound;
    f["s.a02"].push_back('x');
    cases.push_back({"bytes after a volume's end: damaged", f, "s.a04", {}, in_turn, {}});
  }
  {
    Files f = sound;
    f["S.A03"] = f["s.a03"];
    f.erase("s.a03");
    cases.push_back({"a volume named in another case: the set ends before it",
                     f,
                     "s.arj",
                     {},
                     {"s.a02", "s.a01", "s.a04", "s.arj"},
                     {}});
  }
  // s.a02 of another set, which continues the same entry from s.a01 and
  // reads whole: read afresh, the set it leads to is kept in place of the
  // one before.
  cases.push_back({"a volume changed after the set was read reads afresh",
                   sound,
                   "s.arj",
                   Files{{"s.a02", other_a02}},
                   {"s.a02", "s.a01", "s.a03", "s.a04"},
                   {"s.a01", "s.a03", "s.a04"}});
  {
    std::vector<uint8_t> tail = sound["s.a03"];
    tail.push_back('x');
    cases.push_back({"a volume changed after the set was read to a damaged one drops the set",
                     sound,
                     "s.arj",
                     Files{{"s.a03", tail}},
                     {"s.a03", "s.a04", "s.a01", "s.arj"},
                     {}});
  }

  // Opens `path` as a scan opens it, hands the reader to `ask` and closes
  // both.
  auto with_reader = [&](const fs::path& path, const std::function<void(hOBJ)>& ask) {
    hOBJ reader = nullptr;
    ASSERT_EQ(k_.open_file(nullptr, path.string(), io::ACCESS_READ, io::OPEN_EXISTING_READ, &file_), RC_OK);
    ASSERT_TRUE(succeeded(k_.detect(file_, IID_MINIARCHIVER, &reader, archiver::READER_PRESETS))) << path;
    ask(reader);
    k_.close(file_);
    file_ = nullptr;
  };
  int n = 0;
  for (const Case& c : cases)
    vxtest::check_set_recall(dir_ / ("case-" + std::to_string(++n)), c, with_reader,
                             [&](hOBJ reader) { return set_answers(reader, file_); });
}

// The first volume of a set made by arj alone: the entry that goes on into
// the missing volume is listed with the size of its part and gives that
// part, damaged; with its next volume beside it the set reads whole.
TEST_F(Splitcrate, AnEntryGoingOnIntoAMissingVolumeGivesItsFirstPart) {
  auto data = packed_test_file();
  const auto tail = noise(40000, 12);
  data.insert(data.end(), tail.begin(), tail.end());
  make_arj("first", "-m1 -v30k", "set.arj", {{"eicar.txt", data}});
  ASSERT_TRUE(fs::exists(dir_ / "first" / "set.a01"));
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the whole set" : "the first volume alone");
    if (!whole) fs::remove(dir_ / "first" / "set.a01");
    hOBJ reader = nullptr;
    ASSERT_EQ(open_path(dir_ / "first" / "set.arj", &reader), RC_OK);
    EXPECT_EQ(dword(reader, PROP_ARCHIVE_DAMAGED), whole ? 0u : 1u);
    auto all = extract_all(reader, file_);
    ASSERT_EQ(all.size(), 1u);
    const Extracted& got = all["eicar.txt"];
    EXPECT_EQ(got.intact(), whole);
    EXPECT_EQ(got.rc, whole ? RC_OK : archiver::RC_ENTRY_DAMAGED);
    if (whole) {
      EXPECT_TRUE(got.data == data);
    } else {
      EXPECT_GT(got.data.size(), 3069u);
      EXPECT_LT(got.data.size(), data.size());
      EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), data.begin()));
    }
    k_.close(file_);
  }
}

// The long read of the padding after the end header ticks as the decoders
// do, to the archive's stream: a cancel answered there ends the opening
// with RC_STOP after the tick that answered it; unanswered, the tail is
// read to its end, a tick for every 1 MiB.
TEST_F(Splitcrate, ACancelDuringALongPaddingTailIsHonoured) {
  auto bytes = read_file(vxtest::corpus_dir() / "arj" / "gen-1-m1.arj");
  ASSERT_FALSE(bytes.empty());
  bytes.resize(bytes.size() + (size_t{8} << 20), 0);
  int ticks = 0, stop_at = 0;
  std::vector<hOBJ> to;
  const int sub = k_.subscribe(k_.root(), MSG_CLASS_PROGRESS,
                               [&](hOBJ send_point, uint32_t, uint32_t id, hOBJ, void*, uint32_t*) -> rc_t {
                                 if (id != MSG_PROGRESS_TICK) return RC_OK;
                                 to.push_back(send_point);
                                 return ++ticks == stop_at ? RC_STOP : RC_OK;
                               });
  for (const int stop : {2, 0}) {
    SCOPED_TRACE(stop);
    ticks = 0;
    stop_at = stop;
    to.clear();
    hOBJ reader = nullptr;
    const rc_t r = open_bytes(bytes, &reader);
    if (stop) {
      EXPECT_EQ(r, RC_STOP);
      EXPECT_EQ(reader, nullptr);
      EXPECT_EQ(ticks, stop);
    } else {
      ASSERT_EQ(r, RC_OK);
      EXPECT_EQ(dword(reader, PROP_ARCHIVE_DAMAGED), 0u);
      EXPECT_EQ(ticks, 8);
    }
    for (hOBJ t : to) EXPECT_EQ(t, file_);
    k_.close(file_);
  }
  k_.unsubscribe(sub);
}

// ------------------------------------------------------------------ rebuild

class SplitcrateRebuild : public Splitcrate {
 protected:
  // Rebuilds the archive at `src` with `setup` applied to the change list;
  // the result code and the output file.
  rc_t rebuild(const fs::path& src, const std::function<void(hOBJ changes)>& setup, const fs::path& out) {
    hOBJ reader = nullptr;
    rc_t r = open_path(src, &reader);
    if (failed(r)) return r;
    hOBJ changes = nullptr, dest = nullptr;
    EXPECT_EQ(k_.create(k_.root(), &changes, IID_CHANGE_LIST, PID_CHANGE_LIST, true), RC_OK);
    setup(changes);
    write_file(out, {});
    EXPECT_EQ(k_.open_file(nullptr, out.string(), io::ACCESS_READ | io::ACCESS_WRITE, 3, &dest), RC_OK);
    r = archiver::Rebuild(reader, changes, dest);
    k_.close(dest);
    k_.close(changes);
    k_.close(file_);
    return r;
  }
  hOBJ stream_of(const fs::path& p) {
    hOBJ s = nullptr;
    EXPECT_EQ(k_.open_file(nullptr, p.string(), io::ACCESS_READ, io::OPEN_EXISTING_READ, &s), RC_OK);
    return s;
  }
  // `arj t` of an archive, and its entries extracted by arj.
  std::map<std::string, std::vector<uint8_t>> peer_extract(const fs::path& archive, const std::string& pw = "") {
    std::string out;
    EXPECT_EQ(run("arj t -y " + (pw.empty() ? std::string() : "-g" + pw + " ") + quote(archive.string()), &out), 0)
        << out;
    const fs::path x = dir_ / ("peer" + std::to_string(n_++));
    fs::create_directories(x);
    EXPECT_EQ(run("cd " + quote(x.string()) + " && arj x -y " + (pw.empty() ? std::string() : "-g" + pw + " ") +
                      quote(archive.string()),
                  &out),
              0)
        << out;
    std::map<std::string, std::vector<uint8_t>> m;
    for (const auto& f : fs::recursive_directory_iterator(x))
      if (f.is_regular_file()) m[fs::relative(f.path(), x).string()] = read_file(f.path());
    return m;
  }
};

TEST_F(SplitcrateRebuild, DeleteAndReplacePassArjTest) {
  const auto keep = sample(40000, 11), gone = sample(5000, 12), old = sample(9000, 13), fresh = sample(70000, 14);
  for (const char* method : {"-m1", "-m4", "-m0"}) {
    SCOPED_TRACE(method);
    const std::string sub = std::string("r") + method;
    make_arj(sub, method, "src.arj", {{"keep.txt", keep}, {"gone.txt", gone}, {"new.txt", old}});
    write_file(dir_ / "fresh.bin", fresh);
    hOBJ fs_ = stream_of(dir_ / "fresh.bin");
    // arj stores the entries in the order given on its command line; the
    // ids follow the archive.
    std::map<std::string, uint64_t> id;
    {
      hOBJ reader = nullptr;
      ASSERT_EQ(open_path(dir_ / sub / "src.arj", &reader), RC_OK);
      for (uint64_t i : ids(reader)) id[name_of(reader, i)] = i;
      k_.close(file_);
    }
    ASSERT_EQ(id.size(), 3u);
    const fs::path out = dir_ / sub / "out.arj";
    ASSERT_EQ(rebuild(
                  dir_ / sub / "src.arj",
                  [&](hOBJ changes) {
                    ASSERT_EQ(changelist::SetDeleted(changes, id["gone.txt"]), RC_OK);
                    ASSERT_EQ(changelist::SetReplaced(changes, id["new.txt"], fs_), RC_OK);
                  },
                  out),
              RC_OK);
    k_.close(fs_);
    auto peer = peer_extract(out);
    EXPECT_EQ(peer.size(), 2u);
    EXPECT_TRUE(peer["keep.txt"] == keep);
    EXPECT_TRUE(peer["new.txt"] == fresh);
    EXPECT_EQ(peer.count("gone.txt"), 0u);
    // And the reader reads it back.
    hOBJ reader = nullptr;
    ASSERT_EQ(open_path(out, &reader), RC_OK);
    auto back = extract_all(reader, file_);
    EXPECT_TRUE(back["new.txt"].data == fresh);
    EXPECT_EQ(back["new.txt"].rc, RC_OK);
    // The replaced entry keeps its method: packed anew, or stored.
    for (uint64_t i : ids(reader)) {
      if (name_of(reader, i) == "new.txt") {
        EXPECT_EQ(dword(reader, PROP_ENTRY_METHOD, i), static_cast<uint32_t>(method[2] - '0'));
      }
    }
    k_.close(file_);
  }
}

TEST_F(SplitcrateRebuild, GarbledReplacedEntryIsWrittenPlain) {
  const auto a = sample(30000, 21), b = sample(8000, 22);
  make_arj("g", "-m1 -gpw", "g.arj", {{"a.txt", a}});
  write_file(dir_ / "b.txt", b);
  hOBJ s = stream_of(dir_ / "b.txt");
  const fs::path out = dir_ / "g" / "out.arj";
  ASSERT_EQ(rebuild(dir_ / "g" / "g.arj", [&](hOBJ c) { ASSERT_EQ(changelist::SetReplaced(c, 1, s), RC_OK); }, out),
            RC_OK);
  k_.close(s);
  auto peer = peer_extract(out);
  EXPECT_TRUE(peer["a.txt"] == b);
  hOBJ reader = nullptr;
  ASSERT_EQ(open_path(out, &reader), RC_OK);
  EXPECT_EQ(dword(reader, PROP_ENTRY_ENCRYPTED, 1), 0u);
  k_.close(file_);
}

TEST_F(SplitcrateRebuild, AllDeletedAndAdded) {
  make_arj("d", "-m1", "d.arj", {{"a.txt", sample(1000, 1)}, {"b.txt", sample(2000, 2)}});
  const fs::path empty = dir_ / "d" / "empty.arj";
  ASSERT_EQ(rebuild(
                dir_ / "d" / "d.arj",
                [&](hOBJ c) {
                  ASSERT_EQ(changelist::SetDeleted(c, 1), RC_OK);
                  ASSERT_EQ(changelist::SetDeleted(c, 2), RC_OK);
                },
                empty),
            RC_OK);
  // The main-header copy followed by the end header.
  hOBJ reader = nullptr;
  ASSERT_EQ(open_path(empty, &reader), RC_OK);
  EXPECT_TRUE(ids(reader).empty());
  EXPECT_EQ(dword(reader, PROP_ARCHIVE_DAMAGED), 0u);
  k_.close(file_);
  const auto added = sample(12345, 5);
  write_file(dir_ / "added.txt", added);
  hOBJ s = stream_of(dir_ / "added.txt");
  const fs::path out = dir_ / "d" / "added.arj";
  ASSERT_EQ(rebuild(dir_ / "d" / "d.arj", [&](hOBJ c) { ASSERT_EQ(changelist::AddNew(c, s), RC_OK); }, out), RC_OK);
  k_.close(s);
  auto peer = peer_extract(out);
  EXPECT_EQ(peer.size(), 3u);
  EXPECT_TRUE(peer["added.txt"] == added);
}

// A directory entry holds no data: new content for one is refused before
// anything is written (arj would read such data as a damaged entry).
TEST_F(SplitcrateRebuild, ADirectoryIsNotReplacedByData) {
  const fs::path src = vxtest::corpus_dir() / "arj" / "Arj.method1.arj";
  uint64_t directory = 0;
  {
    hOBJ reader = nullptr;
    ASSERT_EQ(open_path(src, &reader), RC_OK);
    for (uint64_t i : ids(reader))
      if (name_of(reader, i) == "EXE") directory = i;
    k_.close(file_);
  }
  ASSERT_NE(directory, 0u) << "corpus file changed";
  write_file(dir_ / "data.txt", sample(100, 3));
  hOBJ s = stream_of(dir_ / "data.txt");
  const fs::path out = dir_ / "dir.arj";
  EXPECT_EQ(rebuild(src, [&](hOBJ c) { ASSERT_EQ(changelist::SetReplaced(c, directory, s), RC_OK); }, out),
            RC_REFUSED);
  k_.close(s);
  EXPECT_EQ(fs::file_size(out), 0u);
}

// A copy that fails part way (the archive shrank after it was read) stops
// the rebuild as a whole with an error.
TEST_F(SplitcrateRebuild, FailedCopyStopsTheRebuild) {
  make_arj("f", "-m1", "f.arj", {{"a.txt", sample(30000, 1)}, {"b.txt", sample(30000, 2)}});
  const fs::path src = dir_ / "f" / "f.arj";
  hOBJ reader = nullptr;
  ASSERT_EQ(open_path(src, &reader), RC_OK);
  fs::resize_file(src, fs::file_size(src) / 2);
  hOBJ changes = nullptr, dest = nullptr;
  ASSERT_EQ(k_.create(k_.root(), &changes, IID_CHANGE_LIST, PID_CHANGE_LIST, true), RC_OK);
  write_file(dir_ / "out.arj", {});
  ASSERT_EQ(k_.open_file(nullptr, (dir_ / "out.arj").string(), io::ACCESS_READ | io::ACCESS_WRITE, 3, &dest), RC_OK);
  EXPECT_TRUE(failed(archiver::Rebuild(reader, changes, dest)));
  k_.close(dest);
  k_.close(changes);
  k_.close(file_);
}

// ------------------------------------------------------------------ vxmtool

TEST_F(Splitcrate, VxmtoolListsExtractsAndRebuilds) {
  const fs::path corpus = vxtest::corpus_dir() / "arj";
  std::string out;
  for (const char* name : {"Arj.method3.arj", "Arj.store.split.arj", "gen-1-volumes.arj"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(tool() + " list " + quote((corpus / name).string()), &out), 0) << out;
    EXPECT_NE(out.find(std::string(name).find("gen") == 0 ? "mixed.bin" : "TEST.EXE"), std::string::npos) << out;
    const fs::path x = dir_ / ("x-" + std::string(name));
    EXPECT_EQ(run(tool() + " extract " + quote((corpus / name).string()) + " " + quote(x.string()), &out), 0) << out;
  }
  const fs::path x = dir_ / "garbled";
  EXPECT_EQ(run(tool() + " extract --password s3cret " + quote((corpus / "gen-1-garbled.arj").string()) + " " +
                    quote(x.string()),
                &out),
            0)
      << out;
  EXPECT_EQ(md5_of(read_file(x / "EICAR.COM")), "44d88612fea8a8f36de82e1278abb02f");
  EXPECT_NE(run(tool() + " extract " + quote((corpus / "gen-1-garbled.arj").string()) + " " +
                    quote((dir_ / "nopw").string()),
                &out),
            0);
  const auto repl = sample(5000, 8);
  write_file(dir_ / "repl.txt", repl);
  ASSERT_EQ(run(tool() + " rebuild " + quote((corpus / "Arj.method1.arj").string()) + " " +
                    quote((dir_ / "re.arj").string()) + " --delete TECT.TXT --replace JPG/TEST.JPG=" +
                    quote((dir_ / "repl.txt").string()),
                &out),
            0)
      << out;
  EXPECT_EQ(run("arj t -y " + quote((dir_ / "re.arj").string()), &out), 0) << out;
}

}  // namespace
