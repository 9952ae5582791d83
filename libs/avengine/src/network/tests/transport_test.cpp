// The transport adapter and the transport wrapper, over a recording inner
// transport and over real socket pairs.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "avengine/network/transport.h"
#include "avengine/network/transport_wrap.h"
#include "libnet/error.h"
#include "libnet/fd_io.h"
#include "libnet/manager.h"
#include "libnet/transport.h"
#include "test_support.h"

using namespace AvEngine::Network;
namespace CT = CommonFiles::Transport;
using Range = std::pair<unsigned char const*, unsigned char const*>;

namespace {

// An inner message transport that keeps the completions it is given.
struct RecordingTransport : CT::IAsyncTransport {
  // Holds copies of the bytes, so a test may compare them after the caller's buffer is gone.
  std::vector<std::string> sent;
  // Completions stay here in sending order until a test calls them, which lets it choose when each
  // send ends and with what result.
  std::vector<std::function<void(CT::Error const&)>> sends;
  // Holds one receive only: a new AsyncRecv replaces the callback before it.
  std::function<void(CT::Error const&, Range)> recv;
  int shutdowns = 0;
  // When set, both operations throw before they record anything, so the callback passed in is
  // never kept and a failure can come only from the layer above.
  bool throwing = false;

  void AsyncSend(Range bytes, std::function<void(CT::Error const&)> done) override {
    if (throwing) throw Net::Error("send refused", 0);
    sent.emplace_back(bytes.first, bytes.second);
    sends.push_back(std::move(done));
  }
  void AsyncRecv(std::function<void(CT::Error const&, Range)> done) override {
    if (throwing) throw Net::Error("recv refused", 0);
    recv = std::move(done);
  }
  void Shutdown() override { ++shutdowns; }
};

struct SendLog : IAsyncSendCallback {
  int ok = 0, failed = 0;
  void OnSendSucceeded() override { ++ok; }
  void OnSendFailed() override { ++failed; }
};

struct RecvLog : IAsyncRecvCallback {
  std::vector<std::string> got;
  int failed = 0;
  // Copies the range during the callback, because the pointers need not stay valid after it
  // returns.
  void OnRecvSucceeded(unsigned char const* f, unsigned char const* l) override { got.emplace_back(f, l); }
  void OnRecvFailed() override { ++failed; }
};

}  // namespace

// Every reason of the message transport maps to exactly one callback: only
// success is success, a closed peer and a time-out are failures.
TEST(ConnAsyncTransport, ReasonsMapToOneCallbackEach) {
  struct Case {
    CT::ErrorReason::Type reason;
    bool ok;
  } const cases[] = {
      {CT::ErrorReason::Success, true},
      {CT::ErrorReason::Failed, false},
      {CT::ErrorReason::Timeout, false},
      {CT::ErrorReason::Eof, false},
  };
  for (auto const& c : cases) {
    // Adds the reason's number to a failure message, since all the cases share the same
    // assertions.
    SCOPED_TRACE(static_cast<int>(c.reason));
    auto inner = std::make_shared<RecordingTransport>();
    AsyncTransport t(inner);
    auto sendLog = std::make_shared<SendLog>();
    auto recvLog = std::make_shared<RecvLog>();
    unsigned char const msg[] = {1, 2, 3};
    t.AsyncSend(msg, msg + 3, sendLog);
    t.AsyncRecv(recvLog);
    ASSERT_EQ(inner->sent, std::vector<std::string>{std::string("\1\2\3", 3)});
    inner->sends.at(0)(CT::Error{c.reason, "text"});
    unsigned char const in[] = {'h', 'i'};
    // The range holds "hi" in the failing cases too. An adapter that passed data on without
    // looking at the reason would be caught by the empty list expected in got.
    inner->recv(CT::Error{c.reason, "text"}, Range(in, in + 2));
    EXPECT_EQ(sendLog->ok, c.ok ? 1 : 0);
    EXPECT_EQ(sendLog->failed, c.ok ? 0 : 1);
    EXPECT_EQ(recvLog->got, c.ok ? std::vector<std::string>{"hi"} : std::vector<std::string>{});
    EXPECT_EQ(recvLog->failed, c.ok ? 0 : 1);
  }
}

// The failures are expected as soon as the calls return: no completion was stored that could
// report them later. The null range is harmless here because the inner transport throws before it
// reads the bytes. Two shutdowns must count 2, so the adapter may not swallow the repeat.
TEST(ConnAsyncTransport, NetErrorBecomesImmediateFailureAndShutdownIsForwardedEachTime) {
  auto inner = std::make_shared<RecordingTransport>();
  inner->throwing = true;
  AsyncTransport t(inner);
  auto sendLog = std::make_shared<SendLog>();
  auto recvLog = std::make_shared<RecvLog>();
  t.AsyncSend(nullptr, nullptr, sendLog);
  t.AsyncRecv(recvLog);
  EXPECT_EQ(sendLog->failed, 1);
  EXPECT_EQ(recvLog->failed, 1);
  t.Shutdown();
  t.Shutdown();
  EXPECT_EQ(inner->shutdowns, 2);
}

