#include "libnet/async_transport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libnet/client_transport.h"
#include "libnet/error.h"
#include "libnet/manager.h"
#include "libnet/sync_transport.h"
#include "libnet/transport.h"
#include "test_util.h"

using namespace Net;
using CommonFiles::Transport::Bytes;
using TError = CommonFiles::Transport::Error;
namespace Reason = CommonFiles::Transport::ErrorReason;

namespace {

Bytes bytes_of(const std::string& s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  return Bytes{p, p + s.size()};
}

using nettest::frame;

struct Received {
  Reason::Type reason;
  std::string text;
  std::string payload;
  bool null_range;
};

// An asynchronous transport over one end of a socket pair, with its loop.
struct AsyncEnd {
  std::shared_ptr<Manager> loop = std::make_shared<Manager>();
  std::shared_ptr<Fd_IO> io;
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> t;
  std::vector<Received> got;
  std::vector<TError> sent;

  explicit AsyncEnd(int fd, int read_timeout = -1, int write_timeout = -1) {
    io = std::make_shared<LocalSocket>(nullptr, read_timeout, write_timeout, fd, false);
    t = CreateAsyncServerTransport(io, loop);
  }
  CommonFiles::Transport::RecvCallback recorder(std::function<void()> then = nullptr) {
    return [this, then](const TError& e, Bytes b) {
      got.push_back(
          Received{e.reason, e.text,
                   b.first ? std::string(reinterpret_cast<const char*>(b.first), b.second - b.first) : std::string(),
                   b.first == nullptr && b.second == nullptr});
      if (then) then();
    };
  }
  void send(const std::string& s) {
    t->AsyncSend(bytes_of(s), [this](const TError& e) { sent.push_back(e); });
  }
  // Runs turns until the predicate holds (bounded).
  bool pump(const std::function<bool()>& done, int max_turns = 10000) {
    for (int i = 0; i < max_turns && !done(); ++i) loop->Start(true);
    return done();
  }
};

}  // namespace

TEST(FramedTransport, HelloTravelsAsGoldenBytes) {
  nettest::SocketPair sp;
  AsyncEnd end(sp.release_a());
  end.send("hello");
  end.send("");
  EXPECT_TRUE(end.sent.empty());  // completions come from the loop, never from inside the send
  ASSERT_TRUE(end.pump([&] { return end.sent.size() == 2; }));
  for (const auto& e : end.sent) EXPECT_EQ(e.reason, Reason::Success);
  const std::string wire = nettest::read_exactly(sp.b, 13);
  EXPECT_EQ(wire, std::string("\x00\x00\x00\x05hello\x00\x00\x00\x00", 13));
}

