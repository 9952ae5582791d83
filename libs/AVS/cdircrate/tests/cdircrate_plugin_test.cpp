// cdircrate loaded by the kernel: the MiniArchiver methods, properties and
// messages as the engine uses them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "framework/miniarchiver.h"
#include "vx/coding.h"
#include "vx/crc32.h"
#include "vx/zip_archive.h"
#include "vx/zipcrypto.h"
#include "vxkernel/kernel.h"
#include "vxtest/corpus.h"
#include "vxtest/deflate_blocks.h"
#include "vxtest/entry_io.h"
#include "vxtest/mini_zip.h"
#include "vxtest/plugin_kernel.h"
#include "vxtest/zip_local.h"

namespace {

namespace fs = std::filesystem;
using namespace vx;

using vxtest::prop_string;
using vxtest::put16;
using vxtest::put32;
using vxtest::read_all;

struct E {
  std::string name;
  std::string data;
  uint16_t name_len_override = 0;  // central name length, 0: the real one
  int64_t central_offset = -1;     // local header offset in the central record; -1: the real one
};

// A stored archive with a central directory; version 10 is needed to extract.
std::vector<uint8_t> make_zip(const std::vector<E>& es) {
  std::vector<vxtest::MiniEntry> entries;
  for (const E& e : es) {
    std::vector<uint8_t> data(e.data.begin(), e.data.end());
    const uint32_t crc = vx::crc::crc32(0, data.data(), data.size());
    entries.push_back({e.name, std::move(data), 0, crc, e.name_len_override, e.central_offset});
  }
  return vxtest::make_zip(entries, 10);
}

class Cdircrate : public vxtest::PluginKernelTest {
 protected:
  Cdircrate() : PluginKernelTest("cdircrate", {"cdircrate.vxm", "digester.vxm"}) {}
  // Opens the bytes as a file stream and has the kernel find the reader.
  rc_t open(const std::vector<uint8_t>& bytes, hOBJ* reader) { return open_bytes(bytes, reader, ".zip"); }
  // `es` opens as a damaged archive that lists the entries of `listed` (the
  // data of each; none: those of `es`), in which entry `bad` (from 1) is
  // refused as corrupt and every other entry reads as its data.
  void expect_only_entry_damaged(const std::vector<E>& es, uint64_t bad, std::vector<std::string> listed = {}) {
    if (listed.empty())
      for (const E& e : es) listed.push_back(e.data);
    hOBJ r = nullptr;
    rc_t rc = open(make_zip(es), &r);
    ASSERT_TRUE(succeeded(rc)) << rc;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 1u);
    EXPECT_EQ(GetDwordProperty(r, PROP_IO_FLAGS), 1u);
    uint64_t id = 0;
    EXPECT_EQ(archiver::Next(r, &id, listed.size() - 1), RC_OK);
    EXPECT_EQ(archiver::Next(r, &id, listed.size()), RC_END_OF_LIST);
    for (id = 1; id <= listed.size(); ++id) {
      SCOPED_TRACE(id);
      hOBJ io = nullptr;
      if (id == bad) {
        EXPECT_EQ(archiver::CreateEntryIO(r, &io, id, file_), RC_CORRUPT_DATA);
        EXPECT_EQ(io, nullptr);
        continue;
      }
      ASSERT_EQ(archiver::CreateEntryIO(r, &io, id, file_), RC_OK);
      EXPECT_EQ(read_all(io), listed[id - 1]);
      CloseObject(io);
    }
  }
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
  for (uint32_t p : {PROP_NAME, PROP_FULL_NAME, PROP_PATH}) EXPECT_EQ(prop_string(r, p), "two.bin");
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
  EXPECT_EQ(vx::load_le32(&head[12]), crc);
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

// A record whose local header is not where it says damages its entry
// alone; its own local entry, which no record describes, is read behind it.
TEST_F(Cdircrate, OneBadCentralRecordDamagesOnlyItsEntry) {
  E bad{"bad", "bad"};
  bad.central_offset = 0x7FFFFFF0;  // no local header there
  expect_only_entry_damaged({{"ok.txt", "fine"}, bad}, 2, {"fine", "", "bad"});
}

TEST_F(Cdircrate, LongNamesAreAnsweredAndTheirEntriesOpened) {
  for (size_t len : {size_t{512}, size_t{3000}, size_t{65535}}) {
    SCOPED_TRACE(len);
    std::string name(len, 'x');
    name[len / 2] = '/';
    hOBJ r = nullptr;
    ASSERT_EQ(open(make_zip({{name, "long-named content"}}), &r), RC_OK);
    ASSERT_EQ(SetQwordProperty(r, PROP_CURRENT_ENTRY, 1), RC_OK);
    std::vector<char> buf(70000);
    uint32_t got = 0;
    ASSERT_EQ(GetProperty(r, &got, PROP_FULL_NAME, buf.data(), static_cast<uint32_t>(buf.size())), RC_OK);
    EXPECT_EQ(std::string(buf.data()), name);
    hOBJ io = nullptr;
    ASSERT_EQ(archiver::CreateEntryIO(r, &io, 1, file_), RC_OK);
    EXPECT_EQ(read_all(io), "long-named content");
    CloseObject(io);
    EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 0u);
  }
}

