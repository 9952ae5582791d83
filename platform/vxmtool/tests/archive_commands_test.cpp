// vxmtool list, extract and rebuild against real archives: the corpus,
// archives made by zip and 7z from generated data, and damaged ones.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "tool_test.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"
#include "vxtest/spawn.h"
#include "vxtest/zip64.h"
#include "vxtest/zip_end.h"
#include "vxtest/zip_local.h"

namespace {

using namespace vxmtool_test;

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
void write_file(const fs::path& p, const std::vector<uint8_t>& d) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

struct Line {
  std::string name;
  uint64_t size;
  std::string md5;
};

std::vector<Line> parse_lines(const std::string& out) {
  std::vector<Line> v;
  std::stringstream ss(out);
  std::string l;
  while (std::getline(ss, l)) {
    size_t a = l.find('\t'), b = l.rfind('\t');
    if (a == std::string::npos || a == b) continue;
    v.push_back({l.substr(0, a), std::stoull(l.substr(a + 1, b - a - 1)), l.substr(b + 1)});
  }
  return v;
}

fs::path corpus() { return vxtest::corpus_dir(); }

TEST(ArchiveCommands, ExtractWritesTheCorpusEntriesExactly) {
  ASSERT_TRUE(fs::exists(corpus() / "expected.tsv")) << "corpus file missing";
  std::ifstream tsv(corpus() / "expected.tsv");
  std::string line;
  std::getline(tsv, line);
  std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> want;
  std::map<std::string, std::string> password;
  while (std::getline(tsv, line)) {
    std::vector<std::string> c;
    std::stringstream ss(line);
    std::string x;
    while (std::getline(ss, x, '\t')) c.push_back(x);
    if (c.size() < 5 || c[0].rfind("zip/", 0) != 0) continue;
    want[c[0]].emplace_back(std::stoull(c[2]), c[3]);
    if (c.size() > 5) password[c[0]] = c[5];
  }
  ASSERT_FALSE(want.empty());
  for (auto& [name, expected] : want) {
    SCOPED_TRACE(name);
    TempDir t;
    std::string pw = password[name].empty() ? "" : " --password " + quote(password[name]);
    Outcome r =
        run(tool() + " extract" + pw + " " + quote((corpus() / name).string()) + " " + quote((t.path / "out").string()),
            t.path / "err");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<uint64_t, std::string>> got;
    for (const Line& l : parse_lines(r.out)) {
      got.emplace_back(l.size, l.md5);
      fs::path written = t.path / "out" / l.name;
      ASSERT_TRUE(fs::is_regular_file(written)) << l.name;
      EXPECT_EQ(fs::file_size(written), l.size);
    }
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

// An entry of many of extract's read pieces (3.5 MiB) is written whole,
// with the MD5 md5sum gives; a write that fails part way (past a file-size
// limit) is reported with its cause.
TEST(ArchiveCommands, LargeEntriesAreWrittenWholeAndAFailedWriteIsReported) {
  if (!have("zip") || !have("md5sum")) GTEST_SKIP() << "zip or md5sum not installed";
  TempDir t;
  std::vector<uint8_t> data((size_t{7} << 19) + 12345);  // 3.5 MiB and a part piece
  std::mt19937 rng(5);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = i > 5000 && rng() % 3 == 0 ? data[i - 1 - rng() % 5000] : static_cast<uint8_t>('a' + rng() % 26);
  write_file(t.path / "in" / "big.bin", data);
  ASSERT_EQ(std::system(("cd " + quote((t.path / "in").string()) + " && zip -q -6 ../a.zip big.bin").c_str()), 0);
  Outcome sum = run("md5sum " + quote((t.path / "in" / "big.bin").string()));
  ASSERT_EQ(sum.status, 0);
  const std::string md5 = sum.out.substr(0, 32);

  Outcome r = run(tool() + " extract " + quote((t.path / "a.zip").string()) + " " + quote((t.path / "out").string()),
                  t.path / "err");
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = parse_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0].size, data.size());
  EXPECT_EQ(lines[0].md5, md5);
  EXPECT_TRUE(read_file(t.path / "out" / "big.bin") == data);

  // Under a file-size limit of 1 MiB (set in the tool's process, as the
  // shell's ulimit -f does) the write that passes it fails: the entry's line
  // names the cause, the file holds what fitted, exit status 1.  The tool is
  // not ended by SIGXFSZ.
  const fs::path cut = t.path / "cut";
  const pid_t pid =
      vxtest::Spawn({VX_VXMTOOL, "-p", VX_PLUGIN_DIR, "extract", (t.path / "a.zip").string(), cut.string()},
                    (t.path / "out2").string(), (t.path / "err2").string(), rlim_t{1} << 20);
  ASSERT_GT(pid, 0);
  const vxtest::Ended ended = vxtest::WaitBounded(pid);
  EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 1) << vxtest::DescribeStatus(ended.status);
  EXPECT_TRUE(parse_lines(slurp(t.path / "out2")).empty()) << slurp(t.path / "out2");
  EXPECT_EQ(slurp(t.path / "err2"),
            "vxmtool: big.bin: cannot write big.bin: " + std::string(std::strerror(EFBIG)) + "\n");
  const std::vector<uint8_t> part = read_file(cut / "big.bin");
  EXPECT_EQ(part.size(), size_t{1} << 20);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin())) << "what fitted is the entry's start";
}

