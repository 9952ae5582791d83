/*
 * Checks the value types that callers of the engine handle directly: errors, bases information,
 * scan objects and action summaries. The tests look at default values, at copies staying
 * independent of their source, at the text chosen for each error code and at which flag bits are
 * kept. The scan object test also creates real files in a temporary directory, because sizes are
 * taken from the file system.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "avengine/bases_info.h"
#include "avengine/callbacks.h"
#include "avengine/errors.h"
#include "avengine/scan_object.h"

using namespace AvEngine;

namespace {

// Both tables include codes just outside the named range, cast to the enum, to show the fallback
// text. For Error, -2 and 7 give "Unspecified error" while -1 has its own text; for
// AvBasesLoadError, -1, 0 and 6 all give "Unknown error".
TEST(EngineErrors, ReasonTables) {
  struct Case {
    int reason;
    const char* text;
  };
  const Case errors[] = {{-2, "Unspecified error"},   {-1, "Undefined error"},           {0, "No error"},
                         {1, "Create manager error"}, {2, "Create bases manager error"}, {3, "Scanner broken"},
                         {4, "Scanner busy"},         {5, "Unsupported ScanObject"},     {6, "Network error"},
                         {7, "Unspecified error"}};
  for (const Case& c : errors) {
    Error e(static_cast<Error::Reason::Type>(c.reason), "AvEngine::Client", "f.cpp", 12);
    EXPECT_STREQ(e.Description(), c.text) << c.reason;
    // The raw code is kept even when the text falls back.
    EXPECT_EQ(e.Reason(), c.reason);
  }
  const Case loads[] = {{-1, "AvBasesLoadError: Unknown error"},      {0, "AvBasesLoadError: Unknown error"},
                        {1, "AvBasesLoadError: Network error"},       {2, "AvBasesLoadError: File not found"},
                        {3, "AvBasesLoadError: Directory not found"}, {4, "AvBasesLoadError: Av bases not found"},
                        {5, "AvBasesLoadError: Corrupted av bases"},  {6, "AvBasesLoadError: Unknown error"}};
  for (const Case& c : loads) {
    AvBasesLoadError e(static_cast<LoadBasesFailedReason::Type>(c.reason), "AvEngine::Server", "g.cpp", 3);
    EXPECT_STREQ(e.Description(), c.text) << c.reason;
  }
}

TEST(EngineErrors, CopyOutlivesSourceAndIsNotAStandardException) {
  Error* original = new Error(Error::Reason::ScannerBusy, "AvEngine::Server", "scanner.cpp", 77);
  Error copy = *original;
  // The source is destroyed before the copy is read, so a copy that borrowed storage owned by the
  // source would be exposed.
  delete original;
  EXPECT_STREQ(copy.Subsystem(), "AvEngine::Server");
  EXPECT_STREQ(copy.File(), "scanner.cpp");
  EXPECT_EQ(copy.Line(), 77u);

  int caught = 0;
  for (int i = 0; i < 2; ++i) {
    try {
      try {
        // The inner handler would take anything derived from std::exception. Both types must pass
        // it and reach the outer handler for Exception, so code that catches only standard
        // exceptions will miss them.
        if (i == 0) throw Error(Error::Reason::NetworkError, "s", "f", 1);
        throw AvBasesLoadError(LoadBasesFailedReason::FileNotFound, "s", "f", 1);
      } catch (std::exception const&) {
        ADD_FAILURE() << "caught as a standard exception";
      }
    } catch (Exception const& e) {
      ++caught;
    }
  }
  EXPECT_EQ(caught, 2);
}

// Counts start at -1 here, whereas IPC_BasesInfo starts them at 0. Assignment must copy the name:
// a keeps "daily" after b changes to "weekly".
TEST(BasesInfoValue, DefaultsCopiesAndEquality) {
  BasesInfo a;
  EXPECT_STREQ(a.Name(), "");
  EXPECT_EQ(a.VirusCount(), -1);
  EXPECT_EQ(a.RecordCount(), -1);
  EXPECT_EQ(a.LatestUpdate(), LatestUpdate());
  EXPECT_TRUE(a == BasesInfo());

  BasesInfo b;
  b.SetName("daily");
  a = b;
  b.SetName("weekly");
  EXPECT_STREQ(a.Name(), "daily");
  EXPECT_FALSE(a == b);

  LatestUpdate u;
  u.reserved = 1;
  BasesInfo c;
  c.SetLatestUpdate(u);
  EXPECT_FALSE(c == BasesInfo());
  // The getter's result is stored as a separate value, so changing its year must leave the
  // object's year at 0.
  LatestUpdate got = c.LatestUpdate();
  got.year = 2020;
  EXPECT_EQ(got.year, 2020);
  EXPECT_EQ(c.LatestUpdate().year, 0);
  c = c;  // self-assignment keeps the value
  EXPECT_EQ(c.LatestUpdate().reserved, 1);
}

TEST(ScanObjects, FlagsSizesAndDefaults) {
  FileScanObject f;
  EXPECT_STREQ(f.GetName(), "");
  EXPECT_EQ(f.GetScanFlags(), 0u);
  // Bit 32 is dropped and bit 0 stays, so the getter returns 1. The constructor below does the
  // same: 0x100000003 reads back as 3.
  f.SetFlags((1ull << 32) | 1ull);
  EXPECT_EQ(f.GetScanFlags(), 1u);

  // The size does not fit in 32 bits, so narrowing it would change the value.
  ShmScanObject s("shm", 7, 123456789012ll, 0x100000003ull, 30, HeuristicLevel::Deep, 4);
  EXPECT_EQ(s.GetSize(), 123456789012ll);
  EXPECT_EQ(s.GetKey(), 7);
  EXPECT_EQ(s.GetScanFlags(), 3u);
  EXPECT_EQ(s.GetScanTimeout(), 30);
  EXPECT_EQ(s.GetHeuristicLevel(), HeuristicLevel::Deep);
  EXPECT_EQ(s.GetMaxNestingLevel(), 4u);
  s.SetSize(5);
  EXPECT_EQ(s.GetSize(), 5);

  // Has to be a writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/scanobjXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/f";
  const std::string link = std::string(dir) + "/l";
  FILE* fp = fopen(file.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fputs("0123456789", fp);
  fclose(fp);
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  FileScanObject by_path(file.c_str(), 0, 0, HeuristicLevel::Recommended, 0);
  FileScanObject by_link(link.c_str(), 0, 0, HeuristicLevel::Recommended, 0);
  FileScanObject missing((std::string(dir) + "/none").c_str(), 0, 0, HeuristicLevel::Light, 0);
  EXPECT_EQ(by_path.GetSize(), 10);
  // A symbolic link's size is the length of the target path it stores, not the 10 bytes of the
  // file it points to.
  EXPECT_EQ(by_link.GetSize(), static_cast<int64_t>(file.size()));  // the link itself
  EXPECT_EQ(missing.GetSize(), -1);
  // The entries go first because rmdir removes only an empty directory.
  unlink(link.c_str());
  unlink(file.c_str());
  rmdir(dir);
}

TEST(ActionsSummaryValue, Combine) {
  // The default {0, 1} on the right leaves the left side unchanged in both cases.
  EXPECT_EQ(ActionsSummary::Combine({1, 0}, {0, 1}), (ActionsSummary{1, 0}));
  EXPECT_EQ(ActionsSummary::Combine({0, 1}, {0, 1}), (ActionsSummary{0, 1}));
  // Bit 0 asks for a skip, but not when bit 32 is set with it.
  EXPECT_FALSE(SkipsObject(0x100000001ull));
  EXPECT_TRUE(SkipsObject(1));
}

}  // namespace