TEST(FramedTransport, SplitAndCoalescedFramesAreDeliveredWhole) {
  nettest::SocketPair sp;
  AsyncEnd end(sp.release_a());
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  const std::string stream = frame("first") + frame("") + frame(big) + frame("last");
  // The length of the first frame arrives in two pieces.
  ASSERT_TRUE(nettest::write_all(sp.b, stream.data(), 2));
  std::function<void()> again = [&] {
    end.t->AsyncRecv(end.recorder(again));
  };
  end.t->AsyncRecv(end.recorder(again));
  end.loop->Start(true);
  EXPECT_TRUE(end.got.empty());
  nettest::set_nonblocking(sp.b);
  size_t off = 2;
  ASSERT_TRUE(end.pump([&] {
    while (off < stream.size()) {
      ssize_t w = ::write(sp.b, stream.data() + off, stream.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    return end.got.size() == 4;
  }));
  ASSERT_EQ(end.got.size(), 4u);
  EXPECT_EQ(end.got[0].payload, "first");
  EXPECT_EQ(end.got[1].payload, "");
  EXPECT_FALSE(end.got[1].null_range);
  EXPECT_TRUE(end.got[2].payload == big);
  EXPECT_EQ(end.got[3].payload, "last");
  for (const auto& g : end.got) EXPECT_EQ(g.reason, Reason::Success);
}

TEST(FramedTransport, HundredThousandEmptyFramesInOneBurstDoNotNest) {
  nettest::SocketPair sp;
  nettest::set_send_buffer(sp.b, 1 << 20);
  AsyncEnd end(sp.release_a());
  const int kFrames = 100000;
  std::string burst(static_cast<size_t>(kFrames) * 4, '\0');
  int delivered = 0, depth = 0, max_depth = 0;
  std::function<void(const TError&, Bytes)> cb = [&](const TError& e, Bytes b) {
    ASSERT_EQ(e.reason, Reason::Success);
    ASSERT_EQ(b.first, b.second);
    ++delivered;
    ++depth;
    max_depth = std::max(max_depth, depth);
    if (delivered < kFrames) end.t->AsyncRecv(cb);  // re-arm inside the callback
    --depth;
  };
  end.t->AsyncRecv(cb);
  nettest::set_nonblocking(sp.b);
  size_t off = 0;
  ASSERT_TRUE(end.pump([&] {
    while (off < burst.size()) {
      ssize_t w = ::write(sp.b, burst.data() + off, burst.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    return delivered == kFrames;
  }));
  EXPECT_EQ(max_depth, 1);
}

TEST(FramedTransport, HostileLengthIsAReadFailure) {
  for (uint32_t hostile : {0xFFFFFFFFu, 0xFFFFFFFDu, static_cast<uint32_t>(kDefaultMaxFrameSize + 1)}) {
    nettest::SocketPair sp;
    AsyncEnd end(sp.release_a());
    unsigned char head[4];
    put_be32(head, hostile);
    ASSERT_TRUE(nettest::write_all(sp.b, head, 4));
    ASSERT_TRUE(nettest::write_all(sp.b, "junk", 4));
    end.t->AsyncRecv(end.recorder());
    ASSERT_TRUE(end.pump([&] { return !end.got.empty(); }, 50));
    ASSERT_EQ(end.got.size(), 1u);
    EXPECT_EQ(end.got[0].reason, Reason::Failed);
    EXPECT_TRUE(end.got[0].null_range);
    EXPECT_NE(end.got[0].text.find("exceeds the limit"), std::string::npos) << end.got[0].text;
    // Later receives fail at once; the stream is not read past the bad length.
    end.t->AsyncRecv(end.recorder());
    ASSERT_EQ(end.got.size(), 2u);
    EXPECT_EQ(end.got[1].reason, Reason::Failed);
  }
}

TEST(FramedTransport, MaximumFrameSizeIsASetting) {
  const uint64_t saved = GetMaxFrameSize();
  SetMaxFrameSize(8);
  nettest::SocketPair sp;
  AsyncEnd end(sp.release_a());
  SetMaxFrameSize(saved);
  const std::string stream = frame("12345678") + frame("123456789");
  ASSERT_TRUE(nettest::write_all(sp.b, stream.data(), stream.size()));
  std::function<void()> again = [&] {
    if (end.got.back().reason == Reason::Success) end.t->AsyncRecv(end.recorder(again));
  };
  end.t->AsyncRecv(end.recorder(again));
  ASSERT_TRUE(end.pump([&] { return end.got.size() >= 2; }, 50));
  EXPECT_EQ(end.got[0].reason, Reason::Success);
  EXPECT_EQ(end.got[0].payload, "12345678");
  EXPECT_EQ(end.got[1].reason, Reason::Failed);
}

TEST(FramedTransport, PeerClosingAnswersWaitingSendsThenTheReceive) {
  nettest::SocketPair sp;
  nettest::set_send_buffer(sp.a, 4096);
  AsyncEnd end(sp.release_a());
  std::vector<std::string> order;
  // Large enough that the sends stay queued behind a full socket.
  for (int i = 0; i < 2; ++i)
    end.t->AsyncSend(bytes_of(std::string(4 << 20, 'x')), [&, i](const TError& e) {
      order.push_back("send" + std::to_string(i) + ":" + std::to_string(e.reason) + ":" + e.text);
    });
  end.t->AsyncRecv([&](const TError& e, Bytes b) {
    order.push_back("recv:" + std::to_string(e.reason) + ":" + e.text + (b.first ? ":data" : ":null"));
  });
  ::shutdown(sp.b, SHUT_WR);  // end of data for the reader; the writer is stuck
  ASSERT_TRUE(end.pump([&] { return order.size() == 3; }, 100));
  EXPECT_EQ(order, (std::vector<std::string>{"send0:0:Data EOF", "send1:0:Data EOF", "recv:3::null"}));
  // Nothing is reported as success afterwards, even when the socket drains.
  ::close(sp.release_b());
  end.loop->Start(true);  // the write still under way now fails
  EXPECT_EQ(order.size(), 3u);
}

TEST(FramedTransport, SlowReaderGetsEveryFrameWithOneCompletionEach) {
  nettest::SocketPair sp;
  AsyncEnd end(sp.release_a());
  const int kFrames = 40;
  std::vector<std::string> payloads;
  std::vector<int> completions;
  for (int i = 0; i < kFrames; ++i) {
    payloads.push_back(std::string(100000 + i, static_cast<char>('a' + i % 26)));
    end.t->AsyncSend(bytes_of(payloads.back()), [&, i](const TError& e) {
      EXPECT_EQ(e.reason, Reason::Success);
      completions.push_back(i);
    });
  }
  // The reader takes small bites while the loop runs.
  size_t expected = 0;
  for (const auto& p : payloads) expected += p.size() + 4;
  std::string stream;
  std::thread reader([&] {
    char buf[3000];
    while (stream.size() < expected) {
      ssize_t r = ::read(sp.b, buf, sizeof buf);
      if (r <= 0) break;
      stream.append(buf, static_cast<size_t>(r));
    }
  });
  const bool all = end.pump([&] { return completions.size() == kFrames; }, 1000000);
  reader.join();
  ASSERT_TRUE(all);
  ASSERT_EQ(stream.size(), expected);
  std::vector<int> in_order(kFrames);
  for (int i = 0; i < kFrames; ++i) in_order[i] = i;
  EXPECT_EQ(completions, in_order);
  size_t off = 0;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(stream.substr(off, payloads[i].size() + 4), frame(payloads[i])) << i;
    off += payloads[i].size() + 4;
  }
}

TEST(FramedTransport, ReadTimeoutAnswersReceiveAndWaitingSends) {
  nettest::SocketPair sp;
  nettest::set_send_buffer(sp.a, 4096);
  AsyncEnd end(sp.release_a(), 1, -1);
  end.send(std::string(4 << 20, 'w'));
  ASSERT_TRUE(nettest::write_all(sp.b, "\x00\x00\x00\x09part", 8));  // part of a frame
  end.t->AsyncRecv(end.recorder());
  ASSERT_TRUE(end.pump([&] { return !end.got.empty(); }, 100));
  EXPECT_EQ(end.got[0].reason, Reason::Timeout);
  ASSERT_EQ(end.sent.size(), 1u);
  EXPECT_EQ(end.sent[0].reason, Reason::Timeout);
  // A new receive reads on from the bytes already buffered.
  end.t->AsyncRecv(end.recorder());
  ASSERT_TRUE(nettest::write_all(sp.b, "rest!", 5));
  ASSERT_TRUE(end.pump([&] { return end.got.size() == 2; }, 100));
  EXPECT_EQ(end.got[1].reason, Reason::Success);
  EXPECT_EQ(end.got[1].payload, "partrest!");
}

// A frame that arrived while the loop was not turning is received, also when
// the receive's time-out has passed by the time the loop looks at it.
TEST(FramedTransport, AFrameWaitingWhenTheTimeOutIsDueIsReceived) {
  nettest::SocketPair sp;
  AsyncEnd end(sp.release_a(), 1, -1);
  end.t->AsyncRecv(end.recorder());
  ASSERT_TRUE(nettest::write_all(sp.b, "\x00\x00\x00\x05ready", 9));
  // The loop's clock counts whole seconds: after two of them the time-out
  // is due in the same turn that finds the frame.
  ::usleep(2'100'000);
  ASSERT_TRUE(end.pump([&] { return !end.got.empty(); }, 100));
  EXPECT_EQ(end.got[0].reason, Reason::Success);
  EXPECT_EQ(end.got[0].payload, "ready");
}

TEST(FramedTransport, ShutdownClosesOnceSendsAreDone) {
  nettest::SocketPair sp;
  AsyncEnd end(sp.release_a());
  end.send("a");
  end.send("b");
  end.t->Shutdown();
  ASSERT_TRUE(end.pump([&] { return end.sent.size() == 2; }));
  EXPECT_EQ(end.io->get_fd(), -1);
  EXPECT_EQ(nettest::read_exactly(sp.b, 10), frame("a") + frame("b"));
  EXPECT_EQ(nettest::read_exactly(sp.b, 1), "");  // closed

  nettest::SocketPair sp2;
  AsyncEnd idle(sp2.release_a());
  idle.t->AsyncRecv(idle.recorder());
  idle.t->Shutdown();
  EXPECT_EQ(idle.io->get_fd(), -1);
  EXPECT_TRUE(idle.got.empty());
}

// A transport arms its reads under its own lock and takes the loop's after
// it; the loop asks whether it is busy, and shuts it down, with its own lock
// released, so a thread shutting the loop down and one arming a read never
// wait for each other (the tsan pass reports locks taken in both orders).
TEST(FramedTransport, TheLoopAsksAndShutsItsTransportsWithoutItsLock) {
  nettest::SocketPair sp;
  AsyncEnd end(sp.release_a());
  end.t->AsyncRecv(end.recorder());
  end.send("a");
  ASSERT_TRUE(end.pump([&] { return end.sent.size() == 1; }));
  EXPECT_FALSE(end.loop->Busy());  // the frame is out; a read waits for the peer
  end.loop->Shutdown();
  end.loop->Start(false);  // ends: nothing is busy
  EXPECT_TRUE(end.got.empty());
  EXPECT_EQ(end.sent[0].reason, Reason::Success);
  EXPECT_EQ(nettest::read_exactly(sp.b, 5), frame("a"));
}

TEST(FramedTransport, SendCallbackMaySendAgain) {
  nettest::SocketPair sp;
  AsyncEnd end(sp.release_a());
  end.t->AsyncSend(bytes_of("one"), [&](const TError& e) {
    end.sent.push_back(e);
    end.send("two");
  });
  end.send("between");
  ASSERT_TRUE(end.pump([&] { return end.sent.size() == 3; }));
  EXPECT_EQ(nettest::read_exactly(sp.b, 25), frame("one") + frame("between") + frame("two"));
}

TEST(FramedTransport, AsyncPeerTalksToSyncPeer) {
  nettest::SocketPair sp;
  AsyncEnd end(sp.release_a());
  auto sync = CreateSyncServerTransport(std::make_shared<Fd_IO>(nullptr, -1, -1, sp.release_b(), false));
  std::string big(300000, 'B');
  std::vector<std::string> synced;
  std::thread reader([&] {
    for (int i = 0; i < 2; ++i) {
      Bytes r = sync->Recv();
      synced.emplace_back(reinterpret_cast<const char*>(r.first), r.second - r.first);
    }
  });
  end.send("from async");
  end.send(big);
  const bool sent = end.pump([&] { return end.sent.size() == 2; });
  reader.join();
  ASSERT_TRUE(sent);
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_EQ(synced[0], "from async");
  EXPECT_TRUE(synced[1] == big);

  sync->Send(bytes_of("from sync"));
  sync->Send(bytes_of(""));
  std::function<void()> again = [&] {
    end.t->AsyncRecv(end.recorder(again));
  };
  end.t->AsyncRecv(end.recorder(again));
  ASSERT_TRUE(end.pump([&] { return end.got.size() == 2; }));
  EXPECT_EQ(end.got[0].payload, "from sync");
  EXPECT_EQ(end.got[1].payload, "");
}

TEST(SyncTransport, EndOfDataAndHostileLength) {
  struct Case {
    std::string stream;
    std::string error_prefix;
  } cases[] = {
      {std::string("\x00\x00\x00\x10short", 9), "Recv() error : Data EOF"},
      {std::string("\xFF\xFF\xFF\xFFxxxx", 8), "Recv() error : frame length 4294967295"},
  };
  for (const auto& c : cases) {
    nettest::SocketPair sp;
    auto sync = CreateSyncServerTransport(std::make_shared<Fd_IO>(nullptr, -1, -1, sp.release_a(), false));
    ASSERT_TRUE(nettest::write_all(sp.b, c.stream.data(), c.stream.size()));
    ::close(sp.release_b());
    try {
      sync->Recv();
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error_prefix, 0), 0u) << e.what();
    }
  }
}

// A descriptor's read time-out bounds the wait for a reply that never
// comes, while the peer stays connected and silent, on a non-blocking and on
// a blocking descriptor; a partial frame, then silence: the wait for the rest
// ends too.
TEST(SyncTransport, ReadTimeoutEndsTheWaitForASilentPeer) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    nettest::SocketPair sp;
    std::shared_ptr<Fd_IO> fd;
    if (blocking) fd = std::make_shared<LocalSocket>(nullptr, 1, -1, sp.release_a(), true);
    else fd = std::make_shared<Fd_IO>(nullptr, 1, -1, sp.release_a(), false);
    auto sync = CreateSyncServerTransport(fd);
    ASSERT_TRUE(nettest::write_all(sp.b, "\x00\x00\x00\x08half", 8));
    auto outcome = std::async(std::launch::async, [&]() -> std::string {
      try {
        sync->Recv();
        return "received";
      } catch (const Error& e) {
        return e.what();
      }
    });
    // Far longer than the time-out: only a wait without end misses it.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "Recv() error : no data within 1 s");
  }
}

