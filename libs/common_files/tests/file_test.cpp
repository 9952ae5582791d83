/*
 * Checks the search for unused file names, the removal of socket files and a random source. A name
 * joins directory, prefix, pid and random number, so the tests build the same name with
 * format_unique_name to occupy one or to predict the result. The path handed back must not exist
 * yet. Tests that touch the file system share a fixture that gives each its own directory under
 * /tmp and removes it afterwards.
 */
#include "common_files/util/file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common_files/exception.h"

#include "system_text.h"

namespace {

namespace Util = CommonFiles::Util;

// lstat does not follow symbolic links, so a dangling link counts as existing too.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

class UniqueFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/cf_unique_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST(UniqueNameTest, FormatsPidAndRandomInHex) {
  // The random part is padded to at least four hex digits and never cut: 0x2b gives 002b, 0x12345
  // keeps its five digits. The pid is not padded.
  struct Case {
    unsigned long pid;
    uint32_t random;
    const char* expected;
  } const cases[] = {
      {0x1f2a, 0x2b, "/tmp/s_1f2a002b"},
      {0x1f2a, 0x0, "/tmp/s_1f2a0000"},
      {0x1f2a, 0x12345, "/tmp/s_1f2a12345"},
      {0x1, 0x7fffffff, "/tmp/s_17fffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Util::detail::format_unique_name("/tmp", "s_", c.pid, c.random), c.expected);
  }
}

TEST_F(UniqueFileTest, ReservedPathIsFreeAndNamedAfterPrefixAndPid) {
  std::string prefix = dir + "/s_";
  char pid_hex[32];
  std::snprintf(pid_hex, sizeof pid_hex, "%lx", static_cast<unsigned long>(::getpid()));
  std::string a = Util::create_unique_file(dir.c_str(), "s_");
  std::string b = Util::create_unique_file(dir.c_str(), "s_");
  for (const auto& p : {a, b}) {
    ASSERT_EQ(p.rfind(prefix + pid_hex, 0), 0u) << p;
    // After prefix and pid come four to eight hex digits, eight being the length of 0x7fffffff.
    EXPECT_GE(p.size(), prefix.size() + strlen(pid_hex) + 4);
    EXPECT_LE(p.size(), prefix.size() + strlen(pid_hex) + 8);
    EXPECT_FALSE(exists(p));
  }
  // Both calls use the same directory, prefix and pid, so only the random part can keep the names
  // apart.
  EXPECT_NE(a, b);
}

TEST_F(UniqueFileTest, TakenNameIsSkippedAndLeftUntouched) {
  const std::string taken = Util::detail::format_unique_name(dir.c_str(), "s_", ::getpid(), 0x2b);
  const std::string free_name = Util::detail::format_unique_name(dir.c_str(), "s_", ::getpid(), 0x2c);
  { std::ofstream(taken) << "keep"; }
  uint32_t next = 0x2b;
  // The generator offers 0x2b first, whose name is taken, and 0x2c on the retry, whose name is
  // free.
  std::string got = Util::detail::create_unique_file(dir.c_str(), "s_", [&] { return next++; });
  EXPECT_EQ(got, free_name);
  EXPECT_FALSE(exists(free_name));
  std::ifstream in(taken);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

TEST_F(UniqueFileTest, FailuresRaiseSystemException) {
  const std::string missing = dir + "/no/such/dir";
  // With the slash, the prefix and the number added, this passes the Linux limit of 4096 bytes for
  // a path.
  const std::string too_long(4095, 'd');
  struct Case {
    std::string directory;
    int error;
  } const cases[] = {
      {missing, ENOENT},
      // A name that would be cut at the buffer's end is refused, not retried.
      {too_long, ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    try {
      Util::create_unique_file(c.directory.c_str(), "s_");
      ADD_FAILURE() << "nothing raised";
    } catch (const CommonFiles::SystemException& e) {
      EXPECT_EQ(e.message(), "Cannot create a file prefix:s_ path:" + c.directory + ":" + system_text(c.error) + ":" +
                                 std::to_string(c.error));
      EXPECT_EQ(e.error(), c.error);
      // Function, file and line are compared literally, so a change to what the throw passes on
      // must be repeated here.
      EXPECT_EQ(e.function(), "std::string CommonFiles::Util::create_unique_file(const char*, const char*)");
      EXPECT_EQ(e.file(), "common_files/util/file");
      EXPECT_EQ(e.line(), 27);
    }
  }
}

// Binds a Unix-domain socket on `path` and notes what lstat finds there.
bool BindSocket(const std::string& path, struct stat& st) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  // Closing the descriptor does not remove the socket file, so its device and inode can still be
  // read from the path.
  return bound && ::lstat(path.c_str(), &st) == 0;
}

// Only the socket that was bound goes, and only while the path names it.
TEST_F(UniqueFileTest, RemoveSocketFileTakesOnlyTheSocketThatWasBound) {
  const std::string path = dir + "/s";
  struct Case {
    const char* what;
    // What takes the path after the socket was bound; nullptr: nothing.
    const char* replacement;
    // The expected return value: true only while the path still names the very inode that was
    // bound.
    bool removed;
  } const cases[] = {
      {"the socket itself", nullptr, true},
      {"another socket", "socket", false},
      {"a regular file", "file", false},
      {"nothing any more", "gone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat bound {};
    ASSERT_TRUE(BindSocket(path, bound));
    if (c.replacement) {
      // Moved, not removed: its inode stays in use and cannot come back.
      ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0);
      const std::string r = c.replacement;
      struct stat other {};
      // "gone" matches neither branch, so after the rename nothing stands at the path.
      if (r == "socket") {
        ASSERT_TRUE(BindSocket(path, other));
      }
      if (r == "file") std::ofstream(path) << "keep";
    }
    const bool present = exists(path);
    EXPECT_EQ(Util::remove_socket_file(path.c_str(), bound.st_dev, bound.st_ino), c.removed);
    // A path that was present must survive a refusal: with another socket, present is true and
    // removed false, so it must still exist. With "gone" it was absent before and stays so.
    EXPECT_EQ(exists(path), present && !c.removed);
    ::unlink(path.c_str());
    ::unlink((path + ".old").c_str());
  }
  EXPECT_FALSE(Util::remove_socket_file(nullptr, 0, 0));
}

TEST(SystemRandomTest, StaysInRandRangeAndVaries) {
  uint32_t first = Util::detail::system_random();
  bool varied = false;
  for (int i = 0; i < 64; ++i) {
    uint32_t v = Util::detail::system_random();
    EXPECT_LE(v, 0x7fffffffu);
    // One draw that differs from the first is enough; single repeats are allowed.
    varied = varied || v != first;
  }
  EXPECT_TRUE(varied);
}

}  // namespace
