// Receive storage that cannot be allocated: the stream that needed it fails,
// alone, and the loop serves the others on.  Each case runs in a child
// process whose address space is capped a little above what it already
// maps.  Under AddressSanitizer and ThreadSanitizer a failed allocation is
// made to return nothing, as the C library's does, instead of ending the
// program.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libnet/error.h"
#include "libnet/manager.h"
#include "libnet/sockets.h"
#include "libnet/transport.h"
#include "test_util.h"
#include "vxtest/proc_status.h"

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace Net;
using CommonFiles::Transport::Bytes;
using TError = CommonFiles::Transport::Error;
namespace Reason = CommonFiles::Transport::ErrorReason;
constexpr size_t kMiB = 1 << 20;

// Runs `body` in a child; `cap` caps the child's address space at what it
// maps then plus `room`.  The child's exit status, or -1.
int RunCapped(const std::function<int(const std::function<void(size_t)>& cap)>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    int rc = 100;
    try {
      rc = body([](size_t room) {
        const rlimit limit{vxtest::VmSizeOf() + room, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(99);
      });
    } catch (...) {
      rc = 101;
    }
    std::fflush(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Outcome {
  Reason::Type reason;
  std::string text;
  size_t size;
};

// A transport on a shared loop over one end of a socket pair; the other end
// is non-blocking.
struct Stream {
  nettest::SocketPair pair;
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> t;
  std::vector<Outcome> got;
  explicit Stream(const std::shared_ptr<Manager>& loop) {
    t = CreateAsyncServerTransport(std::make_shared<LocalSocket>(nullptr, -1, -1, pair.release_a(), false), loop);
    nettest::set_nonblocking(pair.b);
  }
  void receive() {
    t->AsyncRecv([this](const TError& e, Bytes b) {
      got.push_back(Outcome{e.reason, e.text, static_cast<size_t>(b.second - b.first)});
    });
  }
  size_t feed(const std::string& bytes) {
    const ssize_t w = ::write(pair.b, bytes.data(), bytes.size());
    return w > 0 ? static_cast<size_t>(w) : 0;
  }
};

}  // namespace

// A peer announces 64 MiB and sends on; its storage grows with what arrives
// until memory runs out.  That stream fails; the other is served on.
TEST(ReceiveStorage, AFailedAllocationFailsThatStreamAlone) {
  const int rc = RunCapped([](const std::function<void(size_t)>& cap) {
    auto loop = std::make_shared<Manager>();
    Stream fair(loop), greedy(loop);
    fair.receive();
    fair.feed(nettest::frame("first"));
    for (int turn = 0; turn < 100 && fair.got.empty(); ++turn) loop->Start(true);
    if (fair.got.size() != 1) return 1;
    const std::string head = nettest::frame(std::string(64 * kMiB, '\0')).substr(0, 4);
    const std::string chunk(256 * 1024, 'g');
    const std::string second = nettest::frame("second");
    greedy.receive();
    cap(8 * kMiB);
    size_t sent = greedy.feed(head);
    for (int turn = 0; turn < 100000 && greedy.got.empty() && sent < 64 * kMiB; ++turn) {
      sent += greedy.feed(chunk);
      loop->Start(true);
    }
    if (greedy.got.size() != 1 || greedy.got[0].reason != Reason::Failed) return 2;
    if (greedy.got[0].text.rfind("Out of memory: ", 0) != 0) {
      std::fprintf(stderr, "%s\n", greedy.got[0].text.c_str());
      return 3;
    }
    fair.receive();
    fair.feed(second);
    for (int turn = 0; turn < 100 && fair.got.size() < 2; ++turn) loop->Start(true);
    if (fair.got.size() != 2 || fair.got[1].reason != Reason::Success || fair.got[1].size != 6) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// The blocking receiver reports it as a receive error.
TEST(ReceiveStorage, AFailedAllocationIsARecvErrorOfTheBlockingReceiver) {
  const int rc = RunCapped([](const std::function<void(size_t)>& cap) {
    nettest::SocketPair sp;
    auto sync = CreateSyncServerTransport(std::make_shared<Fd_IO>(nullptr, -1, -1, sp.release_a(), true));
    const std::string head = nettest::frame(std::string(64 * kMiB, '\0')).substr(0, 4);
    const std::string chunk(256 * 1024, 'g');
    // Blocking writes while the receiver reads; they end when the receiver
    // has closed its end.
    std::thread writer([fd = sp.b, &head, &chunk] {
      if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != 4) return;
      for (size_t sent = 0; sent < 64 * kMiB;) {
        const ssize_t w = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += static_cast<size_t>(w);
      }
    });
    int rc = 0;
    cap(8 * kMiB);
    try {
      sync->Recv();
      rc = 1;
    } catch (const Error& e) {
      if (std::string(e.what()).rfind("Recv() error : Out of memory: ", 0) != 0) {
        std::fprintf(stderr, "%s\n", e.what());
        rc = 2;
      }
    }
    sync.reset();  // closes the receiving end: the writer stops
    writer.join();
    return rc;
  });
  EXPECT_EQ(rc, 0);
}
