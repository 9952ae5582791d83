// The checked standard output of the tools: the cause is that of the write
// that failed, whatever calls came since; the status fails; a standard
// output that was closed and never written is no failure; a non-blocking
// one that is full is waited for; a reader that has gone ends the tool by
// SIGPIPE where it asks so.  And the standard descriptors that a tool was
// started without, held so that nothing else takes them.  Each case runs in
// a forked child whose standard output and error are the case's.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common_files/util/standard_descriptors.h"
#include "common_files/util/standard_output.h"
#include "vxtest/command.h"
#include "vxtest/processes.h"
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

// Starts `body` in a forked child whose standard output is `out` (-1:
// closed) and whose standard error goes to the file `err`; the body's result
// is the child's exit status.  The pid.
pid_t StartChild(int out, const std::string& err, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (e < 0 || ::dup2(e, 2) < 0) ::_exit(120);
    if (out >= 0 ? ::dup2(out, 1) < 0 : ::close(1) != 0) ::_exit(121);
    ::_exit(body());
  }
  return pid;
}

// The wait status of StartChild's child, once it has ended.
int InChildWithOutput(int out, const std::string& err, const std::function<int()>& body) {
  const pid_t pid = StartChild(out, err, body);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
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
    const int out = c.output ? ::open(c.output, O_WRONLY | O_CLOEXEC) : -1;
    if (c.output) {
      ASSERT_GE(out, 0);
    }
    const int status = InChildWithOutput(out, err, c.body);
    if (out >= 0) ::close(out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(vxtest::slurp(err), c.error);
  }
}

