// Compiled into every test program (vx_add_test).  A program asked only for
// the names of its tests (--gtest_list_tests, as CTest's discovery asks
// every program before it runs any test) runs no test, so the leak check
// that LeakSanitizer makes at its exit, a scan of all the sanitizers' data
// of the program for pointers, finds nothing worth the time: it is turned
// off for that run.  Every run of a test keeps it.
#include <gtest/gtest.h>

// LeakSanitizer asks this before its check at exit; a program without the
// sanitizer never calls it.
extern "C" int __lsan_is_turned_off() { return GTEST_FLAG_GET(list_tests) ? 1 : 0; }
