// The ARJ decoders over memory: real archives from the corpus and from
// Debian's arj, hand-made streams for the edge cases, and hostile input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "arj_walk.h"
#include "bitwriter.h"
#include "vx/md5.h"
#include "vx/arj_decode.h"
#include "vxtest/corpus.h"
#include "vxtest/files.h"

namespace {

namespace fs = std::filesystem;
using vx::arj::decode_buffer;
using vx::arj::kWindowSize;
using vx::arj::Result;
namespace codec = vx::codec;

std::string md5_hex(const std::vector<uint8_t>& v) {
  vx::Md5Context c;
  vx::md5_init(c);
  vx::md5_update(c, v.data(), v.size());
  uint8_t d[16];
  vx::md5_final(c, d);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

uint32_t crc_of(const std::vector<uint8_t>& v) {
  return static_cast<uint32_t>(crc32(0, v.data(), static_cast<uInt>(v.size())));
}

Result decode_vec(int method, const std::vector<uint8_t>& in, uint32_t unpacked, std::vector<uint8_t>* out) {
  return decode_buffer(method, in.data(), in.size(), unpacked, 64u << 20, out);
}

// expected.tsv rows of the ARJ archives: (archive, entry) -> (size, md5).
std::map<std::pair<std::string, std::string>, std::pair<uint64_t, std::string>> expected_rows() {
  std::map<std::pair<std::string, std::string>, std::pair<uint64_t, std::string>> rows;
  std::ifstream f(vxtest::corpus_dir() / "expected.tsv");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string archive, entry, size, md5;
    if (!std::getline(ls, archive, '\t') || !std::getline(ls, entry, '\t') || !std::getline(ls, size, '\t') ||
        !std::getline(ls, md5, '\t'))
      continue;
    if (archive.rfind("arj/", 0) != 0) continue;
    rows[{archive.substr(4), entry}] = {std::strtoull(size.c_str(), nullptr, 10), md5};
  }
  return rows;
}

TEST(ArjDecode, CorpusEntriesMatchSizesDigestsAndCrcs) {
  auto rows = expected_rows();
  ASSERT_FALSE(rows.empty()) << "no ARJ rows in expected.tsv";
  std::map<int, int> per_method;
  for (const char* name :
       {"Arj.method1.arj", "Arj.method2.arj", "Arj.method3.arj", "Arj.method4.arj", "Arj.method4.largefile.arj",
        "gen-1-m1.arj", "gen-1-m2.arj", "gen-1-m3.arj", "gen-1-m4.arj"}) {
    std::vector<arjwalk::Entry> entries;
    ASSERT_TRUE(arjwalk::walk(arjwalk::slurp((vxtest::corpus_dir() / "arj" / name).string()), &entries)) << name;
    ASSERT_FALSE(entries.empty()) << name;
    for (const auto& e : entries) {
      SCOPED_TRACE(std::string(name) + " " + e.name);
      if (e.method == 0) continue;  // stored: arj keeps what does not shrink
      ASSERT_LE(e.method, 4);
      std::vector<uint8_t> out;
      Result r = decode_vec(e.method, e.data, e.unpacked, &out);
      ASSERT_EQ(r.rc, codec::kOk);
      EXPECT_EQ(r.produced, out.size());
      ASSERT_EQ(out.size(), e.unpacked);
      EXPECT_EQ(crc_of(out), e.crc);
      auto it = rows.find({name, e.name});
      ASSERT_NE(it, rows.end()) << "entry missing from expected.tsv";
      EXPECT_EQ(out.size(), it->second.first);
      EXPECT_EQ(md5_hex(out), it->second.second);
      per_method[e.method]++;
    }
  }
  for (int m = 1; m <= 4; ++m) EXPECT_GT(per_method[m], 0) << "method " << m;
}

// Every corpus part of every method, stored ones included, whole and with
// its data cut in half, read through Stream in pieces of many sizes: the
// bytes and the verdict decode() gives (kEndOfData for its kOk).
TEST(ArjDecode, StreamReadsGiveWhatDecodeGives) {
  size_t parts = 0;
  for (const char* name : {"Arj.store.arj", "Arj.method1.arj", "Arj.method2.arj", "Arj.method3.arj",
                           "Arj.method4.arj", "gen-1-m1.arj", "gen-1-m4.arj"}) {
    std::vector<arjwalk::Entry> entries;
    ASSERT_TRUE(arjwalk::walk(arjwalk::slurp((vxtest::corpus_dir() / "arj" / name).string()), &entries)) << name;
    for (const auto& e : entries) {
      for (const bool cut : {false, true}) {
        SCOPED_TRACE(std::string(name) + " " + e.name + (cut ? " cut" : ""));
        std::vector<uint8_t> data = e.data;
        if (cut) data.resize(data.size() / 2);
        std::vector<uint8_t> want;
        int32_t want_end = codec::kEndOfData;
        if (e.method == 0) {
          want.assign(data.begin(), data.begin() + std::min<size_t>(data.size(), e.unpacked));
          if (want.size() < e.unpacked) want_end = codec::kOutsideObject;
        } else {
          Result r = decode_vec(e.method, data, e.unpacked, &want);
          if (r.rc != codec::kOk) want_end = r.rc;
        }
        for (const uint32_t piece : {1u, 13u, kWindowSize, kWindowSize + 1, 1u << 20}) {
          if (piece < 64 && e.unpacked > 300000) continue;
          vx::arj::Stream stream;
          codec::MemorySource src(data.data(), data.size());
          ASSERT_EQ(stream.begin(e.method, src, static_cast<uint32_t>(data.size()), e.unpacked), codec::kOk);
          std::vector<uint8_t> got, buf(piece);
          int32_t rc = codec::kOk;
          for (int guard = 0; rc == codec::kOk && guard < 100000000; ++guard) {
            uint32_t n = 0;
            rc = stream.read(buf.data(), piece, &n);
            ASSERT_LE(n, piece);
            if (rc == codec::kOk) {
              ASSERT_EQ(n, piece);  // filled unless it ends
            }
            got.insert(got.end(), buf.begin(), buf.begin() + n);
          }
          EXPECT_EQ(rc, want_end) << piece;
          EXPECT_TRUE(got == want) << piece << ": " << got.size() << " of " << want.size();
          uint32_t n = 7;
          EXPECT_EQ(stream.read(buf.data(), piece, &n), rc);  // the end again, with nothing
          EXPECT_EQ(n, 0u);
        }
        ++parts;
      }
    }
  }
  EXPECT_GE(parts, 30u);
}

std::vector<uint8_t> text(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  static const char* w[] = {"winding ", "huffman ", "tree ", "window\n", "arj ", "block "};
  while (v.size() < n)
    for (const char* p = w[rng() % 6]; *p && v.size() < n; ++p) v.push_back(static_cast<uint8_t>(*p));
  return v;
}

std::string find_arj() {
  for (const char* d : {"/usr/bin/arj", "/bin/arj", "/usr/local/bin/arj"})
    if (fs::exists(d)) return d;
  return {};
}

using vxtest::TempDir;

struct Sample {
  const char* name;
  std::vector<uint8_t> data;
};

std::vector<Sample> samples() {
  std::mt19937 rng(7);
  std::vector<uint8_t> noise(60000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> mixed = text(150000, 3);
  for (size_t i = 0; i < mixed.size(); i += 97) mixed[i] = static_cast<uint8_t>(rng());
  return {{"text.txt", text(200000, 1)}, {"noise.bin", noise}, {"zeros.bin", std::vector<uint8_t>(90000, 0)},
          {"mixed.bin", mixed},          {"one.bin", {'q'}},   {"window.txt", text(kWindowSize, 5)}};
}

TEST(ArjDecode, ArchivesMadeByArjDecodeToTheirSources) {
  std::string arj = find_arj();
  if (arj.empty()) GTEST_SKIP() << "arj is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  auto files = samples();
  std::string names;
  for (const auto& s : files) {
    std::ofstream(dir.path / s.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.data.data()), static_cast<std::streamsize>(s.data.size()));
    names += std::string(" ") + s.name;
  }
  for (int m = 1; m <= 4; ++m) {
    SCOPED_TRACE("method " + std::to_string(m));
    std::string archive = "m" + std::to_string(m) + ".arj";
    std::string cmd = "cd '" + dir.path.string() + "' && '" + arj + "' a -m" + std::to_string(m) + " -y " + archive +
                      names + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<arjwalk::Entry> entries;
    ASSERT_TRUE(arjwalk::walk(arjwalk::slurp((dir.path / archive).string()), &entries));
    size_t checked = 0;
    for (const auto& s : files) {
      for (const auto& e : entries) {
        if (e.name != s.name) continue;
        SCOPED_TRACE(e.name);
        if (e.method == 0) continue;  // arj stores what does not shrink
        EXPECT_EQ(e.method, m);
        std::vector<uint8_t> out;
        Result r = decode_vec(e.method, e.data, e.unpacked, &out);
        EXPECT_EQ(r.rc, codec::kOk);
        EXPECT_TRUE(out == s.data);
        ++checked;
      }
    }
    EXPECT_GE(checked, 4u);  // everything but the noise and the single byte packs
  }
}

// Method 4 codes of one literal followed by matches of 256 copies of the
// previous byte.
void put_fast_run(BitWriter& w, uint8_t literal, size_t matches) {
  w.put(0, 1);
  w.put(literal, 8);
  for (size_t i = 0; i < matches; ++i) {
    w.put(0x7F, 7);  // seven ones: no end bit
    w.put(0x7F, 7);  // + 127 + 127 = 254: length 256
    w.put(0, 1);     // position: no ones
    w.put(0, 9);     // position 0: the byte just written
  }
}

std::vector<uint8_t> fast_run(uint8_t literal, size_t matches) {
  BitWriter w;
  put_fast_run(w, literal, matches);
  return w.bytes;
}

// Method 1 block in which every character code is `c` and every position
// code is `p` (single-code tables of zero-bit codes).
std::vector<uint8_t> single_code_block(uint32_t count, uint32_t c, uint32_t p) {
  BitWriter w;
  w.put(count, 16);
  w.put(0, 5);  // tree codes: a single code
  w.put(0, 5);
  w.put(0, 9);  // character codes: a single code
  w.put(c, 9);
  w.put(0, 5);  // position codes: a single code
  w.put(p, 5);
  return w.bytes;
}

TEST(ArjDecode, HandMadeStreams) {
  struct Case {
    const char* name;
    int method;
    std::vector<uint8_t> in;
    uint32_t unpacked;
    std::vector<uint8_t> want;
  } cases[] = {
      {"single character code", 1, single_code_block(1000, 'A', 0), 1000, std::vector<uint8_t>(1000, 'A')},
      {"single code, method 3", 3, single_code_block(5, 'z', 0), 5, std::vector<uint8_t>(5, 'z')},
      {"fast literal and runs across the window", 4, fast_run('x', 300), 1 + 300 * 256,
       std::vector<uint8_t>(1 + 300 * 256, 'x')},
      {"match cut at the entry's size", 4, fast_run('y', 3), 100, std::vector<uint8_t>(100, 'y')},
      // The last match runs over the window's end, and the entry ends in it.
      {"last match over the window's end", 4, fast_run('w', 200), kWindowSize + 1,
       std::vector<uint8_t>(kWindowSize + 1, 'w')},
      {"last match cut over the window's end", 4, fast_run('v', 200), kWindowSize + 100,
       std::vector<uint8_t>(kWindowSize + 100, 'v')},
  };
  for (const auto& cs : cases) {
    std::vector<uint8_t> out;
    Result r = decode_vec(cs.method, cs.in, cs.unpacked, &out);
    EXPECT_EQ(r.rc, codec::kOk) << cs.name;
    EXPECT_EQ(r.produced, out.size()) << cs.name;
    EXPECT_TRUE(out == cs.want) << cs.name << ": got " << out.size() << " bytes";
  }
}

// A method-4 stream whose first code is a match that reaches 100 bytes
// before its first byte, then a literal and runs that fill more than two
// windows.  Decoded afresh, the match copies the zeros of an empty window.
std::vector<uint8_t> fast_match_first() {
  BitWriter w;
  w.put(0xE, 4);  // three ones and the end bit: a length code of 7 + the next 3 bits
  w.put(1, 3);    // code 8: a match of 10 bytes
  w.put(0, 1);    // position: no ones
  w.put(100, 9);
  put_fast_run(w, 'x', 240);
  return w.bytes;
}

// A Stream begun again decodes as a fresh one: its window holds nothing of
// what it decoded before, whether that was the same part read whole or
// halfway (a produced stream read again from its start) or another part.
TEST(ArjDecode, AFastStreamBegunAgainDecodesAsAFreshOne) {
  const auto data = fast_match_first();
  const uint32_t unpacked = 10 + 1 + 240 * 256;
  std::vector<uint8_t> want;
  ASSERT_EQ(decode_vec(4, data, unpacked, &want).rc, codec::kOk);
  ASSERT_EQ(want.size(), unpacked);
  ASSERT_EQ(want[0], 0);
  ASSERT_EQ(want[10], 'x');
  const auto other = fast_run('y', 120);
  struct Before {
    const char* label;
    const std::vector<uint8_t>* part;
    uint32_t unpacked;
    size_t read;  // bytes read of it before the stream is begun again
  } const befores[] = {
      {"nothing", nullptr, 0, 0},
      {"the same part read whole", &data, unpacked, unpacked},
      {"the same part read halfway", &data, unpacked, unpacked / 2},
      {"another part", &other, 1 + 120 * 256, 1 + 120 * 256},
  };
  auto read_part = [](vx::arj::Stream& s, size_t limit, std::vector<uint8_t>* out) {
    std::vector<uint8_t> buf(4099);
    int32_t rc = codec::kOk;
    while (rc == codec::kOk && out->size() < limit) {
      uint32_t n = 0;
      rc = s.read(buf.data(), static_cast<uint32_t>(std::min<size_t>(buf.size(), limit - out->size())), &n);
      out->insert(out->end(), buf.begin(), buf.begin() + n);
    }
    return rc;
  };
  for (const Before& b : befores) {
    SCOPED_TRACE(b.label);
    vx::arj::Stream stream;
    if (b.part) {
      codec::MemorySource src(b.part->data(), b.part->size());
      ASSERT_EQ(stream.begin(4, src, static_cast<uint32_t>(b.part->size()), b.unpacked), codec::kOk);
      std::vector<uint8_t> first;
      read_part(stream, b.read, &first);
      ASSERT_EQ(first.size(), b.read);
    }
    codec::MemorySource src(data.data(), data.size());
    ASSERT_EQ(stream.begin(4, src, static_cast<uint32_t>(data.size()), unpacked), codec::kOk);
    std::vector<uint8_t> got;
    EXPECT_EQ(read_part(stream, SIZE_MAX, &got), codec::kEndOfData);
    EXPECT_TRUE(got == want) << "the first bytes: " << int{got.empty() ? -1 : got[0]};
  }
}

TEST(ArjDecode, OtherMethodsAndEmptyEntriesProduceNothing) {
  auto in = fast_run('x', 10);
  struct Case {
    int method;
    uint32_t unpacked;
    int32_t rc;
  } cases[] = {{0, 100, codec::kUnsupported},
               {5, 100, codec::kUnsupported},
               {-1, 100, codec::kUnsupported},
               {1, 0, codec::kOk},
               {4, 0, codec::kOk}};
  for (const auto& cs : cases) {
    std::vector<uint8_t> out;
    Result r = decode_vec(cs.method, in, cs.unpacked, &out);
    EXPECT_EQ(r.rc, cs.rc) << "method " << cs.method;
    EXPECT_EQ(r.produced, 0u);
    EXPECT_TRUE(out.empty());
  }
}

TEST(ArjDecode, ProgressStopEndsDecodingBeforeThe258thBlock) {
  const uint32_t total = 300 * kWindowSize;
  struct Case {
    int method;
    std::vector<uint8_t> in;
  } cases[] = {{4, fast_run('s', total / 256 + 1)}, {1, single_code_block(65535, 509, 0)}};
  for (const auto& cs : cases) {
    SCOPED_TRACE("method " + std::to_string(cs.method));
    codec::MemorySource src(cs.in.data(), cs.in.size());
    std::vector<uint8_t> out;
    codec::VectorSink sink(out);
    int calls = 0;
    Result r = vx::arj::decode(cs.method, src, static_cast<uint32_t>(cs.in.size()), total, sink, [&]() {
      ++calls;
      return codec::kStop;
    });
    EXPECT_EQ(r.rc, codec::kStop);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.produced, out.size());
    EXPECT_LT(out.size(), total);
    EXPECT_GT(out.size(), 0u);
    if (cs.method == 4) {
      EXPECT_EQ(out.size(), 257u * kWindowSize);
    }
    // Without a stop the whole size comes out.
    codec::MemorySource again(cs.in.data(), cs.in.size());
    out.clear();
    r = vx::arj::decode(cs.method, again, static_cast<uint32_t>(cs.in.size()), total, sink, [] { return 0; });
    EXPECT_EQ(r.rc, codec::kOk);
    EXPECT_EQ(out.size(), total);
  }
}

