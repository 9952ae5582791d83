/*
 * Keeps bytes in one malloc'd block, where the unread ones lie between rpos_ and wpos_ and those
 * before rpos_ are already consumed. Append asks Resize for room counted from rpos_, and Resize
 * slides the data down or grows the block through reallocate. Reserve, Adopt, Detach and Fit trade
 * the block for another size or owner. Calls that move or replace the block invalidate pointers
 * into it.
 */
#include "libnet/membuff.h"

#include <cstring>
#include <limits>
#include <new>

#include "libnet/error.h"

namespace Net {

namespace {
constexpr int64_t kCompactAbove = 3 * 1024 * 1024;
}

MemBuffImpl::MemBuffImpl(const char* data, int len) {
  if (len > 0) Append(data, len);
}

// Allocates exactly the string's size, where Append would take at least 1024 bytes.
MemBuffImpl::MemBuffImpl(const std::string& s) {
  if (s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw Error("MemBuff: string too long", 0);
  if (s.empty()) return;
  reallocate(s.size(), 0);
  std::memcpy(storage_.get(), s.data(), s.size());
  wpos_ = static_cast<int32_t>(s.size());
}

MemBuff::MemBuff(const MemBuff* other)
    : impl_(other && other->Length() > 0
                ? std::make_shared<MemBuffImpl>(std::string(other->Get(), static_cast<size_t>(other->Length())))
                : std::make_shared<MemBuffImpl>()) {}

// `size` must cover `at` plus the unread length. With `at` equal to rpos_, realloc keeps every
// offset valid; otherwise only unread bytes are copied.
void MemBuffImpl::reallocate(size_t size, int32_t at) {
  const int32_t len = Length();
  if (storage_ && at == rpos_) {
    char* grown = static_cast<char*>(std::realloc(storage_.get(), size));
    // On failure the old block is still owned and unchanged.
    if (!grown) throw std::bad_alloc();
    (void)storage_.release();  // realloc has taken the block
    storage_.reset(grown);
  } else {
    Storage fresh(static_cast<char*>(std::malloc(size)));
    if (!fresh) throw std::bad_alloc();
    if (len > 0) std::memcpy(fresh.get() + at, storage_.get() + rpos_, static_cast<size_t>(len));
    storage_ = std::move(fresh);
  }
  capacity_ = size;
  rpos_ = at;
  wpos_ = at + len;
}

void MemBuffImpl::ReserveExact(int n) {
  if (n > 0 && capacity_ < static_cast<size_t>(n)) reallocate(static_cast<size_t>(n), rpos_);
}

void MemBuffImpl::Reserve(int n) {
  if (n < 0) throw Error("MemBuff: negative size", 0);
  const size_t want = static_cast<size_t>(n);
  if (capacity_ - static_cast<size_t>(rpos_) >= want) return;
  const int32_t len = Length();
  // The block is big enough once the consumed space in front is reclaimed.
  if (capacity_ >= want) {
    if (len > 0) std::memmove(storage_.get(), storage_.get() + rpos_, static_cast<size_t>(len));
    rpos_ = 0;
    wpos_ = len;
    return;
  }
  reallocate(want, 0);
}

MemBuffImpl::Storage MemBuffImpl::Detach(int n) {
  const int32_t len = Length();
  // Negative n keeps all unread bytes; otherwise the first n leave with the block. With 10 unread
  // and n = 4, the last 6 are copied into a new block.
  const int32_t kept = n < 0 ? len : (n < len ? len - n : 0);
  Storage taken = std::move(storage_);
  const char* rest = taken ? taken.get() + wpos_ - kept : nullptr;
  capacity_ = 0;
  rpos_ = wpos_ = 0;
  if (kept > 0) Append(rest, kept);
  return taken;
}

void MemBuffImpl::Adopt(Storage block, size_t size) {
  const int32_t len = Length();
  // A block that is no larger is freed on return.
  if (!block || size <= capacity_) return;
  if (len > 0) std::memcpy(block.get(), storage_.get() + rpos_, static_cast<size_t>(len));
  storage_ = std::move(block);
  capacity_ = size;
  rpos_ = 0;
  wpos_ = len;
}

void MemBuffImpl::Release() {
  storage_.reset();
  capacity_ = 0;
  wpos_ = rpos_ = 0;
}

void MemBuffImpl::Fit() {
  const int32_t len = Length();
  if (len == 0) {
    Release();
    return;
  }
  if (static_cast<size_t>(len) >= capacity_) return;
  Storage fitted(static_cast<char*>(std::malloc(static_cast<size_t>(len))));
  // Shrinking is optional, so a failed allocation leaves the buffer as it was.
  if (!fitted) return;
  std::memcpy(fitted.get(), storage_.get() + rpos_, static_cast<size_t>(len));
  storage_ = std::move(fitted);
  capacity_ = static_cast<size_t>(len);
  rpos_ = 0;
  wpos_ = len;
}

// Makes room for n bytes from rpos_ without changing the length.
void MemBuffImpl::Resize(int n) {
  if (n < 0) throw Error("MemBuff: negative size", 0);
  const int64_t len = Length();
  const int64_t cap = static_cast<int64_t>(capacity_);
  if (rpos_ > 0 && cap > 2 * len && cap > kCompactAbove) {
    if (len > 0) std::memmove(storage_.get(), storage_.get() + rpos_, static_cast<size_t>(len));
    rpos_ = 0;
    wpos_ = static_cast<int32_t>(len);
  }
  if (cap - rpos_ >= n) return;
  const int64_t need = static_cast<int64_t>(rpos_) + n;
  // Doubling keeps repeated appends cheap: rpos_ 100 and n 1000 give 2200 bytes. Past the int32
  // limit, only the exact need is tried.
  int64_t size = need <= 1024 ? 1024 : 2 * need;
  const int64_t limit = std::numeric_limits<int32_t>::max();
  if (size > limit) size = need;
  if (size > limit) throw Error("MemBuff: buffer too large", 0);
  reallocate(static_cast<size_t>(size), rpos_);
}

// `data` must not point into this buffer, since Resize may move the block.
void MemBuffImpl::Append(const char* data, int n) {
  if (n <= 0) return;
  const int64_t want = static_cast<int64_t>(Length()) + n;
  if (want > std::numeric_limits<int32_t>::max()) throw Error("MemBuff: buffer too large", 0);
  if (wpos_ < rpos_) wpos_ = rpos_;
  Resize(static_cast<int>(want));
  std::memcpy(storage_.get() + wpos_, data, static_cast<size_t>(n));
  wpos_ += n;
}

// Overwrites unread bytes only, with offset counted from rpos_, and never extends the buffer.
void MemBuffImpl::Replace(const char* data, int n, int offset) {
  if (n <= 0 || offset < 0) return;
  if (static_cast<int64_t>(offset) + n > Length()) throw Error("MemBuff: Replace out of range", 0);
  std::memcpy(storage_.get() + rpos_ + offset, data, static_cast<size_t>(n));
}

}  // namespace Net
