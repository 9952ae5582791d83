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
//
// A codec declares its registration once, in a Codec: the values of its
// registration row, its hooks, its description and the usual rows in the
// codec's own order; codec_plugin<Data>::register_runs<&run> registers it
// with the run's methods (register_with<Methods> with a method table of its
// own), the codec's own rows where the list says (Row::Own) or after it.
// register_codec takes the registration row's values (a CodecRegistration)
// and a property table made by hand.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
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

// The level-200 texts of a refused Transformer registration: with the
// kernel's name of the code, or with the code in hexadecimal.
inline constexpr char kTransformerRefusedName[] = "Transformer(IID_TRANSFORMER) registered [%terr]";
inline constexpr char kTransformerRefusedHex[] = "Transformer(IID_TRANSFORMER) registered [error=0x%08x]";

// The property rows that most codecs register, by kind.  A codec lists the
// kinds in the order its registration row gives them (the kernel answers
// property enumeration in that order), so the order stays the codec's own.
enum class Row {
  None,         // no row: ends a Codec's list
  Version,      // PROP_IFACE_VERSION, the registration's version
  Description,  // PROP_DESCRIPTION, the codec's text
  Amount,       // PROP_AMOUNT, with UsualRows::amount_mode
  Source,       // PROP_SOURCE
  Destination,  // PROP_DESTINATION
  Param,        // PROP_CODEC_PARAM, a 32-bit field the caller writes
  Own,          // in a Codec's list: the codec's next own row
};

// The values of the usual rows.
struct UsualRows {
  vx::PropEntry description{};       // description_row(text)
  uint32_t amount_mode = vx::PM_RW;  // how PROP_AMOUNT may be used
  size_t param_at = 0;               // offsetof the PROP_CODEC_PARAM field, where Param is listed
};

// The values of a Transformer's registration row besides its rows, methods
// and hooks.
struct CodecRegistration {
  uint32_t pid = 0;
  uint32_t version = 0;    // the interface version; the Version row repeats it
  uint32_t vid = 0;        // kept by the kernel and never read back; the row fixes it
  uint32_t data_size = 0;  // data_size<Data>(), or fixed_data_size<Data, N>() where the row fixes it
  const char* refused = kTransformerRefusedHex;  // the level-200 text of a refusal
};

// A codec's whole registration, declared as one constant.  Every value the
// registration row fixes stands here under its name: the version (which the
// Version row repeats, once or twice as the row lists it), the vid, the data
// size and the order of the usual rows (the kernel answers property
// enumeration in that order).
inline constexpr size_t kMaxUsualRows = 8;
struct Codec {
  const char* description = "";  // the PROP_DESCRIPTION text
  CodecRegistration reg;         // pid, version, vid, data size, refusal text
  vx::HookTable hooks{};
  std::array<Row, kMaxUsualRows> rows{};  // the usual rows in order; the first Row::None ends them
  uint32_t amount_mode = vx::PM_RW;       // how PROP_AMOUNT may be used
  size_t param_at = 0;                    // offsetof the PROP_CODEC_PARAM field, where Param is listed

  constexpr size_t row_count() const {
    size_t n = 0;
    while (n < rows.size() && rows[n] != Row::None) ++n;
    return n;
  }
};

// ProcessChunk of a codec that only decodes on Process: no bytes, and
// RC_NO_METHOD.
inline rc_t no_process_chunk(hOBJ, uint32_t* produced, uint32_t) {
  if (produced) *produced = 0;
  return vx::RC_NO_METHOD;
}

// A block decoder (quantum, lzx) decodes one data block of a cabinet folder
// per Process call.  Its caller sets the window bits (PROP_CODEC_PARAM, the
// data's `bits`) before completion and, for every block, the output size
// (PROP_AMOUNT) and the compressed size (the decoder's own row, the data's
// `block_input`).
template <class Data>
concept BlockDecoderData = CodecData<Data> && requires(Data d) {
  requires std::is_same_v<decltype(d.bits), uint32_t>;
  requires std::is_same_v<decltype(d.block_input), uint32_t>;
};
struct BlockDecoder {
  const char* description = "";
  uint32_t pid = 0;
  uint32_t block_input_id = 0;  // the id of the compressed-size row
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

