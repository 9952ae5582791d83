/*
 * Checks the asynchronous client against a fake transport whose completions and receives run only
 * when a test drives them. A test sends requests, places hand-made replies in the inbox with
 * Answer, and lets Run deliver them. Outcome counts the callbacks, so a request completed twice
 * shows up as well as one never completed. The cases cover matching, malformed replies, transport
 * failures, re-entrant delivery and lifetime.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cctool/serialization/stldt_container_impl.h"
#include "fake_transport.h"
#include "qxuf/async_client.h"

using namespace QXUF::protocol;
using namespace qxuf_test;

namespace {

Frame Cut(Frame f, size_t n) {
  f.resize(n);
  return f;
}

// What reached a request's callbacks.
struct Outcome {
  // Counters rather than flags, so that a callback running twice fails the test.
  int results = 0;
  int errors = 0;
  Error::type_t last_type = Error::NoError;
  std::string last_text;
  ContainerPtr result;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = FakeTransport::Pair();
    mine = p.first;
    peer = p.second;
    client = std::make_shared<AsyncClient>(mine);
  }
  ResultCallback OnResult(Outcome& o) {
    // The callback keeps a reference, so the Outcome must outlive every Run that can still
    // complete its request.
    return [&o](ContainerPtr c) {
      ++o.results;
      o.result = c;
    };
  }
  ErrorCallback OnError(Outcome& o) {
    return [&o](Error const& e) {
      ++o.errors;
      o.last_type = e.type;
      o.last_text = e.text;
    };
  }
  // Unique id of the n-th request that reached the peer.
  uint64_t SentId(size_t n) { return ReadLe64(mine->sent.at(n), 12); }
  void Answer(Frame f) { mine->inbox.push_back(std::move(f)); }
  void Run() { Pump({mine.get()}); }
  // Pending completions hold the client; a real transport drops them when it
  // goes, and so does this.
  void TearDown() override {
    // A strong completion closes a ring: the transport holds the completion, the completion holds
    // the client, and the client holds the transport. Clearing the list breaks it, so neither
    // object leaks.
    if (mine) mine->completions.clear();
  }

  std::shared_ptr<FakeTransport> mine, peer;
  std::shared_ptr<AsyncClient> client;
};

TEST_F(ClientTest, UniqueIdsStartAtOneAndKeepRisingAcrossFailures) {
  Outcome a, b, c;
  client->SendIPCCommand(9, nullptr, OnResult(a), OnError(a));
  // Only the second request is sent under this setting; the first went out before it.
  mine->send_result = CommonFiles::Transport::ErrorReason::Failed;
  client->SendIPCEvent(9, nullptr, OnError(b));
  Run();
  mine->send_result = CommonFiles::Transport::ErrorReason::Success;
  client->SendIPCEvent(9, nullptr, OnError(c));
  EXPECT_EQ(SentId(0), 1u);
  EXPECT_EQ(SentId(1), 2u);
  // The failed request used up id 2, so the next one gets 3 and a late reply to 2 could not be
  // taken for it.
  EXPECT_EQ(SentId(2), 3u);
  EXPECT_EQ(b.errors, 1);
  EXPECT_EQ(b.last_type, Error::TransportError);
  EXPECT_EQ(b.last_text, "write(): broken");
  // The failed send left the other request waiting.
  EXPECT_EQ(a.errors + a.results, 0);
  // The first and third requests remain; SentHandler removed the failed one.
  EXPECT_EQ(client->waiting(), 2u);
}

TEST_F(ClientTest, RepliesMatchByUniqueIdInAnyOrder) {
  Outcome first, second;
  client->SendIPCCommand(4, nullptr, OnResult(first), OnError(first));
  client->SendIPCCommand(5, nullptr, OnResult(second), OnError(second));
  // Answers id 2 while id 1 is older, so a client that took the front of its queue would fail
  // here.
  Answer(Reply(IPCCommandReply, 5, 2, 0));
  Run();
  EXPECT_EQ(second.results, 1);
  EXPECT_EQ(first.results + first.errors, 0);
  // One request still waits, so the client must have armed another receive.
  EXPECT_TRUE(client->is_receiving());
  Answer(Reply(IPCCommandReply, 4, 1, 0));
  Run();
  EXPECT_EQ(first.results, 1);
  EXPECT_EQ(first.result, nullptr);  // no body after the header
  EXPECT_FALSE(client->is_receiving());
  EXPECT_EQ(client->waiting(), 0u);
}

TEST_F(ClientTest, ReplyStatusesReachTheRightCallback) {
  Outcome ev, cmd, next;
  client->SendIPCEvent(2, nullptr, OnError(ev));
  client->SendIPCCommand(3, nullptr, OnResult(cmd), OnError(cmd));
  client->SendIPCCommand(3, nullptr, OnResult(next), OnError(next));
  // Three replies in one run: an acknowledged event, a command refused with status 7, and a
  // command with a body.
  Answer(Reply(IPCEventReply, 2, 1, 0));
  Answer(Reply(IPCCommandReply, 3, 2, 7));
  Frame with_body = Reply(IPCCommandReply, 3, 3, 0);
  auto tree = cctool::Serialization::StlDTree::CreateContainer();
  tree->Set(cctool::Serialization::Tag(1, L"1"), 42);
  // Encodes the tree behind the reply header that the frame already holds.
  tree->GetBinary(with_body, true);
  Answer(with_body);
  Run();
  EXPECT_EQ(ev.errors, 1);
  // An acknowledged event counts as one call of the error callback, with NoError and an empty
  // text.
  EXPECT_EQ(ev.last_type, Error::NoError);
  EXPECT_EQ(ev.last_text, "");
  EXPECT_EQ(cmd.results, 0);
  EXPECT_EQ(cmd.errors, 1);
  // The status travels as a number: 7 in the reply comes back as BadRequest. The text is the
  // client's own, since the reply carries none.
  EXPECT_EQ(cmd.last_type, Error::BadRequest);
  EXPECT_EQ(cmd.last_text, "receive error");
  ASSERT_EQ(next.results, 1);
  ASSERT_NE(next.result, nullptr);
  int v = 0;
  next.result->Get(cctool::Serialization::Tag(1, L"1"), v);
  EXPECT_EQ(v, 42);
}

// Replies that do not fit the waiting requests fail every one of them, each
// exactly once, and stop receiving until the next send completes.
TEST_F(ClientTest, MisfittingRepliesFailAllWaitingRequestsOnce) {
  struct Case {
    const char* name;
    Frame reply;
    Error::type_t type;
    const char* text;
  };
  Frame trailing = Reply(IPCEventReply, 1, 1, 0);
  // One byte is enough to break the rule that nothing follows the header of an event reply.
  trailing.push_back(0);
  Frame bad_kind = Reply(IPCEventReply, 1, 1, 0);
  // The kind is the first field, lowest byte first, so this turns it into 9, above the last reply
  // kind.
  bad_kind[0] = 9;
  const Case cases[] = {
      {"other cmd id", Reply(IPCEventReply, 77, 1, 0), Error::SequenceError,
       "Received cmd id don`t match to expected cmd id"},
      {"unknown unique id", Reply(IPCEventReply, 1, 99, 0), Error::SequenceError,
       "Received unique id doesn`t match to any in waiting queue"},
      {"data after event reply", trailing, Error::SequenceError, "Unknown data after event response"},
      {"kind outside 4..7", bad_kind, Error::SequenceError, "Unknown expected_type in top of the queue"},
      {"command reply to an event", Reply(IPCCommandReply, 1, 1, 0), Error::BadRequest, "Mismatch type of answer"},
      {"plain reply to an IPC event", Reply(EventReply, 1, 1, 0), Error::BadRequest, "Mismatch type of answer"},
      {"0 bytes", Frame(), Error::DecodeFailed, "Internal data deserialize error"},
      {"3 bytes", Frame(3, 7), Error::DecodeFailed, "Internal data deserialize error"},
      {"4 bytes", Frame{7, 0, 0, 0}, Error::DecodeFailed, "Internal data deserialize error"},
      {"19 bytes", Cut(Reply(IPCEventReply, 1, 1, 0), 19), Error::DecodeFailed, "Internal data deserialize error"},
      {"23 bytes", Cut(Reply(IPCEventReply, 1, 1, 0), 23), Error::DecodeFailed, "Internal data deserialize error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh client, so that the unique ids start at 1 again and match those in
    // the prepared replies. Completions are cleared before the old client is replaced.
    TearDown();
    SetUp();
    Outcome event, command;
    client->SendIPCEvent(1, nullptr, OnError(event));                         // unique id 1
    client->SendIPCCommand(2, nullptr, OnResult(command), OnError(command));  // unique id 2
    Answer(c.reply);
    // This reply would fit the second request. It stays in the inbox because the client stops
    // receiving after the misfit, which the size check at the end confirms.
    Answer(Reply(IPCCommandReply, 2, 2, 0));  // must not be read any more
    Run();
    EXPECT_EQ(event.errors, 1);
    EXPECT_EQ(event.last_type, c.type);
    EXPECT_EQ(event.last_text, c.text);
    // The bad reply names at most one request, yet both fail, with the same error type.
    EXPECT_EQ(command.errors, 1);
    EXPECT_EQ(command.results, 0);
    EXPECT_EQ(command.last_type, c.type);
    EXPECT_FALSE(client->is_receiving());
    EXPECT_EQ(client->waiting(), 0u);
    EXPECT_EQ(mine->inbox.size(), 1u);
  }
}

TEST_F(ClientTest, PeerClosingFailsWaitingRequestsOldestFirst) {
  std::vector<int> order;
  // Each entry packs request number and error type into one value: 12 is request 1 with
  // ConnectionClosed, which is 2, and 22 is request 2 with the same type. The vector thus checks
  // order and type together.
  client->SendIPCEvent(1, nullptr, [&](Error const& e) { order.push_back(1 * 10 + e.type); });
  client->SendIPCEvent(1, nullptr, [&](Error const& e) { order.push_back(2 * 10 + e.type); });
  Run();
  ASSERT_TRUE(mine->armed);
  mine->FailReceive(CommonFiles::Transport::ErrorReason::Eof, "Data EOF");
  EXPECT_EQ(order, (std::vector<int>{12, 22}));
  // The client stays usable: a new request arms a new receive.
  Outcome o;
  client->SendIPCEvent(1, nullptr, OnError(o));
  // Id 3, because the two failed requests used 1 and 2 and the count does not restart after an
  // error.
  Answer(Reply(IPCEventReply, 1, 3, 0));
  Run();
  EXPECT_EQ(o.errors, 1);
  EXPECT_EQ(o.last_type, Error::NoError);
}

TEST_F(ClientTest, TransportReasonsConvertByTable) {
  const std::pair<TReason, Error::type_t> table[] = {
      {CommonFiles::Transport::ErrorReason::Failed, Error::TransportError},
      {CommonFiles::Transport::ErrorReason::Timeout, Error::Timeout},
      {CommonFiles::Transport::ErrorReason::Eof, Error::ConnectionClosed},
      {static_cast<TReason>(9), Error::TransportError},
  };
  for (auto [reason, type] : table) {
    TearDown();
    SetUp();
    Outcome o;
    client->SendIPCEvent(1, nullptr, OnError(o));
    Run();
    mine->FailReceive(reason, "why");
    EXPECT_EQ(o.last_type, type);
    EXPECT_EQ(o.last_text, "why");
    // ErrorConvert uses the same table, and reports success as type 0.
    Error seen(Error::BadRequest, "");
    ErrorConvert(CommonFiles::Transport::Error{reason, "t"}, [&](Error const& e) { seen = e; });
    EXPECT_EQ(seen.type, type);
  }
  Error ok(Error::BadRequest, "");
  ErrorConvert(CommonFiles::Transport::Error{CommonFiles::Transport::ErrorReason::Success, "fine"},
               [&](Error const& e) { ok = e; });
  EXPECT_EQ(ok.type, Error::NoError);
  EXPECT_EQ(ok.text, "fine");
}

// A reply already buffered when the send completes is delivered inside the
// arming call; when it empties the queue the client must end idle, so that the
// next send arms a receive again.
TEST_F(ClientTest, ReplyDeliveredInsideArmingLeavesClientIdle) {
  Outcome a, b;
  client->SendIPCEvent(1, nullptr, OnError(a));
  // Placed in the inbox before the send completes, so the reply is already there when the client
  // first arms.
  Answer(Reply(IPCEventReply, 1, 1, 0));
  ASSERT_TRUE(mine->CompleteOne());  // arms; the reply is delivered inline
  EXPECT_EQ(a.errors, 1);
  // If arming set the flag after AsyncRecv returned, it would stay set with an empty queue, and
  // the second request below would never be received.
  EXPECT_FALSE(client->is_receiving());
  client->SendIPCEvent(1, nullptr, OnError(b));
  Answer(Reply(IPCEventReply, 1, 2, 0));
  Run();
  EXPECT_EQ(b.errors, 1);
  EXPECT_EQ(b.last_type, Error::NoError);
}

// A callback that throws a protocol error: its own request completes once,
// every other waiting request gets the thrown error.
TEST_F(ClientTest, ThrowingCallbackCompletesEachRequestOnce) {
  int thrower_calls = 0;
  Outcome other;
  client->SendIPCCommand(
      1, nullptr,
      [&](ContainerPtr) {
        ++thrower_calls;
        // The request left the queue before its callback ran, so the error thrown here reaches
        // only the event that still waits. A count of 2 would mean the thrower's own error
        // callback ran too.
        throw Error(Error::SequenceError, "bad result");
      },
      [&](Error const&) { ++thrower_calls; });
  client->SendIPCEvent(2, nullptr, OnError(other));
  Answer(Reply(IPCCommandReply, 1, 1, 0));
  Run();
  EXPECT_EQ(thrower_calls, 1);
  EXPECT_EQ(other.errors, 1);
  EXPECT_EQ(other.last_text, "bad result");
  EXPECT_EQ(client->waiting(), 0u);
}

TEST_F(ClientTest, BurstOfBufferedRepliesIsHandledInALoop) {
  constexpr int kCount = 10000;
  int done = 0;
  for (int i = 0; i < kCount; ++i) {
    // Adds one only for NoError, so the final count also proves that no event failed.
    client->SendIPCEvent(3, nullptr, [&](Error const& e) { done += e.type == Error::NoError; });
  }
  for (int i = 1; i <= kCount; ++i) Answer(Reply(IPCEventReply, 3, i, 0));
  Run();
  EXPECT_EQ(done, kCount);
  // Had each reply armed the next receive from within the last, depth would grow with the number
  // of replies. The rearm_ flag in ArmReceive keeps it constant.
  EXPECT_LE(mine->max_depth, 2);
}

TEST_F(ClientTest, DestroyingTheClientCallsNoCallback) {
  int calls = 0;
  client->SendIPCEvent(1, nullptr, [&](Error const&) { ++calls; });
  client->SendCommand(
      1, 2, 3, 4, nullptr, [&](ContainerPtr) { ++calls; }, [&](Error const&) { ++calls; });
  // Must run before the client is released: the event's completion owns the client and would keep
  // it alive while pending.
  Run();  // both sends complete; a receive is armed through a weak proxy
  ASSERT_TRUE(mine->armed);
  std::weak_ptr<AsyncClient> weak = client;
  client.reset();
  // Proves that the armed receive holds no owning reference. The replies that follow find the
  // client gone.
  EXPECT_TRUE(weak.expired());
  Answer(Reply(CommandReply, 2, 2, 0));
  Answer(Reply(IPCEventReply, 1, 1, 0));
  Pump({mine.get()});
  EXPECT_EQ(calls, 0);
}

TEST_F(ClientTest, PlainRequestsCarryTheirWords) {
  Outcome o;
  client->SendCommand(1, 2, 3, 4, nullptr, OnResult(o), OnError(o));
  const Frame& f = mine->sent.at(0);
  // 4 bytes of kind and five words of 8 bytes make 44.
  ASSERT_EQ(f.size(), 44u);
  EXPECT_EQ(ReadLe32(f, 0), 0u);
  EXPECT_EQ(ReadLe64(f, 4), 1u);
  // The wire order differs from the argument order: extra1, extra2 and extra3 come first, then the
  // command id and the unique id. The arguments 1, 2, 3, 4 therefore appear as 1, 3, 4, 2.
  EXPECT_EQ(ReadLe64(f, 12), 3u);
  EXPECT_EQ(ReadLe64(f, 20), 4u);
  EXPECT_EQ(ReadLe64(f, 28), 2u);
  EXPECT_EQ(ReadLe64(f, 36), 1u);
  Answer(Reply(CommandReply, 2, 1, 0));
  Run();
  EXPECT_EQ(o.results, 1);
}

// A request whose send throws has been answered by the exception: it leaves
// the queue at once and no later failure reaches its callbacks.
TEST_F(ClientTest, RequestWhoseBodyCannotBeEncodedLeavesTheQueue) {
  auto body = cctool::Serialization::StlDTree::CreateContainer();
  body->CreateArray(cctool::Serialization::Tag(1, L"1"), 2);  // slots never set
  Outcome bad, good;
  // The entry is queued before the body is encoded, so the client has to take it out again when
  // encoding throws.
  EXPECT_THROW(client->SendIPCCommand(7, body, OnResult(bad), OnError(bad)), cctool::Error);
  EXPECT_EQ(client->waiting(), 0u);
  // Encoding comes before the transport call, so nothing of the request was sent.
  EXPECT_TRUE(mine->sent.empty());
  client->SendIPCCommand(7, nullptr, OnResult(good), OnError(good));
  EXPECT_EQ(client->waiting(), 1u);
  Run();
  ASSERT_TRUE(mine->armed);
  mine->FailReceive(CommonFiles::Transport::ErrorReason::Eof, "Data EOF");
  EXPECT_EQ(good.errors, 1);
  // The later failure clears the whole queue; a leftover entry of the first request would be
  // counted here.
  EXPECT_EQ(bad.errors + bad.results, 0);
  EXPECT_EQ(client->waiting(), 0u);
}

TEST(ClientOwnership, SendWithoutSharedOwnerThrowsAndKeepsNothingQueued) {
  auto p = FakeTransport::Pair();
  // Lives on the stack with no shared_ptr owning it, so shared_from_this throws in each send.
  AsyncClient bare(p.first);
  int errors = 0;
  EXPECT_THROW(bare.SendIPCEvent(1, nullptr, [&](Error const&) { ++errors; }), std::bad_weak_ptr);
  EXPECT_THROW(bare.SendIPCCommand(1, nullptr, nullptr, [&](Error const&) { ++errors; }), std::bad_weak_ptr);
  EXPECT_EQ(bare.waiting(), 0u);
  EXPECT_TRUE(p.first->sent.empty());
  // The exception alone reports the failure; the error callbacks must not run in addition.
  EXPECT_EQ(errors, 0);
}

}  // namespace
