/*
 * Pins down the byte layout of message headers and the text of protocol errors. WriteHeader turns
 * parameter structs into little-endian bytes, which are compared with literal bytes or read back
 * through HeaderReader. Plain requests take 44 bytes, IPC requests 20 and replies 24, and a change
 * to any of these breaks compatibility with existing peers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qxuf/error.h"
#include "qxuf/messages.h"

using namespace QXUF::protocol;

namespace {

// Takes ints so that tests can list plain literals; each is cut to its low byte, so values should
// stay within 0 to 255.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(Messages, IPCEventRequestWorkedExample) {
  IPCEventParams p;
  p.cmd_id = 2;
  p.unique_id = 5;
  std::vector<uint8_t> out;
  WriteHeader(p, out);
  // Four bytes of kind 3, eight of command id 2 and eight of unique id 5 make 20.
  EXPECT_EQ(out, Bytes({3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Messages, IPCEventReplyWorkedExample) {
  RespParamsTempl<IPCEventReply> r;
  r.cmd_id = 2;
  r.unique_id = 5;
  std::vector<uint8_t> out;
  WriteHeader(r, out);
  // The reply has the same layout with kind 7, plus four bytes of status, which is 0 unless set.
  EXPECT_EQ(out, Bytes({7, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Messages, PlainRequestPutsExtrasBeforeIds) {
  CommandParams p;
  p.extra1 = 1;
  p.cmd_id = 2;
  p.extra2 = 3;
  p.extra3 = 4;
  // Eight different bytes, so that a wrong byte order cannot go unnoticed. The id starts at offset
  // 36, after the 4-byte kind and four 8-byte words.
  p.unique_id = 0x0102030405060708ull;
  std::vector<uint8_t> out;
  WriteHeader(p, out);
  ASSERT_EQ(out.size(), kPlainRequestHeaderSize);
  HeaderReader r(out.data(), out.data() + out.size());
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_EQ(r.U64(), 1u);
  EXPECT_EQ(r.U64(), 3u);
  EXPECT_EQ(r.U64(), 4u);
  EXPECT_EQ(r.U64(), 2u);
  EXPECT_EQ(r.U64(), 0x0102030405060708ull);
  // Little-endian: lowest byte first.
  EXPECT_EQ(out[36], 0x08);
  EXPECT_EQ(out[43], 0x01);
}

TEST(Messages, EveryKindWritesItsKindAndSize) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t kind;
    size_t size;
  };
  auto make = [](auto params) {
    std::vector<uint8_t> v;
    WriteHeader(params, v);
    return v;
  };
  RespParamsTempl<CommandReply> r4;
  r4.status = Error::BadRequest;
  const Case cases[] = {
      {make(CommandParams{}), 0, 44},
      {make(EventParams{}), 1, 44},
      {make(IPCCommandParams{}), 2, 20},
      {make(IPCEventParams{}), 3, 20},
      {make(r4), 4, 24},
      {make(RespParamsTempl<EventReply>{}), 5, 24},
      {make(RespParamsTempl<IPCCommandReply>{}), 6, 24},
      {make(RespParamsTempl<IPCEventReply>{}), 7, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(c.bytes.size(), c.size);
    EXPECT_EQ(c.bytes[0], c.kind);
    // The OR is zero only if all three upper bytes of the kind are.
    EXPECT_EQ(c.bytes[1] | c.bytes[2] | c.bytes[3], 0);
  }
  // The status follows 4 + 8 + 8 bytes, so its lowest byte is at offset 20; BadRequest is 7.
  EXPECT_EQ(cases[4].bytes[20], 7);
}

// A reader that fails exactly where a field stops fitting.
TEST(Messages, TruncatedHeadersFailOnTheFieldThatDoesNotFit) {
  // Longer than any tested length, so a reader that ignored its end pointer would get zeros and
  // raise the count instead of touching foreign memory.
  std::vector<uint8_t> full(64, 0);
  struct Case {
    size_t length;
    int fields_read;  // u32 kind then u64 fields until the failure
  };
  // Reading a reply: kind (4) + cmd_id (8) + unique_id (8) + status (4).
  const Case cases[] = {{0, 0}, {3, 0}, {4, 1}, {11, 1}, {12, 2}, {19, 2}, {20, 3}, {23, 3}, {24, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    HeaderReader r(full.data(), full.data() + c.length);
    int read = 0;
    try {
      r.U32();
      // Counted only after a read succeeds. With 19 bytes, the kind and command id use 12, the
      // unique id would need 20, and the count stays at 2.
      ++read;
      ReplyHeader h;
      h.cmd_id = r.U64();
      ++read;
      h.unique_id = r.U64();
      ++read;
      r.U32();
      ++read;
    } catch (DeserializeError const&) {
    }
    EXPECT_EQ(read, c.fields_read);
  }
  HeaderReader null_reader(nullptr, nullptr);
  EXPECT_THROW(null_reader.U32(), DeserializeError);
}

TEST(Messages, ErrorWhatComposesTypeAndText) {
  Error e(Error::SequenceError, "Waiting queue is empty");
  EXPECT_STREQ(e.what(), "QXUF protocol error 6: Waiting queue is empty");
  // The message follows the current fields: changing the text, or the type of a copy, after an
  // earlier what() must not leave the old message behind.
  e.text.clear();
  EXPECT_STREQ(e.what(), "QXUF protocol error 6: ");
  Error copy = e;
  copy.type = Error::DecodeFailed;
  EXPECT_STREQ(copy.what(), "QXUF protocol error 5: ");
  EXPECT_TRUE(Error(Error::NoError, "x").what_text.empty());
}

}  // namespace
