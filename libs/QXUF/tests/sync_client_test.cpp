/*
 * Checks which replies the blocking SyncClient accepts and how it refuses the others. A scripted
 * transport records each sent frame and returns prepared replies in order, so each client call
 * uses up one of them. Refusals arrive as thrown Error objects whose type and text are compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cctool/serialization/stldt_container_impl.h"
#include "fake_transport.h"
#include "qxuf/sync_client.h"

using namespace QXUF::protocol;
using namespace qxuf_test;

namespace {

// Answers every Send with the next scripted frame.
class ScriptedSync : public CommonFiles::Transport::ISyncTransport {
 public:
  void Send(CommonFiles::Transport::Bytes b) override { sent.emplace_back(b.first, b.second); }
  CommonFiles::Transport::Bytes Recv() override {
    // The returned range points into `current`, so it is valid only until the next Recv. Running
    // past the script throws std::out_of_range.
    current = replies.at(next++);
    return {current.data(), current.data() + current.size()};
  }
  std::vector<Frame> sent;
  std::vector<Frame> replies;
  Frame current;
  size_t next = 0;
};

struct SyncTest : ::testing::Test {
  // Declared before `client`, which is initialised from it.
  std::shared_ptr<ScriptedSync> t = std::make_shared<ScriptedSync>();
  SyncClient client{t};
};

TEST_F(SyncTest, AcceptsMatchingRepliesWhateverTheirUniqueId) {
  Frame with_body = Reply(IPCCommandReply, 2, 99, 0);
  auto tree = cctool::Serialization::StlDTree::CreateContainer();
  tree->Set(cctool::Serialization::Tag(3, L"3"), std::string("x"));
  tree->GetBinary(with_body, true);
  // One stray byte after an event reply's header must not make the client refuse it.
  Frame event_extra = Reply(IPCEventReply, 4, 0, 0);
  event_extra.push_back(1);
  t->replies = {with_body, Reply(IPCCommandReply, 2, 0, 0), event_extra};
  ContainerPtr r = client.SendIPCCommand(2, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->Exists(cctool::Serialization::Tag(3, L"3")));
  // A reply without a body gives a null container, not an empty one.
  EXPECT_EQ(client.SendIPCCommand(2, nullptr), nullptr);
  EXPECT_NO_THROW(client.SendIPCEvent(4, nullptr));
  ASSERT_EQ(t->sent.size(), 3u);
  // The client sends unique id 0, yet accepts the reply with 99: kind and command id decide the
  // match.
  EXPECT_EQ(t->sent[0], IPCRequest(IPCCommand, 2, 0));
  EXPECT_EQ(t->sent[2], IPCRequest(IPCEvent, 4, 0));
}

TEST_F(SyncTest, RefusedReplies) {
  struct Case {
    const char* name;
    Frame reply;
    int type;
    const char* text;
  };
  // A full reply header is 24 bytes; the shorter frames are cut from this one and end inside the
  // status, inside the unique id and right after the kind.
  Frame short23 = Reply(IPCCommandReply, 2, 0, 0);
  short23.resize(23);
  Frame short19 = short23;
  short19.resize(19);
  Frame short4 = short23;
  short4.resize(4);
  // The first case is wrong in both kind and command id and expects the kind error, which fixes
  // the order of the checks. A non-zero status becomes the type of the thrown error, with empty
  // text.
  const Case cases[] = {
      {"other kind, other cmd id", Reply(IPCEventReply, 9, 0, 0), 7, "Mismatch type of answer"},
      {"other cmd id", Reply(IPCCommandReply, 9, 0, 0), 6, "Received cmd id don`t match to expected cmd id"},
      {"status 5", Reply(IPCCommandReply, 2, 0, 5), 5, ""},
      {"23 bytes", short23, 7, "Internal data deserialize error"},
      {"19 bytes", short19, 7, "Internal data deserialize error"},
      {"4 bytes", short4, 7, "Internal data deserialize error"},
      {"3 bytes", Frame(3, 6), 7, "Internal data deserialize error"},
      {"0 bytes", Frame(), 7, "Internal data deserialize error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t->replies = {c.reply};
    // The script is replaced for each case, so reading restarts at its first reply.
    t->next = 0;
    try {
      client.SendIPCCommand(2, nullptr);
      // Reached only when the client throws nothing, which is a failure for each of these replies.
      ADD_FAILURE() << "accepted";
    } catch (Error const& e) {
      EXPECT_EQ(e.type, c.type);
      EXPECT_EQ(e.text, c.text);
      if (c.type == 5) {
        EXPECT_STREQ(e.what(), "QXUF protocol error 5: ");
      }
    }
  }
}

TEST_F(SyncTest, PlainCommandSendsWordsInHeaderOrder) {
  Frame reply = Reply(CommandReply, 2, 0, 0);
  t->replies = {reply, Reply(CommandReply, 3, 0, 0)};
  client.SendCommand(1, 2, 3, 4, nullptr);
  const Frame& f = t->sent.at(0);
  ASSERT_EQ(f.size(), 44u);
  // Arguments 1, 2, 3, 4 are sent as 1, 3, 4, 2: the command id, passed second, goes behind the
  // extras, and the unique id 0 comes last.
  EXPECT_EQ(ReadLe64(f, 4), 1u);
  EXPECT_EQ(ReadLe64(f, 12), 3u);
  EXPECT_EQ(ReadLe64(f, 20), 4u);
  EXPECT_EQ(ReadLe64(f, 28), 2u);
  EXPECT_EQ(ReadLe64(f, 36), 0u);
  EXPECT_THROW(client.SendCommand(1, 2, 3, 4, nullptr), Error);  // reply for command id 3
}

}  // namespace