TEST(ArchiveCommands, NamesAreMadeSafe) {
  fs::path evil = corpus() / "zip" / "Zip.Evil.zip";
  ASSERT_TRUE(fs::exists(evil)) << "corpus file missing";
  TempDir t;
  fs::create_directories(t.path / "a" / "b");
  Outcome r =
      run(tool() + " extract " + quote(evil.string()) + " " + quote((t.path / "a" / "b").string()), t.path / "err");
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = parse_lines(r.out);
  ASSERT_EQ(lines.size(), 2u);
  for (const Line& l : lines) {
    EXPECT_EQ(l.name.find(".."), std::string::npos) << l.name;
    EXPECT_NE(l.name.front(), '/');
    EXPECT_EQ(l.name.find('\\'), std::string::npos) << l.name;
  }
  // Nothing landed outside the target directory.
  size_t outside = 0;
  for (auto& e : fs::recursive_directory_iterator(t.path))
    if (e.is_regular_file() && e.path().string().rfind((t.path / "a" / "b").string(), 0) != 0 &&
        e.path().filename() != "err")
      ++outside;
  EXPECT_EQ(outside, 0u);
}

// Local headers of one name between two described entries, each an entry
// of its own that ends, damaged, at the next: every one is written under a
// numbered name of its own beside the first, and the described entries
// whole.
TEST(ArchiveCommands, EntriesOfOneNameAreWrittenUnderNumberedNames) {
  ASSERT_TRUE(vxtest::have("zip")) << "zip is installed by scripts/deps";
  TempDir t;
  spill(t.path / "b.txt", "the second line of text\n");
  spill(t.path / "c.txt", "the third line of text\n");
  const std::string clean = vxtest::zip_made(t.path, "clean", "-9", "b.txt c.txt");
  const vxtest::ZipDirectory d = vxtest::zip_directory(clean);
  ASSERT_EQ(d.records.size(), 2u) << "zip failed";
  constexpr size_t kHeaders = 300;
  spill(t.path / "x.zip", vxtest::with_bytes_inserted(clean, vxtest::zip_local_offset(clean, d.records[1]),
                                                      vxtest::bare_local_headers(kHeaders, "x", 0x80000000u)));
  const fs::path out = t.path / "out";
  Outcome r =
      run(tool() + " extract " + quote((t.path / "x.zip").string()) + " " + quote(out.string()), t.path / "err");
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> whole;
  for (const Line& l : parse_lines(r.out)) whole.push_back(l.name);
  EXPECT_EQ(whole, (std::vector<std::string>{"b.txt", "c.txt"}));
  std::vector<std::string> want = {"b.txt", "c.txt", "x"}, files;
  for (size_t n = 1; n < kHeaders; ++n) want.push_back("x_" + std::to_string(n));
  for (const auto& e : fs::directory_iterator(out)) {
    files.push_back(e.path().filename().string());
    if (files.back().front() == 'x') {
      EXPECT_EQ(fs::file_size(e.path()), 0u) << files.back();
    }
  }
  std::sort(want.begin(), want.end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, want);
  EXPECT_NE(r.err.find("this one is written as x_" + std::to_string(kHeaders - 1)), std::string::npos) << r.err;
}