TEST(SyncTransport, SendWritesWholeFramesThroughShortWrites) {
  nettest::SocketPair sp;
  nettest::set_send_buffer(sp.a, 4096);
  auto sync = CreateSyncServerTransport(std::make_shared<LocalSocket>(nullptr, -1, -1, sp.release_a(), false));
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  std::string got;
  std::thread reader([&] { got = nettest::read_exactly(sp.b, big.size() + 4); });
  sync->Send(bytes_of(big));
  reader.join();
  EXPECT_TRUE(got == frame(big));
}

// Whatever the descriptor's mode and time-out, frames that trickle in piece
// by piece (a length word cut in two, a payload in many writes, two frames
// in one write) come out whole and in order, and a peer that then closes
// ends the next receive with end of data.
TEST(SyncTransport, FramesArrivingInPiecesOnEveryKindOfDescriptor) {
  struct Mode {
    bool blocking;
    int read_timeout;
  } modes[] = {{true, -1}, {true, 30}, {false, -1}, {false, 30}};
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  const std::vector<std::string> payloads = {"first", big, "", "after", "last"};
  std::string stream;
  for (const auto& p : payloads) stream += frame(p);
  // Cut points: inside the first length word, through the big payload, and
  // none between the last three frames.
  std::vector<size_t> cuts = {2, 3, 9, 10, 5000};
  for (size_t at = 20000; at < 4 + 5 + 4 + big.size(); at += 20000) cuts.push_back(at);
  cuts.push_back(stream.size());
  for (const auto& m : modes) {
    nettest::SocketPair sp;
    auto sync = CreateSyncServerTransport(
        std::make_shared<LocalSocket>(nullptr, m.read_timeout, -1, sp.release_a(), m.blocking));
    std::thread writer([&, fd = sp.b] {
      size_t from = 0;
      for (size_t to : cuts) {
        nettest::write_all(fd, stream.data() + from, to - from);
        from = to;
        std::this_thread::yield();
      }
      ::shutdown(fd, SHUT_WR);
    });
    std::vector<std::string> got;
    std::string end_text;
    try {
      for (;;) {
        Bytes r = sync->Recv();
        got.emplace_back(reinterpret_cast<const char*>(r.first), r.second - r.first);
      }
    } catch (const Error& e) {
      end_text = e.what();
    }
    writer.join();
    EXPECT_TRUE(got == payloads) << m.blocking << " " << m.read_timeout << ": " << got.size() << " frames";
    EXPECT_EQ(end_text, "Recv() error : Data EOF") << m.blocking << " " << m.read_timeout;
  }
}

