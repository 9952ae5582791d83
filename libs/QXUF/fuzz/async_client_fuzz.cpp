// The client side of the request protocol: requests queued on an
// AsyncClient over an in-memory transport, and arbitrary frames fed back as
// replies.
//
// Input: records until the input ends (at most 256), each led by a tag byte:
//   tag % 4 == 0  a request: kind (tag >> 2) & 3 (command, event, IPC
//                 command, IPC event), command id from the next byte; with
//                 bit 0x40 of the tag its send fails;
//   tag % 4 == 1  a frame for the client: 16-bit little-endian length and
//                 that many bytes;
//   tag % 4 == 2  run the transport (send completions and deliveries);
//   tag % 4 == 3  the receive fails (time-out, error or end of data).
// At the end the peer goes away.  Besides the sanitizers the harness checks
// that no request hears back more than once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/fake_transport.h"
#include "qxuf/async_client.h"

namespace {

using namespace QXUF::protocol;
using qxuf_test::FakeTransport;

struct Heard {
  int calls = 0;
};

void once(Heard& h) {
  if (++h.calls > 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ends = FakeTransport::Pair();
  std::shared_ptr<FakeTransport> mine = ends.first;
  auto client = std::make_shared<AsyncClient>(mine);
  std::vector<std::unique_ptr<Heard>> heard;
  size_t at = 0;
  auto byte = [&]() -> uint8_t {
    return at < size ? data[at++] : 0;
  };
  for (int records = 0; at < size && records < 256; ++records) {
    uint8_t tag = byte();
    switch (tag % 4) {
      case 0: {
        heard.push_back(std::make_unique<Heard>());
        Heard* h = heard.back().get();
        ResultCallback on_result = [h](ContainerPtr) {
          once(*h);
        };
        ErrorCallback on_error = [h](Error const&) {
          once(*h);
        };
        uint64_t cmd = byte();
        mine->send_result =
            (tag & 0x40) ? CommonFiles::Transport::ErrorReason::Failed : CommonFiles::Transport::ErrorReason::Success;
        try {
          switch ((tag >> 2) & 3) {
            case 0:
              client->SendCommand(1, cmd, 2, 3, nullptr, on_result, on_error);
              break;
            case 1:
              client->SendEvent(1, cmd, 2, 3, nullptr, on_error);
              break;
            case 2:
              client->SendIPCCommand(cmd, nullptr, on_result, on_error);
              break;
            case 3:
              client->SendIPCEvent(cmd, nullptr, on_error);
              break;
          }
        } catch (Error const&) {
        }
        break;
      }
      case 1: {
        size_t n = byte();
        n |= static_cast<size_t>(byte()) << 8;
        n = std::min(n, size - at);
        mine->inbox.emplace_back(data + at, data + at + n);
        at += n;
        break;
      }
      case 2:
        qxuf_test::Pump({mine.get()}, 10000);
        break;
      case 3: {
        static const CommonFiles::Transport::ErrorReason::Type kReasons[] = {
            CommonFiles::Transport::ErrorReason::Timeout, CommonFiles::Transport::ErrorReason::Failed,
            CommonFiles::Transport::ErrorReason::Eof};
        mine->FailReceive(kReasons[(tag >> 2) % 3], "fuzz");
        break;
      }
    }
  }
  qxuf_test::Pump({mine.get()}, 10000);
  mine->FailReceive(CommonFiles::Transport::ErrorReason::Eof, "Data EOF");
  qxuf_test::Pump({mine.get()}, 10000);
  // Pending completions hold the client; a real transport drops them when it goes.
  mine->completions.clear();
  mine->receive = nullptr;
  client.reset();
  return 0;
}