  // The usual rows of kinds R..., in that order, for registration `reg`.
  template <Row... R>
  static std::array<vx::PropEntry, sizeof...(R)> usual_rows(const CodecRegistration& reg, const UsualRows& v) {
    return {usual_row(R, reg, v)...};
  }

  // Registers the codec `c` with the method table Methods (a methods_for),
  // its usual rows and the rows of `own`: each Row::Own of the list stands
  // for the next of them, and those left over follow the list.  The rows
  // are built once, at the first registration, and kept for the kernel: one
  // Codec per method table.
  template <class Methods, size_t N = 0>
  static rc_t register_with(hOBJ root, const Codec& c, const std::array<vx::PropEntry, N>& own = {}) {
    static const auto table = [&] {
      Rows<kMaxUsualRows + N> t;
      const std::string_view text(c.description);
      const UsualRows v{.description = vx::prop_const_ptr(vx::PROP_DESCRIPTION, c.description,
                                                          static_cast<uint32_t>(text.size() + 1)),
                        .amount_mode = c.amount_mode,
                        .param_at = c.param_at};
      size_t next_own = 0;
      for (size_t i = 0; i < c.row_count(); ++i) {
        if (c.rows[i] != Row::Own) {
          t.entries[t.count++] = usual_row(c.rows[i], c.reg, v);
        } else if (next_own < N) {
          t.entries[t.count++] = own[next_own++];
        }
      }
      while (next_own < N) t.entries[t.count++] = own[next_own++];
      return t;
    }();
    return register_codec(root, c.reg, &c.hooks, Methods::table(),
                          {table.entries.data(), static_cast<uint32_t>(table.count)});
  }
  // The same with the methods of a run (run_methods).
  template <auto Run, size_t N = 0>
  static rc_t register_runs(hOBJ root, const Codec& c, const std::array<vx::PropEntry, N>& own = {}) {
    return register_with<typename run_methods<Run>::Methods>(root, c, own);
  }

  // Registers the codec: IID_TRANSFORMER with the registration's values,
  // the hooks, the methods and the rows.
  static rc_t register_codec(hOBJ root, const CodecRegistration& reg, const vx::HookTable* hooks,
                             Table<vx::AnyFn> methods, Table<vx::PropEntry> props) {
    return register_interface(root, registration_of(vx::IID_TRANSFORMER, reg), hooks, methods, props);
  }

  // Registers a block decoder: version 1, vid 81 (not the 65 of the other
  // codecs), the kernel's name of a refusal code; the methods Process and
  // no_process_chunk, the other slots empty; the hooks clear the data on
  // init, then FinishInit and Close; the rows the window bits, the
  // compressed size, the amount, destination, source, version and
  // description, in that order.  One block decoder per Process.
  template <auto Process, auto FinishInit, auto Close>
  requires BlockDecoderData<Data>
  static rc_t register_block_decoder(hOBJ root, const BlockDecoder& b) {
    using enum Row;
    static const Codec c{.description = b.description,
                         .reg = {.pid = b.pid,
                                 .version = 1,
                                 .vid = 81,
                                 .data_size = data_size<Data>(),
                                 .refused = kTransformerRefusedName},
                         .hooks = {.init = &cleared, .finish_init = FinishInit, .close = Close},
                         .rows = {Param, Own, Amount, Destination, Source, Version, Description},
                         .param_at = offsetof(Data, bits)};
    static const std::array own{vx::prop_field(b.block_input_id, offsetof(Data, block_input), 4, vx::PM_WRITE)};
    using Methods = methods_for<transformer_slots, &no_process_chunk, Process, nullptr, nullptr, nullptr>;
    return register_with<Methods>(root, c, own);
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

 private:
  template <size_t Capacity>
  struct Rows {
    std::array<vx::PropEntry, Capacity> entries{};
    size_t count = 0;
  };

  static vx::PropEntry usual_row(Row r, const CodecRegistration& reg, const UsualRows& v) {
    switch (r) {
      case Row::None:
      case Row::Own:
        break;
      case Row::Version:
        return version_row(reg.version);
      case Row::Description:
        return v.description;
      case Row::Amount:
        return amount_row(v.amount_mode);
      case Row::Source:
        return source_row();
      case Row::Destination:
        return destination_row();
      case Row::Param:
        return vx::prop_field(vx::PROP_CODEC_PARAM, v.param_at, 4, vx::PM_WRITE);
    }
    return {};
  }
};

}  // namespace vxm
