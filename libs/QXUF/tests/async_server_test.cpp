/*
 * Drives an AsyncServer by hand over an in-memory transport and checks what its sink sees and what
 * goes back on the wire. A test queues request frames in the inbox of the server's end, then pumps
 * that end; the armed receive hands each frame to the server, which calls the sink. Replies land
 * in the peer's inbox, where they are compared byte by byte. Send completions run only while
 * pumping, so a reply is visible before its completion reaches OnError. The server is held only
 * weakly by the fixture, because its lifetime is itself under test.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cctool/serialization/stldt_container_impl.h"
#include "fake_transport.h"
#include "qxuf/async_server.h"

using namespace QXUF::protocol;
using namespace qxuf_test;

namespace {

// A sink that records what reaches it and answers as the test says.
class Sink : public IAsyncServerHandlers {
 public:
  struct Call {
    std::string what;
    std::vector<unsigned long long> words;
    bool body;
  };
  void OnCommand(unsigned long long e1, unsigned long long cmd, unsigned long long e2, unsigned long long e3,
                 unsigned long long uid, ContainerPtr const& body) override {
    // The words are kept in argument order, cmd second, which differs from their order on the
    // wire.
    calls.push_back({"command", {e1, cmd, e2, e3, uid}, body != nullptr});
    Act(uid, cmd);
  }
  void OnEvent(unsigned long long e1, unsigned long long cmd, unsigned long long e2, unsigned long long e3,
               unsigned long long uid, ContainerPtr const& body) override {
    calls.push_back({"event", {e1, cmd, e2, e3, uid}, body != nullptr});
    Act(uid, cmd);
  }
  void OnIPCCommand(unsigned long long cmd, unsigned long long uid, ContainerPtr const& body) override {
    calls.push_back({"ipc command", {cmd, uid}, body != nullptr});
    if (reply_inline) {
      // Replies while the server is still inside this call, then counts the peer's frames, so a
      // reply that was merely queued until the return would show up as a lower count.
      if (auto s = server.lock()) s->SendIPCCommandRes(cmd, uid, cctool::Serialization::StlDTree::CreateContainer());
      replies_before_return = peer_inbox ? peer_inbox->size() : 0;
    }
    Act(uid, cmd);
  }
  void OnIPCEvent(unsigned long long cmd, unsigned long long uid, ContainerPtr const& body) override {
    calls.push_back({"ipc event", {cmd, uid}, body != nullptr});
    Act(uid, cmd);
  }
  void OnError(Error const& e) override { errors.push_back(e); }

  // Runs after the call has been recorded, so a throwing sink still leaves its entry in `calls`.
  // The three kinds cover the library's own error, a standard exception and a thrown value that
  // has no message at all.
  void Act(unsigned long long uid, unsigned long long cmd) {
    switch (throw_kind) {
      case 1:
        throw cctool::Error("TestError", 0, 0, "sink failed", __FILE__, __LINE__, nullptr);
      case 2:
        throw std::runtime_error("runtime failure");
      case 3:
        throw 42;
      default:
        break;
    }
  }

  // Weak, so that the sink never keeps the server alive; the end-of-data test depends on the
  // server expiring.
  std::weak_ptr<AsyncServer> server;
  std::vector<Call> calls;
  std::vector<Error> errors;
  bool reply_inline = false;
  int throw_kind = 0;
  // Points into the peer transport, which the fixture keeps alive; while it is null the count is
  // taken as 0.
  const std::deque<Frame>* peer_inbox = nullptr;
  size_t replies_before_return = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  // Handlers and transport must be in place before ReadNext, which arms the first receive. Once
  // the local pointer is gone, the callback stored in the transport is what keeps the server
  // alive.
  void SetUp() override {
    auto p = FakeTransport::Pair();
    mine = p.first;
    peer = p.second;
    sink = std::make_shared<Sink>();
    auto s = std::make_shared<AsyncServer>();
    s->handlers = sink;
    s->transport = mine;
    sink->server = s;
    sink->peer_inbox = &peer->inbox;
    server = s;
    s->ReadNext();
  }
  // Drops the stored callbacks, which can hold the server. It dereferences `mine`, so a test that
  // resets that pointer has to put another transport there before it ends.
  void TearDown() override {
    mine->completions.clear();
    mine->receive = nullptr;
  }
  void Request(Frame f) { mine->inbox.push_back(std::move(f)); }
  // Pumps the server's end only, so replies stay in the peer's inbox for inspection.
  void Run() { Pump({mine.get()}); }
  // Gives null once the server has been released, so it is for use while a receive is still armed.
  std::shared_ptr<AsyncServer> Server() { return server.lock(); }

  std::shared_ptr<FakeTransport> mine, peer;
  std::shared_ptr<Sink> sink;
  std::weak_ptr<AsyncServer> server;
};

TEST_F(ServerTest, RepliesLeaveAsSoonAsGivenInAnyOrder) {
  Request(IPCRequest(IPCCommand, 4, 1));
  Request(IPCRequest(IPCCommand, 4, 2));
  Run();
  ASSERT_EQ(sink->calls.size(), 2u);
  // Request 2 is answered before request 1, and the replies must leave in that order rather than
  // in order of arrival.
  Server()->SendStatusIPCCommand(4, 2, Error::NoError);
  Server()->SendStatusIPCCommand(4, 1, Error::BadRequest);
  ASSERT_EQ(peer->inbox.size(), 2u);
  EXPECT_EQ(peer->inbox[0], Reply(IPCCommandReply, 4, 2, 0));
  EXPECT_EQ(peer->inbox[1], Reply(IPCCommandReply, 4, 1, 7));
  // An answered request leaves the waiting queue at once, before its send has completed.
  EXPECT_EQ(Server()->awaiting(), 0u);
  // Each sent reply is reported once more when its send completes.
  Run();
  ASSERT_EQ(sink->errors.size(), 2u);
  EXPECT_EQ(sink->errors[0].type, Error::NoError);
  // A second reply for an answered request is refused and not sent.
  Server()->SendStatusIPCCommand(4, 2, Error::NoError);
  EXPECT_EQ(peer->inbox.size(), 2u);
  ASSERT_EQ(sink->errors.size(), 3u);
  EXPECT_EQ(sink->errors[2].type, Error::SequenceError);
  EXPECT_EQ(sink->errors[2].text, "Can`t find unique_id in queue");
}

TEST_F(ServerTest, ReplyFromInsideTheSinkLeavesBeforeTheNextRead) {
  sink->reply_inline = true;
  Request(IPCRequest(IPCCommand, 8, 1));
  Request(IPCRequest(IPCCommand, 8, 2));
  // SetUp has already armed one read, so the difference of 2 below is one re-arm after each
  // request.
  const int reads_before = mine->recv_calls;
  Run();
  EXPECT_EQ(sink->replies_before_return, 2u);  // reply 2 was out before OnIPCCommand returned
  ASSERT_EQ(peer->inbox.size(), 2u);
  Frame expected = Reply(IPCCommandReply, 8, 1, 0);
  // The inline reply carries an empty but non-null container, so its serialised bytes follow the
  // 24-byte header.
  cctool::Serialization::StlDTree::CreateContainer()->GetBinary(expected, true);
  EXPECT_EQ(peer->inbox[0], expected);
  EXPECT_EQ(mine->recv_calls - reads_before, 2);
}

TEST_F(ServerTest, MalformedRequestsAreReportedAndReadingGoesOn) {
  struct Case {
    const char* name;
    Frame payload;
    Error::type_t type;
    const char* text;
  };
  // One byte short of the 44-byte plain header; the zero fill makes it kind 0, a plain command.
  Frame plain43(43, 0);
  Frame ipc19 = IPCRequest(IPCCommand, 1, 1);
  // One byte short of the 20-byte IPC header.
  ipc19.resize(19);
  Frame ipc23 = IPCRequest(IPCEvent, 1, 1);
  ipc23.resize(23);  // 3 bytes of body: no value tree, not an error
  const Case cases[] = {
      {"0 bytes", Frame(), Error::BadRequest, "Internal data deserialize error"},
      {"3 bytes", Frame(3, 2), Error::BadRequest, "Internal data deserialize error"},
      {"4 bytes of kind 5", Frame{5, 0, 0, 0}, Error::BadRequest, "Unknown command id"},
      {"19-byte IPC request", ipc19, Error::BadRequest, "Internal data deserialize error"},
      {"43-byte plain request", plain43, Error::BadRequest, "Internal data deserialize error"},
      {"reply kind", Reply(IPCCommandReply, 1, 1, 0), Error::BadRequest, "Unknown command id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server and sink, so the counts below start from zero.
    TearDown();
    SetUp();
    Request(c.payload);
    // A valid request behind the bad one shows that reading continues. The bad one is reported
    // locally and gets no reply.
    Request(IPCRequest(IPCEvent, 3, 9));
    Run();
    ASSERT_EQ(sink->errors.size(), 1u);
    EXPECT_EQ(sink->errors[0].type, c.type);
    EXPECT_EQ(sink->errors[0].text, c.text);
    ASSERT_EQ(sink->calls.size(), 1u);  // the next request was read
    EXPECT_EQ(sink->calls[0].words, (std::vector<unsigned long long>{3, 9}));
    EXPECT_TRUE(peer->inbox.empty());
  }
  TearDown();
  SetUp();
  Request(ipc23);
  Run();
  ASSERT_EQ(sink->calls.size(), 1u);
  EXPECT_FALSE(sink->calls[0].body);
  EXPECT_TRUE(sink->errors.empty());
}

TEST_F(ServerTest, BareIPCRequestReachesTheSinkWithoutBody) {
  Request(IPCRequest(IPCEvent, 2, 5));
  Run();
  ASSERT_EQ(sink->calls.size(), 1u);
  EXPECT_FALSE(sink->calls[0].body);
  // A request without a body still waits for its reply like any other.
  EXPECT_EQ(Server()->awaiting(), 1u);
  Server()->SendStatusIPCEvent(2, 5, Error::NoError);
  EXPECT_EQ(peer->inbox.at(0), Reply(IPCEventReply, 2, 5, 0));
}

TEST_F(ServerTest, PlainCommandWordsReachTheSinkInArgumentOrder) {
  Frame f;
  Le32(f, Command);
  // On the wire the command id comes fourth: 11, 22, 33 are the extras, 44 the command and 55 the
  // unique id. The sink takes the command second, hence 11, 44, 22, 33, 55.
  for (uint64_t w : {11, 22, 33, 44, 55}) Le64(f, w);
  Request(f);
  Run();
  ASSERT_EQ(sink->calls.size(), 1u);
  EXPECT_EQ(sink->calls[0].what, "command");
  EXPECT_EQ(sink->calls[0].words, (std::vector<unsigned long long>{11, 44, 22, 33, 55}));
}

TEST_F(ServerTest, ThrowingSinkGetsItsRequestAnsweredWithStatus5) {
  const std::pair<int, const char*> throws[] = {{1, "sink failed"}, {2, "runtime failure"}, {3, "Unknown exception"}};
  for (auto [kind, fragment] : throws) {
    SCOPED_TRACE(kind);
    TearDown();
    SetUp();
    // Must follow SetUp, which replaces the sink.
    sink->throw_kind = kind;
    Request(IPCRequest(IPCCommand, 6, 1));
    Request(IPCRequest(IPCEvent, 7, 2));
    Run();
    ASSERT_EQ(sink->calls.size(), 2u);  // reading went on
    ASSERT_EQ(peer->inbox.size(), 2u);
    EXPECT_EQ(peer->inbox[0], Reply(IPCCommandReply, 6, 1, 5));
    EXPECT_EQ(peer->inbox[1], Reply(IPCEventReply, 7, 2, 5));
    // At least one, because completed sends of the status replies are reported through OnError
    // too. The failure itself comes first, as completions wait for the pump.
    ASSERT_GE(sink->errors.size(), 1u);
    EXPECT_EQ(sink->errors[0].type, Error::DecodeFailed);
    EXPECT_NE(sink->errors[0].text.find(fragment), std::string::npos) << sink->errors[0].text;
    // The automatic status reply takes the request off the queue, so no second answer is due.
    EXPECT_EQ(Server()->awaiting(), 0u);
  }
}

TEST_F(ServerTest, EndOfDataStopsReadingAndReleasesTheServer) {
  ASSERT_TRUE(mine->FailReceive(CommonFiles::Transport::ErrorReason::Eof, "Data EOF"));
  ASSERT_EQ(sink->errors.size(), 1u);
  EXPECT_EQ(sink->errors[0].type, Error::ConnectionClosed);
  // The server does not re-arm after the end of data. The transport still stores the old callback,
  // though, and that alone keeps the server alive until it is cleared.
  EXPECT_FALSE(mine->armed);
  mine->receive = nullptr;  // the transport lets go of its last completion
  EXPECT_TRUE(server.expired());
}

TEST_F(ServerTest, AfterShutdownNothingIsArmedOrSent) {
  Request(IPCRequest(IPCCommand, 1, 1));
  Run();
  auto s = Server();
  s->Shutdown();
  EXPECT_TRUE(mine->shut_down);
  const int reads = mine->recv_calls;
  s->ReadNext();
  EXPECT_EQ(mine->recv_calls, reads);
  // Request 1 is still unanswered here; after Shutdown its reply is dropped silently, without an
  // error report.
  s->SendStatusIPCCommand(1, 1, Error::NoError);
  EXPECT_TRUE(peer->inbox.empty());
  EXPECT_TRUE(sink->errors.empty());
}

TEST_F(ServerTest, LateReplyAfterTheTransportWentIsDropped) {
  Request(IPCRequest(IPCCommand, 1, 1));
  Run();
  auto s = Server();  // kept by the test, as a held reply callback would
  mine->receive = nullptr;
  mine->completions.clear();
  // Destroys the transport while the server lives on through `s`; the server must notice that it
  // has gone.
  mine.reset();
  s->SendStatusIPCCommand(1, 1, Error::NoError);
  ASSERT_EQ(sink->errors.size(), 1u);
  EXPECT_EQ(sink->errors[0].type, Error::TransportError);
  // The request is taken off the queue even though its reply could not be sent.
  EXPECT_EQ(s->awaiting(), 0u);
  s->ReadNext();  // nothing to read from: reported, no crash
  EXPECT_EQ(sink->errors.size(), 2u);
  auto p = FakeTransport::Pair();
  mine = p.first;  // for TearDown
}

TEST_F(ServerTest, BurstOfBufferedRequestsIsServedInALoop) {
  constexpr uint64_t kCount = 10000;
  sink->reply_inline = true;
  for (uint64_t i = 1; i <= kCount; ++i) Request(IPCRequest(IPCCommand, 3, i));
  Run();
  EXPECT_EQ(sink->calls.size(), kCount);
  EXPECT_EQ(peer->inbox.size(), kCount);
  // AsyncRecv delivers at once when a frame waits, so re-arming from inside each callback would
  // nest 10000 calls deep. A depth of 2 at most shows that the server loops instead, and the stack
  // does not grow with the burst.
  EXPECT_LE(mine->max_depth, 2);
}

}  // namespace
