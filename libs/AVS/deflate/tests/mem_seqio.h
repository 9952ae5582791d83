// A test double of the sequential reader and writer (IID_SEQIO) over a
// memory vector, registered by the host with the kernel, so the codec
// plug-ins can be driven without a file.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "framework/interfaces.h"
#include "vxkernel/kernel.h"

namespace memseq {

using namespace vx;

constexpr uint32_t PID_MEMSEQ = 64999;

// Kept in the object's data area. buf is borrowed from the caller of make, so the vector must
// outlive the object.
struct Data {
  std::vector<uint8_t>* buf;
  uint64_t pos;
  uint32_t reads;  // calls of Read and ReadByte
};

inline Data* d(hOBJ h) { return static_cast<Data*>(h->data); }

// Reads at an absolute offset and leaves pos alone. A short read still delivers what there is:
// with 10 bytes held, 4 wanted at offset 8 copy 2, set done to 2 and answer RC_END_OF_DATA.
inline rc_t seek_read(hOBJ h, uint32_t* done, uint64_t off, void* b, uint32_t n) {
  auto& v = *d(h)->buf;
  uint32_t k = off >= v.size() ? 0 : static_cast<uint32_t>(std::min<uint64_t>(n, v.size() - off));
  if (k) std::memcpy(b, v.data() + off, k);
  if (done) *done = k;
  return k < n ? RC_END_OF_DATA : RC_OK;
}
inline rc_t seek_write(hOBJ h, uint32_t* done, uint64_t off, const void* b, uint32_t n) {
  auto& v = *d(h)->buf;
  // A write past the end grows the vector and fills the gap with zeros: 2 bytes at offset 6 of a
  // 4-byte buffer make it 8 long, with bytes 4 and 5 zero.
  if (v.size() < off + n) v.resize(off + n);
  std::memcpy(v.data() + off, b, n);
  if (done) *done = n;
  return RC_OK;
}
inline rc_t get_size(hOBJ h, uint64_t* s, uint32_t) {
  if (s) *s = d(h)->buf->size();
  return RC_OK;
}
inline rc_t set_size(hOBJ h, uint64_t s) {
  d(h)->buf->resize(s);
  return RC_OK;
}
inline rc_t flush(hOBJ) { return RC_OK; }
inline rc_t read(hOBJ h, uint32_t* done, void* b, uint32_t n) {
  // Counted here, so read_byte is included through its call of read, while seek_read is not.
  d(h)->reads++;
  uint32_t k = 0;
  rc_t r = seek_read(h, &k, d(h)->pos, b, n);
  d(h)->pos += k;
  if (done) *done = k;
  return r;
}
inline rc_t read_byte(hOBJ h, uint8_t* v) { return read(h, nullptr, v, 1); }
inline rc_t write(hOBJ h, uint32_t* done, const void* b, uint32_t n) {
  rc_t r = seek_write(h, done, d(h)->pos, b, n);
  d(h)->pos += n;
  return r;
}
inline rc_t write_byte(hOBJ h, uint8_t v) { return write(h, nullptr, &v, 1); }
// An origin other than the three named ones moves backwards by off. A target past the end is
// accepted: a read there gets nothing and a write extends the buffer.
inline rc_t seek(hOBJ h, uint64_t* pos, uint64_t off, uint32_t origin) {
  uint64_t t = origin == seqio::ORIGIN_START      ? off
               : origin == seqio::ORIGIN_FORWARD  ? d(h)->pos + off
               : origin == seqio::ORIGIN_FROM_END ? d(h)->buf->size() - off
                                                  : d(h)->pos - off;
  d(h)->pos = t;
  if (pos) *pos = t;
  return RC_OK;
}

// Registers the double with the kernel (once per kernel).
inline rc_t register_with(vxk::Kernel& k) {
  // The tables are static so that the pointers handed to the kernel stay valid after this function
  // returns.
  static const HookTable hooks{};
  static std::vector<AnyFn> m = [] {
    // Each function goes in by its slot constant, so the order of these lines does not matter; a
    // slot left out stays null.
    std::vector<AnyFn> t(seqio::METHOD_COUNT, nullptr);
    t[seqio::SEEK_READ] = reinterpret_cast<AnyFn>(&seek_read);
    t[seqio::SEEK_WRITE] = reinterpret_cast<AnyFn>(&seek_write);
    t[seqio::GET_SIZE] = reinterpret_cast<AnyFn>(&get_size);
    t[seqio::SET_SIZE] = reinterpret_cast<AnyFn>(&set_size);
    t[seqio::FLUSH] = reinterpret_cast<AnyFn>(&flush);
    t[seqio::READ] = reinterpret_cast<AnyFn>(&read);
    t[seqio::READ_BYTE] = reinterpret_cast<AnyFn>(&read_byte);
    t[seqio::WRITE] = reinterpret_cast<AnyFn>(&write);
    t[seqio::WRITE_BYTE] = reinterpret_cast<AnyFn>(&write_byte);
    t[seqio::SEEK] = reinterpret_cast<AnyFn>(&seek);
    return t;
  }();
  static const PropEntry props[] = {prop_const(PROP_IFACE_VERSION, 1)};
  return RegisterInterface(k.root(), IID_SEQIO, PID_MEMSEQ, 0, 1, 0, &hooks, m.data(), seqio::METHOD_COUNT, props, 1,
                           sizeof(Data), 0);
}

// A sequential object over `buf`, a ready child of the root.
inline hOBJ make(vxk::Kernel& k, std::vector<uint8_t>* buf) {
  hOBJ h = nullptr;
  if (failed(k.create(k.root(), &h, IID_SEQIO, PID_MEMSEQ, true))) return nullptr;
  // The methods go through buf, so it has to be set before the object is handed out.
  d(h)->buf = buf;
  d(h)->pos = 0;
  d(h)->reads = 0;
  return h;
}

}  // namespace memseq