TEST(ArjDecode, TruncatedAndGarbageInputFailsWithoutOverrun) {
  auto data = text(120000, 9);
  std::string arj = find_arj();
  struct Stream {
    int method;
    std::vector<uint8_t> packed, original;
  };
  std::vector<Stream> streams = {{4, fast_run('t', 400), std::vector<uint8_t>(1 + 400 * 256, 't')}};
  if (!arj.empty()) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::ofstream(dir.path / "t.txt", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    for (int m : {1, 4}) {
      std::string cmd = "cd '" + dir.path.string() + "' && '" + arj + "' a -m" + std::to_string(m) +
                        " -y a.arj t.txt >/dev/null 2>&1 && mv a.arj m" + std::to_string(m) + ".arj";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      std::vector<arjwalk::Entry> entries;
      ASSERT_TRUE(arjwalk::walk(arjwalk::slurp((dir.path / ("m" + std::to_string(m) + ".arj")).string()), &entries));
      ASSERT_EQ(entries.size(), 1u);
      streams.push_back({m, entries[0].data, data});
    }
  }
  for (const auto& [method, full, original] : streams) {
    for (size_t cut : {size_t{0}, size_t{1}, size_t{5}, full.size() / 4, full.size() / 2}) {
      SCOPED_TRACE("method " + std::to_string(method) + " cut " + std::to_string(cut));
      std::vector<uint8_t> in(full.begin(), full.begin() + static_cast<long>(cut));
      uint32_t unpacked = static_cast<uint32_t>(original.size());
      std::vector<uint8_t> out;
      Result r = decode_vec(method, in, unpacked, &out);
      // Zero bytes past the end may still decode to something, but never to
      // the entry, and never to more than its size.
      EXPECT_TRUE(r.rc < 0 || out != original);
      EXPECT_EQ(r.produced, out.size());
      EXPECT_LE(out.size(), unpacked);
      if (r.rc < 0) {
        EXPECT_LT(out.size(), unpacked);
      }
    }
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    std::vector<uint8_t> junk(1 + rng() % 3000);
    for (auto& b : junk) b = round % 4 == 0 ? 0xFF : static_cast<uint8_t>(rng());
    for (int method = 1; method <= 4; ++method) {
      std::vector<uint8_t> out;
      Result r = decode_vec(method, junk, 1u << 20, &out);
      EXPECT_EQ(r.produced, out.size());
      EXPECT_LE(out.size(), 1u << 20);
      if (r.rc == codec::kOk) {
        EXPECT_EQ(out.size(), 1u << 20);
      }
    }
  }
}

