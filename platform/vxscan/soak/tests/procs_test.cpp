// What the soak reads of processes: the two ends of a socket pair in the
// kernel's socket table, a child's states, its descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "soak.h"

namespace {

TEST(SoakProcs, TheSocketTablePairsTheEndsOfASocketPair) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  std::set<uint32_t> const mine = vxsoak::SocketInodes(::getpid());
  auto const peers = vxsoak::UnixPeers();
  ASSERT_TRUE(peers.has_value());
  // The pair's inodes are the two that name each other.
  std::vector<uint32_t> paired;
  for (uint32_t inode : mine) {
    auto const it = peers->find(inode);
    if (it != peers->end() && mine.count(it->second) && peers->count(it->second) && peers->at(it->second) == inode)
      paired.push_back(inode);
  }
  EXPECT_GE(paired.size(), 2u);
  std::size_t const before = vxsoak::CountDescriptors(::getpid());
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(vxsoak::CountDescriptors(::getpid()), before - 2);
}

// A child is found among the children, stopped as 'T', ended as 'Z' until it
// is waited for.
TEST(SoakProcs, AChildsStatesAsItIsStoppedAndEnds) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char c;
    while (::read(go[0], &c, 1) < 0) {
    }
    ::_exit(0);
  }
  ::close(go[0]);
  auto const children = vxsoak::Children(::getpid());
  EXPECT_NE(std::find(children.begin(), children.end(), child), children.end());
  auto stat = vxsoak::ReadStat(child);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->ppid, ::getpid());
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  EXPECT_EQ(vxsoak::ReadStat(child)->state, 'T');
  ::kill(child, SIGCONT);
  ::close(go[1]);  // the child reads the end and leaves
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(vxsoak::ReadStat(child)->state, 'Z');
  EXPECT_NE(vxsoak::Describe(child).find("state Z"), std::string::npos) << vxsoak::Describe(child);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(vxsoak::ReadStat(child).has_value());
}

}  // namespace
