// Archives scanned through the scanner factory and the scanner: every
// archive of the corpus that holds the test string is reported infected with
// the entry's name and nesting level, clean archives are clean, encrypted
// entries are infected with their password and encrypted without it, damaged
// and hostile archives end in an error, and archive bombs end as not
// processed with their reason.
#include <zlib.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <map>
#include <set>

#include "avs_qxava/archive_passwords.h"
#include "engine_scan_support.h"
#include "scan.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"
#include "vxtest/set_changes.h"
#include "vxtest/zip64.h"

namespace {

using namespace enginetest;

const char* kEicarMd5 = "44d88612fea8a8f36de82e1278abb02f";
// Scan flag of a request: stop processing an object whose threat stays.
constexpr unsigned long long kStopOnThreat = 0x1;

std::string Corpus(const std::string& archive) { return (vxtest::corpus_dir() / archive).string(); }

// Whether the build has the reader of an archive's format (ZIP and LZH
// today; ARJ and cabinets once their readers exist).
bool HasReader(const std::string& archive) {
  const char* module = archive.rfind("zip/", 0) == 0   ? "cdircrate.vxm"
                       : archive.rfind("lzh/", 0) == 0 ? "lzhcrate.vxm"
                       : archive.rfind("arj/", 0) == 0 ? "splitcrate.vxm"
                       : archive.rfind("cab/", 0) == 0 ? "cab.vxm"
                                                       : nullptr;
  return module && std::filesystem::exists(std::filesystem::path(VX_TEST_PLUGIN_DIR) / module);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsCabinet(const std::string& archive) { return archive.rfind("cab/", 0) == 0; }

// Whether a corpus cabinet passes the cabinet reader's detection: "MSCF"
// at the start of a header of at least 36 bytes, of any version.  The
// others are not cabinets to the reader and are scanned as the bytes they
// are.
bool HasCabinetHeader(const std::string& path) {
  const std::string head = ReadFile(path).substr(0, 36);
  return head.size() == 36 && head.compare(0, 4, "MSCF") == 0;
}

// A corpus cabinet whose peers pass over the header it starts with, of
// another version than 1.3, to read a cabinet behind it ("MSCFMSCF"): read
// as the cabinet it starts with, which is damaged.
const std::set<std::string> kDamagedHeaderFirst = {"cab/libmspack/search_tricky1.cab"};

// --------------------------------------------------------- ZIP made here
void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

struct ZipEntry {
  std::string name;
  std::string data;  // stored as given (method 0) unless deflate
  bool deflate = false;
  uint64_t zeros = 0;         // deflate: this many zero bytes instead of data
  uint32_t declaredSize = 0;  // 0: the real size
};

std::string DeflateRaw(const std::string& data, uint64_t zeros, uint32_t* crc, uint32_t* size) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  std::vector<unsigned char> buf(1 << 16);
  std::vector<unsigned char> zero(1 << 16, 0);
  uLong c = crc32(0, nullptr, 0);
  uint64_t total = 0;
  auto feed = [&](const unsigned char* p, size_t n, int flush) {
    z.next_in = const_cast<unsigned char*>(p);
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  if (zeros) {
    for (uint64_t left = zeros; left;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, zero.size()));
      c = crc32(c, zero.data(), static_cast<uInt>(n));
      feed(zero.data(), n, Z_NO_FLUSH);
      left -= n;
      total += n;
    }
  } else {
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    feed(reinterpret_cast<const unsigned char*>(data.data()), data.size(), Z_NO_FLUSH);
    total = data.size();
  }
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  *crc = static_cast<uint32_t>(c);
  *size = static_cast<uint32_t>(total);
  return out;
}

// A ZIP written field by field: local headers, data, central directory.
std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    uint32_t crc = 0, size = 0;
    std::string packed;
    if (e.deflate) {
      packed = DeflateRaw(e.data, e.zeros, &crc, &size);
    } else {
      packed = e.data;
      crc = static_cast<uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
      size = static_cast<uint32_t>(e.data.size());
    }
    if (e.declaredSize) size = e.declaredSize;
    const uint32_t offset = static_cast<uint32_t>(out.size());
    auto header = [&](std::string& s, bool local) {
      Put32(s, local ? 0x04034b50 : 0x02014b50);
      if (!local) Put16(s, 20);
      Put16(s, 20);
      Put16(s, 0);
      Put16(s, e.deflate ? 8 : 0);
      Put16(s, 0);
      Put16(s, 0x21);
      Put32(s, crc);
      Put32(s, static_cast<uint32_t>(packed.size()));
      Put32(s, size);
      Put16(s, static_cast<uint32_t>(e.name.size()));
      Put16(s, 0);
      if (!local) {
        Put16(s, 0);
        Put16(s, 0);
        Put16(s, 0);
        Put32(s, 0);
        Put32(s, offset);
      }
      s += e.name;
    };
    header(out, true);
    out += packed;
    header(central, false);
  }
  const uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cdOffset);
  Put16(out, 0);
  return out;
}

