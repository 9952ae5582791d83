// Two kernel objects that hand bytes to their creator's code as they pass,
// so that nothing is staged or read back for it.
//
// The produced stream, IID_IO / PID_PRODUCED, read only: its bytes are made
// as they are read.
//
// Its creator sets PROP_PRODUCER to a Producer before completion; from the
// completion on the stream owns it and calls release() when it is closed (a
// stream closed before completion leaves it to the creator).
//
// Reads that follow one another from offset 0 are served straight: the
// producer writes into the reader's own buffer and nothing is kept, so the
// bytes are copied once on their way out.  Any other use (a read anywhere
// else, GetSize) first has the producer start again and makes the whole
// content into a temporary stream, which serves every read from then on,
// in 256 KiB pieces.  Either way a read past the last byte answers the
// producer's end, RC_END_OF_DATA or the failure it ended with (a damaged
// entry's RC_CORRUPT_DATA), and the read that brings the last byte answers
// such a failure with its bytes: a reader that stops at the content's size
// learns of the damage too.  Writes are refused.
#pragma once

#include <cstdint>

#include "framework/ids.h"

namespace vx {

struct Producer {
  // The next bytes: up to `size` into `buf`, their count in *got (fewer, even
  // none, when no more are at hand yet).  RC_OK while more may follow;
  // RC_END_OF_DATA at the end; a failure ends the content there.  The end
  // comes with the last bytes (read in order, a reader that stops at the
  // size learns of a failure only so); every later call answers the same end
  // with none.
  rc_t (*produce)(Producer* self, uint8_t* buf, uint32_t size, uint32_t* got);
  // Back to the first byte.
  rc_t (*restart)(Producer* self);
  // The stream is done with it.
  void (*release)(Producer* self);
};

// The consumed writer, IID_SEQIO / PID_CONSUMED, write only: a sequential
// writer (for a codec's PROP_DESTINATION) whose bytes a consumer takes as
// they are written, in order.  Its creator sets PROP_CONSUMER before
// completion, keeps the consumer and closes the writer before it lets the
// consumer go.  Its size is what was taken; SetSize to that size or more is
// the growth a writer announces before a write and is accepted; positions
// other than the end, reads and truncation are refused.
struct Consumer {
  // Takes the next `size` bytes: RC_OK, or a failure that the write answers
  // (nothing counts as taken then).
  rc_t (*consume)(Consumer* self, const uint8_t* data, uint32_t size);
};

}  // namespace vx