TEST_F(Cdircrate, ArchivesWithLongNamesAreRebuilt) {
  std::string name(3000, 'y');
  name[1000] = '/';
  hOBJ r = nullptr;
  ASSERT_EQ(open(make_zip({{name, "kept under its long name"}, {"gone", "deleted"}}), &r), RC_OK);
  hOBJ changes = nullptr;
  ASSERT_EQ(k_.create(k_.root(), &changes, IID_CHANGE_LIST, PID_CHANGE_LIST, true), RC_OK);
  ASSERT_EQ(changelist::SetDeleted(changes, 2), RC_OK);
  fs::path outp = dir_ / "out.zip";
  hOBJ out = nullptr;
  ASSERT_EQ(k_.open_file(nullptr, outp.string(), io::ACCESS_READ | io::ACCESS_WRITE, 3, &out), RC_OK);
  ASSERT_EQ(archiver::Rebuild(r, changes, out), RC_OK);
  k_.close(out);
  k_.close(changes);
  std::ifstream f(outp, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  vx::zip::MemoryReader in(bytes.data(), bytes.size());
  vx::zip::Archive a;
  ASSERT_EQ(a.scan(in), vx::zip::kOk);
  ASSERT_EQ(a.entries().size(), 1u);
  EXPECT_EQ(a.entries()[0].name, name);
  vx::zip::VectorOutput o;
  EXPECT_EQ(a.extract(1, o), vx::zip::kOk);
  EXPECT_EQ(std::string(o.data.begin(), o.data.end()), "kept under its long name");
}

// The engine's Rebuild of a self-extracting archive (a program in front of
// an archive whose offsets count from the file's start, as zip -A leaves
// them) with a comment and bytes appended behind: the infected entry goes,
// and the program, the comment and the bytes behind stay where they were.
// Refused, nothing written: an archive read at shifted offsets (the
// program in front, not adjusted), and one whose comment holds another end
// record, which a reader of the new file could take for its end.
TEST_F(Cdircrate, ARebuildKeepsTheBytesAroundTheArchive) {
  const std::string program(5000, 'p'), comment = "an archive comment", appended(1000, 'a');
  const auto plain = make_zip({{"clean.txt", "a clean line"}, {"eicar.com", "to be deleted"}});
  const std::string zip(plain.begin(), plain.end());
  const struct {
    const char* what;
    std::string file;
    bool damaged;
    rc_t rc;
  } cases[] = {
      {"adjusted", vxtest::with_zip_comment(vxtest::with_bytes_inserted(zip, 0, program), comment) + appended, false,
       RC_OK},
      {"shifted", program + vxtest::with_zip_comment(zip, comment) + appended, true, RC_CORRUPT_DATA},
      {"an end record in the comment", vxtest::with_zip_comment(zip, vxtest::empty_directory_end(0)), false,
       RC_REFUSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hOBJ r = nullptr;
    ASSERT_TRUE(succeeded(open(std::vector<uint8_t>(c.file.begin(), c.file.end()), &r)));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), c.damaged ? 1u : 0u);
    hOBJ changes = nullptr;
    ASSERT_EQ(k_.create(k_.root(), &changes, IID_CHANGE_LIST, PID_CHANGE_LIST, true), RC_OK);
    ASSERT_EQ(changelist::SetDeleted(changes, 2), RC_OK);
    const fs::path outp = dir_ / (std::string(c.what) + ".out");
    hOBJ out = nullptr;
    ASSERT_EQ(k_.open_file(nullptr, outp.string(), io::ACCESS_READ | io::ACCESS_WRITE, 3, &out), RC_OK);
    EXPECT_EQ(archiver::Rebuild(r, changes, out), c.rc);
    k_.close(out);
    k_.close(changes);
    const std::string rebuilt = vxtest::slurp(outp);
    if (c.rc != RC_OK) {
      EXPECT_EQ(rebuilt, "");
      continue;
    }
    ASSERT_GT(rebuilt.size(), program.size() + 22 + comment.size() + appended.size());
    EXPECT_EQ(rebuilt.substr(0, program.size()), program);
    EXPECT_EQ(rebuilt.substr(rebuilt.size() - comment.size() - appended.size()), comment + appended);
    std::vector<uint8_t> bytes(rebuilt.begin(), rebuilt.end());
    vx::zip::MemoryReader in(bytes.data(), bytes.size());
    vx::zip::Archive a;
    ASSERT_EQ(a.scan(in), vx::zip::kOk);
    ASSERT_EQ(a.entries().size(), 1u);
    EXPECT_EQ(a.entries()[0].local_offset, program.size());
    vx::zip::VectorOutput o;
    EXPECT_EQ(a.extract(1, o), vx::zip::kOk);
    EXPECT_EQ(std::string(o.data.begin(), o.data.end()), "a clean line");
  }
}