// ------------------------------------------------------------------ tests
TEST(CorpusRows, EveryRowIsReadHostileOnesIncluded) {
  const auto all = vxtest::corpus_entries();
  EXPECT_EQ(all.size(), 387u);
  size_t hostile = 0;
  for (const auto& e : vxtest::corpus_entries("cab/")) {
    if (e.peer != "peer-failed" || e.entry != "-") continue;
    ++hostile;
    EXPECT_EQ(e.size, 0u) << e.archive;
    EXPECT_EQ(e.md5, "-") << e.archive;
  }
  EXPECT_GE(hostile, 20u) << "hostile cabinets of which no peer extracts anything";
}

using ArchiveScan = EngineScan;

TEST_F(ArchiveScan, EveryCorpusArchiveWithTheTestStringIsInfectedAtItsEntry) {
  std::map<std::string, vxtest::CorpusEntry> infected;
  for (const auto& e : vxtest::corpus_entries())
    if (e.md5 == kEicarMd5) infected[e.archive] = e;
  ASSERT_GE(infected.size(), 17u);
  size_t opened = 0, readable = 0;
  for (const auto& [archive, e] : infected) readable += HasReader(archive) ? 1 : 0;
  for (const auto& [archive, e] : infected) {
    const std::string path = Corpus(archive);
    StatusTrace trace;
    std::vector<std::string> passwords;
    if (!e.password.empty()) passwords.push_back(e.password);
    Recorder r = Scan(path, passwords);
    ASSERT_EQ(r.results.size(), 1u) << archive << "\n" << r.Dump();
    if (!HasReader(archive)) {
      // No reader for ARJ and cabinets yet: the archive is scanned as it
      // stands, which finds the string only where it is stored as it is.
      const bool plain = ReadFile(path).find(TestString()) != std::string::npos;
      EXPECT_EQ(r.results[0].rfind(plain ? "ObjectInfected(" : "ObjectProcessed(", 0), 0u) << archive;
      continue;
    }
    ++opened;
    const std::string entry = path + "/" + e.entry;
    EXPECT_TRUE(r.Has("Threat(" + entry + ",EICAR-Test-File,1,1,1)")) << archive << "\n" << r.Dump();
    EXPECT_TRUE(std::any_of(r.log.begin(), r.log.end(), [&](const std::string& l) {
      return l.rfind("Packed(" + path + ",", 0) == 0 && l.size() > 3 && l.compare(l.size() - 3, 3, ",2)") == 0;
    })) << r.Dump();
    EXPECT_EQ(r.results[0], "ObjectInfected(" + path + ",1,1,1,{0,1})") << archive;
    Log statuses = trace.Statuses();
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "OBJSTATUS_INFECTED, level 1"), statuses.end())
        << archive << ": the entry is one level below its archive";
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "OBJSTATUS_ARCHIVE, level 0"), statuses.end()) << archive;
  }
  EXPECT_EQ(opened, readable);
  EXPECT_GE(opened, 8u) << "four ZIP and four LZH archives hold the test string";
}

TEST_F(ArchiveScan, EncryptedEntriesWithoutThePasswordAreEncryptedNotClean) {
  struct Case {
    std::vector<std::string> passwords;
    std::string result;
  } cases[] = {
      {{}, "ObjectNotProcessed(#,1)"},
      {{"wrong"}, "ObjectNotProcessed(#,1)"},
      {{"wrong", "s3cret"}, "ObjectInfected(#,1,1,1,{0,1})"},
  };
  const std::string path = Corpus("zip/gen-1-crypt.zip");
  for (const Case& c : cases) {
    Recorder r = Scan(path, c.passwords);
    std::string expected = c.result;
    expected.replace(expected.find('#'), 1, path);
    EXPECT_EQ(r.results, Log{expected}) << c.passwords.size() << "\n" << r.Dump();
    if (c.result[6] == 'N') {
      EXPECT_TRUE(r.Has("NotProcessed(" + path + "/EICAR.COM,1)")) << r.Dump();
      EXPECT_FALSE(r.Has("Processed(" + path + "/EICAR.COM,3)"));
      EXPECT_FALSE(r.Has("Processed(" + path + ",3)")) << "an archive with unread entries is not clean";
    }
  }
}

