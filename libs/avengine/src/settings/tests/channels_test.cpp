// The generated channel endpoints over in-memory transports.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <csignal>

#include <set>
#include <string>
#include <vector>

#include "../../../../QXUF/tests/fake_transport.h"
#include "channel_harness.h"
#include "libnet/fd_io.h"
#include "libnet/manager.h"
#include "libnet/transport.h"
#include "expected_schema.h"
#include "record_fill.h"

using namespace AvEngine;
using namespace channel_test;
using namespace qxuf_test;
using QXUF::protocol::ContainerPtr;
namespace StlDTree = cctool::Serialization::StlDTree;

namespace {

// The binary form serves as the equality test between containers: same bytes, same content.
std::vector<unsigned char> Bytes(cctool::Serialization::Container const& c) {
  std::vector<unsigned char> out;
  c.GetBinary(out, false);
  return out;
}

// One served channel: the dispatcher on one end, a protocol client on the
// other, over in-memory transports or over a real socket pair with the
// event-driven transports.
enum class Link { Fake, Socket };

// serving and sending are set for both links. fake_serving and fake_sending point to the same
// objects on the in-memory link and stay null on the socket link, so tests check them before
// looking at raw frames.
template <class Dispatcher, class Handler>
struct Served {
  explicit Served(Link link = Link::Fake) : link(link) {
    if (link == Link::Fake) {
      auto p = FakeTransport::Pair();
      fake_serving = p.first;
      fake_sending = p.second;
      serving = p.first;
      sending = p.second;
    } else {
      ::signal(SIGPIPE, SIG_IGN);  // as every process of the service does
      // Each end of the pair gets its own transport, and both run on the one event loop, so a
      // single thread drives client and server.
      int fds[2] = {-1, -1};
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      loop = std::make_shared<Net::Manager>();
      serving = Net::CreateAsyncServerTransport(std::make_shared<Net::Fd_IO>(nullptr, -1, -1, fds[0], false), loop);
      sending = Net::CreateAsyncServerTransport(std::make_shared<Net::Fd_IO>(nullptr, -1, -1, fds[1], false), loop);
    }
    handler = std::make_shared<Handler>();
    // The handler must exist before Start, which takes it together with the transport.
    dispatcher = Dispatcher::Start(serving, handler);
    client = std::make_shared<QXUF::protocol::AsyncClient>(sending);
  }
  ~Served() {
    handler->held.clear();  // held replies keep the dispatcher and the handler
    // Pending completions and receive callbacks go before the client and the dispatcher, so the
    // fake transports neither call into them nor keep alive what the callbacks captured.
    if (fake_serving) {
      fake_serving->completions.clear();
      fake_sending->completions.clear();
      fake_serving->receive = nullptr;
      fake_sending->receive = nullptr;
    }
    client.reset();
    dispatcher.reset();
    // A test may already have dropped a transport to simulate a lost connection, hence the null
    // checks.
    if (sending) sending->Shutdown();
    if (serving) serving->Shutdown();
    sending.reset();
    serving.reset();
  }
  // Runs the transports until the condition holds (bounded).
  bool RunUntil(const std::function<bool()>& done) {
    // Pump works through what is queued, so the condition needs only one look afterwards.
    if (link == Link::Fake) {
      Pump({fake_serving.get(), fake_sending.get()});
      return done();
    }
    // The condition is tested before each turn, so one that already holds costs no turn. The bound
    // counts turns of the loop, not time.
    for (int i = 0; i < 20000 && !done(); ++i) loop->Start(true);
    return done();
  }
  // Runs the in-memory transports until nothing is left to do.  (A real event
  // loop waits for something to happen; its tests wait with RunUntil.)
  void Run() {
    // Does nothing on the socket link.
    if (link == Link::Fake) Pump({fake_serving.get(), fake_sending.get()});
  }

