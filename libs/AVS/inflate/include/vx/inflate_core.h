// Deflate / Deflate64 decoder (raw or inside the zlib wrapper).
//
// A resumable state machine: `run` decodes as far as the input and output
// space allow and can be called again with more of either.  It never writes
// more than `avail_out` bytes and never reads more than `avail_in` bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vx::inflate {

// Decoder results (the values of zlib's codes).
enum Result : int {
  kProgress = 0,
  kStreamEnd = 1,
  kNeedDict = 2,
  kBadState = -2,
  kDataError = -3,
  kMemError = -4,
  kNoProgress = -5,
};

// Decoder flags.
enum Flags : uint32_t {
  kFlagRaw = 0x01,            // no zlib header and trailer
  kFlagShortStored = 0x02,    // stored length is 16 bits without complement
  kFlagNoCheck = 0x08,        // Adler-32 neither computed nor compared
  kFlagDeflate64 = 0x10,      // 64 KiB window, Deflate64 length/distance codes
  kFlagAltBlockTypes = 0x20,  // type 1 is dynamic, 2 and 3 invalid
};

// Decoder modes, numbered like zlib's.
enum Mode : int {
  HEAD = 0,
  DICTID = 9,
  DICT = 10,
  TYPE = 11,
  TYPEDO = 12,
  STORED = 13,
  COPY = 14,
  TABLE = 15,
  LENLENS = 16,
  CODELENS = 17,
  LEN = 18,
  LENEXT = 19,
  DIST = 20,
  DISTEXT = 21,
  MATCH = 22,
  LIT = 23,
  CHECK = 24,
  DONE = 26,
  BAD = 27,
  MEM = 28,
};

// One decoding-table entry, packed so that the fast loop gets all it needs
// with one 32-bit load (the layout is described in inflate_core.cpp).
struct Code {
  uint32_t packed;
};

struct Stream {
  const uint8_t* next_in = nullptr;
  size_t avail_in = 0;
  uint8_t* next_out = nullptr;
  size_t avail_out = 0;
  uint64_t total_in = 0;   // since the last reset
  uint64_t total_out = 0;  // since the last reset
};

uint32_t adler32(uint32_t adler, const uint8_t* data, size_t len);

class Decoder {
 public:
  // Table capacities; a code needing more is refused.
  static constexpr size_t kLenTableMax = 1456;
  static constexpr size_t kDistTableMax = 1456;
  static constexpr size_t kCodeLenTableMax = 128;
  // Room for a literal/length table with 11 bits of lookup, tried first
  // (fewer codes go through a sub-table); one that needs more is built
  // with 10 or 9 bits within kLenTableMax as before.
  static constexpr size_t kLenWideTableMax = 2560;

  explicit Decoder(uint32_t flags = kFlagRaw);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  uint32_t flags() const { return flags_; }
  // Takes effect at the next reset (or now, before the first run).
  void set_flags(uint32_t flags);

  // Uses caller memory for the history when it is large enough (at least
  // history_buffer_size() bytes); otherwise an internal buffer is allocated.
  // The same memory named again changes nothing.  Other memory (or none)
  // takes over the history and the output held back (pending_output()):
  // they are copied out of the memory used until now, which must still hold
  // them, and from then on that memory is no longer touched.  When an
  // internal buffer for them cannot be had, the decoder is in MEM.
  void set_window(uint8_t* window, size_t size);
  // Keep the window current at every return (also when a stream ends
  // within the call that produced all its output).
  void set_keep_window(bool keep) { keep_window_ = keep; }
  size_t window_size() const { return (flags_ & kFlagDeflate64) ? 65536 : 32768; }
  // The most output one byte of input decodes to.  Every output byte comes
  // from a code read (a raw stream has no preset dictionary, and the output
  // held back was decoded from input already consumed), and no code is
  // shorter than one bit: the richest is a match of the longest length
  // whose length code and distance code take one bit each.  In deflate
  // that is length 258 (code 285, no extra bits) for 2 bits; in Deflate64,
  // length 65538 (code 285 and 16 extra bits) for 18 bits, 29128 bytes per
  // byte exactly.  So n bytes of input never decode to more than n times
  // this, whatever they hold.
  static constexpr uint64_t kMostPerByte = 258 * 8 / 2;
  static constexpr uint64_t kMostPerByte64 = 65538 * 8 / 18;
  static_assert(258 * 8 % 2 == 0 && 65538 * 8 % 18 == 0, "the ratios are exact");
  uint64_t most_per_byte() const { return (flags_ & kFlagDeflate64) ? kMostPerByte64 : kMostPerByte; }
  // The history is kept in one piece: the last window_size() bytes of
  // output lie before the end of the buffer's data, and new output is
  // appended behind them, the buffer sliding back only when it is full.
  // A call with at most a window of output space decodes straight behind
  // the history and copies its output out on return; a larger one decodes
  // its first window so, and the rest into the caller's buffer (where every
  // match then finds its source), and copies the output's last window in.
  // A call of at most a window may decode on a little past its output
  // space (the fast loop finishes the round it began within it): those
  // bytes are history already, and are handed out first by the next call.
  // Until then the stream's end, or an error found after them, is not
  // reported.
  // A stream of many small calls gets a buffer of kHistoryGrowth windows
  // (fewer slides); a short one never leaves the first two.
  static constexpr size_t kHistoryGrowth = 8;
  size_t history_buffer_size() const { return 2 * window_size() + kHistorySlack; }
  // Bytes past the data the match copy may read, and write past the end
  // of the output space when decoding behind the history (never output).
  static constexpr size_t kHistorySlack = 16;