struct PasswordCase {
  const char* name;
  const char* password;  // nullptr: none given
  int status;
  size_t extracted;
};

TEST(ArchiveCommands, PasswordIsOfferedOnceAndAWrongOneFailsTheEntries) {
  fs::path crypt = corpus() / "zip" / "gen-1-crypt.zip";
  ASSERT_TRUE(fs::exists(crypt)) << "corpus file missing";
  const PasswordCase cases[] = {{"right", "s3cret", 0, 8}, {"wrong", "nope", 1, 0}, {"none", nullptr, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string pw = c.password ? std::string(" --password ") + c.password : "";
    Outcome r = run(tool() + " extract" + pw + " " + quote(crypt.string()) + " " + quote((t.path / "o").string()),
                    t.path / "err");
    EXPECT_EQ(r.status, c.status) << r.err;
    // Every entry is encrypted, the empty one too.
    EXPECT_EQ(parse_lines(r.out).size(), c.extracted) << r.out;
    if (c.status) {
      // One failure line per entry, each with the reason.
      size_t lines = static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n'));
      EXPECT_EQ(lines, 8u) << r.err;
      EXPECT_NE(r.err.find("RC_NO_PASSWORD"), std::string::npos) << r.err;
    }
  }
}

TEST(ArchiveCommands, NotAnArchiveOrMissingGivesTwo) {
  TempDir t;
  write_file(t.path / "plain.txt", std::vector<uint8_t>(100, 'x'));
  for (const fs::path& p : {t.path / "plain.txt", t.path / "missing.zip"}) {
    Outcome r = run(tool() + " extract " + quote(p.string()) + " " + quote((t.path / "o").string()), t.path / "err");
    EXPECT_EQ(r.status, 2) << p;
    EXPECT_TRUE(r.out.empty());
  }
}

// Cut, overwritten and bit-flipped copies of real archives: a clear error
// or partial success, never a crash, hang or sanitizer report.
TEST(ArchiveCommands, DamagedArchivesFailCleanly) {
  std::vector<fs::path> sources;
  for (const char* n : {"Zip.deflate.zip", "Zip.implode.zip", "Zip.shrink.zip", "Zip.reduce3.zip", "Zip.deflate64.zip",
                        "gen-1-crypt.zip"})
    if (fs::exists(corpus() / "zip" / n)) sources.push_back(corpus() / "zip" / n);
  ASSERT_FALSE(sources.empty()) << "corpus files missing";
  std::mt19937 rng(5);
  TempDir t;
  int broken = 0;
  for (const auto& src : sources) {
    auto data = read_file(src);
    std::vector<std::vector<uint8_t>> variants;
    variants.emplace_back(data.begin(), data.begin() + static_cast<long>(data.size() / 2));  // cut
    auto flipped = data;
    for (int i = 0; i < 40; ++i) flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    variants.push_back(flipped);
    auto middle = data;  // the compressed data of the first entry overwritten
    for (size_t i = 60; i < std::min<size_t>(middle.size(), 600); ++i) middle[i] = static_cast<uint8_t>(rng());
    variants.push_back(middle);
    for (auto& v : variants) {
      write_file(t.path / "bad.zip", v);
      fs::remove_all(t.path / "o");
      Outcome r = run(tool() + " extract --password s3cret " + quote((t.path / "bad.zip").string()) + " " +
                          quote((t.path / "o").string()),
                      t.path / "err");
      ASSERT_GE(r.status, 0) << src << " crashed:\n" << r.err;
      EXPECT_LE(r.status, 2);
      if (r.status) {
        ++broken;
        EXPECT_FALSE(r.err.empty());
      }
    }
  }
  EXPECT_GT(broken, 0);
}

TEST(ArchiveCommands, ListShowsNamesAndSizes) {
  fs::path a = corpus() / "zip" / "Zip.none.datadescriptors.zip";
  ASSERT_TRUE(fs::exists(a)) << "corpus file missing";
  TempDir t;
  Outcome r = run(tool() + " list " + quote(a.string()), t.path / "err");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "first.txt\t199\nsecond.txt\t197\n");
}

