/*
 * Checks the INI reader from text to tree: how lines become sections and keys, how several files
 * merge, and which input is refused. Most cases write files to a temporary directory, load them
 * and compare the text from Dump, which shows sets in braces, lists in brackets and strings in
 * single quotes. After some failed loads the remaining tree is checked too: it holds the files
 * read before the failing one and nothing of that one. The bounds on file size, nesting and
 * section count are tried at the limit and just past it.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "vzqconfig/config_ini.h"

using VzqConfig::ConfigIni;
using vzqtest::Dump;
using vzqtest::RaisesConfigError;
using vzqtest::RaisesTreeError;
using vzqtest::TempDir;

namespace {

std::string Read(const TempDir& dir, const std::vector<std::string>& texts) {
  std::vector<std::string> files;
  // The order of texts is the order of loading, which matters because a later file overrides an
  // earlier one.
  for (size_t i = 0; i < texts.size(); ++i) files.push_back(dir.write("f" + std::to_string(i) + ".conf", texts[i]));
  ConfigIni reader(files);
  reader.Load();
  return Dump(*reader.GetParams());
}

TEST(ConfigIni, TextToTree) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, because one case holds a NUL byte. That case
    // states its length, 4 + 4 + 1 + 3 = 12, as the bytes after the NUL would otherwise be lost
    // before the reader sees them.
    std::string text;
    const char* tree;
  };
  // Some rows go against habit. A # or ; makes a comment only as the first byte of a line; after a
  // blank it is part of a key. In a header the closing bracket is taken out and the text behind it
  // kept, so [a]b opens ab. A header without that bracket leaves the current section open, and
  // keys ahead of the first header go to the set with the empty name. An empty key stores nothing,
  // while an empty value is stored.
  const Case cases[] = {
      {"section and key lowered, value kept", "[Options]\nLogLevel = Debug\n", "{options:{loglevel:'Debug'}}"},
      {"path header", "[a:b]\nx=1\n", "{a:{b:{x:'1'}}}"},
      {"key before any header", "x=1\n", "{:{x:'1'}}"},
      {"repeated key becomes a list", "[s]\nk=1\nk=2\nk=3\n", "{s:{k:['1','2','3']}}"},
      {"quotes removed from values only", "[s]\nv=a\"b\"c\n\"q\"=1\n", "{s:{\"q\":'1',v:'abc'}}"},
      {"quotes keep blanks", "[s]\nv=\" a \"\n", "{s:{v:' a '}}"},
      {"comment only in column 0", "# note = 1\n  # note = 1\n;x=1\n\t;y=2\n", "{:{# note:'1',;y:'2'}}"},
      {"header without bracket ignored", "[s]\n[name\nk=1\n", "{s:{k:'1'}}"},
      {"header trailing text", "[sec] # remark\n[a]b\n[ Path ]\n", "{ab:{},path:{},sec # remark:{}}"},
      {"lines that store nothing", "=value\njust text\n\n   \nkey=\n", "{:{key:''}}"},
      {"header twice opens the same set", "[s]\na=1\n[t]\n[s]\na=2\nb=3\n", "{s:{a:['1','2'],b:'3'},t:{}}"},
      {"[a:b] then [b]", "[a:b]\n[b]\ny=2\n", "{a:{b:{y:'2'}}}"},
      // '[]' finds the empty-named set inside a first: the search goes depth first.
      {"empty path parts count", "[a::b]\nk=1\n[]\nm=2\n", "{a:{:{b:{k:'1'},m:'2'}}}"},
      {"CR LF line ends", "[S]\r\nK = V \r\n", "{s:{k:'V'}}"},
      {"other control bytes stay", "[s]\nk=\x01v\x01\n", "{s:{k:'\x01v\x01'}}"},
      {"a NUL byte ends the line", std::string("[s]\nk=ab\0cd\n", 12), "{s:{k:'ab'}}"},
      {"no newline at the end", "[s]\nk=v", "{s:{k:'v'}}"},
      {"first '=' splits", "[s]\nk = a=b\n", "{s:{k:'a=b'}}"},
      {"non-ASCII bytes not lowered", "[\xc3\x89T\xc3\x89]\nK\xc3\x89=1\n", "{\xc3\x89t\xc3\x89:{k\xc3\x89:'1'}}"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(dir, {c.text}), c.tree);
  }
}

TEST(ConfigIni, LongLinesAreReadWhole) {
  TempDir dir;
  const std::string value(5000, 'v');
  // A key=value pair whose tail would start a line of its own if the line
  // were cut into pieces: nothing of the tail may become a key.
  const std::string tail_key = std::string(1100, 'x') + "tail=oops";
  std::string text = "[s]\nbig=" + value + "\nk=" + tail_key + "\n";
  ConfigIni reader(dir.write("long.conf", text).c_str());
  reader.Load();
  QXPARAM::Params* s = reader.get_params(reader.GetParams(), "s");
  ASSERT_NE(s, nullptr);
  std::vector<std::string> names;
  s->GetParamsNames(names);
  // Exactly two names show that no piece of the line of k became a key. The = inside its value is
  // kept, since only the first one splits.
  EXPECT_EQ(names, (std::vector<std::string>{"big", "k"}));
  EXPECT_EQ(static_cast<QXPARAM::StringValue*>(s->GetParam("big", true))->GetValue(), value);
  EXPECT_EQ(static_cast<QXPARAM::StringValue*>(s->GetParam("k", true))->GetValue(), tail_key);
}

TEST(ConfigIni, TwoFilesMerge) {
  TempDir dir;
  // Inside one file a repeated key gathers into a list, but a later file replaces the value: k is
  // ['x','y'] after the first file and 'z' after the second. Sets found in both files are merged,
  // so s keeps b and t holds both u and v. This is the result Params::Split gives.
  EXPECT_EQ(Read(dir, {"[s]\na=1\nb=1\nk=x\nk=y\n[t:u]\nz=1\n", "top=1\n[s]\na=2\nk=z\n[t:v]\nw=2\n"}),
            "{:{top:'1'},s:{a:'2',b:'1',k:'z'},t:{u:{z:'1'},v:{w:'2'}}}");
}

TEST(ConfigIni, EmptyListReadsNothing) {
  ConfigIni reader(std::vector<std::string>{});
  reader.Load();
  EXPECT_EQ(Dump(*reader.GetParams()), "{}");
}

TEST(ConfigIni, MissingFiles) {
  TempDir dir;
  const std::string missing = dir.path() + "/absent.conf";
  {
    ConfigIni reader(missing.c_str());
    EXPECT_TRUE(RaisesConfigError([&] { reader.Load(); }, {7, "", "", ("Cannot open " + missing).c_str()}));
  }
  {
    ConfigIni reader(std::vector<std::string>{dir.write("one.conf", "[s]\nk=1\n"), missing});
    EXPECT_TRUE(RaisesConfigError([&] { reader.Load(); }, {7, "", "", ("Cannot open " + missing).c_str()}));
    // The first file was complete before the second failed to open, so its content stays.
    EXPECT_EQ(Dump(*reader.GetParams()), "{s:{k:'1'}}");
  }
  {
    // A directory opens but cannot be read: an error, not an empty file.
    ConfigIni reader(dir.path().c_str());
    EXPECT_TRUE(RaisesConfigError([&] { reader.Load(); }, {7, "", "", ("Not a regular file: " + dir.path()).c_str()}));
  }
}

TEST(ConfigIni, OnlyRegularFilesAreRead) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer would block a plain open for good; a device
  // never ends.  Both are refused before a byte is read.
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    ConfigIni reader(std::vector<std::string>{dir.write("first.conf", "[s]\nk=1\n"), path});
    // /dev/null would read as an empty file; that it is refused too shows that the type of the
    // file decides, not its content.
    EXPECT_TRUE(RaisesConfigError([&] { reader.Load(); }, {7, "", "", ("Not a regular file: " + path).c_str()}));
    EXPECT_EQ(Dump(*reader.GetParams()), "{s:{k:'1'}}");
  }
}

TEST(ConfigIni, FileSizeIsCappedAsItIsRead) {
  TempDir dir;
  const size_t cap = ConfigIni::kMaxFileBytes;
  const std::string key = "[s]\nk=1\n";
  // Comment lines fill the file up to the size wanted.
  auto filled = [&](size_t size) {
    std::string text = key;
    // One comment line is 1 + 1022 + 1 = 1024 bytes.
    const std::string comment = "#" + std::string(1022, 'c') + "\n";
    while (text.size() + comment.size() <= size) text += comment;
    // The last comment has no newline: one byte for # and size - text.size() - 1 for the rest
    // bring the text to exactly the size asked for.
    if (text.size() < size) text += "#" + std::string(size - text.size() - 1, 'c');
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"at the cap", filled(cap), true},
      {"one byte over the cap", filled(cap + 1), false},
      {"one line longer than the cap", key + std::string(cap, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Guards the table itself: ok must agree with the real size of the text, or the case would
    // test something other than its label says.
    ASSERT_EQ(c.text.size() <= cap, c.ok);
    const std::string path = dir.write("big.conf", c.text);
    ConfigIni reader(path.c_str());
    if (c.ok) {
      EXPECT_NO_THROW(reader.Load());
      // The filler is comments alone, so a file of full size still gives only the one key.
      EXPECT_EQ(Dump(*reader.GetParams()), "{s:{k:'1'}}");
    } else {
      EXPECT_TRUE(RaisesConfigError([&] { reader.Load(); }, {2, "", "", ("File is too large: " + path).c_str()}));
    }
  }
}

TEST(ConfigIni, AHugeLineIsNotGatheredPastTheCap) {
  // 256 MiB of zero bytes without a newline, sparse on disk: the reader
  // stops at the cap instead of gathering the whole line first.
  TempDir dir;
  const std::string path = dir.write("sparse.conf", "");
  constexpr off_t kSize = off_t{256} << 20;
  // Extending a file by truncate writes no data, so the test needs hardly any disk space; the
  // added range reads as zero bytes.
  ASSERT_EQ(::truncate(path.c_str(), kSize), 0);
  rusage before{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
  ConfigIni reader(path.c_str());
  EXPECT_TRUE(RaisesConfigError([&] { reader.Load(); }, {2, "", "", ("File is too large: " + path).c_str()}));
  rusage after{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
  // ru_maxrss is the peak of the process, in KiB on Linux, and never falls, so the difference is
  // what this load added to the peak. The limit of 64 MiB is a quarter of the file and leaves room
  // for normal use, but not for the whole line.
  const long grown_kib = after.ru_maxrss - before.ru_maxrss;
  EXPECT_LT(grown_kib, 64 * 1024) << "peak memory grew by " << grown_kib << " KiB";
}

TEST(ConfigIni, ClashesBetweenKeysAndSections) {
  TempDir dir;
  {
    // b is already a string when [a:b] asks for a set of that name. The error comes from the tree,
    // with the code 3 that Params::AddParam throws for a name in use.
    ConfigIni reader(dir.write("a.conf", "[a]\nb=1\n[a:b]\n").c_str());
    EXPECT_TRUE(RaisesTreeError([&] { reader.Load(); }, 3));
  }
  {
    // The other way round, b is a set when the key b arrives. A set cannot take a further value as
    // a string or list can, so the reader reports the section and the key.
    ConfigIni reader(dir.write("b.conf", "[a:b]\n[a]\nb=1\n").c_str());
    EXPECT_TRUE(RaisesConfigError([&] { reader.Load(); }, {2, "a", "b", "bad value type in array"}));
  }
  {
    // A second file that fails part-way leaves nothing of itself.
    ConfigIni reader(std::vector<std::string>{dir.write("c.conf", "[s]\nk=1\n"),
                                              dir.write("d.conf", "[s]\nk=2\n[a:b]\n[a]\nb=1\n")});
    EXPECT_TRUE(RaisesConfigError([&] { reader.Load(); }, {2, "a", "b", "bad value type in array"}));
    // k is still 1 although k=2 stood ahead of the line that failed: a file changes the tree only
    // once it has been read to its end.
    EXPECT_EQ(Dump(*reader.GetParams()), "{s:{k:'1'}}");
  }
}

TEST(ConfigIni, SectionNestingIsBounded) {
  TempDir dir;
  auto path_of = [](size_t parts, const char* prefix) {
    std::string p;
    // path_of(3, "p") gives p0:p1:p2, so the number of parts is the depth the header asks for.
    for (size_t i = 0; i < parts; ++i) p += (i ? ":" : "") + std::string(prefix) + std::to_string(i);
    return p;
  };
  const size_t max = ConfigIni::kMaxSectionDepth;
  {
    ConfigIni reader(dir.write("ok.conf", "[" + path_of(max, "p") + "]\nk=1\n").c_str());
    EXPECT_NO_THROW(reader.Load());
  }
  {
    ConfigIni reader(dir.write("deep.conf", "[" + path_of(max + 1, "p") + "]\nk=1\n").c_str());
    EXPECT_TRUE(RaisesConfigError([&] { reader.Load(); }, {2, nullptr, "", "section nesting is too deep"}));
  }
  {
    // A header that finds a deep set and goes on below it is bounded too.
    const std::string last = "p" + std::to_string(max - 1);
    // A header can open a set found deeper in the tree, as [b] does after [a:b]. Here the second
    // header starts from the deepest set allowed, and its part more would lie one level below the
    // limit, although the header itself has only two parts.
    ConfigIni reader(dir.write("chain.conf", "[" + path_of(max, "p") + "]\n[" + last + ":more]\nk=1\n").c_str());
    EXPECT_TRUE(RaisesConfigError([&] { reader.Load(); }, {2, nullptr, "", "section nesting is too deep"}));
  }
}

TEST(ConfigIni, SectionCountIsBounded) {
  TempDir dir;
  auto headers = [](size_t n) {
    std::string text;
    // The names s0, s1 and so on all differ, so each header opens a new set at the top and Size
    // equals the number of headers.
    for (size_t i = 0; i < n; ++i) text += "[s" + std::to_string(i) + "]\nk=1\n";
    return text;
  };
  {
    ConfigIni reader(dir.write("ok.conf", headers(ConfigIni::kMaxSections)).c_str());
    EXPECT_NO_THROW(reader.Load());
    EXPECT_EQ(reader.GetParams()->Size(), ConfigIni::kMaxSections);
  }
  {
    ConfigIni reader(dir.write("many.conf", headers(ConfigIni::kMaxSections + 1)).c_str());
    EXPECT_TRUE(RaisesConfigError([&] { reader.Load(); }, {2, nullptr, "", "too many sections"}));
  }
}

TEST(ConfigIni, StoreSectionAndSearchDirectly) {
  ConfigIni reader(std::vector<std::string>{});
  QXPARAM::Params root;
  // With an empty key nothing is stored, but the sets along the path are still created.
  reader.store_section("a:b", "", "", &root);
  reader.store_section("b", "x", "1", &root);  // finds the b inside a
  // No c exists anywhere yet, so it is made directly under root; the second y then turns the value
  // into a list.
  reader.store_section("c", "y", "2", &root);
  reader.store_section("c", "y", "3", &root);
  EXPECT_EQ(Dump(root), "{a:{b:{x:'1'}},c:{y:['2','3']}}");
  // A search that fails returns null and creates nothing, while b is found although it lies inside
  // a and not directly under root.
  EXPECT_EQ(reader.get_params(&root, "zzz"), nullptr);
  EXPECT_NE(reader.get_params(&root, "b"), nullptr);
}

}  // namespace
