// The report of one scan: the lines the engine's events and result make,
// under the names the user gave, and what they add to the totals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vxtools/scan_report.h"

namespace {

using vxtools::ObjectNames;
using vxtools::ObjectReport;
namespace NP = AvEngine::ObjectNotProcessedReason;
namespace PE = AvEngine::ObjectProcessingErrorReason;

std::vector<std::string> Text(ObjectReport const& r) {
  std::vector<std::string> out;
  for (auto const& l : r.Lines()) out.push_back(l.name + ": " + l.text);
  return out;
}

// "a.zip" as given, handed to the engine as "/w/a.zip", which it also names
// "./a.zip" (a path it was given from within its directory).
ObjectReport Zip() { return ObjectReport(ObjectNames("a.zip", {"/w/a.zip", "./a.zip"})); }

TEST(ObjectReport, LinesOfEventsAndResults) {
  struct Case {
    char const* what;
    void (*scan)(ObjectReport&);
    std::vector<std::string> lines;
    std::size_t detections, errors;
    bool infected;
  } const cases[] = {
      {"clean", [](ObjectReport& r) { r.ResultClean(); }, {"a.zip: OK"}, 0, 0, false},
      {"entries read whole, then the file",
       [](ObjectReport& r) {
         r.Processed("/w/a.zip/one");
         r.Processed("/w/a.zip");
         r.ResultClean();
       },
       {"a.zip/one: OK", "a.zip: OK"},
       0,
       0,
       false},
      {"a detection told twice, printed once, the result adds nothing",
       [](ObjectReport& r) {
         r.Found("/w/a.zip/eicar.com", "EICAR-Test-File");
         r.Found("./a.zip/eicar.com", "EICAR-Test-File");
         r.ResultInfected();
       },
       {"a.zip/eicar.com: EICAR-Test-File FOUND"},
       1,
       0,
       true},
      {"a result without its event",
       [](ObjectReport& r) { r.ResultInfected(); },
       {"a.zip: threat FOUND"},
       1,
       0,
       true},
      {"an entry left out at a limit: never OK, though the result is clean",
       [](ObjectReport& r) {
         r.Processed("/w/a.zip/small");
         r.NotProcessed("/w/a.zip/big", NP::NotProcessed);
         r.ResultClean();
       },
       {"a.zip/small: OK", "a.zip/big: ERROR not processed: size or object limit"},
       0,
       1,
       false},
      {"an archive at the nesting limit",
       [](ObjectReport& r) {
         r.NotProcessed("/w/a.zip/in.zip", NP::NestingLimit);
         r.ResultClean();
       },
       {"a.zip/in.zip: ERROR not processed: nesting limit"},
       0,
       1,
       false},
      {"an object told OK and then damaged is not OK",
       [](ObjectReport& r) {
         r.Processed("/w/a.zip/x");
         r.Failed("/w/a.zip/x", PE::Corrupted);
         r.ResultError(PE::Corrupted);
       },
       {"a.zip/x: ERROR corrupted", "a.zip: ERROR corrupted"},
       0,
       2,
       false},
      {"the event and the result of the file say the same once",
       [](ObjectReport& r) {
         r.NotProcessed("/w/a.zip", NP::CanceledByTimeout);
         r.ResultNotProcessed(NP::CanceledByTimeout);
       },
       {"a.zip: ERROR canceled by time-out"},
       0,
       1,
       false},
      {"the scanner was busy",
       [](ObjectReport& r) { r.ResultNotProcessed(NP::NotProcessed); },
       {"a.zip: ERROR not processed"},
       0,
       1,
       false},
      {"a detection in a damaged entry: both",
       [](ObjectReport& r) {
         r.Found("/w/a.zip/x", "EICAR-Test-File");
         r.Failed("/w/a.zip/x", PE::Corrupted);
         r.ResultInfected();
       },
       {"a.zip/x: EICAR-Test-File FOUND", "a.zip/x: ERROR corrupted"},
       1,
       1,
       true},
      {"names from elsewhere stay, escaped",
       [](ObjectReport& r) {
         r.Failed("/other/evil\nname\x01", PE::SessionProtocolError);
         r.Failure("no result");
       },
       {"/other/evil\\nname\\x01: ERROR scanner connection failed", "a.zip: ERROR no result"},
       0,
       2,
       false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectReport r = Zip();
    c.scan(r);
    EXPECT_EQ(Text(r), c.lines);
    EXPECT_EQ(r.Detections(), c.detections);
    EXPECT_EQ(r.Errors(), c.errors);
    EXPECT_EQ(r.Infected(), c.infected);
    EXPECT_TRUE(r.HasResult());
  }
}

TEST(ObjectReport, TotalsAndTheExitStatus) {
  vxtools::ScanTotals t;
  EXPECT_EQ(t.Status(), 0);
  ObjectReport clean = Zip();
  clean.Handed(100);
  clean.ResultClean();
  t.Add(clean);
  EXPECT_EQ(t.Status(), 0);
  ObjectReport unread(ObjectNames("/d/locked", {}));
  unread.Failure("cannot open directory: Permission denied");  // never handed to the engine
  t.Add(unread);
  EXPECT_EQ(t.Status(), 2);
  ObjectReport found = Zip();
  found.Handed(50);
  found.Found("/w/a.zip/e", "EICAR-Test-File");
  found.ResultInfected();
  t.Add(found);
  EXPECT_EQ(t.Status(), 1) << "found wins over failed";
  EXPECT_EQ(t.files, 2u);
  EXPECT_EQ(t.bytes, 150u);
  EXPECT_EQ(t.infected, 1u);
  EXPECT_EQ(t.detections, 1u);
  EXPECT_EQ(t.errors, 1u);
}

}  // namespace