TEST(ArchiveCommands, RebuildDeletesAndReplacesAndPeersAcceptTheResult) {
  if (!have("zip") || !have("unzip") || !have("7z")) GTEST_SKIP() << "peers not installed";
  TempDir t;
  std::mt19937 rng(8);
  std::map<std::string, std::vector<uint8_t>> files;
  std::vector<uint8_t> text;
  while (text.size() < 120000) text.push_back(static_cast<uint8_t>("abcdefgh \n"[rng() % 10]));
  files["docs/text.txt"] = text;
  std::vector<uint8_t> rnd(50000);
  for (auto& b : rnd) b = static_cast<uint8_t>(rng());
  files["random.bin"] = rnd;
  files["keep.txt"] = std::vector<uint8_t>(3000, 'k');
  for (auto& [n, d] : files) write_file(t.path / "src" / n, d);
  struct Maker {
    const char* name;
    std::string cmd;
  } makers[] = {{"zip", "zip -q -r ../a.zip ."},
                {"zip-stored", "zip -q -r -0 ../a.zip ."},
                {"zip-stream", "find . -type f | sort | zip -q -fd -@ ../a.zip"},
                {"7z", "7z a -bd -tzip ../a.zip . >/dev/null"}};
  for (auto& m : makers) {
    SCOPED_TRACE(m.name);
    fs::remove(t.path / "a.zip");
    fs::remove(t.path / "b.zip");
    ASSERT_EQ(std::system(("cd " + quote((t.path / "src").string()) + " && " + m.cmd).c_str()), 0);
    write_file(t.path / "new.txt", std::vector<uint8_t>(7777, 'n'));
    Outcome r =
        run(tool() + " rebuild " + quote((t.path / "a.zip").string()) + " " + quote((t.path / "b.zip").string()) +
                " --delete random.bin --replace docs/text.txt=" + quote((t.path / "new.txt").string()),
            t.path / "err");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::system(("unzip -tq " + quote((t.path / "b.zip").string()) + " >/dev/null").c_str()), 0);
    EXPECT_EQ(std::system(("7z t " + quote((t.path / "b.zip").string()) + " >/dev/null").c_str()), 0);
    fs::remove_all(t.path / "x");
    r = run(tool() + " extract " + quote((t.path / "b.zip").string()) + " " + quote((t.path / "x").string()),
            t.path / "err");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(t.path / "x" / "random.bin"));
    EXPECT_EQ(read_file(t.path / "x" / "docs" / "text.txt"), std::vector<uint8_t>(7777, 'n'));
    EXPECT_EQ(read_file(t.path / "x" / "keep.txt"), files["keep.txt"]);
  }
  // An unknown name is refused and no output is left behind.
  Outcome r = run(tool() + " rebuild " + quote((t.path / "a.zip").string()) + " " + quote((t.path / "c.zip").string()) +
                      " --delete nosuch",
                  t.path / "err");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(t.path / "c.zip"));
}

