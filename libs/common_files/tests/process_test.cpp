#include "common_files/ipc/process.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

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

// The list holds what is open, and nothing of what was closed.
TEST(DescriptorsTest, OpenDescriptorsListsWhatIsOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<int> open = CommonFiles::Ipc::open_descriptors();
  EXPECT_TRUE(std::is_sorted(open.begin(), open.end()));
  EXPECT_TRUE(std::binary_search(open.begin(), open.end(), fds[0]));
  EXPECT_TRUE(std::binary_search(open.begin(), open.end(), fds[1]));
  ::close(fds[1]);
  open = CommonFiles::Ipc::open_descriptors();
  EXPECT_TRUE(std::binary_search(open.begin(), open.end(), fds[0]));
  EXPECT_FALSE(std::binary_search(open.begin(), open.end(), fds[1]));
  ::close(fds[0]);
}

// A forked child keeps exactly what it names, wherever the numbers lie: below,
// between and above the descriptors it closes; a number that is not open and
// a negative one change nothing.  The child reports its list on the pipe end
// it kept.
TEST(DescriptorsTest, AForkedChildKeepsOnlyWhatItNames) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  int spare[2];
  ASSERT_EQ(::pipe(spare), 0);
  // A number well above the others, kept as well.
  const int high = ::fcntl(sockets[1], F_DUPFD, 200);
  ASSERT_GE(high, 200);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      CommonFiles::Ipc::keep_only_descriptors({high, 0, 1, 2, report[1], -1, high + 7, report[1]});
      std::string line;
      for (int fd : CommonFiles::Ipc::open_descriptors()) line += std::to_string(fd) + " ";
      const ssize_t n = ::write(report[1], line.data(), line.size());
      ::_exit(n == static_cast<ssize_t>(line.size()) ? 0 : 2);
    } catch (...) {
      ::_exit(3);
    }
  }
  ::close(report[1]);
  EXPECT_EQ(wait_exit_code(child), 0);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  std::vector<int> expected = {0, 1, 2, report[1], high};
  std::sort(expected.begin(), expected.end());
  std::string want;
  for (int fd : expected) want += std::to_string(fd) + " ";
  EXPECT_EQ(got, want);
  // The parent's own are untouched.
  for (int fd : {sockets[0], sockets[1], spare[0], spare[1], high}) {
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << fd;
    ::close(fd);
  }
}

// The wait ends when the child ends and leaves it to be reaped; while the
// child lives it gives up when its time is up; a child already reaped is
// nothing to wait for.
TEST(WaitForExitTest, EndsWithTheChildAndLeavesItToBeReaped) {
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(hold[1]);
    char c;
    while (::read(hold[0], &c, 1) > 0) {
    }
    ::_exit(3);
  }
  ::close(hold[0]);
  EXPECT_FALSE(CommonFiles::Ipc::wait_for_exit(pid, 20)) << "the child still reads its pipe";
  ::close(hold[1]);
  EXPECT_TRUE(CommonFiles::Ipc::wait_for_exit(pid, 60 * 1000));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), pid) << "the child was reaped by the wait";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  EXPECT_TRUE(CommonFiles::Ipc::wait_for_exit(pid, 0));
}

}  // namespace
