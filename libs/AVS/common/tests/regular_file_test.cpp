// Every kind of file where a plain file is expected: only a regular file is
// opened and read, and nothing waits (a FIFO without a writer included).
#include "vx/regular_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "vxtest/temp_dir.h"

namespace {

// Each path goes through both open_regular_file and read_regular_file, so the two have to agree on
// what counts as a regular file.
TEST(RegularFile, OnlyARegularFileOpensAndNothingWaits) {
  vxtest::TempDir dir;
  const std::string text = "qbr.avc\r\nsecond.avc\n";
  const std::string plain = dir.file("plain", text);
  const std::string empty = dir.file("empty", "");
  // Called without content, file() only names a path: mkfifo, mkdir, symlink and bind would each
  // fail if something already stood there.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sub = dir.file("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string toPlain = dir.file("to-plain"), toFifo = dir.file("to-fifo"), device = dir.file("device");
  ASSERT_EQ(::symlink(plain.c_str(), toPlain.c_str()), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), toFifo.c_str()), 0);
  // A device that never ends: read to its end, it would never return.
  ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
  const std::string socketPath = dir.file("sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array, so a long temporary directory fails the test here instead of
  // letting the copy below run past it. The bound is strict because the copy takes the closing NUL
  // too.
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Binding is what creates the socket's file; no listen is needed, as nothing connects to it.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    const char* what;
    std::string path;
    // The errno expected from open_regular_file. A FIFO and /dev/zero can both be opened for
    // reading, so EINVAL stands for their type being refused.
    int error;  // 0: it opens
    vx::FileRead read;
    std::string content;
  } const cases[] = {
      {"a regular file", plain, 0, vx::FileRead::kRead, text},
      {"an empty file", empty, 0, vx::FileRead::kRead, ""},
      {"a link to a regular file", toPlain, 0, vx::FileRead::kRead, text},
      {"a missing file", dir.file("missing"), ENOENT, vx::FileRead::kCannotOpen, ""},
      {"a FIFO without a writer", fifo, EINVAL, vx::FileRead::kCannotOpen, ""},
      {"a link to a FIFO", toFifo, EINVAL, vx::FileRead::kCannotOpen, ""},
      {"a directory", sub, EISDIR, vx::FileRead::kCannotOpen, ""},
      {"a device", device, EINVAL, vx::FileRead::kCannotOpen, ""},
      {"a socket", socketPath, ENXIO, vx::FileRead::kCannotOpen, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that a value left by the case before can't pass for this one's error.
    errno = 0;
    const int fd = vx::open_regular_file(c.path.c_str());
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << std::strerror(errno);
      if (fd >= 0) {
        // O_NONBLOCK is a status flag (F_GETFL), close-on-exec a descriptor flag (F_GETFD), hence
        // the two queries.
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads block as usual";
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        ::close(fd);
      }
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
    // Filled beforehand to show that a read replaces what the vector held, and that a refused file
    // leaves it empty rather than with stale bytes.
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_EQ(vx::read_regular_file(c.path.c_str(), 1024, out), c.read);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.content);
  }
  ::close(listener);
  EXPECT_EQ(vx::open_regular_file(nullptr), -1);
}

// The limit is inclusive: 100 bytes are refused under a limit of 99, with nothing handed out, and
// read whole under a limit of 100.
TEST(RegularFile, AFileLargerThanTheLimitIsNotRead) {
  vxtest::TempDir dir;
  const std::string path = dir.file("big", std::string(100, 'x'));
  std::vector<uint8_t> out;
  EXPECT_EQ(vx::read_regular_file(path.c_str(), 99, out), vx::FileRead::kTooBig);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(vx::read_regular_file(path.c_str(), 100, out), vx::FileRead::kRead);
  EXPECT_EQ(out.size(), 100u);
}

}  // namespace
