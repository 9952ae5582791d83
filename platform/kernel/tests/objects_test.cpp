// The kernel's own objects: files, strings, lists, trees, the enumerator and
// the change list.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "vxkernel/kernel.h"
#include "vxtest/file_opens.h"
#include "vxtest/scoped_env.h"
#include "vxtest/temp_dir.h"

using namespace vx;

namespace {

using vxtest::TempDir;

TEST(KernelFiles, TemporaryFileReadsBackWhatWasWritten) {
  vxk::Kernel k;
  hOBJ t = nullptr;
  ASSERT_EQ(CreateChild(k.root(), &t, IID_IO, PID_TEMPFILE), RC_OK);
  ASSERT_EQ(SetDwordProperty(t, PROP_ACCESS_MODE, 3), RC_OK);
  ASSERT_EQ(SetDwordProperty(t, PROP_OPEN_MODE, 23), RC_OK);
  ASSERT_EQ(CompleteChild(t), RC_OK);
  uint32_t done = 0;
  ASSERT_EQ(io::SeekWrite(t, &done, 10, "hello", 5), RC_OK);
  EXPECT_EQ(done, 5u);
  uint64_t size = 0;
  ASSERT_EQ(io::GetSize(t, &size, 0), RC_OK);
  EXPECT_EQ(size, 15u);
  char buf[20] = {};
  EXPECT_EQ(io::SeekRead(t, &done, 8, buf, 20), RC_END_OF_DATA);
  EXPECT_EQ(done, 7u);
  EXPECT_EQ(std::memcmp(buf, "\0\0hello", 7), 0);
  EXPECT_EQ(io::SeekRead(t, &done, 15, buf, 4), RC_END_OF_DATA);
  EXPECT_EQ(done, 0u);
  ASSERT_EQ(io::SetSize(t, 3), RC_OK);
  ASSERT_EQ(io::GetSize(t, &size, 0), RC_OK);
  EXPECT_EQ(size, 3u);
  // The access mode is fixed once the stream is complete.
  EXPECT_EQ(SetDwordProperty(t, PROP_ACCESS_MODE, 1), RC_PROP_LOCKED);
  EXPECT_EQ(GetDwordProperty(t, PROP_OBJECT_PID), PID_TEMPFILE);
}

hOBJ make_temp(vxk::Kernel& k) {
  hOBJ t = nullptr;
  if (CreateChild(k.root(), &t, IID_IO, PID_TEMPFILE) != RC_OK) return nullptr;
  SetDwordProperty(t, PROP_ACCESS_MODE, 3);
  SetDwordProperty(t, PROP_OPEN_MODE, 23);
  return CompleteChild(t) == RC_OK ? t : nullptr;
}

std::vector<uint8_t> read_all(hOBJ t) {
  uint64_t size = 0;
  if (io::GetSize(t, &size, 0) != RC_OK) return {};
  std::vector<uint8_t> v(size);
  uint32_t done = 0;
  if (size && io::SeekRead(t, &done, 0, v.data(), static_cast<uint32_t>(size)) != RC_OK) return {};
  v.resize(done);
  return v;
}

using vxtest::ScopedEnv;

// A temporary stream of a kernel whose temporary directory ($TMPDIR) is
// missing: what it holds can only stay in memory.
struct TempWithoutDirectory {
  TempDir dir;
  ScopedEnv env{"TMPDIR", (dir.path() + "/missing").c_str()};
  vxk::Kernel k;
  hOBJ stream = make_temp(k);
};

// Writes, holes, resizes and reads of a temporary stream, the same whether
// its bytes are still in memory or have moved into its file: the steps
// cross a megabyte in both directions.
TEST(KernelFiles, TemporaryStreamGrowsPastTheMemoryPartUnchanged) {
  vxk::Kernel k;
  hOBJ t = make_temp(k);
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> want;
  auto write_at = [&](uint64_t off, size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    uint32_t done = 0;
    ASSERT_EQ(io::SeekWrite(t, &done, off, b.data(), static_cast<uint32_t>(n)), RC_OK);
    EXPECT_EQ(done, n);
    if (want.size() < off + n) want.resize(off + n);
    std::copy(b.begin(), b.end(), want.begin() + static_cast<ptrdiff_t>(off));
  };
  auto set_size = [&](uint64_t n) {
    ASSERT_EQ(io::SetSize(t, n), RC_OK);
    want.resize(n);
  };
  write_at(0, 5000, 1);
  write_at(9000, 100, 2);  // a hole of zeros before it
  EXPECT_EQ(read_all(t), want);
  set_size(4000);
  set_size(6000);  // grown again: zeros, not the bytes cut off
  EXPECT_EQ(read_all(t), want);
  write_at(1000000, 100000, 3);  // past a megabyte
  EXPECT_EQ(read_all(t), want);
  write_at(10, 20, 4);
  set_size(3u << 20);
  EXPECT_EQ(read_all(t), want);
  set_size(100);
  EXPECT_EQ(read_all(t), want);
  char tail[8];
  uint32_t done = 99;
  EXPECT_EQ(io::SeekRead(t, &done, 96, tail, 8), RC_END_OF_DATA);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(io::SeekRead(t, &done, 500, tail, 8), RC_END_OF_DATA);
  EXPECT_EQ(done, 0u);
  CloseObject(t);
}

// Writes that a stream still in memory takes: appends one after another, a
// write across the end (part replaces, part appends), a write past the end
// after a cut (the hole reads as zeros, not as the bytes cut off) and one
// inside.  No temporary directory exists, so all of it stays in memory.
TEST(KernelFiles, TemporaryStreamInMemoryTakesWritesAcrossItsEnd) {
  TempWithoutDirectory m;
  hOBJ t = m.stream;
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> want;
  uint8_t seed = 0;
  struct Step {
    const char* what;
    int64_t off;  // -1: at the end
    uint32_t size;
    int64_t cut;  // >= 0: SetSize to this first
  } const steps[] = {
      {"first append", -1, 300, -1},  {"append", -1, 4000, -1},       {"append", -1, 1, -1},
      {"append", -1, 70000, -1},      {"across the end", 74200, 200, -1}, {"cut, then past the end", 3000, 50, 1000},
      {"inside", 10, 100, -1},        {"empty, past the end", 5000, 0, -1}, {"append", -1, 200000, -1},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.cut >= 0) {
      ASSERT_EQ(io::SetSize(t, static_cast<uint64_t>(st.cut)), RC_OK);
      want.resize(static_cast<size_t>(st.cut));
    }
    const size_t off = st.off < 0 ? want.size() : static_cast<size_t>(st.off);
    std::vector<uint8_t> b(st.size);
    for (auto& x : b) x = ++seed;
    uint32_t done = 99;
    ASSERT_EQ(io::SeekWrite(t, &done, off, b.data(), st.size), RC_OK);
    EXPECT_EQ(done, st.size);
    if (want.size() < off + st.size) want.resize(off + st.size);
    std::copy(b.begin(), b.end(), want.begin() + static_cast<ptrdiff_t>(off));
    EXPECT_EQ(read_all(t), want);
  }
  CloseObject(t);
}