// A volume set listed and extracted from any of its volumes: the whole set,
// the sizes and MD5s of expected.tsv, whichever volume is named.
TEST(ArchiveCommands, VolumeSetsListAndExtractWholeFromAnyVolume) {
  std::vector<std::pair<uint64_t, std::string>> want;
  for (const auto& e : vxtest::corpus_entries("arj/gen-1-volumes.arj")) want.emplace_back(e.size, e.md5);
  ASSERT_EQ(want.size(), 8u);
  std::sort(want.begin(), want.end());
  TempDir t;
  for (const char* volume : {"gen-1-volumes.arj", "gen-1-volumes.a01", "gen-1-volumes.a02"}) {
    SCOPED_TRACE(volume);
    const std::string archive = quote((corpus() / "arj" / volume).string());
    Outcome list = run(tool() + " list " + archive, t.path / "err");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(static_cast<size_t>(std::count(list.out.begin(), list.out.end(), '\n')), want.size()) << list.out;
    const fs::path out = t.path / volume;
    Outcome x = run(tool() + " extract " + archive + " " + quote(out.string()), t.path / "err");
    EXPECT_EQ(x.status, 0) << x.err;
    std::vector<std::pair<uint64_t, std::string>> got;
    for (const Line& l : parse_lines(x.out)) got.emplace_back(l.size, l.md5);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
  // The last volume alone: its own entries come out whole; the one continued
  // from the missing volume before it is named and cannot be opened.
  write_file(t.path / "alone" / "gen-1-volumes.a02", read_file(corpus() / "arj" / "gen-1-volumes.a02"));
  Outcome x = run(tool() + " extract " + quote((t.path / "alone" / "gen-1-volumes.a02").string()) + " " +
                      quote((t.path / "alone-out").string()),
                  t.path / "err");
  EXPECT_EQ(x.status, 1) << x.err;
  EXPECT_NE(x.err.find("random.bin"), std::string::npos) << x.err;
  EXPECT_NE(x.err.find("RC_VOLUME_MISSING"), std::string::npos) << x.err;
  std::map<std::string, std::string> md5;
  for (const auto& e : vxtest::corpus_entries("arj/gen-1-volumes.arj")) md5[e.entry] = e.md5;
  const auto lines = parse_lines(x.out);
  ASSERT_EQ(lines.size(), 2u) << x.out;
  for (const Line& l : lines) EXPECT_EQ(l.md5, md5[l.name]) << l.name;
}

// A set of more than a hundred volumes made by arj (x.arj, x.a01 ... x.a99,
// x.100 ...): opened from a volume past the hundredth, which is numbered by
// its whole extension, it lists and extracts whole.
TEST(ArchiveCommands, SetsOfMoreThanAHundredVolumesOpenFromAnyVolume) {
  ASSERT_TRUE(have("arj")) << "arj is installed by scripts/deps";
  TempDir t;
  std::vector<uint8_t> data(1050000);
  std::mt19937 rng(11);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  write_file(t.path / "set" / "big.bin", data);
  write_file(t.path / "set" / "last.txt", std::vector<uint8_t>(100, 'l'));
  Outcome made = run("cd " + quote((t.path / "set").string()) + " && arj a -m0 -v10k -y x.arj big.bin last.txt");
  ASSERT_EQ(made.status, 0) << made.out;
  ASSERT_TRUE(fs::exists(t.path / "set" / "x.105")) << made.out;
  for (const char* volume : {"x.105", "x.a42", "x.arj"}) {
    SCOPED_TRACE(volume);
    const std::string archive = quote((t.path / "set" / volume).string());
    Outcome list = run(tool() + " list " + archive, t.path / "err");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "big.bin\t1050000\nlast.txt\t100\n");
    const fs::path out = t.path / (std::string("out-") + volume);
    Outcome x = run(tool() + " extract " + archive + " " + quote(out.string()), t.path / "err");
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(read_file(out / "big.bin") == data);
  }
}

