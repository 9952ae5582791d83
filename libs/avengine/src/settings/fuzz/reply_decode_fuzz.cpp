// The sending ends' decoding of replies: one command of a channel that sends
// commands is put on an AsyncClient over an in-memory transport, and the
// input comes back as the body of its reply.
//
// Input: the command (first byte, modulo the number of commands), the reply
// status (second byte: below 0xF0 success, else the low four bits), then the
// reply's body.  Besides the sanitizers the harness checks that the command
// hears back exactly once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../../../../QXUF/tests/fake_transport.h"
#include "avengine/ipc_channels.h"

namespace {

#define FUZZ_SKIP(...)
#define FUZZ_COUNT_CMD(id, name, req, res) +1
#define FUZZ_COUNT_YES(ch) AVE_CHANNEL_##ch(FUZZ_COUNT_CMD, FUZZ_SKIP, FUZZ_SKIP, FUZZ_SKIP)
#define FUZZ_COUNT_NO(ch)
#define FUZZ_COUNT(ch, ending, sender) FUZZ_COUNT_##sender(ch)
constexpr int kCommands = 0 AVE_CHANNELS(FUZZ_COUNT);
static_assert(kCommands > 0);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace AvEngine;
  if (size < 2) return 0;
  const int pick = data[0] % kCommands;
  const uint32_t status = data[1] < 0xF0 ? 0 : data[1] & 0x0F;
  auto ends = qxuf_test::FakeTransport::Pair();
  auto mine = ends.first;
  auto client = std::make_shared<QXUF::protocol::AsyncClient>(mine);
  int heard = 0;
  uint64_t cmd_id = 0;
  int index = 0;
  auto on_error = [&heard](QXUF::protocol::Error const&) {
    ++heard;
  };
#define FUZZ_TRY_CMD(id, name, req, res)                     \
  if (index++ == pick) {                                     \
    cmd_id = id;                                             \
    sender.name(                                             \
        req{}, [&heard](res const&) { ++heard; }, on_error); \
  }
#define FUZZ_RUN_YES(ch)                                            \
  {                                                                 \
    AvEngine::IPC_##ch##IPCCommandsAsync sender(client);            \
    AVE_CHANNEL_##ch(FUZZ_TRY_CMD, FUZZ_SKIP, FUZZ_SKIP, FUZZ_SKIP) \
  }
#define FUZZ_RUN_NO(ch)
#define FUZZ_RUN(ch, ending, sender) FUZZ_RUN_##sender(ch)
  AVE_CHANNELS(FUZZ_RUN)
  qxuf_test::Pump({mine.get()}, 1000);
  qxuf_test::Frame reply = qxuf_test::Reply(QXUF::protocol::IPCCommandReply, cmd_id, 1, status);
  reply.insert(reply.end(), data + 2, data + size);
  mine->inbox.push_back(std::move(reply));
  qxuf_test::Pump({mine.get()}, 1000);
  if (heard != 1) std::abort();
  mine->FailReceive(CommonFiles::Transport::ErrorReason::Eof, "Data EOF");
  mine->completions.clear();
  mine->receive = nullptr;
  return 0;
}
