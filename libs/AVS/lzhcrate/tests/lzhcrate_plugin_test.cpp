// lzhcrate loaded by the kernel: the MiniArchiver methods, properties and
// messages as the engine uses them, and vxmtool over the corpus and peers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/miniarchiver.h"
#include "vx/lzh_archive.h"
#include "vx/md5.h"
#include "vxkernel/kernel.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"
#include "vxtest/entry_io.h"
#include "vxtest/lzh_build.h"
#include "vxtest/plugin_kernel.h"

namespace {

namespace fs = std::filesystem;
using namespace vx;
using vxtest::prop_string;
using vxtest::read_all;
using vxtest::read_file;
using vxtest::write_file;

// A level-1 header with a stored (-lh0-) body; `dir` goes into a directory
// extended header ending in 0xFF.
std::vector<uint8_t> entry(const std::string& name, const std::string& data, const std::string& dir = "",
                           const char* method = "-lh0-") {
  // The directory header body is a type byte 0x02, the path, then 0xFF as the closing separator.
  // For "docs" that is 1 + 4 + 1 = 6 bytes, without the two-byte next-size field that is added to
  // the end further down.
  std::vector<uint8_t> ext;
  if (!dir.empty()) {
    ext.push_back(0x02);
    ext.insert(ext.end(), dir.begin(), dir.end());
    ext.push_back(0xFF);
  }
  const size_t L = name.size();
  // The fixed part is 27 bytes plus the name. Whatever is not set below, such as the time at bytes
  // 15 to 18, stays zero.
  std::vector<uint8_t> h(L + 27, 0);
  // The size byte leaves out itself and the checksum byte, hence L + 25 for L + 27 bytes. It is
  // one byte wide, so the name can be at most 230 bytes long.
  h[0] = static_cast<uint8_t>(L + 25);
  std::memcpy(&h[2], method, 5);
  // An extended header's size counts its own trailing two-byte next-size field. For "docs" that
  // gives 6 + 2 = 8. Only the low byte is stored below, so `dir` has to stay short, at most 251
  // bytes.
  uint32_t ext_size = ext.empty() ? 0 : static_cast<uint32_t>(ext.size() + 2);
  // At level 1 the packed size covers the extended headers as well as the data. With "alpha" in
  // "docs" it is 5 + 8 = 13, while the original size at byte 11 stays 5.
  uint32_t packed = static_cast<uint32_t>(data.size()) + ext_size;
  for (int i = 0; i < 4; ++i) h[7 + i] = static_cast<uint8_t>(packed >> (8 * i));
  for (int i = 0; i < 4; ++i) h[11 + i] = static_cast<uint8_t>(data.size() >> (8 * i));
  h[20] = 1;
  h[21] = static_cast<uint8_t>(L);
  std::memcpy(&h[22], name.data(), L);
  // The CRC is taken over `data` as passed in. That is right for a stored body. A caller passing
  // compressed bytes has to patch the size and CRC afterwards and redo the checksum.
  uint16_t crc = lzh::crc16(0, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  h[22 + L] = static_cast<uint8_t>(crc);
  h[23 + L] = static_cast<uint8_t>(crc >> 8);
  h[24 + L] = 'U';
  h[25 + L] = static_cast<uint8_t>(ext_size);
  uint8_t sum = 0;
  // The checksum is the low byte of the sum of everything from byte 2 to the end of the fixed
  // part. It has to come after all the fields are set, and a test that changes one of them needs a
  // new sum if the header is to stay valid.
  for (size_t i = 2; i < L + 27; ++i) sum = static_cast<uint8_t>(sum + h[i]);
  h[1] = sum;
  if (!ext.empty()) {
    h.insert(h.end(), ext.begin(), ext.end());
    // A next-size of zero ends the chain of extended headers. These are the two bytes that
    // ext_size counted in advance.
    h.push_back(0);
    h.push_back(0);
  }
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

// Joins the entries and adds the zero byte that ends an LZH archive, where the next header's size
// byte would be. Tests that want a file with no end mark drop it again or pass the entry bytes
// straight to open.
std::vector<uint8_t> archive(const std::vector<std::vector<uint8_t>>& entries) {
  std::vector<uint8_t> a;
  for (const auto& e : entries) a.insert(a.end(), e.begin(), e.end());
  a.push_back(0);
  return a;
}

// Opens archives through the loaded modules. The tests subscribe on `file_` to choose how entries
// are read and close it when done with an archive, so each open starts afresh. A test that never
// calls read_in_order gets the temporary stream by passing a null requester.
class Lzhcrate : public vxtest::PluginKernelTest {
 protected:
  Lzhcrate() : PluginKernelTest("lzhcrate", {"lzhcrate.vxm", "digester.vxm"}) {}
  rc_t open(const std::vector<uint8_t>& bytes, hOBJ* reader) { return open_bytes(bytes, reader, ".lzh"); }

  // Makes `file_` a requester that says it reads entries in order.
  void read_in_order() {
    // Only the one question is answered. Every other message of the class gets RC_NO_METHOD, so
    // this handler takes no part in them. The subscription belongs to `file_`, which is why the
    // tests make it again after each open.
    k_.subscribe(file_, MSG_CLASS_ENTRY_READING, [](hOBJ, uint32_t, uint32_t id, hOBJ, void*, uint32_t*) -> rc_t {
      return id == MSG_ENTRY_READ_IN_ORDER ? archiver::READS_IN_ORDER : RC_NO_METHOD;
    });
  }

  // The (size, MD5) of every entry of `reader` but directories, read whole
  // through the temporary stream (no requester) or, with `in_order`, the
  // produced stream; an entry that does not read intact counts as "<bad>".
  std::vector<std::string> contents(hOBJ reader, bool in_order) {
    std::vector<std::string> all;
    uint64_t id = 0;
    // Next is given the previous id and returns the one after it, with 0 asking for the first. The
    // walk stops at any result but RC_OK, so a listing that fails early shows up as missing
    // entries in the comparison.
    for (uint64_t prev = 0; archiver::Next(reader, &id, prev) == RC_OK; prev = id) {
      // The selection serves a single property read, which is the flag test on the next line. That
      // flag is 1 for a directory, which has no data to read.
      SetQwordProperty(reader, PROP_CURRENT_ENTRY, id);
      if (GetDwordProperty(reader, PROP_FLAG_1000) == 1) continue;
      hOBJ io = nullptr;
      rc_t r = archiver::CreateEntryIO(reader, &io, id, in_order ? file_ : nullptr);
      // A damaged entry can come with a stream as well as an error code, so the stream is closed
      // here before the entry is recorded as bad.
      if (r != RC_OK) {
        all.push_back("<bad>");
        if (io) CloseObject(io);
        continue;
      }
      // Checks that the requester really changed the path taken. Without this, both modes could
      // use the same kind of stream and the comparison would prove nothing.
      EXPECT_EQ(GetDwordProperty(io, PROP_OBJECT_PID) == PID_PRODUCED, in_order) << id;
      rc_t end = RC_OK;
      const std::string data = vxtest::read_to_end(io, &end, 65536);
      CloseObject(io);
      // The produced stream reports its verdict at the end, so only RC_END_OF_DATA counts as
      // intact. The temporary stream was judged when it was created, so here any end that is not a
      // failure will do, as will RC_OUTSIDE_OBJECT.
      const bool intact = in_order ? end == RC_END_OF_DATA : !failed(end) || end == RC_OUTSIDE_OBJECT;
      Md5 m;
      m.update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      all.push_back(intact ? std::to_string(data.size()) + " " + m.hex() : "<bad>");
    }
    // Sorted because the expected lists are sorted too. Order in the archive is not compared, but
    // the number of equal entries is.
    std::sort(all.begin(), all.end());
    return all;
  }
};

// Every corpus archive's entries, through the temporary stream and through
// the stream decoded as it is read: the sizes and MD5s of expected.tsv.
TEST_F(Lzhcrate, CorpusEntriesReadTheSameEitherWay) {
  std::map<std::string, std::vector<std::string>> want;
  for (const auto& e : vxtest::corpus_entries("lzh/")) want[e.archive].push_back(std::to_string(e.size) + " " + e.md5);
  // Guards against a missing or shrunken corpus, with which the loop below would pass after
  // checking little or nothing.
  ASSERT_GE(want.size(), 20u);
  for (auto& [archive, expected] : want) {
    SCOPED_TRACE(archive);
    std::sort(expected.begin(), expected.end());
    // The archive is opened anew for each mode, so neither the subscription nor any damage mark
    // from one pass reaches the other.
    for (const bool in_order : {false, true}) {
      hOBJ r = nullptr;
      ASSERT_TRUE(succeeded(open_path(vxtest::corpus_dir() / archive, &r)));
      if (in_order) read_in_order();
      EXPECT_EQ(contents(r, in_order), expected) << (in_order ? "read in order" : "staged");
      k_.close(file_);
    }
  }
}

// Archives that jlha makes with -lh0-, -lh5-, -lh6- and -lh7- (an empty
// entry and an incompressible one stored), read both ways.
TEST_F(Lzhcrate, JlhaArchivesReadTheSameEitherWay) {
  if (access("/usr/bin/jlha", X_OK) != 0) GTEST_SKIP() << "jlha not installed";
  std::string text;
  // The numbers run 0, 7919, 5831 and so on, and none comes back within 10007 lines. The text is
  // the same on each run, and it compresses without being one short pattern repeated.
  for (int i = 0; i < 30000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
  std::vector<uint8_t> noise(40000);
  uint32_t x = 5;
  // A linear congruential generator with a fixed seed, so the noise is the same on each run. The
  // top byte is used because the low bits of such a generator repeat after short periods.
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  const std::map<std::string, std::vector<uint8_t>> files = {
      {"text.txt", std::vector<uint8_t>(text.begin(), text.end())}, {"noise.bin", noise}, {"empty.txt", {}}};
  std::vector<std::string> expected;
  // The size and MD5 are those of the files themselves, so the result is checked against the input
  // and not against what jlha says it stored.
  for (const auto& [name, data] : files) {
    write_file(dir_ / "in" / name, data);
    Md5 m;
    m.update(data.data(), data.size());
    expected.push_back(std::to_string(data.size()) + " " + m.hex());
  }
  std::sort(expected.begin(), expected.end());
  for (const char* method : {"z", "o5", "o6", "o7"}) {
    SCOPED_TRACE(method);
    const fs::path arc = dir_ / (std::string(method) + ".lzh");
    std::string out;
    // Running inside the input directory stores bare names. Input from /dev/null keeps jlha from
    // waiting at a prompt.
    ASSERT_EQ(vxtest::run("cd " + vxtest::quote((dir_ / "in").string()) + " && /usr/bin/jlha -aq" + method + " " +
                              vxtest::quote(arc.string()) + " text.txt noise.bin empty.txt </dev/null",
                          &out),
              0)
        << out;
    for (const bool in_order : {false, true}) {
      hOBJ r = nullptr;
      ASSERT_EQ(open_path(arc, &r), RC_OK);
      if (in_order) read_in_order();
      EXPECT_EQ(contents(r, in_order), expected) << (in_order ? "read in order" : "staged");
      k_.close(file_);
    }
  }
}

// Read in order, a damaged entry is handed out at once and its stream ends
// with RC_CORRUPT_DATA, after which the archive and the entry are marked
// damaged: a CRC that differs, and data that run out.  A reader that stops
// part way, or reads out of order, still gets the entry.
TEST_F(Lzhcrate, EntriesReadInOrderFailAtTheirEnd) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "text line " + std::to_string(i * 7919 % 10007) + "\n";
  std::vector<uint8_t> packed;
  lzh::EncodeResult er;
  ASSERT_EQ(lzh::encode_buffer(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &packed, &er), lzh::kOk);
  auto good = entry("z", std::string(packed.begin(), packed.end()), "", "-lh5-");
  // entry() took the size and CRC from the compressed bytes, but the header has to describe the
  // text they decode to. Both are replaced here: the size at byte 11, and the CRC at 22 + L, which
  // is 23 for the one-letter name.
  for (int i = 0; i < 4; ++i) good[11 + i] = static_cast<uint8_t>(text.size() >> (8 * i));
  const uint16_t crc = lzh::crc16(0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  good[22 + 1] = static_cast<uint8_t>(crc);
  good[23 + 1] = static_cast<uint8_t>(crc >> 8);
  // Redoes the header checksum for a one-letter name, whose fixed part is 1 + 27 = 28 bytes. Every
  // variant below is sealed again, so that the fault under test is the only one in it.
  auto seal = [](std::vector<uint8_t>& h) {
    uint8_t sum = 0;
    for (size_t i = 2; i < 28; ++i) sum = static_cast<uint8_t>(sum + h[i]);
    h[1] = sum;
  };
  seal(good);
  auto bad_crc = good;
  bad_crc[23] ^= 1;
  seal(bad_crc);
  auto cut = good;
  // Keeps the 28 header bytes and half of the packed data. The packed size is lowered to match, so
  // the archive's layout still holds together and the shortage only shows while decoding.
  cut.resize(28 + packed.size() / 2);
  for (int i = 0; i < 4; ++i) cut[7 + i] = static_cast<uint8_t>((packed.size() / 2) >> (8 * i));
  seal(cut);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    rc_t end;
  };
  const Case cases[] = {{"intact", archive({good}), RC_END_OF_DATA},
                        {"CRC differs", archive({bad_crc}), RC_CORRUPT_DATA},
                        {"data cut", archive({cut}), RC_CORRUPT_DATA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hOBJ r = nullptr;
    ASSERT_EQ(open(c.bytes, &r), RC_OK);
    read_in_order();
    // Stopped part way, then read from the middle first: the whole entry.
    hOBJ io = nullptr;
    // Opening succeeds for the damaged variants too, because nothing has been decoded to the end
    // yet.
    ASSERT_EQ(archiver::CreateEntryIO(r, &io, 1, file_), RC_OK);
    ASSERT_EQ(GetDwordProperty(io, PROP_OBJECT_PID), PID_PRODUCED);
    std::string part(1000, '\0');
    uint32_t got = 0;
    // Stops after 1000 bytes, far from the end, so the bad CRC or the missing data cannot have
    // been met yet.
    ASSERT_EQ(io::SeekRead(io, &got, 0, part.data(), 1000), RC_OK);
    EXPECT_EQ(part, text.substr(0, 1000));
    CloseObject(io);
    if (c.end == RC_END_OF_DATA) {
      ASSERT_EQ(archiver::CreateEntryIO(r, &io, 1, file_), RC_OK);
      // The text is over 240000 bytes long, so offset 50000 is well inside it. The first read on
      // this stream is not at its start, and the full read after it must still give the text from
      // its first byte.
      ASSERT_TRUE(succeeded(io::SeekRead(io, &got, 50000, part.data(), 1000)));
      EXPECT_EQ(part, text.substr(50000, 1000));
      EXPECT_EQ(vxtest::read_all(io), text);
      CloseObject(io);
    }
    // Giving up part way must not count as damage: the mark is still 0 here, even for the two
    // broken variants. The entry is selected again before each such check because a selection
    // lasts for one read.
    ASSERT_EQ(SetQwordProperty(r, PROP_CURRENT_ENTRY, 1), RC_OK);
    EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 0u);
    ASSERT_EQ(archiver::CreateEntryIO(r, &io, 1, file_), RC_OK);
    rc_t end = RC_OK;
    const std::string data = vxtest::read_to_end(io, &end, 65536);
    EXPECT_EQ(end, c.end);
    if (c.end == RC_END_OF_DATA) {
      EXPECT_EQ(data, text);
    }
    // What came before the failure must be right even in the damaged variants.
    EXPECT_EQ(data.substr(0, 1000), text.substr(0, 1000));
    CloseObject(io);
    const uint32_t damaged = c.end == RC_END_OF_DATA ? 0u : 1u;
    ASSERT_EQ(SetQwordProperty(r, PROP_CURRENT_ENTRY, 1), RC_OK);
    EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), damaged);
    EXPECT_EQ(GetDwordProperty(r, PROP_IO_FLAGS), damaged ? 1u : 0x49Fu);
    k_.close(file_);
  }
}

// An entry whose packed data run past the end of the archive (cut short,
// or a packed size too large) is listed after the entries before it, the
// archive damaged from the start, and handed out with what its bytes
// decode to: damaged through the temporary stream, its stream ending with
// RC_CORRUPT_DATA when read in order.
TEST_F(Lzhcrate, EntriesCutShortAreHandedOutDamaged) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "text line " + std::to_string(i * 7919 % 10007) + "\n";
  std::vector<uint8_t> packed;
  lzh::EncodeResult er;
  ASSERT_EQ(lzh::encode_buffer(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &packed, &er), lzh::kOk);
  const auto data = vxtest::lzh::packed_entry(1, "z", "-lh5-", packed, text);
  const auto whole = archive({entry("a", "kept"), data});
  // Counted from the back: the end mark is one byte and `data` lies just before it.
  const size_t z = whole.size() - 1 - data.size();  // where the entry starts
  auto cut = whole;
  // Drops the end mark and half of the packed bytes but leaves the header alone, so it still
  // claims the full packed size. This is what sets it apart from an entry whose header agrees with
  // its shortened data.
  cut.resize(whole.size() - 1 - packed.size() / 2);
  auto too_large = whole;
  vxtest::lzh::set_packed(too_large, z, 0x7FFFFFFF);
  for (const auto& bytes : {cut, too_large}) {
    for (bool in_order : {false, true}) {
      // The two variants are told apart by length: `cut` is shorter than `whole`, while the other
      // only had its size field changed.
      SCOPED_TRACE(std::string(bytes.size() == cut.size() ? "cut" : "packed size too large") +
                   (in_order ? ", read in order" : ""));
      hOBJ r = nullptr;
      ASSERT_EQ(open(bytes, &r), RC_OK);
      if (in_order) read_in_order();
      uint64_t id = 0;
      ASSERT_EQ(archiver::Next(r, &id, 1), RC_OK);
      EXPECT_EQ(id, 2u);
      // Running off the list leaves the current entry where it was, so the name and flags read
      // next belong to entry 2.
      EXPECT_EQ(archiver::Next(r, &id, 2), RC_END_OF_LIST);
      EXPECT_EQ(prop_string(r, PROP_NAME), "z");
      // The flags already show the damage before any entry has been opened. Finding that the data
      // run past the end is enough.
      EXPECT_EQ(GetDwordProperty(r, PROP_IO_FLAGS), 1u);
      hOBJ io = nullptr;
      // The temporary stream is decoded before it is handed out, so the damage is known at once.
      // In order, the call succeeds and the damage only comes out at the end of the stream.
      ASSERT_EQ(archiver::CreateEntryIO(r, &io, 2, in_order ? file_ : nullptr),
                in_order ? RC_OK : archiver::RC_ENTRY_DAMAGED);
      rc_t end = RC_OK;
      const std::string got = vxtest::read_to_end(io, &end, 65536);
      if (in_order) {
        EXPECT_EQ(end, RC_CORRUPT_DATA);
      } else {
        EXPECT_EQ(GetDwordProperty(io, PROP_FLAG_1000), 0u);
      }
      // About half of the packed data is left in the cut variant, so a quarter of the text is a
      // cautious lower bound. It has to hold before the two prefixes are compared.
      ASSERT_GE(got.size(), text.size() / 4);
      EXPECT_EQ(got.substr(0, text.size() / 4), text.substr(0, text.size() / 4));
      CloseObject(io);
      ASSERT_EQ(SetQwordProperty(r, PROP_CURRENT_ENTRY, 1), RC_OK);
      EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 1u);
      k_.close(file_);
    }
  }
}