TEST(ClientTransport, ConnectedAndFailed) {
  nettest::TempDir dir;
  Net_addr<1> addr;
  ASSERT_TRUE(addr.SetPath(dir.file("srv")));
  auto loop = std::make_shared<Manager>();

  // Nobody listens.
  auto failed = CreateAsyncClientTransport(addr, loop, -1);
  std::vector<TError> results;
  for (int i = 0; i < 2; ++i) failed->AsyncSend(bytes_of("x"), [&](const TError& e) { results.push_back(e); });
  ASSERT_EQ(results.size(), 2u);
  for (const auto& e : results) {
    EXPECT_EQ(e.reason, Reason::Failed);
    EXPECT_EQ(e.text, "Communication error");
  }
  bool recv_failed = false;
  failed->AsyncRecv([&](const TError& e, Bytes b) { recv_failed = e.reason == Reason::Failed && !b.first; });
  EXPECT_TRUE(recv_failed);
  failed->Shutdown();
  try {
    CreateSyncClientTransport(addr, -1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Connection error : connect(): ", 0), 0u) << e.what();
  }

  // A listener.
  auto server = std::make_shared<LocalSocket>(nullptr, -1, -1, -1, true);
  ASSERT_EQ(server->Listen(addr, 5), IoStatus::Ok);
  auto client = CreateAsyncClientTransport(addr, loop, 5);
  auto accepted = std::make_shared<LocalSocket>();
  ASSERT_EQ(server->Accept(accepted), IoStatus::Ok);
  bool ok = false;
  client->AsyncSend(bytes_of("hi"), [&](const TError& e) { ok = e.reason == Reason::Success; });
  for (int i = 0; i < 100 && !ok; ++i) loop->Start(true);
  EXPECT_TRUE(ok);
  EXPECT_EQ(nettest::read_exactly(accepted->get_fd(), 6), frame("hi"));
}

// A length no buffer can hold is refused like one beyond the limit, even
// when the limit setting is higher: the reader never waits for, nor makes
// room for, a frame it could not keep.
TEST(FramedTransport, LengthBeyondAnyBufferIsAReadFailureWhateverTheLimit) {
  const uint64_t saved = GetMaxFrameSize();
  SetMaxFrameSize(~0ull);
  nettest::SocketPair sp;
  AsyncEnd end(sp.release_a());
  nettest::SocketPair sp2;
  auto sync = CreateSyncServerTransport(std::make_shared<Fd_IO>(nullptr, -1, -1, sp2.release_a(), false));
  SetMaxFrameSize(saved);
  const std::string stream("\xFF\xFF\xFF\xF0junk", 8);
  ASSERT_TRUE(nettest::write_all(sp.b, stream.data(), stream.size()));
  ::shutdown(sp.b, SHUT_WR);  // a reader that waits for the payload meets the end of the stream instead
  end.t->AsyncRecv(end.recorder());
  ASSERT_TRUE(end.pump([&] { return !end.got.empty(); }, 50));
  EXPECT_EQ(end.got[0].reason, Reason::Failed);
  EXPECT_NE(end.got[0].text.find("Frame length 4294967280 exceeds the limit"), std::string::npos) << end.got[0].text;

  ASSERT_TRUE(nettest::write_all(sp2.b, stream.data(), stream.size()));
  ::close(sp2.release_b());
  try {
    sync->Recv();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Recv() error : frame length 4294967280 exceeds", 0), 0u) << e.what();
  }
}

// How a framed receiver sizes its reads: short and unknown frames in chunks;
// the storage of a long frame grows with the bytes that have arrived (twice
// them, at least a chunk more, never beyond the frame), whatever the length
// announced; at most the limit at once; never room for a length beyond the
// limit.  Storage beyond kFrameReadLimit is leased from the budget.
TEST(FramedTransport, ReadsAreSizedByTheBytesThatArrived) {
  constexpr uint32_t kMiB = 1 << 20;
  struct Case {
    uint32_t length;  // announced
    size_t have;      // payload bytes buffered behind the length field
    uint64_t max_frame;
    uint32_t read;    // asked for
    size_t room;      // room for content made from the read position (0: none made)
  } cases[] = {
      {100, 10, kDefaultMaxFrameSize, kFrameReadChunk, 0},
      {64 * kMiB, 0, kDefaultMaxFrameSize, kFrameReadChunk, 4 + kFrameReadChunk},
      {200000, 0, kDefaultMaxFrameSize, kFrameReadChunk, 4 + kFrameReadChunk},
      {200000, 150000, kDefaultMaxFrameSize, 50000, 200004},
      {16 * kMiB, 10, kDefaultMaxFrameSize, kFrameReadChunk, 14 + kFrameReadChunk},
      {16 * kMiB, 4 * kMiB, kDefaultMaxFrameSize, kFrameReadLimit, 2 * (4 * kMiB + 4)},
      {16 * kMiB, 16 * kMiB - 7, kDefaultMaxFrameSize, 7, 16 * kMiB + 4},
      {16 * kMiB, 10, kMiB, kFrameReadChunk, 0},  // beyond the limit: no room made
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.have));
    MemBuff b;
    unsigned char head[4];
    put_be32(head, c.length);
    b.Append(reinterpret_cast<const char*>(head), 4);
    b.Append(std::string(c.have, 'x'));
    const size_t before = b.impl().Capacity();
    ReceiveLease lease;
    EXPECT_EQ(prepare_frame_read(b, c.max_frame, lease), c.read);
    const size_t room = b.impl().Capacity() - static_cast<size_t>(b.impl().ReadPos());
    if (c.room) {
      EXPECT_GE(room, c.room);
      EXPECT_LE(b.impl().Capacity(), std::max(before, c.room));
    } else {
      EXPECT_EQ(b.impl().Capacity(), before);
    }
    EXPECT_EQ(lease.held(), b.impl().Capacity() > kFrameReadLimit ? b.impl().Capacity() - kFrameReadLimit : 0u);
    EXPECT_EQ(b.Length(), static_cast<int>(c.have) + 4);
    EXPECT_EQ(get_be32(reinterpret_cast<const unsigned char*>(b.Get())), c.length);
  }
  MemBuff empty;
  ReceiveLease lease;
  EXPECT_EQ(prepare_frame_read(empty, kDefaultMaxFrameSize, lease), kFrameReadChunk);
  EXPECT_EQ(LeasedReceiveBytes(), 0u);  // every lease went back with its receiver
}

