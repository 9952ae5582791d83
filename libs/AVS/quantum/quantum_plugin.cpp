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

rc_t m_process_chunk(hOBJ, uint32_t* produced, uint32_t) {
  if (produced) *produced = 0;
  return RC_NO_METHOD;
}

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
  d->window = static_cast<uint8_t*>(w);
  return RC_OK;
}

rc_t close_hook(hOBJ h) {
  Data* d = D(h);
  if (d->window) FreeMemory(h, d->window);
  d->window = nullptr;
  return RC_OK;
}

using Plugin = vxm::codec_plugin<Data>;
// ProcessChunk answers RC_NO_METHOD; the last three slots stay empty.
using Methods = vxm::methods_for<vxm::transformer_slots, &m_process_chunk, &m_process, nullptr, nullptr, nullptr>;

const char kDescription[] = "Quantum Decompressor";
// The registration row: version 1, vid 81 (not the 65 of the other codecs).
constexpr vxm::CodecRegistration kRegistration{.pid = PID_QUANTUM,
                                               .version = 1,
                                               .vid = 81,
                                               .data_size = vxm::data_size<Data>(),
                                               .refused = vxm::kTransformerRefusedName};

rc_t register_quantum(hOBJ root) {
  static const HookTable hooks{.init = &Plugin::cleared, .finish_init = &finish_init_hook, .close = &close_hook};
  static const PropEntry props[] = {
      prop_field(PROP_CODEC_PARAM, offsetof(Data, bits), 4, PM_WRITE),
      prop_field(PROP_QUANTUM_BLOCK_INPUT, offsetof(Data, block_input), 4, PM_WRITE),
      Plugin::amount_row(),
      Plugin::destination_row(),
      Plugin::source_row(),
      vxm::version_row(kRegistration.version),
      vxm::description_row(kDescription),
  };
  return Plugin::register_codec(root, kRegistration, &hooks, Methods::table(), vxm::rows(props));
}

}  // namespace

// The root stays kept at unload.
VXM_COMMON_ENTRY(register_quantum, "Transformer", true)
