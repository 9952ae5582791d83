// What a warm loop allocates per turn: nothing, for the turns of a steady
// exchange.  The allocation functions are replaced (vxtest/counting_new.h),
// so this is a program of its own; the sum of the bytes asked for stays
// where it was across the counted turns.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "libnet/manager.h"
#include "libnet/sockets.h"
#include "libnet/transport.h"
#include "test_util.h"
#include "vxtest/counting_new.h"

namespace {

using namespace Net;
using CommonFiles::Transport::Bytes;
using TError = CommonFiles::Transport::Error;
namespace Reason = CommonFiles::Transport::ErrorReason;

constexpr int kWarmUp = 8;
constexpr int kCounted = 200;

size_t allocated() { return vxtest::allocations::total.load(); }

// A descriptor whose reads re-arm themselves: each turn of the loop serves
// one readable byte.
class ByteFd : public Fd, public IHandler, public std::enable_shared_from_this<ByteFd> {
 public:
  ByteFd(int fd, Manager& loop) : fd_(fd), loop_(loop) {}
  std::shared_ptr<IHandler> get_handler() override { return std::shared_ptr<IHandler>(shared_from_this(), this); }
  void set_handler(std::shared_ptr<IHandler>) override {}
  int32_t get_read_timeout() override { return -1; }
  int32_t get_write_timeout() override { return -1; }
  int32_t get_fd() override { return fd_; }
  bool busy(std::weak_ptr<Fd>) const override { return false; }
  void shutdown(std::weak_ptr<Fd>) override {}
  void poll_in(std::weak_ptr<Fd> fd) override {
    char c;
    if (::read(fd_, &c, 1) == 1) ++reads;
    loop_.SetPoll(fd, POLL_READ);
  }
  void poll_out(std::weak_ptr<Fd>) override {}
  void poll_in_timeout(std::weak_ptr<Fd>) override {}
  void poll_out_timeout(std::weak_ptr<Fd>) override {}
  int reads = 0;

 private:
  int fd_;
  Manager& loop_;
};

TEST(TurnAllocations, PostedCallAndReadyDescriptor) {
  nettest::SocketPair pair;
  Manager loop;
  auto fd = std::make_shared<ByteFd>(pair.a, loop);
  loop.SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
  int calls = 0;
  auto turn = [&] {
    ASSERT_TRUE(nettest::write_all(pair.b, "x", 1));
    loop.Post([&calls] { ++calls; });
    loop.Start(true);
  };
  for (int i = 0; i < kWarmUp; ++i) turn();
  const size_t before = allocated();
  for (int i = 0; i < kCounted; ++i) turn();
  EXPECT_EQ(allocated() - before, 0u);
  EXPECT_EQ(calls, kWarmUp + kCounted);
  EXPECT_EQ(fd->reads, kWarmUp + kCounted);
}

// Two transports on one loop: one echoes every frame, the other sends the
// next frame from the answer to the last, each receive asked for again
// from its callback.
TEST(TurnAllocations, SmallFrameRoundTrip) {
  nettest::SocketPair pair;
  auto loop = std::make_shared<Manager>();
  auto near = CreateAsyncServerTransport(std::make_shared<LocalSocket>(nullptr, -1, -1, pair.release_a(), false), loop);
  auto far = CreateAsyncServerTransport(std::make_shared<LocalSocket>(nullptr, -1, -1, pair.release_b(), false), loop);
  std::function<void(const TError&, Bytes)> echo = [&](const TError& e, Bytes b) {
    if (e.reason != Reason::Success) return;
    far->AsyncSend(b, [](const TError&) {});
    far->AsyncRecv(echo);
  };
  far->AsyncRecv(echo);
  const std::string payload(16, 'p');
  const Bytes message{reinterpret_cast<const unsigned char*>(payload.data()),
                      reinterpret_cast<const unsigned char*>(payload.data()) + payload.size()};
  // The callbacks capture one reference each, so that the copies the
  // transport makes of them fit in a std::function without allocating.
  struct Near {
    std::shared_ptr<CommonFiles::Transport::IAsyncTransport> t;
    std::function<void(const TError&, Bytes)> on_answer;
    int answers = 0, failures = 0;
  } near_end{near, {}};
  near_end.on_answer = [&near_end](const TError& e, Bytes b) {
    if (e.reason != Reason::Success || b.second - b.first != 16) ++near_end.failures;
    ++near_end.answers;
    near_end.t->AsyncRecv(near_end.on_answer);
  };
  near->AsyncRecv(near_end.on_answer);
  int& answers = near_end.answers;
  int& failures = near_end.failures;
  auto round_trip = [&] {
    const int want = answers + 1;
    near->AsyncSend(message, [&failures](const TError& e) {
      if (e.reason != Reason::Success) ++failures;
    });
    loop->RunUntil([&answers, want] { return answers >= want; });
  };
  for (int i = 0; i < kWarmUp; ++i) round_trip();
  const size_t before = allocated();
  for (int i = 0; i < kCounted; ++i) round_trip();
  EXPECT_EQ(allocated() - before, 0u);
  EXPECT_EQ(answers, kWarmUp + kCounted);
  EXPECT_EQ(failures, 0);
}

}  // namespace