TEST_F(Cdircrate, AnEntryWhoseBytesDoNotMatchIsHandedOutAsDamaged) {
  auto z = make_zip({{"a.txt", "first entry"}, {"b.txt", "second entry"}});
  z[30 + 5 + 2] ^= 0x20;  // one byte of a.txt's data
  hOBJ r = nullptr;
  ASSERT_EQ(open(z, &r), RC_OK);
  EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 0u);
  hOBJ io = nullptr;
  ASSERT_EQ(archiver::CreateEntryIO(r, &io, 2, file_), RC_OK);
  EXPECT_EQ(read_all(io), "second entry");
  CloseObject(io);
  EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 0u);
  ASSERT_EQ(archiver::CreateEntryIO(r, &io, 1, file_), archiver::RC_ENTRY_DAMAGED);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(read_all(io), "fiRst entry");  // the bytes stay readable for scanning
  CloseObject(io);
  EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 1u);
}

// A requester that reads its entries in order gets plain stored and
// deflated entries as produced streams, decoded as they are read: the same
// bytes, and an entry's damage at the stream's end.  Encrypted entries and
// the older methods are handed out as before.
TEST_F(Cdircrate, EntriesReadInOrderAreDecodedAsTheyAreRead) {
  auto read_to_end = [](hOBJ io, rc_t* end) {
    std::string s;
    std::vector<char> buf(100000);
    for (uint64_t off = 0;;) {
      uint32_t got = 0;
      *end = io::SeekRead(io, &got, off, buf.data(), static_cast<uint32_t>(buf.size()));
      s.append(buf.data(), std::min<size_t>(got, buf.size()));
      off += got;
      if (*end != RC_OK || got == 0) return s;
    }
  };
  auto z = make_zip({{"a.txt", "first entry"}, {"b.txt", "second entry"}});
  z[30 + 5 + 2] ^= 0x20;  // one byte of a.txt's data
  hOBJ r = nullptr;
  ASSERT_EQ(open(z, &r), RC_OK);
  k_.subscribe(file_, MSG_CLASS_ENTRY_READING, [](hOBJ, uint32_t, uint32_t id, hOBJ, void*, uint32_t*) -> rc_t {
    return id == MSG_ENTRY_READ_IN_ORDER ? archiver::READS_IN_ORDER : RC_NO_METHOD;
  });
  hOBJ io = nullptr;
  rc_t end = RC_OK;
  ASSERT_EQ(archiver::CreateEntryIO(r, &io, 2, file_), RC_OK);
  EXPECT_EQ(GetDwordProperty(io, PROP_OBJECT_PID), PID_PRODUCED);
  EXPECT_EQ(read_to_end(io, &end), "second entry");
  EXPECT_EQ(end, RC_END_OF_DATA);
  CloseObject(io);
  EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 0u);
  ASSERT_EQ(archiver::CreateEntryIO(r, &io, 1, file_), RC_OK);
  EXPECT_EQ(read_to_end(io, &end), "fiRst entry");
  EXPECT_EQ(end, RC_CORRUPT_DATA);
  CloseObject(io);
  EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 1u);

  // Corpus archives of every method: each entry reads the same either way.
  size_t produced = 0;
  for (const char* name : {"Zip.deflate.zip", "Zip.deflate64.zip", "Zip.none.zip", "Zip.implode.zip",
                           "Zip.deflate.dd.zip", "gen-1-crypt.zip"}) {
    SCOPED_TRACE(name);
    std::ifstream f(vxtest::corpus_dir() / "zip" / name, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty()) << "corpus file missing";
    hOBJ in_order = nullptr;
    ASSERT_TRUE(succeeded(open(bytes, &in_order)));
    hOBJ ordered_file = file_;
    k_.subscribe(ordered_file, MSG_CLASS_ENTRY_READING,
                 [](hOBJ, uint32_t, uint32_t, hOBJ, void*, uint32_t*) -> rc_t { return archiver::READS_IN_ORDER; });
    k_.subscribe(ordered_file, MSG_CLASS_PASSWORD, [](hOBJ, uint32_t, uint32_t, hOBJ holder, void*, uint32_t*) -> rc_t {
      return succeeded(str::AssignFromBuffer(holder, 0, "s3cret", 6, CP_ANSI, 0)) ? archiver::PASSWORD_GIVEN
                                                                                  : RC_NO_PASSWORD;
    });
    hOBJ staged = nullptr;
    ASSERT_TRUE(succeeded(open(bytes, &staged)));
    k_.subscribe(file_, MSG_CLASS_PASSWORD, [](hOBJ, uint32_t, uint32_t, hOBJ holder, void*, uint32_t*) -> rc_t {
      return succeeded(str::AssignFromBuffer(holder, 0, "s3cret", 6, CP_ANSI, 0)) ? archiver::PASSWORD_GIVEN
                                                                                  : RC_NO_PASSWORD;
    });
    uint64_t id = 0;
    for (uint64_t prev = 0; archiver::Next(in_order, &id, prev) == RC_OK; prev = id) {
      SetQwordProperty(in_order, PROP_CURRENT_ENTRY, id);
      const uint32_t method = GetDwordProperty(in_order, PROP_ENTRY_METHOD);
      SetQwordProperty(in_order, PROP_CURRENT_ENTRY, id);
      const bool encrypted = GetDwordProperty(in_order, PROP_ENTRY_ENCRYPTED) != 0;
      hOBJ a = nullptr, b = nullptr;
      ASSERT_EQ(archiver::CreateEntryIO(in_order, &a, id, ordered_file), RC_OK) << id;
      ASSERT_EQ(archiver::CreateEntryIO(staged, &b, id, file_), RC_OK) << id;
      const bool direct = !encrypted && (method == 0 || method == 8 || method == 9);
      EXPECT_EQ(GetDwordProperty(a, PROP_OBJECT_PID) == PID_PRODUCED, direct) << id;
      EXPECT_NE(GetDwordProperty(b, PROP_OBJECT_PID), PID_PRODUCED) << id;
      if (direct) ++produced;
      rc_t ea = RC_OK, eb = RC_OK;
      const std::string sa = read_to_end(a, &ea);
      EXPECT_EQ(sa, read_to_end(b, &eb)) << id;
      EXPECT_EQ(ea, RC_END_OF_DATA);
      EXPECT_EQ(eb, RC_END_OF_DATA);
      CloseObject(a);
      CloseObject(b);
    }
  }
  EXPECT_GE(produced, 9u);
}

