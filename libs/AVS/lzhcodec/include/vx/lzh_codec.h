// LZH codecs as plain C++: the decoders of every method the reader knows
// (-lh0- to -lh7-, -lzs-, -lz4-, -lz5-), the -lh5- encoder and the CRC-16 of
// the format.  The plug-in layer adapts its sequential streams to Input and
// Output; tests and tools adapt memory buffers or files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vx/crc16.h"
#include "vx/result.h"

namespace vx::lzh {

using namespace vx::result;

// Index of a method id in the method table.
enum Method : int { kLh0 = 0, kLh1, kLh2, kLh3, kLh4, kLh5, kLh6, kLh7, kLzs, kLz5, kLz4, kLhd, kMethodCount };

// Looks up a 5-byte method id ("-lh5-"); -1 when unknown.
int method_index(const uint8_t id[5]);
// The 5-byte id of a method index (no terminator), or nullptr.
const char* method_name(int index);

// CRC-16 of the format (reflected polynomial 0xA001, initial 0, no final XOR).
using vx::crc16;

// A pull source: stores up to `size` bytes and their count in *got; a count
// below `size` means the end.  A negative result is a failure.
class Input {
 public:
  virtual ~Input() = default;
  virtual int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) = 0;
};

// A push sink: takes all `size` bytes or fails with a negative result.
class Output {
 public:
  virtual ~Output() = default;
  virtual int32_t write(const uint8_t* buf, uint32_t size) = 0;
};

// Called now and then during long work; kStop (or any negative value) ends
// the work with that code.
using Progress = std::function<int32_t()>;

class MemoryInput final : public Input {
 public:
  MemoryInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) override;
  size_t position() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class VectorOutput final : public Output {
 public:
  explicit VectorOutput(std::vector<uint8_t>& out) : out_(out) {}
  int32_t write(const uint8_t* buf, uint32_t size) override;

 private:
  std::vector<uint8_t>& out_;
};

struct DecodeState;

// Decodes one entry at a time.  The dictionary is kept from one entry to the
// next and grown when a method needs a larger one.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  void set_progress(Progress progress) { progress_ = std::move(progress); }

  // Reads at most `packed` bytes from `in` and writes exactly `unpacked`
  // bytes to `out` (both sizes are taken to 31 bits, as the headers hold
  // them).  *crc receives the CRC-16 of the bytes written; with a null
  // `crc` none is computed.  Damaged data
  // end with kUnsupported (stored data too short: kOutsideObject) after the
  // bytes decoded before the damage were written; a failed write is
  // kCorruptData, a failed read the reader's own code.
  int32_t decode(int method, Input& in, uint32_t packed, uint32_t unpacked, Output& out, uint16_t* crc);

  // The same work for a reader that pulls the entry's bytes: begin() takes
  // the entry (`in` stays in use until the last read), read() hands out up
  // to `size` decoded bytes, copied once from the dictionary (stored data
  // are read straight into `buf`).  read() fills `buf` unless the entry
  // ends; kOk while more may follow, else the entry's end, with its last
  // bytes: kEndOfData, or the failure decode() answers (damaged data after
  // the bytes decoded before the damage), which every later read repeats
  // with none.  Memory stays that of decode(): the dictionary and a piece
  // of input.
  int32_t begin(int method, Input& in, uint32_t packed, uint32_t unpacked);
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got);
  // CRC-16 of the bytes the entry gave so far.
  uint16_t crc() const;

 private:
  // The next decoded bytes of the entry in *data: a full dictionary, or
  // what the entry's end leaves; stored data are read into `room` (into a
  // buffer of the decoder's when it is null).  Valid until the next call.
  int32_t piece(uint8_t* room, uint32_t room_size, const uint8_t** data, uint32_t* size);

  std::unique_ptr<DecodeState> st_;
  Progress progress_;
};

// Convenience over memory: refuses an entry larger than `limit` before any
// work (the output vector grows only with data actually produced).
int32_t decode_buffer(int method, const uint8_t* in, size_t in_size, uint32_t unpacked, size_t limit,
                      std::vector<uint8_t>* out, uint16_t* crc);

struct EncodeResult {
  uint64_t in_bytes = 0;   // bytes taken from the input
  uint64_t out_bytes = 0;  // compressed bytes written
  uint16_t crc = 0;        // CRC-16 of the input
  bool overflow = false;   // the compressed data would exceed the limit
};

struct EncodeState;

// The -lh5- encoder: LZ77 over an 8192-byte window with static Huffman blocks.
class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void set_progress(Progress progress) { progress_ = std::move(progress); }

  // Compresses `size` bytes of `in` (fewer when the input ends first) into
  // `out`.  When the compressed data would exceed `limit` bytes the encoder
  // stops early and reports an overflow; nothing beyond the limit is written.
  int32_t encode(Input& in, uint64_t size, Output& out, uint64_t limit, EncodeResult* result);

 private:
  std::unique_ptr<EncodeState> st_;
  Progress progress_;
};

// Convenience over memory; the limit defaults to "no limit".
int32_t encode_buffer(const uint8_t* in, size_t size, std::vector<uint8_t>* out, EncodeResult* result,
                      uint64_t limit = UINT64_MAX);

}  // namespace vx::lzh
