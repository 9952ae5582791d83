// lzx: the kernel's Transformer that decodes the LZX method of cabinet
// folders, one data block (one 32 KiB frame) per Process call.  The
// cabinet reader sets the window bits (PROP_CODEC_PARAM) before completion,
// the source and destination streams, and for every block its output size
// (PROP_AMOUNT) and compressed size (PROP_LZX_BLOCK_INPUT).
#include <cstddef>
#include <cstring>

#include "vx/lzx_core.h"
#include "vxm/transformer.h"

namespace {

using namespace vx;

// The cabinet reader's property for a block's compressed size (the id that
// quantum reads as PROP_QUANTUM_BLOCK_INPUT).
constexpr uint32_t PROP_LZX_BLOCK_INPUT = 0x30402001;

struct Data {
  hOBJ source;
  hOBJ destination;
  uint64_t amount;       // PROP_AMOUNT: bytes to produce in one block
  uint32_t block_input;  // PROP_LZX_BLOCK_INPUT: compressed bytes of one block
  uint32_t bits;         // PROP_CODEC_PARAM: window bits, 15 to 21
  // Everything from here on is cleared when the object is completed.
  // One allocation: the window (2^bits), the frame's output (kFrameSize),
  // the block's input (kInputMax).
  uint8_t* memory;
  uint32_t window_position;
  rc_t failure;  // a block that failed after the decoder moved on: final
  lzx::Decoder decoder;
};

Data* D(hOBJ h) { return static_cast<Data*>(h->data); }

uint8_t* window(Data* d) { return d->memory; }
uint8_t* frame(Data* d) { return d->memory + d->decoder.window_size(); }
uint8_t* input(Data* d) { return frame(d) + lzx::kFrameSize; }

// Reads up to `want` bytes: the source may hand them out in several reads.
// A failed read is the result; the data ending early is not (the decoder
// fails on a block that needs more).
rc_t read_block(hOBJ source, uint8_t* buf, uint32_t want, uint32_t* got) {
  *got = 0;
  while (*got < want) {
    uint32_t n = 0;
    rc_t r = seqio::Read(source, &n, buf + *got, want - *got);
    if (failed(r)) return r;
    if (n == 0 || n > want - *got) break;  // the end, or an answer not to be believed
    *got += n;
  }
  return RC_OK;
}

rc_t m_process(hOBJ h, uint64_t* produced) {
  if (produced) *produced = 0;
  Data* d = D(h);
  if (!d->memory) return RC_NOT_READY;
  if (failed(d->failure)) return d->failure;
  if (!d->source || !d->destination) return RC_NOT_READY;
  // A cabinet block holds one frame of 1 to 32768 bytes.
  if (d->amount == 0 || d->amount > lzx::kFrameSize) return RC_CORRUPT_DATA;
  const auto amount = static_cast<uint32_t>(d->amount);
  const uint32_t want = d->block_input == 0 || d->block_input > lzx::kInputMax ? lzx::kInputMax : d->block_input;
  uint32_t got = 0;
  rc_t r = read_block(d->source, input(d), want, &got);
  if (failed(r)) return r;
  if (got == 0) return RC_CORRUPT_DATA;
  uint32_t pos = d->window_position;
  r = d->decoder.decode_block(input(d), got, window(d), &pos, amount, frame(d));
  if (failed(r)) return r;
  // The decoder has moved on: a frame that is not written whole leaves a
  // gap in the output that no later block could mend.
  d->window_position = pos;
  uint32_t done = 0;
  r = seqio::Write(d->destination, &done, frame(d), amount);
  if (failed(r) || done != amount) {
    d->failure = failed(r) ? r : RC_CORRUPT_DATA;
    return d->failure;
  }
  if (produced) *produced = amount;
  return RC_OK;
}

rc_t finish_init_hook(hOBJ h) {
  Data* d = D(h);
  std::memset(reinterpret_cast<char*>(d) + offsetof(Data, memory), 0, sizeof(Data) - offsetof(Data, memory));
  if (failed(d->decoder.init(d->bits))) return RC_BAD_ARGUMENT;
  void* m = nullptr;
  const uint32_t size = d->decoder.window_size() + lzx::kFrameSize + lzx::kInputMax;
  if (failed(AllocMemory(h, &m, size)) || !m) return RC_NO_MEMORY;
  d->memory = static_cast<uint8_t*>(m);
  return RC_OK;
}

rc_t close_hook(hOBJ h) {
  vxm::release_memory(h, D(h)->memory);
  return RC_OK;
}

using Plugin = vxm::codec_plugin<Data>;

rc_t register_lzx(hOBJ root) {
  return Plugin::register_block_decoder<&m_process, &finish_init_hook, &close_hook>(
      root, {.description = "LZX Decompressor", .pid = PID_LZX, .block_input_id = PROP_LZX_BLOCK_INPUT});
}

}  // namespace

// The root stays kept at unload.
VXM_COMMON_ENTRY(register_lzx, "Transformer", true)
