// The directive format of the engine's scripted mode: what parses into
// which steps and load directives, and what is refused with its line.
#include <gtest/gtest.h>

#include <string>

#include "script.h"

namespace {

using namespace vxengine::script;

const std::string kMagic = "#!vxengine-script\n";

// The line end belongs to the match: LF and CRLF both pass, while the same text with nothing after
// it, or with a space or newline before it, is not a script.
TEST(ScriptParse, MagicLineIsExactAndFirst) {
  struct Case {
    std::string text;
    bool script;
  } cases[] = {
      {"#!vxengine-script\n", true},
      {"#!vxengine-script\r\nstatus OK\n", true},
      {"#!vxengine-script", false},
      {"#!vxengine-scripts\n", false},
      {" #!vxengine-script\n", false},
      {"\n#!vxengine-script\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsScript(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.script) << c.text;
  }
}

// One text uses each kind of step, and the checks follow the order of its lines.
TEST(ScriptParse, StepsCarryTheirOptions) {
  Script s;
  std::string error;
  ASSERT_TRUE(Parse(kMagic +
                        "# a comment\n\n"
                        "status INFECTED entry=a/b.exe level=2 detect=Trojan.X type=1 danger=15 certainty=2 reason=0\n"
                        "status OBJSTATUS_NOTPROCESSED reason=7 name=whole\n"
                        "status 33\n"
                        "begin entry=x\n"
                        "tick 5 sleep=10\n"
                        "ask disinfect offer=0x405\n"
                        "ask qb id=0xf0c01\n"
                        "mask 0x11\n"
                        "fail 0x800000C5\n"
                        "wait go.flag\n",
                    &s, &error))
      << error;
  // Fatal, because the checks below index up to steps[9]; the comment and the blank line must not
  // produce steps.
  ASSERT_EQ(s.steps.size(), 10u);
  const Step& a = s.steps[0];
  EXPECT_EQ(a.op, Op::Status);
  // INFECTED is turned into its number.
  EXPECT_EQ(a.status, 2u);
  EXPECT_TRUE(a.hasEntry);
  EXPECT_EQ(a.entry, "a/b.exe");
  EXPECT_EQ(a.level, 2u);
  EXPECT_EQ(a.detect, "Trojan.X");
  EXPECT_EQ(a.danger, 15u);
  EXPECT_EQ(a.certainty, 2u);
  EXPECT_EQ(a.line, 4u);
  // The OBJSTATUS_ prefix is optional: this status was written with it, the first one without.
  EXPECT_EQ(s.steps[1].status, 17u);
  EXPECT_EQ(s.steps[1].reason, 7u);
  EXPECT_TRUE(s.steps[1].hasName);
  // A bare number is taken as the status itself.
  EXPECT_EQ(s.steps[2].status, 33u);
  EXPECT_EQ(s.steps[3].op, Op::Begin);
  // No level= was given for this entry, so this is the default.
  EXPECT_EQ(s.steps[3].level, 1u);
  EXPECT_EQ(s.steps[4].count, 5u);
  EXPECT_EQ(s.steps[4].sleepMs, 10u);
  // The ask keyword selects the request code, while offer= goes to value.
  EXPECT_EQ(s.steps[5].request, 0xF0800u);
  EXPECT_EQ(s.steps[5].value, 0x405u);
  EXPECT_EQ(s.steps[6].request, 0xF0C01u);
  EXPECT_EQ(s.steps[7].value, 0x11u);
  EXPECT_EQ(s.steps[8].op, Op::Fail);
  // Here fail is followed directly by a code and becomes a step; followed by the name of a load
  // call it becomes a load directive instead.
  EXPECT_EQ(s.steps[8].value, 0x800000C5u);
  EXPECT_EQ(s.steps[9].op, Op::Wait);
  EXPECT_EQ(s.steps[9].name, "go.flag");
}

TEST(ScriptParse, LoadDirectives) {
  Script s;
  std::string error;
  ASSERT_TRUE(Parse(kMagic +
                        "fail SetSettings 0x80000040\nfail CreateSession 0x80000069\nfail Update 0x80000041 type=8\n"
                        "fail SetState 0x800000C2\nlimit depth=3 total=1000 objects=7\n",
                    &s, &error))
      << error;
  // Named failures and limits go to s.load and leave the list of steps empty.
  EXPECT_TRUE(s.steps.empty());
  const LoadDirectives& d = s.load;
  EXPECT_TRUE(d.failSetSettings && d.failCreateSession && d.failSetState && d.failUpdate8);
  // type=8 must set only its own flag, since the two update types are kept apart.
  EXPECT_FALSE(d.failUpdate4);
  EXPECT_EQ(d.setSettingsCode, 0x80000040u);
  EXPECT_EQ(d.createSessionCode, 0x80000069u);
  EXPECT_EQ(d.update8Code, 0x80000041u);
  EXPECT_EQ(d.setStateCode, 0x800000C2u);
  EXPECT_EQ(d.depth, 3u);
  EXPECT_EQ(d.total, 1000u);
  EXPECT_EQ(d.objects, 7u);
}

// Each body breaks one rule, several just past a bound: level 65, tick 100001, sleep 10001. The
// level 0x1ffffffff needs 33 bits and must be refused rather than cut to fit.
TEST(ScriptParse, MistakesAreRefusedWithTheirLine) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"status\n", "line 2: status needs a status name or number"},
      {"status NOSUCH\n", "line 2: status needs a status name or number"},
      {"status OK level=65\n", "line 2: bad level"},
      {"status OK level=0x1ffffffff\n", "line 2: bad level"},
      {"status OK name=a entry=b\n", "line 2: name= and entry= exclude each other"},
      {"status OK color=red\n", "line 2: unknown option 'color'"},
      {"status OK danger\n", "line 2: expected key=value, got 'danger'"},
      {"\nbegin\n", "line 3: begin needs name= or entry="},
      {"tick 100001\n", "line 2: tick needs a count up to 100000"},
      {"tick 1 sleep=10001\n", "line 2: sleep is at most 10000 ms"},
      {"ask nothing\n", "line 2: ask needs disinfect or qb"},
      {"ask qb id=5\n", "line 2: qb id is 0xf0c00 or 0xf0c01"},
      {"mask\n", "line 2: mask needs one number"},
      {"fail SetSettings 5\n", "line 2: a failure code has its top bit set"},
      {"fail Update 0x80000040 type=5\n", "line 2: Update takes type=4 or type=8"},
      {"fail Nothing 0x80000040\n", "line 2: fail names SetSettings, CreateSession, Update or SetState"},
      {"limit depth=0\n", "line 2: bad limit"},
      {"whatever\n", "line 2: unknown directive 'whatever'"},
      {"wait\n", "line 2: wait takes a plain file name"},
      {"wait ../go\n", "line 2: wait takes a plain file name"},
      {"wait ..\n", "line 2: wait takes a plain file name"},
      {"wait a b\n", "line 2: wait takes a plain file name"},
      {"status OK detect=" + std::string(1025, 'x') + "\n", "line 2: token too long"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so no message or step is left over from the one before.
    Script s;
    std::string error;
    EXPECT_FALSE(Parse(kMagic + c.body, &s, &error)) << c.body;
    EXPECT_EQ(error, c.error) << c.body;
  }
}