TEST_F(ArchiveScan, CleanCorpusArchivesAreCleanWithEveryEntryProcessed) {
  std::map<std::string, std::vector<vxtest::CorpusEntry>> archives;
  std::set<std::string> excluded;
  for (const auto& e : vxtest::corpus_entries()) {
    if (!HasReader(e.archive)) continue;
    if (e.md5 == kEicarMd5 || e.peer == "peer-failed") excluded.insert(e.archive);
    archives[e.archive].push_back(e);
  }
  int checked = 0;
  for (const auto& [archive, rows] : archives) {
    if (excluded.count(archive)) continue;
    const std::string path = Corpus(archive);
    std::vector<std::string> passwords;
    if (!rows[0].password.empty()) passwords.push_back(rows[0].password);
    Recorder r = Scan(path, passwords);
    if (kDamagedHeaderFirst.count(archive)) {
      EXPECT_EQ(r.results, Log{"ObjectError(" + path + ",2)"}) << archive << "\n" << r.Dump();
      EXPECT_TRUE(r.Has("Packed(" + path + ",CAB,2)")) << r.Dump();
      continue;
    }
    EXPECT_EQ(r.results, Log{"ObjectProcessed(" + path + ",3)"}) << archive << "\n" << r.Dump();
    size_t processed = 0;
    for (const std::string& l : r.log)
      if (l.rfind("Processed(" + path + "/", 0) == 0 || l.rfind("Packed(" + path + "/", 0) == 0) ++processed;
    if (IsCabinet(archive)) {
      if (!HasCabinetHeader(path)) {
        // A cabinet that does not start at offset 0 is no cabinet to the
        // reader: scanned as it stands.
        EXPECT_EQ(processed, 0u) << archive << "\n" << r.Dump();
        continue;
      }
      // The peer writes entries whose names clean to one path only once; the
      // reader lists every record.
      EXPECT_GE(processed, rows.size()) << archive << "\n" << r.Dump();
    } else {
      EXPECT_EQ(processed, rows.size()) << archive << "\n" << r.Dump();
    }
    ++checked;
  }
  EXPECT_GE(checked, 30);
}

// Cabinets that their peers refuse but that scan clean here, each for a
// reason of its own; every other hostile archive must end in an error.
const std::set<std::string> kReadableHostileCabinets = {
    // Not a cabinet to the reader (signature, or fewer than 36 bytes of
    // header): scanned as the bytes they are.
    "cab/libmspack/bad_signature.cab",
    "cab/libmspack/partial_shortheader.cab",
    // An entry larger than the scan's budget: reported not processed
    // (reason 1) before anything is decoded.
    "cab/libmspack/cve-2014-9556-qtm-infinite-loop.cab",
    "cab/libmspack/filename-read-violation-2.cab",
    "cab/libmspack/filename-read-violation-3.cab",
    // The entries read whole; the peer fails on their names only.
    "cab/libmspack/cve-2017-11423-fname-overread.cab",
    "cab/libmspack/filename-read-violation-1.cab",
};

TEST_F(ArchiveScan, HostileCorpusArchivesEndInOneResult) {
  std::set<std::string> hostile;
  for (const auto& e : vxtest::corpus_entries())
    if (e.peer == "peer-failed") hostile.insert(e.archive);
  ASSERT_FALSE(hostile.empty());
  for (const std::string& archive : hostile) {
    Recorder r = Scan(Corpus(archive));
    ASSERT_EQ(r.results.size(), 1u) << archive;
    ASSERT_TRUE(HasReader(archive)) << archive;
    if (kReadableHostileCabinets.count(archive)) {
      EXPECT_EQ(r.results[0], "ObjectProcessed(" + Corpus(archive) + ",3)") << archive << "\n" << r.Dump();
    } else {
      // What no peer reads is damaged: an error (or a threat in what could be read), never clean.
      EXPECT_NE(r.results[0].rfind("ObjectProcessed(", 0), 0u) << archive << "\n" << r.Dump();
    }
  }
}