// Small temporary streams need no file: they work where no temporary file
// can be made.  Growing past what memory holds needs one, and the failure to
// make it leaves the stream as it was.
TEST(KernelFiles, SmallTemporaryStreamNeedsNoFile) {
  TempWithoutDirectory m;
  hOBJ t = m.stream;
  ASSERT_NE(t, nullptr);
  uint32_t done = 0;
  ASSERT_EQ(io::SeekWrite(t, &done, 0, "entry data", 10), RC_OK);
  std::vector<uint8_t> big(2u << 20, 0x5A);
  EXPECT_EQ(io::SeekWrite(t, &done, 10, big.data(), static_cast<uint32_t>(big.size())), RC_OPEN_FAILED);
  EXPECT_EQ(io::SetSize(t, 2u << 20), RC_OPEN_FAILED);
  std::vector<uint8_t> v = read_all(t);
  EXPECT_EQ(std::string(v.begin(), v.end()), "entry data");
  CloseObject(t);
}

// VX_TEMP_MEMORY_LIMIT lowers what a new stream keeps in memory: at 0 the
// stream needs its file at completion, at 16 a write past 16 bytes does; a
// value that is no count of bytes, or above the built-in limit, is ignored.
TEST(KernelFiles, MemoryLimitFromTheEnvironment) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing";
  struct Case {
    const char* limit;
    bool created;        // completion works without a temporary directory
    uint32_t fits;       // bytes a write may take without a file
  } const cases[] = {
      {"0", false, 0},          {"16", true, 16},           {"16x", true, 256u << 10},
      {"-1", true, 256u << 10}, {"99999999999", true, 256u << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ScopedEnv limit("VX_TEMP_MEMORY_LIMIT", c.limit);
    ScopedEnv tmp("TMPDIR", missing.c_str());
    vxk::Kernel k;
    hOBJ t = make_temp(k);
    if (!c.created) {
      EXPECT_EQ(t, nullptr);
      continue;
    }
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> bytes(c.fits + 1, 0x33);
    uint32_t done = 0;
    EXPECT_EQ(io::SeekWrite(t, &done, 0, bytes.data(), c.fits), RC_OK);
    EXPECT_EQ(io::SeekWrite(t, &done, 0, bytes.data(), c.fits + 1), RC_OPEN_FAILED);
    CloseObject(t);
  }
}

