/*
 * Checks the text and the short ids that errors produce from a reference-counted context holding
 * name, subsystem, code, description, file, line and an optional cause. TestError fills in those
 * fields freely, so formatting can be tested without provoking real failures. Further tests follow
 * the context through cause chains, copies and assignment, where it has to outlive the error that
 * created it.
 */
#include "cctool/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cctool/threading/LocalMutex.h"

namespace {

using cctool::Error;

// Raises an error with every context field chosen by the test.
class TestError : public Error {
 public:
  TestError(const char* name, uint16_t subsystem, uint32_t code, const std::string& d, const char* file,
            unsigned long line, const Error* cause = nullptr)
      : Error(name, subsystem, code, d, file, line, cause) {}
};

TEST(ErrorTest, ErrorWithoutContext) {
  Error e;
  EXPECT_STREQ(e.what(), "Unspecified error without context.");
  EXPECT_EQ(e.MakeEnhancedDescription(), "Unspecified error without context.");
  // With no context there are no numbers to add, so the id is the bare prefix.
  EXPECT_EQ(e.MakeKnowledgeBaseId(), "B");
}

TEST(ErrorTest, DescriptionOfOneContext) {
  struct Case {
    const char* name;
    uint16_t subsystem;
    uint32_t code;
    const char* description;
    const char* file;
    unsigned long line;
    const char* expected;
  } const cases[] = {
      {nullptr, 0, 0, "", "rec.cpp", 885, "Error occured at rec.cpp(885). Subsystem: 0x0. Code: 0x0."},
      {"E", 16, 255, "", "f", 10, "E occured at f(10). Subsystem: 0x10. Code: 0xff."},
      {"E", 0xffff, 0xdeadbeef, "bad things", "g.cpp", 4294967295UL,
       "E occured at g.cpp(4294967295). Subsystem: 0xffff. Code: 0xdeadbeef. Description: bad things."},
  };
  for (const auto& c : cases) {
    TestError e(c.name, c.subsystem, c.code, c.description, c.file, c.line);
    EXPECT_STREQ(e.what(), c.expected);
    // Old contents show that the description replaces the string and is not appended to it.
    std::string out = "junk";
    Error::WriteDescription(e.Context(), out);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(ErrorTest, IncompatibleVersionErrorDescribesItselfAsError) {
  try {
    throw cctool::Serialization::IncompatibleVersionError("records.cpp", 885, nullptr);
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Error occured at records.cpp(885). Subsystem: 0x0. Code: 0x0.");
    EXPECT_EQ(e.MakeKnowledgeBaseId(), "B0X0X");
  }
}

TEST(ErrorTest, CauseChainOutlivesTheCausingErrors) {
  // Declared outside the block so that inner and middle are destroyed before the checks. The chain
  // must therefore hold on to their contexts, not point to the error objects.
  std::unique_ptr<Error> outer;
  {
    TestError inner("Inner", 3, 4, "", "i.cpp", 2);
    TestError middle("Middle", 1, 2, "m", "m.cpp", 5, &inner);
    outer = std::make_unique<TestError>("Outer", 7, 9, "", "o.cpp", 1, &middle);
  }
  EXPECT_STREQ(outer->what(), "Outer occured at o.cpp(1). Subsystem: 0x7. Code: 0x9.");
  EXPECT_EQ(outer->MakeEnhancedDescription(),
            "Outer occured at o.cpp(1). Subsystem: 0x7. Code: 0x9."
            "\n\tMiddle occured at m.cpp(5). Subsystem: 0x1. Code: 0x2. Description: m."
            "\n\tInner occured at i.cpp(2). Subsystem: 0x3. Code: 0x4.");
  // Each level adds its subsystem and code, each followed by X, from the outermost error inwards:
  // 7 and 9, then 1 and 2, then 3 and 4.
  EXPECT_EQ(outer->MakeKnowledgeBaseId(), "B7X9X1X2X3X4X");
}

TEST(ErrorTest, CauseWithoutContextIsIgnored) {
  Error none;
  TestError e("E", 1, 1, "", "f", 1, &none);
  EXPECT_EQ(e.MakeKnowledgeBaseId(), "B1X1X");
  // A cause that carries no context leaves the link null, as if none had been given.
  EXPECT_EQ(e.Context()->cause, nullptr);
}

TEST(ErrorTest, WhatIsComposedOnceAndCopiesShareTheContext) {
  auto e = std::make_unique<TestError>("E", 0, 1, "d", "f", 3);
  const char* first = e->what();
  // Equal pointers, not just equal text: a second call must return the string already built.
  EXPECT_EQ(first, e->what());
  Error copy(*e);
  Error assigned;
  assigned = *e;
  EXPECT_EQ(copy.Context(), e->Context());
  // One context is shared by e, copy and assigned. Destroying e below lowers the count to 2 and
  // must leave the text readable through the others.
  EXPECT_EQ(e->Context()->refcount, 3u);
  e.reset();
  EXPECT_EQ(copy.Context()->refcount, 2u);
  EXPECT_STREQ(copy.what(), "E occured at f(3). Subsystem: 0x0. Code: 0x1. Description: d.");
  EXPECT_STREQ(assigned.what(), copy.what());
  assigned = assigned;  // self-assignment keeps the context
  EXPECT_EQ(copy.Context()->refcount, 2u);
}

// The numbers 28 and 37 are those passed by the LocalMutex constructor and by Lock. They are fixed
// identifiers, so they must not be updated when code in that source moves.
TEST(ErrorTest, MutexErrorNamesItsOperationByLine) {
  struct Case {
    uint32_t code;
    unsigned long line;
    const char* what;
    const char* kb;
  } const cases[] = {
      {3, 28,
       "cctool::threading::MutexError occured at cctool/src/threading/unix/LocalMutex(28). Subsystem: 0x0. Code: 0x3.",
       "B0X3X"},
      {0, 37,
       "cctool::threading::MutexError occured at cctool/src/threading/unix/LocalMutex(37). Subsystem: 0x0. Code: 0x0.",
       "B0X0X"},
  };
  for (const auto& c : cases) {
    cctool::threading::MutexError e(c.code, c.line);
    EXPECT_STREQ(e.what(), c.what);
    EXPECT_EQ(e.MakeKnowledgeBaseId(), c.kb);
  }
}

}  // namespace