// Covers the two ways to point at an entry, by id and by index, and how property reads choose
// between them. Ids count from 1 and indexes from 0, so id 1 and index 0 are both "a.txt".
TEST_F(Lzhcrate, EnumerationNamesAndSelection) {
  hOBJ r = nullptr;
  ASSERT_EQ(open(archive({entry("a.txt", "alpha", "docs"), entry("\\b.bin", "bravo!"), entry("c", "")}), &r), RC_OK);
  uint64_t id = 0;
  EXPECT_EQ(archiver::Next(r, nullptr, 0), RC_BAD_ARGUMENT);
  ASSERT_EQ(archiver::Next(r, &id, 0), RC_OK);
  EXPECT_EQ(id, 1u);
  // The current entry follows Next.
  EXPECT_EQ(prop_string(r, PROP_FULL_NAME), "docs/a.txt");
  EXPECT_EQ(prop_string(r, PROP_NAME), "a.txt");
  EXPECT_EQ(prop_string(r, PROP_PATH), "docs");
  ASSERT_EQ(archiver::Next(r, &id, 1), RC_OK);
  EXPECT_EQ(id, 2u);
  // The leading backslash is dropped, leaving a plain name with no path.
  for (uint32_t p : {PROP_FULL_NAME, PROP_NAME}) EXPECT_EQ(prop_string(r, p), "b.bin");
  EXPECT_EQ(prop_string(r, PROP_PATH), "");
  ASSERT_EQ(archiver::Next(r, &id, 2), RC_OK);
  EXPECT_EQ(archiver::Next(r, &id, 3), RC_END_OF_LIST);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(prop_string(r, PROP_NAME), "c");  // the current index stays
  // A selection is an id, used by one read only.
  ASSERT_EQ(SetQwordProperty(r, PROP_CURRENT_ENTRY, 2), RC_OK);
  uint64_t size = 0;
  uint32_t got = 0;
  // The first read uses the selection and gives the 6 bytes of "bravo!". The second falls back to
  // the current entry, the empty "c", and gives 0.
  EXPECT_EQ(GetProperty(r, &got, PROP_SIZE, &size, 8), RC_OK);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(GetProperty(r, &got, PROP_SIZE, &size, 8), RC_OK);
  EXPECT_EQ(size, 0u);
  // Selecting an id that does not exist is accepted; only the property read that uses it fails.
  // SetCurrent behaves the same way with index 7 below.
  ASSERT_EQ(SetQwordProperty(r, PROP_CURRENT_ENTRY, 4), RC_OK);
  EXPECT_EQ(GetProperty(r, &got, PROP_SIZE, &size, 8), RC_NO_MATCH);
  // SetCurrent takes an index.
  ASSERT_EQ(archiver::SetCurrent(r, 0), RC_OK);
  EXPECT_EQ(prop_string(r, PROP_NAME), "a.txt");
  ASSERT_EQ(archiver::SetCurrent(r, 7), RC_OK);
  EXPECT_EQ(GetProperty(r, &got, PROP_SIZE, &size, 8), RC_NO_MATCH);
  // Size queries.
  EXPECT_EQ(GetProperty(r, &got, PROP_NAME, nullptr, 0), RC_OK);
  EXPECT_EQ(got, 520u);
  EXPECT_EQ(GetProperty(r, &got, PROP_SIZE, nullptr, 0), RC_OK);
  EXPECT_EQ(got, 8u);
  EXPECT_EQ(GetProperty(r, &got, PROP_NAME, nullptr, 4), RC_BAD_ARGUMENT);
  EXPECT_EQ(GetDwordProperty(r, PROP_IO_FLAGS), 0x49Fu);
  EXPECT_NE(GetQwordProperty(r, PROP_ARCHIVE_FINGERPRINT), ~uint64_t{0});
}

