// Runs a piece of clean-up on every way out of a scope, an exception
// included.
#pragma once

#include <utility>

namespace AvEngine {
namespace Server {

template <class Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : m_fn(std::move(fn)) {}
  ~ScopeExit() { m_fn(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn m_fn;
};

}  // namespace Server
}  // namespace AvEngine
