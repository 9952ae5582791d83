// The stream wrappers (slicer, patchwork, maskpipe, lockview, buffer,
// tapeflow) loaded through the kernel from the build's plug-in directory, made
// over a memory stream with parameters from the input and driven by a
// sequence of reads, writes, size changes and seeks at input-chosen offsets.
//
// Input: wrapper kind (1 byte), base stream length (2 bytes) and that many
// content bytes, the wrapper's parameters, then operations until the input
// ends (at most kMaxOps).  Missing bytes read as zero.
//
// Besides the sanitizers the harness checks that no call reports more bytes
// done than were asked for, and that closing the base stream leaves no object
// of the input behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "memory_io.h"
#include "vxkernel/kernel.h"

namespace {

using namespace vx;

constexpr int kMaxOps = 64;
// Transfer counts are 16-bit values, so the read buffers of n + 1 bytes hold at most 65536 bytes.
constexpr uint32_t kMaxTransfer = 1 << 16;
// One MiB, used both as the limit given to the base stream and as the bound for SetSize.
constexpr uint64_t kMaxSize = 1 << 20;

// Reads the input front to back through the cursor at_, which never passes n_: u8 stops there and
// bytes takes no more than what is left. Values stay defined after the input has run out.
class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool empty() const { return at_ >= n_; }
  uint8_t u8() { return at_ < n_ ? d_[at_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
  uint64_t u64() { return u32() | static_cast<uint64_t>(u32()) << 32; }
  // An offset: mostly small, sometimes anything at all.
  uint64_t offset() {
    // Of the 256 values of form, 240 give a 16-bit offset, 8 a 32-bit one and 8 a 64-bit one. On
    // an exhausted input form is 0 and the offset is 0.
    uint8_t form = u8();
    if (form < 0xF0) return u16();
    if (form < 0xF8) return u32();
    return u64();
  }
  std::vector<uint8_t> bytes(size_t n) {
    // With n_ = 10, at_ = 7 and n = 5 this leaves 3 bytes and at_ ends at 10. The result can be
    // shorter than asked for, so callers go by its size().
    n = std::min(n, n_ - std::min(at_, n_));
    std::vector<uint8_t> v(d_ + at_, d_ + at_ + n);
    at_ += n;
    return v;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

// Built on the first call and kept for the life of the process, so the plug-ins are loaded once
// and not for every input.
vxk::Kernel& kernel() {
  static vxk::Kernel* k = [] {
    auto* kk = new vxk::Kernel;
    for (const char* n : {"slicer", "patchwork", "maskpipe", "lockview", "buffer", "tapeflow"}) {
      vxk::ModuleReport r = kk->load_module(std::string(VX_PLUGIN_DIR) + "/" + n + ".vxm");
      if (!r.ok()) {
        // A missing module has to stop the run: make_wrapper would otherwise return null for its
        // kind and the input would pass with nothing exercised.
        std::fprintf(stderr, "cannot load %s: %s\n", n, r.error.c_str());
        std::abort();
      }
    }
    vxmtest::register_memory_io(*kk);
    return kk;
  }();
  return *k;
}

// The abort is what makes the fuzzer report the input as a crash.
void check_done(uint32_t done, uint32_t asked) {
  if (done > asked) std::abort();
}

// Reads, writes and size calls that every IO answers.
void io_op(hOBJ io, uint8_t op, Input& in) {
  // The remainder turns every byte into an operation: op 7 gives 7 % 5 = 2, a size query. Return
  // codes are ignored, because a refused call is an acceptable outcome.
  switch (op % 5) {
    case 0: {
      uint64_t off = in.offset();
      uint32_t n = in.u16() % kMaxTransfer;
      // The extra byte keeps the vector from being empty when n is 0; the call itself then gets a
      // null buffer with size 0.
      std::vector<uint8_t> buf(n + 1);
      uint32_t done = 0;
      io::SeekRead(io, &done, off, n ? buf.data() : nullptr, n);
      check_done(done, n);
      break;
    }
    case 1: {
      uint64_t off = in.offset();
      std::vector<uint8_t> data = in.bytes(in.u8());
      uint32_t done = 0;
      // When the write is skipped, done keeps its 0 and the check below still holds.
      if (off + data.size() <= kMaxSize)
        io::SeekWrite(io, &done, off, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()));
      check_done(done, static_cast<uint32_t>(data.size()));
      break;
    }
    case 2: {
      uint64_t size = 0;
      io::GetSize(io, &size, in.u8() % 3);
      break;
    }
    case 3:
      // The remainder keeps the requested size below 1048576 bytes, whatever the input says.
      io::SetSize(io, in.u32() % kMaxSize);
      break;
    case 4:
      io::Flush(io);
      break;
  }
}

// The caller sends only bytes with the top bit set here: 0x82 is 130, and 130 % 4 = 2 selects
// SizeLock. Every successful lock is released within the same operation.
void buffer_op(hOBJ b, uint8_t op, Input& in) {
  void* p = nullptr;
  switch (op % 4) {
    case 0:
      if (succeeded(buffer::Lock(b, &p))) buffer::Unlock(b);
      break;
    case 1:
      if (succeeded(buffer::AddLock(b, &p, in.u16()))) buffer::Unlock(b);
      break;
    case 2: {
      uint32_t n = in.u16();
      if (succeeded(buffer::SizeLock(b, &p, n))) {
        // Touches all n bytes, so that a sanitizer notices a lock that hands out less memory than
        // was asked for.
        if (p && n) std::memset(p, 0xA5, n);
        buffer::Unlock(b);
      }
      break;
    }
    case 3:
      // No lock is held at this point, so this tries an unlock without a matching lock.
      buffer::Unlock(b);
      break;
  }
}

// Sequential calls share the stream's position, so an operation's effect depends on those before
// it. The positions and values returned are discarded; only the done counts are checked.
void seq_op(hOBJ s, uint8_t op, Input& in) {
  uint64_t pos = 0;
  switch (op % 16) {
    case 0: {
      uint32_t n = in.u16() % kMaxTransfer;
      std::vector<uint8_t> buf(n + 1);
      uint32_t done = 0;
      seqio::Read(s, &done, n ? buf.data() : nullptr, n);
      check_done(done, n);
      break;
    }
    case 1: {
      uint8_t v8;
      seqio::ReadByte(s, &v8);
      break;
    }
    case 2: {
      uint16_t v16;
      seqio::ReadWord(s, &v16);
      break;
    }
    case 3: {
      uint32_t v32;
      seqio::ReadDword(s, &v32);
      break;
    }
    case 4: {
      uint64_t v64;
      seqio::ReadQword(s, &v64);
      break;
    }
    case 5: {
      std::vector<uint8_t> data = in.bytes(in.u8());
      uint32_t done = 0;
      seqio::Write(s, &done, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()));
      check_done(done, static_cast<uint32_t>(data.size()));
      break;
    }
    case 6:
      seqio::WriteByte(s, in.u8());
      break;
    case 7:
      seqio::WriteDword(s, in.u32());
      break;
    case 8:
      seqio::Seek(s, &pos, in.offset(), in.u8() % 4);
      break;
    case 9:
      seqio::SetPos(s, &pos, in.offset());
      break;
    case 10:
      seqio::SeekForward(s, &pos, in.offset());
      break;
    case 11:
      seqio::SeekBack(s, &pos, in.offset());
      break;
    case 12:
      seqio::SeekFromEnd(s, &pos, in.offset());
      break;
    case 13: {
      uint64_t size = 0;
      // Truncation needs an odd byte besides its opcode, which makes it rarer than the other
      // operations.
      if (in.u8() & 1) seqio::Truncate(s, &size);
      break;
    }
    case 14:
      seqio::CheckEof(s);
      break;
    case 15: {
      uint64_t a = in.offset(), b = in.offset();
      // The two values go in as read, so the second may be smaller than the first.
      seqio::SetRange(s, a, b);
      break;
    }
  }
}

// Makes the wrapper of `kind` over `base`; null when its creation fails.
hOBJ make_wrapper(uint8_t kind, hOBJ base, Input& in) {
  hOBJ w = nullptr;
  switch (kind) {
    // The base is both the parent of the wrapper and the stream it works on, here and in the other
    // kinds that take a base property.
    case 0:
      if (failed(CreateChild(base, &w, IID_IO, PID_SLICER))) return nullptr;
      SetObjectProperty(w, PROP_RANGE_BASE, base);
      SetQwordProperty(w, PROP_RANGE_OFFSET, in.offset());
      SetQwordProperty(w, PROP_RANGE_SIZE, in.offset());
      if (in.u8() & 1) SetDwordProperty(w, PROP_ACCESS_MODE, in.u8());
      break;
    case 1: {
      if (failed(CreateChild(base, &w, IID_IO, PID_PATCHWORK))) return nullptr;
      // Between 0 and 8 segments, all over the same base; their offsets are independent, so they
      // may overlap or repeat.
      int segments = in.u8() % 9;
      for (int i = 0; i < segments; ++i) {
        SetQwordProperty(w, PROP_SEGMENT_OFFSET, in.offset());
        SetDwordProperty(w, PROP_SEGMENT_SIZE, in.u16());
        SetObjectProperty(w, PROP_SEGMENT_BASE, base);
        if (in.u8() == 0xFF) SetDwordProperty(w, PROP_SEGMENTS_CLEAR, 1);
      }
      break;
    }
    case 2: {
      if (failed(CreateChild(base, &w, IID_IO, PID_MASKPIPE))) return nullptr;
      SetObjectProperty(w, PROP_MASK_BASE, base);
      std::vector<uint8_t> key = in.bytes(in.u8());
      if (!key.empty()) SetProperty(w, nullptr, PROP_MASK_KEY, key.data(), static_cast<uint32_t>(key.size()));
      // The length is set independently of how many key bytes were supplied, so the two may
      // disagree.
      SetDwordProperty(w, PROP_MASK_KEY_LENGTH, in.u16());
      break;
    }
    case 3: {
      if (failed(CreateChild(base, &w, IID_IO, PID_LOCKVIEW))) return nullptr;
      SetObjectProperty(w, PROP_RANGE_BASE, base);
      SetQwordProperty(w, PROP_RANGE_OFFSET, in.offset());
      SetQwordProperty(w, PROP_RANGE_SIZE, in.offset());
      SetDwordProperty(w, PROP_LOCK_CRC, in.u32());
      uint16_t time = in.u16(), flags = in.u16();
      SetProperty(w, nullptr, PROP_LOCK_TIME, &time, 2);
      SetProperty(w, nullptr, PROP_LOCK_FLAGS, &flags, 2);
      std::vector<uint8_t> pw = in.bytes(in.u8() % 32);
      // At most 31 bytes come from the input, so with the terminating zero the size is 1 to 32.
      pw.push_back(0);
      SetProperty(w, nullptr, PROP_LOCK_PASSWORD, pw.data(), static_cast<uint32_t>(pw.size()));
      break;
    }
    case 4: {
      if (failed(CreateChild(base, &w, IID_BUFFER, PID_BUFFER))) return nullptr;
      if (in.u8() & 1) SetDwordProperty(w, PROP_BUFFER_CONTENT_SIZE, in.u16());
      break;
    }
    default: {
      // Only kind 5 arrives here, as the caller takes the kind modulo 6.
      if (failed(CreateChild(base, &w, IID_SEQIO, PID_TAPEFLOW))) return nullptr;
      uint8_t order = in.u8() % 3, direction = in.u8() % 3;
      uint32_t cap = in.u16();
      SetProperty(w, nullptr, PROP_BYTE_ORDER, &order, 1);
      SetProperty(w, nullptr, PROP_READ_DIRECTION, &direction, 1);
      SetProperty(w, nullptr, PROP_BUFFER_SIZE, &cap, 4);
      break;
    }
  }
  // Parameters are set between creation and completion, and the setters' results are ignored: a
  // refused one still leads to a completion attempt.
  if (failed(CompleteChild(w))) return nullptr;  // the kernel closed it
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxk::Kernel& k = kernel();
  Input in(data, size);
  const uint8_t kind = in.u8() % 6;
  vxmtest::MemoryIoState state;
  // The stated length may exceed the input: 1000 with 10 bytes left gives a 10-byte stream and no
  // operations.
  state.bytes = in.bytes(in.u16());
  state.access = 3;
  // A wrapper passes writes on at its own offset plus one from the input:
  // the base stays within what a test may hold.
  state.max_size = kMaxSize;
  // The stream works on the local state, which therefore has to outlive it; base is closed before
  // this function returns.
  hOBJ base = vxmtest::memory_io(k, &state);
  if (!base) std::abort();
  if (hOBJ w = make_wrapper(kind, base, in)) {
    // An operation that starts with input left may run out halfway and finish on zeros.
    for (int i = 0; i < kMaxOps && !in.empty(); ++i) {
      uint8_t op = in.u8();
      if (kind == 4 && (op & 0x80)) buffer_op(w, op, in);
      else if (kind == 5) seq_op(w, op, in);
      else io_op(w, op, in);
    }
  }
  // The wrapper is a child of base and is not closed separately. This also runs when no wrapper
  // was made, so failed creations are checked for leftovers too.
  k.close(base);
  if (k.live_objects() != 0) {
    std::fprintf(stderr, "objects left behind: %zu\n", k.live_objects());
    std::abort();
  }
  return 0;
}