// A call passes from the wrap through the adapter to the inner transport, and its completion comes
// back the same way. The adapter's callbacks tell only success or failure, so the inner reason and
// text are lost in between: Failed with "boom" comes out as Failed with the wrap's own fixed text,
// and Eof comes out as Failed.
TEST(ConnTransportWrap, CompletionsCarryReasonTextAndRange) {
  auto inner = std::make_shared<RecordingTransport>();
  auto adapter = std::make_shared<AsyncTransport>(inner);
  TransportWrap wrap(adapter);

  std::vector<CT::Error> sendResults;
  std::vector<std::pair<CT::Error, Range>> recvResults;
  unsigned char const msg[] = {9};
  wrap.AsyncSend(Range(msg, msg + 1), [&](CT::Error const& e) { sendResults.push_back(e); });
  // Begin and end are the same pointer, which makes a message of zero bytes; it must still reach
  // the inner transport as a send of its own.
  wrap.AsyncSend(Range(msg, msg), [&](CT::Error const& e) { sendResults.push_back(e); });
  ASSERT_EQ(inner->sent.size(), 2u);
  EXPECT_EQ(inner->sent[1], "");  // an empty message stays an empty message
  inner->sends[0](CT::Error{CT::ErrorReason::Success, ""});
  inner->sends[1](CT::Error{CT::ErrorReason::Failed, "boom"});
  ASSERT_EQ(sendResults.size(), 2u);
  EXPECT_EQ(sendResults[0].reason, CT::ErrorReason::Success);
  EXPECT_EQ(sendResults[0].text, "");
  EXPECT_EQ(sendResults[1].reason, CT::ErrorReason::Failed);
  EXPECT_EQ(sendResults[1].text, "WrapAsyncSendCallback::OnSendFailed");

  auto onRecv = [&](CT::Error const& e, Range r) {
    recvResults.emplace_back(e, r);
  };
  wrap.AsyncRecv(onRecv);
  unsigned char const in[] = {'a', 'b'};
  inner->recv(CT::Error{CT::ErrorReason::Success, ""}, Range(in, in + 2));
  wrap.AsyncRecv(onRecv);
  inner->recv(CT::Error{CT::ErrorReason::Eof, "closed"}, Range(in, in + 2));
  ASSERT_EQ(recvResults.size(), 2u);
  EXPECT_EQ(recvResults[0].first.reason, CT::ErrorReason::Success);
  // Comparing pointers, not contents, shows that the range is handed through without a copy.
  EXPECT_EQ(recvResults[0].second.first, in);
  EXPECT_EQ(recvResults[0].second.second, in + 2);
  EXPECT_EQ(recvResults[1].first.reason, CT::ErrorReason::Failed);  // end of data arrives as a failure
  EXPECT_EQ(recvResults[1].first.text, "WrapAsyncRecvCallback::OnRecvFailed");
  // The inner transport supplied a valid range together with Eof, yet a failed receive must
  // deliver two null pointers.
  EXPECT_EQ(recvResults[1].second.first, nullptr);
  EXPECT_EQ(recvResults[1].second.second, nullptr);

  wrap.Shutdown();
  EXPECT_EQ(inner->shutdowns, 1);
}

// The wrap and the adapter go away while a receive is still pending. The test keeps its own
// reference to the inner transport, so the counter can be read after the block.
TEST(ConnTransportWrap, DestroyingTheWrapDoesNotShutTheTransportDown) {
  auto inner = std::make_shared<RecordingTransport>();
  {
    TransportWrap wrap(std::make_shared<AsyncTransport>(inner));
    wrap.AsyncRecv([](CT::Error const&, Range) {});
  }
  EXPECT_EQ(inner->shutdowns, 0);
}

// Over a real socket pair: frames pass both ways, and the peer's close shows
// as a failed receive.
TEST(ConnTransportWrap, RealSocketPairFramesAndPeerClose) {
  // Counted outside the block, so that the loop, ticker and transports are destroyed before the
  // second count. The test itself closes only sv[1]; the counts agree only if the objects in the
  // block have closed sv[0].
  int const before = nettest::OpenFdCount();
  {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto loop = std::make_shared<Net::Manager>();
    nettest::Ticker ticker(loop, 20);
    auto fd = std::make_shared<Net::Fd_IO>(std::shared_ptr<Net::IHandler>(), -1, -1, sv[0], false);
    auto wrap =
        std::make_shared<TransportWrap>(std::make_shared<AsyncTransport>(Net::CreateAsyncServerTransport(fd, loop)));

    std::vector<std::string> got;
    int failures = 0;
    // Named as a std::function so that it can pass itself to the next AsyncRecv. Success asks for
    // another message; failure does not, so the peer's close is counted once.
    std::function<void(CT::Error const&, Range)> onRecv = [&](CT::Error const& e, Range r) {
      if (e.reason == CT::ErrorReason::Success) {
        got.emplace_back(r.first, r.second);
        wrap->AsyncRecv(onRecv);
      } else {
        ++failures;
      }
    };
    wrap->AsyncRecv(onRecv);
    ASSERT_TRUE(nettest::WriteFrame(sv[1], "ping"));
    ASSERT_TRUE(nettest::RunUntil(*loop, [&] { return got.size() == 1; }));
    EXPECT_EQ(got[0], "ping");

    bool sent = false;
    unsigned char const pong[] = {'p', 'o', 'n', 'g'};
    wrap->AsyncSend(Range(pong, pong + 4), [&](CT::Error const& e) { sent = e.reason == CT::ErrorReason::Success; });
    // The loop runs on this thread and ReadFrame blocks it, so the send has to be finished first;
    // otherwise the read could wait for bytes that no pass is left to write.
    ASSERT_TRUE(nettest::RunUntil(*loop, [&] { return sent; }));
    std::string back;
    ASSERT_TRUE(nettest::ReadFrame(sv[1], back));
    EXPECT_EQ(back, "pong");

    ::close(sv[1]);
    ASSERT_TRUE(nettest::RunUntil(*loop, [&] { return failures == 1; }));
    // The close must show as a failure alone, not as an extra empty message beside "ping".
    EXPECT_EQ(got.size(), 1u);
    wrap->Shutdown();
  }
  EXPECT_EQ(nettest::OpenFdCount(), before);
}