// A requester that says how many bytes of an entry it takes
// (MSG_ENTRY_BUDGET) bounds what is staged of it: a deflated entry that
// declares 2 bytes and gives 40000, and a stored one whose data are longer
// than it declares, are written up to that count and handed out with
// RC_ENTRY_OVER_BUDGET, the archive damaged; an entry that gives no more
// reads as before.  From a requester that does not answer, the first entry
// is staged whole, damaged.
TEST_F(Cdircrate, WhatIsStagedOfAnEntryStopsAtTheRequestersBudget) {
  const std::string zeds(40000, 'z');
  const auto z =
      vxtest::make_zip({vxtest::entry_declaring("deflated", vxtest::DeflateBlocks().stored(zeds, true).bytes(), "zz"),
                        vxtest::entry_declaring("stored", {zeds.begin(), zeds.end()}, "zz", 0),
                        vxtest::entry_declaring("small", {'s', 'm', 'a', 'l', 'l'}, "small", 0)});
  constexpr uint64_t kBudget = 1000;
  hOBJ r = nullptr;
  ASSERT_EQ(open(z, &r), RC_OK);
  k_.subscribe(file_, MSG_CLASS_ENTRY_READING,
               [](hOBJ, uint32_t, uint32_t id, hOBJ, void* data, uint32_t* size) -> rc_t {
                 if (id != MSG_ENTRY_BUDGET || !data || !size || *size < 8) return RC_NO_METHOD;
                 const uint64_t budget = kBudget;
                 std::memcpy(data, &budget, 8);
                 *size = 8;
                 return archiver::BUDGET_GIVEN;
               });
  struct Expected {
    rc_t result;
    std::string bytes;
  } const expected[] = {{archiver::RC_ENTRY_OVER_BUDGET, zeds.substr(0, kBudget)},
                        {archiver::RC_ENTRY_OVER_BUDGET, zeds.substr(0, kBudget)},
                        {RC_OK, "small"}};
  for (uint64_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    hOBJ io = nullptr;
    EXPECT_EQ(archiver::CreateEntryIO(r, &io, id, file_), expected[id - 1].result);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(read_all(io), expected[id - 1].bytes);
    CloseObject(io);
    EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 1u);
  }
  hOBJ whole = nullptr;
  ASSERT_EQ(open(z, &whole), RC_OK);
  EXPECT_EQ(archiver::entry_budget(file_), archiver::NO_BUDGET);
  hOBJ io = nullptr;
  EXPECT_EQ(archiver::CreateEntryIO(whole, &io, 1, file_), archiver::RC_ENTRY_DAMAGED);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(read_all(io), zeds);
  CloseObject(io);
}