// A growth that would pass the budget fails, and leaves the buffer and the
// lease as they were; within the budget it is granted.
TEST(FramedTransport, GrowthBeyondTheReceiveBudgetIsRefused) {
  constexpr uint32_t kMiB = 1 << 20;
  const uint64_t saved = GetReceiveBudget();
  SetReceiveBudget(4 * kMiB);
  MemBuff b;
  unsigned char head[4];
  put_be32(head, 64 * kMiB);
  b.Append(reinterpret_cast<const char*>(head), 4);
  b.Append(std::string(2 * kMiB, 'x'));
  ReceiveLease lease;
  EXPECT_EQ(prepare_frame_read(b, kDefaultMaxFrameSize, lease), kFrameReadLimit);  // to 4 MiB: 3 MiB leased
  EXPECT_EQ(LeasedReceiveBytes(), lease.held());
  b.Append(std::string(2 * kMiB, 'x'));
  const size_t capacity = b.impl().Capacity();
  const uint64_t held = lease.held();
  try {
    prepare_frame_read(b, kDefaultMaxFrameSize, lease);  // to 8 MiB: 7 MiB would be leased
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Receive budget exhausted: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(b.impl().Capacity(), capacity);
  EXPECT_EQ(lease.held(), held);
  SetReceiveBudget(saved);
}

// A peer that sends more of a long frame than the budget lets the process
// hold fails alone: its receive fails, later ones fail at once, its storage
// and lease go back; a transport on the same loop receives on, its long
// frame included.
TEST(FramedTransport, APeerPassingTheReceiveBudgetFailsAlone) {
  constexpr uint32_t kMiB = 1 << 20;
  const uint64_t saved = GetReceiveBudget();
  SetReceiveBudget(4 * kMiB);
  auto loop = std::make_shared<Manager>();
  nettest::SocketPair greedy_pair, fair_pair;
  auto greedy = CreateAsyncServerTransport(std::make_shared<LocalSocket>(nullptr, -1, -1, greedy_pair.release_a(), false), loop);
  auto fair = CreateAsyncServerTransport(std::make_shared<LocalSocket>(nullptr, -1, -1, fair_pair.release_a(), false), loop);
  std::vector<Received> greedy_got, fair_got;
  auto record = [](std::vector<Received>& into) {
    return [&into](const TError& e, Bytes b) {
      into.push_back(Received{e.reason, e.text,
                              b.first ? std::string(reinterpret_cast<const char*>(b.first), b.second - b.first) : "",
                              b.first == nullptr});
    };
  };
  greedy->AsyncRecv(record(greedy_got));
  fair->AsyncRecv(record(fair_got));
  unsigned char head[4];
  put_be32(head, 64 * kMiB);
  ASSERT_TRUE(nettest::write_all(greedy_pair.b, head, 4));
  nettest::set_nonblocking(greedy_pair.b);
  const std::string chunk(256 * 1024, 'g');
  size_t sent = 0;
  for (int turn = 0; turn < 10000 && greedy_got.empty(); ++turn) {
    const ssize_t w = ::write(greedy_pair.b, chunk.data(), chunk.size());
    if (w > 0) sent += static_cast<size_t>(w);
    loop->Start(true);
  }
  ASSERT_EQ(greedy_got.size(), 1u);
  EXPECT_EQ(greedy_got[0].reason, Reason::Failed);
  EXPECT_EQ(greedy_got[0].text.rfind("Receive budget exhausted: ", 0), 0u) << greedy_got[0].text;
  EXPECT_LT(sent, 16u * kMiB);  // refused on the way, long before the frame was whole
  EXPECT_EQ(LeasedReceiveBytes(), 0u);
  greedy->AsyncRecv(record(greedy_got));  // failed for good, at once
  ASSERT_EQ(greedy_got.size(), 2u);
  EXPECT_EQ(greedy_got[1].reason, Reason::Failed);

  std::string payload(2 * kMiB, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 253);
  const std::string stream = frame(payload);
  nettest::set_nonblocking(fair_pair.b);
  size_t off = 0;
  for (int turn = 0; turn < 10000 && fair_got.empty(); ++turn) {
    const ssize_t w = off < stream.size() ? ::write(fair_pair.b, stream.data() + off, stream.size() - off) : 0;
    if (w > 0) off += static_cast<size_t>(w);
    loop->Start(true);
  }
  ASSERT_EQ(fair_got.size(), 1u);
  EXPECT_EQ(fair_got[0].reason, Reason::Success);
  EXPECT_TRUE(fair_got[0].payload == payload);
  // The storage it filled stays for its next long frame, leased (within
  // half the budget); it goes back with the transport.
  EXPECT_EQ(LeasedReceiveBytes(), stream.size() - kFrameReadLimit);
  fair.reset();
  EXPECT_EQ(LeasedReceiveBytes(), 0u);
  SetReceiveBudget(saved);
}

// A receive callback that asks for the next message and turns the loop
// until it has come still holds its own frame: the frame stays charged to
// its receiver until the callback returns, so the frame delivered inside it
// is charged on top of it, and one that would take the receiver past the
// budget fails the receiver as a growth beyond it does.  Each callback
// nests the next receive: frames of 4 MiB against a budget of 4 MiB (held
// in the storage they were read into; the second fails), and frames of
// 60000 bytes against a budget of 64 KiB (held in copies).  At the deepest
// nesting the receiver holds no more than the budget and its own share;
// the frame that does not fit fails, every frame before it arrives whole;
// once the callbacks have returned, the budget is whole again.
TEST(FramedTransport, AFrameHeldByItsCallbackStaysChargedWhileTheNextArrives) {
  constexpr uint32_t kMiB = 1 << 20;
  struct Case {
    size_t payload;
    uint64_t budget;
    int frames;  // sent, and the deepest nesting tried
  } cases[] = {
      {4 * kMiB, 4 * kMiB, 3},
      {60000, 64 * 1024, 40},
  };
  const uint64_t saved = GetReceiveBudget();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.payload) + " bytes, budget " + std::to_string(c.budget));
    SetReceiveBudget(c.budget);
    nettest::SocketPair sp;
    AsyncEnd end(sp.release_a());
    std::string payload(c.payload, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 249);
    // The peer sends a frame only when the receiver has asked for it: none
    // is whole in the buffer when the one before it is delivered, so each
    // is delivered inside the callback that asked for it.
    const std::string one = frame(payload);
    nettest::set_nonblocking(sp.b);
    size_t off = 0, asked = one.size();
    auto feed = [&] {
      const size_t at = off % one.size();
      const ssize_t w = off < asked ? ::write(sp.b, one.data() + at, std::min(asked - off, one.size() - at)) : 0;
      if (w > 0) off += static_cast<size_t>(w);
    };
    struct Got {
      Reason::Type reason;
      std::string text;
      bool intact;
    };
    std::vector<Got> got;
    int depth = 0;
    uint64_t held = 0, mostHeld = 0, mostLeased = 0;
    std::function<void(const TError&, Bytes)> receive = [&](const TError& e, Bytes b) {
      const size_t n = static_cast<size_t>(b.second - b.first);
      got.push_back(Got{e.reason, e.text, n == payload.size() && std::memcmp(b.first, payload.data(), n) == 0});
      if (e.reason != Reason::Success) return;
      held += n;
      mostHeld = std::max(mostHeld, held);
      mostLeased = std::max(mostLeased, LeasedReceiveBytes());
      if (++depth < c.frames) {
        const size_t want = got.size() + 1;
        asked += one.size();
        end.t->AsyncRecv(receive);
        end.pump(
            [&] {
              feed();
              return got.size() >= want;
            },
            100000);
      }
      --depth;
      held -= n;
    };
    end.t->AsyncRecv(receive);
    ASSERT_TRUE(end.pump(
        [&] {
          feed();
          return !got.empty() && depth == 0;
        },
        100000));
    ASSERT_GE(got.size(), 2u);
    const size_t fitted = got.size() - 1;
    for (size_t i = 0; i < fitted; ++i) {
      EXPECT_EQ(got[i].reason, Reason::Success) << i;
      EXPECT_TRUE(got[i].intact) << i;
    }
    EXPECT_EQ(got.back().reason, Reason::Failed) << "every frame was delivered";
    EXPECT_EQ(got.back().text.rfind("Receive budget exhausted: ", 0), 0u) << got.back().text;
    EXPECT_LE(mostHeld, c.budget + kFrameReadLimit);
    EXPECT_LE(mostLeased, c.budget);
    // Refused only with the limit within a few reads.
    EXPECT_GT((fitted + 1) * c.payload + 4 * kFrameReadChunk, c.budget + kFrameReadLimit) << fitted;
    if (c.payload > c.budget) {
      EXPECT_EQ(fitted, 1u);
    }
    EXPECT_EQ(LeasedReceiveBytes(), 0u) << "the failed receiver still holds a share of the budget";
  }
  EXPECT_EQ(LeasedReceiveBytes(), 0u);
  SetReceiveBudget(saved);
}