// A standard output that is a non-blocking pipe (a file description that a
// parent made so), full when its reader starts: every byte arrives, and the
// status is the tool's.
TEST(StandardOutput, AFullNonBlockingPipeIsWaitedForUntilItTakesMore) {
  constexpr std::size_t kChunk = 4096, kChunks = 256;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
  const int capacity = ::fcntl(ends[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  vxtest::TempDir dir;
  const std::string err = dir.file("err");
  const pid_t pid = StartChild(ends[1], err, [] {
    const std::string chunk(kChunk, 'x');
    for (std::size_t i = 0; i < kChunks; ++i) Out::Put(chunk);
    return Out::Finish("tool", 0, 3);
  });
  ASSERT_GT(pid, 0);
  ::close(ends[1]);
  // Nothing is read until the pipe is full, or the writer has ended.
  for (;;) {
    int held = 0;
    ASSERT_EQ(::ioctl(ends[0], FIONREAD, &held), 0);
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
    if (held == capacity || ended.si_pid == pid) break;
    ::usleep(1000);
  }
  std::size_t got = 0;
  char buf[65536];
  for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(got, kChunk * kChunks);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(vxtest::slurp(err), "");
}

// A tool that ignores SIGPIPE while it works: a reader that has gone ends it
// by SIGPIPE, in silence, where it asks so and SIGPIPE was at its default
// action when it started, and is a failure with its line where it does not
// ask so or was started with SIGPIPE ignored; every other failure is the
// line and the status.
TEST(StandardOutput, AReaderThatHasGoneEndsByTheSignalWhereTheToolAsksSo) {
  struct Case {
    const char* name;
    bool full;     // /dev/full, else a pipe without a reader
    bool ignored;  // started with SIGPIPE ignored, else at its default action
    Out::ReaderGone gone;
    int signal;  // the signal that ends the child, or 0
    int status;  // else its exit status
    std::string error;
  };
  const std::string line = "tool: standard output: ";
  const std::string broken = line + std::strerror(EPIPE) + "\n";
  const Case cases[] = {
      {"reader gone, SIGPIPE asked for", false, false, Out::ReaderGone::kSigpipe, SIGPIPE, 0, ""},
      {"reader gone, SIGPIPE asked for, ignored at start", false, true, Out::ReaderGone::kSigpipe, 0, 3, broken},
      {"reader gone, a failure", false, false, Out::ReaderGone::kFailure, 0, 3, broken},
      {"reader gone, a failure, ignored at start", false, true, Out::ReaderGone::kFailure, 0, 3, broken},
      {"a full device, SIGPIPE asked for", true, false, Out::ReaderGone::kSigpipe, 0, 3,
       line + std::strerror(ENOSPC) + "\n"},
  };
  vxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2] = {-1, -1};
    int out = -1;
    if (c.full) {
      out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else {
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      ::close(ends[0]);
      out = ends[1];
    }
    ASSERT_GE(out, 0);
    const std::string err = dir.file("err");
    const int status = InChildWithOutput(out, err, [&] {
      ::signal(SIGPIPE, c.ignored ? SIG_IGN : SIG_DFL);
      Out::IgnoreSigpipe();
      // A second call keeps what the first one found.
      Out::IgnoreSigpipe();
      Out::Print("%s\n", "a line");
      Out::Flush();
      return Out::Finish("tool", 0, 3, c.gone);
    });
    ::close(out);
    if (c.signal) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
    EXPECT_EQ(vxtest::slurp(err), c.error);
  }
}

// Threads that print at once, while another flushes: every print arrives
// whole, once, its bytes next to each other, whatever buffer boundary it
// meets.  Lines of several lengths, some longer than a buffer holds.
TEST(StandardOutput, PrintsOfThreadsAtOnceArriveWholeAndOnce) {
  constexpr int kThreads = 4, kLines = 3000;
  vxtest::TempDir dir;
  const std::string report = dir.file("report");
  const std::string err = dir.file("err");
  const int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  // The padding of line i of a thread: its length is told by the line.
  auto padding = [](int i) {
    return std::string(static_cast<std::size_t>(i % 7 == 0 ? 20000 : 1 + i * 37 % 300), 'x');
  };
  const int status = InChildWithOutput(out, err, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &padding] {
        for (int i = 0; i < kLines; ++i) {
          const std::string pad = padding(i);
          if (i % 2) {
            Out::Print("%d %d %zu %s\n", t, i, pad.size(), pad.c_str());
          } else {
            Out::Put(std::to_string(t) + " " + std::to_string(i) + " " + std::to_string(pad.size()) + " " + pad + "\n");
          }
        }
      });
    }
    std::thread flusher([] {
      for (int i = 0; i < 200; ++i) Out::Flush();
    });
    for (std::thread& t : threads) t.join();
    flusher.join();
    return Out::Finish("tool", 0, 3);
  });
  ::close(out);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(vxtest::slurp(err), "");
  std::istringstream lines(vxtest::slurp(report));
  std::set<std::pair<int, int>> seen;
  int bad = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    int t = -1, i = -1;
    std::size_t size = 0;
    std::string pad;
    fields >> t >> i >> size >> pad;
    if (t < 0 || t >= kThreads || i < 0 || i >= kLines || size != pad.size() || pad != padding(i) ||
        !seen.insert({t, i}).second) {
      ++bad;
    }
  }
  EXPECT_EQ(bad, 0) << "lines torn, mixed or twice";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// The standard descriptors that a tool was started without are held: what
// the tool opens next is none of them, standard input cannot be read and
// standard output and error cannot be written.
TEST(StandardDescriptors, ClosedOnesAreHeldAndStillFailAsClosed) {
  vxtest::TempDir dir;
  const std::string file = dir.file("file", "data");
  const int status = vxtest::InChild([&] {
    ::close(0);
    ::close(1);
    ::close(2);
    if (!CommonFiles::Util::HoldClosedStandardDescriptors("tool")) return false;
    const int opened = ::open(file.c_str(), O_RDWR);
    char c = 0;
    const bool input = ::read(0, &c, 1) < 0 && errno == EBADF;
    const bool output = ::write(1, "x", 1) < 0 && errno == EBADF;
    const bool error = ::write(2, "x", 1) < 0 && errno == EBADF;
    return opened > 2 && input && output && error;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Descriptors that are open stay as they are.
  const int kept = vxtest::InChild([&] {
    const int before = ::fcntl(1, F_GETFL);
    return CommonFiles::Util::HoldClosedStandardDescriptors("tool") && ::fcntl(1, F_GETFL) == before;
  });
  EXPECT_EQ(kept, 0);
}

}  // namespace
