// vicar: substituted streams.  A substitute IO holds its own copy of another
// stream's data in a temporary file together with a saved set of its
// properties; it can write itself out as a saved file and be rebuilt from
// one.  "Vicar_Ptr" walks a directory of saved files and opens each as such
// an IO.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "framework/ids.h"
#include "framework/interfaces.h"
#include "saved_core.h"
#include "vx/coding.h"
#include "vxm/describe.h"

namespace {

using vx::hOBJ;
using vx::rc_t;

constexpr uint32_t kVid = 67;
// Buffer size of the copy loop, used both when a stream is saved and when it is attached.
constexpr uint32_t kBlock = 16384;
constexpr uint32_t kPropFingerprint = 0x20500055;
constexpr uint32_t kSlicerHops = 64;    // bound on a chain of windows over windows
constexpr uint32_t kEntryAccess = 1;    // saved files are read ...
constexpr uint32_t kEntryOpenMode = 1;  // ... and must exist

// ------------------------------------------------------------ substitute IO
struct IoData {
  // All three handles are created as children of the substitute and closed by IoClose. Apart from
  // the tree, which IoInit must create, each may be null while the object is in use.
  hOBJ data_io;  // temporary file holding the stream's bytes, or none
  hOBJ name;     // string object, or none
  hOBJ tree;     // saved property values {u32 id, u32 size, bytes}
};
IoData* io_data(hOBJ self) { return static_cast<IoData*>(self->data); }

// Takes the handle by reference and nulls it, so closing a field again later does nothing.
void close_if(hOBJ& o) {
  if (o) vx::CloseObject(o);
  o = nullptr;
}

rc_t IoInit(hOBJ self) {
  IoData* d = io_data(self);
  // Every field is nulled before the first call that can fail, so a failed init leaves no stray
  // handle behind.
  d->data_io = nullptr;
  d->name = nullptr;
  d->tree = nullptr;
  if (vx::CreateReadyChild(self, &d->tree, vx::IID_TREE) < 0 || !d->tree) {
    d->tree = nullptr;
    return vx::RC_HELPER_FAILED;
  }
  // Comes after the tree is in place, since an attach message stores its property records there.
  vx::RegisterMsgHandler(self, vx::MSG_CLASS_REPLACEMENT);
  return 0;
}

rc_t IoClose(hOBJ self) {
  IoData* d = io_data(self);
  close_if(d->data_io);
  close_if(d->name);
  close_if(d->tree);
  return vx::RC_NO_METHOD;
}

// Forwards to the temporary file with the offset unchanged, as attach copies the data there from
// offset 0. Before a successful attach there is no such file, and the caller gets RC_NOT_READY
// with a count of 0.
rc_t IoSeekRead(hOBJ self, uint32_t* done, uint64_t off, void* buf, uint32_t size) {
  hOBJ io = io_data(self)->data_io;
  if (!io) {
    if (done) *done = 0;
    return vx::RC_NOT_READY;
  }
  return vx::io::SeekRead(io, done, off, buf, size);
}
rc_t IoSeekWrite(hOBJ self, uint32_t* done, uint64_t off, const void* buf, uint32_t size) {
  hOBJ io = io_data(self)->data_io;
  if (!io) {
    if (done) *done = 0;
    return vx::RC_NOT_READY;
  }
  return vx::io::SeekWrite(io, done, off, buf, size);
}
rc_t IoGetSize(hOBJ self, uint64_t* size, uint32_t kind) {
  hOBJ io = io_data(self)->data_io;
  if (!io) {
    if (size) *size = 0;
    return vx::RC_NOT_READY;
  }
  return vx::io::GetSize(io, size, kind);
}
rc_t IoSetSize(hOBJ self, uint64_t size) {
  hOBJ io = io_data(self)->data_io;
  return io ? vx::io::SetSize(io, size) : vx::RC_NOT_READY;
}
rc_t IoFlush(hOBJ self) {
  hOBJ io = io_data(self)->data_io;
  return io ? vx::io::Flush(io) : vx::RC_NOT_READY;
}

// Saved property values live in the tree; each id is stored once.
rc_t PropGet(hOBJ self, uint32_t* out_size, uint32_t id, void* buffer, uint32_t size) {
  // Cleared first, so every early return leaves the caller with size 0.
  vx::put_size(out_size, 0);
  const vx::PropRequest req = vx::classify_prop_request(buffer, size);
  if (req == vx::PropRequest::Bad) return vx::RC_BAD_ARGUMENT;
  hOBJ tree = io_data(self)->tree;
  if (!tree) return vx::RC_PROP_UNAVAILABLE;
  uint8_t key[4];
  // The key is the id in the same little-endian form as the first four bytes of the record that
  // PropSet stores.
  vx::store_le32(key, id);
  vx::tree::Node node = 0;
  if (vx::tree::Find(tree, &node, key, 4) < 0) return vx::RC_PROP_UNAVAILABLE;
  uint32_t rec_size = 0;
  // A record shorter than its own header is corrupt; without this check the subtraction below
  // would wrap to a huge value size.
  if (vx::tree::Get(tree, node, nullptr, 0, &rec_size) < 0 || rec_size < 8) return vx::RC_CORRUPT_DATA;
  const uint32_t value_size = rec_size - 8;
  // Published before the buffer is looked at, so both a size query and RC_SMALL_BUFFER tell the
  // caller how much room is needed. A 12-byte record reports 4.
  vx::put_size(out_size, value_size);
  if (req == vx::PropRequest::SizeQuery) return 0;
  // A buffer too small for the value is reported, never answered with
  // success and nothing copied.
  if (size < value_size) return vx::RC_SMALL_BUFFER;
  void* mem = nullptr;
  // The tree hands out whole records, so one is read into a scratch block and only the part behind
  // the 8-byte header reaches the caller.
  if (vx::AllocMemory(self, &mem, rec_size) < 0 || !mem) return vx::RC_NO_MEMORY;
  rc_t rc = vx::tree::Get(tree, node, mem, rec_size, nullptr);
  const uint8_t* rec = static_cast<uint8_t*>(mem);
  // The size kept in the record must agree with the record's real length before anything is copied
  // out.
  if (rc >= 0 && vx::load_le32(rec + 4) != value_size) rc = vx::RC_CORRUPT_DATA;
  if (rc >= 0) std::memcpy(buffer, rec + 8, value_size);
  vx::FreeMemory(self, mem);
  return rc < 0 ? vx::RC_CORRUPT_DATA : 0;
}

// Stores the value as one record of id, size and bytes. An id that is already present is answered
// with success and left alone, so after setting 1 and then 2 the property still reads 1.
rc_t PropSet(hOBJ self, uint32_t* out_size, uint32_t id, const void* buffer, uint32_t size) {
  vx::put_size(out_size, 0);
  const vx::PropRequest req = vx::classify_prop_request(buffer, size);
  if (req == vx::PropRequest::Bad) return vx::RC_BAD_ARGUMENT;
  hOBJ tree = io_data(self)->tree;
  if (!tree) return vx::RC_NOT_READY;
  uint8_t key[4];
  vx::store_le32(key, id);
  vx::tree::Node node = 0;
  if (vx::tree::Find(tree, &node, key, 4) >= 0) return 0;  // the first value stays
  if (req == vx::PropRequest::SizeQuery) return 0;
  // The record needs 8 more bytes than the value. A size of 0xFFFFFFF8 would wrap the sum to 0, so
  // 0xFFFFFFF7 is the largest that passes.
  if (size > 0xFFFFFFFFu - 8) return vx::RC_BAD_ARGUMENT;
  void* mem = nullptr;
  if (vx::AllocMemory(self, &mem, size + 8) < 0 || !mem) return vx::RC_NO_MEMORY;
  uint8_t* rec = static_cast<uint8_t*>(mem);
  vx::store_le32(rec, id);
  vx::store_le32(rec + 4, size);
  std::memcpy(rec + 8, buffer, size);
  const rc_t rc = vx::tree::Add(tree, nullptr, rec, size + 8);
  vx::FreeMemory(self, mem);
  if (rc >= 0) vx::put_size(out_size, size);
  return rc;
}

// Copies `from` (from offset `src_off` to its end) into `to` at `dst_off` in
// blocks; a read that returns nothing ends the copy.
rc_t copy_stream(hOBJ self, hOBJ from, uint64_t src_off, hOBJ to, uint64_t dst_off) {
  void* mem = nullptr;
  if (vx::AllocMemory(self, &mem, kBlock) < 0 || !mem) return vx::RC_NO_MEMORY;
  rc_t result = 0;
  // A 40000-byte stream goes through as 16384, 16384 and 7232 bytes, and the next read, returning
  // nothing, ends the loop. The source must therefore report its end as success with a count of 0;
  // a negative code there fails the copy.
  while (true) {
    uint32_t got = 0;
    if (vx::io::SeekRead(from, &got, src_off, mem, kBlock) < 0) {
      result = vx::RC_FORMAT_ERROR;
      break;
    }
    if (got == 0) break;
    // Keeps the write inside the block even if the source reports more than was asked for.
    if (got > kBlock) got = kBlock;
    uint32_t put = 0;
    if (vx::io::SeekWrite(to, &put, dst_off, mem, got) < 0) {
      result = vx::RC_WRITE_FAILED;
      break;
    }
    // A short write fails the copy rather than being continued, so success means that each byte
    // read was written.
    if (put != got) {
      result = vx::RC_FAILURE;
      break;
    }
    // Both offsets move by what was actually read, so short reads in mid-stream cost extra passes
    // but leave no gaps.
    src_off += got;
    dst_off += got;
  }
  vx::FreeMemory(self, mem);
  return result;
}

// Fills the substitute IO from a saved file.
rc_t attach(hOBJ self, hOBJ file) {
  IoData* d = io_data(self);
  // Data from an earlier attach go first, so a failure further down leaves the substitute without
  // data rather than with the old stream.
  close_if(d->data_io);
  if (vx::CreateReadyChild(self, &d->data_io, vx::IID_IO, vx::PID_TEMPFILE) < 0 || !d->data_io) {
    d->data_io = nullptr;
    return vx::RC_FAILURE;
  }
  uint64_t file_size = 0;
  rc_t rc = vx::io::GetSize(file, &file_size, 0);
  vicar::Saved saved;
  if (rc >= 0) {
    // No exception may cross into the kernel: memory running out while the
    // header is held is a failed attach like any other.
    try {
      // The lambda only reorders the arguments for the header reader. A negative code from the
      // kernel read comes back through ReadSaved unchanged.
      rc = vicar::ReadSaved([file](uint64_t off, void* buf, uint32_t n,
                                   uint32_t* done) { return vx::io::SeekRead(file, done, off, buf, n); },
                            file_size, saved);
    } catch (const std::bad_alloc&) {
      rc = vx::RC_NO_MEMORY;
    }
  }
  if (rc < 0) {
    close_if(d->data_io);
    // Two of the reader's codes are translated into the kernel's own; other failures, such as a
    // failed read, are passed on as they are.
    if (rc == vicar::kRefused) return vx::RC_REFUSED;
    if (rc == vicar::kNoMemory) return vx::RC_NO_MEMORY;
    return rc;
  }
  if (!saved.name.empty()) {
    // The name is optional: if no string object can be made, the attach goes on without one. A
    // name object that already exists is reused.
    if (!d->name && vx::CreateReadyChild(self, &d->name, vx::IID_STRING) < 0) d->name = nullptr;
    if (d->name) {
      vx::str::AssignFromBuffer(d->name, 0, saved.name.data(), static_cast<uint32_t>(saved.name.size()), vx::CP_SYSTEM,
                                0);
      vx::detail::method<rc_t (*)(hOBJ, int32_t)>(d->name, vx::str::SET_CODEPAGE)(d->name, vx::CP_SYSTEM);
    }
  }
  for (const vicar::Property& p : saved.properties) {
    // An empty vector may give a null pointer, and null with size 0 counts as a size query, which
    // PropSet answers without storing anything. A non-null address lets the empty value be stored.
    static const uint8_t empty = 0;
    // The result is not checked, so a property that cannot be stored does not stop the attach.
    // When the file repeats an id, its first record wins.
    PropSet(self, nullptr, p.id, p.value.empty() ? &empty : p.value.data(), static_cast<uint32_t>(p.value.size()));
  }
  rc = copy_stream(self, file, saved.data_offset, d->data_io, 0);
  if (rc < 0) close_if(d->data_io);  // a partial copy is no substitute
  return rc;
}

// Writes the saved image of `source` into `target`.
rc_t save(hOBJ self, hOBJ target, hOBJ source) {
  IoData* d = io_data(self);
  // Header: mark, name, a placeholder for the record count.
  uint8_t word[8];
  // Position of the next sequential write. Only the lambda below advances it, so once the records
  // are out it is also the offset where the data begin.
  uint64_t pos = 0;
  uint32_t done = 0;
  auto write = [&](const void* p, uint32_t n) -> bool {
    // Nothing to write counts as success, which lets a missing name be passed as a null pointer
    // with length 0.
    if (n == 0) return true;
    done = 0;
    if (vx::io::SeekWrite(target, &done, pos, p, n) < 0 || done != n) return false;
    pos += n;
    return true;
  };
  if (!write(vicar::kMark, sizeof vicar::kMark)) return vx::RC_NOT_OPEN;
  uint32_t name_size = 0;
  void* name = nullptr;
  // A copy of a single byte or less is treated as no name. Failing to fetch the name is not an
  // error either; the file is then saved without one.
  if (d->name && vx::str::MeasureCopy(d->name, &name_size, 0, vx::str::WHOLE, vx::CP_SYSTEM, 0) >= 0 && name_size > 1) {
    if (vx::AllocMemory(self, &name, name_size) < 0 || !name ||
        vx::str::CopyToBuffer(d->name, 0, vx::str::WHOLE, name, name_size, vx::CP_SYSTEM, 0) < 0) {
      if (name) vx::FreeMemory(self, name);
      name = nullptr;
    }
  }
  // The terminator is not stored: "ab" copied as three bytes with its zero gives a length of 2.
  const uint32_t n = name ? static_cast<uint32_t>(strnlen(static_cast<char*>(name), name_size)) : 0;
  vx::store_le32(word, n);
  bool ok = write(word, 4) && write(name, n);
  if (name) vx::FreeMemory(self, name);
  // The number of records is known only after the properties have been walked, so 0 is written
  // here and replaced later. With the name "ab" this offset is 14.
  const uint64_t count_at = pos;
  vx::store_le32(word, 0);
  ok = ok && write(word, 4);
  if (!ok) return vx::RC_NOT_OPEN;

  uint32_t k = 0;
  // False means that the target could not be written and ends the save. A property that cannot be
  // measured, allocated for or read returns true and is left out of the file.
  auto save_property = [&](uint32_t id) -> bool {
    if (vx::prop_type(id) == 12) return true;  // pointers mean nothing in a file
    uint32_t size = 0;
    if (vx::GetProperty(source, &size, id, nullptr, 0) < 0) return true;
    void* value = nullptr;
    if (size > 0 && (vx::AllocMemory(self, &value, size) < 0 || !value)) return true;
    uint32_t got = size;
    if (size > 0 && vx::GetProperty(source, &got, id, value, size) < 0) {
      vx::FreeMemory(self, value);
      return true;
    }
    // The value may be shorter on the second call than when it was measured, and the record must
    // state what is really there. The limit keeps the write within the block.
    got = std::min(got, size);
    vx::store_le32(word, id);
    vx::store_le32(word + 4, got);
    const bool w = write(word, 8) && write(value, got);
    if (value) vx::FreeMemory(self, value);
    // Counts written records only, because the reader later expects exactly this many before the
    // data.
    if (w) ++k;
    return w;
  };
  // Starting from id 0, each call yields the next property; an error or an id of 0 ends the walk.
  // The extra properties are then walked in the same way.
  uint32_t id = 0;
  while (ok && vx::NextPropertyId(source, &id) >= 0 && id != 0) ok = save_property(id);
  id = 0;
  while (ok && vx::NextExtraPropertyId(source, &id) >= 0 && id != 0) ok = save_property(id);
  if (!ok) return vx::RC_NOT_OPEN;
  // The code page is written as a record of its own after all others: id, size 4 and the value, 12
  // bytes in all. If the walk has already saved this id, both records are in the file and the
  // earlier one takes effect on attach.
  uint8_t cp_rec[12];
  vx::store_le32(cp_rec, vx::PROP_CODEPAGE_004C);
  vx::store_le32(cp_rec + 4, 4);
  vx::store_le32(cp_rec + 8, vx::GetDwordProperty(source, vx::PROP_CODEPAGE_004C));
  if (!write(cp_rec, sizeof cp_rec)) return vx::RC_NOT_OPEN;
  ++k;
  vx::store_le32(word, k);
  done = 0;
  // Written straight to the remembered offset and not through the lambda, which would write at the
  // end and move the position needed for the data.
  if (vx::io::SeekWrite(target, &done, count_at, word, 4) < 0 || done != 4) return vx::RC_NOT_OPEN;
  return copy_stream(self, source, 0, target, pos);
}

bool is_io(hOBJ self, hOBJ o) { return o && vx::CheckObject(self, o, vx::IID_IO) >= 0; }

// Answers 0 for messages it does not handle, 1 for handled ones and a negative code for unusable
// arguments. For attach and save, 1 does not mean success: the outcome is the 4-byte code stored
// in `data`, which the sender has to check as well.
rc_t IoMessage(hOBJ self, uint32_t msg_class, uint32_t msg_id, hOBJ ctx, hOBJ send_point, hOBJ, void* data,
               uint32_t* size) {
  if (msg_class != vx::MSG_CLASS_REPLACEMENT) return 0;
  switch (msg_id) {
    case vx::MSG_REPLACEMENT_ATTACH: {
      if (!is_io(self, ctx) || !data || !size || *size != 4) return vx::RC_BAD_ARGUMENT;
      vx::store_le32(static_cast<uint8_t*>(data), static_cast<uint32_t>(vx::RC_REFUSED));
      const rc_t rc = attach(self, ctx);
      vx::store_le32(static_cast<uint8_t*>(data), static_cast<uint32_t>(rc));
      return 1;
    }
    case vx::MSG_REPLACEMENT_BY_NAME: {
      if (!ctx || vx::CheckObject(self, ctx, vx::IID_STRING) < 0) return vx::RC_BAD_ARGUMENT;
      IoData* d = io_data(self);
      if (!d->name) {
        if (vx::CreateReadyChild(self, &d->name, vx::IID_STRING) < 0 || !d->name) {
          d->name = nullptr;
          return vx::RC_HELPER_FAILED;
        }
        vx::detail::method<rc_t (*)(hOBJ, int32_t)>(d->name, vx::str::SET_CODEPAGE)(d->name, vx::CP_SYSTEM);
      }
      // The text is copied into the substitute's own string object, so the sender may close its
      // string afterwards.
      const rc_t rc = vx::str::CopyToString(d->name, ctx);
      return rc < 0 ? rc : 1;
    }
    case vx::MSG_REPLACEMENT_SAVE: {
      if (!data || !size || *size != 4) return vx::RC_BAD_ARGUMENT;
      hOBJ source = ctx;
      // A source that is a window is replaced by the IO above it, repeatedly for nested windows,
      // so the entire underlying stream is saved and not just the visible part.
      for (uint32_t hop = 0; hop < kSlicerHops && source && vx::GetObjectPid(source) == vx::PID_SLICER; ++hop) {
        hOBJ up = vx::FindAncestor(source, vx::IID_IO);
        if (!up) break;
        source = up;
      }
      rc_t rc = vx::RC_BAD_ARGUMENT;
      // The message is sent to the target file, which arrives here as the send point, while the
      // context carries the source. If either is not an IO, the stored outcome stays
      // RC_BAD_ARGUMENT.
      if (is_io(self, send_point) && is_io(self, source)) rc = save(self, send_point, source);
      vx::store_le32(static_cast<uint8_t*>(data), static_cast<uint32_t>(rc));
      return 1;
    }
    default:
      return 0;
  }
}

// -------------------------------------------------------------- Vicar_Ptr
struct PtrData {
  hOBJ path;   // string object
  // Stays null until the first Next, and becomes null again after Reset.
  hOBJ files;  // native file enumerator, or none
};
PtrData* ptr_data(hOBJ self) { return static_cast<PtrData*>(self->data); }

rc_t PtrInit(hOBJ self) {
  PtrData* d = ptr_data(self);
  d->files = nullptr;
  d->path = nullptr;
  if (vx::CreateReadyChild(self, &d->path, vx::IID_STRING) < 0 || !d->path) {
    d->path = nullptr;
    return vx::RC_HELPER_FAILED;
  }
  return 0;
}

rc_t PtrClose(hOBJ self) {
  PtrData* d = ptr_data(self);
  close_if(d->files);
  close_if(d->path);
  return 0;
}

rc_t PathSet(hOBJ self, uint32_t* out_size, uint32_t id, const void* buffer, uint32_t size) {
  vx::put_size(out_size, 0);
  if (id != vx::PROP_PATH) return vx::RC_PROP_UNKNOWN;
  const vx::PropRequest req = vx::classify_prop_request(buffer, size);
  if (req == vx::PropRequest::Bad) return vx::RC_BAD_ARGUMENT;
  if (req == vx::PropRequest::SizeQuery) return 0;
  hOBJ path = ptr_data(self)->path;
  if (!path) return vx::RC_NOT_READY;
  // The bytes are kept as wide text. PtrNext reads the path only when it creates the native
  // enumerator, so a path set during a walk takes effect after a Reset.
  const rc_t rc = vx::str::AssignFromBuffer(path, 0, buffer, size, vx::CP_WIDE, 0);
  if (rc >= 0) vx::put_size(out_size, size);
  return rc;
}
// Answers success with size 0 whatever is stored. PROP_PATH uses it too, so a path that has been
// set cannot be read back through the property.
rc_t ZeroGet(hOBJ, uint32_t* out_size, uint32_t, void*, uint32_t) {
  vx::put_size(out_size, 0);
  return 0;
}

// Opens the enumerator's current file as a substitute IO.
rc_t open_current(hOBJ self, hOBJ* out) {
  *out = nullptr;
  PtrData* d = ptr_data(self);
  if (!d->files) return vx::RC_NOT_READY;
  hOBJ vio = nullptr;
  // The substitute is created before the file is opened; each failure below has to close it, and
  // only success hands it to the caller, who must then close it.
  if (vx::CreateReadyChild(self, &vio, vx::IID_IO, vx::PID_VICAR) < 0 || !vio) return vx::RC_REFUSED;
  hOBJ file = nullptr;
  rc_t rc = vx::objptr::IOCreate(d->files, &file, nullptr, kEntryAccess, kEntryOpenMode);
  if (rc >= 0 && file) {
    uint8_t result[4];
    vx::store_le32(result, static_cast<uint32_t>(vx::RC_REFUSED));
    uint32_t size = 4;
    const rc_t answer =
        vx::SendMessage(vio, vx::MSG_CLASS_REPLACEMENT, vx::MSG_REPLACEMENT_ATTACH, file, result, &size);
    // The message must have been handled and the stored outcome must not be negative. Any other
    // combination becomes RC_REFUSED, so callers cannot tell a foreign file from a failed read.
    rc = answer == 1 && static_cast<int32_t>(vx::load_le32(result)) >= 0 ? 0 : vx::RC_REFUSED;
  } else {
    rc = vx::RC_REFUSED;
  }
  // Not needed any more in either case, as attach has copied the data to a temporary file.
  if (file) vx::CloseObject(file);
  if (rc < 0) {
    vx::CloseObject(vio);
    return rc;
  }
  *out = vio;
  return 0;
}

rc_t PtrIOCreate(hOBJ self, hOBJ* out, hOBJ, uint32_t, uint32_t) {
  if (!out) return vx::RC_BAD_ARGUMENT;
  return open_current(self, out);
}
rc_t PtrNoMethod(hOBJ) { return vx::RC_NO_METHOD; }
// Restarts the walk by dropping the native enumerator, which the next PtrNext creates again from
// the path. The restart happens although the answer is RC_NO_METHOD.
rc_t PtrReset(hOBJ self) {
  close_if(ptr_data(self)->files);
  return vx::RC_NO_METHOD;
}
rc_t PtrClone(hOBJ, hOBJ* out) {
  if (out) *out = nullptr;
  return vx::RC_NO_METHOD;
}
rc_t PtrMethod9(hOBJ, hOBJ) { return vx::RC_NO_METHOD; }

// Moves to the next file that can be attached as a substitute. Each candidate is fully opened,
// data copy included, and closed again, so a later IOCreate repeats that work on the same file.
rc_t PtrNext(hOBJ self) {
  PtrData* d = ptr_data(self);
  if (!d->files) {
    hOBJ files = nullptr;
    if (vx::CreateChild(self, &files, vx::IID_OBJPTR, vx::PID_NATIVE_FILES) < 0 || !files) return vx::RC_NOT_READY;
    // The path has to be in place before CompleteChild, which is why the enumerator is not created
    // ready-made.
    if (vx::str::CopyToProperty(d->path, files, vx::PROP_PATH, 0) < 0) {
      vx::CloseObject(files);
      return vx::RC_NOT_READY;
    }
    if (vx::CompleteChild(files) < 0) {
      // After a failed completion the object may already be gone, so it is closed only if it still
      // checks out as an object.
      if (vx::CheckObject(self, files, 0) >= 0) vx::CloseObject(files);
      return vx::RC_NOT_READY;
    }
    // Kept only once it is complete; after any failure above, the field stays null and the next
    // call starts over.
    d->files = files;
  }
  while (vx::objptr::Next(d->files) >= 0) {
    hOBJ trial = nullptr;
    if (open_current(self, &trial) >= 0) {
      vx::CloseObject(trial);
      return 0;
    }
  }
  // The exhausted enumerator is kept, so a Reset is needed before the directory is walked from the
  // start.
  return vx::RC_END_OF_LIST;
}

// The plugin tests compare both descriptions and the name exactly, so their spelling is part of
// what callers see.
const char kIoDescription[] = "substed io";
const char kPtrDescription[] = "for enumerationg saved subst io";
const char kPtrName[] = "Vicar_Ptr";

constexpr vxm::IoRegistration kIoRegistration{
    .pid = vx::PID_VICAR, .version = 1, .vid = kVid, .data_size = vxm::data_size<IoData>()};
const char kPtrRefused[] = "ObjPtr(IID_OBJPTR) registered [error=0x%08x]";
constexpr vxm::Registration kPtrRegistration{.iid = vx::IID_OBJPTR,
                                             .pid = vx::PID_VICAR,
                                             .version = 1,
                                             .vid = kVid,
                                             .data_size = vxm::data_size<PtrData>(),
                                             .refused = kPtrRefused};

rc_t RegisterIo(hOBJ root) {
  // Registration receives the address of this table, and static storage keeps it valid after the
  // function returns.
  static const vx::HookTable hooks{.init = &IoInit, .close = &IoClose, .message = &IoMessage};
  using Methods = vxm::io_methods<&IoSeekRead, &IoSeekWrite, &IoGetSize, &IoSetSize, &IoFlush>;
  static const uint32_t saved_ids[] = {
      vx::PROP_NAME,      vx::PROP_PATH,          vx::PROP_FULL_NAME,     vx::PROP_OPEN_MODE,    vx::PROP_ACCESS_MODE,
      vx::PROP_FLAG_1000, vx::PROP_IFACE_VERSION, kPropFingerprint,       vx::PROP_IO_FLAG_1004, vx::PROP_BASE_IO,
      vx::PROP_IO_FLAGS,  vx::PROP_IO_TAG,        vx::PROP_CODEPAGE_004C, vx::PROP_COMMON_0011};
  // Every saved property through the getter and setter, then the description.
  static const auto props = [] {
    // The 14 saved ids share one getter and setter pair, which tells them apart by the id it is
    // passed. The extra last row holds the constant description, making 15.
    std::array<vx::PropEntry, std::size(saved_ids) + 1> rows{};
    for (size_t i = 0; i < std::size(saved_ids); ++i) rows[i] = vx::prop_fn(saved_ids[i], &PropGet, &PropSet);
    rows.back() = vxm::description_row(kIoDescription);
    return rows;
  }();
  return vxm::register_io(root, kIoRegistration, &hooks, Methods::table(), vxm::rows(props));
}

rc_t RegisterPtr(hOBJ root) {
  static const vx::HookTable hooks{.init = &PtrInit, .close = &PtrClose};
  using Methods = vxm::methods<&PtrIOCreate, &PtrNoMethod, &PtrNoMethod, &PtrNoMethod, &PtrReset, &PtrClone, &PtrNext,
                               &PtrNoMethod, &PtrNoMethod, &PtrMethod9>;
  // Methods are found by their position in the table, so unsupported ones need a stub to hold
  // their place, and the count must match the interface.
  static_assert(Methods::count == vx::objptr::METHOD_COUNT);
  // The entries of the walk are the substitute IOs that IOCreate hands out;
  // the enumerator itself answers the entry properties with size 0.  Its
  // own texts: the name is 8-bit, the path (and so the full name) is kept
  // as wide text; the files are opened existing, for reading.
  static const vx::PropEntry props[] = {
      vxm::version_row(1),
      vxm::description_row(kPtrDescription),
      vx::prop_const_ptr(vx::PROP_NAME, kPtrName, sizeof kPtrName),
      vx::prop_const(vx::PROP_NAME_CODEPAGE, static_cast<uint32_t>(vx::CP_SYSTEM)),
      vx::prop_fn(vx::PROP_PATH, &ZeroGet, &PathSet),
      vx::prop_const(vx::PROP_PATH_CODEPAGE, static_cast<uint32_t>(vx::CP_WIDE)),
      vx::prop_fn(vx::PROP_FULL_NAME, &ZeroGet, nullptr),
      vx::prop_const(vx::PROP_FULL_NAME_CODEPAGE, static_cast<uint32_t>(vx::CP_WIDE)),
      vx::prop_fn(0x20401002, &ZeroGet, nullptr),
      vx::prop_fn(0x20400045, &ZeroGet, nullptr),
      vx::prop_fn(vx::PROP_SIZE, &ZeroGet, nullptr),
      vx::prop_fn(vx::PROP_FLAG_1000, &ZeroGet, nullptr),
      vx::prop_const(vx::PROP_OPEN_MODE, kEntryOpenMode),
      vx::prop_const(vx::PROP_ACCESS_MODE, kEntryAccess),
      vx::prop_const(vx::PROP_CODEPAGE_004C, static_cast<uint32_t>(vx::CP_SYSTEM)),
  };
  return vxm::register_interface(root, kPtrRegistration, &hooks, Methods::table(), vxm::rows(props));
}

}  // namespace

// Registers both interfaces on load. On failure it returns 0 with the failing code in `result`, if
// the caller gave one; other reasons return 1, and unload first clears the module root.
extern "C" __attribute__((visibility("default"))) int32_t DllMain(vx::hOBJ root, uint32_t reason, int32_t* result) {
  if (reason == vxm::REASON_LOAD) {
    vxm::set_module_root(root);
    if (result) *result = 0;
    rc_t rc = RegisterIo(root);
    if (rc < 0) {
      if (result) *result = rc;
      vxm::PluginTrace(root, vx::TRACE_ERROR, "cannot register \"IO\" interface");
      return 0;
    }
    rc = RegisterPtr(root);
    if (result) *result = rc;
    if (rc < 0) {
      vxm::PluginTrace(root, vx::TRACE_ERROR, "cannot register \"Ptr\" interface");
      return 0;
    }
  } else if (reason == vxm::REASON_UNLOAD) {
    vxm::set_module_root(nullptr);
  }
  return 1;
}