// Runs the temporary stream over a good entry, a directory and an entry with a wrong CRC. The
// archive is not damaged at first and becomes so only when the third entry is decoded.
TEST_F(Lzhcrate, CreateEntryIoDecodesAndMarksStreams) {
  hOBJ r = nullptr;
  auto bad_crc = entry("bad", "crc differs");
  bad_crc[bad_crc.size() - 11 - 4] ^= 1;  // the stored CRC's low byte (L = 3: offset 25)
  auto dir = entry("", "", "sub", "-lhd-");
  ASSERT_EQ(open(archive({entry("one", "first entry"), dir, bad_crc}), &r), RC_OK);
  hOBJ io = nullptr;
  ASSERT_EQ(archiver::CreateEntryIO(r, &io, 1, nullptr), RC_OK);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(read_all(io), "first entry");
  CloseObject(io);
  // A directory has no data to hand out, so the call fails and leaves no stream.
  EXPECT_EQ(archiver::CreateEntryIO(r, &io, 2, nullptr), RC_CORRUPT_DATA);
  EXPECT_EQ(io, nullptr);
  // The valid ids are 1 to 3, so 0 and 4 are just outside on either side. The next id is 2^32 + 1,
  // which would become 1 if it were cut to 32 bits and would then open the wrong entry.
  EXPECT_EQ(archiver::CreateEntryIO(r, &io, 0, nullptr), RC_OPEN_FAILED);
  EXPECT_EQ(archiver::CreateEntryIO(r, &io, 4, nullptr), RC_OPEN_FAILED);
  EXPECT_EQ(archiver::CreateEntryIO(r, &io, uint64_t{1} << 32 | 1, nullptr), RC_OPEN_FAILED);
  EXPECT_EQ(archiver::CreateEntryIO(r, nullptr, 1, nullptr), RC_BAD_ARGUMENT);
  // The refused calls above must not have marked the archive.
  ASSERT_EQ(SetQwordProperty(r, PROP_CURRENT_ENTRY, 1), RC_OK);
  EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 0u);
  // A CRC mismatch: the entry is handed out with its bytes, reported damaged.
  ASSERT_EQ(archiver::CreateEntryIO(r, &io, 3, nullptr), archiver::RC_ENTRY_DAMAGED);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(read_all(io), "crc differs");
  EXPECT_EQ(GetDwordProperty(io, PROP_FLAG_1000), 0u);
  CloseObject(io);
  ASSERT_EQ(SetQwordProperty(r, PROP_CURRENT_ENTRY, 1), RC_OK);
  EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 1u);  // the archive as a whole now
  EXPECT_EQ(GetDwordProperty(r, PROP_IO_FLAGS), 1u);
  ASSERT_EQ(SetQwordProperty(r, PROP_CURRENT_ENTRY, 2), RC_OK);
  EXPECT_EQ(GetDwordProperty(r, PROP_FLAG_1000), 1u);
}