// Many streams together hold no more than a bounded amount in memory; the
// others move into files and still read back whole.
TEST(KernelFiles, ManyTemporaryStreamsReadBackWhole) {
  vxk::Kernel k;
  std::vector<hOBJ> streams;
  std::vector<uint8_t> b(1000000);
  for (int i = 0; i < 80; ++i) {
    hOBJ t = make_temp(k);
    ASSERT_NE(t, nullptr);
    std::fill(b.begin(), b.end(), static_cast<uint8_t>(i));
    uint32_t done = 0;
    ASSERT_EQ(io::SeekWrite(t, &done, 0, b.data(), static_cast<uint32_t>(b.size())), RC_OK) << i;
    streams.push_back(t);
  }
  for (int i = 0; i < 80; ++i) {
    std::vector<uint8_t> v = read_all(streams[i]);
    ASSERT_EQ(v.size(), b.size()) << i;
    EXPECT_EQ(std::count(v.begin(), v.end(), static_cast<uint8_t>(i)), static_cast<ptrdiff_t>(b.size())) << i;
    CloseObject(streams[i]);
  }
}

// Write calls this process has made so far (/proc/self/io), or -1 when the
// system does not count them.
int64_t write_calls() {
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("syscw:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// A temporary stream in its file gathers writes that follow one another and
// hands them on in large blocks: 4 MiB written 4 KiB at a time reach the
// file in blocks of 64 KiB or more.  Whatever is gathered, reads, sizes and
// resizes see the stream as written: across the gathered part, across a
// hole before it, past its end.
TEST(KernelFiles, TemporaryStreamInItsFileGathersSmallWrites) {
  vxk::Kernel k;
  hOBJ t = make_temp(k);
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> want;
  uint8_t seed = 0;
  auto write_at = [&](uint64_t off, size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = ++seed;
    uint32_t done = 0;
    ASSERT_EQ(io::SeekWrite(t, &done, off, b.data(), static_cast<uint32_t>(n)), RC_OK);
    EXPECT_EQ(done, n);
    if (want.size() < off + n) want.resize(off + n);
    std::copy(b.begin(), b.end(), want.begin() + static_cast<ptrdiff_t>(off));
  };
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    uint64_t size = 0;
    ASSERT_EQ(io::GetSize(t, &size, 0), RC_OK);
    EXPECT_EQ(size, want.size());
    EXPECT_EQ(read_all(t), want);
  };
  write_at(0, (1u << 20) + 1);  // past what memory holds: in its file from here on
  const int64_t before = write_calls();
  if (before < 0) GTEST_SKIP() << "/proc/self/io does not count write calls";
  for (int i = 0; i < 1024; ++i) write_at(want.size(), 4096);
  const int64_t calls = write_calls() - before;
  EXPECT_LE(calls, (int64_t{4} << 20) / (64 << 10)) << calls;
  EXPECT_GT(calls, 0);  // the blocks that filled went on
  check("appended in small pieces");
  // Small writes gathered, then read before they are written.
  write_at(want.size(), 100);
  write_at(want.size(), 5000);
  char two[2];
  uint32_t done = 0;
  ASSERT_EQ(io::SeekRead(t, &done, want.size() - 2, two, 2), RC_OK);
  EXPECT_EQ(0, std::memcmp(two, want.data() + want.size() - 2, 2));
  check("read inside what was gathered");
  // Gathered bytes after a hole: the hole reads as zeros, also when a read
  // lies wholly in it.
  const uint64_t end = want.size();
  write_at(end + 70000, 300);
  std::vector<uint8_t> hole(1000, 0xEE);
  ASSERT_EQ(io::SeekRead(t, &done, end, hole.data(), 1000), RC_OK);
  EXPECT_EQ(std::count(hole.begin(), hole.end(), 0), 1000);
  check("a hole before what was gathered");
  // A write elsewhere, then more after it; a cut through what was gathered.
  write_at(10, 3000);
  write_at(3010, 3000);
  write_at(want.size(), 20000);
  ASSERT_EQ(io::SetSize(t, want.size() - 7000), RC_OK);
  want.resize(want.size() - 7000);
  check("cut through what was gathered");
  write_at(want.size(), 10);
  ASSERT_EQ(io::Flush(t), RC_OK);
  check("flushed");
  CloseObject(t);
}

// A gathered write that the file then refuses fails the operation that
// needs it written (the flush, the read that reaches it), never silently.
TEST(KernelFiles, AGatheredWriteThatFailsLaterFailsWhatNeedsIt) {
  vxk::Kernel k;
  hOBJ t = make_temp(k);
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> b((1u << 20) + 1, 0x11);
  uint32_t done = 0;
  ASSERT_EQ(io::SeekWrite(t, &done, 0, b.data(), static_cast<uint32_t>(b.size())), RC_OK);
  // Files of this process may not grow past 2 MiB from here on.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit limit{}, saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit.rlim_cur = 2u << 20;
  limit.rlim_max = saved.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const uint64_t at = 3u << 20;
  EXPECT_EQ(io::SeekWrite(t, &done, at, b.data(), 1000), RC_OK);  // gathered
  EXPECT_EQ(done, 1000u);
  char c = 0;
  EXPECT_TRUE(failed(io::SeekRead(t, &done, at, &c, 1)));
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(failed(io::Flush(t)));
  // A write that needs the gathered bytes written first fails as well.
  EXPECT_TRUE(failed(io::SeekWrite(t, &done, 100, b.data(), 10)));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &old, nullptr), 0);
  // With room again the bytes go on, and nothing was lost.
  EXPECT_EQ(io::Flush(t), RC_OK);
  ASSERT_EQ(io::SeekRead(t, &done, at, &c, 1), RC_OK);
  EXPECT_EQ(c, 0x11);
  CloseObject(t);
}