// A record that names another entry's local header is refused; its own
// local entry, which no record describes, is read behind it.
TEST_F(Cdircrate, RecordsOverlappingAnotherEntryAreRefused) {
  E again{"again", "payload"};
  again.central_offset = 0;  // the first entry's local header
  expect_only_entry_damaged({{"first", "payload"}, again, {"last", "other"}}, 2, {"payload", "", "payload", "other"});
}

// A ZIP64 archive is taken by the detection and refused at creation: the
// stream looks like a ZIP that cannot be read, never like foreign data.
TEST_F(Cdircrate, Zip64IsRefusedAsUnsupportedAndForeignDataIsNotTaken) {
  auto z = make_zip({{"a", "b"}});
  std::fill(z.begin() + 18, z.begin() + 22, 0xFF);  // the local packed size defers to the ZIP64 field
  hOBJ r = nullptr;
  EXPECT_EQ(open(z, &r), RC_UNSUPPORTED);
  EXPECT_EQ(r, nullptr);
  std::vector<uint8_t> other(64, 'M');
  EXPECT_EQ(open(other, &r), RC_NOT_THIS_FORMAT);
}

// The 8 MiB between two entries that no record describes are read in
// pieces of 64 KiB, each with a progress message to the file's stream, the
// message an entry's read sends: the open sends one for each piece, and an
// answer RC_STOP ends it at once with that answer.
TEST_F(Cdircrate, AStretchNoRecordDescribesSendsProgressAndIsStopped) {
  const auto z = make_zip({{"a.txt", "the first entry"}, {"b.txt", "the second entry"}});
  const std::string stretched =
      vxtest::with_bytes_inserted(std::string(z.begin(), z.end()), 30 + 5 + 15, std::string(8u << 20, 'x'));
  ASSERT_FALSE(stretched.empty());
  const std::vector<uint8_t> bytes(stretched.begin(), stretched.end());
  size_t ticks = 0, stop_at = 0;
  const int sub = k_.subscribe(nullptr, MSG_CLASS_PROGRESS, [&](hOBJ, uint32_t, uint32_t id, hOBJ, void*, uint32_t*) {
    if (id != MSG_PROGRESS_TICK) return RC_OK;
    ++ticks;
    return stop_at && ticks >= stop_at ? RC_STOP : RC_OK;
  });
  hOBJ r = nullptr;
  ASSERT_EQ(open(bytes, &r), RC_OK);
  EXPECT_GE(ticks, (8u << 20) / 65536);
  EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 0u);
  uint64_t id = 0;
  EXPECT_EQ(archiver::Next(r, &id, 1), RC_OK);
  EXPECT_EQ(archiver::Next(r, &id, 2), RC_END_OF_LIST);
  ticks = 0;
  stop_at = 20;
  EXPECT_EQ(open(bytes, &r), RC_STOP);
  EXPECT_EQ(ticks, 20u);
  k_.unsubscribe(sub);
}

