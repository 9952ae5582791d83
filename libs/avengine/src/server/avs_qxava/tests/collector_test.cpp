// The actions collector: sequences of statuses and answers against the
// summary they must give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avs_qxava/actions_collector.h"

namespace {

using AvEngine::ActionsSummary;
using AvEngine::Server::ActionsCollector;

// An 'E' step hands a and b to Event; any other kind hands only a to Action, and b is then a
// filler. The field a is 64 bits wide because an answer may carry bits above the low 32, as
// 0x100000000 does; for an event it is cut to unsigned.
struct Step {
  char kind;  // 'E' event (status, level), 'A' action (value)
  unsigned long long a;
  unsigned b;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  int threat, cured;
};

// Writes each entry as {threat,cured,level}, the newest last, so that a whole stack compares as
// one string: {1,1,1}{0,1,1} is two entries at level 1, of which the later is no longer a threat.
std::string Stack(const ActionsCollector& c) {
  std::string s;
  for (const auto& e : c.Entries())
    s += "{" + std::to_string(e.summary.threat) + "," + std::to_string(e.summary.cured) + "," +
         std::to_string(e.level) + "}";
  return s;
}

void Apply(ActionsCollector& c, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (s.kind == 'E') c.Event(static_cast<unsigned>(s.a), s.b);
    else c.Action(s.a);
  }
}

// Each row adds to the one idea it is named after. Status 2 gives threat 1 and cured 1, answer 2
// lowers cured to 0, and status 9 then brings the pair to 0 and 1; without that report it stays at
// 1 and 0.
TEST(ActionsCollector, SequencesGiveTheirSummary) {
  const Case cases[] = {
      {"new collector", {}, 0, 1},
      {"disinfect asked and reported", {{'E', 2, 0}, {'A', 2, 0}, {'E', 9, 0}}, 0, 1},
      {"disinfect asked, not reported", {{'E', 2, 0}, {'A', 2, 0}}, 1, 0},
      {"disinfect asked, status 10 ignored", {{'E', 2, 0}, {'A', 2, 0}, {'E', 10, 0}}, 1, 0},
      {"skip", {{'E', 2, 0}, {'A', 1, 0}}, 0, 1},
      {"answer 0", {{'E', 2, 0}, {'A', 0, 0}}, 0, 1},
      {"delete reported", {{'E', 2, 0}, {'A', 4, 0}, {'E', 11, 0}}, 0, 1},
      {"delete asked only", {{'E', 2, 0}, {'A', 4, 0}}, 1, 1},
      {"skip and disinfect", {{'E', 2, 0}, {'A', 3, 0}}, 0, 0},
      {"nested cure then archive fold", {{'E', 2, 1}, {'E', 4, 1}, {'A', 2, 0}, {'E', 28, 1}, {'E', 5, 1}}, 1, 1},
      {"only upper 64-bit answer bits", {{'E', 2, 0}, {'A', 0x100000000ull, 0}}, 1, 1},
      {"empty stack ignores everything", {{'E', 9, 0}, {'E', 11, 0}, {'A', 0, 0}, {'E', 12, 0}, {'E', 33, 0}}, 0, 1},
  };
  for (const Case& c : cases) {
    ActionsCollector col;
    Apply(col, c.steps);
    ActionsSummary& r = col;
    EXPECT_EQ(r.threat, c.threat) << c.name;
    EXPECT_EQ(r.cured, c.cured) << c.name;
    // Converting twice checks that reading the summary leaves the collector's answer as it was.
    ActionsSummary& again = col;
    EXPECT_EQ(again.threat, c.threat) << c.name << " (second conversion)";
    EXPECT_EQ(again.cured, c.cured) << c.name << " (second conversion)";
  }
}

// Compares the stack itself, since stacks of different shape can share a summary. In the archive
// row, status 5 at level 1 turns {1,1,1}{0,1,1} into {1,1,0}: one entry, one level further out,
// still a threat because one of the two was.
TEST(ActionsCollector, StackShapes) {
  struct Shape {
    const char* name;
    std::vector<Step> steps;
    const char* stack;
  } cases[] = {
      {"two detections at one level", {{'E', 2, 1}, {'E', 4, 1}}, "{1,1,1}{1,1,1}"},
      {"cure marks the newest", {{'E', 2, 1}, {'E', 4, 1}, {'A', 2, 0}, {'E', 28, 1}}, "{1,1,1}{0,1,1}"},
      {"archive folds one level out", {{'E', 2, 1}, {'E', 4, 1}, {'A', 2, 0}, {'E', 28, 1}, {'E', 5, 1}}, "{1,1,0}"},
      {"archive at level 0 stays at 0", {{'E', 2, 0}, {'E', 6, 0}}, "{1,1,0}"},
      {"delete merges nested into level 0", {{'E', 2, 0}, {'E', 2, 1}, {'E', 11, 0}}, "{1,1,0}"},
      {"delete of the only entry", {{'E', 2, 0}, {'E', 11, 0}}, "{0,1,0}"},
      {"delete deeper than the stack", {{'E', 2, 1}, {'E', 11, 2}}, "{1,1,1}"},
      {"detection folds levels above", {{'E', 2, 1}, {'E', 2, 2}, {'A', 2, 0}, {'E', 2, 1}}, "{1,0,1}{1,1,1}"},
      {"statuses 12 and 33 ignored", {{'E', 2, 0}, {'E', 12, 0}, {'E', 33, 0}}, "{1,1,0}"},
  };
  for (const Shape& s : cases) {
    ActionsCollector col;
    Apply(col, s.steps);
    EXPECT_EQ(Stack(col), s.stack) << s.name;
  }
}

TEST(ActionsCollector, ResetForgetsTheScan) {
  ActionsCollector col;
  col.Event(2, 0);
  ActionsSummary& r = col;
  EXPECT_EQ(r.threat, 1);
  col.Reset();
  EXPECT_TRUE(col.Entries().empty());
  // Converted anew after the reset: an empty stack must read as threat 0, cured 1, just like a new
  // collector.
  ActionsSummary& fresh = col;
  EXPECT_EQ(fresh.threat, 0);
  EXPECT_EQ(fresh.cured, 1);
}

}  // namespace