// A native file that is only read answers small reads from blocks read
// ahead: a megabyte read 100 bytes at a time takes a read call per 32 KiB
// or so, and every read, also across the end and past it, gives what the
// file holds.  A file opened for writing as well reads its own writes.
TEST(KernelFiles, NativeFileReadInSmallPiecesTakesFewReadCalls) {
  TempDir dir;
  std::string content(1u << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  const std::string path = dir.file("data.bin", content);
  vxk::Kernel k;
  hOBJ f = nullptr;
  ASSERT_EQ(k.open_file(nullptr, path, io::ACCESS_READ, io::OPEN_EXISTING_READ, &f), RC_OK);
  auto read_calls = [] {
    std::ifstream in("/proc/self/io");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("syscr:", 0) == 0) return std::stoll(line.substr(6));
    return -1ll;
  };
  const long long before = read_calls();
  std::string got;
  char piece[100];
  for (uint64_t at = 0;; at += sizeof piece) {
    uint32_t done = 0;
    rc_t r = io::SeekRead(f, &done, at, piece, sizeof piece);
    got.append(piece, done);
    if (r == RC_END_OF_DATA) break;
    ASSERT_EQ(r, RC_OK) << at;
  }
  const long long calls = read_calls() - before;
  EXPECT_EQ(got, content);
  if (before >= 0) {
    EXPECT_LE(calls, static_cast<long long>(content.size() / (32 << 10)) + 4) << calls;
  }
  uint32_t done = 9;
  EXPECT_EQ(io::SeekRead(f, &done, content.size() + 5, piece, 10), RC_END_OF_DATA);
  EXPECT_EQ(done, 0u);
  k.close(f);
  // Read and written: every read sees the writes before it.
  ASSERT_EQ(k.open_file(nullptr, path, io::ACCESS_READ | io::ACCESS_WRITE, io::OPEN_EXISTING_READ, &f), RC_OK);
  for (uint64_t at = 0; at < 70000; at += 7000) {
    ASSERT_EQ(io::SeekRead(f, &done, at, piece, 10), RC_OK);
    ASSERT_EQ(io::SeekWrite(f, &done, at + 3, "written", 7), RC_OK);
    ASSERT_EQ(io::SeekRead(f, &done, at, piece, 10), RC_OK);
    EXPECT_EQ(std::string(piece + 3, 7), "written") << at;
  }
  k.close(f);
}

