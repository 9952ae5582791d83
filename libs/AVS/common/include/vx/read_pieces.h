// Turns a decoder that makes its output a piece at a time (a full window,
// or what a stored entry's read brought) into reads of any size, for a
// reader that pulls an entry's bytes: each byte is copied once, from the
// decoder's piece into the reader's buffer, and a stored piece that the
// decoder read straight into that buffer is not copied at all.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "vx/result.h"

namespace vx::codec {

class PieceReader {
 public:
  // Forgets what a previous entry left.
  void reset() {
    pending_ = nullptr;
    pending_size_ = 0;
    ended_ = false;
    end_ = result::kOk;
  }

  // Up to `size` bytes into `buf`, their count in *got; fewer only at the
  // end.  `next(room, room_size, &data, &n)` makes the next piece: *data
  // points at its n bytes (at `room` when it read them there), valid until
  // the next call; it answers kOk while more may follow, else the end
  // (kEndOfData or a failure), which may come with the last bytes.  RC_OK
  // while more may follow; once the last byte is out, the end, which every
  // later read repeats with none.
  template <class Next>
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got, Next&& next) {
    *got = 0;
    while (*got < size) {
      if (pending_size_ == 0) {
        if (ended_) break;
        const uint8_t* data = nullptr;
        uint32_t n = 0;
        const int32_t rc = next(buf + *got, size - *got, &data, &n);
        if (rc != result::kOk) {
          ended_ = true;
          end_ = rc;
        } else if (n == 0) {
          break;  // nothing at hand yet
        }
        if (data == buf + *got) {
          *got += std::min(n, size - *got);  // read straight into the caller's buffer
        } else if (data) {
          pending_ = data;
          pending_size_ = n;
        }
        continue;
      }
      const uint32_t n = std::min(pending_size_, size - *got);
      std::memcpy(buf + *got, pending_, n);
      pending_ += n;
      pending_size_ -= n;
      *got += n;
    }
    return ended_ && pending_size_ == 0 ? end_ : result::kOk;
  }

 private:
  const uint8_t* pending_ = nullptr;  // of the last piece, not yet read
  uint32_t pending_size_ = 0;
  bool ended_ = false;
  int32_t end_ = result::kOk;
};

}  // namespace vx::codec
