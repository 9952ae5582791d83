// quantum: the Transformer plug-in that decodes the Quantum method of cabinet
// folders, one data block per Process call.
#include <cstddef>
#include <cstring>

#include "vx/quantum_core.h"
#include "vxm/transformer.h"

namespace {

using namespace vx;

constexpr uint32_t PROP_QUANTUM_BLOCK_INPUT = 0x30402001;

struct Data {
  hOBJ source;
  hOBJ destination;
  uint64_t amount;       // PROP_AMOUNT: bytes to produce in one block
  uint32_t block_input;  // PROP_QUANTUM_BLOCK_INPUT: compressed bytes of one block
  uint32_t bits;         // PROP_CODEC_PARAM: window bits, 10 to 21
  // Everything from here on is cleared when the object is completed.
  uint8_t* window;
  uint32_t window_size;
  uint32_t window_position;
  uint32_t input_position;
  uint32_t input_length;
  uint8_t input[quantum::kInputMax];
  quantum::Decoder decoder;
};

Data* D(hOBJ h) { return static_cast<Data*>(h->data); }

rc_t m_process(hOBJ h, uint64_t* produced) {
  Data* d = D(h);
  if (!d->window) return RC_NOT_READY;
  uint32_t want_in = d->block_input == 0 || d->block_input > quantum::kInputMax ? quantum::kInputMax : d->block_input;
  uint32_t amount =
      d->amount == 0 || d->amount > quantum::kOutputMax ? quantum::kOutputMax : static_cast<uint32_t>(d->amount);
  std::memset(d->input, 0, sizeof d->input);
  uint32_t got = 0;
  if (!d->source || failed(seqio::Read(d->source, &got, d->input, want_in)) || got == 0) return RC_UNKNOWN_METHOD;
  d->input_position = 0;
  d->input_length = got > want_in ? want_in : got;
  uint32_t pos = d->window_position;
  rc_t r = d->decoder.decode_block(d->input, d->input_length, d->window, &pos, amount);
  if (failed(r)) return r;
  uint32_t done = 0;
  if (!d->destination || failed(seqio::Write(d->destination, &done, d->window + (pos - amount), amount)) ||
      done != amount)
    return RC_CORRUPT_DATA;
  d->window_position = pos;
  if (produced) *produced = amount;
  return RC_OK;
}

rc_t finish_init_hook(hOBJ h) {
  Data* d = D(h);
  std::memset(reinterpret_cast<char*>(d) + offsetof(Data, window), 0, sizeof(Data) - offsetof(Data, window));
  rc_t r = d->decoder.init(d->bits);
  if (failed(r)) return RC_BAD_ARGUMENT;
  d->window_size = d->decoder.window_size();
  void* w = nullptr;
  if (failed(AllocMemory(h, &w, d->window_size)) || !w) return RC_NO_MEMORY;
  // A match may reach before the first byte of the folder (the decoder
  // bounds it by the window only): it reads zeros, never what the memory
  // held before.
  std::memset(w, 0, d->window_size);
  d->window = static_cast<uint8_t*>(w);
  return RC_OK;
}

rc_t close_hook(hOBJ h) {
  vxm::release_memory(h, D(h)->window);
  return RC_OK;
}

using Plugin = vxm::codec_plugin<Data>;

rc_t register_quantum(hOBJ root) {
  return Plugin::register_block_decoder<&m_process, &finish_init_hook, &close_hook>(
      root, {.description = "Quantum Decompressor", .pid = PID_QUANTUM, .block_input_id = PROP_QUANTUM_BLOCK_INPUT});
}

}  // namespace

// The root stays kept at unload.
VXM_COMMON_ENTRY(register_quantum, "Transformer", true)