// A write or size change of a native file that fails keeps its errno for
// the owner of the file: the first one, whatever failed after it.
TEST(KernelFiles, NativeFileKeepsTheCauseOfItsFirstFailedWrite) {
  TempDir dir;
  const std::string path = dir.file("out.bin", "");
  vxk::Kernel k;
  hOBJ f = nullptr;
  ASSERT_EQ(k.open_file(nullptr, path, io::ACCESS_READ | io::ACCESS_WRITE, io::OPEN_EXISTING_READ, &f), RC_OK);
  std::vector<uint8_t> b(4096, 0x22);
  uint32_t done = 0;
  ASSERT_EQ(io::SeekWrite(f, &done, 0, b.data(), static_cast<uint32_t>(b.size())), RC_OK);
  EXPECT_EQ(k.write_error(f), 0);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit limit{}, saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit.rlim_cur = 8192;
  limit.rlim_max = saved.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const rc_t past = io::SeekWrite(f, &done, 6000, b.data(), static_cast<uint32_t>(b.size()));
  const int first = k.write_error(f);
  const rc_t grown = io::SetSize(f, 1u << 20);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &old, nullptr), 0);
  EXPECT_TRUE(failed(past));
  EXPECT_EQ(first, EFBIG);
  EXPECT_TRUE(failed(grown));
  EXPECT_EQ(k.write_error(f), EFBIG);
  k.close(f);

  // A size change that fails is kept as well; no file stream has none.
  ASSERT_EQ(k.open_file(nullptr, path, io::ACCESS_READ | io::ACCESS_WRITE, io::OPEN_EXISTING_READ, &f), RC_OK);
  EXPECT_EQ(k.write_error(f), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const rc_t set = io::SetSize(f, 1u << 20);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &old, nullptr), 0);
  EXPECT_TRUE(failed(set));
  EXPECT_EQ(k.write_error(f), EFBIG);
  k.close(f);
  hOBJ t = make_temp(k);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(k.write_error(t), 0);
  EXPECT_EQ(k.write_error(k.root()), 0);
  CloseObject(t);
}

TEST(KernelFiles, NativeFileOpenResults) {
  TempDir dir;
  std::string f = dir.file("data.bin", "0123456789");
  vxk::Kernel k;
  struct Case {
    std::string path;
    uint32_t access;
    rc_t expect;
  } cases[] = {
      {f, 1, RC_OK},
      {dir.path() + "/missing", 1, RC_OPEN_FAILED},
      {dir.path(), 1, RC_BAD_ARGUMENT},  // a directory is no stream
      {"", 1, RC_NOT_READY},
  };
  for (const auto& c : cases) {
    hOBJ o = nullptr;
    EXPECT_EQ(k.open_file(nullptr, c.path, c.access, 1, &o), c.expect) << c.path;
    EXPECT_EQ(o != nullptr, c.expect == RC_OK) << c.path;
    if (o) {
      char buf[4];
      uint32_t done = 0;
      EXPECT_EQ(io::SeekRead(o, &done, 8, buf, 4), RC_END_OF_DATA);
      EXPECT_EQ(std::string(buf, done), "89");
      EXPECT_EQ(io::SeekWrite(o, &done, 0, "x", 1), RC_WRITE_REFUSED);
      char name[64];
      ASSERT_EQ(GetStringProperty(o, nullptr, PROP_NAME, name, sizeof name, CP_SYSTEM), RC_OK);
      EXPECT_STREQ(name, "data.bin");
      ASSERT_EQ(GetStringProperty(o, nullptr, PROP_PATH, name, sizeof name, CP_SYSTEM), RC_OK);
      EXPECT_EQ(std::string(name), dir.path() + "/");
      k.close(o);
    }
  }
  EXPECT_EQ(k.live_objects(), 0u);
}

