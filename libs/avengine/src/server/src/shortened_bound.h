// Bounds of the server's waits that a test may shorten but never lengthen,
// so that it need not wait out whole seconds.  A test shortens a bound by a
// call into the library before it starts or forks what it tests; a forked
// process keeps the value it was forked with.  Nothing reads the environment:
// whoever sets a production process's environment cannot change its waits.
#pragma once

#include <atomic>

namespace AvEngine {
namespace Server {

class ShortenedBound {
 public:
  constexpr ShortenedBound(int lowest, int bound) : m_lowest(lowest), m_bound(bound), m_value(bound) {}

  int Get() const { return m_value.load(std::memory_order_relaxed); }
  // `value` takes effect when it lies from the lowest value to the bound;
  // any other value restores the bound.
  void Shorten(int value) {
    m_value.store(value >= m_lowest && value <= m_bound ? value : m_bound, std::memory_order_relaxed);
  }

 private:
  const int m_lowest;
  const int m_bound;
  std::atomic<int> m_value;
};

}  // namespace Server
}  // namespace AvEngine