namespace {

// Feeds `stream` to the far end `fd` while the end's loop turns, until the
// end's receive has its result; whether it has.
bool receive_through(AsyncEnd& end, int fd, const std::string& stream) {
  const size_t want = end.got.size() + 1;
  end.t->AsyncRecv(end.recorder());
  nettest::set_nonblocking(fd);
  size_t off = 0;
  return end.pump(
      [&] {
        const ssize_t w = off < stream.size() ? ::write(fd, stream.data() + off, stream.size() - off) : 0;
        if (w > 0) off += static_cast<size_t>(w);
        return end.got.size() == want;
      },
      100000);
}

}  // namespace

// Between frames a receiver keeps the storage of its last long frame for
// the next one only while all receivers together then hold no more than
// half the budget; beyond that it gives the storage back, so receivers
// that are idle now never refuse a frame arriving elsewhere.  The blocking
// receiver gives it back at its next receive.
TEST(FramedTransport, StorageKeptBetweenFramesStaysWithinHalfTheBudget) {
  constexpr uint32_t kMiB = 1 << 20;
  const uint64_t saved = GetReceiveBudget();
  SetReceiveBudget(8 * kMiB);
  auto payload = [](size_t n) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(i % 251);
    return p;
  };
  nettest::SocketPair pa, pb, pc;
  AsyncEnd a(pa.release_a()), b(pb.release_a()), c(pc.release_a());
  const std::string three = payload(3 * kMiB), six = payload(6 * kMiB), five = payload(5 * kMiB);
  ASSERT_TRUE(receive_through(a, pa.b, frame(three)));
  EXPECT_EQ(a.got[0].reason, Reason::Success);
  EXPECT_TRUE(a.got[0].payload == three);
  const uint64_t kept = LeasedReceiveBytes();
  EXPECT_GE(kept, 2u * kMiB);  // kept for the next one
  EXPECT_LE(kept, 4u * kMiB);
  ASSERT_TRUE(receive_through(b, pb.b, frame(six)));
  EXPECT_EQ(b.got[0].reason, Reason::Success) << b.got[0].text;
  EXPECT_TRUE(b.got[0].payload == six);
  EXPECT_EQ(LeasedReceiveBytes(), kept);  // beyond half the budget: given back
  ASSERT_TRUE(receive_through(c, pc.b, frame(five)));
  EXPECT_EQ(c.got[0].reason, Reason::Success) << c.got[0].text;
  EXPECT_TRUE(c.got[0].payload == five);
  EXPECT_EQ(LeasedReceiveBytes(), kept);

  nettest::SocketPair ps;
  auto sync = CreateSyncServerTransport(std::make_shared<Fd_IO>(nullptr, -1, -1, ps.release_a(), true));
  const std::string stream = frame(six);
  std::thread writer([&] { nettest::write_all(ps.b, stream.data(), stream.size()); });
  Bytes got = sync->Recv();
  writer.join();
  EXPECT_EQ(static_cast<size_t>(got.second - got.first), six.size());
  EXPECT_GT(LeasedReceiveBytes(), kept + 4 * kMiB);  // its bytes stay until the next receive
  const std::string last = frame("last");
  ASSERT_TRUE(nettest::write_all(ps.b, last.data(), last.size()));
  got = sync->Recv();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.first), got.second - got.first), "last");
  EXPECT_EQ(LeasedReceiveBytes(), kept);
  SetReceiveBudget(saved);
}