// A lone end mark and plain filler are refused, while a file that begins with a proper header is
// taken even if it stops early.
TEST_F(Lzhcrate, RefusesWhatIsNotAnArchive) {
  hOBJ r = nullptr;
  EXPECT_TRUE(failed(open({0}, &r)));
  EXPECT_TRUE(failed(open(std::vector<uint8_t>(100, 'x'), &r)));
  // A header of the right shape with no room for all its data is an
  // archive cut short: its entry is listed, damaged.
  auto e = entry("x", "0123456789");
  // Leaves 5 of the 10 data bytes and no end mark.
  e.resize(e.size() - 5);
  ASSERT_EQ(open(e, &r), RC_OK);
  uint64_t id = 0;
  EXPECT_EQ(archiver::Next(r, &id, 0), RC_OK);
  EXPECT_EQ(archiver::Next(r, &id, 1), RC_END_OF_LIST);
  EXPECT_EQ(GetDwordProperty(r, PROP_IO_FLAGS), 1u);
}

// The entry's size claim is far beyond what its data can give. The half that decodes must be
// handed out, the archive marked, and the other entry left readable.
TEST_F(Lzhcrate, FailedDecodeMarksTheArchiveDamaged) {
  hOBJ r = nullptr;
  // The first half of a compressed text, claimed to hold 64 KiB.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "text line " + std::to_string(i * 7919 % 10007) + "\n";
  std::vector<uint8_t> packed;
  lzh::EncodeResult er;
  ASSERT_EQ(lzh::encode_buffer(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &packed, &er), lzh::kOk);
  auto broken =
      entry("z", std::string(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2)), "", "-lh5-");
  // Sets the original size to 00 00 01 00, which is 65536. The packed size from entry() already
  // matches the halved data, so the layout is sound and only the decoding falls short.
  for (int i = 0; i < 4; ++i) broken[11 + i] = i == 2 ? 1 : 0;
  uint8_t sum = 0;
  for (size_t i = 2; i < 28; ++i) sum = static_cast<uint8_t>(sum + broken[i]);
  broken[1] = sum;
  ASSERT_EQ(open(archive({entry("fine", "ok"), broken}), &r), RC_OK);
  hOBJ io = nullptr;
  // The data run out long before the 64 KiB: what was decoded is handed out.
  ASSERT_EQ(archiver::CreateEntryIO(r, &io, 2, nullptr), archiver::RC_ENTRY_DAMAGED);
  ASSERT_NE(io, nullptr);
  std::string partial = read_all(io);
  EXPECT_GE(partial.size(), text.size() / 4);
  // The output may not go beyond the size that the header claims.
  EXPECT_LE(partial.size(), size_t{1} << 16);
  EXPECT_EQ(partial.substr(0, text.size() / 4), text.substr(0, text.size() / 4));
  EXPECT_EQ(GetDwordProperty(io, PROP_FLAG_1000), 0u);
  CloseObject(io);
  EXPECT_EQ(GetDwordProperty(r, PROP_IO_FLAGS), 1u);
  // The mark is read through the first entry, which is fine itself, to show that it applies to the
  // archive.
  ASSERT_EQ(archiver::SetCurrent(r, 0), RC_OK);
  EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 1u);
  ASSERT_EQ(archiver::CreateEntryIO(r, &io, 1, nullptr), RC_OK);
  EXPECT_EQ(read_all(io), "ok");
  CloseObject(io);
}

