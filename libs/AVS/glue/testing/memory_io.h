// An IO object over a byte vector, registered by the test itself, whose
// writes and reads can be made to fail: a base stream for wrapper tests.
#pragma once

#include <cstring>
#include <vector>

#include "framework/interfaces.h"
#include "vxkernel/kernel.h"

namespace vxmtest {

constexpr uint32_t PID_MEMORY_IO = 0x7E5701;

struct MemoryIoState {
  std::vector<uint8_t> bytes;
  bool fail_writes = false;
  bool fail_reads = false;
  bool zero_reads = false;  // answer success with no bytes
  int reads_left = -1;      // when not negative: reads that still succeed, then they fail
  uint32_t access = 3;
  int writes = 0;
  uint64_t max_size = ~uint64_t{0};  // writes and size changes beyond it fail (RC_WRITE_FAILED)
};

inline MemoryIoState*& memory_io_state(vx::hOBJ h) { return *static_cast<MemoryIoState**>(h->data); }

inline vx::rc_t mem_read(vx::hOBJ h, uint32_t* done, uint64_t off, void* buf, uint32_t size) {
  MemoryIoState* s = memory_io_state(h);
  if (done) *done = 0;
  if (s->reads_left == 0) s->fail_reads = true;
  if (s->reads_left > 0) --s->reads_left;
  if (s->fail_reads) return vx::RC_CORRUPT_DATA;
  if (s->zero_reads) return vx::RC_OK;
  if (off >= s->bytes.size()) return vx::RC_END_OF_DATA;
  uint64_t n = std::min<uint64_t>(size, s->bytes.size() - off);
  if (n) std::memcpy(buf, s->bytes.data() + off, n);
  if (done) *done = static_cast<uint32_t>(n);
  return n < size ? vx::RC_END_OF_DATA : vx::RC_OK;
}
inline vx::rc_t mem_write(vx::hOBJ h, uint32_t* done, uint64_t off, const void* buf, uint32_t size) {
  MemoryIoState* s = memory_io_state(h);
  if (done) *done = 0;
  if (s->fail_writes) return vx::RC_WRITE_FAILED;
  if (!(s->access & 2)) return vx::RC_WRITE_REFUSED;
  if (off > s->max_size || size > s->max_size - off) return vx::RC_WRITE_FAILED;
  if (off + size > s->bytes.size()) s->bytes.resize(off + size);
  if (size) std::memcpy(s->bytes.data() + off, buf, size);
  if (done) *done = size;
  ++s->writes;
  return vx::RC_OK;
}
inline vx::rc_t mem_get_size(vx::hOBJ h, uint64_t* size, uint32_t) {
  if (size) *size = memory_io_state(h)->bytes.size();
  return vx::RC_OK;
}
inline vx::rc_t mem_set_size(vx::hOBJ h, uint64_t size) {
  if (size > memory_io_state(h)->max_size) return vx::RC_WRITE_FAILED;
  memory_io_state(h)->bytes.resize(size);
  return vx::RC_OK;
}
inline vx::rc_t mem_flush(vx::hOBJ) { return vx::RC_OK; }
inline vx::rc_t mem_access(vx::hOBJ h, uint32_t* out, uint32_t, void* buf, uint32_t size) {
  if (!buf && !size) return vx::put_size(out, 4), vx::RC_OK;
  if (!buf || size < 4) return vx::put_size(out, 4), vx::RC_SMALL_BUFFER;
  std::memcpy(buf, &memory_io_state(h)->access, 4);
  vx::put_size(out, 4);
  return vx::RC_OK;
}
inline vx::rc_t mem_access_set(vx::hOBJ h, uint32_t* out, uint32_t, const void* buf, uint32_t size) {
  if (!buf || size < 4) return vx::RC_BAD_ARGUMENT;
  std::memcpy(&memory_io_state(h)->access, buf, 4);
  vx::put_size(out, 4);
  return vx::RC_OK;
}

// Registers the memory IO with the kernel (once per kernel).
inline void register_memory_io(vxk::Kernel& k) {
  static const vx::AnyFn methods[] = {reinterpret_cast<vx::AnyFn>(&mem_read), reinterpret_cast<vx::AnyFn>(&mem_write),
                                      reinterpret_cast<vx::AnyFn>(&mem_get_size),
                                      reinterpret_cast<vx::AnyFn>(&mem_set_size),
                                      reinterpret_cast<vx::AnyFn>(&mem_flush)};
  static const vx::PropEntry props[] = {vx::prop_fn(vx::PROP_ACCESS_MODE, &mem_access, &mem_access_set),
                                        vx::prop_const(vx::PROP_IO_TAG, 0x77)};
  vx::RegisterInterface(k.root(), vx::IID_IO, PID_MEMORY_IO, 0, 1, 1, nullptr, methods, 5, props, 2, sizeof(void*), 0);
}

// A memory IO over `state` (which must outlive it).
inline vx::hOBJ memory_io(vxk::Kernel& k, MemoryIoState* state) {
  vx::hOBJ h = nullptr;
  if (vx::failed(k.create(nullptr, &h, vx::IID_IO, PID_MEMORY_IO, true))) return nullptr;
  memory_io_state(h) = state;
  return h;
}

}  // namespace vxmtest