TEST(KernelStrings, AssignCopyCompare) {
  vxk::Kernel k;
  hOBJ s = nullptr, t = nullptr;
  ASSERT_EQ(CreateReadyChild(k.root(), &s, IID_STRING), RC_OK);
  ASSERT_EQ(CreateReadyChild(k.root(), &t, IID_STRING), RC_OK);
  ASSERT_EQ(str::AssignFromBuffer(s, 0, "Volume.A01", 10, CP_SYSTEM, 0), RC_OK);
  ASSERT_EQ(str::AssignFromBuffer(s, 7, "a02", 3, CP_SYSTEM, 0), RC_OK);  // replace from position 7
  char buf[16];
  ASSERT_EQ(str::CopyToBuffer(s, 0, str::WHOLE, buf, sizeof buf, CP_SYSTEM, 0), RC_OK);
  EXPECT_STREQ(buf, "Volume.a02");
  EXPECT_EQ(str::CopyToBuffer(s, 0, str::WHOLE, buf, 10, CP_SYSTEM, 0), RC_SMALL_BUFFER);
  uint32_t need = 0;
  ASSERT_EQ(str::MeasureCopy(s, &need, 0, str::WHOLE, CP_WIDE, 0), RC_OK);
  EXPECT_EQ(need, 44u);
  EXPECT_EQ(str::Compare(s, 0, str::WHOLE, "VOLUME.A02", 10, CP_SYSTEM, 0x6000000), RC_OK);
  EXPECT_EQ(str::Compare(s, 0, str::WHOLE, "VOLUME.A02", 10, CP_SYSTEM, 0), str::CMP_AFTER);
  EXPECT_EQ(str::Compare(s, 0, str::WHOLE, "Volume.a021", 11, CP_SYSTEM, 0), str::CMP_BEFORE);
  ASSERT_EQ(str::CopyToString(t, s), RC_OK);
  EXPECT_EQ(str::Compare(t, 0, 6, "Volume", 6, CP_SYSTEM, 0), RC_OK);
  EXPECT_EQ(str::CopyToString(t, k.root()), RC_BAD_ARGUMENT);
  // Into and out of another object's property.
  hOBJ f = nullptr;
  ASSERT_EQ(CreateChild(k.root(), &f, IID_IO, PID_NATIVE_FILES), RC_OK);
  ASSERT_EQ(str::CopyToProperty(s, f, PROP_FULL_NAME, 0), RC_OK);
  ASSERT_EQ(str::CopyFromProperty(t, f, PROP_NAME), RC_OK);
  ASSERT_EQ(str::CopyToBuffer(t, 0, str::WHOLE, buf, sizeof buf, CP_SYSTEM, 0), RC_OK);
  EXPECT_STREQ(buf, "Volume.a02");
}

TEST(KernelLists, RecordsInOrder) {
  vxk::Kernel k;
  hOBJ l = nullptr;
  ASSERT_EQ(CreateReadyChild(k.root(), &l, IID_LIST), RC_OK);
  uint32_t pos = 0;
  EXPECT_EQ(list::First(l, &pos), RC_END_OF_LIST);
  uint32_t first = 0;
  ASSERT_EQ(list::Add(l, &first, "aaaa", 4, 0, 3), RC_OK);
  ASSERT_EQ(list::Add(l, nullptr, "cc", 2, 0, 3), RC_OK);
  ASSERT_EQ(list::Add(l, nullptr, "b", 1, first, 3), RC_OK);
  std::string seen;
  ASSERT_EQ(list::First(l, &pos), RC_OK);
  do {
    char rec[8] = {};
    uint32_t n = 0;
    ASSERT_EQ(list::Get(l, &n, pos, rec, sizeof rec), RC_OK);
    seen += std::string(rec, n) + "|";
  } while (list::Next(l, &pos) == RC_OK);
  EXPECT_EQ(seen, "aaaa|b|cc|");
  char two[2];
  uint32_t n = 0;
  ASSERT_EQ(list::Get(l, &n, first, two, 2), RC_OK);  // a short buffer takes the first bytes
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(list::Get(l, &n, 999, two, 2), RC_NO_MATCH);
}

TEST(KernelTrees, FindByKeyPrefixAddReplaceRemove) {
  vxk::Kernel k;
  hOBJ t = nullptr;
  ASSERT_EQ(CreateChild(k.root(), &t, IID_TREE, PID_TREE), RC_OK);
  ASSERT_EQ(SetDwordProperty(t, PROP_TREE_NODE_HINT, 512), RC_OK);
  ASSERT_EQ(CompleteChild(t), RC_OK);
  struct Rec {
    uint32_t id, value;
  };
  for (uint32_t id : {30u, 10u, 20u}) {
    Rec r{id, id * 2};
    ASSERT_EQ(tree::Add(t, nullptr, &r, sizeof r), RC_OK);
  }
  Rec replace{20, 99};
  ASSERT_EQ(tree::Add(t, nullptr, &replace, sizeof replace), RC_OK);
  uint32_t count = 0;
  ASSERT_EQ(tree::Count(t, &count), RC_OK);
  EXPECT_EQ(count, 4u);  // {20,40} and {20,99} differ in their value bytes
  tree::Node node = 0;
  uint32_t key = 10;
  ASSERT_EQ(tree::Find(t, &node, &key, 4), RC_OK);
  Rec got{};
  uint32_t size = 0;
  ASSERT_EQ(tree::Get(t, node, &got, sizeof got, &size), RC_OK);
  EXPECT_EQ(got.value, 20u);
  EXPECT_EQ(tree::Get(t, node, &got, 4, &size), RC_SMALL_BUFFER);
  ASSERT_EQ(tree::Remove(t, node), RC_OK);
  EXPECT_EQ(tree::Find(t, &node, &key, 4), RC_NO_MATCH);
  EXPECT_EQ(tree::Remove(t, node), RC_NO_MATCH);  // a removed node is no longer valid
}

