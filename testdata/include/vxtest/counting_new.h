// The global allocation functions of a test program, replaced: the largest
// single request and the sum of requests are recorded, and a request above
// the ceiling fails as memory running out does (std::bad_alloc).  Include
// this in one source of the program only: it defines operator new/delete.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vxtest::allocations {

inline std::atomic<size_t> largest{0};
inline std::atomic<size_t> total{0};
inline std::atomic<size_t> ceiling{SIZE_MAX};

inline void* Allocate(size_t n) {
  size_t seen = largest.load(std::memory_order_relaxed);
  while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  total.fetch_add(n, std::memory_order_relaxed);
  if (n > ceiling.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace vxtest::allocations

void* operator new(size_t n) { return vxtest::allocations::Allocate(n); }
void* operator new[](size_t n) { return vxtest::allocations::Allocate(n); }
// The forms that answer a lack of memory with null: freed by the same
// operator delete as the others.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return vxtest::allocations::Allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