// Six cabinets that no peer reads, each with what it is: a file that the
// cabinet detection does not take is plain data, clean once its bytes are
// matched; a cabinet is clean only when its entries, folders and names were
// read whole, else corrupted.
TEST_F(ArchiveScan, CabinetsNoPeerReadsAreCleanOnlyWhenReadWhole) {
  std::string longName;
  for (int i = 0; i < 50; ++i) longName += "Hello";
  longName += "!!.txt";
  struct Case {
    const char* archive;
    const char* what;
    bool cabinet;                     // taken by the cabinet detection
    const char* result;               // '#' stands for the path
    std::vector<std::string> events;  // events that must be there
  } const cases[] = {
      {"bad_signature.cab", "the signature in lower case", false, "ObjectProcessed(#,3)", {}},
      {"partial_shortheader.cab", "35 bytes of a 36-byte header", false, "ObjectProcessed(#,3)", {}},
      {"cve-2015-4470-mszip-over-read.cab",
       "version 129.3, read as a cabinet and damaged; its one entry's stream is bad",
       true,
       "ObjectError(#,2)",
       {"Error(#,2)", "Error(#/limerick,2)"}},
      {"bad_nofiles.cab",
       "a folder with a data block, and no file record counted",
       true,
       "ObjectError(#,2)",
       {"Error(#,2)"}},
      {"cve-2017-11423-fname-overread.cab",
       "one entry of 7 bytes with a name of 256 bytes, read whole",
       true,
       "ObjectProcessed(#,3)",
       {"Processed(#/" + longName + ",3)"}},
      {"filename-read-violation-1.cab",
       "one entry of 6 bytes whose name is empty, read whole",
       true,
       "ObjectProcessed(#,3)",
       {"Processed(#/#1,3)"}},
  };
  auto at = [](std::string text, const std::string& path) {
    text.replace(text.find('#'), 1, path);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + ": " + c.what);
    const std::string path = Corpus(std::string("cab/libmspack/") + c.archive);
    EXPECT_EQ(HasCabinetHeader(path), c.cabinet);
    Recorder r = Scan(path);
    EXPECT_EQ(r.results, Log{at(c.result, path)}) << r.Dump();
    EXPECT_EQ(r.Has("Packed(" + path + ",CAB,2)"), c.cabinet) << r.Dump();
    for (const std::string& e : c.events) EXPECT_TRUE(r.Has(at(e, path))) << e << "\n" << r.Dump();
  }
}

TEST_F(ArchiveScan, DamagedArchivesAndEntriesAreErrorsNeverClean) {
  const std::string zip = ReadFile(Corpus("zip/gen-1-deflate9.zip"));
  const std::string lzh = ReadFile(Corpus("lzh/explzh_723-h2_lh5.lzh"));
  ASSERT_GT(zip.size(), 200u);
  ASSERT_GT(lzh.size(), 200u);
  std::string flipped =
      MakeZip({{"a.txt", std::string(3000, 'a') + "middle" + std::string(3000, 'b'), true}, {"b.txt", "fine", false}});
  // Damage the deflated data of the first entry.
  for (size_t i = 40; i < 60; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
  std::string cutLzh = lzh.substr(0, lzh.size() / 2);
  std::string cutLzhHead = lzh.substr(0, 10);  // the magic, then nothing readable
  // The second central record points at the first entry's data: the reader
  // refuses the overlap and marks the archive damaged; the first entry is read.
  std::string overlap = MakeZip({{"ok.txt", "fine", false}, {"again.txt", "fine", false}});
  size_t second = overlap.find("PK\x01\x02", overlap.find("PK\x01\x02") + 4);
  ASSERT_NE(second, std::string::npos);
  for (size_t i = 0; i < 4; ++i) overlap[second + 42 + i] = 0;  // local header offset
  struct Case {
    std::string name, content;
    std::string result;
    std::string event;  // an event that must be there ("" none)
  } cases[] = {
      {"flipped.zip", flipped, "ObjectError(#,2)", "Error(#/a.txt,2)"},
      {"cut.lzh", cutLzh, "ObjectError(#,2)", ""},
      {"head.lzh", cutLzhHead, "ObjectError(#,2)", "Error(#,2)"},
      {"overlap.zip", overlap, "ObjectError(#,2)", "Processed(#/ok.txt,3)"},
  };
  for (const Case& c : cases) {
    const std::string path = tmp_.file(c.name, c.content);
    Recorder r = Scan(path);
    std::string expected = c.result;
    expected.replace(expected.find('#'), 1, path);
    EXPECT_EQ(r.results, Log{expected}) << c.name << "\n" << r.Dump();
    if (!c.event.empty()) {
      std::string ev = c.event;
      ev.replace(ev.find('#'), 1, path);
      EXPECT_TRUE(r.Has(ev)) << c.name << "\n" << r.Dump();
    }
  }
}

TEST_F(ArchiveScan, NestedArchivesReportEachLevelAndStopAtTheNestingLimit) {
  // eicar.com inside inner.zip inside outer.zip.
  const std::string inner = MakeZip({{"eicar.com", TestString(), true}});
  const std::string outer = MakeZip({{"readme.txt", "hello", false}, {"inner.zip", inner, false}});
  const std::string path = tmp_.file("outer.zip", outer);
  {
    StatusTrace trace;
    Recorder r = Scan(path, {}, 8);
    EXPECT_TRUE(r.Has("Threat(" + path + "/inner.zip/eicar.com,EICAR-Test-File,1,1,1)")) << r.Dump();
    EXPECT_TRUE(r.Has("Processed(" + path + "/readme.txt,3)")) << r.Dump();
    EXPECT_TRUE(r.Has("Packed(" + path + "/inner.zip,ZIP,2)")) << r.Dump();
    EXPECT_EQ(r.results, Log{"ObjectInfected(" + path + ",1,1,1,{0,1})"});
    Log statuses = trace.Statuses();
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "OBJSTATUS_INFECTED, level 2"), statuses.end());
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "OBJSTATUS_ARCHIVE, level 1"), statuses.end());
  }
  {
    // Maximum level 1: the inner archive (level 1) is not opened.
    Recorder r = Scan(path, {}, 1);
    EXPECT_TRUE(r.Has("NotProcessed(" + path + "/inner.zip,5)")) << r.Dump();
    EXPECT_FALSE(r.Has("Threat(" + path + "/inner.zip/eicar.com,EICAR-Test-File,1,1,1)")) << r.Dump();
    EXPECT_EQ(r.results, Log{"ObjectProcessed(" + path + ",3)"}) << r.Dump();
  }
}