  Link link;
  // Null on the in-memory link. Declared before the transports that were created on it, so it is
  // destroyed after them.
  std::shared_ptr<Net::Manager> loop;
  std::shared_ptr<FakeTransport> fake_serving, fake_sending;
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> serving, sending;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<QXUF::protocol::AsyncClient> client;
};

// What a request got back.
struct Answer {
  // Counts result and error callbacks together, so a value of 1 shows that exactly one of them
  // ran, once.
  int calls = 0;
  bool result = false;
  ContainerPtr body;
  QXUF::protocol::Error::type_t type = QXUF::protocol::Error::NoError;
};

// Sends one request and returns a snapshot of its outcome. If the handler holds its reply, the
// wait ends without an answer and calls is 0.
template <class S>
Answer Send(S& s, bool command, uint64_t id, ContainerPtr body) {
  // Shared with the callbacks, because a reply can still arrive after this function has returned
  // its copy.
  auto a = std::make_shared<Answer>();
  auto on_error = [a](QXUF::protocol::Error const& e) {
    ++a->calls;
    a->type = e.type;
  };
  if (command) {
    s.client->SendIPCCommand(
        id, body,
        [a](ContainerPtr r) {
          ++a->calls;
          a->result = true;
          a->body = r;
        },
        on_error);
  } else {
    // An event has no result callback. Its status comes through on_error even on success, with
    // type NoError.
    s.client->SendIPCEvent(id, body, on_error);
  }
  s.RunUntil([a] { return a->calls > 0; });
  return *a;
}

// An empty name gives a container with nothing in it, not even a version. Any other name must have
// a row in kRecords, since the lookup is dereferenced unchecked.
ContainerPtr FilledRecord(const char* record) {
  auto c = StlDTree::CreateContainer();
  if (record[0] != 0) Fill(*c, *FindExpected(record), 0, 0);
  return c;
}

class ChannelsOver : public ::testing::TestWithParam<Link> {};

// Sends each request of the schema once over a fresh connection, then checks the handler called,
// the record it received, the reply header and the result.
TEST_P(ChannelsOver, EveryRequestIdReachesItsHandlerAndIsAnswered) {
  size_t seen = 0;
  for (const ExpectedRequest& row : test_schema::kRequests) {
    SCOPED_TRACE(std::string(row.channel) + " " + row.name);
    // The lambda's template parameters receive the channel's dispatcher and handler types. An
    // ASSERT inside returns from the lambda only, so the loop goes on with the next row.
    const bool found = WithChannel(row.channel, [&]<class D, class H>() {
      Served<D, H> s(GetParam());
      ContainerPtr body = FilledRecord(row.request);
      Answer a = Send(s, row.command, row.id, body);
      // Compares the whole list, so a second handler call fails as well as a wrong one.
      ASSERT_EQ(s.handler->names, std::vector<std::string>{row.name});
      if (row.request[0] != 0) {
        ASSERT_EQ(s.handler->bodies.size(), 1u);
        EXPECT_EQ(s.handler->bodies[0], Bytes(*body));  // the decoded record, encoded again
      }
      EXPECT_TRUE(s.handler->errors.empty());
      EXPECT_EQ(a.calls, 1);
      EXPECT_EQ(a.type, QXUF::protocol::Error::NoError);
      // Reads the reply header by offset: at 0 the kind, 6 for a command and 7 for an event; at 4
      // the request id, 64 bits wide; at 20 the status, 0 for accepted.
      if (s.fake_serving) {
        ASSERT_FALSE(s.fake_serving->sent.empty());
        const Frame& reply = s.fake_serving->sent.back();
        EXPECT_EQ(ReadLe32(reply, 0), row.command ? 6u : 7u);
        EXPECT_EQ(ReadLe64(reply, 4), row.id);
        EXPECT_EQ(ReadLe64(reply, 12), 1u);
        EXPECT_EQ(ReadLe32(reply, 20), 0u);
      }
      if (row.command) {
        ASSERT_TRUE(a.result);
        ASSERT_NE(a.body, nullptr);
        // Decoding by name proves that the result is the record the schema promises. The reply is
        // a default-constructed record, so there are no particular values to compare.
        if (row.result[0] != 0) {
          EXPECT_TRUE(DecodeNamedRecord(row.result, *a.body));
        } else {
          EXPECT_EQ(Bytes(*a.body), std::vector<unsigned char>(8, 0));  // an empty container
        }
      }
      // Reached only when no ASSERT above has left the lambda.
      ++seen;
    });
    EXPECT_TRUE(found);
  }
  // The channels add up to 2 + 2 + 2 + 18 + 2 + 2 + 1 + 1 = 30 requests. A row cut short or a
  // channel not found leaves the count lower, and a new row in the schema needs a new number here.
  EXPECT_EQ(seen, 30u);
}

// Refusals: every channel, with the ids and bodies that it must not accept.
TEST_P(ChannelsOver, RefusalTable) {
  std::set<std::string> channels;
  for (const ExpectedRequest& row : test_schema::kRequests) channels.insert(row.channel);
  for (const std::string& channel : channels) {
    // Rows of a channel are in rising id order, so last ends up as its highest id: 18 for
    // Client_Scanner, which makes 19 the first id past the end. first cannot stay null, because
    // the channel names come from the same rows.
    const ExpectedRequest* first = nullptr;
    uint64_t last = 0;
    for (const ExpectedRequest& row : test_schema::kRequests) {
      if (channel != row.channel) continue;
      if (!first) first = &row;
      last = row.id;
    }
    // The first row speaks for the whole channel: no channel in the schema mixes commands and
    // events.
    const bool cmd = first->command;
    const bool has_record = first->request[0] != 0;
    const char* unknown_text = cmd ? "Unknow IPC comannd received" : "Unknow IPC event received";
    // Holds a version and no fields. With major 2 the reader refuses it before it looks for a
    // field.
    auto versioned = [](uint16_t major) {
      auto c = StlDTree::CreateContainer();
      c->Set(kVersionTag, cctool::Serialization::version_t{major, 0});
      return ContainerPtr(c);
    };
    // The last argument of Fill is 1 here and 0 in FilledRecord; it asks for a field of the wrong
    // kind. Without a record the container stays empty.
    auto wrong_kind = [&]() {
      auto c = StlDTree::CreateContainer();
      if (has_record) Fill(*c, *FindExpected(first->request), 0, 1);
      return ContainerPtr(c);
    };
    // Status 7 refuses the id or the kind of request, status 5 a body that does not decode. Where
    // the first request takes no record there is nothing to decode, so the same bad bodies are
    // accepted with status 0.
    struct Case {
      const char* name;
      bool command;
      uint64_t id;
      ContainerPtr body;
      int status;  // 0: accepted
      std::string text;
    };
    const std::string decode = std::string("Can`t deserialize:");
    // (1ull << 32) + 1 is 4294967297, which becomes 1 when cut to 32 bits. Every channel serves id
    // 1, so this case fails if the id is narrowed on its way.
    const Case cases[] = {
        {"id 0", cmd, 0, FilledRecord(first->request), 7, unknown_text},
        {"last id + 1", cmd, last + 1, FilledRecord(first->request), 7, unknown_text},
        {"2^32 + 1", cmd, (1ull << 32) + 1, FilledRecord(first->request), 7, unknown_text},
        {"wrong request kind", !cmd, first->id, FilledRecord(first->request), 7,
         cmd ? "Unknow IPC event received" : "Unknow IPC comannd received"},
        {"version 2.0", cmd, first->id, versioned(2), has_record ? 5 : 0, decode},
        {"missing version", cmd, first->id, StlDTree::CreateContainer(), has_record ? 5 : 0, decode},
        {"wrong-kind field", cmd, first->id, wrong_kind(), has_record ? 5 : 0, decode},
        {"empty body", cmd, first->id, nullptr, has_record ? 5 : 0, decode},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(channel + ": " + c.name);
      WithChannel(channel, [&]<class D, class H>() {
        Served<D, H> s(GetParam());
        Answer a = Send(s, c.command, c.id, c.body);
        EXPECT_EQ(a.calls, 1);
        if (s.fake_serving) {
          // One request was sent, so its reply is the first frame; at() throws if there is none.
          const Frame& reply = s.fake_serving->sent.at(0);
          EXPECT_EQ(ReadLe32(reply, 0), c.command ? 6u : 7u);
          EXPECT_EQ(ReadLe64(reply, 4), c.id);
          // The header carries the same status that the client sees as its error type.
          EXPECT_EQ(static_cast<int>(ReadLe32(reply, 20)), c.status);
        }
        if (c.status == 0) {
          EXPECT_EQ(s.handler->names.size(), 1u);
          EXPECT_TRUE(s.handler->errors.empty());
          // Leaves the lambda, not the test; the next case follows.
          return;
        }
        // A refusal shows on both sides: the client gets one error of the expected type, and the
        // handler gets one OnError and no request.
        EXPECT_FALSE(a.result);
        EXPECT_EQ(a.type, c.status);
        EXPECT_TRUE(s.handler->names.empty());
        ASSERT_EQ(s.handler->errors.size(), 1u);
        EXPECT_EQ(s.handler->errors[0].type, c.status);
        // rfind with position 0 matches only at the start, so this is a prefix test; a decoding
        // error goes on with its cause.
        EXPECT_EQ(s.handler->errors[0].text.rfind(c.text, 0), 0u) << s.handler->errors[0].text;
      });
    }
    // Plain commands and events are refused on every channel.
    WithChannel(channel, [&]<class D, class H>() {
      Served<D, H> s(GetParam());
      // Counts only answers of type 7, so any other outcome keeps the total below 2.
      int statuses = 0;
      s.client->SendCommand(
          0, first->id, 0, 0, nullptr, [](ContainerPtr) {},
          [&](QXUF::protocol::Error const& e) { statuses += e.type == 7; });
      s.client->SendEvent(0, first->id, 0, 0, nullptr,
                          [&](QXUF::protocol::Error const& e) { statuses += e.type == 7; });
      // Both requests are queued before anything runs. The command was sent first, so its error is
      // expected first in the handler's list.
      s.RunUntil([&] { return statuses == 2; });
      EXPECT_EQ(statuses, 2);
      ASSERT_GE(s.handler->errors.size(), 2u);
      EXPECT_EQ(s.handler->errors[0].text, "Commands are not allowed by interface");
      EXPECT_EQ(s.handler->errors[1].text, "Events are not allowed by interface");
    });
  }
}

using ManagerServed = Served<IPC_Server_Manager<QXUF::protocol::AsyncServer>, Rec_Server_Manager>;

// Two uses of a held reply: calling it twice on a live connection, and calling it after the
// requester has gone.
TEST_P(ChannelsOver, SecondReplyIsRefusedAndLateReplyReported) {
  ManagerServed s(GetParam());
  s.handler->answer = false;
  auto a = std::make_shared<Answer>();
  s.client->SendIPCCommand(
      2, FilledRecord("IPC_Void"), [a](ContainerPtr) { ++a->calls; },
      [a](QXUF::protocol::Error const&) { ++a->calls; });
  // The command has reached its handler, yet the client must not have heard anything.
  ASSERT_TRUE(s.RunUntil([&] { return s.handler->held.size() == 1; }));
  EXPECT_EQ(a->calls, 0);
  s.handler->held[0]();
  ASSERT_TRUE(s.RunUntil([&] { return a->calls == 1; }));
  // The same reply again. The first call used up the pending request, and the refusal is reported
  // inside this call, so it is checked without running the transports.
  s.handler->held[0]();
  ASSERT_EQ(s.handler->errors.size(), 1u);
  EXPECT_EQ(s.handler->errors[0].type, QXUF::protocol::Error::SequenceError);
  EXPECT_EQ(s.handler->errors[0].text, "Can`t find unique_id in queue");
  // Gives a second reply, had one been sent, the chance to arrive in memory before the count is
  // checked.
  s.Run();
  EXPECT_EQ(a->calls, 1);

  // A reply held past the end of the connection.
  ManagerServed late(GetParam());
  late.handler->answer = false;
  late.client->SendIPCCommand(
      1, FilledRecord("IPC_BasesPath"), [a](ContainerPtr) { ++a->calls; },
      [a](QXUF::protocol::Error const&) { ++a->calls; });
  ASSERT_TRUE(late.RunUntil([&] { return late.handler->held.size() == 1; }));
  late.client.reset();
  late.sending->Shutdown();  // the requester goes away
  late.sending.reset();
  // In-memory transports do not notice a lost peer by themselves, so the end of data is delivered
  // by hand. On a socket it comes from the shutdown.
  if (late.fake_serving) {
    late.fake_sending->completions.clear();
    late.fake_serving->FailReceive(CommonFiles::Transport::ErrorReason::Eof, "Data EOF");
  }
  // The handler learns of the lost connection first, so this error is entry 0 and the failed reply
  // below becomes entry 1.
  ASSERT_TRUE(late.RunUntil([&] { return !late.handler->errors.empty(); }));
  EXPECT_EQ(late.handler->errors[0].type, QXUF::protocol::Error::ConnectionClosed);
  if (late.link == Link::Socket) {
    // The server is still there: the reply goes out on a closed connection
    // and its send fails.
    late.handler->held[0]();
    ASSERT_TRUE(late.RunUntil([&] { return late.handler->errors.size() == 2; }));
    EXPECT_EQ(late.handler->errors[1].type, QXUF::protocol::Error::TransportError);
    return;
  }
  // All owners of the serving transport have to let go, the receive callback included, for the
  // dispatcher's weak reference to expire.
  late.serving.reset();  // the serving component drops the connection
  late.fake_serving->receive = nullptr;
  late.fake_serving.reset();
  late.fake_sending.reset();
  // Confirms that the setup worked: with a live server the late reply would take the path of a
  // failing send instead.
  EXPECT_TRUE(late.dispatcher->server.expired());
  // With no server left to send through, the error is raised within the call and no transport has
  // to run.
  late.handler->held[0]();
  ASSERT_EQ(late.handler->errors.size(), 2u);
  EXPECT_EQ(late.handler->errors[1].type, QXUF::protocol::Error::TransportError);
  EXPECT_EQ(late.handler->errors[1].text, "Connection has been already closed by client");
}

INSTANTIATE_TEST_SUITE_P(Links, ChannelsOver, ::testing::Values(Link::Fake, Link::Socket),
                         [](const ::testing::TestParamInfo<Link>& i) {
                           // Gives the two instances readable names in place of an index.
                           return i.param == Link::Fake ? std::string("InMemory") : std::string("SocketPair");
                         });

// Pins the exact bytes of a reply with a nested record. The expected frame is built by hand, so a
// change in the encoding cannot hide behind matching encode and decode code.
TEST(Channels, ThreatActionsReplyBytes) {
  using CS = Served<IPC_Client_Scanner<QXUF::protocol::AsyncServer>, Rec_Client_Scanner>;
  CS s;
  s.handler->answer = false;
  // The handler keeps its reply, so this returns unanswered. The real answer is then sent through
  // the dispatcher.
  Send(s, true, 1, FilledRecord("IPC_ThreatDetected"));
  s.dispatcher->RespIPCCommandEventThreatDetected(1, IPC_ThreatActions(IPC_ScanObjectCanceled(), 2));
  // Appends the low n bytes of v, highest first: be(out, 13, 4) adds 00 00 00 0D. The tree is
  // big-endian, unlike the header, which the tests read as little-endian.
  auto be = [](std::vector<unsigned char>& out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  // The version entry: its tag, kind 13, a count of 2, then major and minor, each as kind 4 (u16)
  // with the value 1. That is the 1.1 which WriteRecord stores, 28 bytes in all.
  auto version = [&](std::vector<unsigned char>& out) {
    be(out, 0xFF00, 4);
    be(out, 13, 4);
    be(out, 2, 8);
    be(out, 4, 4);
    be(out, 1, 2);
    be(out, 4, 4);
    be(out, 1, 2);
  };
  Frame expected = Reply(6, 1, 1, 0);
  // The outer container has 3 entries: nested record 1 (kind 14), number 2 (kind 8, value 2) and
  // the version. The nested one has 2: a u16 of 0 and its own version. Entries stand in rising tag
  // order, so the version, although written first, comes last at both levels.
  be(expected, 3, 8);
  be(expected, 1, 4);
  be(expected, 14, 4);
  be(expected, 2, 8);
  be(expected, 1, 4);
  be(expected, 4, 4);
  be(expected, 0, 2);
  version(expected);
  be(expected, 2, 4);
  be(expected, 8, 4);
  be(expected, 2, 8);
  version(expected);
  ASSERT_EQ(s.fake_serving->sent.size(), 1u);
  EXPECT_EQ(s.fake_serving->sent[0], expected);
}

// The hook looks at the sent frames from inside the handler: the status of an event must not be
// out before the handler is done with it.
TEST(Channels, EventStatusLeavesOnlyAfterTheHandlerReturned) {
  using SS = Served<IPC_ScanManager_Scanner<QXUF::protocol::AsyncServer>, Rec_ScanManager_Scanner>;
  SS s;
  // A start value the hook would not produce, so the later check for 0 also proves that the hook
  // ran.
  size_t sent_during_call = 99;
  s.handler->during_call = [&] {
    sent_during_call = s.fake_serving->sent.size();
  };
  auto body = StlDTree::CreateContainer();
  body->Set(kVersionTag, cctool::Serialization::version_t{2, 0});  // never read
  Answer a = Send(s, false, 1, body);
  EXPECT_EQ(sent_during_call, 0u);
  EXPECT_EQ(s.handler->names, std::vector<std::string>{"StopScanner"});
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.type, QXUF::protocol::Error::NoError);
}

// An exception from a handler reaches the client as the same status 5 that a body which does not
// decode gets.
TEST(Channels, ThrowingHandlerIsAnsweredWithStatus5) {
  ManagerServed s;
  s.handler->throw_in_handler = true;
  Answer a = Send(s, true, 1, FilledRecord("IPC_BasesPath"));
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.type, QXUF::protocol::Error::DecodeFailed);
  EXPECT_FALSE(a.result);
  // Reading went on.
  s.handler->throw_in_handler = false;
  // A second request over the same connection must succeed, which shows that the failure did not
  // stop the server from receiving.
  Answer b = Send(s, true, 2, FilledRecord("IPC_Void"));
  EXPECT_TRUE(b.result);
}

