#include "common_files/exception.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "system_text.h"

namespace {

using CommonFiles::Exception;
using CommonFiles::SystemException;

TEST(ExceptionTest, SystemExceptionExtendsMessageWithErrorTextAndNumber) {
  SystemException e("Can`t fork", 11, "f()", "file", 3, {});
  EXPECT_EQ(e.message(), "Can`t fork:" + system_text(11) + ":11");
  EXPECT_EQ(e.error(), 11);
  EXPECT_EQ(e.error_text(), system_text(11));
}

TEST(ExceptionTest, IpcExceptionIsASystemException) {
  try {
    throw CommonFiles::Ipc::Exception("pthread_mutex_lock failed", 35, "g()", "common_files/ipc/ipc", 193, {});
  } catch (const SystemException& e) {
    EXPECT_EQ(e.message(), "pthread_mutex_lock failed:" + system_text(35) + ":35");
    EXPECT_EQ(e.line(), 193);
    return;
  }
  FAIL() << "not caught as SystemException";
}

TEST(ExceptionTest, PlainExceptionKeepsMessage) {
  Exception e("Guard is not locked", "f()", "x", 1, {});
  EXPECT_EQ(e.message(), "Guard is not locked");
}

TEST(ExceptionTest, ReportListsEveryAddressInBrackets) {
  std::vector<void*> bt = {reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(0xabc),
                           reinterpret_cast<void*>(0xdeadbeefUL)};
  Exception e("msg", "void f(int)", "src/a.cpp", 42, bt);
  EXPECT_STREQ(e.what(), "Exception() msg  void f(int) at src/a.cpp:42 Backtrace: [0x10] [0xabc] [0xdeadbeef] ");
}

TEST(ExceptionTest, ReportOfEmptyBacktraceEndsAfterLabel) {
  SystemException e("m", 2, "h()", "b", 7, {});
  EXPECT_EQ(std::string(e.what()), "Exception() m:" + system_text(2) + ":2  h() at b:7 Backtrace: ");
}

TEST(ExceptionTest, WhatIsComposedOnceAndKeepsItsPointer) {
  Exception e("m", "f()", "a", 1, {reinterpret_cast<void*>(0x1)});
  const char* first = e.what();
  std::string copy = first;
  const char* second = e.what();
  EXPECT_EQ(first, second);
  EXPECT_EQ(copy, second);
  // A copy is deep and composes the same text.
  Exception other(e);
  EXPECT_STREQ(other.what(), copy.c_str());
  EXPECT_NE(other.what(), first);
}

// Captures a backtrace under `n` frames of its own.  Each level is a real
// frame at every optimisation level: the function is never inlined or cloned,
// and the barrier after the call keeps the recursion from becoming a loop or
// a tail call.
[[gnu::noinline, gnu::noclone]] int depth_then_capture(int n, std::vector<void*>& out) {
  if (n == 0) {
    out = CommonFiles::capture_backtrace();
    return 0;
  }
  int r = depth_then_capture(n - 1, out);
  asm volatile("" ::: "memory");
  return r + 1;
}

TEST(ExceptionTest, BacktraceHoldsAtMostTwentyFrames) {
  std::vector<void*> shallow = CommonFiles::capture_backtrace();
  ASSERT_FALSE(shallow.empty());
  EXPECT_LE(shallow.size(), 20u);
  for (void* p : shallow) EXPECT_NE(p, nullptr);

  // Forty levels make a chain longer than the limit: the backtrace is cut
  // to the twenty innermost frames.  Past the few frames of the capture
  // itself (and of a sanitizer's interceptor), every kept frame is the same
  // return address inside the recursion, the outermost kept one included.
  volatile int depth = 40;  // not a constant the optimiser could unroll
  std::vector<void*> deep;
  EXPECT_EQ(depth_then_capture(depth, deep), 40);
  ASSERT_EQ(deep.size(), 20u);
  const auto in_recursion = std::count(deep.begin(), deep.end(), deep.back());
  EXPECT_GE(in_recursion, 16) << "the kept frames are not the innermost ones";
}

}  // namespace