TEST_F(ArchiveScan, StopOnThreatLeavesTheRestOfTheArchiveAndCancelEndsTheScan) {
  const std::string path =
      tmp_.file("two.zip", MakeZip({{"eicar.com", TestString(), true}, {"later.txt", "read after the threat", false}}));
  struct Case {
    unsigned long long flags;
    bool cancelOnThreat;
    bool laterRead;
    std::string result;
  } cases[] = {
      {0, false, true, "ObjectInfected(#,1,1,1,{0,1})"},
      // Stop on a threat that stays: the engine leaves the object, the threat is reported.
      {kStopOnThreat, false, false, "ObjectInfected(#,1,1,1,{1,1})"},
      // A cancel inside the threat event: the scan ends as canceled with its threat.
      {0, true, false, "ObjectNotProcessedInfected(#,3,1,1,1,{1,1})"},
  };
  for (const Case& c : cases) {
    struct Canceling : Recorder {
      IScanner* scanner = nullptr;
      uint64_t EventThreatDetected(const char* o, const char* t, ThreatType::Type type, DangerLevel::Type level,
                                   DetectCertainty::Type cert) override {
        uint64_t a = Recorder::EventThreatDetected(o, t, type, level, cert);
        if (scanner) scanner->ScanObjectCancel(false);
        return a;
      }
    } canceling;
    if (c.cancelOnThreat) canceling.scanner = scanner_.get();
    scanner_->ScanObject(std::make_shared<FileScanObject>(path.c_str(), c.flags, 0, HeuristicLevel::Recommended, 8),
                         canceling, canceling);
    std::string expected = c.result;
    expected.replace(expected.find('#'), 1, path);
    EXPECT_EQ(canceling.results, Log{expected}) << c.flags << "\n" << canceling.Dump();
    EXPECT_EQ(canceling.Has("Processed(" + path + "/later.txt,3)"), c.laterRead) << canceling.Dump();
  }
}

TEST_F(ArchiveScan, ArchiveBombsEndAsNotProcessedWithoutUnpacking) {
  // An entry that declares 3 GiB: more than one scan may unpack, refused
  // before anything is decoded.
  const std::string declared =
      MakeZip({{"small.txt", "ok", false}, {"huge.bin", "", true, 4096, 3u << 30}, {"eicar.com", TestString(), true}});
  const std::string path = tmp_.file("declared.zip", declared);
  StatusTrace trace;
  Recorder r = Scan(path);
  EXPECT_TRUE(r.Has("NotProcessed(" + path + "/huge.bin,0)")) << r.Dump();
  EXPECT_TRUE(r.Has("Threat(" + path + "/eicar.com,EICAR-Test-File,1,1,1)")) << "the rest is still scanned";
  EXPECT_EQ(r.results, Log{"ObjectInfected(" + path + ",1,1,1,{0,1})"});
  Log statuses = trace.Statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "OBJSTATUS_NOTPROCESSED"), statuses.end());
}

TEST_F(ArchiveScan, DeeplyNestedArchivesStopAtTheEngineLimit) {
  // 40 levels of archives in archives, the test string deflated at the
  // bottom: the engine never goes deeper than its own limit, whatever the
  // scan asks (and the binding reports that limit as "not processed").
  std::string data = MakeZip({{"eicar.com", TestString(), true}});
  for (int i = 0; i < 40; ++i) data = MakeZip({{"level" + std::to_string(i) + ".zip", data, false}});
  const std::string path = tmp_.file("deep.zip", data);
  Recorder r = Scan(path, {}, 1000);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0], "ObjectProcessed(" + path + ",3)") << r.Dump();
  size_t limits = 0;
  for (const std::string& l : r.log)
    if (l.rfind("NotProcessed(", 0) == 0) ++limits;
  EXPECT_EQ(limits, 1u) << r.Dump();
}