// A ZIP whose central directory cannot be read past record k of n, or whose
// end record counts another number of records: damaged, the k entries before
// the damage listed and extracted as their records give them and the others
// as their local headers do, exit status 1.  Copies of a corpus archive
// patched here.
TEST(ArchiveCommands, CentralDirectoryCutOrMiscountedIsDamage) {
  const auto z = read_file(corpus() / "zip" / "gen-1-store.zip");
  ASSERT_GE(z.size(), 22u);
  const size_t end = z.size() - 22;
  auto le16 = [&](size_t at) { return static_cast<size_t>(z[at] | z[at + 1] << 8); };
  auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
  ASSERT_EQ(le32(end), 0x06054b50u);
  const size_t n = le16(end + 10);
  ASSERT_EQ(n, 8u);
  std::vector<size_t> record;
  for (size_t p = le32(end + 16); record.size() < n; p += 46 + le16(p + 28) + le16(p + 30) + le16(p + 32))
    record.push_back(p);
  struct Case {
    std::string what;
    std::vector<uint8_t> data;
    size_t listed;
  };
  std::vector<Case> cases;
  for (size_t k : {size_t{1}, size_t{5}, size_t{7}}) {
    Case c{"record " + std::to_string(k) + " unreadable", z, n};
    c.data[record[k] + 30] = c.data[record[k] + 31] = 0xFF;  // its extra fields run past the file
    cases.push_back(c);
  }
  Case count{"end record counts 9", z, n};
  count.data[end + 8] = count.data[end + 10] = 9;
  cases.push_back(count);
  TempDir t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(t.path / "cut.zip", c.data);
    const std::string archive = quote((t.path / "cut.zip").string());
    Outcome list = run(tool() + " list " + archive, t.path / "err");
    EXPECT_EQ(list.status, 1) << list.err;
    EXPECT_EQ(static_cast<size_t>(std::count(list.out.begin(), list.out.end(), '\n')), c.listed) << list.out;
    EXPECT_NE(list.err.find("damaged"), std::string::npos) << list.err;
    fs::remove_all(t.path / "o");
    Outcome x = run(tool() + " extract " + archive + " " + quote((t.path / "o").string()), t.path / "err");
    EXPECT_EQ(x.status, 1) << x.err;
    EXPECT_EQ(parse_lines(x.out).size(), c.listed) << x.out;
  }
}