TEST(ScriptParse, TextBounds) {
  Script s;
  // Shared by all the calls below, so the exact comparisons also need a failing Parse to replace
  // the earlier message.
  std::string error;
  std::string many = kMagic;
  // The <= writes kMaxSteps + 1 directives, one too many. Each adds ten bytes, so a much larger
  // kMaxSteps could run into the text limit instead.
  for (size_t i = 0; i <= kMaxSteps; ++i) many += "status OK\n";
  EXPECT_FALSE(Parse(many, &s, &error));
  // Only part of the message is matched, which keeps the check independent of the value of
  // kMaxSteps.
  EXPECT_NE(error.find("too many directives"), std::string::npos) << error;
  // The filler alone is kMaxText long, so the magic line pushes the total 18 bytes over; being one
  // long comment, it has no bad directive to be refused for.
  EXPECT_FALSE(Parse(kMagic + std::string(kMaxText, '#'), &s, &error));
  EXPECT_EQ(error, "script longer than 64 KiB");
  // The length 11 is given because a string built from the bare literal would end at the NUL and
  // leave a plain "status OK".
  EXPECT_FALSE(Parse(kMagic + std::string("status OK\0\n", 11), &s, &error));
  // Parse checks for the magic line itself and does not rely on the caller having asked IsScript
  // first.
  EXPECT_FALSE(Parse("status OK\n", &s, &error));
  EXPECT_EQ(error, "line 1: not the magic line");
}

}  // namespace