// A name is bytes, whatever the locale: a top-level name that is no UTF-8
// (a Latin-1 byte), a UTF-8 one and non-ASCII entry names inside an archive
// come back byte for byte in the events and the result, under the C locale
// as under a UTF-8 one.
TEST_F(ArchiveScan, NamesComeBackByteForByteUnderEveryLocale) {
  const std::string latin1 = tmp_.file("latin1-caf\xe9.com", TestString());
  const std::string utf8 = tmp_.file("utf8-caf\xc3\xa9-\xd0\xb6.com", TestString());
  const std::string utf8Entry = "r\xc3\xa9pertoire/\xe2\x82\xac\xf0\x9f\x98\x80.com";
  const std::string latin1Entry = "\xe9t\xe9\xff.com";
  const std::string zip = tmp_.file("entries-\xc3\xbc.zip", MakeZip({{utf8Entry, TestString(), true},
                                                                          {latin1Entry, TestString(), false}}));
  struct Case {
    std::string path;
    std::vector<std::string> threats;  // the objects of the threat events
  } const cases[] = {
      {latin1, {latin1}},
      {utf8, {utf8}},
      {zip, {zip + "/" + utf8Entry, zip + "/" + latin1Entry}},
  };
  const std::string before = setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "C.UTF-8"}) {
    ASSERT_NE(setlocale(LC_ALL, locale), nullptr) << locale;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(locale) + " " + c.path);
      Recorder r = Scan(c.path);
      EXPECT_EQ(r.results, Log{"ObjectInfected(" + c.path + ",1,1,1,{0,1})"}) << r.Dump();
      for (const std::string& threat : c.threats)
        EXPECT_TRUE(r.Has("Threat(" + threat + ",EICAR-Test-File,1,1,1)")) << r.Dump();
      for (const std::string& l : r.log) EXPECT_EQ(l.find('?'), std::string::npos) << l;
    }
  }
  setlocale(LC_ALL, before.c_str());
}

// The engines of a process take their archive passwords from the library
// when they are made, never from the environment, which whoever starts a
// production process sets and which every child inherits.
class ProcessPasswords : public EngineScan {
 protected:
  void SetUp() override {}  // each case makes its own engine
  void TearDown() override {
    EngineScan::TearDown();
    SetArchivePasswords({});
    unsetenv("VX_ARCHIVE_PASSWORDS");
  }
};

