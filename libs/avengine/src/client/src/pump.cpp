// The waiting loop of every blocking call.
#include <chrono>

#include "avengine/client/sync.h"
#include "avengine/errors.h"
#include "libnet/events.h"
#include "libnet/manager.h"

namespace AvEngine {
namespace Client {

namespace {

// Fires every second while a bounded wait runs, so that a pass never blocks
// longer than that when nothing else happens.
class Tick : public Net::Events::Callback {
 public:
  bool Fn(int, void*) override { return true; }
};

}  // namespace

void PumpUntil(Net::Manager& loop, std::function<bool()> const& done, int limitSeconds, char const* file,
               unsigned line) {
  if (limitSeconds <= 0) {
    loop.RunUntil(done);
    return;
  }
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  std::shared_ptr<Net::Events> events = loop.GetEvents().lock();
  // The tick holds no state: every wait of the process shares one.
  static std::shared_ptr<Net::Events::Callback> const shared_tick = std::make_shared<Tick>();
  int const tick = events ? events->AddEvent(shared_tick, 1, nullptr) : -1;
  struct Untick {
    std::shared_ptr<Net::Events> events;
    int id;
    ~Untick() {
      if (events && id >= 0) events->RemoveEvent(id);
    }
  } untick{events, tick};
  loop.RunUntil([&] { return done() || std::chrono::steady_clock::now() >= deadline; });
  if (!done()) throw AvEngine::Error(AvEngine::Error::Reason::NetworkError, "AvEngine::Client", file, line);
}

}  // namespace Client
}  // namespace AvEngine