// A ZIP whose end record does not lead to its directory is damaged: list
// prints the entries the local headers hold and extract writes them, both
// with the damage line and exit status 1.  Corpus archives with the directory
// offset of their end record moved, and joined, where the second archive's
// directory, whose offsets count from its own start, is read where it lies
// too, its entries listed behind the first's; archives of zip (one and two
// entries, stored and deflated, the test file last; one entry with a data
// descriptor, which need only read damaged) cut in front of their directory
// and followed by an empty directory's end record that starts where it
// stands, with and without a comment; a small archive with another appended,
// both end records within the search, and one whose comment is an archive
// with entries (the entries of both listed), whose comment is one with its
// end record's directory size set to 0 (offsets from the file's start) or 5
// more than the truth (offsets from its own start), and an infected archive
// whose comment is a whole clean one with offsets from the file's start (both
// end records lead to their directories; its entries need only read
// damaged).  Archives whose local entries the directory does not all describe
// (vxtest/zip_local.h), whose local headers are walked from the start.  Sound
// archives whose comment holds the signature and 18 bytes or more, or a whole
// empty archive, and one with bytes appended, list and extract their entries,
// exit status 0; every ZIP of the corpus as it is still lists one line per
// entry a peer extracted, exit status 0.
TEST(ArchiveCommands, AnEndRecordThatDoesNotLeadToItsDirectoryIsDamage) {
  const auto clean = read_file(corpus() / "zip" / "Zip.deflate.zip");
  const auto infected = read_file(corpus() / "zip" / "gen-1-deflate9.zip");
  const auto other = read_file(corpus() / "zip" / "Zip.none.zip");
  const auto big_directory = read_file(corpus() / "zip" / "gen-1-deflate64.zip");
  for (const auto* z : {&clean, &infected, &other, &big_directory}) ASSERT_GE(z->size(), 22u) << "corpus file missing";
  auto joined = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto moved = [](std::vector<uint8_t> z, uint32_t by) {
    uint8_t* f = z.data() + z.size() - 22 + 16;
    const uint32_t off = (f[0] | f[1] << 8 | f[2] << 16 | static_cast<uint32_t>(f[3]) << 24) + by;
    for (int i = 0; i < 4; ++i) f[i] = static_cast<uint8_t>(off >> (8 * i));
    return z;
  };
  TempDir t;
  auto listing = [&](const std::vector<uint8_t>& z) {
    write_file(t.path / "sound.zip", z);
    return run(tool() + " list " + quote((t.path / "sound.zip").string()), t.path / "err").out;
  };
  auto bytes_of = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  auto text_of = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
  auto commented = [&](const std::vector<uint8_t>& z, const std::string& comment) {
    const std::string with = vxtest::with_zip_comment(text_of(z), comment);
    EXPECT_FALSE(with.empty());
    return bytes_of(with);
  };
  ASSERT_TRUE(have("zip")) << "zip is installed by scripts/deps";
  const auto samples = vxtest::make_empty_end_samples(
      t.path / "made", "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
  ASSERT_EQ(samples.size(), 9u) << "zip failed";
  const auto small_clean = read_file(corpus() / "zip" / "Zip.EntryComment.zip");
  const auto small_infected = read_file(t.path / "made" / "two-deflated.zip");
  ASSERT_LT(small_clean.size() + small_infected.size(), 4096u) << "both end records within the search";
  struct Case {
    std::string what;
    std::vector<uint8_t> data;
    std::string listed;       // what list prints for the archive whose entries are found
    bool descriptor = false;  // the entries found are not weighed
    size_t cut = 0;           // entries read damaged, which extract does not write
  };
  std::vector<Case> cases = {
      {"clean then infected", joined(clean, infected), listing(clean) + listing(infected)},
      {"clean then clean", joined(clean, other), listing(clean) + listing(other)},
      {"offset moved by 1", moved(big_directory, 1), listing(big_directory)},
      {"offset moved by 576", moved(big_directory, 576), listing(big_directory)},
      {"offset past the file", moved(big_directory, static_cast<uint32_t>(big_directory.size())),
       listing(big_directory)},
      {"small clean then infected", joined(small_clean, small_infected),
       listing(small_clean) + listing(small_infected)},
      {"a comment that is an archive with entries", commented(small_clean, text_of(small_infected)),
       listing(small_clean) + listing(small_infected)},
  };
  using vxtest::InnerEnd;
  for (const auto& c : vxtest::comment_archives(text_of(small_clean), text_of(small_infected)))
    if ((c.end == InnerEnd::kSizeZero && c.from_file_start) || (c.end == InnerEnd::kSizePlus5 && !c.from_file_start))
      cases.push_back({c.what, bytes_of(c.data), listing(small_clean)});
  for (const auto& c : vxtest::comment_archives(text_of(small_infected), text_of(small_clean)))
    if (c.end == InnerEnd::kAsItIs && c.from_file_start)
      cases.push_back({"an infected archive with " + c.what, bytes_of(c.data), listing(small_clean), true});
  ASSERT_EQ(cases.size(), 10u);
  for (const auto& sample : samples)
    cases.push_back({sample.what + " in front of an empty directory's end record", read_file(sample.path),
                     listing(read_file(sample.made)), sample.descriptor});
  // Local entries that no central record describes.
  const auto undescribed = vxtest::make_undescribed_samples(
      t.path / "local",
      "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*" + std::string(6000, ' '));
  ASSERT_EQ(undescribed.size(), 9u) << "zip failed";
  for (const auto& sample : undescribed) {
    std::string listed;
    for (size_t i = 0; i < sample.names.size(); ++i)
      listed += sample.names[i] + "\t" + std::to_string(fs::file_size(sample.files[i])) + "\n";
    cases.push_back({sample.what, read_file(sample.path), listed, false, sample.cut != 0 ? 1u : 0u});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.listed.empty());
    write_file(t.path / "bad.zip", c.data);
    const std::string archive = quote((t.path / "bad.zip").string());
    Outcome list = run(tool() + " list " + archive, t.path / "err");
    EXPECT_EQ(list.status, 1) << list.err;
    if (!c.descriptor) {
      EXPECT_EQ(list.out, c.listed);
    }
    EXPECT_NE(list.err.find("the archive is damaged"), std::string::npos) << list.err;
    fs::remove_all(t.path / "o");
    Outcome x = run(tool() + " extract " + archive + " " + quote((t.path / "o").string()), t.path / "err");
    EXPECT_EQ(x.status, 1) << x.err;
    if (!c.descriptor) {
      EXPECT_EQ(parse_lines(x.out).size(), lines(c.listed).size() - c.cut) << x.out;
    }
    EXPECT_NE(x.err.find("the archive is damaged"), std::string::npos) << x.err;
  }
  const std::string signature = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  const auto descriptors = read_file(corpus() / "zip" / "Zip.none.datadescriptors.zip");
  const Case sound[] = {
      {"a comment holding the signature and 18 bytes", commented(clean, signature), listing(clean)},
      {"a comment holding the signature and more", commented(clean, signature + " and the comment goes on"),
       listing(clean)},
      {"a comment that is an empty archive", commented(clean, vxtest::empty_directory_end(0)), listing(clean)},
      {"data descriptors and a comment holding the signature", commented(descriptors, signature),
       listing(descriptors)},
      {"bytes appended", joined(clean, bytes_of("appended behind the end record")), listing(clean)},
  };
  for (const Case& c : sound) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.listed.empty());
    write_file(t.path / "good.zip", c.data);
    const std::string archive = quote((t.path / "good.zip").string());
    Outcome list = run(tool() + " list " + archive, t.path / "err");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, c.listed);
    fs::remove_all(t.path / "o");
    Outcome x = run(tool() + " extract " + archive + " " + quote((t.path / "o").string()), t.path / "err");
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(parse_lines(x.out).size(), lines(c.listed).size()) << x.out;
  }
  std::map<std::string, size_t> peer_entries;
  for (const auto& row : vxtest::corpus_entries("zip/")) ++peer_entries[row.archive];
  ASSERT_EQ(peer_entries.size(), 21u);
  for (const auto& [archive, n] : peer_entries) {
    SCOPED_TRACE(archive);
    Outcome list = run(tool() + " list " + quote((corpus() / archive).string()), t.path / "err");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(lines(list.out).size(), n) << list.out;
  }
}