TEST_F(ProcessPasswords, ComeFromTheLibraryNeverFromTheEnvironment) {
  const std::string path = Corpus("zip/gen-1-crypt.zip");
  struct Case {
    const char* environment;  // nullptr: unset
    std::vector<std::string> passwords;
    std::string result;
  } const cases[] = {
      {"s3cret", {}, "ObjectNotProcessed(#,1)"},
      {"s3cret\n", {"wrong"}, "ObjectNotProcessed(#,1)"},
      {nullptr, {"s3cret"}, "ObjectInfected(#,1,1,1,{0,1})"},
      {nullptr, {"", "wrong", "s3cret"}, "ObjectInfected(#,1,1,1,{0,1})"},
      {nullptr, {}, "ObjectNotProcessed(#,1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.environment ? c.environment : "(unset)") + " " + std::to_string(c.passwords.size()));
    if (c.environment) setenv("VX_ARCHIVE_PASSWORDS", c.environment, 1);
    else unsetenv("VX_ARCHIVE_PASSWORDS");
    SetArchivePasswords(c.passwords);
    EngineScan::SetUp();
    if (HasFatalFailure()) return;
    Recorder r = Scan(path);
    std::string expected = c.result;
    expected.replace(expected.find('#'), 1, path);
    EXPECT_EQ(r.results, Log{expected}) << r.Dump();
    EngineScan::TearDown();
  }
}

// ---------------------------------------------------- volume sets, ZIP64

// Copies files of the corpus into `dir`.
void CopyCorpus(const std::string& dir, const std::vector<std::string>& archives) {
  std::filesystem::create_directories(dir);
  for (const std::string& a : archives)
    std::filesystem::copy_file(Corpus(a), dir + "/" + std::filesystem::path(a).filename().string(),
                               std::filesystem::copy_options::overwrite_existing);
}

// Whether any event of the log names an object below `path` ("path/...").
bool NamesBelow(const Recorder& r, const std::string& path) {
  for (const std::string& l : r.log)
    if (l.find("(" + path + "/") != std::string::npos) return true;
  return false;
}

// Whether the log holds an error or a not-processed event.
bool HasErrorEvent(const Recorder& r) {
  for (const std::string& l : r.log)
    if (l.rfind("Error(", 0) == 0 || l.rfind("NotProcessed(", 0) == 0) return true;
  return false;
}

// A healthy volume set scanned file by file, as the scan of its directory
// does: the set is scanned and reported once, under the file that holds its
// first entry.  Each later volume is no second scan of the set, and since
// nothing of its entries is read in its own scan, never a bare clean: it is
// not processed (the generic reason), under a name that says which file its
// set is scanned from, and the binding's result for it stays "processed".
TEST_F(ArchiveScan, VolumeSetIsReportedOnceUnderItsFirstVolume) {
  const std::string dir = tmp_.path() + "/set";
  CopyCorpus(dir, {"arj/gen-1-volumes.arj", "arj/gen-1-volumes.a01", "arj/gen-1-volumes.a02"});
  const std::string first = dir + "/gen-1-volumes.arj";
  Recorder r = Scan(first);
  EXPECT_EQ(r.results, Log{"ObjectInfected(" + first + ",1,1,1,{0,1})"}) << r.Dump();
  EXPECT_TRUE(r.Has("Threat(" + first + "/EICAR.COM,EICAR-Test-File,1,1,1)")) << r.Dump();
  size_t processed = 0;
  for (const std::string& l : r.log)
    if (l.rfind("Processed(" + first + "/", 0) == 0) ++processed;
  EXPECT_EQ(processed, 7u) << "every entry of the set but the test file, clean\n" << r.Dump();
  EXPECT_FALSE(HasErrorEvent(r)) << r.Dump();
  for (const char* later : {"gen-1-volumes.a01", "gen-1-volumes.a02"}) {
    const std::string path = dir + "/" + later;
    Recorder v = Scan(path);
    const std::string size = std::to_string(std::filesystem::file_size(path));
    EXPECT_EQ(v.log, (Log{"Begin(" + path + "," + size + ")", "Packed(" + path + ",SPLITCRATE,2)",
                          "NotProcessed(" + path + " (a volume of the set scanned from gen-1-volumes.arj),0)",
                          "=ObjectProcessed(" + path + ",3)"}))
        << v.Dump();
  }
}

// A set made by arj whose last volume holds the test file whole, and an
// entry that starts two volumes before it.  Given without the volumes
// before it, the last volume's own entries are scanned (the test file is
// found) and the entry continued from the missing volume is not processed,
// named as such; nothing is corrupted.  With only the first volume missing,
// the set is scanned from the volume that holds its first entry.
TEST_F(ArchiveScan, LaterVolumesWithoutTheFirstScanWhatTheyHold) {
  ASSERT_TRUE(vxtest::have("arj")) << "arj is installed by scripts/deps";
  const std::string made = tmp_.path() + "/made";
  std::filesystem::create_directories(made);
  std::string big;
  for (uint32_t x = 1; big.size() < 25000;) big += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  tmp_.file("made/a_big.bin", big);
  tmp_.file("made/z_eicar.com", TestString());
  std::string out;
  ASSERT_EQ(vxtest::run("cd " + vxtest::quote(made) + " && arj a -m0 -v10k -y set.arj a_big.bin z_eicar.com", &out), 0)
      << out;
  ASSERT_TRUE(std::filesystem::exists(made + "/set.a02")) << out;
  ASSERT_FALSE(std::filesystem::exists(made + "/set.a03")) << out;
  ASSERT_NE(ReadFile(made + "/set.a02").find(TestString()), std::string::npos) << "the test file lies in set.a02";

  const std::string alone = tmp_.path() + "/alone";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(made + "/set.a02", alone + "/set.a02");
  const std::string a02 = alone + "/set.a02";
  Recorder r = Scan(a02);
  EXPECT_EQ(r.results, Log{"ObjectInfected(" + a02 + ",1,1,1,{0,1})"}) << r.Dump();
  EXPECT_TRUE(r.Has("Threat(" + a02 + "/z_eicar.com,EICAR-Test-File,1,1,1)")) << r.Dump();
  EXPECT_TRUE(r.Has("NotProcessed(" + a02 + "/a_big.bin" + vxengine::kMissingVolumeSuffix + ",0)")) << r.Dump();
  for (const std::string& l : r.log) {
    EXPECT_NE(l.rfind("Error(", 0), 0u) << "nothing is corrupted\n" << r.Dump();
    EXPECT_NE(l, "Processed(" + a02 + "/a_big.bin,3)") << r.Dump();
  }

  // Without the test file, the volume alone is no error of its own.
  const std::string clean = tmp_.path() + "/clean";
  std::filesystem::create_directories(clean);
  tmp_.file("clean/z_eicar.com", "nothing to find here");
  tmp_.file("clean/a_big.bin", big);
  ASSERT_EQ(vxtest::run("cd " + vxtest::quote(clean) + " && arj a -m0 -v10k -y set.arj a_big.bin z_eicar.com", &out), 0)
      << out;
  std::filesystem::remove(clean + "/set.arj");
  std::filesystem::remove(clean + "/set.a01");
  Recorder c = Scan(clean + "/set.a02");
  EXPECT_EQ(c.results, Log{"ObjectProcessed(" + clean + "/set.a02,3)"}) << c.Dump();
  EXPECT_TRUE(c.Has("NotProcessed(" + clean + "/set.a02/a_big.bin" + vxengine::kMissingVolumeSuffix + ",0)"))
      << c.Dump();
  EXPECT_TRUE(c.Has("Processed(" + clean + "/set.a02/z_eicar.com,3)")) << c.Dump();

  // The first volume missing: the set is scanned from set.a01, which says
  // what it continues; set.a02 is its volume.
  std::filesystem::remove(made + "/set.arj");
  const std::string a01 = made + "/set.a01";
  Recorder from = Scan(a01);
  EXPECT_TRUE(from.Has("NotProcessed(" + a01 + "/a_big.bin" + vxengine::kMissingVolumeSuffix + ",0)")) << from.Dump();
  EXPECT_TRUE(from.Has("Threat(" + a01 + "/z_eicar.com,EICAR-Test-File,1,1,1)")) << from.Dump();
  Recorder later = Scan(made + "/set.a02");
  EXPECT_TRUE(later.Has("NotProcessed(" + vxengine::VolumeOfSetName(made + "/set.a02", "set.a01") + ",0)"))
      << later.Dump();
  EXPECT_FALSE(NamesBelow(later, made + "/set.a02")) << later.Dump();
}

// One scanner scans the members of a set, from the first to the last, as a
// directory's scan does; one of the files changes (set_changes.h); the
// scanner scans the members again from the last.  What the readers kept of
// the set answers only for files that still stand: the second pass finds
// the test file, which lies whole in a later member, wherever it reports
// it.
TEST_F(ArchiveScan, ASetChangedWhileTheScannerGoesOnIsReadAgainWhereItChanged) {
  ASSERT_TRUE(vxtest::have("gcab") && vxtest::have("arj")) << "gcab and arj are installed by scripts/deps";
  namespace changes = vxtest::set_changes;
  const std::vector<changes::Set> sets = changes::make_sets(tmp_.path() + "/made");
  ASSERT_EQ(sets.size(), 2u) << "gcab or arj failed";
  int n = 0;
  for (const changes::Set& set : sets) {
    for (const changes::Change& change : changes::kChanges) {
      SCOPED_TRACE(std::string(set.format) + ": " + change.label);
      const std::string dir = tmp_.path() + "/case-" + std::to_string(++n);
      changes::write_set(set, dir);
      auto path = [&](const std::string& member) {
        return dir + "/" + member;
      };
      const std::string threat =
          "Threat(" + path(set.members.front()) + "/" + set.test_entry + ",EICAR-Test-File,1,1,1)";
      bool found = false;
      for (const std::string& member : set.members) found = Scan(path(member)).Has(threat) || found;
      ASSERT_TRUE(found) << "the first pass finds the test file under the first member";
      changes::apply(set, change, dir, tmp_.path());
      std::string second;
      for (auto m = set.members.rbegin(); m != set.members.rend(); ++m) second += Scan(path(*m)).Dump();
      EXPECT_NE(second.find(",EICAR-Test-File,1,1,1)"), std::string::npos) << second;
    }
  }
}

// Archives that use ZIP64, the test file deflated inside: the reader refuses
// them, and the engine reports them corrupted, never clean.
TEST_F(ArchiveScan, Zip64ArchivesAreCorruptedNeverClean) {
  ASSERT_TRUE(vxtest::have("zip")) << "zip is installed by scripts/deps";
  std::string content = TestString() + "\n";
  for (int i = 0; i < 300; ++i) content += "padding line " + std::to_string(i) + "\n";
  const auto samples = vxtest::make_zip64_samples(tmp_.path() + "/zip64", content);
  ASSERT_EQ(samples.size(), 3u);
  for (const auto& s : samples) {
    SCOPED_TRACE(s.what);
    const std::string path = s.path.string();
    ASSERT_EQ(ReadFile(path).find(TestString()), std::string::npos) << "the test file is deflated";
    Recorder r = Scan(path);
    EXPECT_EQ(r.results, Log{"ObjectError(" + path + ",2)"}) << r.Dump();
  }
}

}  // namespace
