// The checked standard output of the tools: the cause is that of the write
// that failed, whatever calls came since; the status fails; a standard
// output that was closed and never written is no failure.  Each case runs in
// a forked child whose standard output and error are the case's.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "common_files/util/standard_output.h"
#include "vxtest/command.h"
#include "vxtest/temp_dir.h"

namespace {

namespace Out = CommonFiles::Util::StandardOutput;

struct OutputCase {
  const char* name;
  const char* output;         // the file standard output writes to; null: closed
  std::function<int()> body;  // the child's exit status
  int status;                 // expected
  std::string error;          // expected on standard error
};

// A call that sets errno to something else than the failed write's cause.
void SetAnotherErrno() {
  errno = 0;
  EXPECT_LT(::open("/nonexistent/file", O_RDONLY), 0);
}

TEST(StandardOutput, TheFirstFailureIsSaidWithItsOwnCauseAndFailsTheStatus) {
  const std::string full = "tool: standard output: " + std::string(std::strerror(ENOSPC)) + "\n";
  const OutputCase cases[] = {
      {"a flush that fails, then other calls", "/dev/full",
       [] {
         Out::Print("%s\n", "a line");
         const bool flushed = Out::Flush();
         SetAnotherErrno();
         return flushed ? 90 : Out::Finish("tool", 0, 3);
       },
       3, full},
      {"a write after a failure fails at once", "/dev/full",
       [] {
         Out::Put("x");
         Out::Flush();
         SetAnotherErrno();
         const bool later = Out::Print("more");
         return later ? 91 : Out::Finish("tool", 0, 3);
       },
       3, full},
      {"a failure at the final flush keeps a worse status", "/dev/full",
       [] {
         Out::Put("only buffered");
         return Out::Finish("tool", 5, 3);
       },
       5, full},
      {"a file that takes the output", "/dev/null",
       [] {
         Out::Print("%d lines\n", 2);
         return Out::Finish("tool", 0, 3);
       },
       0, ""},
      {"closed and never written", nullptr, [] { return Out::Finish("tool", 0, 3); }, 0, ""},
      {"closed and written", nullptr,
       [] {
         Out::Put("lost\n");
         return Out::Finish("tool", 0, 3);
       },
       3, "tool: standard output: " + std::string(std::strerror(EBADF)) + "\n"},
  };
  vxtest::TempDir dir;
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = dir.file("err");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int o = c.output ? ::open(c.output, O_WRONLY) : -1;
      if (e < 0 || ::dup2(e, 2) < 0) ::_exit(120);
      if (o >= 0 ? ::dup2(o, 1) < 0 : ::close(1) != 0) ::_exit(121);
      ::_exit(c.body());
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(vxtest::slurp(err), c.error);
  }
}

}  // namespace