// A long message is written from the caller's bytes, and what the socket did
// not take is kept before AsyncSend returns: the caller may overwrite its
// buffer at once.  Completion still comes from the loop.
TEST(FramedTransport, LongMessageIsTheCallersBytesAsTheyWereAtTheSend) {
  for (int sndbuf : {4096, 0}) {
    nettest::SocketPair sp;
    if (sndbuf) nettest::set_send_buffer(sp.a, sndbuf);
    AsyncEnd end(sp.release_a());
    std::string payload(3 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 11 + i / 65536);
    const std::string expected = frame(payload) + frame("after");
    end.send(payload);
    end.send("after");
    EXPECT_TRUE(end.sent.empty());
    std::fill(payload.begin(), payload.end(), 'Z');
    std::string wire;
    std::thread reader([&] { wire = nettest::read_exactly(sp.b, expected.size()); });
    const bool done = end.pump([&] { return end.sent.size() == 2; }, 1000000);
    reader.join();
    ASSERT_TRUE(done);
    for (const auto& e : end.sent) EXPECT_EQ(e.reason, Reason::Success);
    ASSERT_EQ(wire.size(), expected.size());
    EXPECT_TRUE(wire == expected);
  }
}

// A long payload is handed to the callback in the storage it was read into;
// that range stays intact while the callback runs the loop, which reads the
// next frame into the receive buffer meanwhile.
TEST(FramedTransport, LongPayloadStaysIntactWhileItsCallbackRunsTheLoop) {
  nettest::SocketPair sp;
  AsyncEnd end(sp.release_a());
  std::string big(5 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string second = frame(std::string(100000, 's')) + frame("tail");
  std::thread writer([&] { nettest::write_all(sp.b, frame(big).data(), big.size() + 4); });
  std::vector<std::string> order;
  bool intact = false;
  std::function<void()> rest = [&] {
    end.t->AsyncRecv(end.recorder(rest));
  };
  end.t->AsyncRecv([&](const TError& e, Bytes b) {
    ASSERT_EQ(e.reason, Reason::Success);
    order.push_back("big");
    ASSERT_TRUE(nettest::write_all(sp.b, second.data(), second.size()));
    end.t->AsyncRecv(end.recorder(rest));
    for (int i = 0; i < 1000 && end.got.size() < 2; ++i) end.loop->Start(true);  // nested turns
    intact = static_cast<size_t>(b.second - b.first) == big.size() &&
             std::equal(b.first, b.second, reinterpret_cast<const unsigned char*>(big.data()));
  });
  const bool all = end.pump([&] { return !order.empty() && end.got.size() == 2; }, 1000000);
  writer.join();
  ASSERT_TRUE(all);
  EXPECT_TRUE(intact);
  EXPECT_EQ(end.got[0].payload, std::string(100000, 's'));
  EXPECT_EQ(end.got[1].payload, "tail");
}

// A send that leaves at once is reported at the start of the loop's next
// turn: no wait for write readiness stands between the send and its report.
// The loop may go first, dropping its record of the transport's descriptor
// and the posted report of a send: the transport stays whole, answers what
// needs the loop with an error, and goes when its owner lets it go.
TEST(FramedTransport, TransportOutlivesItsLoop) {
  nettest::SocketPair sp;
  AsyncEnd end(sp.release_a());
  end.t->AsyncRecv(end.recorder());  // the loop holds a record
  end.send("one");                   // left at once: a posted report is due
  end.loop.reset();
  EXPECT_THROW(end.send("two"), Net::Error);
  EXPECT_THROW(end.t->AsyncRecv(end.recorder()), Net::Error);
  EXPECT_TRUE(end.got.empty());
  EXPECT_TRUE(end.sent.empty());
  std::weak_ptr<CommonFiles::Transport::IAsyncTransport> gone = end.t;
  end.t.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(nettest::read_exactly(sp.b, 14), frame("one") + frame("two"));
}

// A send writes before its bookkeeping, but a transport that no shared
// reference owns still fails it before a byte leaves, and a later send
// through an owned transport starts the stream with its own frame.
TEST(FramedTransport, UnownedTransportFailsItsSendBeforeWriting) {
  nettest::SocketPair sp;
  auto loop = std::make_shared<Manager>();
  auto io = std::make_shared<LocalSocket>(nullptr, -1, -1, sp.release_a(), false);
  int answered = 0;
  {
    detail::Transport_Libnet_async unowned(loop, io);
    const std::string message = "lost";
    EXPECT_THROW(unowned.AsyncSend(bytes_of(message), [&](const TError&) { ++answered; }), std::bad_weak_ptr);
  }
  char byte = 0;
  EXPECT_EQ(::recv(sp.b, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  auto owned = CreateAsyncServerTransport(io, loop);
  std::vector<TError> sent;
  owned->AsyncSend(bytes_of("kept"), [&](const TError& e) { sent.push_back(e); });
  for (int i = 0; i < 100 && sent.empty(); ++i) loop->Start(true);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].reason, Reason::Success);
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(nettest::read_exactly(sp.b, 8), frame("kept"));
}

TEST(FramedTransport, ImmediateSendIsReportedBeforeTheLoopWaits) {
  struct Hook : Events::Callback1 {
    explicit Hook(const std::vector<TError>& sent) : sent(sent) {}
    bool BeforePoll(int, void*) override {
      reported_at_wait.push_back(sent.size());
      return true;
    }
    bool AfterPoll(int, void*) override { return true; }
    const std::vector<TError>& sent;
    std::vector<size_t> reported_at_wait;
  };
  for (size_t size : {size_t{5}, size_t{100000}}) {
    nettest::SocketPair sp;
    nettest::set_send_buffer(sp.a, 1 << 20);  // takes either message at once
    AsyncEnd end(sp.release_a());
    auto hook = std::make_shared<Hook>(end.sent);
    end.loop->GetEvents().lock()->AddEvent(hook, nullptr);
    end.send(std::string(size, 'n'));
    EXPECT_TRUE(end.sent.empty());
    end.loop->Start(true);
    ASSERT_EQ(end.sent.size(), 1u) << size;
    EXPECT_EQ(end.sent[0].reason, Reason::Success);
    EXPECT_EQ(hook->reported_at_wait, std::vector<size_t>{1}) << size;
    EXPECT_EQ(nettest::read_exactly(sp.b, size + 4), frame(std::string(size, 'n')));
  }
}

// Sends made on other threads while the loop runs on its own: every frame
// arrives whole, each thread's in the order it sent them, and every send is
// answered once, as done.  A small send buffer makes the large frames leave in
// parts, so sends find writes under way, queue behind them and meet the
// loop's write readiness; the small ones leave at once and are reported by
// posted calls.
TEST(FramedTransport, SendsFromOtherThreadsWhileTheLoopRunsArriveWholeAndInOrder) {
  nettest::SocketPair sp;
  nettest::set_send_buffer(sp.a, 4096);
  AsyncEnd end(sp.release_a());
  constexpr int kThreads = 3;
  constexpr int kFrames = 60;
  auto payload = [](int t, int i) {
    const size_t size = i % 4 == 0 ? 20000 + static_cast<size_t>(i) : static_cast<size_t>(i);
    return std::to_string(t) + " " + std::to_string(i) + " " + std::string(size, static_cast<char>('a' + t));
  };
  std::atomic<int> done{0}, failed{0};
  std::promise<void> all_done;
  std::thread loop([&] { end.loop->Start(false); });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        end.t->AsyncSend(bytes_of(payload(t, i)), [&](const TError& e) {
          if (e.reason != Reason::Success) failed.fetch_add(1);
          if (done.fetch_add(1) + 1 == kThreads * kFrames) all_done.set_value();
        });
      }
    });
  }
  // A wrong frame ends the reading and fails the test once the threads are
  // joined (an assertion here would leave them joinable).
  std::vector<int> next(kThreads, 0);
  std::string fault;
  for (int n = 0; n < kThreads * kFrames && fault.empty(); ++n) {
    const std::string head = nettest::read_exactly(sp.b, 4);
    if (head.size() != 4) {
      fault = "frame " + std::to_string(n) + ": short length";
      break;
    }
    const uint32_t length = get_be32(reinterpret_cast<const unsigned char*>(head.data()));
    const std::string got = nettest::read_exactly(sp.b, length);
    const int t = got.empty() ? -1 : got[0] - '0';
    if (got.size() != length || t < 0 || t >= kThreads || got != payload(t, next[static_cast<size_t>(t)]))
      fault = "frame " + std::to_string(n) + ": " + got.substr(0, 16);
    else
      ++next[static_cast<size_t>(t)];
  }
  for (auto& s : senders) s.join();
  if (fault.empty()) all_done.get_future().wait();  // else the rest may never leave
  end.loop->Stop();
  loop.join();
  EXPECT_EQ(fault, "");
  EXPECT_EQ(done.load(), kThreads * kFrames);
  EXPECT_EQ(failed.load(), 0);
}