  // Decode.  Returns kProgress, kStreamEnd, kNeedDict or a negative error.
  int run(Stream& s);

  // Back to HEAD.  keep_history: the window's content stays as history for
  // the next stream (raw streams referring back into the previous one).
  void reset(bool keep_history);

  // Takes the last n bytes handed out back, for a caller that could not
  // pass them on: they are held back again (s.total_out goes down by n),
  // and the next call hands them out first.  False, with nothing changed,
  // when the history does not hold them all or they would make more than a
  // window held back.
  bool take_back(Stream& s, size_t n);
  // Ends the stream where the caller cannot go on with it: the output held
  // back is dropped, and every call answers kDataError until a reset.
  void abandon(const char* why);

  Mode mode() const { return mode_; }
  // Output decoded but not yet handed out (the next call's first bytes).
  // The input it was decoded from has been counted as consumed already.
  size_t pending_output() const { return pending_; }
  const char* message() const { return msg_; }

 private:
  int run_part(Stream& s, size_t behind, bool run_on);
  int bad(const char* why);
  bool update_window(const uint8_t* end, size_t copy);
  bool make_room(size_t n, size_t keep);
  bool slide(size_t n, size_t keep);
  bool set_up_window();
  bool own_buffer(size_t size);
  bool move_history();
  bool build_dynamic_tables();

  uint32_t flags_;
  Mode mode_ = HEAD;
  bool last_ = false;
  bool wrap_ = false;
  bool keep_window_ = false;
  uint32_t dmax_ = 32768;
  uint32_t check_ = 1;
  const char* msg_ = nullptr;

  // history: whave_ bytes end at window_ + wend_, in a buffer of wcap_
  // bytes (and kHistorySlack more); wsize_ is 0 until the buffer is set up
  uint8_t* window_ = nullptr;
  std::unique_ptr<uint8_t[]> own_window_;
  size_t own_window_size_ = 0;
  uint8_t* ext_window_ = nullptr;
  size_t ext_window_size_ = 0;
  uint32_t wsize_ = 0, whave_ = 0;
  size_t wend_ = 0, wcap_ = 0;
  // output decoded behind the history (from window_ + wend_ on) that the
  // caller has not had yet
  size_t pending_ = 0;

  // bit buffer
  uint64_t hold_ = 0;
  unsigned bits_ = 0;

  // current block / match
  uint32_t length_ = 0, offset_ = 0;
  unsigned extra_ = 0;

  // tables
  const Code* lencode_ = nullptr;
  const Code* distcode_ = nullptr;
  unsigned lenbits_ = 0, distbits_ = 0;
  unsigned ncode_ = 0, nlen_ = 0, ndist_ = 0, have_ = 0;
  uint16_t lens_[320] = {};
  Code codes_[kLenWideTableMax + kDistTableMax + kCodeLenTableMax];
};

// Convenience: decode a whole buffer.  Stops at the stream end, at an error,
// or when `out_limit` bytes were produced (then *result is kProgress).
// Returns the bytes produced; *consumed gets the input used.
std::vector<uint8_t> decode_buffer(std::span<const uint8_t> in, uint32_t flags, uint64_t out_limit, int* result,
                                   size_t* consumed = nullptr);

}  // namespace vx::inflate
