// The Transformer (codec) plug-ins on one pattern.
//
// A codec object reads its source and writes its destination, both set as
// properties before completion.  Its per-object data holds, under these
// names, the common head of every codec:
//     hOBJ source;        PROP_SOURCE
//     hOBJ destination;   PROP_DESTINATION
//     uint64_t amount;    PROP_AMOUNT (the codec says what it limits)
// wherever the codec's own layout puts them; the rows below take their
// offsets from the codec's Data.
//
// Most codecs decode or pack a whole entry in one run, and ProcessChunk and
// Process are two ways to call it (run_methods).  A run is
//     rc_t run(hOBJ self, uint64_t* produced)
// or, where the two calls answer differently,
//     rc_t run(hOBJ self, uint64_t* produced, vxm::Call call);
// ProcessChunk hands on the produced count cut to 32 bits, Process whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "framework/interfaces.h"
#include "vxm/describe.h"

namespace vxm {

// The common head of a codec's data, under the names the rows expect.
template <class Data>
concept CodecData = requires(Data d) {
  requires std::is_same_v<decltype(d.source), hOBJ>;
  requires std::is_same_v<decltype(d.destination), hOBJ>;
  requires std::is_same_v<decltype(d.amount), uint64_t>;
};

// The progress tick of a long operation: MSG_PROGRESS_TICK to `to` (the
// stream being read or written) on behalf of `sender`; RC_STOP ends the
// operation, any other answer lets it go on.
inline rc_t progress_tick(hOBJ to, hOBJ sender) {
  return vx::SendMessage(to, vx::MSG_CLASS_PROGRESS, vx::MSG_PROGRESS_TICK, sender, nullptr, nullptr);
}

// Which method called the run.
enum class Call { Chunk, Whole };

template <auto Run>
struct run_methods {
  static rc_t process_chunk(hOBJ h, uint32_t* produced, uint32_t) {
    uint64_t p = 0;
    rc_t r = run(h, &p, Call::Chunk);
    if (produced) *produced = static_cast<uint32_t>(p);
    return r;
  }
  static rc_t process(hOBJ h, uint64_t* produced) {
    uint64_t p = 0;
    rc_t r = run(h, &p, Call::Whole);
    if (produced) *produced = p;
    return r;
  }
  using Methods = methods_for<transformer_slots, &process_chunk, &process>;

 private:
  static rc_t run(hOBJ h, uint64_t* p, Call call) {
    if constexpr (std::is_invocable_v<decltype(Run), hOBJ, uint64_t*, Call>) {
      return Run(h, p, call);
    } else {
      return Run(h, p);
    }
  }
};

// The rows and hooks that the codecs share, for a codec whose data is Data.
template <CodecData Data>
struct codec_plugin {
  static Data* data(hOBJ h) { return static_cast<Data*>(h->data); }

  // Rows of the common head; PROP_AMOUNT is read and written unless the
  // codec says otherwise.
  static vx::PropEntry source_row() { return vx::prop_field(vx::PROP_SOURCE, offsetof(Data, source), sizeof(hOBJ)); }
  static vx::PropEntry destination_row() {
    return vx::prop_field(vx::PROP_DESTINATION, offsetof(Data, destination), sizeof(hOBJ));
  }
  static vx::PropEntry amount_row(uint32_t mode = vx::PM_RW) {
    return vx::prop_field(vx::PROP_AMOUNT, offsetof(Data, amount), 8, mode);
  }

  // InitHook: the data starts cleared.
  static rc_t cleared(hOBJ h) {
    std::memset(static_cast<void*>(data(h)), 0, sizeof(Data));
    return vx::RC_OK;
  }
  // InitHook: cleared, and the object's own handle kept in `self`.
  static rc_t cleared_with_self(hOBJ h) {
    cleared(h);
    data(h)->self = h;
    return vx::RC_OK;
  }
  // FinishInitHook: both ends must be set.
  static rc_t needs_both_ends(hOBJ h) {
    const Data* d = data(h);
    return d->source && d->destination ? vx::RC_OK : vx::RC_NOT_READY;
  }
};

// The level-200 texts of a refused Transformer registration: with the
// kernel's name of the code, or with the code in hexadecimal.
inline constexpr char kTransformerRefusedName[] = "Transformer(IID_TRANSFORMER) registered [%terr]";
inline constexpr char kTransformerRefusedHex[] = "Transformer(IID_TRANSFORMER) registered [error=0x%08x]";

}  // namespace vxm
