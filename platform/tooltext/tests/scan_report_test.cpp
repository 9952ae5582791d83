// The report of one scan: the lines the engine's events and result make,
// under the names the user gave, and what they add to the totals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vxtools/scan_report.h"

namespace {

using vxtools::ObjectNames;
using vxtools::ObjectReport;
namespace NP = AvEngine::ObjectNotProcessedReason;
namespace PE = AvEngine::ObjectProcessingErrorReason;

// Joins the name and the text of each line in report order, so one comparison with the expected
// strings checks the wording, the name translation and the order together.
std::vector<std::string> Text(ObjectReport const& r) {
  std::vector<std::string> out;
  for (auto const& l : r.Lines()) out.push_back(l.name + ": " + l.text);
  return out;
}

// "a.zip" as given, handed to the engine as "/w/a.zip", which it also names
// "./a.zip" (a path it was given from within its directory).
ObjectReport Zip() { return ObjectReport(ObjectNames("a.zip", {"/w/a.zip", "./a.zip"})); }

// Each row plays the engine on a fresh report: events first, then the result that closes the scan.
// The counters are compared apart from the lines, so a withdrawn or repeated line must leave the
// counts right as well as the text.
TEST(ObjectReport, LinesOfEventsAndResults) {
  struct Case {
    char const* what;
    // A lambda without captures converts to this plain function pointer, so a row can act only on
    // the report it is passed and carries no state from one row to another.
    void (*scan)(ObjectReport&);
    std::vector<std::string> lines;
    // Both count what the report still holds at the end, not the calls made: a detection told
    // twice is 1, and an error that takes the place of another leaves 1.
    std::size_t detections, errors;
    bool infected;
  } const cases[] = {
      {"clean", [](ObjectReport& r) { r.ResultClean(); }, {"a.zip: OK"}, 0, 0, false},
      {"entries read whole, then the file",
       [](ObjectReport& r) {
         r.Processed("/w/a.zip/one");
         // The file's own event and the clean result speak of the same object, so together they
         // give one "a.zip: OK" line, not two.
         r.Processed("/w/a.zip");
         r.ResultClean();
       },
       {"a.zip/one: OK", "a.zip: OK"},
       0,
       0,
       false},
      {"a detection told twice, printed once, the result adds nothing",
       [](ObjectReport& r) {
         // Both handed names translate to "a.zip", so this call and the next give the same name
         // and the same threat. Repeats are judged after translation; comparing the engine's raw
         // paths would print two lines and count 2.
         r.Found("/w/a.zip/eicar.com", "EICAR-Test-File");
         r.Found("./a.zip/eicar.com", "EICAR-Test-File");
         // The infected result brings a line of its own, "threat FOUND", when no detection was
         // reported, as the next row shows. Here the entry's detection already accounts for it.
         r.ResultInfected();
       },
       {"a.zip/eicar.com: EICAR-Test-File FOUND"},
       1,
       0,
       true},
      {"a result without its event", [](ObjectReport& r) { r.ResultInfected(); }, {"a.zip: threat FOUND"}, 1, 0, true},
      {"an entry left out at a limit: never OK, though the result is clean",
       [](ObjectReport& r) {
         r.Processed("/w/a.zip/small");
         // The same reason reads differently by where it comes from: told of an entry in an event
         // it is "size or object limit", while as the result of the whole file, in the busy row
         // below, it is plain "not processed". The error also keeps the clean result that follows
         // from adding "a.zip: OK".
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
         // Withdraws the OK line of x and puts the error in its place. The result then adds an
         // error under the file's own name, so 1 for the entry and 1 for the file make 2.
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
         // The reason gives the same text under the same name as the event did, so no second line
         // or count is added.
         r.ResultNotProcessed(NP::CanceledByTimeout);
       },
       {"a.zip: ERROR canceled by time-out"},
       0,
       1,
       false},
      {"a scanner that ended after telling the file damaged: the result's error stands alone",
       [](ObjectReport& r) {
         r.Failed("./a.zip", PE::Corrupted);
         // The texts differ here, so matching text alone would leave two errors. The result's
         // error replaces the one an event gave for the file itself; errors of entries stay, as
         // the row of the damaged x shows.
         r.ResultError(PE::SessionProtocolError);
       },
       {"a.zip: ERROR scanner connection failed"},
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
         // An error withdraws an OK line but not a detection: the FOUND line stays first, and the
         // object counts once as a detection and once as an error.
         r.Failed("/w/a.zip/x", PE::Corrupted);
         r.ResultInfected();
       },
       {"a.zip/x: EICAR-Test-File FOUND", "a.zip/x: ERROR corrupted"},
       1,
       1,
       true},
      {"names from elsewhere stay, escaped as vxmtool list escapes them: controls, C1 and bytes that are no UTF-8 "
       "text",
       [](ObjectReport& r) {
         // The path begins with neither handed name, so it is kept whole. The line feed comes out
         // as a backslash and "n", which keeps the report at one line per message.
         r.Failed("/other/evil\nname\x01", PE::SessionProtocolError);
         // Byte e9 followed by a space is not valid UTF-8 and is escaped. The pair c2 9b is valid
         // but encodes the control U+009B, so both its bytes are escaped, as is 1b. The last pair,
         // c3 a9, is a printable letter and passes unchanged.
         r.Failed("/other/caf\xe9 \xc2\x9b\x1b\xc3\xa9", PE::SessionProtocolError);
         // Takes free text instead of an engine reason and puts it under the user's name for the
         // file. It also counts as the result: no Result call is made in this row, yet HasResult
         // must be true.
         r.Failure("no result");
       },
       {"/other/evil\\nname\\x01: ERROR scanner connection failed",
        "/other/caf\\xe9 \\xc2\\x9b\\x1b\xc3\xa9: ERROR scanner connection failed", "a.zip: ERROR no result"},
       0,
       3,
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
    // Holds for the whole table because every row ends with a Result call or with Failure. A new
    // row that ends on an event alone would need an expectation of its own.
    EXPECT_TRUE(r.HasResult());
  }
}

// Content that the scan of a volume set's file did not read: a later volume
// of a set scanned from another file reads OK only when that file is one of
// the run's, an entry continued from a missing volume is an error under
// its own name, and so is a volume scanned as a memory object.  Only the object itself takes the volume form: an entry
// named like it is what the engine said, an error.
TEST(ObjectReport, VolumesOfASetAndEntriesOfAMissingVolume) {
  // The rows below refer to these targets and to the run sets by reference or pointer, so they
  // must outlive the table.
  vxtools::ScanTarget first, other, volume, input;
  first.path = "set/x.arj";
  other.path = "set/y.arj";
  volume.path = "set/x.a02";
  input.path = vxtools::kStandardInputName;
  input.standardInput = true;
  // A copy with the same path, so that only the failure text tells this run from the one in which
  // the first file is readable. Being listed in the run is not enough to cover a volume.
  vxtools::ScanTarget unreadable = first;
  unreadable.failure = "cannot open file: Permission denied";
  vxtools::RunFiles const withFirst({first, volume}), withoutFirst({other, volume}), failedFirst({unreadable, volume});
  std::string const handed = "/w/set/x.a02";
  // The engine names the first file without a directory. The report puts the volume's own
  // directory in front, so "x.arj" told of "set/x.a02" is looked up and printed as "set/x.arj".
  std::string const ofSet = handed + " (a volume of the set scanned from x.arj)";
  struct Case {
    char const* what;
    vxtools::ScanTarget const& target;
    // Null for an object scanned from memory; the rows that use it expect an error.
    vxtools::RunFiles const* run;
    std::string reported;  // the object of the not-processed event
    // The volume form is recognized only together with NP::NotProcessed. With NP::Encrypted the
    // suffix stays part of the name, and the handed path is then not translated either, since the
    // text after it does not start with a slash.
    AvEngine::ObjectNotProcessedReason::Type reason;
    bool threatInVolume;
    std::vector<std::string> lines;
    std::size_t errors;
  } const cases[] = {
      {"the first file in the run",
       volume,
       &withFirst,
       ofSet,
       NP::NotProcessed,
       false,
       {"set/x.a02: OK (a volume of the set scanned from set/x.arj)"},
       0},
      {"the first file not in the run",
       volume,
       &withoutFirst,
       ofSet,
       NP::NotProcessed,
       false,
       {"set/x.a02: ERROR not processed: a volume of the set scanned from set/x.arj"},
       1},
      {"the first file in the run but unreadable",
       volume,
       &failedFirst,
       ofSet,
       NP::NotProcessed,
       false,
       {"set/x.a02: ERROR not processed: a volume of the set scanned from set/x.arj"},
       1},
      {"standard input: its set lies elsewhere",
       input,
       &withFirst,
       "/tmp/in (a volume of the set scanned from x.arj)",
       NP::NotProcessed,
       false,
       {"stdin: ERROR not processed: a volume of the set scanned from x.arj"},
       1},
      {"a threat in the volume's own bytes",
       volume,
       &withFirst,
       ofSet,
       NP::NotProcessed,
       true,
       {"set/x.a02: EICAR-Test-File FOUND"},
       0},
      {"a threat in a volume not covered",
       volume,
       &withoutFirst,
       ofSet,
       NP::NotProcessed,
       true,
       {"set/x.a02: ERROR not processed: a volume of the set scanned from set/x.arj",
        "set/x.a02: EICAR-Test-File FOUND"},
       1},
      {"an entry continued from a missing volume",
       volume,
       &withFirst,
       handed + "/big.bin (continued from a missing volume)",
       NP::NotProcessed,
       false,
       {"set/x.a02/big.bin: ERROR not processed: continued from a missing volume"},
       1},
      {"an entry named like a volume",
       volume,
       &withFirst,
       handed + "/e (a volume of the set scanned from x.arj)",
       NP::NotProcessed,
       false,
       {"set/x.a02/e (a volume of the set scanned from x.arj): ERROR not processed: size or object limit"},
       1},
      {"a first file with a directory",
       volume,
       &withFirst,
       handed + " (a volume of the set scanned from ../set/x.arj)",
       NP::NotProcessed,
       false,
       {handed + " (a volume of the set scanned from ../set/x.arj): ERROR not processed: size or object limit"},
       1},
      {"another reason", volume, &withFirst, ofSet, NP::Encrypted, false, {ofSet + ": ERROR encrypted"}, 1},
      // A memory object has no directory in which to find the other
      // volumes: its set is not read, whatever the run holds.
      {"a volume scanned as a memory object",
       volume,
       nullptr,
       handed + " (a volume set is not read from a memory object)",
       NP::NotProcessed,
       false,
       {"set/x.a02: ERROR not processed: a volume set is not read from a memory object"},
       1},
      {"a threat in a volume scanned as a memory object",
       volume,
       nullptr,
       handed + " (a volume set is not read from a memory object)",
       NP::NotProcessed,
       true,
       {"set/x.a02: ERROR not processed: a volume set is not read from a memory object",
        "set/x.a02: EICAR-Test-File FOUND"},
       1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // The name handed over must be the one that the row's reported object begins with, or the
    // event would be taken for some other object.
    std::vector<std::string> handedNames{c.target.standardInput ? "/tmp/in" : handed};
    ObjectReport r(c.target, handedNames, c.run);
    // Comes ahead of the detection, which fixes the order of the lines: for a volume that is not
    // covered, ERROR stands before FOUND. For a covered one, the OK line made here is withdrawn
    // once the threat is found in it.
    r.NotProcessed(c.reported.c_str(), c.reason);
    if (c.threatInVolume) {
      r.Found(handedNames.front().c_str(), "EICAR-Test-File");
      r.ResultInfected();
    } else {
      // Adds no line in these rows: a covered volume already has its OK line with the note, and an
      // error rules out a plain OK.
      r.ResultClean();
    }
    EXPECT_EQ(Text(r), c.lines);
    EXPECT_EQ(r.Errors(), c.errors);
  }
}

// An object told about a second time keeps the lines it had, whether it
// comes again at once or after 65 535 other entries: the others stay in
// their order between what was said before and what is said after.
TEST(ObjectReport, AnObjectToldAgainAfterManyOthersKeepsItsLines) {
  using Tell = void (*)(ObjectReport&);
  struct Case {
    char const* what;
    Tell first, second;               // about a.zip/x (or the file itself); nullptr: nothing
    std::vector<std::string> before;  // the lines of the object ahead of the others
    std::vector<std::string> after;   // and after them
    std::size_t detections, errors;
  } const cases[] = {
      {"OK twice",
       [](ObjectReport& r) { r.Processed("/w/a.zip/x"); },
       [](ObjectReport& r) { r.Processed("./a.zip/x"); },
       {"a.zip/x: OK"},
       {},
       0,
       0},
      {"OK, then an error: the OK line goes",
       [](ObjectReport& r) { r.Processed("/w/a.zip/x"); },
       [](ObjectReport& r) { r.Failed("/w/a.zip/x", PE::Corrupted); },
       {},
       {"a.zip/x: ERROR corrupted"},
       0,
       1},
      {"an error, then OK",
       [](ObjectReport& r) { r.Failed("/w/a.zip/x", PE::Corrupted); },
       [](ObjectReport& r) { r.Processed("/w/a.zip/x"); },
       {"a.zip/x: ERROR corrupted"},
       {},
       0,
       1},
      {"the same error twice",
       [](ObjectReport& r) { r.Failed("/w/a.zip/x", PE::Corrupted); },
       [](ObjectReport& r) { r.Failed("./a.zip/x", PE::Corrupted); },
       {"a.zip/x: ERROR corrupted"},
       {},
       0,
       1},
      {"two errors",
       [](ObjectReport& r) { r.Failed("/w/a.zip/x", PE::Corrupted); },
       [](ObjectReport& r) { r.NotProcessed("/w/a.zip/x", NP::NestingLimit); },
       {"a.zip/x: ERROR corrupted"},
       {"a.zip/x: ERROR not processed: nesting limit"},
       0,
       2},
      {"the same detection twice",
       [](ObjectReport& r) { r.Found("/w/a.zip/x", "EICAR-Test-File"); },
       [](ObjectReport& r) { r.Found("./a.zip/x", "EICAR-Test-File"); },
       {"a.zip/x: EICAR-Test-File FOUND"},
       {},
       1,
       0},
      {"an entry after the others",
       nullptr,
       [](ObjectReport& r) { r.Processed("/w/a.zip/x"); },
       {},
       {"a.zip/x: OK"},
       0,
       0},
      {"the file's error, then the result's: the result's takes its place",
       [](ObjectReport& r) { r.Failed("/w/a.zip", PE::Corrupted); },
       [](ObjectReport& r) { r.ResultError(PE::SessionProtocolError); },
       {"a.zip: ERROR scanner connection failed"},
       {},
       0,
       1},
  };
  // With no others between, the expected lines are simply those before followed by those after, so
  // one table serves both distances and the outcome must not depend on how far apart the two
  // events are.
  for (std::size_t const others : {std::size_t{0}, std::size_t{65535}}) {
    for (Case const& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " with " + std::to_string(others) + " others between");
      ObjectReport r = Zip();
      if (c.first) c.first(r);
      // These are the lines that remain at the end, not those present after the first event. For
      // an OK followed by an error the list is empty: the OK line goes, the others move up, and
      // the error comes last.
      std::vector<std::string> expected = c.before;
      for (std::size_t i = 0; i < others; ++i) {
        std::string const entry = "e" + std::to_string(i);
        // The temporary string lives until the end of this statement, so the pointer is valid only
        // during the call.
        r.Processed(("/w/a.zip/" + entry).c_str());
        expected.push_back("a.zip/" + entry + ": OK");
      }
      c.second(r);
      expected.insert(expected.end(), c.after.begin(), c.after.end());
      std::vector<std::string> const got = Text(r);
      // Must stop the test on a difference: the comparison below walks the expected lines for as
      // many steps as there are lines in the report and would run past their end if they were
      // fewer.
      ASSERT_EQ(got.size(), expected.size());
      auto const differ = std::mismatch(got.begin(), got.end(), expected.begin());
      // The message is built only on failure, when both iterators point at a differing line; on
      // success they are at the end and are not dereferenced. Naming the first difference also
      // avoids printing two lists of more than 65,000 lines.
      EXPECT_TRUE(differ.first == got.end())
          << "line " << (differ.first - got.begin()) << ": " << *differ.first << ", not " << *differ.second;
      EXPECT_EQ(r.Detections(), c.detections);
      EXPECT_EQ(r.Errors(), c.errors);
    }
  }
}

// Adds four reports to one total and checks the exit status as it grows: 0 with nothing wrong, 2
// once something failed, 1 once a threat was found.
TEST(ObjectReport, TotalsAndTheExitStatus) {
  vxtools::ScanTotals t;
  EXPECT_EQ(t.Status(), 0);
  ObjectReport clean = Zip();
  clean.Handed(100);
  clean.ResultClean();
  t.Add(clean);
  EXPECT_EQ(t.Status(), 0);
  // With no handed names there is nothing to translate. The report holds only its failure, which
  // adds an error to the totals but neither a file nor bytes.
  ObjectReport unread(ObjectNames("/d/locked", {}));
  unread.Failure("cannot open directory: Permission denied");  // never handed to the engine
  t.Add(unread);
  EXPECT_EQ(t.Status(), 2);
  ObjectReport found = Zip();
  found.Handed(50);
  found.Found("/w/a.zip/e", "EICAR-Test-File");
  found.ResultInfected();
  t.Add(found);
  // The earlier error is still in the totals, so this shows precedence and not just the latest
  // report's state.
  EXPECT_EQ(t.Status(), 1) << "found wins over failed";
  // Handed to the engine, but its time-out ended the scan: an error, not a
  // file scanned, and its data not counted.
  ObjectReport cut = Zip();
  // The size is announced before the outcome is known, so whether it counts can be decided only by
  // the result that follows.
  cut.Handed(70);
  cut.ResultNotProcessed(NP::CanceledByTimeout);
  t.Add(cut);
  EXPECT_EQ(t.files, 2u);
  // 100 from the clean file and 50 from the infected one; the 70 of the scan cut short are left
  // out.
  EXPECT_EQ(t.bytes, 150u);
  EXPECT_EQ(t.infected, 1u);
  EXPECT_EQ(t.detections, 1u);
  // The unreadable directory and the scan cut short give one each; the detection is not an error.
  EXPECT_EQ(t.errors, 2u);
}

}  // namespace
