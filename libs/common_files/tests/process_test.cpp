#include "common_files/ipc/process.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

int wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UnixForkTest, ChildReturnsAndParentCatchesPid) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  bool after_call_in_parent = false;
  try {
    CommonFiles::Ipc::unix_fork();
    // Child only.
    const char c = 'c';
    ssize_t w = ::write(fds[1], &c, 1);
    ::_exit(w == 1 ? 7 : 1);
    after_call_in_parent = true;
  } catch (int pid) {
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit_code(pid), 7);
    char got = 0;
    EXPECT_EQ(::read(fds[0], &got, 1), 1);
    EXPECT_EQ(got, 'c');
    ::close(fds[0]);
  }
  EXPECT_FALSE(after_call_in_parent);
}

// With no processes left to the user, fork fails with EAGAIN.  The limit is
// set in a child of our own (under an unprivileged user when run as root, as
// root is exempt from the limit), which reports what it caught by exit code.
TEST(UnixForkTest, FailedForkRaisesIpcExceptionWithSystemText) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    }
    struct rlimit none = {0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(11);
    try {
      CommonFiles::Ipc::unix_fork();
      ::_exit(12);  // a child was made after all
    } catch (int) {
      ::_exit(13);
    } catch (const CommonFiles::Ipc::Exception& e) {
      char buf[256];
      std::string expected =
          std::string("Can`t fork:") + ::strerror_r(EAGAIN, buf, sizeof buf) + ":" + std::to_string(EAGAIN);
      bool ok = e.message() == expected && e.error() == EAGAIN && e.line() == 30 &&
                e.file() == "common_files/ipc/process" && e.function() == "void CommonFiles::Ipc::unix_fork()";
      ::_exit(ok ? 0 : 14);
    }
  }
  int code = wait_exit_code(pid);
  if (code == 10 || code == 11) GTEST_SKIP() << "cannot drop privileges or limit processes here";
  EXPECT_EQ(code, 0);
}

}  // namespace