// A sound ZIP whose end record lies more than 4 074 bytes from the end of
// the file is read whole: bsdtar's written to a pipe (zero bytes pad it to a
// multiple of 10 240 bytes), and zip's whose entries' sizes follow their
// data with a comment of 4 075 and 65 535 bytes.  list prints their entries
// as for the same entries with the end record last, exit status 0.
TEST(ArchiveCommands, AnEndRecordFarFromTheEndOfTheFileIsFound) {
  ASSERT_TRUE(have("zip") && have("bsdtar")) << "zip and bsdtar are installed by scripts/deps";
  TempDir t;
  const auto samples = vxtest::make_far_end_samples(t.path / "made", "the last entry's content\n");
  ASSERT_EQ(samples.size(), 5u) << "zip or bsdtar failed";
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.what);
    Outcome made = run(tool() + " list " + quote(sample.made.string()), t.path / "err");
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(lines(made.out).size(), 2u) << made.out;
    Outcome list = run(tool() + " list " + quote(sample.path.string()), t.path / "err");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, made.out);
  }
}

// A ZIP that uses ZIP64 is refused by name: list and extract say that ZIP64
// is not supported, exit status 2, and extract writes no entry.
TEST(ArchiveCommands, Zip64IsNamedAsNotSupported) {
  ASSERT_TRUE(have("zip")) << "zip is installed by scripts/deps";
  TempDir t;
  std::string content;
  for (int i = 0; i < 300; ++i) content += "line " + std::to_string(i) + " of text\n";
  const auto samples = vxtest::make_zip64_samples(t.path / "zip64", content);
  ASSERT_EQ(samples.size(), 3u);
  for (const auto& s : samples) {
    SCOPED_TRACE(s.what);
    const std::string archive = quote(s.path.string());
    Outcome list = run(tool() + " list " + archive, t.path / "err");
    EXPECT_EQ(list.status, 2) << list.err;
    EXPECT_TRUE(list.out.empty()) << list.out;
    EXPECT_NE(list.err.find(": ZIP64 is not supported"), std::string::npos) << list.err;
    Outcome x = run(tool() + " extract " + archive + " " + quote((t.path / "o").string()), t.path / "err");
    EXPECT_EQ(x.status, 2) << x.err;
    EXPECT_NE(x.err.find(": ZIP64 is not supported"), std::string::npos) << x.err;
    EXPECT_TRUE(x.out.empty()) << x.out;
  }
  // Not every refusal of an archive is ZIP64.
  write_file(t.path / "plain.txt", std::vector<uint8_t>(100, 'x'));
  Outcome plain = run(tool() + " list " + quote((t.path / "plain.txt").string()), t.path / "err");
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(plain.err.find("ZIP64"), std::string::npos) << plain.err;
}

}  // namespace