TEST(KernelEnumerator, WalksADirectoryAndOpensPlainNamesOnly) {
  TempDir dir;
  dir.file("b.arj", "B");
  std::string a = dir.file("a.arj", "AA");
  std::filesystem::create_directory(dir.path() + "/sub");
  vxk::Kernel k;
  hOBJ e = nullptr;
  ASSERT_EQ(CreateChild(k.root(), &e, IID_OBJPTR, PID_NATIVE_FILES), RC_OK);
  ASSERT_EQ(SetStringProperty(e, nullptr, PROP_PATH, dir.path().c_str(), dir.path().size() + 1, CP_SYSTEM), RC_OK);
  ASSERT_EQ(CompleteChild(e), RC_OK);
  std::vector<std::string> names;
  while (objptr::Next(e) == RC_OK) {
    char n[64];
    ASSERT_EQ(GetStringProperty(e, nullptr, PROP_NAME, n, sizeof n, CP_SYSTEM), RC_OK);
    names.push_back(n);
    EXPECT_LT(names.size(), 10u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.arj", "b.arj"}));
  // Position on a stream and open a sibling by its plain name.
  hOBJ f = nullptr;
  ASSERT_EQ(k.open_file(nullptr, a, 1, 1, &f), RC_OK);
  ASSERT_EQ(objptr::Method9(e, f), RC_OK);
  hOBJ name = nullptr;
  ASSERT_EQ(CreateReadyChild(k.root(), &name, IID_STRING), RC_OK);
  ASSERT_EQ(str::AssignFromBuffer(name, 0, "b.arj", 5, CP_SYSTEM, 0), RC_OK);
  hOBJ sib = nullptr;
  ASSERT_EQ(objptr::IOCreate(e, &sib, name, 1, 1), RC_OK);
  uint64_t size = 0;
  ASSERT_EQ(io::GetSize(sib, &size), RC_OK);
  EXPECT_EQ(size, 1u);
  for (const char* bad : {"../b.arj", "/etc/passwd", "..", ""}) {
    ASSERT_EQ(str::AssignFromBuffer(name, 0, bad, static_cast<uint32_t>(std::strlen(bad)), CP_SYSTEM, 0), RC_OK);
    hOBJ x = reinterpret_cast<hOBJ>(1);
    EXPECT_EQ(objptr::IOCreate(e, &x, name, 1, 1), RC_BAD_ARGUMENT) << bad;
    EXPECT_EQ(x, nullptr);
  }
}

// Method9 stands the enumerator on the file a stream names by looking at
// that file alone: the files beside it open by name without a listing of
// the directory, which is made only for a walk, and the walk goes on after
// that file (after its name, once it has gone).  A name that is no regular
// file there is no match.
TEST(KernelEnumerator, Method9StandsOnAFileWithoutListingTheDirectory) {
  TempDir dir;
  for (const char* n : {"a.cab", "b.cab", "c.cab", "d.cab"}) dir.file(n, n);
  std::filesystem::create_directory(dir.path() + "/sub");
  vxk::Kernel k;
  auto name_of = [](hOBJ e) {
    char n[64] = {};
    return succeeded(GetStringProperty(e, nullptr, PROP_NAME, n, sizeof n, CP_SYSTEM)) ? std::string(n)
                                                                                      : std::string("<none>");
  };
  struct Case {
    const char* on;
    bool gone;              // removed after Method9, before the walk
    std::vector<std::string> walk;  // the names Next gives then
  } const cases[] = {
      {"b.cab", false, {"c.cab", "d.cab"}},
      {"b.cab", true, {"c.cab", "d.cab"}},
      {"d.cab", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.on) + (c.gone ? ", gone" : ""));
    const std::string path = dir.path() + "/" + c.on;
    if (!std::filesystem::exists(path)) dir.file(c.on, c.on);
    hOBJ f = nullptr, e = nullptr;
    ASSERT_EQ(k.open_file(nullptr, path, 1, 1, &f), RC_OK);
    ASSERT_EQ(CreateReadyChild(k.root(), &e, IID_OBJPTR, PID_NATIVE_FILES), RC_OK);
    vxtest::FileOpens opens(dir.path());
    ASSERT_TRUE(opens.ok());
    ASSERT_EQ(objptr::Method9(e, f), RC_OK);
    EXPECT_EQ(name_of(e), c.on);
    hOBJ name = nullptr, sib = nullptr;
    ASSERT_EQ(CreateReadyChild(k.root(), &name, IID_STRING), RC_OK);
    ASSERT_EQ(str::AssignFromBuffer(name, 0, "a.cab", 5, CP_SYSTEM, 0), RC_OK);
    ASSERT_EQ(objptr::IOCreate(e, &sib, name, 1, 1), RC_OK);
    EXPECT_EQ(opens.take().listings, 0u);
    if (c.gone) std::filesystem::remove(path);
    std::vector<std::string> walked;
    while (objptr::Next(e) == RC_OK && walked.size() < 10) walked.push_back(name_of(e));
    EXPECT_EQ(walked, c.walk);
    EXPECT_EQ(opens.take().listings, 1u);
    for (hOBJ o : {sib, name, e, f}) CloseObject(o);
  }
  hOBJ e = nullptr, f = nullptr;
  ASSERT_EQ(CreateReadyChild(k.root(), &e, IID_OBJPTR, PID_NATIVE_FILES), RC_OK);
  for (const char* missing : {"gone.cab", "sub"}) {
    ASSERT_EQ(CreateChild(k.root(), &f, IID_IO, PID_NATIVE_FILES), RC_OK);
    const std::string full = dir.path() + "/" + missing;
    ASSERT_EQ(SetStringProperty(f, nullptr, PROP_FULL_NAME, full.c_str(), full.size() + 1, CP_SYSTEM), RC_OK);
    EXPECT_EQ(objptr::Method9(e, f), RC_NO_MATCH) << missing;
    CloseObject(f);
  }
  CloseObject(e);
}

TEST(KernelChangeList, DeletedReplacedAdded) {
  vxk::Kernel k;
  hOBJ cl = nullptr, s1 = nullptr, s2 = nullptr;
  ASSERT_EQ(CreateReadyChild(k.root(), &cl, IID_CHANGE_LIST), RC_OK);
  ASSERT_EQ(CreateReadyChild(k.root(), &s1, IID_IO, PID_TEMPFILE), RC_OK);
  ASSERT_EQ(CreateReadyChild(k.root(), &s2, IID_IO, PID_TEMPFILE), RC_OK);
  ASSERT_EQ(changelist::SetDeleted(cl, 2), RC_OK);
  ASSERT_EQ(changelist::SetReplaced(cl, 3, s1), RC_OK);
  hOBJ out = nullptr;
  EXPECT_EQ(changelist::Get(cl, &out, changelist::KIND_DELETED, 2), RC_OK);
  EXPECT_LT(changelist::Get(cl, &out, changelist::KIND_DELETED, 3), 0);
  EXPECT_EQ(changelist::Get(cl, &out, changelist::KIND_REPLACED, 3), RC_OK);
  EXPECT_EQ(out, s1);
  uint32_t cookie = 7;
  EXPECT_EQ(changelist::First(cl, &cookie), RC_END_OF_LIST);
  ASSERT_EQ(changelist::AddNew(cl, s2), RC_OK);
  ASSERT_EQ(changelist::First(cl, &cookie), RC_OK);
  ASSERT_EQ(changelist::GetAdded(cl, &out, cookie), RC_OK);
  EXPECT_EQ(out, s2);
  EXPECT_NE(changelist::Next(cl, &cookie), RC_OK);
}

TEST(KernelHeap, BlocksOfTheHeapObject) {
  vxk::Kernel k;
  hOBJ h = nullptr;
  ASSERT_EQ(CreateChild(k.root(), &h, IID_HEAP), RC_OK);
  ASSERT_EQ(SetDwordProperty(h, PROP_HEAP_BLOCK, 0x20000), RC_OK);
  ASSERT_EQ(CompleteChild(h), RC_OK);
  void* p = nullptr;
  ASSERT_EQ(heap::Alloc(h, &p, 32), RC_OK);
  ASSERT_EQ(heap::Realloc(h, &p, p, 64), RC_OK);
  void* q = nullptr;
  ASSERT_EQ(heap::Alloc(h, &q, 8), RC_OK);
  ASSERT_EQ(heap::Free(h, q), RC_OK);
  EXPECT_EQ(k.live_blocks(), 1u);
  k.close(h);
  EXPECT_EQ(k.live_blocks(), 0u);
}

}  // namespace