// The command sender's side of a result: decoded into its record, or refused.
TEST(Channels, CommandSenderDecodesOrRefusesResults) {
  // body appends whatever follows the reply header, so each case changes only the payload of an
  // otherwise accepted reply.
  struct Case {
    const char* name;
    std::function<void(Frame&)> body;
    bool result;
    const char* result_text;  // part of the error's text when refused
  };
  // major and priority are captured by value, because the returned lambda runs after this call has
  // ended.
  auto settings = [](uint16_t major, int priority) {
    return [major, priority](Frame& f) {
      auto c = StlDTree::CreateContainer();
      c->Set(kVersionTag, cctool::Serialization::version_t{major, 1});
      // Tag 1 with the text "1" matches the generated reader, which uses the id both as number and
      // as text.
      c->Set(cctool::Serialization::Tag(1, L"1"), priority);
      c->GetBinary(f, true);
    };
  };
  // Version 1.1 passes CheckRecordVersion and 2.1 is thrown out by it. The last two fail earlier:
  // one has no container at all, the other a single byte that is not one.
  const Case cases[] = {
      {"version 1.1", settings(1, 3), true, ""},
      {"version 2.1", settings(2, 3), false, "Error occured at"},
      {"no body", [](Frame&) {}, false, "Can`t deserialize:"},
      {"not a value tree", [](Frame& f) { f.push_back(1); }, false, "Can`t deserialize:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No dispatcher takes part: the client's transport is fed a hand-made reply, which allows
    // payloads that a real server would not send.
    auto p = FakeTransport::Pair();
    auto client = std::make_shared<QXUF::protocol::AsyncClient>(p.first);
    IPC_Client_ScannerIPCCommandsAsync sender(client);
    int results = 0, errors = 0, priority = 0;
    std::string text;
    sender.GetScanSettings(
        IPC_Void(),
        [&](IPC_ScanSettings const& r) {
          ++results;
          priority = r.priority;
        },
        [&](QXUF::protocol::Error const& e) {
          ++errors;
          EXPECT_EQ(e.type, QXUF::protocol::Error::DecodeFailed);
          text = e.text;
        });
    // Kind 6 with id 18, the GetScanSettings command, and status 0. The server's side reports
    // success, so any error comes from decoding in the client.
    Frame reply = Reply(6, 18, 1, 0);
    c.body(reply);
    p.first->inbox.push_back(reply);
    Pump({p.first.get()});
    // Exactly one of the two callbacks runs, and it runs once.
    EXPECT_EQ(results, c.result ? 1 : 0);
    EXPECT_EQ(errors, c.result ? 0 : 1);
    if (c.result) {
      EXPECT_EQ(priority, 3);
    } else {
      EXPECT_NE(text.find(c.result_text), std::string::npos) << text;
    }
    p.first->completions.clear();
  }
}

// The result decodes correctly and the caller's own callback throws. The exception must come out
// of Pump and must not be turned into a call of the error callback.
TEST(Channels, FailingResultCallbackIsNotReportedAsAnError) {
  auto p = FakeTransport::Pair();
  auto client = std::make_shared<QXUF::protocol::AsyncClient>(p.first);
  IPC_DoubleTransportIPCCommandsAsync sender(client);
  int errors = 0;
  sender.Subscribe(
      IPC_SockAddr2(),
      [](IPC_Bool const&) { throw cctool::Error("TestError", 0, 0, "callback failed", __FILE__, __LINE__, nullptr); },
      [&](QXUF::protocol::Error const&) { ++errors; });
  Frame reply = Reply(6, 1, 1, 0);
  auto c = StlDTree::CreateContainer();
  QXUF::protocol::def_serialize(IPC_Bool(), c);
  c->GetBinary(reply, true);
  p.first->inbox.push_back(reply);
  EXPECT_THROW(Pump({p.first.get()}), cctool::Error);
  EXPECT_EQ(errors, 0);
  // The request is no longer waiting even though its callback threw, so it cannot be answered a
  // second time.
  EXPECT_EQ(client->waiting(), 0u);
  p.first->completions.clear();
}

}  // namespace
