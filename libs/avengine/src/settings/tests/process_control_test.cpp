// The control channel between the tool and the server process it forks,
// across a real fork: the blocking client on one end of a socket pair, the
// asynchronous dispatcher on the other.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "avengine/ipc_channels.h"
#include "cctool/serialization/stldt_container_impl.h"
#include "libnet/fd_io.h"
#include "libnet/manager.h"
#include "libnet/transport.h"

using namespace AvEngine;
namespace StlDTree = cctool::Serialization::StlDTree;

namespace {

struct ControlHandlers : IIPC_AttachedScanManagerAsyncHandlers {
  void CommandStop(std::function<void()> const& done) override { done(); }
  void IPCCommandStopManager(std::function<void()> const& reply) override {
    stop_requested = true;
    reply();
  }
  void IPCCommandManagerReady(std::function<void()> const& reply) override {
    ++ready_requests;
    reply();
  }
  void OnError(QXUF::protocol::Error const& e) override {
    if (e.type == QXUF::protocol::Error::ConnectionClosed) peer_gone = true;
  }
  bool stop_requested = false;
  bool peer_gone = false;
  int ready_requests = 0;
};

// The child's side: serve until the parent has stopped us and closed.
[[noreturn]] void ServeControlChannel(int fd) {
  auto loop = std::make_shared<Net::Manager>();
  auto transport = Net::CreateAsyncServerTransport(std::make_shared<Net::Fd_IO>(nullptr, -1, -1, fd, false), loop);
  auto handlers = std::make_shared<ControlHandlers>();
  auto dispatcher = IPC_AttachedScanManager<QXUF::protocol::AsyncServer>::Start(transport, handlers);
  for (int i = 0; i < 100000 && !handlers->peer_gone; ++i) loop->Start(true);
  _exit(handlers->stop_requested && handlers->ready_requests == 1 ? 0 : 3);
}

TEST(ProcessControl, ManagerReadyAndStopManagerAcrossFork) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ServeControlChannel(fds[1]);
  }
  ::close(fds[1]);
  {
    IPC_AttachedScanManager<QXUF::protocol::SyncClient> end(
        Net::CreateSyncServerTransport(std::make_shared<Net::Fd_IO>(nullptr, -1, -1, fds[0], false)));
    // A body is sent but never read by the serving side.
    auto body = StlDTree::CreateContainer();
    body->Set(kVersionTag, cctool::Serialization::version_t{2, 0});
    QXUF::protocol::ContainerPtr ready = end.client->SendIPCCommand(2, body);
    ASSERT_NE(ready, nullptr);
    std::vector<unsigned char> bytes;
    ready->GetBinary(bytes, false);
    EXPECT_EQ(bytes, std::vector<unsigned char>(8, 0));  // an empty container
    EXPECT_NE(end.client->SendIPCCommand(1, StlDTree::CreateContainer()), nullptr);
    // An unknown command is refused with status 7.
    try {
      end.client->SendIPCCommand(3, StlDTree::CreateContainer());
      ADD_FAILURE() << "command 3 accepted";
    } catch (QXUF::protocol::Error const& e) {
      EXPECT_EQ(e.type, QXUF::protocol::Error::BadRequest);
    }
  }  // closes our end
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