// A level-2 header padded to `total` bytes by a comment extended header,
// followed by `data` stored (-lh0-).
std::vector<uint8_t> level2_entry(const std::string& name, const std::string& data, size_t total) {
  // What is left after the 26 fixed bytes, the name header (type, name, next size) and the comment
  // header's own 3 bytes. For "first.txt" at 512 this is 512 - 26 - 12 - 3 = 471. `total` must be
  // at least the name length plus 32, or the subtraction wraps round.
  const size_t pad = total - 26 - (name.size() + 3) - 3;
  std::vector<uint8_t> h(26, 0);
  // Level 2 has a 16-bit header size in the first two bytes, where level 1 has a size and a
  // checksum. 512 is stored as 00 02 and 256 as 00 01, so both begin with the byte that would
  // otherwise end the archive.
  h[0] = static_cast<uint8_t>(total);
  h[1] = static_cast<uint8_t>(total >> 8);
  std::memcpy(&h[2], "-lh0-", 5);
  // Both sizes are equal because the data are stored. Unlike level 1, the packed size here leaves
  // out the extended headers, which are part of the header size instead.
  for (int i = 0; i < 4; ++i) h[7 + i] = h[11 + i] = static_cast<uint8_t>(data.size() >> (8 * i));
  h[20] = 2;
  uint16_t crc = lzh::crc16(0, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  h[21] = static_cast<uint8_t>(crc);
  h[22] = static_cast<uint8_t>(crc >> 8);
  h[23] = 'U';
  h[24] = static_cast<uint8_t>(name.size() + 3);
  h.push_back(0x01);
  h.insert(h.end(), name.begin(), name.end());
  // The comment header's size needs both bytes: 471 + 3 = 474 is stored as DA 01.
  h.push_back(static_cast<uint8_t>(pad + 3));
  h.push_back(static_cast<uint8_t>((pad + 3) >> 8));
  h.push_back(0x3F);
  h.insert(h.end(), pad, 'c');
  h.push_back(0);
  h.push_back(0);
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

// A first header of 512 bytes (its first byte 0) and one of 256 bytes later
// on: every entry is there and intact.
TEST_F(Lzhcrate, LongLevel2HeadersKeepEveryEntry) {
  hOBJ r = nullptr;
  ASSERT_EQ(open(archive({level2_entry("first.txt", "one", 512), entry("b", "two"),
                          level2_entry("third.txt", "three", 256), entry("d", "four")}),
                 &r),
            RC_OK);
  const char* want[] = {"one", "two", "three", "four"};
  uint64_t id = 0, prev = 0;
  int n = 0;
  while (archiver::Next(r, &id, prev) == RC_OK) {
    hOBJ io = nullptr;
    ASSERT_EQ(archiver::CreateEntryIO(r, &io, id, nullptr), RC_OK) << id;
    // Checked before `want` is indexed, so that an extra entry fails the test instead of reading
    // past the array.
    ASSERT_LT(n, 4);
    EXPECT_EQ(read_all(io), want[n]);
    CloseObject(io);
    prev = id;
    ++n;
  }
  EXPECT_EQ(n, 4);
  ASSERT_EQ(archiver::SetCurrent(r, 2), RC_OK);
  EXPECT_EQ(prop_string(r, PROP_NAME), "third.txt");
  EXPECT_EQ(GetDwordProperty(r, PROP_IO_FLAGS), 0x49Fu);
}

// Headers that end in damage keep the entries before them and mark the
// archive damaged, so a scan policy can act on it.
TEST_F(Lzhcrate, DamagedHeadersMarkTheArchiveDamaged) {
  auto bad_level = entry("x", "lost");
  bad_level[20] = 9;
  auto chain_overrun = level2_entry("x", "lost", 300);
  chain_overrun[24] = 0xF0;  // the first extended header runs out of the header
  // Together with the low byte of 300, 0x2C, this makes a header size of 0x7F2C, or 32556 bytes,
  // in a file of a few hundred.
  chain_overrun[1] = 0x7F;   // which runs past the end of the file
  for (const auto& tail : {bad_level, chain_overrun}) {
    hOBJ r = nullptr;
    ASSERT_EQ(open(archive({entry("a", "kept"), tail}), &r), RC_OK);
    uint64_t id = 0;
    ASSERT_EQ(archiver::Next(r, &id, 0), RC_OK);
    // The damaged tail is not listed at all, unlike an entry whose header is sound and whose data
    // are short.
    EXPECT_EQ(archiver::Next(r, &id, 1), RC_END_OF_LIST);
    ASSERT_EQ(archiver::SetCurrent(r, 0), RC_OK);
    EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 1u);
    EXPECT_EQ(GetDwordProperty(r, PROP_IO_FLAGS), 1u);
    hOBJ io = nullptr;
    ASSERT_EQ(archiver::CreateEntryIO(r, &io, 1, nullptr), RC_OK);
    EXPECT_EQ(read_all(io), "kept");
    CloseObject(io);
  }
}

// A first entry of a method the reader does not know: the archive is taken,
// that entry alone fails and the next one reads.
TEST_F(Lzhcrate, UnknownMethodOfTheFirstEntryHidesNothing) {
  hOBJ r = nullptr;
  ASSERT_EQ(open(archive({entry("odd", "packed by something else", "", "-lh8-"), entry("b", "readable")}), &r), RC_OK);
  hOBJ io = nullptr;
  EXPECT_EQ(archiver::CreateEntryIO(r, &io, 1, nullptr), RC_UNKNOWN_METHOD);
  EXPECT_EQ(io, nullptr);
  ASSERT_EQ(archiver::CreateEntryIO(r, &io, 2, nullptr), RC_OK);
  EXPECT_EQ(read_all(io), "readable");
  CloseObject(io);
  // A header of that form that does not hold together is no archive.
  auto broken = entry("odd", "packed by something else", "", "-lh8-");
  // Changes one bit of the header checksum, so the sum no longer matches. The whole file is then
  // refused, even though a readable entry follows.
  broken[1] ^= 0x40;
  EXPECT_EQ(open(archive({broken, entry("b", "readable")}), &r), RC_NOT_THIS_FORMAT);
}

// File data for a directory entry are refused and nothing is written.
TEST_F(Lzhcrate, RebuildRefusesDataForADirectory) {
  hOBJ r = nullptr;
  ASSERT_EQ(open(archive({entry("", "", "sub", "-lhd-"), entry("f", "inside", "sub")}), &r), RC_OK);
  hOBJ changes = nullptr;
  ASSERT_EQ(k_.create(k_.root(), &changes, IID_CHANGE_LIST, PID_CHANGE_LIST, true), RC_OK);
  fs::path repl = dir_ / "repl.txt";
  write_file(repl, {'d', 'a', 't', 'a'});
  hOBJ rs = nullptr;
  ASSERT_EQ(k_.open_file(nullptr, repl.string(), io::ACCESS_READ, io::OPEN_EXISTING_READ, &rs), RC_OK);
  // Id 1 is the directory "sub", and the replacement is an ordinary stream with four bytes in it.
  ASSERT_EQ(changelist::SetReplaced(changes, 1, rs), RC_OK);
  fs::path outp = dir_ / "out.lzh";
  hOBJ out = nullptr;
  ASSERT_EQ(k_.open_file(nullptr, outp.string(), io::ACCESS_READ | io::ACCESS_WRITE, 3, &out), RC_OK);
  EXPECT_EQ(archiver::Rebuild(r, changes, out), RC_REFUSED);
  // Closed before the size is taken, so that anything written would be counted.
  k_.close(out);
  k_.close(rs);
  k_.close(changes);
  EXPECT_EQ(fs::file_size(outp), 0u);
}

// One entry is kept, one deleted and one replaced. The result is read back with the lzh library
// directly instead of through the plugin, so a fault shared by its reader and writer is less
// likely to go unseen.
TEST_F(Lzhcrate, RebuildThroughTheChangeList) {
  hOBJ r = nullptr;
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i % 17) + " of the replaced entry\n";
  ASSERT_EQ(open(archive({entry("keep", "kept as is"), entry("gone", "deleted"), entry("new", "old")}), &r), RC_OK);
  hOBJ changes = nullptr;
  ASSERT_EQ(k_.create(k_.root(), &changes, IID_CHANGE_LIST, PID_CHANGE_LIST, true), RC_OK);
  fs::path repl = dir_ / "repl.txt";
  write_file(repl, std::vector<uint8_t>(text.begin(), text.end()));
  hOBJ rs = nullptr;
  ASSERT_EQ(k_.open_file(nullptr, repl.string(), io::ACCESS_READ, io::OPEN_EXISTING_READ, &rs), RC_OK);
  // Both changes use the ids of the source archive, so deleting 2 does not turn 3 into 2.
  ASSERT_EQ(changelist::SetDeleted(changes, 2), RC_OK);
  ASSERT_EQ(changelist::SetReplaced(changes, 3, rs), RC_OK);
  fs::path outp = dir_ / "out.lzh";
  hOBJ out = nullptr;
  ASSERT_EQ(k_.open_file(nullptr, outp.string(), io::ACCESS_READ | io::ACCESS_WRITE, 3, &out), RC_OK)
      << "open for writing";
  ASSERT_EQ(archiver::Rebuild(r, changes, out), RC_OK);
  k_.close(out);
  k_.close(rs);
  k_.close(changes);
  lzh::MemorySource src(read_file(outp));
  lzh::Table t;
  ASSERT_EQ(lzh::build_table(src, nullptr, nullptr, &t), lzh::kOk);
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(lzh::entry_full_name(t.entries[0]), "keep");
  EXPECT_EQ(lzh::entry_full_name(t.entries[1]), "new");
  // The old entry was stored, so finding -lh5- here shows that the replacement was compressed and
  // the old method not simply kept.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.entries[1].h.method), 5), "-lh5-");
  lzh::Decoder dec;
  std::vector<uint8_t> got;
  lzh::VectorOutput vo(got);
  ASSERT_EQ(lzh::extract_entry(src, &t.entries[1], dec, vo), lzh::kOk);
  EXPECT_EQ(std::string(got.begin(), got.end()), text);
  EXPECT_EQ(t.entries[1].h.crc_mismatch, 0u);
}