TEST_F(Cdircrate, PasswordRequestsAreBoundedAndWipedFromTheString) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip not installed";
  std::ofstream(dir_ / "f.txt") << std::string(3000, 'p');
  ASSERT_EQ(std::system(("cd " + dir_.string() + " && zip -q -P good e.zip f.txt").c_str()), 0);
  std::ifstream f(dir_ / "e.zip", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  hOBJ r = nullptr;
  ASSERT_EQ(open(bytes, &r), RC_OK);
  // A wrong password that fails the check byte (the salt is random: one in
  // 256 passes it and decodes to damaged bytes).
  const size_t data_at = 30u + vx::load_le16(&bytes[26]) + vx::load_le16(&bytes[28]);
  const uint16_t flags = vx::load_le16(&bytes[6]);
  const uint16_t time = vx::load_le16(&bytes[10]);
  const uint32_t crc = vx::load_le32(&bytes[14]);
  std::string bad;
  for (int i = 0; bad.empty(); ++i) {
    vx::zipcrypto::Keys keys;
    std::string pw = "bad" + std::to_string(i);
    if (!vx::zipcrypto::check_password(keys, pw, &bytes[data_at], vx::zipcrypto::check_byte(flags, time, crc)))
      bad = pw;
  }
  struct Case {
    std::vector<std::string> answers;  // given in turn; the last repeats
    rc_t answer;
    rc_t result;
    int asks;
  } cases[] = {{{bad}, 1, RC_NO_PASSWORD, 2},
               {{bad, "good"}, 1, RC_OK, 2},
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
      for (const char* m :
           {"overseer.vxm", "slicer.vxm", "tapeflow.vxm", "explode.vxm", "followset.vxm", "regrow.vxm", "lockview.vxm"})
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
        uint32_t crc = vx::load_le32(&head[12]);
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

// ---- damaged archives with every codec plug-in loaded ----

namespace {

// A kernel with the reader and every plug-in that its entries may need.
class CdircrateDamage : public vxtest::PluginKernelTest {
 protected:
  CdircrateDamage()
      : PluginKernelTest("cdircrate", {"cdircrate.vxm", "digester.vxm", "overseer.vxm", "slicer.vxm", "tapeflow.vxm",
                                       "explode.vxm", "followset.vxm", "regrow.vxm", "lockview.vxm"}) {}
  // Opens the bytes as a file and has the kernel find the reader; the file
  // answers password requests with `password_`.
  rc_t open(const std::vector<uint8_t>& bytes, hOBJ* file, hOBJ* reader) {
    fs::path p = dir_ / "a.zip";
    vxtest::write_file(p, bytes);
    rc_t r = k_.open_file(nullptr, p.string(), io::ACCESS_READ, io::OPEN_EXISTING_READ, file);
    if (failed(r)) return r;
    if (sub_ >= 0) k_.unsubscribe(sub_);
    sub_ = k_.subscribe(*file, MSG_CLASS_PASSWORD, [this](hOBJ, uint32_t, uint32_t, hOBJ holder, void*, uint32_t*) {
      str::AssignFromBuffer(holder, 0, password_.data(), static_cast<uint32_t>(password_.size()), CP_ANSI, 0);
      return rc_t{1};
    });
    return k_.detect(*file, IID_MINIARCHIVER, reader);
  }
  // Reads a stream to its end: its size and MD5, and whether it ended
  // cleanly (RC_END_OF_DATA or a read that brought nothing).
  struct Read {
    uint64_t size = 0;
    std::string md5;
    bool clean = false;
  };
  static Read read_stream(hOBJ io) {
    Read out;
    vx::zip::Md5 md5;
    std::vector<uint8_t> buf(65536);
    for (uint64_t off = 0;;) {
      uint32_t got = 0;
      rc_t r = io::SeekRead(io, &got, off, buf.data(), static_cast<uint32_t>(buf.size()));
      if (got > buf.size()) got = static_cast<uint32_t>(buf.size());
      md5.update(buf.data(), got);
      out.size += got;
      off += got;
      if (failed(r)) break;
      if (got == 0 || r == RC_END_OF_DATA) {
        out.clean = true;
        break;
      }
    }
    out.md5 = md5.hex();
    return out;
  }

  std::string password_;
  int sub_ = -1;
};

using vxtest::read_file;

TEST_F(CdircrateDamage, CutEntriesAreFlaggedOnBothPaths) {
  const struct {
    const char* archive;
    const char* entry;
    uint64_t size;
    bool lazy;  // decoded on demand through the codec-backed stream
  } cases[] = {
      {"Zip.none.zip", "jpg/test.jpg", 40372, false},  // stored
      {"Zip.deflate.zip", "jpg/test.jpg", 40372, false}, {"Zip.shrink.zip", "TECT.TXT", 15498, true},
      {"Zip.implode.zip", "EXE/TEST.EXE", 45056, true},  {"Zip.reduce1.zip", "TEST.EXE", 45056, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto whole = read_file(vxtest::corpus_dir() / "zip" / c.archive);
    ASSERT_FALSE(whole.empty()) << "corpus file missing";
    // Cut in the middle of the entry's data, found through the local headers.
    size_t at = 0;
    for (size_t p = 0; p + 30 < whole.size(); ++p)
      if (whole[p] == 'P' && whole[p + 1] == 'K' && whole[p + 2] == 3 && whole[p + 3] == 4 &&
          std::string(reinterpret_cast<const char*>(&whole[p + 30]), vx::load_le16(&whole[p + 26])) == c.entry) {
        uint32_t packed = vx::load_le32(&whole[p + 18]);
        at = p + 30 + vx::load_le16(&whole[p + 26]) + vx::load_le16(&whole[p + 28]) + packed / 2;
        break;
      }
    ASSERT_NE(at, 0u);
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(at));
    hOBJ file = nullptr, r = nullptr;
    ASSERT_TRUE(succeeded(open(cut, &file, &r)));
    uint64_t id = 0, prev = 0, found = 0;
    while (archiver::Next(r, &id, prev) == RC_OK) {
      prev = id;
      SetQwordProperty(r, PROP_CURRENT_ENTRY, id);
      char name[600] = {};
      uint32_t got = 0;
      GetProperty(r, &got, PROP_FULL_NAME, name, sizeof name);
      if (c.entry == std::string(name)) found = id;
    }
    ASSERT_NE(found, 0u);
    hOBJ io = nullptr;
    rc_t rc = archiver::CreateEntryIO(r, &io, found, file);
    ASSERT_NE(io, nullptr) << rc;
    Read got = read_stream(io);
    EXPECT_LT(got.size, c.size);
    EXPECT_GT(got.size, 0u);  // what could be decoded stays readable
    if (c.lazy) {
      EXPECT_EQ(rc, RC_OK);
      EXPECT_FALSE(got.clean) << "the stream must end with an error";
    } else {
      EXPECT_EQ(rc, archiver::RC_ENTRY_DAMAGED);
      EXPECT_TRUE(got.clean);
      EXPECT_EQ(GetDwordProperty(r, PROP_ARCHIVE_DAMAGED), 1u);
    }
    CloseObject(io);
    k_.close(file);
  }
}

TEST_F(CdircrateDamage, DamagedCorpusCopiesNeverReadAsSuccess) {
  std::map<std::string, std::map<std::string, std::pair<uint64_t, std::string>>> known;
  std::map<std::string, std::set<std::pair<uint64_t, std::string>>> contents;
  std::map<std::string, std::string> passwords;
  for (const auto& e : vxtest::corpus_entries("zip/")) {
    known[e.archive][e.entry] = {e.size, e.md5};
    contents[e.archive].insert({e.size, e.md5});
    if (!e.password.empty()) passwords[e.archive] = e.password;
  }
  ASSERT_GE(known.size(), 20u);
  size_t copies = 0, wrong = 0, flagged = 0;
  for (const auto& [archive, by_name] : known) {
    SCOPED_TRACE(archive);
    auto data = read_file(vxtest::corpus_dir() / archive);
    ASSERT_FALSE(data.empty()) << "corpus file missing";
    password_ = passwords.count(archive) ? passwords[archive] : "";
    std::vector<std::vector<uint8_t>> damaged;
    for (size_t cut : {data.size() / 2, data.size() / 3, data.size() - 1})
      damaged.emplace_back(data.begin(), data.begin() + static_cast<long>(cut));
    std::mt19937 rng(static_cast<unsigned>(data.size()));
    for (int k = 0; k < 12; ++k) {
      auto bad = data;
      bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      damaged.push_back(std::move(bad));
    }
    for (const auto& copy : damaged) {
      ++copies;
      hOBJ file = nullptr, r = nullptr;
      if (failed(open(copy, &file, &r))) {
        if (file) k_.close(file);
        continue;
      }
      uint64_t id = 0, prev = 0;
      while (archiver::Next(r, &id, prev) == RC_OK) {
        prev = id;
        SetQwordProperty(r, PROP_CURRENT_ENTRY, id);
        std::vector<char> name(70000);
        uint32_t got = 0;
        GetProperty(r, &got, PROP_FULL_NAME, name.data(), static_cast<uint32_t>(name.size()));
        hOBJ io = nullptr;
        rc_t rc = archiver::CreateEntryIO(r, &io, id, file);
        if (failed(rc) || !io) continue;
        Read out = read_stream(io);
        CloseObject(io);
        auto it = by_name.find(name.data());
        bool right = it != by_name.end() ? it->second == std::make_pair(out.size, out.md5)
                                         : contents[archive].count({out.size, out.md5}) != 0;
        if (right) continue;
        ++wrong;
        if (rc == archiver::RC_ENTRY_DAMAGED || !out.clean) {
          ++flagged;
          continue;
        }
        ADD_FAILURE() << "entry " << id << " (" << name.data() << ") reads as success with " << out.size
                      << " wrong bytes";
      }
      k_.close(file);
    }
  }
  std::cout << "damaged copies " << copies << ", wrong entries " << wrong << ", of them flagged " << flagged << "\n";
  EXPECT_GT(wrong, 0u) << "the damage never reached the entries' data";
}

}  // namespace