// A small round trip against a peer on its own loop and thread costs each
// loop one wait when the caller runs its loop until the answer is in: the
// frame leaves at once, its completion is a posted call, and the wait ends
// with the answer, which one read takes.
TEST(FramedTransport, RoundTripTakesOneWaitOnEachSide) {
  nettest::SocketPair sp;
  AsyncEnd near(sp.release_a());
  AsyncEnd far(sp.release_b());
  std::function<void(const TError&, Bytes)> echo = [&](const TError& e, Bytes b) {
    if (e.reason != Reason::Success) return;
    far.t->AsyncSend(b, [](const TError&) {});
    far.t->AsyncRecv(echo);
  };
  far.t->AsyncRecv(echo);
  std::thread peer([&] { far.loop->Start(false); });
  constexpr int kTrips = 50;
  for (int i = 0; i < kTrips; ++i) {
    const size_t had = near.got.size();
    near.send("ping " + std::to_string(i));
    near.t->AsyncRecv(near.recorder());
    near.loop->RunUntil([&] { return near.got.size() > had; });
  }
  // The far loop's wait for the next frame begins once it has answered.
  while (far.loop->imp().WaitCount() < static_cast<uint64_t>(kTrips) + 1) std::this_thread::yield();
  far.loop->Stop();
  peer.join();
  ASSERT_EQ(near.got.size(), static_cast<size_t>(kTrips));
  for (int i = 0; i < kTrips; ++i) EXPECT_EQ(near.got[static_cast<size_t>(i)].payload, "ping " + std::to_string(i));
  EXPECT_EQ(near.sent.size(), static_cast<size_t>(kTrips));
  EXPECT_EQ(near.loop->imp().WaitCount(), static_cast<uint64_t>(kTrips));
  EXPECT_EQ(far.loop->imp().WaitCount(), static_cast<uint64_t>(kTrips) + 1);
}