// ------------------------------------------------------------------ vxmtool

using vxtest::quote;
using vxtest::run;

std::string tool() { return quote(VX_VXMTOOL) + " -p " + quote(VX_PLUGIN_DIR); }

// Returns the first executable match, or an empty string when there is none. Callers then skip the
// test or leave out the peer's part of it.
std::string find_tool(const char* name) {
  for (const char* d : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string p = std::string(d) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Runs vxmtool as a separate process and so needs no kernel of its own, only a scratch directory
// for each test.
class LzhTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/lzhtoolXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Compares the lines that the tool prints with the expected table, then checks that each printed
// name is a file on disk.
TEST_F(LzhTool, ExtractWritesTheCorpusEntriesExactly) {
  fs::path corpus = vxtest::corpus_dir();
  std::ifstream tsv(corpus / "expected.tsv");
  ASSERT_TRUE(tsv) << "corpus file missing";
  std::map<std::string, std::vector<std::string>> want;  // archive -> "name\tsize\tmd5"
  std::string line;
  while (std::getline(tsv, line)) {
    std::vector<std::string> c;
    std::stringstream ss(line);
    std::string x;
    while (std::getline(ss, x, '\t')) c.push_back(x);
    // rfind with position 0 can only match at the start, so this is a prefix test. Rows with fewer
    // than five columns are passed over, which also covers blank lines.
    if (c.size() < 5 || c[0].rfind("lzh/", 0) != 0) continue;
    want[c[0]].push_back(c[1] + "\t" + c[2] + "\t" + c[3]);
  }
  ASSERT_FALSE(want.empty());
  int n = 0;
  for (auto& [name, expected] : want) {
    SCOPED_TRACE(name);
    fs::path out = dir_ / ("x" + std::to_string(n++));
    std::string text;
    EXPECT_EQ(run(tool() + " extract " + quote((corpus / name).string()) + " " + quote(out.string()), &text), 0)
        << text;
    std::vector<std::string> got;
    std::stringstream ss(text);
    // Entry lines are those with exactly two tabs, for name, size and MD5. Anything else the tool
    // prints is left out of the comparison.
    while (std::getline(ss, line))
      if (std::count(line.begin(), line.end(), '\t') == 2) got.push_back(line);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    for (const auto& g : got) EXPECT_TRUE(fs::is_regular_file(out / g.substr(0, g.find('\t')))) << g;
  }
}

// Overwrites 16 bytes at a third and at half of each file. What can be extracted depends on where
// the damage falls, so only the way the tool ends is checked.
TEST_F(LzhTool, DamagedArchivesFailCleanly) {
  fs::path corpus = vxtest::corpus_dir() / "lzh";
  ASSERT_TRUE(fs::exists(corpus)) << "corpus file missing";
  int n = 0;
  for (const char* name : {"lha_amiga_122-lh4.lzh", "lharc113-lh1.lzh", "explzh_723-h2_lh7.lzh", "gen-1-h1-lh5.lzh"}) {
    auto data = read_file(corpus / name);
    ASSERT_FALSE(data.empty());
    for (size_t where : {data.size() / 3, data.size() / 2}) {
      // A fresh copy for each place, so the damage does not add up.
      auto bad = data;
      for (size_t k = 0; k < 16 && where + k < bad.size(); ++k) bad[where + k] = static_cast<uint8_t>(0xA5 ^ k);
      fs::path p = dir_ / ("bad" + std::to_string(n++) + ".lzh");
      write_file(p, bad);
      std::string text;
      int st = run(tool() + " extract -o " + quote(p.string()) + " " + quote((dir_ / "o").string()), &text);
      // Both 0 and 1 are accepted; any other status fails the test.
      EXPECT_TRUE(st == 0 || st == 1) << st << " " << text;
    }
  }
}

// Entries after a level-2 header of 512 bytes (first byte 0) are extracted
// as well, as lhasa extracts them.
TEST_F(LzhTool, ExtractGoesPastLongLevel2Headers) {
  // The long header comes second, so a reader that takes its zero first byte for the end mark
  // would extract only "a.txt".
  auto arc = archive({entry("a.txt", "first"), level2_entry("long.txt", "second", 512), entry("z.txt", "third")});
  fs::path p = dir_ / "long.lzh";
  write_file(p, arc);
  std::string out;
  std::string lhasa = find_tool("lhasa");
  if (!lhasa.empty()) {
    EXPECT_EQ(run(quote(lhasa) + " t " + quote(p.string()), &out), 0) << out;
  }
  ASSERT_EQ(run(tool() + " extract " + quote(p.string()) + " " + quote((dir_ / "x").string()), &out), 0) << out;
  EXPECT_EQ(read_file(dir_ / "x" / "a.txt"), std::vector<uint8_t>({'f', 'i', 'r', 's', 't'}));
  EXPECT_EQ(read_file(dir_ / "x" / "long.txt"), std::vector<uint8_t>({'s', 'e', 'c', 'o', 'n', 'd'}));
  EXPECT_EQ(read_file(dir_ / "x" / "z.txt"), std::vector<uint8_t>({'t', 'h', 'i', 'r', 'd'}));
}

// Makes an archive with jlha, changes it with vxmtool and lets lhasa judge the result, so the
// output has to satisfy a reader from another code base. It covers a replaced entry, a deleted one
// and one carried over.
TEST_F(LzhTool, RebuildPassesPeerTests) {
  std::string jlha = find_tool("jlha"), lhasa = find_tool("lhasa");
  if (jlha.empty() || lhasa.empty()) GTEST_SKIP() << "peers not installed";
  std::string text, other;
  for (int i = 0; i < 3000; ++i) text += "entry text " + std::to_string(i % 97) + "\n";
  for (int i = 0; i < 2000; ++i) other += "replacement " + std::to_string(i % 41) + " line\n";
  write_file(dir_ / "in" / "a.txt", std::vector<uint8_t>(text.begin(), text.end()));
  write_file(dir_ / "in" / "b.txt", std::vector<uint8_t>(other.begin(), other.begin() + 100));
  write_file(dir_ / "in" / "c.txt", std::vector<uint8_t>(5, 'c'));
  write_file(dir_ / "new.txt", std::vector<uint8_t>(other.begin(), other.end()));
  std::string out;
  ASSERT_EQ(
      run("cd " + quote((dir_ / "in").string()) + " && " + quote(jlha) + " -a2o5 ../src.lzh a.txt b.txt c.txt", &out),
      0)
      << out;
  ASSERT_EQ(run(tool() + " rebuild " + quote((dir_ / "src.lzh").string()) + " " + quote((dir_ / "out.lzh").string()) +
                    " --delete b.txt --replace a.txt=" + quote((dir_ / "new.txt").string()),
                &out),
            0)
      << out;
  EXPECT_EQ(run(quote(lhasa) + " t " + quote((dir_ / "out.lzh").string()), &out), 0) << out;
  // The directory must exist before the shell can change into it, and ../out.lzh is relative to
  // it.
  fs::create_directories(dir_ / "x");
  ASSERT_EQ(run("cd " + quote((dir_ / "x").string()) + " && " + quote(lhasa) + " xq ../out.lzh", &out), 0) << out;
  EXPECT_EQ(read_file(dir_ / "x" / "a.txt"), std::vector<uint8_t>(other.begin(), other.end()));
  EXPECT_EQ(read_file(dir_ / "x" / "c.txt"), std::vector<uint8_t>(5, 'c'));
  EXPECT_FALSE(fs::exists(dir_ / "x" / "b.txt"));
}

}  // namespace
