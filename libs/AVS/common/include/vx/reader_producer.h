// The producer of a produced stream (framework/producer.h) over an archive
// core's reader of one entry, for a requester that reads the entry once in
// order: `Reader` has int32_t read(buf, size, got), which answers the
// entry's end with its last bytes (RC_CORRUPT_DATA for a damaged entry),
// and restart(), back to the first byte.  The damage is told to
// `damaged(owner)` when the read that finds it answers, so that the archive
// is marked damaged from then on.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "framework/kernel.h"
#include "framework/producer.h"

namespace vx {

template <class Reader>
struct ReaderProducer final : Producer {
  template <class... Args>
  ReaderProducer(hOBJ archive, void (*on_damage)(hOBJ), Args&&... args)
      : owner(archive), damaged(on_damage), reader(std::forward<Args>(args)...) {
    produce = &ReaderProducer::next;
    restart = &ReaderProducer::again;
    release = &ReaderProducer::done;
  }

  // A new producer, or null when there is no memory for one.
  template <class... Args>
  static ReaderProducer* make(hOBJ archive, void (*on_damage)(hOBJ), Args&&... args) {
    return new (std::nothrow) ReaderProducer(archive, on_damage, std::forward<Args>(args)...);
  }

  static rc_t next(Producer* self, uint8_t* buf, uint32_t size, uint32_t* got) {
    auto* p = static_cast<ReaderProducer*>(self);
    rc_t r = p->reader.read(buf, size, got);
    if (r == RC_CORRUPT_DATA) p->damaged(p->owner);
    return r;
  }
  static rc_t again(Producer* self) {
    auto& reader = static_cast<ReaderProducer*>(self)->reader;
    if constexpr (std::is_void_v<decltype(reader.restart())>) {
      reader.restart();
      return RC_OK;
    } else {
      return reader.restart();
    }
  }
  static void done(Producer* self) { delete static_cast<ReaderProducer*>(self); }

  hOBJ owner;
  void (*damaged)(hOBJ);
  Reader reader;
};

}  // namespace vx