// A part whose stream does not give its original size: what the stream
// decodes comes out, through decode() and through Stream alike.  Of a
// size larger than the stream gives (twice, one byte more) or of data cut
// short, every byte decoded before the data ran out is handed out (the
// whole of the original, or the part in front of the cut), then more or an
// error; of a smaller size exactly its first bytes.  The corpus's text of
// 15 498 bytes, less than a window, of every method.
TEST(ArjDecode, WhatAStreamDecodesBeforeItsDamageIsHandedOut) {
  for (int method = 1; method <= 4; ++method) {
    const std::string name = "Arj.method" + std::to_string(method) + ".arj";
    std::vector<arjwalk::Entry> entries;
    ASSERT_TRUE(arjwalk::walk(arjwalk::slurp((vxtest::corpus_dir() / "arj" / name).string()), &entries)) << name;
    const arjwalk::Entry* text = nullptr;
    for (const auto& e : entries) text = e.name == "TECT.TXT" ? &e : text;
    ASSERT_NE(text, nullptr) << name;
    ASSERT_EQ(text->method, method);
    ASSERT_LT(text->unpacked, kWindowSize);
    std::vector<uint8_t> original;
    ASSERT_EQ(decode_vec(method, text->data, text->unpacked, &original).rc, codec::kOk);
    const size_t n = original.size();
    struct Case {
      const char* what;
      size_t packed;    // of the part's data, from its start
      uint32_t size;    // the original size the header gives
      size_t expected;  // the original's bytes that come first
      bool exact;       // and nothing after them
    } const cases[] = {
        {"twice the size", text->data.size(), static_cast<uint32_t>(2 * n), n, false},
        {"one byte more", text->data.size(), static_cast<uint32_t>(n + 1), n, false},
        {"half the size", text->data.size(), static_cast<uint32_t>(n / 2), n / 2, true},
        {"data cut in half", text->data.size() / 2, static_cast<uint32_t>(n), n / 4, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(name + ": " + c.what);
      const std::vector<uint8_t> in(text->data.begin(), text->data.begin() + static_cast<std::ptrdiff_t>(c.packed));
      std::vector<uint8_t> out;
      const Result r = decode_vec(method, in, c.size, &out);
      EXPECT_EQ(r.produced, out.size());
      EXPECT_LE(out.size(), c.size);
      ASSERT_GE(out.size(), c.expected);
      EXPECT_TRUE(
          std::equal(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(c.expected), out.begin()));
      if (c.exact) {
        EXPECT_EQ(r.rc, codec::kOk);
        EXPECT_EQ(out.size(), c.expected);
      }
      vx::arj::Stream stream;
      codec::MemorySource src(in.data(), in.size());
      ASSERT_EQ(stream.begin(method, src, static_cast<uint32_t>(in.size()), c.size), codec::kOk);
      std::vector<uint8_t> got, buf(1000);
      int32_t rc = codec::kOk;
      while (rc == codec::kOk) {
        uint32_t k = 0;
        rc = stream.read(buf.data(), static_cast<uint32_t>(buf.size()), &k);
        got.insert(got.end(), buf.begin(), buf.begin() + k);
      }
      EXPECT_TRUE(got == out) << got.size() << " bytes read, " << out.size() << " decoded";
      EXPECT_EQ(rc, r.rc == codec::kOk ? codec::kEndOfData : r.rc);
    }
  }
}

// Method 4 reads zero bits past its data, up to 61 bytes and 7 bits of
// them.  Over no data every symbol is a zero literal of 9 bits, so the
// 56th literal reaches 62 whole bytes of zeros: 55 zero bytes decode, and
// an entry of more fails after those 55 bytes are written.
TEST(ArjDecode, FastMethodZeroPaddingEndsAtItsLimit) {
  struct Case {
    uint32_t unpacked;
    int32_t rc;
    size_t out;
  } cases[] = {{55, codec::kOk, 55}, {56, codec::kCorruptData, 55}, {5000, codec::kCorruptData, 55}};
  const uint8_t none[1] = {};
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    Result r = decode_buffer(4, none, 0, c.unpacked, 1u << 20, &out);
    EXPECT_EQ(r.rc, c.rc) << c.unpacked;
    EXPECT_EQ(out, std::vector<uint8_t>(c.out, 0)) << c.unpacked;
  }
}
}  // namespace
